// Playback beside a load, against the sound server's own player in the same minutes. A PulseAudio
// server of its own with two null sinks: the program plays a tone into one while `paplay
// --latency-msec=100` plays the same tone into the other, side by side under the same load, and
// both sinks' monitors are recorded. Then, under the same load still, the program's pause (Space)
// and seek (a click on the waveform) are timed from the moment the display server has them to the
// silence they bring.
//   --load L     analysis: 16 files analysed by the program, one busy loop and two processes that
//                map, touch and drop memory; spin: 16 files analysed and busy loops at twice the
//                processors. Given more than once, each in turn (both, by default)
//   --seconds S  of playback side by side per round (30)
//   --rounds R   rounds of playback side by side per load (2)
//   --presses P  pauses and seeks timed per load (6 each)
//   PROGRAM...   the builds to hear, each in turn (the one built beside this tool by default)
// Prints for each build and load: the gaps (silent runs of 8 frames or more in the tone), how many
// were cut hard (the 48 frames before or after them louder than a 5 ms fade leaves), the longest
// and the time in gaps, for the program and for paplay; the pause and seek delays (least, median,
// most); the files analysed meanwhile and the load average.
// PLAYBACK_BENCH_NO_SYS_NICE=1 starts the program without the right to raise its threads'
// priority (as an ordinary user, where this runs as root): through setpriv.
// PLAYBACK_BENCH_PULSE_MSEC=N starts it with PULSE_LATENCY_MSEC=N, the sound server's latency.
#include <sys/mman.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::testing::Child;
using kestrune::testing::PulseRig;
using kestrune::testing::soon;

namespace {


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

// The load's processes, killed when it goes.
struct Load {
    std::vector<pid_t> pids;
    void spin() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            volatile std::uint64_t n = 0;
            for (;;) n = n + 1;
        }
        if (pid > 0) pids.push_back(pid);
    }
    // Maps 256 MiB, touches every page and drops it, over and over.
    void churn() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            constexpr std::size_t kSize = std::size_t{256} << 20;
            for (;;) {
                void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) _exit(1);
                auto* bytes = static_cast<volatile char*>(p);
                for (std::size_t k = 0; k < kSize; k += 4096) bytes[k] = 1;
                ::munmap(p, kSize);
            }
        }
        if (pid > 0) pids.push_back(pid);
    }
    ~Load() {
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
};

struct Gaps {
    std::size_t count = 0;
    std::size_t hard = 0;  // cut off or back in without a fade
    double longest_ms = 0.0;
    double total_ms = 0.0;
    void add(const Gaps& o) {
        count += o.count, hard += o.hard, total_ms += o.total_ms;
        longest_ms = std::max(longest_ms, o.longest_ms);
    }
};

float peak_of(const std::vector<float>& s, std::size_t from, std::size_t to) {
    float p = 0.0f;
    for (std::size_t i = 2 * from; i < std::min(2 * to, s.size()); ++i) p = std::max(p, std::abs(s[i]));
    return p;
}

// Silent runs of 8 frames or more in the frames [from, to) of an interleaved recording, between
// its first and last sound.
Gaps gaps_in(const std::vector<float>& heard, std::size_t from, std::size_t to) {
    const auto silent = [&](std::size_t f) { return heard[2 * f] == 0.0f && heard[2 * f + 1] == 0.0f; };
    to = std::min(to, heard.size() / 2);
    std::size_t first = from, last = from;
    while (first < to && silent(first)) ++first;
    for (std::size_t f = first; f < to; ++f)
        if (!silent(f)) last = f;
    Gaps g;
    for (std::size_t f = first; f <= last && f < to;) {
        if (!silent(f)) {
            ++f;
            continue;
        }
        const std::size_t start = f;
        while (f <= last && silent(f)) ++f;
        if (f - start < 8) continue;
        ++g.count;
        const double ms = static_cast<double>(f - start) / 48.0;
        g.total_ms += ms;
        g.longest_ms = std::max(g.longest_ms, ms);
        // A 5 ms fade leaves at most a fifth of the tone's 0.5 in the 48 frames beside the gap.
        const float before = start >= 48 ? peak_of(heard, start - 48, start) : 0.0f;
        const float after = peak_of(heard, f, f + 48);
        g.hard += before > 0.2f || after > 0.2f;
    }
    return g;
}

std::vector<float> read_raw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> s;
    float frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) s.push_back(frame[0]), s.push_back(frame[1]);
    return s;
}

std::string figures(std::vector<double> v) {
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.0f to %.0f ms, median %.0f ms", v.front(), v.back(), v[v.size() / 2]);
    return text;
}

std::string gap_text(const Gaps& g) {
    char text[128];
    std::snprintf(text, sizeof text, "%zu gaps (%zu cut hard), longest %.0f ms, %.0f ms in all", g.count, g.hard,
                  g.longest_ms, g.total_ms);
    return text;
}

struct Options {
    std::vector<std::string> loads;
    double seconds = 30.0;
    int rounds = 2;
    int presses = 6;
    std::vector<std::string> programs;
};

// One build under one load; false when the rig could not run.
bool measure(const Options& o, const std::string& program, const std::string& load_name, const fs::path& batch) {
    ::setenv("KESTRUNE_PEER_PROGRAM", program.c_str(), 1);
    PulseRig rig(/*match_loudness=*/false);
    const char* no_nice = std::getenv("PLAYBACK_BENCH_NO_SYS_NICE");
    const char* pulse_ms = std::getenv("PLAYBACK_BENCH_PULSE_MSEC");
    if ((no_nice && *no_nice == '1') || (pulse_ms && *pulse_ms)) {
        // The program without the right to raise a thread's priority, as an ordinary user has it,
        // and with the sound server's latency it is given.
        const fs::path wrapper = rig.dir / "wrapper.sh";
        std::ofstream out(wrapper);
        out << "#!/bin/sh\n";
        if (pulse_ms && *pulse_ms) out << "export PULSE_LATENCY_MSEC=" << std::atoi(pulse_ms) << "\n";
        out << "exec ";
        if (no_nice && *no_nice == '1') out << "setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice ";
        out << "'" << program << "' \"$@\"\n";
        out.close();
        fs::permissions(wrapper, fs::perms::owner_all);
        ::setenv("KESTRUNE_PEER_PROGRAM", wrapper.c_str(), 1);
    }
    if (const std::string e = rig.start_server_and_display(); !e.empty()) {
        std::cerr << "the rig did not start: " << e << "\n";
        return false;
    }
    if (!rig.run({"pactl", "load-module", "module-null-sink", "sink_name=paplay_bench", "format=float32le",
                  "rate=48000", "channels=2"})) {
        std::cerr << "no second sink\n";
        return false;
    }
    const fs::path control_file = rig.dir / "paplay.raw";
    Child control_rec = kestrune::testing::spawn_capturing(
        {"parec", "--device=paplay_bench.monitor", "--format=float32le", "--rate=48000", "--channels=2", "--raw",
         "--latency-msec=20"},
        rig.env(), control_file);

    const fs::path song = rig.music() / "tone.wav";
    // The rounds play on from where the last one paused, and the pauses and seeks timed after them
    // need the tone still sounding: 20 s more than the rounds take. Then silence for half as long
    // as the tone, where a seek three quarters along lands.
    const double tone_seconds = o.rounds * o.seconds + 20.0;
    std::vector<float> samples = kestrune::testing::sine_samples(0.5, 400.0, 1.5 * tone_seconds);
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(2 * tone_seconds * 48000), samples.end(), 0.0f);
    kestrune::testing::write_float_wav(song, samples);
    if (const std::string e = rig.start_program({song}); !e.empty()) {
        std::cerr << "the program did not start: " << e << "\n";
        return false;
    }
    kestrune::testing::DirectKeys keys(rig.display);
    kestrune::testing::RecordingClock clock(rig.recording);

    // The load: the program analyses the batch beside the other processes.
    Load load;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (load_name == "analysis") {
        load.spin();
        load.churn();
        load.churn();
    } else {
        for (unsigned i = 0; i < 2 * cores; ++i) load.spin();
    }
    const std::size_t cached_before = rig.cache_entries();
    if (!rig.run({PulseRig::program_path(), batch.string()})) std::cerr << "the batch was not handed over\n";
    std::this_thread::sleep_for(3s);

    Gaps program_gaps, control_gaps;
    for (int round = 0; round < o.rounds; ++round) {
        const std::size_t control_from = read_raw(control_file).size() / 2;
        Child paplay = kestrune::testing::spawn_capturing(
            {"paplay", "--device=paplay_bench", "--latency-msec=100", song.string()}, rig.env(), "/dev/null");
        const std::optional<std::size_t> start = rig.play_from(rig.frames());
        if (!start) {
            std::cerr << "the program played nothing\n";
            return false;
        }
        const auto frames = static_cast<std::size_t>(o.seconds * 48000);
        soon(std::chrono::seconds(static_cast<long>(o.seconds) + 60), [&] { return rig.frames() > *start + frames; });
        paplay.stop();
        rig.key("space");
        program_gaps.add(gaps_in(rig.heard, *start, *start + frames));
        const std::vector<float> control = read_raw(control_file);
        std::size_t control_start = control_from;
        while (control_start < control.size() / 2 && control[2 * control_start] == 0.0f) ++control_start;
        control_gaps.add(gaps_in(control, control_start, control_start + frames));
        soon(5s, [&] {
            const std::size_t n = rig.frames();
            return n > 24000 && rig.sounding_since(n - 24000) == 0;
        });
    }

    // Pause and seek delays, from the moment the display server has the key or the click.
    std::vector<double> pauses, seeks;
    if (keys.ready()) {
        std::optional<std::size_t> start = rig.play_from(rig.frames());
        for (int press = 0; start && press < o.presses; ++press) {
            soon(10s, [&] { return rig.frames() > *start + 24000; });
            rig.frames();
            const auto at = keys.press("space");
            const std::optional<double> pressed = at ? clock.frame_at(*at) : std::nullopt;
            if (!pressed) break;
            if (!soon(5s, [&] {
                    const std::size_t n = rig.frames();
                    return n > *pressed + 24000 && rig.sounding_since(n - 24000) == 0;
                }))
                break;
            std::size_t quiet = rig.frames() - 24000;
            while (static_cast<double>(quiet) > *pressed && rig.silent(quiet - 1)) --quiet;
            pauses.push_back((static_cast<double>(quiet) - *pressed) / 48.0);
            start = rig.play_from(rig.frames());
        }
        // The waveform of the window's first layout (1100 x 720 px) runs from x 290 to 1001 at y 159;
        // three quarters along is in the song's silence.
        const auto point_at = [&](double fraction) {
            const int x = 290 + static_cast<int>(fraction * (1001 - 290));
            return rig.run({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$", "mousemove", "--window",
                            "%1", std::to_string(x), "159"});
        };
        for (int press = 0; start && press < o.presses; ++press) {
            soon(10s, [&] { return rig.frames() > *start + 24000; });
            if (!point_at(0.75)) break;
            rig.frames();
            const auto at = keys.click();
            const std::optional<double> pressed = at ? clock.frame_at(*at) : std::nullopt;
            if (!pressed) break;
            if (!soon(5s, [&] {
                    const std::size_t n = rig.frames();
                    return n > *pressed + 24000 && rig.sounding_since(n - 24000) == 0;
                }))
                break;
            std::size_t quiet = rig.frames() - 24000;
            while (static_cast<double>(quiet) > *pressed && rig.silent(quiet - 1)) --quiet;
            seeks.push_back((static_cast<double>(quiet) - *pressed) / 48.0);
            if (!point_at(0.1)) break;
            const std::size_t from = rig.frames();
            keys.click();
            if (!soon(5s, [&] { return rig.sounding_since(from) > 0; })) break;
            start = rig.frames();
        }
        rig.key("space");
    } else {
        std::cerr << "the X libraries are missing: no pause or seek timed\n";
    }
    double avg = 0.0;
    ::getloadavg(&avg, 1);
    std::cout << program << ", load " << load_name << " (load average " << avg << " on " << cores
              << " processors, " << rig.cache_entries() - cached_before << " files analysed meanwhile):\n"
              << "  the program: " << gap_text(program_gaps) << "\n"
              << "  paplay --latency-msec=100: " << gap_text(control_gaps) << "\n"
              << "  pause heard after " << figures(pauses) << "; seek heard after " << figures(seeks) << "\n"
              << std::flush;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--load") {
            o.loads.push_back(value());
            if (o.loads.back() != "analysis" && o.loads.back() != "spin") {
                std::cerr << "--load is analysis or spin\n";
                return 2;
            }
        } else if (a == "--seconds") {
            o.seconds = std::stod(value());
        } else if (a == "--rounds") {
            o.rounds = std::stoi(value());
        } else if (a == "--presses") {
            o.presses = std::stoi(value());
        } else if (a.starts_with("--")) {
            std::cerr << "unknown option " << a << "\n";
            return 2;
        } else {
            o.programs.push_back(a);
        }
    }
    if (o.loads.empty()) o.loads = {"analysis", "spin"};
    if (o.programs.empty()) o.programs.push_back(KESTRUNE_PROGRAM);
    if (auto missing = kestrune::testing::missing_pulse_tool()) {
        std::cerr << *missing << " is needed: scripts/install-deps.sh\n";
        return 1;
    }
    if (!kestrune::testing::on_path("paplay") || !kestrune::testing::on_path("setpriv")) {
        std::cerr << "paplay and setpriv are needed\n";
        return 1;
    }
    kestrune::testing::TempDir files("kestrune-gap-bench");
    const fs::path batch = files / "batch";
    fs::create_directories(batch);
    for (std::uint32_t i = 0; i < 16; ++i) write_noise_wav(batch / (std::to_string(i) + ".wav"), 240.0, i);
    int failed = 0;
    for (const std::string& load : o.loads)
        for (const std::string& program : o.programs) failed += !measure(o, program, load, batch);
    return failed == 0 ? 0 : 1;
}
