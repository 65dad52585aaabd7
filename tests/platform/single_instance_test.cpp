/*
 * Tests the single-instance machinery, where the first launch takes an instance lock and runs an
 * InstanceServer on a Unix socket, and later launches hand it paths, settings or close requests
 * and an activation token. Each test makes a fresh endpoint in its own temporary folder through
 * Fixture. Inbox gathers what the server's handler receives, under a mutex, so the test thread can
 * wait for it. Raw sockets and StandInHolder play windows that misbehave, and the sender's answers
 * (taken, taken_unshown, refused, unanswered, not_sent) are checked against each. Environment
 * variables are set for the endpoint and activation-token tests and removed again afterwards.
 */
#include "platform/window/single_instance.hpp"
#include "platform/window/window_activation.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The requests a window received, in order of arrival.
class Inbox {
   public:
    // The returned handler captures this, so the Inbox must outlive any server it is given. Each
    // call appends under the mutex and wakes waiters, so it may run on the server's thread while
    // the test thread waits.
    InstanceServer::Handler handler() {
        return [this](HandOverRequest request) {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
            arrived_.notify_all();
        };
    }
    // Waits at most 5 s for at least count requests, then returns a copy of everything received so
    // far, even if fewer arrived. A count of 0 returns at once, which tests use after
    // server.reset() has already joined the server thread.
    std::vector<HandOverRequest> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, 5s, [&] { return requests_.size() >= count; });
        return requests_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<HandOverRequest> requests_;
};

// The dereference relies on instance_endpoint_in succeeding for a fresh temporary folder.
struct Fixture {
    kestrune::testing::TempDir dir{"kestrune-instance"};
    InstanceEndpoint endpoint = *instance_endpoint_in(dir.path());
};

}  // namespace

TEST(SingleInstance, OnlyTheFirstLaunchHoldsTheLock) {
    Fixture f;
    // The returned value holds the lock, so resetting it below lets the next acquire succeed.
    auto first = acquire_instance_mutex(f.endpoint);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(acquire_instance_mutex(f.endpoint).has_value())
        << "a second launch, even in the same process";
    first.reset();
    EXPECT_TRUE(acquire_instance_mutex(f.endpoint).has_value())
        << "the lock goes with the launch that held it";

    // instance_endpoint_in accepts a folder that does not exist; only taking the lock there fails.
    const auto nowhere = instance_endpoint_in(f.dir / "missing");
    ASSERT_TRUE(nowhere.has_value());
    EXPECT_FALSE(acquire_instance_mutex(*nowhere).has_value());
    // Only a lock another launch holds is a second launch; an unusable lock file is a failure.
    const InstanceLockAttempt failed = try_instance_lock(*nowhere);
    EXPECT_FALSE(failed.taken);
    EXPECT_EQ(failed.error, std::make_error_code(std::errc::no_such_file_or_directory));
    auto held = acquire_instance_mutex(f.endpoint);
    ASSERT_TRUE(held.has_value());
    const InstanceLockAttempt second = try_instance_lock(f.endpoint);
    EXPECT_TRUE(second.taken);
    EXPECT_FALSE(second.lock.has_value());
    // "/" plus 120 characters plus the socket's file name is already longer than sun_path (108
    // bytes on Linux), so no endpoint is made.
    EXPECT_FALSE(instance_endpoint_in(fs::path("/") / std::string(120, 'x')).has_value())
        << "a socket path longer than a socket address holds";
}

TEST(SingleInstance, EndpointComesFromAPrivateRuntimeFolderOnly) {
    kestrune::testing::TempDir dir{"kestrune-runtime"};
    const fs::path runtime = dir / "run";
    const fs::path open_to_all = dir / "open";
    fs::create_directory(runtime);
    fs::create_directory(open_to_all);
    ::chmod(runtime.c_str(), 0700);
    ::chmod(open_to_all.c_str(), 0755);
    // The link points at the accepted runtime folder, yet the case below expects it to be refused.
    fs::create_directory_symlink(runtime, dir / "link");
    // The fallback no other user can take first: a folder in the user's own cache folder.
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
    // terminated even if truncated.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // The expected fallback is named after the host, inside the cache folder set above.
    const fs::path fallback = dir / "cache" / (std::string("kestrune-") + host);

    struct Case {
        const char* why;
        std::string value;
        fs::path want_folder;
    };
    // Each value goes into XDG_RUNTIME_DIR in turn; only an absolute, existing, non-link folder
    // with mode 0700 is kept, and every other case expects the cache fallback.
    const Case cases[] = {
        {"the user's own folder closed to others", runtime, runtime},
        {"a folder others may enter", open_to_all, fallback},
        {"a link, which can be turned elsewhere", (dir / "link").native(), fallback},
        {"a folder that does not exist", (dir / "missing").native(), fallback},
        {"a relative path", "relative", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
        EXPECT_EQ(instance_endpoint(),
                  (InstanceEndpoint{c.want_folder / "kestrune.lock", c.want_folder / "kestrune.sock"}));
    }
    // The fallback folder was created by instance_endpoint during the cases, with mode 0700 and
    // owned by the effective user. lstat is used so a link at that path would not be followed.
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // A cache folder's copy others may enter is refused too; then the one in /tmp.
    ::chmod(fallback.c_str(), 0755);
    setenv("XDG_RUNTIME_DIR", "relative", 1);
    // The last fallback is named by the effective user id, for example /tmp/kestrune-1000 for uid
    // 1000.
    const fs::path tmp = "/tmp/kestrune-" + std::to_string(::geteuid());
    EXPECT_EQ(instance_endpoint(), (InstanceEndpoint{tmp / "kestrune.lock", tmp / "kestrune.sock"}));
    // Removed so later tests see no leftover runtime or cache folder.
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CACHE_HOME");
}

TEST(SingleInstance, HandOversArriveAsTheWindowsRequests) {
    Fixture f;
    Inbox inbox;
    auto server = InstanceServer::start(f.endpoint, inbox.handler());
    ASSERT_NE(server, nullptr);
    // The bytes are a valid path for the file system but not valid UTF-8, and they must come
    // through unchanged.
    const fs::path odd(std::string("/music/caf\xE9 \xFF.wav"));  // not UTF-8: arrives as the same bytes
    EXPECT_TRUE(forward_to_running_instance(f.endpoint, {"/music/Ångström – één.flac", odd}));
    EXPECT_TRUE(forward_to_running_instance(f.endpoint, {})) << "an empty list is still a message";
    // The 5-byte payload "a\0\0b\0" splits at each zero byte into "a", "", "b", ""; the empty
    // pieces are dropped, leaving {"a", "b"}.
    EXPECT_TRUE(send_hand_over(f.endpoint, kOpenPathsCode, std::string("a\0\0b\0", 5)))
        << "empty pieces dropped";
    // The result is not checked here; the inbox comparison below shows the request arrived.
    send_show_settings_request(f.endpoint);
    EXPECT_TRUE(send_close_request(f.endpoint));
    EXPECT_EQ(exchange_hand_over(f.endpoint, 0x4B525858, "x"), HandOverAnswer::refused)
        << "an unknown code is refused, then ignored";
    // This arriving after the refusal shows that the server keeps serving.
    EXPECT_TRUE(forward_to_running_instance(f.endpoint, {"/after/the/unknown.wav"}));

    const std::vector<HandOverRequest> want = {
        OpenPathsRequest{{"/music/Ångström – één.flac", odd}},
        OpenPathsRequest{{}},
        OpenPathsRequest{{"a", "b"}},
        ShowSettingsRequest{},
        CloseRequest{},
        OpenPathsRequest{{"/after/the/unknown.wav"}},
    };
    // The refused unknown code leaves no entry, so six requests are expected from seven sends.
    EXPECT_EQ(inbox.wait_for(want.size()), want);
    EXPECT_TRUE(running_window_present(f.endpoint));
    server.reset();
    // After reset the server no longer answers, and its socket file is removed.
    EXPECT_FALSE(running_window_present(f.endpoint)) << "no window listens once it is gone";
    EXPECT_FALSE(fs::exists(f.endpoint.socket_path));
}

TEST(SingleInstance, ASenderThatDribblesCannotHoldTheWindow) {
    Fixture f;
    Inbox inbox;
    // The third argument is a time limit given to the server, 300 ms here. The dribbler can keep
    // sending for up to 200 × 50 ms = 10 s, far past it.
    auto server = InstanceServer::start(f.endpoint, inbox.handler(), 300ms);
    ASSERT_NE(server, nullptr);
    // A connection that announces a message and sends one byte of it now and then, for far longer
    // than anyone waits for an answer.
    std::atomic<bool> stop{false};
    // Set on both paths, so the waiting loop below ends even if connect fails.
    std::atomic<bool> connected{false};
    std::thread dribbler([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, f.endpoint.socket_path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // A hand-built header whose first four bytes are of the same kind the tests read back
            // later; the message it starts never fully arrives.
            const char header[] = {'K', 'R', 'O', 'P', 100, 0, 0, 0};
            ::send(fd, header, sizeof header, MSG_NOSIGNAL);
            connected = true;
            for (int i = 0; i < 200 && !stop; ++i) {
                std::this_thread::sleep_for(50ms);
                // Stops once a send fails, for example after the server has dropped this
                // connection.
                if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
            }
        }
        connected = true;
        ::close(fd);
    });
    while (!connected) std::this_thread::sleep_for(1ms);
    // Must succeed while the dribbler is still connected, showing that one slow connection does
    // not block the others.
    EXPECT_TRUE(forward_to_running_instance(f.endpoint, {"/next.wav"})) << "answered within its 5 s";
    stop = true;
    dribbler.join();
    // Only the well-formed request reaches the handler.
    EXPECT_EQ(inbox.wait_for(1), (std::vector<HandOverRequest>{OpenPathsRequest{{"/next.wav"}}}))
        << "the dribbled message is dropped";
}

TEST(SingleInstance, AStaleSocketFileDoesNotStopTheNextWindow) {
    Fixture f;
    {
        // A socket file left behind by a launch that ended without removing it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, f.endpoint.socket_path.c_str());
        // The socket is bound and then closed without being removed, so its file stays behind and
        // connecting to it fails.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // A leftover file with nobody listening does not count as a running window.
    EXPECT_FALSE(running_window_present(f.endpoint));
    Inbox inbox;
    // start must succeed over the leftover file, and the request below then reaches the new
    // server.
    auto server = InstanceServer::start(f.endpoint, inbox.handler());
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(forward_to_running_instance(f.endpoint, {"/x.wav"}));
}

namespace {

// A stand-in for the window's end of the socket that does only what a case needs: listens and
// never takes a connection (a stopped window), or takes each and closes it unanswered.
struct StandInHolder {
    int fd = -1;
    std::thread closer;
    std::atomic<bool> stop{false};
    // The backlog of 16 lets senders' connections queue without being accepted, which is how a
    // stopped window looks to them.
    StandInHolder(const InstanceEndpoint& endpoint, bool close_unanswered) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, endpoint.socket_path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
            ADD_FAILURE() << "no stand-in socket";
        if (close_unanswered)
            closer = std::thread([this] {
                while (!stop) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 20) <= 0) continue;
                    const int c = ::accept(fd, nullptr, nullptr);
                    char header[8];
                    if (c >= 0 && ::recv(c, header, sizeof header, MSG_WAITALL) == sizeof header) ::close(c);
                }
            });
    }
    // The thread is stopped and joined before fd is closed, so it never polls a closed descriptor.
    ~StandInHolder() {
        stop = true;
        if (closer.joinable()) closer.join();
        ::close(fd);
    }
};

}  // namespace

// The sender tells a window that took its message from one that refused it (it is closing), one
// that never answers (stopped) and one that is not there: only the first is a hand-over.
TEST(SingleInstance, TheSenderReadsTheAnswerItGot) {
    const std::vector<fs::path> paths{"/a.wav"};
    {
        SCOPED_TRACE("a window that takes it");
        Fixture f;
        Inbox inbox;
        auto server = InstanceServer::start(f.endpoint, inbox.handler());
        ASSERT_NE(server, nullptr);
        // The fourth argument is the wait before the single retry, 0 ms here.
        EXPECT_EQ(hand_over_second_launch(f.endpoint, paths, false, 0ms), HandOverAnswer::taken);
    }
    {
        // Still a hand-over (the launch ends), which the launch can tell its user of; once the
        // window is on screen, a plain one.
        SCOPED_TRACE("a window that takes it and is not on screen yet");
        Fixture f;
        Inbox inbox;
        std::atomic<bool> on_screen{false};
        // The fourth argument tells the server whether the window is on screen; while it returns
        // false, a taken message is answered taken_unshown.
        auto server = InstanceServer::start(f.endpoint, inbox.handler(), 2000ms, [&] { return on_screen.load(); });
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(hand_over_second_launch(f.endpoint, paths, false, 0ms), HandOverAnswer::taken_unshown);
        // forward_to_running_instance counts taken_unshown as a success as well.
        EXPECT_TRUE(forward_to_running_instance(f.endpoint, paths));
        on_screen = true;
        EXPECT_EQ(hand_over_second_launch(f.endpoint, paths, true, 0ms), HandOverAnswer::taken);
        // Three requests arrive: two path lists, then a third path list, because settings beside a
        // path is not passed on.
        EXPECT_EQ(inbox.wait_for(3).size(), 3u);
    }
    {
        SCOPED_TRACE("a closing window refuses: answered 0");
        Fixture f;
        std::atomic<int> asked{0};
        // A handler that throws makes the server refuse the message.
        auto server = InstanceServer::start(f.endpoint, [&](HandOverRequest) {
            ++asked;
            throw std::runtime_error("closing");
        });
        ASSERT_NE(server, nullptr);
        EXPECT_FALSE(forward_to_running_instance(f.endpoint, paths)) << "a refusal read as a hand-over";
        EXPECT_EQ(hand_over_second_launch(f.endpoint, paths, false, 0ms), HandOverAnswer::refused);
        server.reset();
        // Two calls lead to two handler runs, so hand_over_second_launch did not retry after the
        // refusal.
        EXPECT_EQ(asked, 2) << "a refusal is not sent again at once";
    }
    {
        SCOPED_TRACE("a window that drops the message unanswered");
        Fixture f;
        StandInHolder holder(f.endpoint, true);
        // Here the message was read but the connection was closed without an answer, which counts
        // as not_sent.
        EXPECT_EQ(exchange_hand_over(f.endpoint, kOpenPathsCode, "/a.wav"), HandOverAnswer::not_sent);
    }
    {
        SCOPED_TRACE("no window listens");
        Fixture f;
        EXPECT_EQ(hand_over_second_launch(f.endpoint, paths, false, 0ms), HandOverAnswer::not_sent);
        // Without an endpoint nothing is sent at all.
        EXPECT_EQ(hand_over_second_launch(std::nullopt, paths, false, 0ms), HandOverAnswer::not_sent);
    }
    {
        // Its activation, then its paths: both are sent, and both waits together end by the
        // launch's limit (each waited its own 5 s).
        SCOPED_TRACE("a stopped window");
        Fixture f;
        StandInHolder holder(f.endpoint, false);
        const auto before = std::chrono::steady_clock::now();
        // The token is sent first and then the paths; the deadline of 600 ms after start bounds
        // both waits together, so the whole call stays well under the 4 s checked below.
        EXPECT_EQ(hand_over_second_launch(f.endpoint, paths, false, 0ms, {"wl", "x11"}, before + 600ms),
                  HandOverAnswer::unanswered);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
        // Both messages wait in the window's queue, whole, for when it runs again.
        for (const char* code : {"KRAC", "KROP"}) {
            // accept4 without blocking takes the queued connections in arrival order: the
            // activation first, then the paths.
            const int c = ::accept4(holder.fd, nullptr, nullptr, SOCK_NONBLOCK);
            ASSERT_GE(c, 0) << code;
            char header[8] = {};
            EXPECT_EQ(::recv(c, header, sizeof header, 0), 8);
            EXPECT_EQ(std::string(header, 4), code);
            ::close(c);
        }
    }
}

TEST(SingleInstance, SecondLaunchSendsSettingsOrPathsAndRetriesOnce) {
    struct Case {
        const char* why;
        std::vector<fs::path> paths;
        bool settings;
        std::vector<HandOverRequest> want;
    };
    const Case cases[] = {
        {"--settings alone shows the settings page", {}, true, {ShowSettingsRequest{}}},
        {"--settings beside a path is not passed on", {"/a.wav"}, true, {OpenPathsRequest{{"/a.wav"}}}},
        {"neither paths nor --settings sends an empty list", {}, false, {OpenPathsRequest{{}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        Inbox inbox;
        auto server = InstanceServer::start(f.endpoint, inbox.handler());
        ASSERT_NE(server, nullptr);
        // The 10 ms is the wait before the single retry; the result is not checked, only what the
        // server received.
        hand_over_second_launch(f.endpoint, c.paths, c.settings, 10ms);
        server.reset();  // joins the server thread: every request it took has reached the inbox
        EXPECT_EQ(inbox.wait_for(0), c.want);
    }

    // The window appears while the second launch waits to retry: the paths still arrive.
    Fixture f;
    Inbox inbox;
    std::unique_ptr<InstanceServer> late;
    // The server appears after 50 ms, while the launch is waiting up to 300 ms to retry, so the
    // first attempt finds no window.
    std::thread starter([&] {
        std::this_thread::sleep_for(50ms);
        // late is written on this thread and read only after the join below.
        late = InstanceServer::start(f.endpoint, inbox.handler());
    });
    hand_over_second_launch(f.endpoint, {"/late.wav"}, false, 300ms);
    starter.join();
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(inbox.wait_for(1), (std::vector<HandOverRequest>{OpenPathsRequest{{"/late.wav"}}}));

    // No window at all: the launch still ends, after one retry.
    Fixture empty;
    const auto before = std::chrono::steady_clock::now();
    hand_over_second_launch(empty.endpoint, {"/lost.wav"}, false, 30ms);
    // The elapsed time of at least 30 ms shows that the launch waited once before retrying and
    // then gave up.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
    // With no endpoint and only settings, the call still returns.
    hand_over_second_launch(std::nullopt, {}, true, 0ms);
}

// The launcher's activation reaches the window ahead of the launch's request, so the raise that
// request makes can use it; a launch without one sends nothing more.
TEST(SingleInstance, TheLaunchersActivationGoesAheadOfTheRequest) {
    struct Case {
        const char* why;
        ActivationToken token;
        bool settings;
        std::vector<HandOverRequest> want;
    };
    // The first field is the Wayland activation token and the second the X11 startup id, as the
    // case labels show.
    const ActivationToken both{"wl-token-1", "launcher-42_TIME1234"};
    const ActivationToken x11_only{"", "launcher-42_TIME1234"};
    const Case cases[] = {
        {"both tokens, then the paths", both, false, {ActivateRequest{both}, OpenPathsRequest{{"/a.wav"}}}},
        {"an X11 startup id, then the settings", x11_only, true, {ActivateRequest{x11_only}, ShowSettingsRequest{}}},
        {"no token: the request alone", {}, false, {OpenPathsRequest{{"/a.wav"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        Inbox inbox;
        auto server = InstanceServer::start(f.endpoint, inbox.handler());
        ASSERT_NE(server, nullptr);
        // Settings cases send no paths, so settings is not dropped for being beside a path.
        hand_over_second_launch(f.endpoint, c.settings ? std::vector<fs::path>{} : std::vector<fs::path>{"/a.wav"},
                                c.settings, 10ms, c.token);
        server.reset();
        EXPECT_EQ(inbox.wait_for(0), c.want);
    }

    // The payload keeps both fields whatever their bytes; anything but two fields is refused.
    EXPECT_EQ(activation_from_payload(activation_payload(both)), both);
    EXPECT_EQ(activation_from_payload(activation_payload({"", ""})), (ActivationToken{"", ""}));
    EXPECT_EQ(activation_from_payload("no separator"), std::nullopt);
    // One field ("no separator") and three fields ("a", "b", "c") are both refused.
    EXPECT_EQ(activation_from_payload(std::string("a\0b\0c", 5)), std::nullopt);

    // Taken from the environment, the tokens leave it: programs started later do not reuse them.
    ::setenv("XDG_ACTIVATION_TOKEN", "wl-token-2", 1);
    ::setenv("DESKTOP_STARTUP_ID", "id_TIME7", 1);
    // Reading the tokens also removes both variables, so the second call below finds nothing.
    EXPECT_EQ(take_activation_token_from_environment(), (ActivationToken{"wl-token-2", "id_TIME7"}));
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
    EXPECT_TRUE(take_activation_token_from_environment().empty());
}

// The number after the last "_TIME" is the launch time, e.g. 4294967295 in the second case. A
// value that does not fit in 32 bits, no digits, trailing non-digits, zero, or no marker gives
// nullopt.
TEST(SingleInstance, AStartupIdGivesItsLaunchTime) {
    const struct {
        const char* id;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"openbox-1234-host-kestrune-0_TIME5678", 5678u},
        {"a_TIME1_b_TIME4294967295", 4294967295u},
        {"x_TIME4294967296", std::nullopt},
        {"x_TIME", std::nullopt},
        {"x_TIME12a", std::nullopt},
        {"x_TIME0", std::nullopt},
        {"no time at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(startup_id_time(c.id), c.want) << c.id;
}

TEST(SingleInstance, AnotherUsersMessageIsRefused) {
    // Switching to another user's ids in the child needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Fixture f;
    ::chmod(f.dir.path().c_str(), 0755);
    Inbox inbox;
    auto server = InstanceServer::start(f.endpoint, inbox.handler());
    ASSERT_NE(server, nullptr);
    ::chmod(f.endpoint.socket_path.c_str(), 0777);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls here: the parent has threads.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The length copied leaves out the terminator; the zeroed address supplies it.
        std::memcpy(address.sun_path, f.endpoint.socket_path.c_str(), f.endpoint.socket_path.native().size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        const char message[] = {'K', 'R', 'S', 'T', 0, 0, 0, 0};
        // The window may have closed the connection already: no answer either way.
        if (::send(fd, message, sizeof message, MSG_NOSIGNAL) != sizeof message) ::_exit(0);
        char answer;
        ::_exit(::read(fd, &answer, 1) == 1 ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0 means no answer came. 3 or 4 would mean the child could not set up its
    // connection.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no answer for another user";
    server.reset();
    // The handler was never called for the other user's message.
    EXPECT_TRUE(inbox.wait_for(0).empty()) << "and no request";
}
