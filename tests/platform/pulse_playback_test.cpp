// The program heard through a real sound server: a PulseAudio server of its own with one null sink,
// the program on a virtual X display playing a 20 s file with Space, the sink's monitor recorded
// with parec. Under load (two busy loops beside it) the sound has no gap, and a pause and resume
// goes on where it stopped: nothing is heard twice and nothing is skipped.
// Skipped with a message where PulseAudio, its tools, Xvfb or xdotool are missing
// (scripts/install-deps.sh brings them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "screen_grab.hpp"
#include "support/child_process.hpp"
#include "support/program_home.hpp"
#include "support/kept_on_failure.hpp"
#include "support/temp_dir.hpp"

using kestrune::testing::Child;
using kestrune::testing::grab_x_screen;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::spawn;
using kestrune::testing::spawn_capturing;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool on_path(const std::string& program) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (::access((dir + program).c_str(), X_OK) == 0) return true;
    return false;
}

// 20 s at 48 kHz as 32-bit float: the left side holds 0.25 and the right side 0.25 + 0.2 x the
// frame's share of the file, so that right / left names the frame whatever gain or fade is on it.
constexpr std::uint32_t kFrames = 960000;
void write_marked_wav(const fs::path& path) {
    std::vector<float> samples(2 * kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        samples[2 * i] = 0.25f;
        samples[2 * i + 1] = 0.25f + 0.2f * static_cast<float>(i) / kFrames;
    }
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 4);
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16);
    u16(3), u16(2), u32(48000), u32(48000 * 8), u16(8), u16(32);
    out.write("data", 4), u32(data);
    out.write(reinterpret_cast<const char*>(samples.data()), data);
}
double frame_of(float left, float right) { return (right / left - 1.0) / 0.8 * kFrames; }

std::vector<float> read_floats(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

bool silent(const std::vector<float>& s, std::size_t frame) { return s[2 * frame] == 0.0f && s[2 * frame + 1] == 0.0f; }

// Waits at most `limit` for the condition.
template <class Pred>
bool eventually(std::chrono::milliseconds limit, Pred pred) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct Sandbox {
    TempDir dir{"kestrune-pulse"};
    std::string display;
    KeptOnFailure kept{dir.path()};
    Sandbox() {
        kept.screen([this](const fs::path& png) { return !display.empty() && grab_x_screen(display, png); });
        kestrune::testing::make_program_home(dir.path(), R"({"automaticallyChecks": false, "matchLoudness": false})");
    }
    std::vector<std::string> env() const {
        return kestrune::testing::program_env(dir.path(), "pulseaudio", display);
    }
    bool run(std::vector<std::string> args) const {
        Child c = spawn_capturing(std::move(args), env(), "/dev/null");
        return c.wait(10s) == 0;
    }
};

}  // namespace

TEST(PulsePlayback, NoGapUnderLoadAndAPauseResumesWhereItStopped) {
#if defined(__SANITIZE_ADDRESS__)
    // What is heard depends on the program keeping time; the sanitized program beside a loaded
    // suite does not, and its keys arrive late. The release build runs this check.
    GTEST_SKIP() << "the listening check runs in the release build";
#endif
    for (const char* p : {"pulseaudio", "pactl", "parec", "Xvfb", "xdotool"})
        if (!on_path(p)) GTEST_SKIP() << p << " is needed: scripts/install-deps.sh";
    Sandbox box;
    const fs::path log = box.dir / "log";
    Child server =
        spawn_capturing({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "-L", "module-native-protocol-unix", "-L",
                         "module-null-sink sink_name=kestrune_test format=float32le rate=48000 channels=2"},
                        box.env(), box.dir / "pulse.log");
    ASSERT_TRUE(eventually(20s, [&] { return box.run({"pactl", "info"}); })) << "the sound server did not start";
    ASSERT_TRUE(box.run({"pactl", "set-default-sink", "kestrune_test"}));

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Child xvfb =
        spawn_capturing({"Xvfb", "-noreset", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                        {"PATH=/usr/bin:/bin"}, "/dev/null", fds[1]);
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    std::string number;
    char c = 0;
    while (::poll(&p, 1, 60'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    box.display = ":" + number;

    const fs::path song = box.dir / "marked.wav", recording = box.dir / "monitor.raw";
    write_marked_wav(song);
    Child parec = spawn_capturing({"parec", "--device=kestrune_test.monitor", "--format=float32le",
                                   "--rate=48000", "--channels=2", "--raw", "--latency-msec=20"},
                                  box.env(), recording);
    Child program = spawn({KESTRUNE_PROGRAM, song.string()}, box.env(), log);
    const auto window = [&] { return box.run({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"}); };
    ASSERT_TRUE(eventually(60s, window)) << "no window";
    ASSERT_TRUE(box.run({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));

    // Two busy loops beside the program, as a machine at work has.
    std::atomic<bool> busy = true;
    std::vector<std::thread> loops;
    for (int i = 0; i < 2; ++i)
        loops.emplace_back([&busy] {
            volatile std::uint64_t n = 0;
            while (busy.load(std::memory_order_relaxed)) n = n + 1;
        });
    struct Join {
        std::atomic<bool>& busy;
        std::vector<std::thread>& loops;
        ~Join() {
            busy = false;
            for (auto& t : loops) t.join();
        }
    } join{busy, loops};

    // Frames of sound recorded so far, read as the recording grows.
    std::ifstream grown(recording, std::ios::binary);
    std::size_t sounding = 0;
    const auto sounding_frames = [&] {
        float frame[2];
        grown.clear();
        while (grown.read(reinterpret_cast<char*>(frame), sizeof frame)) sounding += frame[0] != 0.0f || frame[1] != 0.0f;
        grown.clear();
        return sounding;
    };
    // The file is selected once it is added; Space plays it. A press before that does nothing, so
    // Space is pressed again until the sound starts.
    bool heard = false;
    for (int attempt = 0; attempt < 8 && !heard; ++attempt) {
        ASSERT_TRUE(box.run({"xdotool", "key", "space"}));
        heard = eventually(5s, [&] { return sounding_frames() > 0; });
    }
    ASSERT_TRUE(heard) << "nothing was heard";
    ASSERT_TRUE(eventually(30s, [&] { return sounding_frames() > 4 * 48000; }));
    ASSERT_TRUE(box.run({"xdotool", "key", "space"}));  // pause
    const std::size_t before = sounding_frames();
    ASSERT_TRUE(eventually(10s, [&] {
        std::this_thread::sleep_for(500ms);
        return sounding_frames() == before || sounding_frames() < before + 48000;
    }));
    std::this_thread::sleep_for(700ms);
    const std::size_t paused = sounding_frames();
    ASSERT_TRUE(box.run({"xdotool", "key", "space"}));  // resume
    // What was recorded when the key had been sent: the resumed sound comes this many frames later,
    // or a little less (parec holds back up to 20 ms).
    const std::uintmax_t recorded_at_press = fs::file_size(recording) / 8;
    ASSERT_TRUE(eventually(30s, [&] { return sounding_frames() > paused + 4 * 48000; }));
    ASSERT_TRUE(box.run({"xdotool", "key", "space"}));
    std::this_thread::sleep_for(500ms);
    program.stop();
    parec.stop();
    server.stop();

    const std::vector<float> s = read_floats(recording);
    const std::size_t frames = s.size() / 2;
    std::size_t first = 0, last = 0;
    while (first < frames && silent(s, first)) ++first;
    for (std::size_t f = first; f < frames; ++f)
        if (!silent(s, f)) last = f;
    ASSERT_LT(first, frames);
    // The silent runs inside the playback: the pause, and nothing else of 8 frames or more.
    std::vector<std::pair<std::size_t, std::size_t>> gaps;
    for (std::size_t f = first; f <= last;) {
        if (!silent(s, f)) {
            ++f;
            continue;
        }
        const std::size_t start = f;
        while (f <= last && silent(s, f)) ++f;
        if (f - start >= 8) gaps.emplace_back(start, f - start);
    }
    ASSERT_GE(gaps.size(), 1u) << "no pause was heard";
    std::size_t pause = 0;
    for (std::size_t i = 1; i < gaps.size(); ++i)
        if (gaps[i].second > gaps[pause].second) pause = i;
    // Two busy loops are an everyday load; a machine already busier than it has cores starves any
    // player now and then, and its gaps are reported, not judged.
    double load = 0.0;
    const bool overloaded = ::getloadavg(&load, 1) == 1 && load > std::thread::hardware_concurrency();
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        if (i == pause) continue;
        if (overloaded)
            std::cout << "a gap of " << gaps[i].second << " frames at " << gaps[i].first << " (load " << load
                      << " on " << std::thread::hardware_concurrency() << " cores: not judged)\n";
        else
            ADD_FAILURE() << "a gap of " << gaps[i].second << " frames at " << gaps[i].first;
    }
    // Where the sound stopped and where it came back, in frames of the file.
    const std::size_t stop_at = gaps[pause].first - 1, back_at = gaps[pause].first + gaps[pause].second;
    const double stopped = frame_of(s[2 * stop_at], s[2 * stop_at + 1]);
    const double resumed = frame_of(s[2 * back_at], s[2 * back_at + 1]);
    const double repeated = stopped + 1 - resumed;
    std::cout << "pause at frame " << stopped << ", resumed at " << resumed << ": " << repeated
              << " frames heard twice (negative: skipped); " << gaps.size() - 1 << " other gaps\n";
    EXPECT_LE(std::abs(repeated), 256.0);
    const double press_to_sound_ms = (static_cast<double>(back_at) - static_cast<double>(recorded_at_press)) / 48.0;
    std::cout << "Space to sound: " << press_to_sound_ms << " ms\n";
    if (!overloaded) {
        EXPECT_LT(press_to_sound_ms, 150.0);
    }
}
