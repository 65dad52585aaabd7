#include "platform/desktop/desktop_settings.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

using namespace kestrune;
using namespace kestrune::platform;

namespace {

constexpr const char* kSettingsXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method></interface></node>";

// A stand-in for the Settings portal on a private session bus: answers Read from a table of values
// (each already in the variant layers the portal would put around it), NotFound for the rest.
class FakePortal {
   public:
    explicit FakePortal(std::map<std::string, GVariant*> values) : values_(std::move(values)) {
        for (auto& [key, value] : values_) g_variant_ref_sink(value);
        bus_.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());  // also points DBUS_SESSION_BUS_ADDRESS at it
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        connection_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_.get()),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kSettingsXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(context_);
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
        loop_ = g_main_loop_new(context_, FALSE);
        serving_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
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

constexpr const char* kScheme = "org.freedesktop.appearance color-scheme";
constexpr const char* kAnimations = "org.gnome.desktop.interface enable-animations";

GVariant* wrapped(GVariant* value) { return g_variant_new_variant(value); }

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
        FakePortal portal(std::move(c.values));
        EXPECT_EQ(system_prefers_dark(), c.dark);
        EXPECT_EQ(animations_disabled(), c.no_animations);
    }
}

TEST(DesktopSettings, NoSessionBusGivesTheDefaults) {
    // No bus address and a runtime folder without a bus socket: light, animations on, no daemon started.
    const char* tmp = std::getenv("TMPDIR");
    setenv("XDG_RUNTIME_DIR", tmp != nullptr ? tmp : "/tmp", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    EXPECT_FALSE(system_prefers_dark());
    EXPECT_FALSE(animations_disabled());
}
