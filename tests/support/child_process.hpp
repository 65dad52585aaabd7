#pragma once
// Starting and ending the programs a test runs beside itself (the program under test, Xvfb, a
// compositor, a sound server, xdotool): each is ended and reaped on every way out of the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::testing {

// Whether `done` holds within `limit`, asked every 50 ms.
template <typename F>
bool eventually(F&& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Whether an executable of that name is in one of the PATH's folders.
inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The programs this test process started and has not waited for. Should the process end without
// unwinding (Xlib's own error handlers call exit()), they are killed on the way out, so that no
// program or display outlives the test.
inline std::vector<pid_t>& live_children() {
    static auto* pids = new std::vector<pid_t>;
    return *pids;
}
inline void kill_live_children() {
    for (const pid_t pid : live_children()) ::kill(pid, SIGKILL);
}
inline void track_child(pid_t pid) {
    static const bool registered = std::atexit(kill_live_children) == 0;
    (void)registered;
    if (pid > 0) live_children().push_back(pid);
}
inline void forget_child(pid_t pid) { std::erase(live_children(), pid); }

// A process this test started, or one that came to it as the reaper of its orphans; killed and
// reaped when it goes.
struct Child {
    pid_t pid = -1;
    Child() = default;
    explicit Child(pid_t p) : pid(p) {}
    Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
    Child& operator=(Child&& other) noexcept {
        std::swap(pid, other.pid);
        return *this;
    }
    // The exit code, or nothing when it did not end in time (it is then killed), was signalled, is
    // not (or no longer) a child of this process, or never started.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        // waitpid and kill on -1 would reach every process the user owns.
        if (pid <= 0) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 || std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                forget_child(pid);
                pid = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        forget_child(pid);
        pid = -1;
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // Asks it to end (SIGTERM) and waits a while for that.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            if (!wait(std::chrono::seconds(5))) pid = -1;
        }
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            forget_child(pid);
        }
    }
};

namespace detail {

enum class Output { appended_with_errors, replaced_without_errors };

inline Child spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string& out,
                   Output output, int keep_fd, const std::filesystem::path& folder) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output == Output::appended_with_errors) {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
    track_child(child.pid);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

}  // namespace detail

// Starts a program found on the PATH with an argument vector and an environment, its output and
// error output appended to `log` (or discarded); `keep_fd` becomes its descriptor 3, `folder` its
// working folder.
inline Child spawn(std::vector<std::string> args, std::vector<std::string> env,
                   const std::optional<std::filesystem::path>& log, int keep_fd = -1,
                   const std::filesystem::path& folder = {}) {
    return detail::spawn(std::move(args), std::move(env), log ? log->string() : "/dev/null",
                         detail::Output::appended_with_errors, keep_fd, folder);
}

// As spawn, but `out` gets only the program's output, afresh, for the test to read back; its error
// output is discarded.
inline Child spawn_capturing(std::vector<std::string> args, std::vector<std::string> env,
                             const std::filesystem::path& out, int keep_fd = -1) {
    return detail::spawn(std::move(args), std::move(env), out.string(),
                         detail::Output::replaced_without_errors, keep_fd, {});
}

// Whether the process's first thread has ended (or the whole process is gone): a thread waiting on
// a share that stopped answering ends only when the share answers, whatever the process does, since
// the kernel does not cut short a file-system call the share has taken, and the process with it.
inline bool first_thread_ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    const std::size_t after_name = line.rfind(')');
    return after_name != std::string::npos && after_name + 2 < line.size() &&
           (line[after_name + 2] == 'Z' || line[after_name + 2] == 'X');
}

// A virtual X display on a number the server picks itself, so parallel runs never collide; on a
// loaded machine the server may take many seconds to say its number, so it gets a minute. It
// never resets: by default the server resets when its last client leaves, and a program that
// connects during the reset is refused ("x11 not available").
struct VirtualDisplay {
    Child server;
    std::string name;  // ":N", empty when it did not start
    // `extra`: more of Xvfb's options, such as "-br" for a black root window.
    explicit VirtualDisplay(const std::string& screen = "1280x800x24", std::vector<std::string> extra = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{"Xvfb", "-noreset", "-displayfd", "3",  "-screen",
                                      "0",    screen,     "-nolisten",  "tcp"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = spawn(std::move(args), {"PATH=/usr/bin:/bin"}, std::nullopt, fds[1]);
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        char c = 0;
        while (::poll(&p, 1, 60'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name = ":" + number;
    }
};

// A window manager on a virtual display (openbox, as a desktop's would be): it reparents the
// program's window into a frame of its own and closes it on Alt+F4. `name` is empty when there is
// no openbox or it did not take the display within a minute. Its configuration is the system's
// default, read from a home of its own.
struct WindowManager {
    Child server;
    std::string name;
    WindowManager(const std::string& display, const std::filesystem::path& home) {
        if (!on_path("openbox") || !on_path("xprop")) return;
        const std::vector<std::string> env{"PATH=/usr/bin:/bin", "DISPLAY=" + display,
                                           "HOME=" + home.string(),
                                           "XDG_CONFIG_HOME=" + (home / ".config").string()};
        server = spawn({"openbox", "--sm-disable"}, env, std::nullopt);
        // A running window manager names its check window on the root.
        const auto out = home / "wm-check.txt";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until && server.running()) {
            Child xprop = spawn({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env, out);
            if (xprop.wait(std::chrono::seconds(10)) == 0 &&
                read_all(out).find("window id") != std::string::npos) {
                name = "openbox";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

}  // namespace kestrune::testing
