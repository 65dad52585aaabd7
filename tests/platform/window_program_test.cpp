// The program itself on a virtual X display: it opens its window for a file, a second launch hands
// another file over and ends, a synthetic Alt+F4 closes the window, and the saved list holds both.
// An X11 desktop scaled through Xft.dpi gets a window at that DPI.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/test_song.hpp"
#include "platform/window/window_manager.hpp"
#include "platform/window/x11_errors.hpp"
#include "program_box.hpp"
#include "screen_grab.hpp"
#include "support/child_process.hpp"
#include "support/program_home.hpp"
#include "support/kept_on_failure.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

using kestrune::testing::Child;
using kestrune::testing::grab_x_screen;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::eventually;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
using kestrune::testing::write_tone;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Sandbox : kestrune::testing::ProgramBox {
    Sandbox() : ProgramBox("kestrune-program") {}
    bool wait_for_window() const {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!window_visible()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    // The process that shows the window, as the window says (_NET_WM_PID).
    std::optional<pid_t> window_process() const {
        const fs::path out = dir / "window-pid.txt";
        Child c =
            spawn({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$", "getwindowpid"}, env(), out);
        if (c.wait(10s) != 0) return std::nullopt;
        std::ifstream in(out);
        long pid = 0;
        if (!(in >> pid) || pid <= 0) return std::nullopt;
        fs::remove(out);
        return static_cast<pid_t>(pid);
    }
};

// Ends a window's program that is not this test's child (an installed copy runs on its own) as a
// close would, and waits until it is gone.
bool close_foreign_program(pid_t pid) {
    if (::kill(pid, SIGTERM) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (::kill(pid, 0) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

// Without a display the start ends 1 with its message, also when the launching copy installs
// itself and hands over to the installed copy. A start that ends so early leaves no temporary file
// of its desktop registration behind (it did in about half of the starts).
TEST(Program, WithoutADisplayTheStartFailsWithItsMessage) {
    for (const bool install : {false, true}) {
        SCOPED_TRACE(install ? "installing first" : "in place");
        Sandbox box;
        std::vector<std::string> env;
        for (const std::string& e : box.env())
            if (!install || e.rfind("KESTRUNE_NO_INSTALL=", 0) != 0) env.push_back(e);
        for (int round = 0; round < (install ? 2 : 10); ++round) {
            const fs::path log = box.dir / ("stderr" + std::to_string(round) + ".txt");
            Child program = spawn({KESTRUNE_PROGRAM}, env, log);
            EXPECT_EQ(program.wait(60s), 1);
            EXPECT_NE(read_all(log).find("Kestrune couldn't start: "), std::string::npos) << read_all(log);
        }
        std::vector<std::string> left;
        for (const fs::path& folder : {box.dir / "data" / "applications", box.dir / "data" / "Kestrune"}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec))
                if (entry.path().filename().native().find(".tmp") != std::string::npos)
                    left.push_back(entry.path().filename());
        }
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST(Program, OpensItsWindowTakesASecondLaunchsFileAndClosesWithExitCodeZero) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const fs::path a = box.dir / "first.wav", b = box.dir / "second.wav";
    write_tone(a, 440), write_tone(b, 660);
    const fs::path log = box.dir / "first.log";

    Child first = spawn({KESTRUNE_PROGRAM, a.string()}, box.env(), log);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!box.window_visible() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(box.window_visible()) << read_all(log);

    // The window's class is the one its desktop entry names, so a dock ties the two together.
    if (on_path("xprop")) {
        const fs::path entry = box.dir / "data" / "applications" / "GetKestrune.Kestrune.Analyse.desktop";
        for (int i = 0; i < 200 && read_all(entry).find("StartupWMClass=") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        const std::string text = read_all(entry);
        const std::size_t at = text.find("StartupWMClass=");
        ASSERT_NE(at, std::string::npos) << text;
        const std::size_t from = at + std::string_view("StartupWMClass=").size();
        const std::string wanted = text.substr(from, text.find('\n', from) - from);
        const fs::path out = box.dir / "xprop.txt";
        Child xprop = spawn({"xprop", "-name", "Kestrune", "WM_CLASS"}, box.env(), out);
        EXPECT_EQ(xprop.wait(10s), 0);
        EXPECT_EQ(read_all(out), "WM_CLASS(STRING) = \"" + wanted + "\", \"" + wanted + "\"\n");
    } else {
        std::printf("The window class is not checked: xprop is missing (scripts/install-deps.sh)\n");
    }

    Child second = spawn({KESTRUNE_PROGRAM, b.string()}, box.env(), std::nullopt);
    EXPECT_EQ(second.wait(20s), 0) << "the second launch hands its file over and ends";
    // The first window takes the file in and saves its list; on a busy machine that may take a while.
    const fs::path saved_list = box.dir / "data" / "Kestrune" / "library.json";
    for (int i = 0; i < 200 && read_all(saved_list).find(b.string()) == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);

    ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    std::this_thread::sleep_for(500ms);  // the window system settles the focus before keys count
    ASSERT_TRUE(box.xdotool({"key", "alt+F4"}));
    EXPECT_EQ(first.wait(20s), 0) << read_all(log);

    const std::string saved = read_all(box.dir / "data" / "Kestrune" / "library.json");
    EXPECT_NE(saved.find(a.string()), std::string::npos) << saved;
    EXPECT_NE(saved.find(b.string()), std::string::npos)
        << "the handed-over file is in the saved list: " << saved;
}

namespace {

// The test's own connection to the virtual display: it sets the desktop's resources, as xrdb would,
// and reads the program's window as a window manager would see it.
struct XConnection {
    ::Display* display = nullptr;
    // The program's window may go away between two of the test's requests (on a busy machine it may
    // still be starting or already closing): a failed request fails that call, never the test run.
    explicit XConnection(const std::string& name) : display(XOpenDisplay(name.c_str())) {
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~XConnection() {
        if (display != nullptr) XCloseDisplay(display);
    }
    void set_resources(const std::string& text) const {
        XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        XSync(display, False);
    }
    // The program's mapped top-level window (there is no window manager to reparent it).
    std::optional<::Window> find_window() const {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        std::optional<::Window> found;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
            return found;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes attributes{};
            if (XFetchName(display, children[i], &name) != 0 && name != nullptr &&
                std::string(name) == "Kestrune" &&
                XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable)
                found = children[i];
            if (name != nullptr) XFree(name);
        }
        if (children != nullptr) XFree(children);
        return found;
    }
    std::pair<int, int> size(::Window window) const {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        return {attributes.width, attributes.height};
    }
    // The least size the window asks the window manager for.
    std::pair<int, int> least_size(::Window window) const {
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display, window, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0)
            return {0, 0};
        return {hints.min_width, hints.min_height};
    }
};

}  // namespace

// An X11 desktop scaled through Xft.dpi: the window opens at that DPI (its first size is 1100 x 720
// DIPs, its least size 820 x 560 DIPs, both in pixels at the desktop's DPI) and follows a change of
// the resources while it runs.
TEST(Program, OnAnX11DesktopTheWindowTakesItsDpiFromXftDpi) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    struct Case {
        const char* why;
        const char* resources;  // null: no resource database at all
        std::pair<int, int> size, least;
    };
    const Case cases[] = {
        {"no resources: 96 DPI", nullptr, {1100, 720}, {820, 560}},
        {"Xft.dpi 144 among other resources",
         "Xcursor.size:\t24\nXft.dpi:\t144\nXft.antialias:\t1\n",
         {1650, 1080},
         {1230, 840}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        VirtualDisplay display("1920x1200x24");
        ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
        XConnection x(display.name);
        ASSERT_NE(x.display, nullptr);
        if (c.resources != nullptr) x.set_resources(c.resources);
        Sandbox box;
        box.display = display.name;
        const fs::path log = box.dir / "program.log";

        Child program = spawn({KESTRUNE_PROGRAM}, box.env(), log);
        std::optional<::Window> window;
        ASSERT_TRUE(eventually([&] { return (window = x.find_window()).has_value(); }, 30s)) << read_all(log);
        // The window is mapped before its placement and least size are given again after the first
        // move: on a busy machine the test may look in between.
        EXPECT_TRUE(eventually([&] { return x.size(*window) == c.size; }, 10s))
            << "size " << x.size(*window).first << " x " << x.size(*window).second;
        EXPECT_TRUE(eventually([&] { return x.least_size(*window) == c.least; }, 10s))
            << "least size " << x.least_size(*window).first << " x " << x.least_size(*window).second;

        // The desktop turns to 192 DPI: the least size follows at once, the window keeps its pixels.
        x.set_resources("Xft.dpi:\t192\n");
        EXPECT_TRUE(eventually([&] { return x.least_size(*window) == std::pair(1640, 1120); }, 10s))
            << "least size " << x.least_size(*window).first << " x " << x.least_size(*window).second;

        ::kill(program.pid, SIGTERM);  // closes as the close button would
        EXPECT_EQ(program.wait(20s), 0) << read_all(log);
    }
}

TEST(Program, TheTitleBarsMenuClosesTheWindowSavingAsTheCloseButtonDoes) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const fs::path a = box.dir / "song.wav";
    write_tone(a, 440);
    const fs::path log = box.dir / "program.log";

    Child program = spawn({KESTRUNE_PROGRAM, a.string()}, box.env(), log);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!box.window_visible() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(box.window_visible()) << read_all(log);
    ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    std::this_thread::sleep_for(500ms);

    // A right click on the empty title bar (between the program's name and the toolbar) opens the
    // caption menu; Up goes round to its last entry, Close.
    ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "mousemove", "--window", "%1",
                             "300", "26", "click", "3"}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(box.xdotool({"key", "Up", "Return"}));
    EXPECT_EQ(program.wait(20s), 0) << read_all(log);
    const std::string saved = read_all(box.dir / "data" / "Kestrune" / "library.json");
    EXPECT_NE(saved.find(a.string()), std::string::npos) << saved;
}

// A path typed relative to the terminal's folder opens that file, whichever road it travels: the
// launching copy starting the installed one (in the install folder), a second launch handing it to
// a window started elsewhere, and scripts/run.sh (which builds in the repository's root). Each
// road's other folder holds a file of the same relative name, which must not be taken instead.
TEST(Program, ARelativePathOpensTheCallersFileOnEveryRoad) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    const auto lay_out = [](const fs::path& folder, float hz) {
        fs::create_directories(folder / "music");
        write_tone(folder / "music" / "t1.wav", hz);
    };
    const auto check_saved = [](const Sandbox& box, const fs::path& caller) {
        const std::string saved = read_all(box.dir / "data" / "Kestrune" / "library.json");
        EXPECT_NE(saved.find('"' + (caller / "music" / "t1.wav").string() + '"'), std::string::npos) << saved;
        EXPECT_EQ(saved.find("\"music/t1.wav\""), std::string::npos) << "kept relative: " << saved;
    };

    {
        SCOPED_TRACE("the launching copy starts the installed copy");
        Sandbox box;
        box.display = display.name;
        const fs::path caller = box.dir / "home" / "music4";
        lay_out(caller, 440);
        lay_out(box.dir / "data" / "Kestrune" / "app", 660);
        std::vector<std::string> env;
        for (const std::string& e : box.env())
            if (e.rfind("KESTRUNE_NO_INSTALL=", 0) != 0) env.push_back(e);
        const fs::path log = box.dir / "launch.log";
        Child launcher = spawn({KESTRUNE_PROGRAM, "music/t1.wav"}, env, log, -1, caller);
        EXPECT_EQ(launcher.wait(60s), 0) << read_all(log);
        ASSERT_TRUE(box.wait_for_window()) << read_all(log);
        const auto installed = box.window_process();
        ASSERT_TRUE(installed.has_value());
        EXPECT_TRUE(close_foreign_program(*installed));
        check_saved(box, caller);
    }
    {
        SCOPED_TRACE("a second launch hands it to the open window");
        Sandbox box;
        box.display = display.name;
        const fs::path caller = box.dir / "home" / "music4", elsewhere = box.dir / "home";
        lay_out(caller, 440);
        lay_out(elsewhere, 660);
        const fs::path log = box.dir / "first.log";
        Child first = spawn({KESTRUNE_PROGRAM}, box.env(), log, -1, elsewhere);
        ASSERT_TRUE(box.wait_for_window()) << read_all(log);
        Child second = spawn({KESTRUNE_PROGRAM, "music/t1.wav"}, box.env(), std::nullopt, -1, caller);
        EXPECT_EQ(second.wait(120s), 0);
        // No wait for the file to show: once the second launch has ended, its file is the window's,
        // and a close that comes right after must keep it (waiting here would hide its loss).
        ::kill(first.pid, SIGTERM);
        EXPECT_EQ(first.wait(120s), 0) << read_all(log);
        check_saved(box, caller);
    }
    {
        SCOPED_TRACE("scripts/run.sh");
        Sandbox box;
        box.display = display.name;
        // A copy of the script in a repository of its own, whose set-up steps are stand-ins and
        // whose built program is this build's.
        const fs::path repo = box.dir / "repo", shims = box.dir / "bin";
        fs::create_directories(repo / "scripts");
        fs::create_directories(repo / "build" / "release" / "src" / "platform");
        fs::create_directories(shims);
        fs::copy_file(fs::path(KESTRUNE_SOURCE_DIR) / "scripts" / "run.sh", repo / "scripts" / "run.sh");
        std::ofstream(repo / "scripts" / "install-deps.sh") << "#!/bin/sh\nexit 0\n";
        std::ofstream(shims / "cmake") << "#!/bin/sh\nexit 0\n";
        for (const fs::path& p : {repo / "scripts" / "install-deps.sh", shims / "cmake"})
            fs::permissions(p, fs::perms::owner_all);
        fs::create_symlink(KESTRUNE_PROGRAM, repo / "build" / "release" / "src" / "platform" / "kestrune");
        const fs::path caller = box.dir / "home" / "music4";
        lay_out(caller, 440);
        lay_out(repo, 660);
        std::vector<std::string> env = box.env();
        env.front() = "PATH=" + shims.string() + ":/usr/bin:/bin";
        const fs::path log = box.dir / "run.log";
        Child program =
            spawn({"bash", (repo / "scripts" / "run.sh").string(), "music/t1.wav"}, env, log, -1, caller);
        ASSERT_TRUE(box.wait_for_window()) << read_all(log);
        ::kill(program.pid, SIGTERM);
        EXPECT_EQ(program.wait(120s), 0) << read_all(log);
        check_saved(box, caller);
    }
}

// "--help" and "--version" answer on standard output and end 0; an unknown option ends 2 naming
// it. None of them needs a display, opens a window or keeps a path.
TEST(Program, HelpVersionAndAnUnknownOptionAnswerWithoutAWindow) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"help", {"--help"}, 0, "--snapshot"},
        {"version", {"--version"}, 0, "Kestrune 3."},
        {"unknown", {"song.wav", "--frobnicate"}, 2, "--frobnicate"},
        {"unknown short", {"song.wav", "-v"}, 2, "\"-v\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Sandbox box;  // no display: a start of the window would fail with 1
        const fs::path log = box.dir / "out.txt";
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), KESTRUNE_PROGRAM);
        Child program = spawn(args, box.env(), log);
        EXPECT_EQ(program.wait(20s), c.code);
        const std::string out = read_all(log);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("couldn't start"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(box.dir / "data" / "Kestrune" / "library.json"));
    }
}

// An X request on a window that went away fails that request and is logged; it never ends the
// process, as Xlib's own handler would.
TEST(X11Errors, ARequestOnAWindowThatWentAwayIsLoggedNotFatal) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    VirtualDisplay server;
    ASSERT_FALSE(server.name.empty()) << "Xvfb did not start";
    ::Display* display = XOpenDisplay(server.name.c_str());
    ASSERT_NE(display, nullptr);
    kestrune::platform::install_x11_error_handler();
    const ::Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display, gone);
    XSync(display, False);
    const std::uint64_t before = kestrune::platform::x11_errors_met();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    EXPECT_NE(XGetWindowProperty(display, gone, XA_WM_NAME, 0, 1, False, AnyPropertyType, &type, &format,
                                 &count, &after, &data),
              Success);
    if (data != nullptr) XFree(data);
    XSync(display, False);
    EXPECT_EQ(kestrune::platform::x11_errors_met(), before + 1);
    XCloseDisplay(display);
}

// The real program: a drag whose source window is gone by the time the program asks it for its
// types (as a window manager's check window or a dock may go) is logged, and the program goes on
// and closes as usual.
TEST(Program, AnXErrorOnAWindowThatWentAwayIsLoggedAndTheProgramGoesOn) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    XConnection x(display.name);
    ASSERT_NE(x.display, nullptr);
    Sandbox box;
    box.display = display.name;
    const fs::path log = box.dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM}, box.env(), log);
    std::optional<::Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find_window()).has_value(); }, 60s)) << read_all(log);

    // A drag enters from a window that no longer exists, with more types than the message holds:
    // the program reads the source's type list from the gone window.
    const ::Window gone = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(x.display, gone);
    XEvent enter{};
    enter.xclient.type = ClientMessage;
    enter.xclient.window = *window;
    enter.xclient.message_type = XInternAtom(x.display, "XdndEnter", False);
    enter.xclient.format = 32;
    enter.xclient.data.l[0] = static_cast<long>(gone);
    enter.xclient.data.l[1] = (5L << 24) | 1L;  // protocol 5, the types are in XdndTypeList
    XSendEvent(x.display, *window, False, NoEventMask, &enter);
    XSync(x.display, False);

    ASSERT_TRUE(eventually(
        [&] {
            return read_all(log).find("X error") != std::string::npos ||
                   ::waitpid(program.pid, nullptr, WNOHANG) != 0;
        },
        30s))
        << read_all(log);
    EXPECT_NE(read_all(log).find("Kestrune: X error ignored"), std::string::npos) << read_all(log);
    ASSERT_EQ(::kill(program.pid, 0), 0) << "the program ended: " << read_all(log);
    ::kill(program.pid, SIGTERM);  // closes as the close button would
    EXPECT_EQ(program.wait(120s), 0) << read_all(log);
}

// The alert sound is the desktop's bell: on X11 the server hears an XBell for the window (seen here
// as XKB's bell notification); without X11 nothing rings.
TEST(Program, TheAlertRingsTheDesktopsBell) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Display* listener = XOpenDisplay(display.name.c_str());
    ASSERT_NE(listener, nullptr);
    int opcode = 0, xkb_event = 0, xkb_error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    ASSERT_TRUE(XkbQueryExtension(listener, &opcode, &xkb_event, &xkb_error, &major, &minor));
    XkbSelectEvents(listener, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    XSync(listener, False);

    const char* outer = std::getenv("DISPLAY");
    const std::optional<std::string> outer_display = outer ? std::optional<std::string>(outer) : std::nullopt;
    ::setenv("DISPLAY", display.name.c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("bell", 0, 0, 100, 100, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    EXPECT_TRUE(kestrune::platform::ring_bell(window));
    bool rang = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!rang && std::chrono::steady_clock::now() < until) {
        while (!rang && XPending(listener) > 0) {
            XEvent event;
            XNextEvent(listener, &event);
            rang = event.type == xkb_event &&
                   reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbBellNotify;
        }
        if (!rang) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(rang) << "no bell reached the X server";
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    XCloseDisplay(listener);

    // Off X11 there is no bell to ring.
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* plain = SDL_CreateWindow("bell", 0, 0, 100, 100, SDL_WINDOW_HIDDEN);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(kestrune::platform::ring_bell(plain));
    SDL_DestroyWindow(plain);
    SDL_Quit();
    if (outer_display) {
        ::setenv("DISPLAY", outer_display->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

namespace {

// The pure white pixels of the window: the drop overlay's panel is the popover's white, which the
// light window shows nowhere else at rest.
long white_pixels(::Display* display, ::Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) return -1;
    XImage* image =
        XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    long count = 0;
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x) count += (XGetPixel(image, x, y) & 0xffffff) == 0xffffff;
    XDestroyImage(image);
    return count;
}

// A small XDND source: its own window, and the client messages a file manager sends while it drags.
struct XdndSource {
    ::Display* display;
    ::Window source = 0, target = 0;
    XdndSource(::Display* d, ::Window to) : display(d), target(to) {
        source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    }
    XdndSource(const XdndSource&) = delete;
    XdndSource(XdndSource&& other) noexcept
        : display(other.display), source(std::exchange(other.source, 0)), target(other.target) {}
    ~XdndSource() {
        if (source != 0) vanish();
    }
    // The source goes away mid-drag, as a file manager that ends does: no leave, no drop.
    void vanish() {
        if (source != 0) XDestroyWindow(display, source);
        XSync(display, False);
        source = 0;
    }
    // Whether the target answered with a message of that type (XdndStatus to a position,
    // XdndFinished to a drop) within the limit.
    bool answered(const char* type, std::chrono::seconds limit) const {
        const Atom wanted = XInternAtom(display, type, False);
        return eventually(
            [&] {
                while (XPending(display) > 0) {
                    XEvent e;
                    XNextEvent(display, &e);
                    if (e.type == ClientMessage && e.xclient.window == source &&
                        e.xclient.message_type == wanted)
                        return true;
                }
                return false;
            },
            limit);
    }
    void send(const char* type, long l1, long l2, long l3, long l4) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = XInternAtom(display, type, False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(source);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(display, target, False, NoEventMask, &e);
        XSync(display, False);
    }
    void enter(const char* offered = "text/uri-list") const {
        send("XdndEnter", 5L << 24, static_cast<long>(XInternAtom(display, offered, False)), 0, 0);
    }
    void drop() const { send("XdndDrop", 0, CurrentTime, 0, 0); }
    void position(int root_x, int root_y) const {
        send("XdndPosition", 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
             static_cast<long>(XInternAtom(display, "XdndActionCopy", False)));
    }
    void leave() const { send("XdndLeave", 0, 0, 0, 0); }
};

}  // namespace

// The program with one file in a light window under its own Xvfb, waited for until it rests (the
// file analysed, the fades done), with the window's centre in root coordinates for a drag. Its
// pixels tell whether the drop overlay shows: its 300 x 200 DIP panel is white, next to no pure
// white at rest.
class DragOverTheWindow : public ::testing::Test {
protected:
    VirtualDisplay display;
    Sandbox box;
    fs::path log;
    Child program;
    std::optional<XConnection> x;
    std::optional<::Window> window;
    long rest = -1;
    int root_x = 0, root_y = 0;

    void SetUp() override {
        if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
        ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
        box.display = display.name;
        std::ofstream(box.dir / "data" / "Kestrune" / "settings.json")
            << R"({"automaticallyChecks": false, "appearance": "light"})";
        const fs::path song = box.dir / "song.wav";
        write_tone(song, 440);
        log = box.dir / "program.log";
        program = spawn({KESTRUNE_PROGRAM, song.string()}, box.env(), log);

        x.emplace(display.name);
        ASSERT_NE(x->display, nullptr);
        ASSERT_TRUE(eventually([&] { return (window = x->find_window()).has_value(); }, 30s)) << read_all(log);
        ASSERT_TRUE(eventually(
            [&] {
                const long now = white_pixels(x->display, *window);
                const bool same = now == rest;
                rest = now;
                return same && now >= 0;
            },
            30s));
        const auto [w, h] = x->size(*window);
        ::Window child = 0;
        XTranslateCoordinates(x->display, *window, DefaultRootWindow(x->display), w / 2, h / 2, &root_x,
                              &root_y, &child);
    }
    void TearDown() override {
        if (program.pid <= 0) return;
        ::kill(program.pid, SIGTERM);
        EXPECT_EQ(program.wait(20s), 0) << read_all(log);
    }
    long white() const { return white_pixels(x->display, *window); }
    bool overlay() const { return white() > rest + 30000; }
    bool no_overlay() const { return white() < rest + 1000; }
    XdndSource drag_at_centre(const char* offered = "text/uri-list") const {
        XdndSource drag(x->display, *window);
        drag.enter(offered);
        drag.position(root_x, root_y);
        return drag;
    }
};

// Files dragged over the window under X11 show the drop overlay while they are over it, and it goes
// when the drag leaves; checked on the window's pixels, with an XDND source of the test's own.
TEST_F(DragOverTheWindow, FilesDraggedOverItShowTheDropOverlay) {
    XdndSource drag = drag_at_centre();
    EXPECT_TRUE(eventually([&] { return overlay(); }, 20s))
        << "no drop overlay while files are over the window: " << white() << " white, " << rest << " at rest";
    drag.leave();
    EXPECT_TRUE(eventually([&] { return no_overlay(); }, 20s)) << "the overlay stays after the drag left";
}

// A drag the window does not take shows no overlay, and one that shows it never leaves it behind:
// an offer of only an image is not shown, and a drop (whether or not files come of it) and a source
// that went away mid-drag both take the overlay down.
TEST_F(DragOverTheWindow, ADragThatIsNotTakenLeavesNoOverlay) {
    {
        SCOPED_TRACE("only an image offered");
        XdndSource drag = drag_at_centre("image/png");
        ASSERT_TRUE(drag.answered("XdndStatus", 20s));
        // The overlay would have faded in by now; it must not come at all.
        EXPECT_FALSE(eventually([&] { return overlay(); }, 2s)) << "an image drag shows \"Add to Kestrune\"";
        drag.drop();
        ASSERT_TRUE(drag.answered("XdndFinished", 20s));
        EXPECT_TRUE(eventually([&] { return no_overlay(); }, 20s));
    }
    {
        SCOPED_TRACE("files offered, dropped, none delivered");
        XdndSource drag = drag_at_centre();
        ASSERT_TRUE(eventually([&] { return overlay(); }, 20s)) << "no overlay for files";
        drag.drop();  // the source never hands over its selection: no files come of it
        EXPECT_TRUE(eventually([&] { return no_overlay(); }, 20s)) << "the overlay stays after the drop";
    }
    {
        SCOPED_TRACE("the source went away");
        XdndSource drag = drag_at_centre();
        ASSERT_TRUE(eventually([&] { return overlay(); }, 20s)) << "no overlay for files";
        drag.vanish();
        EXPECT_TRUE(eventually([&] { return no_overlay(); }, 20s)) << "the overlay stays after its source went away";
    }
}

namespace {

// Maps a small window of the test's own over part of `window` and takes it away again: the X server
// then reports that part of `window` as exposed, as when a window is dragged across it.
void cover_and_uncover(::Display* display, ::Window window, int x, int y, int w, int h) {
    ::Window child = 0;
    int root_x = 0, root_y = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const ::Window cover = XCreateWindow(display, DefaultRootWindow(display), root_x, root_y,
                                         static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                                         InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, cover);
    XSync(display, False);
    XUnmapWindow(display, cover);
    XDestroyWindow(display, cover);
    XSync(display, False);
}

// The program's frame log from `from` on, one line per frame.
std::vector<std::string> frame_lines(const fs::path& log, std::size_t from) {
    const std::string text = read_all(log);
    std::vector<std::string> lines;
    std::size_t at = std::min(from, text.size());
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        if (line.rfind("frame: ", 0) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Whether a frame since `from` put `area` ("x,y wxh") again from what was drawn.
bool put_again_since(const fs::path& log, std::size_t from, const std::string& area) {
    for (const std::string& line : frame_lines(log, from))
        if (line.find("put again " + area) != std::string::npos) return true;
    return false;
}

// Waits until the window holds still: a corner exposed is then put again alone, as nothing changed.
bool wait_until_settled(::Display* display, ::Window window, const fs::path& log, std::chrono::seconds limit) {
    return eventually(
        [&] {
            const std::size_t from = read_all(log).size();
            cover_and_uncover(display, window, 10, 10, 40, 30);
            return eventually([&] { return put_again_since(log, from, "10,10 40x30"); }, 2s);
        },
        limit);
}

}  // namespace

// A small area uncovered (a window taken away from over it) is put to the window again from what
// the window last drew: nothing is drawn and only that area is put, not the whole window. Read from
// the program's own frame log.
TEST(Program, AnExposedAreaIsPutAgainAloneWithoutDrawing) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    std::ofstream(box.dir / "data" / "Kestrune" / "settings.json")
        << R"({"automaticallyChecks": false, "appearance": "light", "toured": true})";
    std::vector<std::string> env = box.env();
    env.push_back("KESTRUNE_FRAME_LOG=1");
    const fs::path log = box.dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM}, env, log);

    XConnection x(display.name);
    ASSERT_NE(x.display, nullptr);
    std::optional<::Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find_window()).has_value(); }, 30s)) << read_all(log);
    ASSERT_TRUE(wait_until_settled(x.display, *window, log, 60s)) << read_all(log);

    const std::size_t mark = read_all(log).size();
    cover_and_uncover(x.display, *window, 300, 200, 120, 90);
    EXPECT_TRUE(eventually([&] { return put_again_since(log, mark, "300,200 120x90"); }, 20s)) << read_all(log);
    for (const std::string& line : frame_lines(log, mark)) {
        EXPECT_EQ(line.find("drew whole"), std::string::npos) << line;
        EXPECT_EQ(line.find("put whole"), std::string::npos) << line;
        EXPECT_NE(line.find("drew nothing; put again 300,200 120x90"), std::string::npos) << line;
    }

    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(20s), 0) << read_all(log);
}

// A window being resized draws each new size once: the area the X server exposes by the change is
// covered by that frame (not drawn a second time), and nothing on the detail page springs after the
// layout (the tempo chips' highlight once did, for 0.3 s after every step), and what stays or only moves
// is moved from the last frame instead of drawn, and not put to the window again. From the frame log.
TEST(Program, EachSizeOfALiveResizeIsDrawnOnce) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    std::ofstream(box.dir / "data" / "Kestrune" / "settings.json")
        << R"({"automaticallyChecks": false, "appearance": "light", "toured": true})";
    // A song with a beat, so that its page shows the tempo and its half- and double-time chips.
    const fs::path song = box.dir / "song.wav";
    {
        const auto [left, right] = kestrune::render_test_song();
        const auto bytes = kestrune::encode_wav_pcm16(left, right);
        std::ofstream(song, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::string> env = box.env();
    env.push_back("KESTRUNE_FRAME_LOG=1");
    const fs::path log = box.dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM, song.string()}, env, log);

    XConnection x(display.name);
    ASSERT_NE(x.display, nullptr);
    std::optional<::Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find_window()).has_value(); }, 30s)) << read_all(log);
    // The song analysed (its readings cached), its page shown and at rest.
    const fs::path cache = box.dir / "data" / "Kestrune" / "Cache";
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            return fs::is_directory(cache, ec) && fs::directory_iterator(cache, ec) != fs::directory_iterator();
        },
        60s))
        << read_all(log);
    ASSERT_TRUE(wait_until_settled(x.display, *window, log, 60s)) << read_all(log);

    int moved = 0;
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        const int w = 1100 - 20 * step, h = 720 - 10 * step;
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const std::size_t mark = read_all(log).size();
        XResizeWindow(x.display, *window, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(x.display, False);
        ASSERT_TRUE(wait_until_settled(x.display, *window, log, 30s)) << read_all(log);
        int whole = 0;
        for (const std::string& line : frame_lines(log, mark)) {
            if (line.find("drew nothing; put again 10,10 40x30") != std::string::npos) continue;
            ++whole;
            EXPECT_NE(line.find("frame: " + size + " "), std::string::npos) << line;
            // Drawn whole, or only where the last frame's pixels could not be moved to their new place;
            // then the window, which kept what it showed, is handed only what was drawn or moved.
            const bool moving = line.find(" rects (the rest moved); put ") != std::string::npos &&
                                line.find("put whole") == std::string::npos;
            EXPECT_TRUE(moving || line.find("drew whole; put whole") != std::string::npos) << line;
            moved += moving ? 1 : 0;
        }
        EXPECT_EQ(whole, 1) << "one frame draws the new size, and only one";
    }
    // The sidebar stays and the page's column moves with the window: most steps move them.
    EXPECT_GE(moved, 1);

    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(20s), 0) << read_all(log);
}
