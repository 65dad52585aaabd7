// The program on a dark desktop whose Settings portal answers a little late: the window's first
// frame on screen is already dark, never a light one replaced a moment later.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/private_bus.hpp"
#include "support/child_process.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "ui/palette.hpp"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using kestrune::testing::Child;
using kestrune::testing::on_path;
using kestrune::testing::PrivateBus;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct DelayedReply {
    GDBusMethodInvocation* call;
    GVariant* value;
};

// A Settings portal of a dark desktop that answers each Read after `delay_ms`, as a portal still
// starting up does.
PrivateBus::Service late_dark_portal(guint delay_ms) {
    return {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>"
            "</method></interface></node>",
            [delay_ms](GDBusConnection*, GDBusMethodInvocation* call, const PrivateBus::Message& message) {
                const gchar* key = nullptr;
                g_variant_get_child(message.body.get(), 1, "&s", &key);
                GVariant* value = std::string(key) == "color-scheme" ? g_variant_new_uint32(1)  // prefer dark
                                                                     : g_variant_new_boolean(TRUE);
                GSource* timer = g_timeout_source_new(delay_ms);
                g_source_set_callback(
                    timer,
                    [](gpointer data) -> gboolean {
                        auto* reply = static_cast<DelayedReply*>(data);
                        g_dbus_method_invocation_return_value(
                            reply->call, g_variant_new("(v)", g_variant_new_variant(reply->value)));
                        delete reply;
                        return G_SOURCE_REMOVE;
                    },
                    new DelayedReply{call, value}, nullptr);
                g_source_attach(timer, g_main_context_get_thread_default());
                g_source_unref(timer);
            }};
}

// The program's mapped top-level window (there is no window manager to reparent it).
std::optional<::Window> program_window(::Display* display) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<::Window> found;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes{};
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr && std::string(name) == "Kestrune" &&
            XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
            found = children[i];
        if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
    return found;
}

// The pixel of the window at (x, y) as 0xRRGGBB; 0 where nothing is drawn yet (the root is black).
unsigned long pixel_at(::Display* display, ::Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

unsigned long rgb_of(const kestrune::ui::Rgba& c) {
    const auto byte = [](float v) { return static_cast<unsigned long>(v * 255.0f + 0.5f); };
    return byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

}  // namespace

TEST(Program, ADarkDesktopWhosePortalAnswersLateGetsADarkFirstFrame) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon for the portal";
    // A black root: the window's first frame is told from the display by its pixels.
    VirtualDisplay display{"1280x800x24", {"-br"}};
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    PrivateBus bus({late_dark_portal(80)});
    const char* bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus_address, nullptr);

    TempDir dir{"kestrune-first-frame"};
    kestrune::testing::make_program_home(dir.path());
    std::vector<std::string> env = kestrune::testing::program_env(dir.path(), "dummy", display.name);
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus_address);
    env.push_back("KESTRUNE_START_TIMES=1");
    const unsigned long dark = rgb_of(kestrune::ui::build_palette(true)[kestrune::ui::Slot::window_background]);
    const unsigned long light = rgb_of(kestrune::ui::build_palette(false)[kestrune::ui::Slot::window_background]);

    // On a loaded machine the stand-in's 80 ms can outlast the program's wait; the program says so,
    // and such a start proves nothing either way, so it is tried again.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE("start " + std::to_string(attempt));
        ::Display* x = XOpenDisplay(display.name.c_str());
        ASSERT_NE(x, nullptr);
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });  // the window may still be coming

        const fs::path log = dir / ("program-" + std::to_string(attempt) + ".log");
        Child program = spawn({KESTRUNE_PROGRAM}, env, log);
        // The first pixels the window shows, read as often as the display answers: the top bar's and
        // the page's backgrounds at the window's left edge, halfway down.
        unsigned long first = 0;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (first == 0 && std::chrono::steady_clock::now() < until && program.running()) {
            if (const auto window = program_window(x)) {
                XWindowAttributes a{};
                if (XGetWindowAttributes(x, *window, &a) != 0)
                    first = pixel_at(x, *window, a.width - 24, a.height / 2);
            }
            if (first == 0) std::this_thread::sleep_for(1ms);
        }
        XCloseDisplay(x);
        program.stop();
        const std::string said = read_all(log);
        ASSERT_NE(first, 0u) << "no frame came: " << said;
        if (said.find("desktop look not heard in time") != std::string::npos) continue;
        ASSERT_NE(said.find("desktop look heard"), std::string::npos) << said;
        EXPECT_NE(first, light) << "the first frame was light although the look was heard in time";
        EXPECT_EQ(first, dark) << std::hex << "the first frame's pixel is " << first;
        return;
    }
    GTEST_SKIP() << "the stand-in portal's answer came after the program's wait in every start: the "
                    "machine is too busy to tell";
}

// The same desktop with a portal that answers only after the first frame (as one busy with the
// desktop's own start does): the first start shows the light defaults until the answer comes, and
// every later start is dark from its first frame on, in the theme last heard.
TEST(Program, ADarkDesktopWhosePortalAnswersAfterTheFirstFrameStartsDarkFromTheSecondStartOn) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon for the portal";
    VirtualDisplay display{"1280x800x24", {"-br"}};
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    // Later than any first frame comes, also on a loaded machine, so that the first start's is seen.
    PrivateBus bus({late_dark_portal(2000)});
    TempDir dir{"kestrune-first-frame"};
    kestrune::testing::make_program_home(dir.path());
    std::vector<std::string> env = kestrune::testing::program_env(dir.path(), "dummy", display.name);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    const unsigned long dark = rgb_of(kestrune::ui::build_palette(true)[kestrune::ui::Slot::window_background]);
    const unsigned long light = rgb_of(kestrune::ui::build_palette(false)[kestrune::ui::Slot::window_background]);

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ::Display* x = XOpenDisplay(display.name.c_str());
        ASSERT_NE(x, nullptr);
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });  // the window may still be coming
        const fs::path log = dir / ("program-" + std::to_string(start) + ".log");
        Child program = spawn({KESTRUNE_PROGRAM}, env, log);
        // The first pixel the window shows, then the one it settles on once the portal has answered.
        unsigned long first = 0, now = 0;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (now != dark && std::chrono::steady_clock::now() < until && program.running()) {
            if (const auto window = program_window(x)) {
                XWindowAttributes a{};
                if (XGetWindowAttributes(x, *window, &a) != 0) now = pixel_at(x, *window, a.width - 24, a.height / 2);
                if (first == 0) first = now;
            }
            if (now != dark) std::this_thread::sleep_for(1ms);
        }
        XCloseDisplay(x);
        program.stop();
        ASSERT_NE(first, 0u) << "no frame came: " << read_all(log);
        ASSERT_EQ(now, dark) << "the portal's dark answer was never shown: " << read_all(log);
        if (start == 1) {
            EXPECT_EQ(first, light) << std::hex << "a first start knows no theme before the portal's answer: " << first;
        } else {
            EXPECT_EQ(first, dark) << std::hex << "the first frame's pixel is " << first;
        }
    }
}
