#pragma once
// A private session bus for one test (a dbus-daemon of its own with a minimal configuration that
// activates nothing; DBUS_SESSION_BUS_ADDRESS points at it while it lives) with small stand-ins for the
// desktop's services: each serves one object under a well-known name and records every call; signals of the
// given interfaces are recorded too.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/companions/child_process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

inline bool have_dbus_daemon() {
    gchar* found = g_find_program_in_path("dbus-daemon");
    g_free(found);
    return found != nullptr;
}

class PrivateBus {
   public:
    // One recorded method call or signal.
    struct Message {
        std::string path, interface, member;
        std::shared_ptr<GVariant> body;  // the parameters tuple
        std::string text() const { return body ? print(body.get()) : std::string(); }
    };
    // Answers a call: with g_dbus_method_invocation_return_value or an error. An empty handler
    // answers with an empty reply.
    using Handler = std::function<void(GDBusConnection*, GDBusMethodInvocation*, const Message&)>;
    struct Service {
        std::string name, path, introspection_xml;
        Handler handler;
    };

    explicit PrivateBus(std::vector<Service> services = {}, std::vector<std::string> signal_interfaces = {}) {
        services_.reserve(services.size());  // registered objects point into it: it never grows again
        for (auto& service : services) services_.emplace_back(std::move(service));
        start_daemon();
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        static const GDBusInterfaceVTable vtable = {&PrivateBus::on_call, nullptr, nullptr, {}};
        for (auto& service : services_) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(service.introspection_xml.c_str(), nullptr);
            g_dbus_connection_register_object(connection_, service.path.c_str(), info->interfaces[0], &vtable,
                                              &service, nullptr, nullptr);
            g_dbus_node_info_unref(info);
        }
        for (const auto& interface : signal_interfaces) {
            g_dbus_connection_signal_subscribe(connection_, nullptr, interface.c_str(), nullptr, nullptr,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PrivateBus::on_signal,
                                               this, nullptr);
        }
        g_main_context_pop_thread_default(context_);
        for (auto& service : services_) {
            service.owner = this;
            call_bus("RequestName", g_variant_new("(su)", service.name.c_str(), 0u));
        }
        // A round trip after the match rules: the daemon has them before any test sends a signal.
        call_bus("GetId", nullptr);
        serving_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            while (!stopping_) g_main_context_iteration(context_, TRUE);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~PrivateBus() {
        resume();
        // A flag and a wake-up rather than quitting a main loop, which could come before it runs.
        stopping_ = true;
        g_main_context_wakeup(context_);
        serving_.join();
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_context_unref(context_);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Broadcasts a signal from the services' connection, so it comes from the owner of their names.
    // `parameters` is consumed when floating.
    bool emit_signal(const char* path, const char* interface, const char* member, GVariant* parameters) {
        return g_dbus_connection_emit_signal(connection_, nullptr, path, interface, member, parameters,
                                             nullptr) != FALSE;
    }

    // Stops the daemon (SIGSTOP) as a hung session bus is: it takes connections into its queue and
    // reads nothing; `resume` lets it go on (also done when the bus ends).
    void pause() {
        if (daemon_ > 0 && ::kill(daemon_, SIGSTOP) == 0) paused_ = true;
    }
    void resume() {
        if (paused_ && ::kill(daemon_, SIGCONT) == 0) paused_ = false;
    }
    const std::string& address() const { return address_; }

    // Everything recorded so far, oldest first.
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Waits (up to five seconds) until `count` messages are recorded, and returns them all.
    std::vector<Message> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return messages_.size() >= count; });
        return messages_;
    }

    static std::string print(GVariant* value) {
        gchar* text = g_variant_print(value, FALSE);
        std::string out(text);
        g_free(text);
        return out;
    }

   private:
    void start_daemon() {
        const auto config = dir_ / "session.conf";
        std::FILE* out = std::fopen(config.c_str(), "w");
        std::fprintf(out,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=%s</listen>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                     dir_.path().c_str());
        std::fclose(out);
        platform::SpawnOptions options;
        options.search_path = true;
        options.input = platform::ChildStream::null;
        options.output = platform::ChildStream::pipe;
        options.errors = platform::ChildStream::null;
        auto child = platform::spawn_child(
            "dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--print-address=1"}, options);
        if (!child) return;
        daemon_ = child->pid;
        char buffer[512];
        ssize_t n = 0;
        while (address_.find('\n') == std::string::npos &&
               (n = ::read(child->output_fd, buffer, sizeof buffer)) > 0)
            address_.append(buffer, static_cast<std::size_t>(n));
        ::close(child->output_fd);
        if (const auto end = address_.find('\n'); end != std::string::npos) address_.resize(end);
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    void record(Message message) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        }
        changed_.notify_all();
    }
    void call_bus(const char* method, GVariant* parameters) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    }
    static std::shared_ptr<GVariant> keep(GVariant* value) {
        if (value == nullptr) return nullptr;
        return std::shared_ptr<GVariant>(g_variant_ref(value), g_variant_unref);
    }
    static void on_call(GDBusConnection* connection, const gchar*, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto& service = *static_cast<ServiceEntry*>(data);
        Message message{path, interface, method, keep(parameters)};
        service.owner->record(message);
        if (service.handler) {
            service.handler(connection, invocation, message);
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
    static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                          const gchar* member, GVariant* parameters, gpointer self) {
        static_cast<PrivateBus*>(self)->record(Message{path, interface, member, keep(parameters)});
    }

    struct ServiceEntry : Service {
        ServiceEntry(Service s) : Service(std::move(s)) {}
        PrivateBus* owner = nullptr;
    };
    std::vector<ServiceEntry> services_;
    TempDir dir_{"kestrune-bus"};
    pid_t daemon_ = -1;
    bool paused_ = false;
    std::string address_;
    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread serving_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
};

// Runs `work` on the calling stand-in's thread after `ms` milliseconds: a handler that answers late
// answers through it, leaving the stand-ins free to take other calls meanwhile.
inline void run_later(guint ms, std::function<void()> work) {
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(
        source,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
}

// Counts the calls a waiting caller makes to keep its window drawing, and the longest time between
// two of them (or from the start, or to `stop`): how long the window would have stood still.
struct MeanwhileTicks {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), last = start;
    std::chrono::steady_clock::duration longest{};
    int count = 0;
    void operator()() {
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - last);
        last = now;
        ++count;
    }
    // Ends the count when the caller returns; the time since the start.
    std::chrono::milliseconds stop() {
        operator()();
        --count;
        return std::chrono::duration_cast<std::chrono::milliseconds>(last - start);
    }
    long longest_ms() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count());
    }
};

// The interfaces of the stand-in file manager and notification server that several tests serve.
inline constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";
inline constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method></interface></node>";

// The object path of the Request a portal's method makes: the caller's unique name without its
// colon, dots as underscores, and the handle_token of its options (the body's third value).
inline std::string portal_request_path(GDBusMethodInvocation* call, const PrivateBus::Message& m) {
    GVariant* options = g_variant_get_child_value(m.body.get(), 2);
    const gchar* token = nullptr;
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string sender = g_dbus_method_invocation_get_sender(call) + 1;
    for (char& c : sender) c = c == '.' ? '_' : c;
    std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + (token ? token : "none");
    g_variant_unref(options);
    return path;
}

inline constexpr const char* kFileChooserXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// A FileChooser portal that answers every request with `code` and these URIs: at once, or the call
// and its answer after `late_ms` (a busy portal). Each request's object counts the Close calls it
// hears in `closes`. With `picks` false the call is answered but the user never picks: no answer
// comes until the request is closed.
inline PrivateBus::Service file_chooser_portal(
    guint32 code, std::vector<std::string> uris, guint late_ms = 0,
    std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0), bool picks = true) {
    return {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kFileChooserXml,
            [code, uris, late_ms, closes, picks](GDBusConnection* connection, GDBusMethodInvocation* call,
                                                 const PrivateBus::Message& m) {
                const std::string handle = portal_request_path(call, m);
                static const GDBusInterfaceVTable request_vtable = {
                    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer data) {
                        ++*static_cast<std::atomic<int>*>(data);
                        g_dbus_method_invocation_return_value(invocation, nullptr);
                    },
                    nullptr,
                    nullptr,
                    {}};
                GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
                    "<node><interface name='org.freedesktop.portal.Request'><method name='Close'/>"
                    "</interface></node>",
                    nullptr);
                g_dbus_connection_register_object(connection, handle.c_str(), info->interfaces[0],
                                                  &request_vtable, closes.get(), nullptr, nullptr);
                g_dbus_node_info_unref(info);
                const std::string destination = g_dbus_method_invocation_get_sender(call);
                auto answer = [connection, call, code, uris, handle, destination, picks] {
                    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", handle.c_str()));
                    if (!picks) return;
                    GVariantBuilder list;
                    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
                    for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
                    GVariantBuilder results;
                    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
                    g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&list));
                    g_dbus_connection_emit_signal(connection, destination.c_str(), handle.c_str(),
                                                  "org.freedesktop.portal.Request", "Response",
                                                  g_variant_new("(ua{sv})", code, &results), nullptr);
                };
                if (late_ms == 0) {
                    answer();
                } else {
                    run_later(late_ms, answer);
                }
            }};
}

}  // namespace kestrune::testing
