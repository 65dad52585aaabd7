// The program on a virtual X display when its session bus stops answering (the daemon stopped)
// after it connected: Add Files (Ctrl+O) and Show in Folder (Ctrl+Shift+R) fall back to zenity and
// to opening the folder within about a second, the window goes on drawing meanwhile, and neither
// request is carried out a second time when the bus resumes.
// Skipped with a message where Xvfb, xdotool or dbus-daemon is missing (scripts/install-deps.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/private_bus.hpp"
#include "platform/program_shims.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

using kestrune::testing::Child;
using kestrune::testing::eventually;
using kestrune::testing::file_chooser_portal;
using kestrune::testing::on_path;
using kestrune::testing::PrivateBus;
using kestrune::testing::ProgramShims;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t calls_to(PrivateBus& bus, const std::string& member) {
    std::size_t count = 0;
    for (const auto& m : bus.messages()) count += m.member == member ? 1 : 0;
    return count;
}

// The times at which frame lines appear in the program's log, watched from a thread of its own,
// while the window is resized back and forth so that a window that handles its events draws.
class FrameWatch {
   public:
    FrameWatch(fs::path log, std::vector<std::string> env) : log_(std::move(log)), env_(std::move(env)) {
        watching_ = std::thread([this] {
            std::size_t seen = 0;
            bool high = false;
            auto next_move = Clock::now();
            while (!stop_) {
                const std::string text = read_all(log_);
                std::size_t count = 0;
                for (auto at = text.find("frame: "); at != std::string::npos;
                     at = text.find("frame: ", at + 1))
                    ++count;
                if (count > seen) {
                    seen = count;
                    std::lock_guard lock(mutex_);
                    frames_.push_back(Clock::now());
                }
                if (Clock::now() >= next_move) {
                    high = !high;
                    spawn({"xdotool", "windowsize", window_id(), high ? "900" : "880", "640"}, env_,
                          std::nullopt)
                        .wait(5s);
                    next_move = Clock::now() + 40ms;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~FrameWatch() {
        stop_ = true;
        watching_.join();
    }
    void set_window(std::string id) {
        std::lock_guard lock(mutex_);
        window_ = std::move(id);
    }
    // The longest time without a frame between the two moments.
    std::chrono::milliseconds longest_gap(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mutex_);
        auto last = from;
        Clock::duration longest{};
        for (const auto at : frames_) {
            if (at < from || at > to) continue;
            longest = std::max(longest, at - last);
            last = at;
        }
        longest = std::max(longest, to - last);
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    }

   private:
    std::string window_id() {
        std::lock_guard lock(mutex_);
        return window_;
    }
    fs::path log_;
    std::vector<std::string> env_;
    std::mutex mutex_;
    std::string window_;
    std::vector<Clock::time_point> frames_;
    std::atomic<bool> stop_{false};
    std::thread watching_;
};

}  // namespace

TEST(HungBusProgram, OpenAndShowInFolderFallBackWithinASecondAndAreCarriedOutOnce) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon for the session bus";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    ProgramShims shims;
    shims.add("zenity", "exit 1");  // the user cancels
    shims.add("xdg-open");
    PrivateBus bus({file_chooser_portal(1, {}),  // the user cancels every dialog at once
                    {"org.freedesktop.FileManager1",
                     "/org/freedesktop/FileManager1",
                     kestrune::testing::kFileManagerXml,
                     {}}});
    TempDir dir{"kestrune-hungbus"};
    kestrune::testing::KeptOnFailure kept{dir.path()};
    kestrune::testing::make_program_home(dir.path());
    auto env = kestrune::testing::program_env(dir.path(), "dummy", display.name);
    for (auto& e : env)
        if (e.starts_with("PATH=")) e = "PATH=" + shims.folder().string() + ":/usr/bin:/bin";
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    env.push_back("KESTRUNE_FRAME_LOG=1");
    const fs::path songs = dir / "songs";
    fs::create_directories(songs);
    for (int i = 0; i < 3; ++i)
        kestrune::testing::write_tone(songs / ("song " + std::to_string(i) + ".wav"), 220.0f + 110.0f * i);

    const fs::path log = dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM, songs.string()}, env, log);
    const auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return spawn(std::move(args), env, std::nullopt).wait(10s) == 0;
    };
    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
            const fs::path found = dir / "window.txt";
            Child search = kestrune::testing::spawn_capturing(
                {"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"}, env, found);
            if (search.wait(10s) != 0) return false;
            window = read_all(found);
            while (!window.empty() && (window.back() == '\n' || window.back() == '\r')) window.pop_back();
            if (const auto nl = window.find('\n'); nl != std::string::npos) window.resize(nl);
            return !window.empty();
        },
        60s))
        << read_all(log);
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    std::this_thread::sleep_for(300ms);  // the window system settles the focus before keys count

    // The bus answers: the portal and the file manager are used, once each, and nothing else.
    ASSERT_TRUE(xdotool({"key", "ctrl+o"}));
    ASSERT_TRUE(eventually([&] { return calls_to(bus, "OpenFile") >= 1; }, 30s)) << read_all(log);
    ASSERT_TRUE(xdotool({"key", "ctrl+a", "ctrl+shift+r"}));
    ASSERT_TRUE(eventually([&] { return calls_to(bus, "ShowItems") >= 1; }, 30s)) << read_all(log);
    EXPECT_EQ(calls_to(bus, "OpenFile"), 1u);
    EXPECT_TRUE(shims.runs("zenity").empty());
    EXPECT_TRUE(shims.runs("xdg-open").empty());

    bus.pause();
    FrameWatch frames(log, env);
    frames.set_window(window);
    std::this_thread::sleep_for(300ms);  // frames come from the pointer's moves before the keys
    const auto asked_open = Clock::now();
    ASSERT_TRUE(xdotool({"key", "ctrl+o"}));
    ASSERT_TRUE(eventually([&] { return !shims.runs("zenity").empty(); }, 60s)) << read_all(log);
    const auto zenity_at = Clock::now();
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+r"}));
    const auto asked_show = Clock::now();
    ASSERT_TRUE(eventually([&] { return !shims.runs("xdg-open").empty(); }, 60s)) << read_all(log);
    const auto opened_at = Clock::now();
    std::this_thread::sleep_for(300ms);
    const auto still = frames.longest_gap(asked_open, Clock::now());
    const auto to_ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf(
        "[ figures ] stopped bus: zenity %lld ms after Ctrl+O, the folder opened %lld ms after Ctrl+Shift+R, "
        "the longest time without a frame %lld ms\n",
        to_ms(zenity_at - asked_open), to_ms(opened_at - asked_show), static_cast<long long>(still.count()));
    EXPECT_LT(zenity_at - asked_open, 3s);
    EXPECT_LT(opened_at - asked_show, 3s);
    EXPECT_LT(still, 1s) << "the window stood still while the bus was waited for";

    // The bus resumes: the requests that fell back are not carried out as well, and the next ones go
    // to the portal and the file manager again. The daemon passes on the program's messages in order,
    // so the new ones arrive after any left from the stop.
    bus.resume();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    ASSERT_TRUE(xdotool({"key", "ctrl+o"}));
    ASSERT_TRUE(eventually([&] { return calls_to(bus, "OpenFile") >= 2; }, 30s)) << read_all(log);
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+r"}));
    ASSERT_TRUE(eventually([&] { return calls_to(bus, "ShowItems") >= 2; }, 30s)) << read_all(log);
    ASSERT_TRUE(xdotool({"key", "ctrl+o"}));  // a last round trip: all earlier calls have arrived
    ASSERT_TRUE(eventually([&] { return calls_to(bus, "OpenFile") >= 3; }, 30s)) << read_all(log);
    EXPECT_EQ(calls_to(bus, "OpenFile"), 3u) << "the dialog was shown twice";
    EXPECT_EQ(calls_to(bus, "ShowItems"), 2u) << "the folder was shown twice";
    EXPECT_EQ(shims.runs("zenity").size(), 1u);
    EXPECT_EQ(shims.runs("xdg-open").size(), 1u);

    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(60s), 0) << read_all(log);
}
