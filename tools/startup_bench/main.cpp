// Times the start of the window: from exec to the window mapped and to its first frame visible on
// the display, with an empty list and with a long saved list (its readings cached by a warm-up run),
// beside a desktop settings portal that answers and one that takes every read and never answers.
// Prints the median of a few runs of each as a table.
//
// Runs inside a display and a session bus of its own (tools/startup_bench/startup_bench.sh starts
// both); the portal stand-in is served from here on that bus.
//
//   startup_bench PROGRAM [--runs N] [--files N]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the settings portal stand-in ----

struct Portal {
    // Atomic because main flips it between cases while on_call reads it on the portal's own
    // thread.
    std::atomic<bool> answers{true};
    std::mutex mutex;
    // Guarded by mutex, since on_call appends on the portal thread and release_held empties it on
    // the main thread.
    std::vector<GDBusMethodInvocation*> held;  // the reads a silent portal took
    // A private main context: the object registered while it is the thread default has its calls
    // dispatched here, on the portal thread rather than the main one.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
};

// Serves both Read and ReadOne. A silent portal keeps the invocation unanswered, so the program's
// read hangs until release_held. Otherwise it takes the two string arguments, joins them as
// "namespace key", and answers only the two settings below; any other pair gets a NotFound error.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* call, gpointer data) {
    auto* portal = static_cast<Portal*>(data);
    if (!portal->answers) {
        std::lock_guard lock(portal->mutex);
        portal->held.push_back(call);  // never answered while the program runs
        return;
    }
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    const std::string setting = std::string(name_space) + " " + key;
    GVariant* value = nullptr;
    if (setting == "org.freedesktop.appearance color-scheme") value = g_variant_new_uint32(2);  // light
    if (setting == "org.gnome.desktop.interface enable-animations") value = g_variant_new_boolean(TRUE);
    if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound", "not found");
        return;
    }
    // Read replies with the value wrapped in one more variant, ReadOne with the value itself, so a
    // Read of color-scheme yields (<<uint32 2>>) and a ReadOne yields (<uint32 2>).
    GVariant* inner = std::strcmp(method, "ReadOne") == 0 ? value : g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", inner));
}

// Answers the reads a silent portal held, with an error, once their program has gone.
void release_held(Portal& portal) {
    // Swapped out under the lock and answered after it is released, so on_call is never blocked
    // behind the replies.
    std::vector<GDBusMethodInvocation*> held;
    {
        std::lock_guard lock(portal.mutex);
        held.swap(portal.held);
    }
    for (GDBusMethodInvocation* call : held)
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NoReply", "gone");
}

// The context must be pushed before the object is registered, so that its calls go to that
// context, and popped before the loop thread takes it. The name request uses flag 4, the D-Bus
// do-not-queue flag.
bool start_portal(Portal& portal) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "startup_bench: no session bus: %s\n", error->message);
        return false;
    }
    portal.context = g_main_context_new();
    g_main_context_push_thread_default(portal.context);
    static const char* kXml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Method calls only: the interface has no properties to get or set.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, &portal,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    g_main_context_pop_thread_default(portal.context);
    if (reply == nullptr) {
        std::fprintf(stderr, "startup_bench: can't own the portal's name: %s\n", error->message);
        return false;
    }
    g_variant_unref(reply);
    portal.loop = g_main_loop_new(portal.context, FALSE);
    // The thread makes the context its default too, and runs the loop until main quits it at the
    // end.
    portal.thread = std::thread([&portal] {
        g_main_context_push_thread_default(portal.context);
        g_main_loop_run(portal.loop);
    });
    return true;
}

// ---- the program's folders ----

struct Home {
    fs::path root;
    // A fresh environment rather than the caller's: only DISPLAY and the session bus address are
    // passed through, so the program reaches the bench's own display and portal, and its home and
    // data folders lie under root.
    std::vector<std::string> env() const {
        std::vector<std::string> e{"PATH=/usr/bin:/bin",
                                   "HOME=" + (root / "home").string(),
                                   "XDG_DATA_HOME=" + (root / "data").string(),
                                   "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                                   "KESTRUNE_NO_INSTALL=1",
                                   "KESTRUNE_UPDATE_BASE=http://127.0.0.1:9",
                                   "SDL_AUDIODRIVER=dummy"};
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            if (const char* value = std::getenv(name)) e.push_back(std::string(name) + "=" + value);
        return e;
    }
    fs::path data() const { return root / "data" / "Kestrune"; }
};

// A short tone, as a 16-bit mono WAV file: 0.25 s at 8 kHz.
void write_tone(const fs::path& path, double hz) {
    // 8,000 Hz for a quarter second gives 2,000 frames, and at two bytes a frame 4,000 data bytes.
    const std::uint32_t rate = 8000, frames = rate / 4, bytes = frames * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // A 44-byte header: the RIFF size counts everything after its own field (36 + 4,000 = 4,036),
    // then a 16-byte fmt chunk for PCM (1), one channel, byte rate 16,000, block align 2, 16 bits.
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    // Amplitude 8,000 of the 16-bit range; going through int16_t keeps the two's-complement bits
    // of negative samples.
    for (std::uint32_t i = 0; i < frames; ++i) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
        8000 * std::sin(2 * M_PI * hz * i / rate))));
}

Home make_home(const fs::path& root, int files) {
    Home home{root};
    // The runtime folder is set to owner-only, as XDG_RUNTIME_DIR is expected to be.
    for (const char* sub : {"home", "data/Kestrune", "runtime", "music"}) fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(home.data() / "settings.json")
        << R"({"automaticallyChecks": false, "toured": true, "appearance": "system",)"
        << R"( "window": {"x": 0, "y": 0, "width": 1280, "height": 800, "maximised": false}})";
    // The empty home gets no library.json at all, only the settings.
    if (files > 0) {
        std::ofstream list(home.data() / "library.json");
        list << R"({"version":1,"files":[)";
        for (int i = 0; i < files; ++i) {
            const fs::path song = root / "music" / ("Track " + std::to_string(i + 1) + ".wav");
            // Pitches cycle through four octaves in semitones: i = 12 gives 220 Hz, and i = 48 is
            // back at 110 Hz.
            write_tone(song, 110.0 * std::pow(2.0, (i % 48) / 12.0));
            // A comma precedes every entry but the first.
            list << (i ? "," : "") << R"({"path":")" << song.string() << R"(","tempoFactor":1.0,"selected":false})";
        }
        list << "]}";
    }
    return home;
}

// ---- running the program ----

pid_t start_program(const std::string& program, const Home& home) {
    // The environment strings are built before the fork, so the child only takes pointers into
    // them. The child's output goes to /dev/null, and if execve fails it exits with 127.
    std::vector<std::string> env = home.env();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

// Asks politely first, polling for up to 300 × 20 ms = 6 s, then kills; both ways end in waitpid,
// so the child is reaped before the next run.
void end_program(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool named_kestrune(Display* display, Window window) {
    char* name = nullptr;
    const bool is = XFetchName(display, window, &name) != 0 && name != nullptr && std::strcmp(name, "Kestrune") == 0;
    if (name != nullptr) XFree(name);
    return is;
}

struct Timing {
    // NAN marks a run where the window was never mapped or never drawn within the limit; median
    // leaves those out.
    double mapped_ms = NAN, visible_ms = NAN;
};

// Starts the program and times its window: mapped, then its centre no longer the display's black.
Timing time_start(Display* display, const std::string& program, const Home& home) {
    Timing t;
    // Discarding queued events keeps a MapNotify left over from an earlier run from being taken
    // for this one.
    XSync(display, True);
    const auto started = Clock::now();
    const pid_t pid = start_program(program, home);
    const auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - started).count(); };
    Window window = 0;
    const int fd = ConnectionNumber(display);
    // Relies on the root window's SubstructureNotifyMask, set in main, to see top-level maps.
    // Between drains it waits up to 5 ms on the X connection, and gives up after 20 s.
    while (window == 0 && ms() < 20'000) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && named_kestrune(display, event.xmap.window)) {
                window = event.xmap.window;
                t.mapped_ms = ms();
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (window == 0) ::poll(&p, 1, 5);
    }
    // Skipped when no window was found, leaving visible_ms NAN. It samples the 1×1 centre pixel
    // every millisecond, and any nonzero colour bits count as the first drawn frame.
    while (window != 0 && ms() < 20'000) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display, window, &a) != 0 && a.width > 2 && a.height > 2) {
            XImage* image = XGetImage(display, window, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
            const unsigned long pixel = image != nullptr ? XGetPixel(image, 0, 0) : 0;
            if (image != nullptr) XDestroyImage(image);
            if ((pixel & 0xFFFFFF) != 0) {
                t.visible_ms = ms();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    end_program(pid);
    return t;
}

double median(std::vector<double> v) {
    // Takes a copy, dropping NaNs; an even count averages the middle pair, so {3, 1, 4, 2} sorts
    // to 1, 2, 3, 4 and gives 2.5.
    std::erase_if(v, [](double x) { return std::isnan(x); });
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::size_t cache_entries(const Home& home) {
    std::error_code error;
    std::size_t n = 0;
    // Any error, such as the Cache folder not existing yet, ends the count with what was counted
    // so far (0 if none).
    for (fs::directory_iterator it(home.data() / "Cache", error), end; !error && it != end; it.increment(error)) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_bench PROGRAM [--runs N] [--files N]\n");
        return 2;
    }
    const std::string program = argv[1];
    int runs = 5, files = 2000;
    // Arguments are read in pairs; unknown flags and a trailing lone argument are ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--files") == 0) files = std::max(1, std::atoi(argv[i + 1]));
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "startup_bench: no display\n");
        return 1;
    }
    // time_start depends on this to hear top-level windows being mapped.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    Portal portal;
    // The portal must own its name before any program starts, or the program would not find it.
    if (!start_portal(portal)) return 1;

    char pattern[] = "/tmp/startup-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path work = pattern;
    const Home empty = make_home(work / "empty", 0);
    const Home full = make_home(work / "full", files);

    // The long list's readings come from the cache, as at every start after the first: one run
    // analyses them all first.
    {
        // The warm-up ends when every file has a cache entry, when the count has stood still for
        // 20 s, or after 5 minutes; the extra second lets the last entries land before the program
        // is ended.
        const pid_t pid = start_program(program, full);
        const auto until = Clock::now() + std::chrono::minutes(5);
        std::size_t last = 0;
        auto still = Clock::now();
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const std::size_t now = cache_entries(full);
            if (now >= static_cast<std::size_t>(files)) break;
            if (now != last) still = Clock::now();
            if (now == last && Clock::now() - still > std::chrono::seconds(20)) break;
            last = now;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        end_program(pid);
        std::fprintf(stderr, "warm-up: %zu of %d readings cached\n", cache_entries(full), files);
    }

    std::printf("exec to window, ms (median of %d)  | mapped | first frame visible\n", runs);
    struct Case {
        const char* name;
        const Home* home;
        bool answers;
    };
    const std::string many = std::to_string(files) + " saved files";
    // The long-list cases get their names at print time, from the file count: with 2,000 files,
    // "2000 saved files, portal silent".
    const Case cases[] = {{"empty list, portal answers", &empty, true},
                          {"empty list, portal silent", &empty, false},
                          {nullptr, &full, true},
                          {nullptr, &full, false}};
    for (const Case& c : cases) {
        // Set before the case's runs, so every read in them is answered or held alike.
        portal.answers = c.answers;
        std::vector<double> mapped, visible;
        for (int i = 0; i < runs; ++i) {
            const Timing t = time_start(display, program, *c.home);
            mapped.push_back(t.mapped_ms);
            visible.push_back(t.visible_ms);
            // Answers the held reads only after the program has gone, so they do not pile up
            // across runs.
            release_held(portal);
        }
        const std::string name =
            c.name != nullptr ? c.name : many + (c.answers ? ", portal answers" : ", portal silent");
        std::printf("%-34s | %6.0f | %6.0f\n", name.c_str(), median(mapped), median(visible));
        std::fflush(stdout);
    }
    // The loop must be quit first, or the join would wait forever.
    g_main_loop_quit(portal.loop);
    portal.thread.join();
    XCloseDisplay(display);
    fs::remove_all(work);
    return 0;
}
