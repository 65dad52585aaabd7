/*
 * Tests that system_prefers_dark and animations_disabled read the color-scheme and
 * enable-animations values from the Settings portal, and that they fall back to light with
 * animations on when there is no bus or when a value is missing or of another type. FakePortal
 * serves Read on a GTestDBus private bus from a main loop on its own thread, so it can answer
 * while the test thread blocks in a synchronous query. The last test pauses a PrivateBus and
 * checks that DesktopSettingsWatch gives up at its deadline. It also checks that the watch keeps
 * the look it was started with, and that it ends without waiting for the bus.
 */
#include "platform/desktop/desktop_settings.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "platform/private_bus.hpp"

using namespace kestrune;
using namespace kestrune::platform;

namespace {

// Introspection for Read(namespace, key) -> v. It is used both by FakePortal and by the PrivateBus
// service in the last test.
constexpr const char* kSettingsXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method></interface></node>";

// A stand-in for the Settings portal on a private session bus: answers Read from a table of values
// (each already in the variant layers the portal would put around it), NotFound for the rest.
class FakePortal {
   public:
    // g_variant_ref_sink takes ownership of the floating variants built in the case table, so each
    // one survives every Read that wraps it in "(v)". The destructor releases them.
    explicit FakePortal(std::map<std::string, GVariant*> values) : values_(std::move(values)) {
        for (auto& [key, value] : values_) g_variant_ref_sink(value);
        bus_.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());  // also points DBUS_SESSION_BUS_ADDRESS at it
        context_ = g_main_context_new();
        // The context is pushed while the object is registered so that its method calls are
        // dispatched on context_, the context that serving_ runs. It is popped again before the
        // synchronous RequestName call.
        g_main_context_push_thread_default(context_);
        connection_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_.get()),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kSettingsXml, nullptr);
        // The vtable is static because it must outlive the registration. Only method_call is set,
        // and `this` arrives as its user data.
        static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(context_);
        // Claims org.freedesktop.portal.Desktop, the name clients address, with flag 0 and a 2000
        // ms timeout. Only a non-null reply is released.
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
        // The loop runs on serving_ so that Read is answered while the test thread blocks inside
        // system_prefers_dark.
        loop_ = g_main_loop_new(context_, FALSE);
        serving_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    // The loop is stopped and its thread joined before the connection closes, so no on_call can
    // run against a closed connection. The bus goes down before the stored variants are released.
    ~FakePortal() {
        g_main_loop_quit(loop_);
        serving_.join();
        g_main_loop_unref(loop_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_context_unref(context_);
        g_test_dbus_down(bus_.get());
        for (auto& [key, value] : values_) g_variant_unref(value);
    }

   private:
    // Looks up the key as namespace, a space, then the key, which is the form kScheme and
    // kAnimations use. A miss returns the portal's NotFound error; a hit is wrapped once more in
    // "(v)".
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(&s&s)", &name_space, &key);
        const auto& values = static_cast<FakePortal*>(self)->values_;
        const auto it = values.find(std::string(name_space) + " " + key);
        if (it == values.end()) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", it->second));
    }

    struct BusDeleter {
        void operator()(GTestDBus* bus) const { g_object_unref(bus); }
    };
    std::map<std::string, GVariant*> values_;
    std::unique_ptr<GTestDBus, BusDeleter> bus_;
    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread serving_;
};

// Table keys in the "namespace key" form that on_call builds from Read's two arguments.
constexpr const char* kScheme = "org.freedesktop.appearance color-scheme";
constexpr const char* kAnimations = "org.gnome.desktop.interface enable-animations";

// Adds the extra variant layer that Read puts around a value; the ReadOne case leaves it out.
GVariant* wrapped(GVariant* value) { return g_variant_new_variant(value); }

// GTestDBus needs dbus-daemon to start the private bus, so the tests skip without it.
bool have_dbus_daemon() {
    gchar* found = g_find_program_in_path("dbus-daemon");
    g_free(found);
    return found != nullptr;
}

}  // namespace

TEST(DesktopSettings, ReadsThemeAndAnimationsFromThePortal) {
    if (!have_dbus_daemon()) GTEST_SKIP() << "dbus-daemon is not installed; no private bus for the portal";
    struct Case {
        const char* why;
        std::map<std::string, GVariant*> values;
        bool dark, no_animations;
    };
    // The cases are not const because each case's values are moved into its FakePortal. A
    // color-scheme of 1 is dark; 0 and 2 are light.
    Case cases[] = {
        {"prefer dark, as Read answers it (a variant in a variant)",
         {{kScheme, wrapped(g_variant_new_uint32(1))}},
         true,
         false},
        {"prefer dark, as ReadOne answers it", {{kScheme, g_variant_new_uint32(1)}}, true, false},
        {"prefer light", {{kScheme, wrapped(g_variant_new_uint32(2))}}, false, false},
        {"no preference is light", {{kScheme, wrapped(g_variant_new_uint32(0))}}, false, false},
        {"a value of another type counts as not found",
         {{kScheme, wrapped(g_variant_new_string("1"))}},
         false,
         false},
        {"animations switched off", {{kAnimations, wrapped(g_variant_new_boolean(FALSE))}}, false, true},
        {"animations switched on", {{kAnimations, wrapped(g_variant_new_boolean(TRUE))}}, false, false},
        {"a portal that knows neither value", {}, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts its own bus and portal, so no value leaks from one case to the next.
        FakePortal portal(std::move(c.values));
        EXPECT_EQ(system_prefers_dark(), c.dark);
        EXPECT_EQ(animations_disabled(), c.no_animations);
    }
}

TEST(DesktopSettings, NoSessionBusGivesTheDefaults) {
    // No bus address and a runtime folder without a bus socket: light, animations on, no daemon started.
    const char* tmp = std::getenv("TMPDIR");
    // Points the runtime folder at a directory with no bus socket and removes the bus address and
    // DISPLAY, which leaves no session bus to reach.
    setenv("XDG_RUNTIME_DIR", tmp != nullptr ? tmp : "/tmp", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    EXPECT_FALSE(system_prefers_dark());
    EXPECT_FALSE(animations_disabled());
}

// A session bus that stopped answering (its daemon stopped) before the window starts: the watch
// starts at once, the first frame's wait gives up at its deadline with the look last heard, and the
// watch ends without waiting for the bus. Once the bus answers again the portal's look is taken.
TEST(DesktopSettings, AWatchOnAStoppedBusWaitsForNothing) {
    if (!have_dbus_daemon()) GTEST_SKIP() << "dbus-daemon is not installed; no private bus for the portal";
    using kestrune::testing::PrivateBus;
    using namespace std::chrono_literals;
    // Answers color-scheme with 1 and any other key with true, each wrapped in a variant as Read
    // does, so an answering portal gives the look {dark, animations on}.
    PrivateBus bus({{"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kSettingsXml,
                     [](GDBusConnection*, GDBusMethodInvocation* call, const PrivateBus::Message& message) {
                         const gchar* key = nullptr;
                         g_variant_get_child(message.body.get(), 1, "&s", &key);
                         GVariant* value = std::string(key) == "color-scheme" ? g_variant_new_uint32(1)
                                                                              : g_variant_new_boolean(TRUE);
                         g_dbus_method_invocation_return_value(call,
                                                               g_variant_new("(v)", g_variant_new_variant(value)));
                     }}});
    // Paused before any watch starts, so the watch's first question meets a bus that has stopped
    // answering.
    bus.pause();

    // Run on a thread of the test's: a watch held by the bus fails the test rather than hanging it.
    std::atomic<int> heard{0};
    std::atomic<bool> done{false};
    bool answered = true;
    DesktopLook look_meanwhile;
    std::thread window([&] {
        // The callback counts change notifications. The look {true, false} is the one last heard,
        // which stands until the portal answers.
        auto watch = DesktopSettingsWatch::start([&] { ++heard; }, DesktopLook{true, false});
        if (watch) {
            // A 150 ms deadline: the call returns false when no answer has come by then.
            answered = watch->wait_for_first_answer(std::chrono::steady_clock::now() + 150ms);
            look_meanwhile = known_desktop_look();
            watch.reset();
        }
        done = true;
    });
    // Waits up to 300 × 100 ms, or 30 s, for the thread to finish; if it is still running, the
    // watch was held by the bus.
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
    const bool held = !done;
    // The bus is resumed before join so that a held thread can finish and the join cannot hang.
    bus.resume();
    window.join();
    ASSERT_FALSE(held) << "the watch waited for the stopped bus";
    EXPECT_FALSE(answered);
    EXPECT_EQ(look_meanwhile, (DesktopLook{true, false})) << "the look last heard stands until the portal answers";
    // The bus resumed only after the watch was reset, so nothing reached the callback.
    EXPECT_EQ(heard, 0) << "a watch that ended hears nothing more";

    // The same bus answering again: a new watch hears the portal.
    auto watch = DesktopSettingsWatch::start([&] { ++heard; }, DesktopLook{});
    ASSERT_NE(watch, nullptr);
    // A 10 s deadline leaves time for the resumed bus to answer the new watch.
    EXPECT_TRUE(watch->wait_for_first_answer(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(known_desktop_look(), (DesktopLook{true, false}));
}
