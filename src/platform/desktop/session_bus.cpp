// The one session-bus connection, opened when first needed and never by autolaunch.
#include "platform/desktop/session_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace kestrune::platform {

// One try at connecting, shared by the session and the thread that makes it: a session that ends
// first leaves the connection for the thread to drop.
struct SessionBus::Attempt {
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    bool abandoned = false;
    GDBusConnection* bus = nullptr;
};

namespace {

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

}  // namespace kestrune::platform
