#pragma once
// One window per user. The first windowed launch holds an exclusive lock on a file in the user's
// runtime folder for its whole life; once its window exists it listens on a Unix socket beside it.
// A later launch finds the lock taken, hands its work to the window over the socket and ends.
//
// A hand-over is one message per connection: a four-letter code (its ASCII letters in order), the
// payload's length as a little-endian u32, then the payload. The window answers one byte: 1 when it
// took the message, 0 when it refused it (it is closing, or did not know the code). A refusal is
// no hand-over: the sender's request is still its own. A window that took the message while the
// window manager has not shown it yet adds a second byte, 1, in the same write (a sender that reads
// one byte only is not misled). Both ends accept only a peer of their own user id.
//   "KROP" open paths: the paths' bytes joined by NUL (none at the end); an empty list is empty.
//   "KRST" show the settings page: no payload.
//   "KRCL" close the window as its close button would (the uninstaller): no payload.
//   "KRAC" the launcher's activation: the Wayland token, NUL, the X11 startup id (either may be
//          empty); sent before the launch's own request, so the window may come forward with it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune::platform {

struct InstanceEndpoint {
    std::filesystem::path lock_path;
    std::filesystem::path socket_path;
    bool operator==(const InstanceEndpoint&) const = default;
};

// "kestrune.lock" and "kestrune.sock" in $XDG_RUNTIME_DIR when that is an absolute path to a folder
// (not a link) of this user closed to others; else in "kestrune-<host>" in the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache), which no other user can take first; else in /tmp/kestrune-<uid>.
// The fallback folders are made with mode 0700 and refused on the same terms. Nothing when no such
// folder can be had or the socket path is too long for a socket.
std::optional<InstanceEndpoint> instance_endpoint();
// The two files in a given folder; nothing when the socket path is too long.
std::optional<InstanceEndpoint> instance_endpoint_in(const std::filesystem::path& folder);

// The first launch's hold on the lock file; released when the process ends (or this is dropped).
class InstanceLock {
   public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

   private:
    int fd_;
};

// The lock for the first launch; nothing for a second launch, and nothing when the lock file
// cannot be opened or locked.
std::optional<InstanceLock> acquire_instance_mutex(const InstanceEndpoint& endpoint);

// The same, telling a second launch (another process holds the lock) from a failure (the lock file
// cannot be opened or locked), which is no second launch.
struct InstanceLockAttempt {
    std::optional<InstanceLock> lock;
    bool taken = false;
    std::error_code error;
};
InstanceLockAttempt try_instance_lock(const InstanceEndpoint& endpoint);

// Removes the lock's file, and the socket file a window that ended without its close left, once no
// window holds the lock: asked again every 50 ms up to `wait` while one does (a window asked to
// close ends a moment after it stopped listening). Only files of this user's are removed, never
// through a link. True when no lock file is left.
bool remove_instance_files(const InstanceEndpoint& endpoint, std::chrono::milliseconds wait);

inline constexpr std::uint32_t kOpenPathsCode = 0x4B524F50;     // "KROP"
inline constexpr std::uint32_t kShowSettingsCode = 0x4B525354;  // "KRST"
inline constexpr std::uint32_t kCloseCode = 0x4B52434C;         // "KRCL"
inline constexpr std::uint32_t kActivationCode = 0x4B524143;    // "KRAC"

// What a launcher gives a program it starts so that the program's window may take the focus: an
// xdg-activation token on Wayland (XDG_ACTIVATION_TOKEN), a startup-notification id on X11
// (DESKTOP_STARTUP_ID). Empty: none was given.
struct ActivationToken {
    std::string wayland;
    std::string startup_id;
    bool empty() const { return wayland.empty() && startup_id.empty(); }
    bool operator==(const ActivationToken&) const = default;
};

// The launcher's token, read from the environment and taken out of it, so that programs this one
// starts do not present it again. A value holding NUL-free text only.
ActivationToken take_activation_token_from_environment();

// The "KRAC" payload and its reading; nothing when the payload is not two fields.
std::string activation_payload(const ActivationToken& token);
std::optional<ActivationToken> activation_from_payload(std::string_view payload);
// The "KROP" payload and its reading on the other side (empty pieces dropped).
std::string open_paths_payload(const std::vector<std::filesystem::path>& paths);
std::vector<std::filesystem::path> paths_from_payload(std::string_view payload);

// How one message to the running window ended, for its sender.
enum class HandOverAnswer : std::uint8_t {
    taken,          // the window answered 1: the request is the window's now
    taken_unshown,  // the same, from a window the window manager has not shown yet
    refused,        // the window answered 0: it is closing, or did not know the code
    not_sent,       // nothing listens at the socket, or the message did not go out whole
    unanswered,     // the message went out whole and no answer came in time: the window may still take it
};

inline constexpr std::chrono::milliseconds kHandOverAnswerWait{5000};

// Sends one message to the running window and waits up to `wait` in all (the connection, the
// sending and the answer) for its answer.
HandOverAnswer exchange_hand_over(const InstanceEndpoint& endpoint, std::uint32_t code, std::string_view payload,
                                  std::chrono::milliseconds wait = kHandOverAnswerWait);
// The same; true when the window took the message (shown or not).
bool send_hand_over(const InstanceEndpoint& endpoint, std::uint32_t code, std::string_view payload);

// "KROP" with the paths; true when the window took them.
bool forward_to_running_instance(const InstanceEndpoint& endpoint,
                                 const std::vector<std::filesystem::path>& paths);
// "KRST"; the outcome is not looked at.
void send_show_settings_request(const InstanceEndpoint& endpoint);
// "KRCL"; true when the window took it.
bool send_close_request(const InstanceEndpoint& endpoint);
// Whether a window listens at the endpoint now.
bool running_window_present(const InstanceEndpoint& endpoint);

// A second windowed launch's hand-over: "--settings" without paths sends "KRST" once; otherwise
// "KROP" with the paths (a "--settings" beside paths is not passed on), and when it could not be
// sent (no window listens yet), once more after `retry_delay`. A launcher's activation token goes
// first ("KRAC"), when there is one. No wait for an answer runs past `until`, though each message
// is still sent. Gives how the launch's own request ended; without an endpoint, not_sent.
HandOverAnswer hand_over_second_launch(
    const std::optional<InstanceEndpoint>& endpoint, const std::vector<std::filesystem::path>& paths,
    bool settings, std::chrono::milliseconds retry_delay = std::chrono::milliseconds(800),
    const ActivationToken& activation = {},
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// What the first launch's window receives.
struct OpenPathsRequest {
    std::vector<std::filesystem::path> paths;
    bool operator==(const OpenPathsRequest&) const = default;
};
struct ShowSettingsRequest {
    bool operator==(const ShowSettingsRequest&) const = default;
};
struct CloseRequest {
    bool operator==(const CloseRequest&) const = default;
};
struct ActivateRequest {
    ActivationToken token;
    bool operator==(const ActivateRequest&) const = default;
};
using HandOverRequest = std::variant<OpenPathsRequest, ShowSettingsRequest, CloseRequest, ActivateRequest>;

// The window's listening end: a thread "kestrune-instance" accepts one connection at a time and
// hands each request to the handler (on that thread) before it answers the sender.
class InstanceServer {
   public:
    using Handler = std::function<void(HandOverRequest)>;
    // Listens at the endpoint's socket, replacing a stale socket file (the caller holds the lock).
    // A message must arrive whole within `exchange_limit` of its connection, else it is dropped
    // unanswered, so a sender waiting its 5 s behind a slow one is still served. Nothing when the
    // socket cannot be made or the thread cannot start. `on_screen` says whether the window is on
    // screen, asked after each request taken, on the listening thread; empty: always.
    static std::unique_ptr<InstanceServer> start(
        const InstanceEndpoint& endpoint, Handler handler,
        std::chrono::milliseconds exchange_limit = std::chrono::milliseconds(2000),
        std::function<bool()> on_screen = {});
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    struct State;

   private:
    explicit InstanceServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kestrune::platform
