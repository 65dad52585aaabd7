#include "platform/desktop_settings.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/session_bus.hpp"

namespace kestrune {

namespace {

constexpr int kCallTimeoutMs = 1000;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kGnomeInterfaceNamespace = "org.gnome.desktop.interface";
constexpr const char* kEnableAnimations = "enable-animations";

// One setting from the portal, unwrapped from however many variant layers the portal puts around
// it (Read answers a variant inside a variant, ReadOne a single one). Owned by the caller.
GVariant* read_portal_setting(const char* name_space, const char* key) {
    // Reading a theme must never start a bus daemon; the connection closes when `session` ends.
    SessionBus session;
    GDBusConnection* bus = session.connection();
    if (bus == nullptr) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, kSettingsInterface, "Read", g_variant_new("(ss)", name_space, key),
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

bool is_watched_setting(const gchar* name_space, const gchar* key) {
    return (std::strcmp(name_space, kAppearanceNamespace) == 0 && std::strcmp(key, kColorScheme) == 0) ||
           (std::strcmp(name_space, kGnomeInterfaceNamespace) == 0 &&
            std::strcmp(key, kEnableAnimations) == 0);
}

}  // namespace

bool system_prefers_dark() {
    // 0 no preference, 1 prefer dark, 2 prefer light.
    return read_u32(kAppearanceNamespace, kColorScheme) == 1u;
}

bool animations_disabled() { return read_bool(kGnomeInterfaceNamespace, kEnableAnimations) == false; }

ui::Palette palette_for(Appearance appearance) {
    switch (appearance) {
        case Appearance::light: return ui::build_palette(false);
        case Appearance::dark: return ui::build_palette(true);
        default: return ui::build_palette(system_prefers_dark());
    }
}

// The signal is dispatched on a main context of the watch's own, which its thread runs; the bus
// connection is the watch's own too, so closing it ends nothing else.
struct DesktopSettingsWatch::State {
    std::function<void()> changed;
    SessionBus session;
    GMainContext* context = nullptr;
    guint subscription = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;

    ~State() {
        if (thread.joinable()) {
            // A flag and a wake-up: the loop may not have begun waiting yet.
            stopping = true;
            g_main_context_wakeup(context);
            thread.join();
        }
        if (subscription != 0) g_dbus_connection_signal_unsubscribe(session.connection(), subscription);
        if (context != nullptr) g_main_context_unref(context);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        g_variant_get_child(parameters, 0, "&s", &name_space);
        g_variant_get_child(parameters, 1, "&s", &key);
        if (is_watched_setting(name_space, key)) static_cast<State*>(self)->changed();
    }
};

DesktopSettingsWatch::DesktopSettingsWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

DesktopSettingsWatch::~DesktopSettingsWatch() = default;

std::unique_ptr<DesktopSettingsWatch> DesktopSettingsWatch::start(std::function<void()> changed) {
    auto state = std::make_unique<State>();
    state->changed = std::move(changed);
    GDBusConnection* bus = state->session.connection();
    if (bus == nullptr) return nullptr;
    state->context = g_main_context_new();
    g_main_context_push_thread_default(state->context);
    // Only the portal's own signals count; the match follows the name to whichever process owns it.
    state->subscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, state.get(), nullptr);
    g_main_context_pop_thread_default(state->context);
    // One round trip after the match rule: the bus has it before `start` returns, so a change made
    // right after is not missed.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    State* raw = state.get();
    try {
        state->thread = std::thread([raw] {
            pthread_setname_np(pthread_self(), "kestrune-theme");
            g_main_context_push_thread_default(raw->context);
            while (!raw->stopping) g_main_context_iteration(raw->context, TRUE);
            g_main_context_pop_thread_default(raw->context);
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<DesktopSettingsWatch>(new DesktopSettingsWatch(std::move(state)));
}

}  // namespace kestrune
