// Handing work to the desktop: the browser, the file manager, notifications, launcher progress.
#include "platform/desktop/desktop_shell.hpp"

#include <gio/gio.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include "base/threads.hpp"
#include "platform/companions/child_process.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kFileManagerTimeoutMs = 3000;
constexpr int kNotifyTimeoutMs = 1000;
constexpr const char* kLauncherPath = "/com/canonical/unity/launcherentry/kestrune";

// Launchers know the program by the name of its desktop file.
std::string launcher_app_uri() { return "application://" + std::string(kDesktopEntryId) + ".desktop"; }

bool run_xdg_open(const std::string& argument) {
    SpawnOptions options;
    options.search_path = true;
    options.input = ChildStream::null;
    options.new_session = true;
    auto child = spawn_child("xdg-open", {argument}, options);
    if (!child) return false;
    reap_in_background(child->pid);
    return true;
}

// A file: URI of the path's bytes, percent-encoded as needed; nothing for a relative path.
std::optional<std::string> file_uri(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) return std::nullopt;
    std::string out(uri);
    g_free(uri);
    return out;
}

// Whether the file manager was asked to show the files. A call it has not answered in time is
// taken as asked: it may still show them, and opening the folder too would show it twice.
bool show_items(GDBusConnection* bus, const std::vector<std::string>& uris,
                const std::function<void()>& meanwhile) {
    if (bus == nullptr) return false;
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
    const BusReply answer = call_with_meanwhile(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &list, ""), nullptr, kFileManagerTimeoutMs, meanwhile);
    if (answer.reply != nullptr) g_variant_unref(answer.reply);
    return answer.reply != nullptr || answer.timed_out;
}

}  // namespace

bool is_web_address(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

bool open_web_address(std::string_view url) {
    if (!is_web_address(url)) return false;
    return run_xdg_open(std::string(url));
}

bool open_folder(const fs::path& folder) { return run_xdg_open(folder.native()); }

bool open_folder_checked(const fs::path& folder, std::chrono::milliseconds limit,
                         const std::function<void()>& meanwhile) {
    SpawnOptions options;
    options.search_path = true;
    options.input = ChildStream::null;
    options.new_session = true;
    auto child = spawn_child("xdg-open", {folder.native()}, options);
    if (!child) return false;
    // xdg-open answers at once when nothing handles folders; with a handler it either hands over
    // and ends well or runs the file manager itself, which is taken as opened once the limit passes.
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = wait_for_end(child->pid, milliseconds(0));
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (meanwhile) meanwhile();
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        ended = wait_for_end(child->pid, std::clamp(left, milliseconds(0), milliseconds(30)));
    }
    if (!ended) {
        reap_in_background(child->pid);
        return true;
    }
    int status = 0;
    pid_t got = -1;
    do {
        got = waitpid(child->pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != child->pid) return true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool show_in_folder(SessionBus& bus, const std::vector<fs::path>& paths, std::chrono::milliseconds limit,
                    const std::function<void()>& meanwhile) {
    bool shown = true;
    std::map<fs::path, std::vector<std::string>> groups;  // path order compares component by component
    for (const auto& path : paths) {
        if (!path.is_absolute() || !path.has_relative_path()) continue;
        const auto uri = file_uri(path);
        if (!uri) continue;
        groups[path.parent_path()].push_back(*uri);
    }
    for (const auto& [folder, uris] : groups) {
        // A bus that does not answer at once (stopped, hung) is passed over for xdg-open, and is not
        // sent the request: it would show the folder a second time when it resumes.
        GDBusConnection* connection = bus.answering_connection(std::min(limit, kBusAnswerLimit), meanwhile);
        if (!show_items(connection, uris, meanwhile) && !open_folder_checked(folder, limit, meanwhile))
            shown = false;
    }
    return shown;
}

std::string escape_xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void show_notification(SessionBus& bus, std::string_view title, std::string_view body,
                       const std::optional<fs::path>& icon) {
    GDBusConnection* connection = bus.connection();
    if (connection == nullptr) return;
    // D-Bus strings must be UTF-8; a text that is not is shown with replacement characters.
    gchar* summary = g_utf8_make_valid(std::string(title).c_str(), -1);
    gchar* text = g_utf8_make_valid(escape_xml_text(body).c_str(), -1);
    std::string icon_uri;
    std::error_code ec;
    if (icon && fs::is_regular_file(*icon, ec)) icon_uri = file_uri(*icon).value_or("");
    const std::string entry(kDesktopEntryId);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(entry.c_str()));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Kestrune", 0u, icon_uri.c_str(), summary, text, nullptr, &hints,
                      -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (reply != nullptr) g_variant_unref(reply);
    g_free(summary);
    g_free(text);
}

double launcher_fraction(double progress) {
    if (std::isnan(progress)) return 0.0;
    const double clamped = std::fmin(std::fmax(progress, 0.0), 1.0);
    return std::trunc(clamped * 1000.0) / 1000.0;
}

void set_launcher_progress(SessionBus& bus, std::optional<double> progress) {
    GDBusConnection* connection = bus.connection();
    if (connection == nullptr) return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (progress)
        g_variant_builder_add(&properties, "{sv}", "progress",
                              g_variant_new_double(launcher_fraction(*progress)));
    g_variant_builder_add(&properties, "{sv}", "progress-visible",
                          g_variant_new_boolean(progress.has_value()));
    const std::string uri = launcher_app_uri();
    g_dbus_connection_emit_signal(connection, nullptr, kLauncherPath, "com.canonical.Unity.LauncherEntry",
                                  "Update", g_variant_new("(sa{sv})", uri.c_str(), &properties), nullptr);
    // Sent before the next one is made: a bus that takes nothing holds this thread, not a growing
    // queue of updates.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

struct DesktopOutbox::State : std::enable_shared_from_this<DesktopOutbox::State> {
    struct Progress {
        std::optional<double> value;
    };
    struct Notification {
        std::string title, body;
        std::optional<fs::path> icon;
    };
    using Item = std::variant<Progress, Notification>;
    static constexpr std::size_t kMostNotifications = 8;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> items;
    bool running = false;  // a thread takes the items
    bool ended = false;    // the outbox is gone: the thread ends once it has sent what it holds

    // Touched by the sending thread only.
    SessionBus bus;

    void post(Item item) {
        {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<Progress>(item) && !items.empty() &&
                std::holds_alternative<Progress>(items.back())) {
                items.back() = std::move(item);  // only the newest progress is worth sending
            } else {
                items.push_back(std::move(item));
            }
            if (std::holds_alternative<Notification>(items.back())) {
                const auto notifications = std::count_if(items.begin(), items.end(), [](const Item& i) {
                    return std::holds_alternative<Notification>(i);
                });
                if (static_cast<std::size_t>(notifications) > kMostNotifications) {
                    items.erase(std::find_if(items.begin(), items.end(), [](const Item& i) {
                        return std::holds_alternative<Notification>(i);
                    }));
                }
            }
            if (!running) running = start_thread();
            if (!running) items.clear();  // no thread: nothing is sent, as without a bus
        }
        wake.notify_one();
    }

    // Under `mutex`.
    bool start_thread();
};

bool DesktopOutbox::State::start_thread() {
    // The thread holds the state: the outbox may go while the thread waits on the bus.
    return spawn_detached("kestrune-desktop", std::size_t{1} << 20, [self = shared_from_this()] {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(self->mutex);
                self->wake.wait(lock, [&] { return !self->items.empty() || self->ended; });
                if (self->items.empty()) return;
                item = std::move(self->items.front());
                self->items.pop_front();
            }
            if (auto* progress = std::get_if<Progress>(&item)) {
                kestrune::platform::set_launcher_progress(self->bus, progress->value);
            } else if (auto* note = std::get_if<Notification>(&item)) {
                kestrune::platform::show_notification(self->bus, note->title, note->body, note->icon);
            }
        }
    });
}

DesktopOutbox::DesktopOutbox() : state_(std::make_shared<State>()) {}

DesktopOutbox::~DesktopOutbox() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
    }
    state_->wake.notify_one();
}

void DesktopOutbox::set_launcher_progress(std::optional<double> progress) {
    state_->post(State::Progress{progress});
}

void DesktopOutbox::show_notification(std::string title, std::string body, std::optional<fs::path> icon) {
    state_->post(State::Notification{std::move(title), std::move(body), std::move(icon)});
}

}  // namespace kestrune::platform
