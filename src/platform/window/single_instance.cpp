// One window per user: the lock, the socket and the hand-over from a second launch.
#include "platform/window/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/data_folder.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kAnswerTimeout = kHandOverAnswerWait;
// Far beyond any list of paths a command line can carry; a larger message is refused unread.
constexpr std::uint32_t kMaxPayload = 16u << 20;

class Fd {
   public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

   private:
    int fd_;
};

std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& bytes = path.native();
    if (bytes.empty() || bytes.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, bytes.data(), bytes.size());
    return address;
}

bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    return cred.uid == ::geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Receives `size` bytes within a deadline for the whole of them, however the bytes are spread out.
bool recv_all_before(int fd, char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What is left of a wait until `deadline`, at least 1 ms: a socket timeout of 0 would wait forever.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

// send_all within a deadline for the whole of it, also when the window reads nothing (it is stopped).
bool send_all_before(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        set_timeouts(fd, left_until(deadline));
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A connected socket to the window, with timeouts of `limit` set (a connection that waits in the
// queue of a window that takes none waits that long at most); invalid when no window listens there
// or the listener is another user's.
Fd connect_to_window(const InstanceEndpoint& endpoint, std::chrono::milliseconds limit = kAnswerTimeout) {
    const auto address = socket_address(endpoint.socket_path);
    if (!address) return Fd();
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Fd();
    set_timeouts(fd.get(), limit);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || !peer_is_this_user(fd.get())) return Fd();
    return fd;
}

// A folder (not a link to one) of this user's that nobody else may enter: only then are the lock
// and the socket in it beyond another user's reach.
bool private_folder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// A private folder of the given path, made when missing; nothing when it is not private.
std::optional<fs::path> private_folder_made(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!private_folder(folder)) return std::nullopt;
    return folder;
}

// The user's cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache; nothing without a home.
std::optional<fs::path> user_cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return fs::path(cache);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".cache";
    return std::nullopt;
}

// A private folder for the files when the session has no usable runtime folder. The one in the
// user's own cache folder comes first: another local user can make /tmp/kestrune-<uid> before us,
// never a folder inside our home. The host's name keeps apart machines that share the home.
std::optional<fs::path> private_fallback_folder() {
    if (const auto cache = user_cache_folder()) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
        std::error_code ec;
        fs::create_directories(*cache, ec);
        if (auto folder = private_folder_made(*cache / (std::string("kestrune-") + host))) {
            if (instance_endpoint_in(*folder)) return folder;
        }
    }
    return private_folder_made("/tmp/kestrune-" + std::to_string(::geteuid()));
}

}  // namespace

std::optional<InstanceEndpoint> instance_endpoint_in(const fs::path& folder) {
    InstanceEndpoint endpoint{folder / "kestrune.lock", folder / "kestrune.sock"};
    if (!socket_address(endpoint.socket_path)) return std::nullopt;
    return endpoint;
}

std::optional<InstanceEndpoint> instance_endpoint() {
    // The session's runtime folder is taken on the same terms as our own fallback folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && private_folder(runtime)) {
        if (auto endpoint = instance_endpoint_in(runtime)) return endpoint;
    }
    const auto folder = private_fallback_folder();
    if (!folder) return std::nullopt;
    return instance_endpoint_in(*folder);
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

int flock_now(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

InstanceLockAttempt try_instance_lock(const InstanceEndpoint& endpoint) {
    InstanceLockAttempt attempt;
    for (int round = 0;; ++round) {
        const int fd = ::open(endpoint.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            attempt.error = {errno, std::generic_category()};
            return attempt;
        }
        if (flock_now(fd) != 0) {
            if (errno == EWOULDBLOCK) {
                attempt.taken = true;
            } else {
                attempt.error = {errno, std::generic_category()};
            }
            ::close(fd);
            return attempt;
        }
        if (lock_file_still_named(fd, endpoint.lock_path) || round >= 3) {
            attempt.lock.emplace(fd);
            return attempt;
        }
        ::close(fd);  // removed meanwhile: the file now at the path is the lock
    }
}

bool remove_instance_files(const InstanceEndpoint& endpoint, std::chrono::milliseconds wait) {
    // With the lock held no window runs, and none listens: a socket file there is one a window
    // left when it ended without its close.
    return remove_unheld_lock_file(endpoint.lock_path, wait, [&] {
        struct stat sock {};
        if (::lstat(endpoint.socket_path.c_str(), &sock) == 0 && S_ISSOCK(sock.st_mode) &&
            sock.st_uid == ::geteuid())
            ::unlink(endpoint.socket_path.c_str());
    });
}

std::optional<InstanceLock> acquire_instance_mutex(const InstanceEndpoint& endpoint) {
    return std::move(try_instance_lock(endpoint).lock);
}

std::string open_paths_payload(const std::vector<fs::path>& paths) {
    std::string payload;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) payload.push_back('\0');
        payload += paths[i].native();
    }
    return payload;
}

std::vector<fs::path> paths_from_payload(std::string_view payload) {
    std::vector<fs::path> paths;
    std::size_t start = 0;
    while (start <= payload.size()) {
        std::size_t end = payload.find('\0', start);
        if (end == std::string_view::npos) end = payload.size();
        if (end > start) paths.emplace_back(std::string(payload.substr(start, end - start)));
        start = end + 1;
    }
    return paths;
}

HandOverAnswer exchange_hand_over(const InstanceEndpoint& endpoint, std::uint32_t code, std::string_view payload,
                                  std::chrono::milliseconds wait) {
    if (payload.size() > kMaxPayload) return HandOverAnswer::not_sent;
    const auto deadline = std::chrono::steady_clock::now() + std::max(wait, std::chrono::milliseconds(1));
    Fd fd = connect_to_window(endpoint, left_until(deadline));
    if (!fd.valid()) return HandOverAnswer::not_sent;
    const auto size = static_cast<std::uint32_t>(payload.size());
    const char header[8] = {
        static_cast<char>(code >> 24),          static_cast<char>(code >> 16),
        static_cast<char>(code >> 8),           static_cast<char>(code),
        static_cast<char>(size & 0xFF),         static_cast<char>((size >> 8) & 0xFF),
        static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24),
    };
    if (!send_all_before(fd.get(), header, sizeof header, deadline) ||
        !send_all_before(fd.get(), payload.data(), payload.size(), deadline))
        return HandOverAnswer::not_sent;
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && std::chrono::steady_clock::now() < deadline) continue;
        if (ready <= 0) return HandOverAnswer::unanswered;
        char answer[2] = {0, 0};
        const ssize_t n = ::recv(fd.get(), answer, sizeof answer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Closed without an answer: the window dropped the message (or ended), so it is not its own.
        if (n < 1) return HandOverAnswer::not_sent;
        if (answer[0] != 1) return HandOverAnswer::refused;
        // Both bytes go out in one write, so they come in together.
        return n == 2 && answer[1] == 1 ? HandOverAnswer::taken_unshown : HandOverAnswer::taken;
    }
}

bool send_hand_over(const InstanceEndpoint& endpoint, std::uint32_t code, std::string_view payload) {
    const HandOverAnswer answer = exchange_hand_over(endpoint, code, payload);
    return answer == HandOverAnswer::taken || answer == HandOverAnswer::taken_unshown;
}

bool forward_to_running_instance(const InstanceEndpoint& endpoint, const std::vector<fs::path>& paths) {
    return send_hand_over(endpoint, kOpenPathsCode, open_paths_payload(paths));
}

void send_show_settings_request(const InstanceEndpoint& endpoint) {
    send_hand_over(endpoint, kShowSettingsCode, {});
}

bool send_close_request(const InstanceEndpoint& endpoint) { return send_hand_over(endpoint, kCloseCode, {}); }

bool running_window_present(const InstanceEndpoint& endpoint) { return connect_to_window(endpoint).valid(); }

ActivationToken take_activation_token_from_environment() {
    ActivationToken token;
    const auto take = [](const char* name, std::string& into) {
        if (const char* value = std::getenv(name)) into = value;
        ::unsetenv(name);
    };
    take("XDG_ACTIVATION_TOKEN", token.wayland);
    take("DESKTOP_STARTUP_ID", token.startup_id);
    return token;
}

std::string activation_payload(const ActivationToken& token) {
    std::string payload = token.wayland;
    payload.push_back('\0');
    payload += token.startup_id;
    return payload;
}

std::optional<ActivationToken> activation_from_payload(std::string_view payload) {
    const std::size_t nul = payload.find('\0');
    if (nul == std::string_view::npos || payload.find('\0', nul + 1) != std::string_view::npos)
        return std::nullopt;
    return ActivationToken{std::string(payload.substr(0, nul)), std::string(payload.substr(nul + 1))};
}

HandOverAnswer hand_over_second_launch(const std::optional<InstanceEndpoint>& endpoint,
                                       const std::vector<fs::path>& paths, bool settings,
                                       std::chrono::milliseconds retry_delay, const ActivationToken& activation,
                                       std::chrono::steady_clock::time_point until) {
    if (!endpoint) return HandOverAnswer::not_sent;
    // Each wait for an answer ends by `until`; a message is still sent when that has passed, so
    // that a window that takes it late (one that was stopped) still gets the launch's request.
    const auto wait = [until] {
        const auto now = std::chrono::steady_clock::now();
        if (until <= now) return std::chrono::milliseconds(1);
        return std::min(kAnswerTimeout, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    };
    if (!activation.empty()) exchange_hand_over(*endpoint, kActivationCode, activation_payload(activation), wait());
    if (settings && paths.empty()) return exchange_hand_over(*endpoint, kShowSettingsCode, {}, wait());
    const std::string payload = open_paths_payload(paths);
    const HandOverAnswer answer = exchange_hand_over(*endpoint, kOpenPathsCode, payload, wait());
    if (answer != HandOverAnswer::not_sent) return answer;
    std::this_thread::sleep_for(retry_delay);
    return exchange_hand_over(*endpoint, kOpenPathsCode, payload, wait());
}

struct InstanceServer::State {
    fs::path socket_path;
    Fd listener;
    Fd stop_read;
    Fd stop_write;
    Handler handler;
    std::function<bool()> on_screen;
    std::chrono::milliseconds exchange_limit;
    std::thread thread;

    // Reads one message and answers it; a peer of another user, a short or oversized message is
    // dropped without an answer.
    void serve(int fd) {
        if (!peer_is_this_user(fd)) return;
        set_timeouts(fd, kAnswerTimeout);
        // The whole message must arrive within the limit: a sender that dribbles its bytes would
        // otherwise hold the window's only listener for as long as it likes.
        const auto deadline = std::chrono::steady_clock::now() + exchange_limit;
        unsigned char header[8];
        if (!recv_all_before(fd, reinterpret_cast<char*>(header), sizeof header, deadline)) return;
        const std::uint32_t code = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                   (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
        const std::uint32_t size = std::uint32_t{header[4]} | (std::uint32_t{header[5]} << 8) |
                                   (std::uint32_t{header[6]} << 16) | (std::uint32_t{header[7]} << 24);
        if (size > kMaxPayload) return;
        std::string payload(size, '\0');
        if (!recv_all_before(fd, payload.data(), payload.size(), deadline)) return;
        char answer = 1;
        try {
            switch (code) {
                case kOpenPathsCode: handler(OpenPathsRequest{paths_from_payload(payload)}); break;
                case kShowSettingsCode: handler(ShowSettingsRequest{}); break;
                case kCloseCode: handler(CloseRequest{}); break;
                case kActivationCode:
                    if (auto token = activation_from_payload(payload)) {
                        handler(ActivateRequest{std::move(*token)});
                    } else {
                        answer = 0;
                    }
                    break;
                default: answer = 0; break;
            }
        } catch (...) {
            // A failed delivery ends at this thread's edge; the sender learns it was not taken.
            answer = 0;
        }
        const char unshown[2] = {1, 1};
        if (answer == 1 && on_screen && !on_screen()) {
            send_all(fd, unshown, sizeof unshown);
        } else {
            send_all(fd, &answer, 1);
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "kestrune-instan");
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.valid()) serve(connection.get());
        }
    }
};

InstanceServer::InstanceServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<InstanceServer> InstanceServer::start(const InstanceEndpoint& endpoint, Handler handler,
                                                      std::chrono::milliseconds exchange_limit,
                                                      std::function<bool()> on_screen) {
    const auto address = socket_address(endpoint.socket_path);
    if (!address) return nullptr;
    auto state = std::make_unique<State>();
    state->socket_path = endpoint.socket_path;
    state->handler = std::move(handler);
    state->on_screen = std::move(on_screen);
    state->exchange_limit = exchange_limit;
    state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!state->listener.valid()) return nullptr;
    // A socket file left by a launch that ended without removing it.
    ::unlink(endpoint.socket_path.c_str());
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return nullptr;
    if (::listen(state->listener.get(), 16) != 0) {
        ::unlink(endpoint.socket_path.c_str());
        return nullptr;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ::unlink(endpoint.socket_path.c_str());
        return nullptr;
    }
    state->stop_read = Fd(pipe_fds[0]);
    state->stop_write = Fd(pipe_fds[1]);
    try {
        state->thread = std::thread([raw = state.get()] { raw->run(); });
    } catch (const std::system_error&) {
        ::unlink(endpoint.socket_path.c_str());
        return nullptr;
    }
    return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(state)));
}

InstanceServer::~InstanceServer() {
    const char stop = 1;
    while (::write(state_->stop_write.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    state_->thread.join();
    state_->listener.reset();
    ::unlink(state_->socket_path.c_str());
}

}  // namespace kestrune::platform
