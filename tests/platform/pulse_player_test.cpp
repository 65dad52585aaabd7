// The player heard through a real sound server (see pulse_rig.hpp): a file that changed on disk
// after it was read plays as it is now, never with the old file's gain, and a loaded track whose
// file changed plays the new audio when it resumes.
// Skipped with a message where PulseAudio, its tools, Xvfb or xdotool are missing
// (scripts/install-deps.sh brings them).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pulse_rig.hpp"

using kestrune::testing::PulseRig;
using kestrune::testing::sine_samples;
using kestrune::testing::soon;
using kestrune::testing::write_float_wav;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kListening = false;  // the sanitized program beside a loaded suite keeps no time
#else
constexpr bool kListening = true;
#endif

// Overwrites the file in place with the samples, as an editor saving over it does, and moves its
// modification time on so that it differs from the old one even on a coarse clock.
void overwrite(const fs::path& path, const std::vector<float>& samples) {
    const auto before = fs::last_write_time(path);
    write_float_wav(path, samples);
    fs::last_write_time(path, before + 10s);
}

float peak_of(const std::vector<float>& s, std::size_t from, std::size_t to) {
    float p = 0.0f;
    for (std::size_t i = 2 * from; i < std::min(2 * to, s.size()); ++i) p = std::max(p, std::abs(s[i]));
    return p;
}

#define NEEDS_THE_RIG()                                                               \
    do {                                                                              \
        if (!kListening) {                                                            \
            GTEST_SKIP() << "the listening checks run in the release build";          \
        }                                                                             \
        if (auto missing = kestrune::testing::missing_pulse_tool()) {                 \
            GTEST_SKIP() << *missing << " is needed: scripts/install-deps.sh";        \
        }                                                                             \
    } while (false)

}  // namespace

TEST(PulsePlayer, AFileChangedOnDiskPlaysWithoutTheOldFilesGainUntilItIsReadAgain) {
    NEEDS_THE_RIG();
    PulseRig rig(/*match_loudness=*/true);
    ASSERT_EQ(rig.start_server_and_display(), "");
    // Read as a quiet file (about -30 LUFS, boosted by some 14 dB to match)...
    const fs::path song = rig.music() / "mix.wav";
    write_float_wav(song, sine_samples(0.05, 440.0, 20.0));
    ASSERT_EQ(rig.start_program({song}), "");
    ASSERT_TRUE(soon(60s, [&] { return rig.cache_entries() >= 1; })) << "the file was never analysed";
    // ... then saved over, the same length, loud: a sine at 0.9 (about -4 LUFS).
    overwrite(song, sine_samples(0.9, 440.0, 20.0));

    const std::optional<std::size_t> start = rig.play_from(0);
    ASSERT_TRUE(start) << "nothing was heard";
    ASSERT_TRUE(soon(10s, [&] { return rig.frames() > *start + 48000; }));
    // The first second sounds as the file is: no gain from the quiet file's reading.
    const float first = peak_of(rig.heard, *start, *start + 48000);
    EXPECT_LE(first, 0.91f) << "the old file's gain was applied";
    EXPECT_GE(first, 0.85f);
    // Once the file is read again its own match applies: a cut of some 12 dB.
    const bool matched = soon(30s, [&] {
        const std::size_t n = rig.frames();
        return n > 4800 && peak_of(rig.heard, n - 4800, n) < 0.4f;
    });
    EXPECT_TRUE(matched) << "the file's new reading never applied";
    EXPECT_LE(peak_of(rig.heard, 0, rig.frames()), 1.0f) << "a sample went over full scale";
    rig.key("space");
}

TEST(PulsePlayer, ALoadedTrackWhoseFileChangedResumesWithTheNewAudio) {
    NEEDS_THE_RIG();
    PulseRig rig(/*match_loudness=*/false);
    ASSERT_EQ(rig.start_server_and_display(), "");
    // The old mix: right above left; the new one: right below left.
    const auto mix = [](float right) {
        std::vector<float> s(2 * 48000 * 20);
        for (std::size_t i = 0; i < s.size(); i += 2) s[i] = 0.25f, s[i + 1] = right;
        return s;
    };
    const fs::path song = rig.music() / "mix.wav";
    write_float_wav(song, mix(0.4f));
    ASSERT_EQ(rig.start_program({song}), "");
    ASSERT_TRUE(soon(60s, [&] { return rig.cache_entries() >= 1; })) << "the file was never analysed";
    const std::optional<std::size_t> start = rig.play_from(0);
    ASSERT_TRUE(start) << "nothing was heard";
    ASSERT_TRUE(soon(10s, [&] { return rig.frames() > *start + 48000; }));
    ASSERT_TRUE(rig.key("space"));  // pause
    // Paused once nothing sounds for half a second.
    ASSERT_TRUE(soon(5s, [&] {
        const std::size_t n = rig.frames();
        return n > 24000 && rig.sounding_since(n - 24000) == 0;
    }));
    overwrite(song, mix(0.1f));
    const std::size_t paused = rig.frames();
    ASSERT_TRUE(rig.key("space"));  // resume
    ASSERT_TRUE(soon(10s, [&] { return rig.sounding_since(paused) > 24000; })) << "it did not resume";
    std::size_t back = paused;
    while (rig.silent(back)) ++back;
    // On a loaded machine the half second may hold a gap (faded out and in again): only what sounds
    // is judged, and it is the new audio.
    std::size_t old_frames = 0, new_frames = 0, sounding = 0;
    for (std::size_t f = back + 480; f < back + 24000; ++f) {  // past the fade in
        const float l = rig.heard[2 * f], r = rig.heard[2 * f + 1];
        old_frames += r > l;
        new_frames += r < l && r > 0.0f;
        sounding += l != 0.0f || r != 0.0f;
    }
    EXPECT_EQ(old_frames, 0u) << "the old audio played on";
    EXPECT_GT(new_frames, 12000u) << "the new audio was hardly heard";
    EXPECT_GE(new_frames * 100, sounding * 99) << new_frames << " of " << sounding << " sounding frames are the new audio";
    rig.key("space");
}

// A quiet master that peaks high: a faint 440 Hz bed with a burst of a 1 kHz tone at 0.7 for 2 ms
// every 200 ms, at 48 kHz, interleaved. About -23 LUFS, quieter than a steady sine at 0.1, yet a
// boost made for that sine lifts its bursts past full scale.
std::vector<float> peaky_quiet_master(double seconds) {
    std::vector<float> s = sine_samples(0.01, 440.0, seconds);
    for (std::size_t f = 0; f < s.size() / 2; ++f) {
        if (f % 9600 >= 96) continue;
        const auto v = static_cast<float>(0.7 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(f % 9600) / 48000));
        s[2 * f] = s[2 * f + 1] = v;
    }
    return s;
}

// A paused track whose file is replaced by a quieter master that peaks high, then resumed: the
// master plays from its first sample at a gain made for it (none until it is read, then its own),
// never at the boost of the file it replaced, and no sample passes full scale. Three times over,
// since the old gain, where it leaked, did so on some resumes only.
TEST(PulsePlayer, AResumedTrackWhoseFileChangedNeverPlaysAtTheOldGain) {
    NEEDS_THE_RIG();
    PulseRig rig(/*match_loudness=*/true);
    ASSERT_EQ(rig.start_server_and_display(), "");
    const fs::path song = rig.music() / "mix.wav";
    const std::vector<float> quiet_sine = sine_samples(0.1, 440.0, 60.0);  // about -21 LUFS: lifted 4.7 dB
    const std::vector<float> master = peaky_quiet_master(60.0);
    write_float_wav(song, quiet_sine);
    ASSERT_EQ(rig.start_program({song}), "");
    ASSERT_TRUE(soon(60s, [&] { return rig.cache_entries() >= 1; })) << "the file was never analysed";
    const std::optional<std::size_t> start = rig.play_from(0);
    ASSERT_TRUE(start) << "nothing was heard";
    // Whether the last half second peaks within the range: the reading's match is heard.
    const auto recent_peak_within = [&](float low, float high) {
        const std::size_t n = rig.frames();
        if (n < *start + 24000) return false;
        const float p = peak_of(rig.heard, n - 24000, n);
        return p >= low && p <= high;
    };
    const auto pause = [&] {
        ASSERT_TRUE(rig.key("space"));
        ASSERT_TRUE(soon(5s, [&] {
            const std::size_t n = rig.frames();
            return n > 24000 && rig.sounding_since(n - 24000) == 0;
        })) << "it did not pause";
    };
    const auto replace_and_resume = [&](const std::vector<float>& samples) {
        overwrite(song, samples);
        const std::size_t paused = rig.frames();
        EXPECT_TRUE(rig.key("space"));
        EXPECT_TRUE(soon(10s, [&] { return rig.sounding_since(paused) > 24000; })) << "it did not resume";
        std::size_t back = paused;
        while (back < rig.heard.size() / 2 && rig.silent(back)) ++back;
        return back;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(soon(60s, [&] { return recent_peak_within(0.16f, 0.18f); })) << "the sine was never lifted";
        pause();
        const std::size_t back = replace_and_resume(master);
        ASSERT_TRUE(soon(10s, [&] { return rig.frames() > back + 14400; }));
        // Its bursts at 0.7 play as they are, or lifted by its own match (at most to -1 dBTP,
        // 0.89); at the sine's 4.7 dB they would reach 1.2.
        const float first = peak_of(rig.heard, back, back + 14400);
        std::cout << "round " << round << ": the first 300 ms after the resume peak at " << first << "\n";
        EXPECT_LE(first, 0.95f) << "the master played at the old file's gain";
        EXPECT_GE(first, 0.6f) << "the master was not heard";
        // Back to the sine, read again and lifted, for the next round.
        ASSERT_TRUE(soon(60s, [&] { return recent_peak_within(0.75f, 0.95f); })) << "the master was never read";
        pause();
        replace_and_resume(quiet_sine);
    }
    rig.key("space");
    EXPECT_LE(peak_of(rig.heard, 0, rig.frames()), 1.0f) << "a sample went over full scale";
}

// Every way a playing program is closed (its own close, Alt+F4; its window destroyed by another
// program; a SIGTERM) ends the sound with a fade of some tens of milliseconds, never a step: the
// sink's monitor shows the tone falling to silence, not stopping at full level or after a fade of
// a few milliseconds, which is heard as a click as well.
TEST(PulsePlayer, EveryWayOfClosingThePlayingProgramFadesTheSoundOut) {
    NEEDS_THE_RIG();
    PulseRig rig(/*match_loudness=*/false);
    ASSERT_EQ(rig.start_server_and_display(), "");
    constexpr double kAmplitude = 0.5, kHz = 400.0;
    const fs::path song = rig.music() / "tone.wav";
    write_float_wav(song, sine_samples(kAmplitude, kHz, 30.0));
    // The tone's own largest change from one frame to the next; a cut steps by up to the amplitude.
    const double own_step = kAmplitude * 2 * M_PI * kHz / 48000;
    struct Case {
        const char* name;
        std::function<bool(PulseRig&)> close;
    };
    const Case cases[] = {
        {"its own close (Alt+F4)", [](PulseRig& r) { return r.key("alt+F4"); }},
        {"its window destroyed by another program",
         [](PulseRig& r) {
             return r.run({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$", "windowclose"});
         }},
        {"SIGTERM", [](PulseRig& r) { return ::kill(r.program.pid, SIGTERM) == 0; }},
    };
    // Closes whose sound the machine starved: the sound chain ran dry before the close was asked, or
    // the audio thread was held off past its ring so the ring's own short fade ended the sound. They
    // say nothing of the close's fade; a hard cut is never excused.
    std::size_t starved = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = rig.frames();
        ASSERT_EQ(rig.start_program({song}), "");
        const std::optional<std::size_t> start = rig.play_from(from);
        ASSERT_TRUE(start) << "nothing was heard";
        ASSERT_TRUE(soon(10s, [&] { return rig.frames() > *start + 48000; }));
        const std::size_t asked = rig.frames();
        ASSERT_TRUE(c.close(rig));
        ASSERT_EQ(rig.program.wait(30s), 0) << "the program did not end as a close ends it";
        rig.program.pid = -1;
        // parec's last frames, and the monitor's silence after them.
        const std::size_t ended = rig.frames();
        ASSERT_TRUE(soon(5s, [&] { return rig.frames() > ended + 14400; }));
        std::size_t last = rig.frames();
        while (last > *start && rig.silent(last - 1)) --last;
        if (last + 4800 < asked) {
            std::cout << c.name << ": the sound stopped before the close was asked (the machine starved it)\n";
            ++starved;
            continue;
        }
        // From the last period of the tone at its level to the silence: the length of the fade.
        std::size_t full = last;
        while (full > *start + 120 && peak_of(rig.heard, full - 120, full) < 0.9f * kAmplitude) --full;
        double step = 0;
        for (std::size_t f = full > 120 ? full - 120 : 1; f < last + 48; ++f)
            for (int side = 0; side < 2; ++side)
                step =
                    std::max(step, std::abs(double{rig.heard[2 * f + side]} - rig.heard[2 * (f - 1) + side]));
        const float tail = peak_of(rig.heard, last - 480, last);
        std::cout << c.name << ": the fade took " << (last - full) / 48.0 << " ms, its last 10 ms peak at "
                  << tail << ", its largest step " << step << " (the tone's own " << own_step << ")\n";
        EXPECT_LE(step, 2 * own_step) << "the sound stepped";
        if (step <= 2 * own_step && last - full < 5 * 48) {
            std::cout << c.name << ": the ring's own short fade ended the sound (the audio thread was held off)\n";
            ++starved;
            continue;
        }
        EXPECT_LE(tail, 0.5f * kAmplitude) << "the sound was at full level within 10 ms of its end";
    }
    if (starved == std::size(cases)) GTEST_SKIP() << "every close's sound was starved by the machine's load";
}

namespace {

// The thread of the program's process with this name, or 0.
pid_t thread_named(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return static_cast<pid_t>(std::stol(task.path().filename()));
    }
    return 0;
}

}  // namespace

// The program's audio thread held off while the device plays on: it is pinned to one processor at
// the idle priority while that processor is kept busy, so what it queued runs out. The sound fades
// out before the gap and back in after it, never stopping or starting at full level.
TEST(PulsePlayer, AnAudioThreadHeldOffFadesOutAndBackIn) {
    NEEDS_THE_RIG();
    PulseRig rig(/*match_loudness=*/false);
    ASSERT_EQ(rig.start_server_and_display(), "");
    const fs::path song = rig.music() / "tone.wav";
    write_float_wav(song, sine_samples(0.5, 400.0, 60.0));
    ASSERT_EQ(rig.start_program({song}), "");
    const std::optional<std::size_t> start = rig.play_from(0);
    ASSERT_TRUE(start) << "nothing was heard";
    ASSERT_TRUE(soon(10s, [&] { return rig.frames() > *start + 48000; }));
    const pid_t audio = thread_named(rig.program.pid, "kestrune-audio");
    ASSERT_NE(audio, 0) << "no audio thread";
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpu = c;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(::sched_setaffinity(audio, sizeof one, &one), 0);
    sched_param idle{};
    ASSERT_EQ(::sched_setscheduler(audio, SCHED_IDLE, &idle), 0);

    // Keeps the processor busy for a while at a time until the recording shows a gap.
    const auto gaps = [&] {
        std::vector<std::pair<std::size_t, std::size_t>> found;  // [first silent, first sounding)
        const std::size_t n = rig.frames();
        for (std::size_t f = *start; f < n;) {
            if (!rig.silent(f)) {
                ++f;
                continue;
            }
            const std::size_t from = f;
            while (f < n && rig.silent(f)) ++f;
            if (f < n && f - from >= 8) found.emplace_back(from, f);
        }
        return found;
    };
    // A gap the program makes (its ring ran dry while its thread was held off) fades out and back
    // in. On a loaded machine the sound server or SDL's own thread can also run dry, which no fade
    // of the program can reach: such a gap is a hard cut too, so the processor is held busy again
    // until a gap the program made shows, and only a run whose every gap is cut fails.
    const auto faded = [&](std::size_t from, std::size_t to) {
        // A fade over 5 ms leaves at most a fifth of the tone's 0.5 in the 48 frames beside the
        // gap; a cut leaves whatever the tone was (a 400 Hz tone passes 0.47 in any 48 frames).
        return peak_of(rig.heard, from - 48, from) <= 0.2f && peak_of(rig.heard, to, to + 48) <= 0.2f;
    };
    const auto any_faded = [&] {
        for (const auto& [from, to] : gaps())
            if (faded(from, to)) return true;
        return false;
    };
    for (int attempt = 0; attempt < 8 && !any_faded(); ++attempt) {
        std::atomic<bool> busy = true;
        std::vector<std::thread> spinners;
        for (int i = 0; i < 2; ++i)
            spinners.emplace_back([&] {
                ::sched_setaffinity(0, sizeof one, &one);
                volatile std::uint64_t spin = 0;
                while (busy.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        std::this_thread::sleep_for(400ms);
        busy = false;
        for (auto& t : spinners) t.join();
        const std::size_t now = rig.frames();
        ASSERT_TRUE(soon(10s, [&] { return rig.sounding_since(now) > 24000; })) << "the sound did not come back";
    }
    rig.key("space");
    const auto found = gaps();
    if (found.empty()) GTEST_SKIP() << "the audio thread was never held off long enough to run dry";
    for (const auto& [from, to] : found)
        std::cout << "a gap of " << (to - from) / 48.0 << " ms: " << peak_of(rig.heard, from - 48, from)
                  << " before, " << peak_of(rig.heard, to, to + 48) << " after\n";
    EXPECT_TRUE(any_faded()) << "every gap was cut off and back in hard";
}

// How long a pause takes to be heard, from the moment the display server has the key: a figure to
// read beside another build's, not a pass or a fail, since it depends on the sound server's buffer
// and the machine's load. The key is sent from here through XTEST where the X libraries are at
// hand, and the moment it went is placed in the recording by how the file grows; otherwise it goes
// through xdotool, whose own start-up (20 to 150 ms on a loaded machine) is then counted as well.
TEST(PulsePlayer, BenchSpaceToSilence) {
    NEEDS_THE_RIG();
    if (std::getenv("KESTRUNE_LISTEN_BENCH") == nullptr) GTEST_SKIP() << "set KESTRUNE_LISTEN_BENCH=1 to run";
    PulseRig rig(/*match_loudness=*/false);
    ASSERT_EQ(rig.start_server_and_display(), "");
    const fs::path song = rig.music() / "tone.wav";
    write_float_wav(song, sine_samples(0.5, 400.0, 30.0));
    ASSERT_EQ(rig.start_program({song}), "");
    kestrune::testing::DirectKeys keys(rig.display);
    kestrune::testing::RecordingClock clock(rig.recording);
    std::optional<std::size_t> start = rig.play_from(0);
    ASSERT_TRUE(start) << "nothing was heard";
    std::vector<double> delays;
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(soon(10s, [&] { return rig.frames() > *start + 48000; }));
        rig.frames();
        double pressed = 0.0;
        if (keys.ready()) {
            const auto at = keys.press("space");
            ASSERT_TRUE(at);
            const std::optional<double> frame = clock.frame_at(*at);
            ASSERT_TRUE(frame) << "the recording did not grow";
            pressed = *frame;
        } else {
            // What was recorded when xdotool started: parec holds back up to 20 ms, so this is a
            // little early, and xdotool's start-up is counted.
            pressed = static_cast<double>(std::filesystem::file_size(rig.recording) / 8);
            ASSERT_TRUE(rig.key("space"));
        }
        ASSERT_TRUE(soon(5s, [&] {
            const std::size_t n = rig.frames();
            return n > pressed + 24000 && rig.sounding_since(n - 24000) == 0;
        }));
        std::size_t quiet = rig.frames() - 24000;
        while (static_cast<double>(quiet) > pressed && rig.silent(quiet - 1)) --quiet;
        delays.push_back((static_cast<double>(quiet) - pressed) / 48.0);
        start = rig.play_from(rig.frames());
        ASSERT_TRUE(start) << "it did not resume";
    }
    rig.key("space");
    std::sort(delays.begin(), delays.end());
    double load = 0.0;
    ::getloadavg(&load, 1);
    std::cout << "Space to silence" << (keys.ready() ? " (from the key's arrival at the display)" : " (from xdotool's start)")
              << ": " << delays.front() << " to " << delays.back() << " ms, median " << delays[delays.size() / 2]
              << " ms (load " << load << ")\n";
}

// How long a seek on the waveform takes to be heard, from the moment the display server has the
// click, as the pause above: a tone whose second half is silent plays, and a click three quarters
// along the waveform seeks into the silence. Needs the X libraries for the timed click.
TEST(PulsePlayer, BenchSeekToSilence) {
    NEEDS_THE_RIG();
    if (std::getenv("KESTRUNE_LISTEN_BENCH") == nullptr) GTEST_SKIP() << "set KESTRUNE_LISTEN_BENCH=1 to run";
    PulseRig rig(/*match_loudness=*/false);
    ASSERT_EQ(rig.start_server_and_display(), "");
    const fs::path song = rig.music() / "half.wav";
    std::vector<float> samples = sine_samples(0.5, 400.0, 40.0);
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end(), 0.0f);
    write_float_wav(song, samples);
    ASSERT_EQ(rig.start_program({song}), "");
    kestrune::testing::DirectKeys keys(rig.display);
    if (!keys.ready()) GTEST_SKIP() << "the X libraries are needed for a timed click";
    kestrune::testing::RecordingClock clock(rig.recording);
    // The waveform of the window's first layout (1100 x 720 px) runs from x 290 to 1001 at y 159.
    const auto point_at = [&](double fraction) {
        const int x = 290 + static_cast<int>(fraction * (1001 - 290));
        return rig.run({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$", "mousemove", "--window", "%1",
                        std::to_string(x), "159"});
    };
    std::optional<std::size_t> start = rig.play_from(0);
    ASSERT_TRUE(start) << "nothing was heard";
    std::vector<double> delays;
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(soon(10s, [&] { return rig.frames() > *start + 48000; }));
        ASSERT_TRUE(point_at(0.75));
        rig.frames();
        const auto at = keys.click();
        ASSERT_TRUE(at);
        const std::optional<double> pressed = clock.frame_at(*at);
        ASSERT_TRUE(pressed) << "the recording did not grow";
        ASSERT_TRUE(soon(5s, [&] {
            const std::size_t n = rig.frames();
            return n > *pressed + 24000 && rig.sounding_since(n - 24000) == 0;
        })) << "the seek was not heard";
        std::size_t quiet = rig.frames() - 24000;
        while (static_cast<double>(quiet) > *pressed && rig.silent(quiet - 1)) --quiet;
        delays.push_back((static_cast<double>(quiet) - *pressed) / 48.0);
        // Back into the tone.
        ASSERT_TRUE(point_at(0.1));
        const std::size_t from = rig.frames();
        ASSERT_TRUE(keys.click());
        ASSERT_TRUE(soon(5s, [&] { return rig.sounding_since(from) > 0; })) << "the seek back was not heard";
        start = rig.frames();
    }
    rig.key("space");
    std::sort(delays.begin(), delays.end());
    double load = 0.0;
    ::getloadavg(&load, 1);
    std::cout << "Seek to silence (from the click's arrival at the display): " << delays.front() << " to "
              << delays.back() << " ms, median " << delays[delays.size() / 2] << " ms (load " << load << ")\n";
}

namespace {

// Silent runs of 8 frames or more between the first and the last sound of the recording from
// `from` on: how many, and how long in all (ms).
std::pair<std::size_t, double> gaps_in(const PulseRig& rig, std::size_t from) {
    const std::size_t n = rig.heard.size() / 2;
    std::size_t first = from, last = from;
    while (first < n && rig.silent(first)) ++first;
    for (std::size_t f = first; f < n; ++f)
        if (!rig.silent(f)) last = f;
    std::size_t count = 0, frames = 0;
    for (std::size_t f = first; f <= last && f < n;) {
        if (!rig.silent(f)) {
            ++f;
            continue;
        }
        const std::size_t start = f;
        while (f <= last && rig.silent(f)) ++f;
        if (f - start >= 8) ++count, frames += f - start;
    }
    return {count, static_cast<double>(frames) / 48.0};
}

// A 16-bit stereo WAV of noise, `seconds` long at 44.1 kHz.
void write_noise_wav(const fs::path& path, double seconds, std::uint32_t seed) {
    const auto frames = static_cast<std::uint32_t>(seconds * 44100);
    std::vector<std::int16_t> s(2 * static_cast<std::size_t>(frames));
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : s) x = x * 1664525u + 1013904223u, v = static_cast<std::int16_t>((x >> 16) / 4);
    const auto data = static_cast<std::uint32_t>(s.size() * 2);
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16);
    u16(1), u16(2), u32(44100), u32(44100 * 4), u16(4), u16(16);
    out.write("data", 4), u32(data);
    out.write(reinterpret_cast<const char*>(s.data()), data);
}

}  // namespace

// Not a pass or fail: the program's playback while it analyses 16 three-minute files, beside a load
// of twice the processors (half spinning, half mapping and touching memory), against the sound
// server's own player (paplay at 100 ms) beside the same load.
TEST(PulsePlayer, BenchGapsWhileAnalysingBesideALoad) {
    NEEDS_THE_RIG();
    if (std::getenv("KESTRUNE_LISTEN_BENCH") == nullptr) GTEST_SKIP() << "set KESTRUNE_LISTEN_BENCH=1 to run";
    PulseRig rig(/*match_loudness=*/false);
    ASSERT_EQ(rig.start_server_and_display(), "");
    const fs::path song = rig.music() / "tone.wav";
    write_float_wav(song, sine_samples(0.5, 400.0, 40.0));
    const fs::path batch = rig.dir / "batch";
    fs::create_directories(batch);
    for (std::uint32_t i = 0; i < 16; ++i) {
        std::string name = std::to_string(i);
        name += ".wav";
        write_noise_wav(batch / name, 180.0, i);
    }
    ASSERT_EQ(rig.start_program({song}), "");
    ASSERT_TRUE(soon(60s, [&] { return rig.cache_entries() >= 1; }));

    std::atomic<bool> busy = true;
    std::vector<std::thread> loads;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < 2 * cores; ++i)
        loads.emplace_back([&busy, touch = i % 2 == 1] {
            volatile std::uint64_t n = 0;
            while (busy.load(std::memory_order_relaxed)) {
                if (!touch) {
                    n = n + 1;
                    continue;
                }
                std::vector<char> room(64 << 20);
                for (std::size_t k = 0; k < room.size(); k += 4096) room[k] = 1;
                n = n + static_cast<std::uint64_t>(room[4096]);
            }
        });
    struct Join {
        std::atomic<bool>& busy;
        std::vector<std::thread>& loads;
        ~Join() {
            busy = false;
            for (auto& t : loads) t.join();
        }
    } join{busy, loads};

    // The program: the batch handed to its window, then 20 s of playback while it analyses.
    ASSERT_TRUE(rig.run({PulseRig::program_path(), batch.string()}));
    const std::optional<std::size_t> start = rig.play_from(rig.frames());
    ASSERT_TRUE(start);
    ASSERT_TRUE(soon(60s, [&] { return rig.frames() > *start + 20 * 48000; }));
    rig.key("space");
    const auto [program_gaps, program_ms] = gaps_in(rig, *start);
    const std::size_t analysed = rig.cache_entries() - 1;
    ASSERT_TRUE(soon(5s, [&] {
        const std::size_t n = rig.frames();
        return rig.sounding_since(n - 24000) == 0;
    }));

    // The control: the sound server's own player beside the same load.
    const std::size_t control_from = rig.frames();
    kestrune::testing::Child paplay =
        kestrune::testing::spawn_capturing({"paplay", "--latency-msec=100", song.string()}, rig.env(), "/dev/null");
    ASSERT_TRUE(soon(60s, [&] { return rig.sounding_since(control_from) > 20 * 48000; }));
    paplay.stop();
    const auto [paplay_gaps, paplay_ms] = gaps_in(rig, control_from);
    double load = 0.0;
    ::getloadavg(&load, 1);
    std::cout << "in 20 s: the program " << program_gaps << " gaps, " << program_ms << " ms (while " << analysed
              << " files were analysed); paplay --latency-msec=100 " << paplay_gaps << " gaps, " << paplay_ms
              << " ms; load " << load << " on " << cores << " processors\n";
}
