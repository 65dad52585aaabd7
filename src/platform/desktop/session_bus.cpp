// The one session-bus connection, opened when first needed and never by autolaunch.
#include "platform/desktop/session_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/threads.hpp"

namespace kestrune::platform {

// One try at connecting, shared by the session and the thread that makes it: a session that ends
// first leaves the connection for the thread to drop.
struct SessionBus::Attempt {
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    bool abandoned = false;
    GDBusConnection* bus = nullptr;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// One harmless question to the bus, asked from a thread of its own that waits for the answer as
// long as it takes: a late answer is what tells a hung bus has come back.
struct SessionBus::Probe {
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    bool alive = false;                         // the daemon answered the question itself, not with an error
    const GDBusConnection* asked_on = nullptr;  // compared only: the connection it went to
    std::chrono::steady_clock::time_point asked_at;
};

namespace {

constexpr std::chrono::milliseconds kMeanwhileEvery{30};

// Waits under `lock` until `done` holds or `deadline` passes, running `meanwhile` without the lock
// about every 30 ms. True when `done` holds.
template <typename Done>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Done done,
                std::chrono::steady_clock::time_point deadline, const std::function<void()>& meanwhile) {
    for (;;) {
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kMeanwhileEvery);
        if (cv.wait_for(lock, slice, done)) return true;
        if (meanwhile) {
            lock.unlock();
            meanwhile();
            lock.lock();
        }
    }
}

// Addresses that failed once in this process. A bus does not appear at an address that had none
// while the program runs, and asking again costs a connection attempt (or, through GLib's own
// lookup, a dbus-launch) every time.
std::mutex absent_mutex;
std::set<std::string> absent_addresses;

bool known_absent(const std::string& address) {
    std::lock_guard lock(absent_mutex);
    return absent_addresses.contains(address);
}

void remember_absent(const std::string& address) {
    std::lock_guard lock(absent_mutex);
    absent_addresses.insert(address);
}

GDBusConnection* open_session_bus(const std::string& address) {
    if (address.empty() || g_str_has_prefix(address.c_str(), "autolaunch:") || known_absent(address))
        return nullptr;
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (bus == nullptr) {
        remember_absent(address);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// Closes without waiting: a bus that stopped answering (a stopped daemon whose socket is full) would
// hold a closing write, and so the thread that waited for it, for as long as it stays stopped.
void drop(GDBusConnection* bus) {
    if (bus == nullptr) return;
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace

std::string session_bus_address() {
    if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set != nullptr && set[0] != '\0') return set;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) return {};
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

SessionBus::~SessionBus() {
    if (!attempt_) return;
    GDBusConnection* bus = nullptr;
    {
        std::lock_guard lock(attempt_->mutex);
        if (!attempt_->answered) {
            attempt_->abandoned = true;  // the thread drops what it gets
            return;
        }
        bus = std::exchange(attempt_->bus, nullptr);
    }
    drop(bus);
}

std::shared_ptr<SessionBus::Attempt> SessionBus::attempt() {
    if (attempt_) {
        std::unique_lock lock(attempt_->mutex);
        if (!attempt_->answered || attempt_->bus == nullptr || !g_dbus_connection_is_closed(attempt_->bus))
            return attempt_;
        GDBusConnection* closed = std::exchange(attempt_->bus, nullptr);
        lock.unlock();
        g_object_unref(closed);
    }
    auto fresh = std::make_shared<Attempt>();
    const std::string address = session_bus_address();
    if (address.empty() || known_absent(address)) {
        fresh->answered = true;  // nothing to try: answered at once, without a thread
    } else {
        std::thread([fresh, address] {
            GDBusConnection* bus = open_session_bus(address);
            std::unique_lock lock(fresh->mutex);
            if (fresh->abandoned) {
                lock.unlock();
                drop(bus);
                return;
            }
            fresh->bus = bus;
            fresh->answered = true;
            fresh->answered_cv.notify_all();
        }).detach();
    }
    attempt_ = fresh;
    return attempt_;
}

GDBusConnection* SessionBus::connection() {
    auto current = attempt();
    std::unique_lock lock(current->mutex);
    current->answered_cv.wait(lock, [&] { return current->answered; });
    return current->bus;
}

GDBusConnection* SessionBus::connection_within(std::chrono::milliseconds limit) {
    auto current = attempt();
    std::unique_lock lock(current->mutex);
    current->answered_cv.wait_for(lock, limit, [&] { return current->answered; });
    return current->answered ? current->bus : nullptr;
}

void run_context_until(GMainContext* context, const std::function<bool()>& done,
                       const std::function<void()>& meanwhile) {
    while (!done()) {
        GSource* tick = g_timeout_source_new(static_cast<guint>(kMeanwhileEvery.count()));
        g_source_set_callback(
            tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
        if (!done() && meanwhile) meanwhile();
    }
}

BusReply call_with_meanwhile(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                             const char* method, GVariant* parameters, const GVariantType* reply_type,
                             int timeout_ms, const std::function<void()>& meanwhile) {
    struct Call {
        bool done = false;
        BusReply answer;
    } call;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_dbus_connection_call(
        bus, name, path, interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& call = *static_cast<Call*>(data);
            GError* error = nullptr;
            call.answer.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            call.answer.timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            g_clear_error(&error);
            call.done = true;
        },
        &call);
    g_main_context_pop_thread_default(context);
    // The call's own timeout ends the wait: its callback always runs, so `call` outlives it.
    run_context_until(
        context, [&] { return call.done; }, meanwhile);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
    return call.answer;
}

GDBusConnection* SessionBus::answering_connection(std::chrono::milliseconds limit,
                                                  const std::function<void()>& meanwhile) {
    using Clock = std::chrono::steady_clock;
    auto current = attempt();
    GDBusConnection* bus = nullptr;
    {
        // An attempt that has been under way past the limit already (started with the window) is
        // not waited for again.
        std::unique_lock lock(current->mutex);
        if (!wait_until(
                lock, current->answered_cv, [&] { return current->answered; }, current->started + limit,
                meanwhile))
            return nullptr;
        bus = current->bus;
    }
    if (bus == nullptr) return nullptr;

    std::shared_ptr<Probe> probe = probe_;
    if (probe) {
        std::lock_guard lock(probe->mutex);
        // A question still open on this connection is waited for only to its own limit: past it the
        // bus is taken as hung, and no second question piles up behind the first.
        if (probe->asked_on != bus || probe->answered) {
            probe.reset();
        } else if (Clock::now() - probe->asked_at >= limit) {
            return nullptr;
        }
    }
    if (!probe) {
        probe = std::make_shared<Probe>();
        probe->asked_on = bus;
        probe->asked_at = Clock::now();
        g_object_ref(bus);
        const bool started = spawn_detached("kestrune-busping", std::size_t{256} << 10, [probe, bus] {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping",
                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
            g_clear_error(&error);
            if (reply != nullptr) g_variant_unref(reply);
            {
                std::lock_guard lock(probe->mutex);
                probe->alive = reply != nullptr;
                probe->answered = true;
            }
            probe->answered_cv.notify_all();
            g_object_unref(bus);
        });
        if (!started) {
            g_object_unref(bus);
            return nullptr;
        }
        probe_ = probe;
    }
    std::unique_lock lock(probe->mutex);
    if (!wait_until(
            lock, probe->answered_cv, [&] { return probe->answered; }, probe->asked_at + limit, meanwhile))
        return nullptr;
    return probe->alive ? bus : nullptr;
}

}  // namespace kestrune::platform
