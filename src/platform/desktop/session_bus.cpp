// The one session-bus connection, opened when first needed and never by autolaunch.
#include "platform/desktop/session_bus.hpp"

#include <gio/gio.h>

namespace kestrune::platform {

namespace {

GDBusConnection* open_session_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
    GDBusConnection* bus = nullptr;
    if (!g_str_has_prefix(address, "autolaunch:")) {
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_clear_error(&error);
    }
    g_free(address);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

}  // namespace

SessionBus::~SessionBus() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

GDBusConnection* SessionBus::connection() {
    if (bus_ != nullptr && g_dbus_connection_is_closed(bus_)) {
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    if (bus_ == nullptr) bus_ = open_session_bus();
    return bus_;
}

}  // namespace kestrune::platform
