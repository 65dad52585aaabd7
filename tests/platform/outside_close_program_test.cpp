// The program on a virtual X display when something outside it misbehaves or asks it to end: a
// session bus that stops answering (its daemon stopped) while files are analysed or before the start,
// and a window destroyed by another program. The window goes on drawing and analysing, and a close,
// a SIGTERM or the window's destruction end the program with its list saved, also under a window
// manager that frames the window. A window manager that never maps the window holds neither the
// start nor its loop: files are still taken and saved, and a SIGTERM ends the program.
// Skipped with a message where Xvfb, xdotool, dbus-daemon or openbox is missing
// (scripts/install-deps.sh).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_song.hpp"
#include "platform/private_bus.hpp"
#include "program_box.hpp"
#include "screen_grab.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"

using kestrune::testing::Child;
using kestrune::testing::eventually;
using kestrune::testing::grab_x_screen;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::on_path;
using kestrune::testing::PrivateBus;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
using kestrune::testing::WindowManager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Sandbox : kestrune::testing::ProgramBox {
    Sandbox() : ProgramBox("kestrune-outside") {}
    std::vector<std::string> env(const std::string& bus_address = {}) const {
        auto e = ProgramBox::env();
        if (!bus_address.empty()) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
        e.push_back("KESTRUNE_FRAME_LOG=1");
        return e;
    }
    std::size_t frames() const {
        const std::string text = read_all(log);
        std::size_t count = 0;
        for (std::size_t at = text.find("frame: "); at != std::string::npos; at = text.find("frame: ", at + 1))
            ++count;
        return count;
    }
    // Readings in the cache: one entry per analysed file.
    std::size_t cached_readings() const {
        std::error_code ec;
        std::size_t count = 0;
        for (fs::recursive_directory_iterator it(data() / "Cache", ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && it->path().extension() == ".json") ++count;
        return count;
    }
    std::string saved_list() const { return read_all(data() / "library.json"); }
};

// `count` songs of half a second in a folder of their own: one file's bytes under as many names, each
// a file of its own to the program.
fs::path song_folder(const fs::path& where, int count) {
    const fs::path folder = where / "songs";
    fs::create_directories(folder);
    std::vector<float> left(24000), right(24000);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = right[i] = 0.3f * std::sin(6.2831853f * 440.0f * static_cast<float>(i) / 48000.0f);
    const auto bytes = kestrune::encode_wav_pcm16(left, right);
    const fs::path first = folder / "song-0000.wav";
    std::ofstream(first, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    for (int i = 1; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "song-%04d.wav", i);
        fs::create_hard_link(first, folder / name);
    }
    return folder;
}

}  // namespace

// The bus stops while a long analysis runs and reports its progress to the launcher: frames keep
// coming, the analysis goes on to its end, and the close button's road (Alt+F4) ends the program
// with the list saved, the bus still stopped.
TEST(OutsideClose, ASessionBusStoppedMidAnalysisHoldsNoFrameAndTheCloseSaves) {
    if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon for the session bus";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    PrivateBus bus({}, {"com.canonical.Unity.LauncherEntry"});
    Sandbox box;
    box.display = display.name;
    // As many as one folder adds (500): the launcher's updates of a few hundred fill the socket of a
    // bus that reads nothing.
    constexpr int kSongs = 500;
    const fs::path songs = song_folder(box.dir.path(), kSongs);

    Child program = spawn({KESTRUNE_PROGRAM, songs.string()}, box.env(bus.address()), box.log);
    // The launcher hears the analysis's progress: the program's bus connection is in use.
    ASSERT_TRUE(eventually([&] { return !bus.messages().empty() || !program.running(); }, 120s))
        << read_all(box.log);
    ASSERT_TRUE(program.running()) << read_all(box.log);
    bus.pause();
    const std::size_t frames_at_pause = box.frames();

    EXPECT_TRUE(eventually([&] { return box.cached_readings() >= kSongs || !program.running(); }, 240s))
        << box.cached_readings() << " of " << kSongs << " analysed with the bus stopped";
    EXPECT_GT(box.frames(), frames_at_pause + 5) << "frames with the bus stopped";
    ASSERT_TRUE(program.running()) << read_all(box.log);

    ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    std::this_thread::sleep_for(500ms);  // the window system settles the focus before keys count
    ASSERT_TRUE(box.xdotool({"key", "alt+F4"}));
    EXPECT_EQ(program.wait(60s), 0) << read_all(box.log);
    const std::string saved = box.saved_list();
    EXPECT_NE(saved.find((songs / "song-0000.wav").string()), std::string::npos) << saved.substr(0, 500);
    EXPECT_NE(saved.find((songs / "song-0499.wav").string()), std::string::npos) << saved.substr(0, 500);
}

// The bus was stopped before the program started: the window still comes, and SIGTERM ends the
// program as a close does, with the list saved.
TEST(OutsideClose, ASessionBusStoppedBeforeTheStartHoldsNotTheWindowAndSigtermEndsIt) {
    if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon for the session bus";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    PrivateBus bus;
    Sandbox box;
    box.display = display.name;
    const fs::path songs = song_folder(box.dir.path(), 3);
    bus.pause();

    Child program = spawn({KESTRUNE_PROGRAM, songs.string()}, box.env(bus.address()), box.log);
    ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 60s))
        << "no window with the bus stopped: " << read_all(box.log);
    ASSERT_TRUE(program.running()) << read_all(box.log);
    ASSERT_TRUE(eventually([&] { return box.cached_readings() >= 3; }, 60s)) << read_all(box.log);

    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << read_all(box.log);
    EXPECT_NE(box.saved_list().find((songs / "song-0002.wav").string()), std::string::npos) << box.saved_list();
}

// Another program destroys the window (xdotool windowclose is XDestroyWindow): the program saves its
// list and ends, as a close would, instead of running on without a window.
TEST(OutsideClose, AWindowDestroyedByAnotherProgramEndsItAsACloseDoes) {
    if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const fs::path songs = song_folder(box.dir.path(), 3);

    Child program = spawn({KESTRUNE_PROGRAM, songs.string()}, box.env(), box.log);
    ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 60s)) << read_all(box.log);
    ASSERT_TRUE(eventually([&] { return box.cached_readings() >= 3; }, 60s)) << read_all(box.log);

    ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowclose"}));
    EXPECT_EQ(program.wait(30s), 0) << "the program outlived its window: " << read_all(box.log);
    EXPECT_NE(box.saved_list().find((songs / "song-0002.wav").string()), std::string::npos) << box.saved_list();
}

namespace {

// A virtual display with a window manager, and a sandbox whose program shows its window there.
struct ManagedDesktop {
    VirtualDisplay display;
    Sandbox box;
    std::optional<WindowManager> wm;
    ManagedDesktop() {
        box.display = display.name;
        if (!display.name.empty()) wm.emplace(display.name, box.dir / "wm");
    }
    bool ready() const { return wm && !wm->name.empty(); }
};

// What the program says when its way out outlasted the bound it sets itself once the close has
// saved, and the bound ended it.
constexpr const char* kEndedByTheBound = "the program's end took too long";

// How a program ended: its exit code (none when it was still running after a minute and was
// killed, or did not exit), the seconds from `from` and the seconds since the saved list was last
// written.
struct Ending {
    std::optional<int> code;
    double seconds = 0;
    double after_save = 0;
};
Ending ending_of(Child& program, std::chrono::steady_clock::time_point from, const fs::path& saved) {
    Ending end;
    end.code = program.wait(60s);
    end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    std::error_code ec;
    const auto written = fs::last_write_time(saved, ec);
    if (!ec) end.after_save = std::chrono::duration<double>(fs::file_time_type::clock::now() - written).count();
    return end;
}

}  // namespace

// Under a window manager another program destroys the window (xdotool windowclose), twenty times
// over: each time the program saves its list and ends by its own way out, never by the bound that
// ends a way out that waits too long, and the launch right after opens its own window, since
// nothing holds the single-instance lock. The window manager's frame is what made the window
// system's end of the window wait for good in most rounds; the bound would end that wait, and says
// so. The seconds from the destruction and from the save to the end are printed (on a quiet machine
// well under a second; a loaded one spends longer on the save itself).
TEST(OutsideClose, UnderAWindowManagerAWindowDestroyedElsewhereEndsTheProgramByItsOwnWayOutEachTime) {
    if (!on_path("Xvfb") || !on_path("xdotool") || !on_path("openbox") || !on_path("xprop"))
        GTEST_SKIP() << "Xvfb, xdotool, openbox and xprop are needed: scripts/install-deps.sh";
    ManagedDesktop desktop;
    ASSERT_TRUE(desktop.ready()) << "Xvfb or openbox did not start";
    Sandbox& box = desktop.box;
    constexpr int kRounds = 20;
    const fs::path songs = song_folder(box.dir.path(), kRounds + 1);
    const auto song = [&](int i) {
        char name[32];
        std::snprintf(name, sizeof name, "song-%04d.wav", i);
        return songs / name;
    };

    int hung = 0;
    double longest = 0, longest_after_save = 0;
    Child program = spawn({KESTRUNE_PROGRAM, song(0).string()}, box.env(), box.log);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 60s))
            << read_all(box.log);
        ASSERT_TRUE(program.running()) << "the launch right after the last round opened no window: "
                                       << read_all(box.log);
        ASSERT_TRUE(eventually([&] { return box.cached_readings() >= static_cast<std::size_t>(round + 1); }, 60s))
            << read_all(box.log);

        const std::size_t said_before = read_all(box.log).size();  // the log is shared by the rounds
        ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowclose"}));
        const Ending end = ending_of(program, std::chrono::steady_clock::now(), box.data() / "library.json");
        if (!end.code) ++hung;
        EXPECT_EQ(end.code, 0) << "the program outlived its window: " << read_all(box.log);
        [[maybe_unused]] const std::string said = read_all(box.log).substr(said_before);
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitized program draws a frame in over half a second beside a loaded suite, and its
        // way out may pass the bound with everything saved; the release build checks the way out.
        EXPECT_EQ(said.find(kEndedByTheBound), std::string::npos) << "the bound ended the way out: " << said;
#endif
        EXPECT_NE(box.saved_list().find(song(round).string()), std::string::npos) << box.saved_list();
        longest = std::max(longest, end.seconds);
        longest_after_save = std::max(longest_after_save, end.after_save);
        program = spawn({KESTRUNE_PROGRAM, song(round + 1).string()}, box.env(), box.log);
    }
    std::printf("%d of %d rounds hung; the longest took %.2f s from the window's destruction, %.2f s from the save\n",
                hung, kRounds, longest, longest_after_save);
    EXPECT_EQ(hung, 0);
    ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 60s)) << read_all(box.log);
    EXPECT_TRUE(program.running()) << read_all(box.log);
    program.stop();
}

// Beside it, under the same window manager: its own close (Alt+F4, which it turns into the close
// button's request) and a SIGTERM to a running window still save the list and end the program with
// exit code 0.
TEST(OutsideClose, UnderAWindowManagerItsCloseAndASigtermStillSaveAndEndTheProgram) {
    if (!on_path("Xvfb") || !on_path("xdotool") || !on_path("openbox") || !on_path("xprop"))
        GTEST_SKIP() << "Xvfb, xdotool, openbox and xprop are needed: scripts/install-deps.sh";
    ManagedDesktop desktop;
    ASSERT_TRUE(desktop.ready()) << "Xvfb or openbox did not start";
    Sandbox& box = desktop.box;
    const fs::path songs = song_folder(box.dir.path(), 2);
    struct Case {
        const char* name;
        fs::path song;
        bool signal;
    };
    const Case cases[] = {
        {"the window manager's close (Alt+F4)", songs / "song-0000.wav", false},
        {"SIGTERM while the window runs", songs / "song-0001.wav", true},
    };
    std::size_t analysed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child program = spawn({KESTRUNE_PROGRAM, c.song.string()}, box.env(), box.log);
        ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 60s)) << read_all(box.log);
        ASSERT_TRUE(eventually([&] { return box.cached_readings() > analysed; }, 60s)) << read_all(box.log);
        analysed = box.cached_readings();
        if (c.signal) {
            ::kill(program.pid, SIGTERM);
        } else {
            ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowactivate", "--sync"}));
            std::this_thread::sleep_for(500ms);  // the window system settles the focus before keys count
            ASSERT_TRUE(box.xdotool({"key", "alt+F4"}));
        }
        EXPECT_EQ(program.wait(30s), 0) << read_all(box.log);
        EXPECT_NE(box.saved_list().find(c.song.string()), std::string::npos) << box.saved_list();
    }
}

namespace {

// A window manager that takes the root's map requests and never answers them: a window it is
// asked to show is never mapped. It is this process's own connection, opened through the X library
// at run time (its header's macros would clash with the test framework); `ready()` is false where
// the library is missing or another client manages the display already.
class SilentWindowManager {
    using Display = void;

   public:
    explicit SilentWindowManager(const std::string& display) {
        x11_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11_ == nullptr) return;
        auto open = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11_, "XOpenDisplay"));
        auto root = reinterpret_cast<unsigned long (*)(Display*)>(::dlsym(x11_, "XDefaultRootWindow"));
        auto select = reinterpret_cast<int (*)(Display*, unsigned long, long)>(::dlsym(x11_, "XSelectInput"));
        auto sync = reinterpret_cast<int (*)(Display*, int)>(::dlsym(x11_, "XSync"));
        close_ = reinterpret_cast<int (*)(Display*)>(::dlsym(x11_, "XCloseDisplay"));
        if (!open || !root || !select || !sync || !close_) return;
        display_ = open(display.c_str());
        if (display_ == nullptr) return;
        constexpr long kSubstructureRedirectMask = 1L << 20;
        select(display_, root(display_), kSubstructureRedirectMask);
        sync(display_, 0);  // a second manager would be refused here (and the library would end us)
    }
    ~SilentWindowManager() {
        stop();
        if (x11_ != nullptr) ::dlclose(x11_);
    }
    SilentWindowManager(const SilentWindowManager&) = delete;
    SilentWindowManager& operator=(const SilentWindowManager&) = delete;

    bool ready() const { return display_ != nullptr; }
    // Lets go of the display: from now on windows map as they ask.
    void stop() {
        if (display_ != nullptr) close_(display_);
        display_ = nullptr;
    }

   private:
    void* x11_ = nullptr;
    Display* display_ = nullptr;
    int (*close_)(Display*) = nullptr;
};

}  // namespace

// A window manager that never maps the window: the start neither waits for it without end nor gives
// up. Its window's loop runs unshown: it saves the file of its command line and one a second launch
// hands over (that launch says the window is not on screen yet), and a SIGTERM right after a third
// launch's hand-over ends it with exit code 0 and every file saved.
TEST(OutsideClose, AWindowManagerThatNeverMapsTheWindowLeavesTheProgramTakingAndSavingFilesUntilSigterm) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const fs::path songs = song_folder(box.dir.path(), 3);
    const auto song = [&](int i) { return (songs / ("song-000" + std::to_string(i) + ".wav")).string(); };
    const auto saved = [&](int count) {
        const std::string list = box.saved_list();
        for (int i = 0; i < count; ++i)
            if (list.find('"' + song(i) + '"') == std::string::npos) return false;
        return true;
    };
    SilentWindowManager wm(display.name);
    ASSERT_TRUE(wm.ready()) << "no X library to stand in for the window manager";

    Child unshown = spawn({KESTRUNE_PROGRAM, song(0)}, box.env(), box.log);
    ASSERT_TRUE(eventually([&] { return fs::exists(box.dir / "runtime" / "kestrune.sock") || !unshown.running(); },
                           60s))
        << read_all(box.log);
    const fs::path second_log = box.dir / "second.log";
    Child second = spawn({KESTRUNE_PROGRAM, song(1)}, box.env(), second_log);
    EXPECT_EQ(second.wait(60s), 0) << read_all(second_log);
    EXPECT_NE(read_all(second_log).find("its window isn't on screen yet; the files were handed to it"),
              std::string::npos)
        << read_all(second_log);
    EXPECT_TRUE(eventually([&] { return saved(2) || !unshown.running(); }, 90s)) << box.saved_list();
    ASSERT_TRUE(unshown.running()) << "the start gave up on its window: " << read_all(box.log);
    EXPECT_FALSE(box.window_visible());

    Child third = spawn({KESTRUNE_PROGRAM, song(2)}, box.env(), box.dir / "third.log");
    EXPECT_EQ(third.wait(60s), 0) << read_all(box.dir / "third.log");
    ::kill(unshown.pid, SIGTERM);
    EXPECT_EQ(unshown.wait(60s), 0) << read_all(box.log);
    EXPECT_TRUE(saved(3)) << box.saved_list();
}
