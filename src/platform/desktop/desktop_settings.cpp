// The desktop's theme and animation settings, read from the Settings portal and watched.
#include "platform/desktop/desktop_settings.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/desktop/session_bus.hpp"

namespace kestrune::platform {

namespace {

constexpr int kCallTimeoutMs = 1000;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kGnomeInterfaceNamespace = "org.gnome.desktop.interface";
constexpr const char* kEnableAnimations = "enable-animations";

// A Read reply's value, unwrapped from however many variant layers the portal puts around it (Read
// answers a variant inside a variant, ReadOne a single one). Takes `reply`; the result is owned by
// the caller.
GVariant* unwrap_reply(GVariant* reply) {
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

// 0 no preference, 1 prefer dark, 2 prefer light; takes `value`.
bool scheme_is_dark(GVariant* value) {
    if (value == nullptr) return false;
    const bool dark = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1u;
    g_variant_unref(value);
    return dark;
}

// True only for the boolean false; takes `value`.
bool animations_off(GVariant* value) {
    if (value == nullptr) return false;
    const bool off = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) == FALSE;
    g_variant_unref(value);
    return off;
}

// One setting from the portal, asked synchronously over a connection of its own.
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
    return unwrap_reply(reply);
}

// What the watch last heard, for every thread.
std::mutex known_mutex;
DesktopLook known_look;

void set_known_look(const DesktopLook& look) {
    std::lock_guard lock(known_mutex);
    known_look = look;
}

bool is_watched_setting(const gchar* name_space, const gchar* key) {
    return (std::strcmp(name_space, kAppearanceNamespace) == 0 && std::strcmp(key, kColorScheme) == 0) ||
           (std::strcmp(name_space, kGnomeInterfaceNamespace) == 0 &&
            std::strcmp(key, kEnableAnimations) == 0);
}

}  // namespace

bool system_prefers_dark() { return scheme_is_dark(read_portal_setting(kAppearanceNamespace, kColorScheme)); }

bool animations_disabled() {
    return animations_off(read_portal_setting(kGnomeInterfaceNamespace, kEnableAnimations));
}

DesktopLook known_desktop_look() {
    std::lock_guard lock(known_mutex);
    return known_look;
}

ui::Palette palette_for(Appearance appearance) {
    switch (appearance) {
        case Appearance::light: return ui::build_palette(false);
        case Appearance::dark: return ui::build_palette(true);
        default: return ui::build_palette(known_desktop_look().prefers_dark);
    }
}

// The signal and the replies are dispatched on a main context of the watch's own, which its thread
// runs; the bus connection is the watch's own too, so closing it ends nothing else. A reply can take
// as long as the portal likes: nothing waits for it, and a later answer replaces an earlier one.
struct DesktopSettingsWatch::State {
    std::function<void()> changed;
    SessionBus session;
    GMainContext* context = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    guint subscription = 0;
    // The connection the subscription was made on, held: at exit the session's may already be
    // closed and replaced, and a subscription is only known to the connection that made it.
    GDBusConnection* subscribed_on = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;
    // Touched on the watch's thread only.
    int pending_rounds = 0;
    std::uint64_t rounds_begun = 0;
    std::uint64_t newest_applied = 0;
    // Set once the first round has been applied (or given up), for a caller waiting on it.
    std::mutex answer_mutex;
    std::condition_variable answer_cv;
    bool answered = false;

    void mark_answered() {
        {
            std::lock_guard lock(answer_mutex);
            answered = true;
        }
        answer_cv.notify_all();
    }

    // Both settings of one reading, filled in as their replies come.
    struct Round {
        State* state;
        std::uint64_t number;
        int waiting = 2;
        DesktopLook look;
    };

    ~State() {
        if (thread.joinable()) {
            // A flag, the reads still out cancelled, and a wake-up: the loop may not have begun
            // waiting yet, and it ends once every cancelled read has come back.
            stopping = true;
            g_cancellable_cancel(cancellable);
            g_main_context_wakeup(context);
            thread.join();
        }
        if (subscribed_on != nullptr) {
            if (subscription != 0) g_dbus_connection_signal_unsubscribe(subscribed_on, subscription);
            g_object_unref(subscribed_on);
        }
        if (context != nullptr) g_main_context_unref(context);
        g_object_unref(cancellable);
    }

    void run() {
        g_main_context_push_thread_default(context);
        begin_round();
        while (!stopping || pending_rounds > 0) g_main_context_iteration(context, TRUE);
        g_main_context_pop_thread_default(context);
    }

    // Asks for both settings; on the watch's thread, whose context then gets the replies.
    void begin_round() {
        if (stopping) return;
        GDBusConnection* bus = session.connection();
        if (bus == nullptr) return;
        auto* round = new Round{this, ++rounds_begun, 2, DesktopLook{}};
        ++pending_rounds;
        ask(bus, kAppearanceNamespace, kColorScheme, &State::on_scheme, round);
        ask(bus, kGnomeInterfaceNamespace, kEnableAnimations, &State::on_animations, round);
    }

    void ask(GDBusConnection* bus, const char* name_space, const char* key, GAsyncReadyCallback done,
             Round* round) {
        g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                               g_variant_new("(ss)", name_space, key), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, round);
    }

    static GVariant* finish(GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        g_clear_error(&error);
        return unwrap_reply(reply);
    }

    static void on_scheme(GObject* source, GAsyncResult* result, gpointer data) {
        auto* round = static_cast<Round*>(data);
        round->look.prefers_dark = scheme_is_dark(finish(source, result));
        part_done(round);
    }

    static void on_animations(GObject* source, GAsyncResult* result, gpointer data) {
        auto* round = static_cast<Round*>(data);
        round->look.animations_disabled = animations_off(finish(source, result));
        part_done(round);
    }

    static void part_done(Round* round) {
        if (--round->waiting > 0) return;
        State& self = *round->state;
        const std::uint64_t number = round->number;
        const DesktopLook look = round->look;
        delete round;
        --self.pending_rounds;
        // A round begun earlier that answers late must not undo a newer one.
        if (self.stopping || number < self.newest_applied) return;
        self.newest_applied = number;
        set_known_look(look);
        self.mark_answered();
        self.changed();
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        g_variant_get_child(parameters, 0, "&s", &name_space);
        g_variant_get_child(parameters, 1, "&s", &key);
        if (is_watched_setting(name_space, key)) static_cast<State*>(self)->begin_round();
    }
};

DesktopSettingsWatch::DesktopSettingsWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

DesktopSettingsWatch::~DesktopSettingsWatch() = default;

bool DesktopSettingsWatch::wait_for_first_answer(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(state_->answer_mutex);
    return state_->answer_cv.wait_until(lock, until, [this] { return state_->answered; });
}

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
    state->subscribed_on = G_DBUS_CONNECTION(g_object_ref(bus));
    g_main_context_pop_thread_default(state->context);
    // One round trip after the match rule: the bus has it before `start` returns, so a change made
    // right after is not missed.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    // Until this watch's first answer the look is the defaults, whatever an earlier watch heard.
    set_known_look(DesktopLook{});
    State* raw = state.get();
    try {
        state->thread = std::thread([raw] {
            pthread_setname_np(pthread_self(), "kestrune-theme");
            raw->run();
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<DesktopSettingsWatch>(new DesktopSettingsWatch(std::move(state)));
}

}  // namespace kestrune::platform
