// The player heard through a real sound server (see pulse_rig.hpp): a file that changed on disk
// after it was read plays as it is now, never with the old file's gain, and a loaded track whose
// file changed plays the new audio when it resumes.
// Skipped with a message where PulseAudio, its tools, Xvfb or xdotool are missing
// (scripts/install-deps.sh brings them).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <thread>

#include <signal.h>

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
    std::size_t old_frames = 0, new_frames = 0;
    for (std::size_t f = back + 480; f < back + 24000; ++f) {  // past the fade in
        const float l = rig.heard[2 * f], r = rig.heard[2 * f + 1];
        old_frames += r > l;
        new_frames += r < l && r > 0.0f;
    }
    EXPECT_EQ(old_frames, 0u) << "the old audio played on";
    EXPECT_GT(new_frames, 20000u);
    rig.key("space");
}

TEST(PulsePlayer, ClosingTheWindowWhilePlayingFadesOut) {
    NEEDS_THE_RIG();
    PulseRig rig(/*match_loudness=*/false);
    ASSERT_EQ(rig.start_server_and_display(), "");
    const fs::path song = rig.music() / "tone.wav";
    write_float_wav(song, sine_samples(0.5, 400.0, 20.0));
    ASSERT_EQ(rig.start_program({song}), "");
    const std::optional<std::size_t> start = rig.play_from(0);
    ASSERT_TRUE(start) << "nothing was heard";
    ASSERT_TRUE(soon(10s, [&] { return rig.frames() > *start + 48000; }));
    // A signal closes the window as its close button does.
    ::kill(rig.program.pid, SIGTERM);
    ASSERT_TRUE(rig.program.wait(10s)) << "the program did not end";
    rig.program.pid = -1;
    std::this_thread::sleep_for(300ms);  // parec's last frames
    const std::size_t n = rig.frames();
    std::size_t last = n;
    while (last > *start && rig.silent(last - 1)) --last;
    ASSERT_GT(last, *start + 48000);
    // The last 48 frames before the silence: a fade over 5 ms leaves at most a fifth of the tone's
    // 0.5 there; a cut leaves whatever the tone was (a 400 Hz tone passes 0.47 in any 48 frames).
    const float tail = peak_of(rig.heard, last - 48, last);
    std::cout << "the last 48 frames peak at " << tail << "\n";
    EXPECT_LE(tail, 0.2f) << "the sound was cut off";
}

TEST(PulsePlayer, APauseIsHeardAtOnce) {
    NEEDS_THE_RIG();
    PulseRig rig(/*match_loudness=*/false);
    ASSERT_EQ(rig.start_server_and_display(), "");
    const fs::path song = rig.music() / "tone.wav";
    write_float_wav(song, sine_samples(0.5, 400.0, 30.0));
    ASSERT_EQ(rig.start_program({song}), "");
    std::optional<std::size_t> start = rig.play_from(0);
    ASSERT_TRUE(start) << "nothing was heard";
    std::vector<double> delays;
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(soon(10s, [&] { return rig.frames() > *start + 48000; }));
        // What was recorded when the key went: the silence starts this many frames later, or a
        // little earlier (parec holds back up to 20 ms).
        rig.frames();
        const auto pressed = std::filesystem::file_size(rig.recording) / 8;
        ASSERT_TRUE(rig.key("space"));
        ASSERT_TRUE(soon(5s, [&] {
            const std::size_t n = rig.frames();
            return n > pressed + 24000 && rig.sounding_since(n - 24000) == 0;
        }));
        std::size_t quiet = rig.frames() - 24000;
        while (quiet > pressed && rig.silent(quiet - 1)) --quiet;
        delays.push_back((static_cast<double>(quiet) - static_cast<double>(pressed)) / 48.0);
        start = rig.play_from(rig.frames());
        ASSERT_TRUE(start) << "it did not resume";
    }
    rig.key("space");
    std::sort(delays.begin(), delays.end());
    double load = 0.0;
    const bool overloaded = ::getloadavg(&load, 1) == 1 && load > std::thread::hardware_concurrency();
    std::cout << "Space to silence: " << delays.front() << " to " << delays.back() << " ms (load " << load << ")\n";
    if (!overloaded) {
        EXPECT_LE(delays[delays.size() / 2], 100.0);
    }
}
