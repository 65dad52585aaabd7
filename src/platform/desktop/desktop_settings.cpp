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

#include "base/atomic_write.hpp"
#include "platform/desktop/session_bus.hpp"

namespace kestrune::platform {

namespace {

constexpr int kCallTimeoutMs = 1000;
// How long ending a watch waits for its thread to let go of the state's callbacks.
constexpr std::chrono::milliseconds kStopWait{1000};
// The desktop's theme as last heard, for the next start's first frame.
constexpr const char* kLastLookFile = "desktop-look";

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

// The connection, the signal and the replies all belong to the watch's thread, which runs a main
// context of its own: connecting to a bus that does not answer holds that thread and nothing else.
// A reply can take as long as the portal likes: nothing waits for it, and a later answer replaces an
// earlier one. The thread holds the state, so a watch that ends while the thread still waits for
// the bus does not wait with it.
struct DesktopSettingsWatch::State {
    std::function<void()> changed;
    SessionBus session;  // the thread's own
    GMainContext* context = g_main_context_new();
    GCancellable* cancellable = g_cancellable_new();
    std::atomic<bool> stopping{false};
    // Touched on the watch's thread only.
    guint subscription = 0;
    GDBusConnection* subscribed_on = nullptr;
    int pending_rounds = 0;
    std::uint64_t rounds_begun = 0;
    std::uint64_t newest_applied = 0;
    // Set once the first round has been applied, or once there is nothing to hear (no bus), for a
    // caller waiting on it; `ended` once the thread is done with the state's callbacks.
    std::mutex answer_mutex;
    std::condition_variable answer_cv;
    bool answered = false;
    bool silent = false;
    bool listening = false;  // connected: from here answers may come
    bool ended = false;

    void mark(bool State::*flag) {
        {
            std::lock_guard lock(answer_mutex);
            this->*flag = true;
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
        g_main_context_unref(context);
        g_object_unref(cancellable);
    }

    void stop() {
        // A flag, the reads still out cancelled, and a wake-up: the loop may not have begun waiting
        // yet, and it ends once every cancelled read has come back.
        stopping = true;
        g_cancellable_cancel(cancellable);
        g_main_context_wakeup(context);
    }

    void run() {
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = stopping ? nullptr : session.connection();
        if (bus != nullptr && !stopping) {
            mark(&State::listening);
            // Only the portal's own signals count; the match follows the name to whichever process
            // owns it. The match rule goes out before the first reads, so the bus has it before the
            // portal answers them: a change after that answer is signalled.
            subscription = g_dbus_connection_signal_subscribe(
                bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, this, nullptr);
            // Held: at exit the session's may already be closed and replaced, and a subscription is
            // only known to the connection that made it.
            subscribed_on = G_DBUS_CONNECTION(g_object_ref(bus));
            begin_round();
            while (!stopping || pending_rounds > 0) g_main_context_iteration(context, TRUE);
            g_dbus_connection_signal_unsubscribe(subscribed_on, subscription);
            g_object_unref(subscribed_on);
        } else {
            mark(&State::silent);
        }
        g_main_context_pop_thread_default(context);
        mark(&State::ended);
    }

    // Asks for both settings; on the watch's thread, whose context then gets the replies.
    void begin_round() {
        if (stopping || subscribed_on == nullptr) return;
        auto* round = new Round{this, ++rounds_begun, 2, DesktopLook{}};
        ++pending_rounds;
        ask(subscribed_on, kAppearanceNamespace, kColorScheme, &State::on_scheme, round);
        ask(subscribed_on, kGnomeInterfaceNamespace, kEnableAnimations, &State::on_animations, round);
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
        self.mark(&State::answered);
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

DesktopSettingsWatch::DesktopSettingsWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

DesktopSettingsWatch::~DesktopSettingsWatch() {
    state_->stop();
    // A thread that listens is waited for (it ends at once), so that nothing is heard from it
    // afterwards; one that still waits for the bus to answer the connection is left, as it hears
    // nothing once it has it.
    std::unique_lock lock(state_->answer_mutex);
    state_->answer_cv.wait_for(lock, kStopWait, [this] { return state_->ended || !state_->listening; });
}

bool DesktopSettingsWatch::wait_for_first_answer(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(state_->answer_mutex);
    state_->answer_cv.wait_until(lock, until, [this] { return state_->answered || state_->silent; });
    return state_->answered;
}

std::unique_ptr<DesktopSettingsWatch> DesktopSettingsWatch::start(std::function<void()> changed,
                                                                  DesktopLook until_heard) {
    // Nothing to ask without a bus; whether one answers is the watch's thread's to find out.
    const std::string address = session_bus_address();
    if (address.empty() || g_str_has_prefix(address.c_str(), "autolaunch:")) return nullptr;
    auto state = std::make_shared<State>();
    state->changed = std::move(changed);
    // Until this watch's first answer the look is the one given, whatever an earlier watch heard.
    set_known_look(until_heard);
    try {
        std::thread([state] {
            pthread_setname_np(pthread_self(), "kestrune-theme");
            state->run();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<DesktopSettingsWatch>(new DesktopSettingsWatch(std::move(state)));
}

std::optional<bool> last_desktop_dark(const std::filesystem::path& data_folder) {
    const auto text = read_own_file(data_folder / kLastLookFile, 64);
    if (!text) return std::nullopt;
    if (*text == "dark\n") return true;
    if (*text == "light\n") return false;
    return std::nullopt;
}

void remember_desktop_dark(const std::filesystem::path& data_folder, bool dark) {
    if (last_desktop_dark(data_folder) == dark) return;
    (void)write_file_atomic(data_folder / kLastLookFile, dark ? "dark\n" : "light\n");
}

}  // namespace kestrune::platform
