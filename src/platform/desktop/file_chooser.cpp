// The desktop's file dialogs: the FileChooser portal, else zenity.
#include "platform/desktop/file_chooser.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <optional>

#include "platform/companions/child_process.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kWhileOpenMs = 30;
constexpr std::size_t kMaxZenityOutput = 4u << 20;

// ---- Dialogs open now, and their end with the program ----

// Counts the calls of `end_open_dialogs`: a dialog that sees it change from what it was when the
// dialog began is ended.
std::atomic<unsigned> g_ends{0};
// The process groups of the zenity dialogs running now (0: a free slot). Read by a signal handler,
// so they are lock-free atomics and never grow.
std::array<std::atomic<pid_t>, 8> g_zenity_groups{};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

bool ended_since(unsigned ends) { return g_ends.load() != ends; }

// Registers a running zenity's group; false when every slot is taken (it is then ended only by the
// signal at the program's end).
bool keep_zenity_group(pid_t group) {
    for (auto& slot : g_zenity_groups) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, group)) return true;
    }
    return false;
}

// Called before the group's leader is reaped, so a signal never reaches a group id given anew.
void forget_zenity_group(pid_t group) {
    for (auto& slot : g_zenity_groups) {
        pid_t kept = group;
        if (slot.compare_exchange_strong(kept, 0)) return;
    }
}

// ---- The portal ----

// Whether the portal has answered; the answer's code and results.
struct PortalAnswer {
    bool done = false;
    guint32 code = 2;
    GVariant* results = nullptr;  // owned
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto& answer = *static_cast<PortalAnswer*>(data);
    if (answer.done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    g_variant_get(parameters, "(u@a{sv})", &answer.code, &answer.results);
    answer.done = true;
}

void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto& answer = *static_cast<PortalAnswer*>(data);
    if (answer.done) return;
    answer.code = 1;  // a portal that went away cannot answer: taken as cancelled
    answer.done = true;
}

std::string next_token() {
    static std::atomic<unsigned> counter{0};
    return "kestrune" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
}

// "/org/freedesktop/portal/desktop/request/{sender}/{token}", the sender's unique name without its
// ":" and with "." as "_".
std::string request_path(GDBusConnection* bus, const std::string& token) {
    const char* unique = g_dbus_connection_get_unique_name(bus);
    std::string sender = unique != nullptr ? unique : "";
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

GVariant* filter_variant(const FileFilter& filter) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    for (const auto& pattern : filter.patterns) g_variant_builder_add(&patterns, "(us)", 0u, pattern.c_str());
    return g_variant_new("(sa(us))", filter.name.c_str(), &patterns);
}

GVariant* portal_options(const ChooserRequest& request, const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (!request.accept_label.empty())
        g_variant_builder_add(&options, "{sv}", "accept_label",
                              g_variant_new_string(request.accept_label.c_str()));
    const bool several = request.mode == ChooserMode::open_files || request.mode == ChooserMode::open_folders;
    if (several) g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    if (request.mode == ChooserMode::open_folders)
        g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    if (!request.filters.empty()) {
        GVariantBuilder filters;
        g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
        for (const auto& filter : request.filters)
            g_variant_builder_add_value(&filters, filter_variant(filter));
        g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
        g_variant_builder_add(&options, "{sv}", "current_filter", filter_variant(request.filters.front()));
    }
    if (request.mode == ChooserMode::save_file && !request.current_name.empty())
        g_variant_builder_add(&options, "{sv}", "current_name",
                              g_variant_new_string(request.current_name.c_str()));
    if (!request.current_folder.empty())
        g_variant_builder_add(&options, "{sv}", "current_folder",
                              g_variant_new_bytestring(request.current_folder.c_str()));
    return g_variant_builder_end(&options);
}

std::vector<fs::path> paths_of(GVariant* results) {
    std::vector<fs::path> paths;
    if (results == nullptr) return paths;
    GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE("as"));
    if (uris == nullptr) return paths;
    GVariantIter iter;
    g_variant_iter_init(&iter, uris);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(&iter, "&s", &uri)) {
        gchar* name = g_filename_from_uri(uri, nullptr, nullptr);  // local files only; bytes as they are
        if (name == nullptr) continue;
        paths.emplace_back(name);
        g_free(name);
    }
    g_variant_unref(uris);
    return paths;
}

void close_request(GDBusConnection* bus, const std::string& path) {
    g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", path.c_str(),
                           "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The method call's answer.
struct PortalCall {
    bool done = false;
    GVariant* reply = nullptr;  // owned; null on an error
};

// The portal's answer; nothing when the portal cannot show a dialog (it is not there, its call
// failed, it answered that it could not, or the bus closed before it replied), so zenity may ask.
// Once the portal took the request, it is waited for without a limit: its dialog may be slow to
// come (a busy portal answers the call itself late) and the user slow to pick. A dialog ended by
// `end_open_dialogs` (the call since `ends`) is closed and answers as cancelled.
// Nothing here waits on the bus without `while_open` running: the call and its answer come through
// a context of their own.
std::optional<std::vector<fs::path>> ask_portal(GDBusConnection* bus, const ChooserRequest& request,
                                                const std::function<void()>& while_open, unsigned ends) {
    const std::string token = next_token();
    std::string path = request_path(bus, token);
    PortalAnswer answer;
    PortalCall call;
    GCancellable* cancellable = g_cancellable_new();
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Subscribed before the call (the match rule reaches the bus first): the answer may come
    // before the call returns, and then waits in `context` until the reply is in.
    guint subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
    const bool save = request.mode == ChooserMode::save_file;
    // No timeout: a call given up on could still show its dialog, whose answer nobody would hear.
    g_dbus_connection_call(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.FileChooser", save ? "SaveFile" : "OpenFile",
        g_variant_new("(ss@a{sv})", request.parent_window.c_str(), request.title.c_str(),
                      portal_options(request, token)),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& call = *static_cast<PortalCall*>(data);
            call.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            call.done = true;
        },
        &call);
    g_main_context_pop_thread_default(context);
    // The call's callback always runs (a cancelled call's too), so `call` outlives it.
    run_context_until(
        context, [&] { return call.done || ended_since(ends) || g_dbus_connection_is_closed(bus); },
        while_open);
    if (!call.done) {
        g_cancellable_cancel(cancellable);
        run_context_until(context, [&] { return call.done; }, {});
    }

    std::optional<std::vector<fs::path>> out;
    guint watch = 0;
    if (call.reply != nullptr) {
        const gchar* handle = nullptr;
        g_variant_get(call.reply, "(&o)", &handle);
        if (path != handle) {
            // An older portal picks its own path; its answer cannot have come yet.
            path = handle;
            g_main_context_push_thread_default(context);
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            subscription = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
                path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &answer, nullptr);
            g_main_context_pop_thread_default(context);
        }
        g_variant_unref(call.reply);
        // Watched only now that the portal answered the call (which may have started it): a portal
        // that goes away mid-dialog never answers.
        g_main_context_push_thread_default(context);
        watch = g_bus_watch_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                               G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_portal_vanished,
                                               &answer, nullptr);
        g_main_context_pop_thread_default(context);
        run_context_until(
            context, [&] { return answer.done || g_dbus_connection_is_closed(bus) || ended_since(ends); },
            while_open);
        if (answer.done && answer.code == 0) out = paths_of(answer.results);
        if (answer.done && answer.code == 1) out = std::vector<fs::path>{};
        if (!answer.done) out = std::vector<fs::path>{};  // the bus went away mid-dialog, or the program ends
        // Code 2: the portal could not show its dialog, so zenity may still ask.
    }
    if (ended_since(ends)) {
        // The program ends: a dialog the portal shows, or is still to show, goes with it.
        if (!answer.done && !g_dbus_connection_is_closed(bus)) close_request(bus, path);
        out = std::vector<fs::path>{};
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (watch != 0) g_bus_unwatch_name(watch);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
    g_object_unref(cancellable);
    if (answer.results != nullptr) g_variant_unref(answer.results);
    return out;
}

// ---- zenity ----

std::vector<std::string> zenity_arguments(const ChooserRequest& request) {
    std::vector<std::string> args = {"--file-selection", "--title=" + request.title};
    switch (request.mode) {
        case ChooserMode::open_files: args.insert(args.end(), {"--multiple", "--separator=\n"}); break;
        case ChooserMode::open_folders:
            args.insert(args.end(), {"--directory", "--multiple", "--separator=\n"});
            break;
        case ChooserMode::open_file: break;
        case ChooserMode::save_file: args.insert(args.end(), {"--save", "--confirm-overwrite"}); break;
    }
    if (!request.current_folder.empty() || !request.current_name.empty()) {
        // A folder ends in "/" so that zenity opens it rather than proposing its name.
        std::string start = request.current_folder.native();
        if (!start.empty() && start.back() != '/') start.push_back('/');
        args.push_back("--filename=" + start + request.current_name);
    }
    for (const auto& filter : request.filters) {
        std::string text = "--file-filter=" + filter.name + " |";
        for (const auto& pattern : filter.patterns) text += " " + pattern;
        args.push_back(std::move(text));
    }
    return args;
}

// What zenity is started with when the session bus did not answer: an address that fails at once
// (GDBus and libdbus know no "disabled" transport), so that GTK and GLib, which would otherwise
// wait on the bus before the dialog shows, do without it; and GIO's local file system and mount
// list, which need no bus at all. Picking a local file needs none of what is lost.
const std::vector<std::string>& environment_without_bus() {
    static const std::vector<std::string> environment = {
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
        "GIO_USE_VFS=local",
        "GIO_USE_VOLUME_MONITOR=unix",
    };
    return environment;
}

// The paths zenity printed, one a line; empty when it was cancelled (exit code 1) or ended by
// `end_open_dialogs` (the call since `ends`); none when it could not be started or failed
// otherwise, so no dialog was shown. A path holding a line break cannot come back through zenity.
std::optional<std::vector<fs::path>> ask_zenity(const ChooserRequest& request, bool with_bus,
                                                const std::function<void()>& while_open, unsigned ends) {
    SpawnOptions options;
    options.search_path = true;
    options.input = ChildStream::null;
    options.output = ChildStream::pipe;
    options.errors = ChildStream::null;
    // A group of its own, which the program's end signals; and the signal at the program's end as
    // well, should that end come without a word (a crash, SIGKILL).
    options.own_process_group = true;
    options.end_with_parent = true;
    if (!with_bus) options.environment = environment_without_bus();
    auto child = spawn_child("zenity", zenity_arguments(request), options);
    if (!child) return std::nullopt;
    const bool kept = keep_zenity_group(child->pid);
    bool told_to_end = false;
    std::string output;
    bool overflow = false;
    for (;;) {
        if (!told_to_end && ended_since(ends)) {
            // Ended before it was kept, or while it was not: told here.
            ::kill(-child->pid, SIGTERM);
            told_to_end = true;
        }
        pollfd readable{child->output_fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, kWhileOpenMs);
        if (ready == 0) {
            if (while_open) while_open();
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(child->output_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() + static_cast<std::size_t>(n) > kMaxZenityOutput) {
            overflow = true;
            continue;  // drained, never kept
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(child->output_fd);
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (kept) forget_zenity_group(child->pid);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 1 is the user's cancel and a signal ends a dialog that was shown; any other failure (zenity's
    // own error code, a display it could not open) means no dialog came up.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1) return std::nullopt;
    if (overflow || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::vector<fs::path>{};
    std::vector<fs::path> paths;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (end > start) paths.emplace_back(output.substr(start, end - start));
        start = end + 1;
    }
    const bool one = request.mode == ChooserMode::open_file || request.mode == ChooserMode::save_file;
    if (one && paths.size() > 1) paths.resize(1);
    return paths;
}

void add_default_extension(std::vector<fs::path>& paths, const std::string& extension) {
    if (extension.empty() || paths.size() != 1 || paths.front().has_extension()) return;
    fs::path with = paths.front();
    with += "." + extension;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(with, ec))) paths.front() = std::move(with);
}

}  // namespace

std::optional<std::vector<fs::path>> choose_files(SessionBus& bus, const ChooserRequest& request,
                                                  const std::function<void()>& while_open) {
    const unsigned ends = g_ends.load();
    // A bus that does not answer at once (stopped, hung) is passed over for zenity, and is not sent
    // the request: it would show a second dialog when it resumes.
    GDBusConnection* connection = bus.answering_connection(kBusAnswerLimit, while_open);
    if (ended_since(ends)) return std::vector<fs::path>{};
    std::optional<std::vector<fs::path>> paths;
    if (connection != nullptr) paths = ask_portal(connection, request, while_open, ends);
    if (!paths) {
        const bool bus_answers = connection != nullptr && !g_dbus_connection_is_closed(connection);
        paths = ask_zenity(request, bus_answers, while_open, ends);
    }
    if (paths && request.mode == ChooserMode::save_file)
        add_default_extension(*paths, request.default_extension);
    return paths;
}

void end_open_dialogs() {
    g_ends.fetch_add(1);
    for (auto& slot : g_zenity_groups) {
        const pid_t group = slot.load();
        if (group > 0) ::kill(-group, SIGTERM);
    }
}

}  // namespace kestrune::platform
