#include "platform/desktop_settings.hpp"

#include <gio/gio.h>

#include <optional>

#include "platform/session_bus.hpp"

namespace kestrune {

namespace {

constexpr int kCallTimeoutMs = 1000;

// One setting from the portal, unwrapped from however many variant layers the portal puts around
// it (Read answers a variant inside a variant, ReadOne a single one). Owned by the caller.
GVariant* read_portal_setting(const char* name_space, const char* key) {
    // Reading a theme must never start a bus daemon; the connection closes when `session` ends.
    SessionBus session;
    GDBusConnection* bus = session.connection();
    if (bus == nullptr) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read", g_variant_new("(ss)", name_space, key),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    return value;
}

std::optional<guint32> read_u32(const char* name_space, const char* key) {
    GVariant* value = read_portal_setting(name_space, key);
    if (value == nullptr) return std::nullopt;
    std::optional<guint32> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
    g_variant_unref(value);
    return out;
}

std::optional<bool> read_bool(const char* name_space, const char* key) {
    GVariant* value = read_portal_setting(name_space, key);
    if (value == nullptr) return std::nullopt;
    std::optional<bool> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    return out;
}

}  // namespace

bool system_prefers_dark() {
    // 0 no preference, 1 prefer dark, 2 prefer light.
    return read_u32("org.freedesktop.appearance", "color-scheme") == 1u;
}

bool animations_disabled() { return read_bool("org.gnome.desktop.interface", "enable-animations") == false; }

}  // namespace kestrune
