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
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/test_song.hpp"
#include "platform/window_manager.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

struct Child {
    pid_t pid = -1;
    Child() = default;
    Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
    Child& operator=(Child&& other) noexcept {
        std::swap(pid, other.pid);
        return *this;
    }
    // The exit code, or nothing when it did not end in time (it is then killed) or was signalled.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid = -1;
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Starts a program with an argument vector and an environment, its output to `log` (or discarded).
Child spawn(std::vector<std::string> args, std::vector<std::string> env, const std::optional<fs::path>& log,
            int keep_fd = -1) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = log ? log->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_tone(const fs::path& path, float hz) {
    std::vector<float> left(48000), right(48000);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = right[i] = 0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / 48000.0f);
    const auto bytes = kestrune::encode_wav_pcm16(left, right);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A virtual X display on a number the server picks itself, so parallel runs never collide.
struct VirtualDisplay {
    Child server;
    std::string name;  // ":N", empty when it did not start
    explicit VirtualDisplay(const std::string& screen = "1280x800x24") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        server = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
                       {"PATH=/usr/bin:/bin"}, std::nullopt, fds[1]);
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        char c = 0;
        while (::poll(&p, 1, 10'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name = ":" + number;
    }
};

struct Sandbox {
    TempDir dir{"kestrune-program"};
    std::string display;
    Sandbox() {
        for (const char* sub : {"home", "data/Kestrune", "runtime"}) fs::create_directories(dir / sub);
        fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        // Nothing here may reach the network.
        std::ofstream(dir / "data" / "Kestrune" / "settings.json") << R"({"automaticallyChecks": false})";
    }
    std::vector<std::string> env() const {
        std::vector<std::string> e{"PATH=/usr/bin:/bin",
                                   "HOME=" + (dir / "home").string(),
                                   "XDG_DATA_HOME=" + (dir / "data").string(),
                                   "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                   "KESTRUNE_NO_INSTALL=1",
                                   "KESTRUNE_UPDATE_BASE=http://127.0.0.1:9",
                                   "SDL_AUDIODRIVER=dummy"};
        if (!display.empty()) e.push_back("DISPLAY=" + display);
        return e;
    }
    bool xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        Child c = spawn(std::move(args), env(), std::nullopt);
        return c.wait(10s) == 0;
    }
    bool window_visible() const { return xdotool({"search", "--onlyvisible", "--name", "^Kestrune$"}); }
};

}  // namespace

TEST(Program, WithoutADisplayTheStartFailsWithItsMessage) {
    Sandbox box;
    const fs::path log = box.dir / "stderr.txt";
    Child program = spawn({KESTRUNE_PROGRAM}, box.env(), log);
    EXPECT_EQ(program.wait(20s), 1);
    EXPECT_EQ(read_all(log).rfind("Kestrune couldn't start: ", 0), 0u) << read_all(log);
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

    Child second = spawn({KESTRUNE_PROGRAM, b.string()}, box.env(), std::nullopt);
    EXPECT_EQ(second.wait(20s), 0) << "the second launch hands its file over and ends";
    std::this_thread::sleep_for(300ms);  // the first window takes the file in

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
    explicit XConnection(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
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
            XWindowAttributes attributes;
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
        XWindowAttributes attributes;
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

template <typename F>
bool eventually(F&& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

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
    EXPECT_TRUE(kestrune::ring_bell(window));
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
    EXPECT_FALSE(kestrune::ring_bell(plain));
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
    ~XdndSource() { XDestroyWindow(display, source); }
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
    void enter() const {
        send("XdndEnter", 5L << 24, static_cast<long>(XInternAtom(display, "text/uri-list", False)), 0, 0);
    }
    void position(int root_x, int root_y) const {
        send("XdndPosition", 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
             static_cast<long>(XInternAtom(display, "XdndActionCopy", False)));
    }
    void leave() const { send("XdndLeave", 0, 0, 0, 0); }
};

}  // namespace

// Files dragged over the window under X11 show the drop overlay while they are over it, and it goes
// when the drag leaves; checked on the window's pixels, with an XDND source of the test's own.
TEST(Program, FilesDraggedOverTheWindowShowTheDropOverlay) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    std::ofstream(box.dir / "data" / "Kestrune" / "settings.json")
        << R"({"automaticallyChecks": false, "appearance": "light"})";
    const fs::path song = box.dir / "song.wav";
    write_tone(song, 440);
    const fs::path log = box.dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM, song.string()}, box.env(), log);

    XConnection x(display.name);
    ASSERT_NE(x.display, nullptr);
    std::optional<::Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find_window()).has_value(); }, 30s)) << read_all(log);
    // At rest (the file analysed, the fades done), next to no pure white.
    long rest = -1;
    ASSERT_TRUE(eventually(
        [&] {
            const long now = white_pixels(x.display, *window);
            const bool same = now == rest;
            rest = now;
            return same && now >= 0;
        },
        30s));
    const auto [w, h] = x.size(*window);
    ::Window child = 0;
    int root_x = 0, root_y = 0;
    XTranslateCoordinates(x.display, *window, DefaultRootWindow(x.display), w / 2, h / 2, &root_x, &root_y,
                          &child);

    XdndSource drag(x.display, *window);
    drag.enter();
    drag.position(root_x, root_y);
    // The overlay's 300 x 200 DIP panel is white.
    EXPECT_TRUE(eventually([&] { return white_pixels(x.display, *window) > rest + 30000; }, 20s))
        << "no drop overlay while files are over the window: " << white_pixels(x.display, *window) << " white, "
        << rest << " at rest";
    drag.leave();
    EXPECT_TRUE(eventually([&] { return white_pixels(x.display, *window) < rest + 1000; }, 20s))
        << "the overlay stays after the drag left";

    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(20s), 0) << read_all(log);
}
