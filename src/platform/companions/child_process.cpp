// Starting other programs with an argument vector, plain descriptors and a reaper.
#include "platform/companions/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace kestrune::platform {

namespace {

// Pauses between looks at a child that is given a time limit.
constexpr std::chrono::milliseconds kPollStep{5};

class FileActions {
   public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

   private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
   public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

   private:
    posix_spawnattr_t attributes_;
};

int stream_action(posix_spawn_file_actions_t* actions, int fd, ChildStream stream, int pipe_write_end) {
    switch (stream) {
        case ChildStream::inherit: return 0;
        case ChildStream::null:
            return posix_spawn_file_actions_addopen(actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                                    0);
        case ChildStream::pipe:
            // dup2 clears close-on-exec on the copy; the original end closes at exec.
            return pipe_write_end >= 0 ? posix_spawn_file_actions_adddup2(actions, pipe_write_end, fd)
                                       : EINVAL;
    }
    return EINVAL;
}

bool reap_now(pid_t pid, int options) {
    for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, options);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) return errno == ECHILD;  // already reaped elsewhere: it has ended
    }
}

// Whether the child has ended, leaving it to be reaped.
bool ended_unreaped(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true;  // not our child any more: nothing to wait for
    }
}

// The program's environment with `changes` ("NAME=value") in place of the variables they name.
std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view name = name_of(*entry);
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || name_of(change) == name;
        if (!replaced) out.emplace_back(*entry);
    }
    out.insert(out.end(), changes.begin(), changes.end());
    return out;
}

// The executable a bare name stands for on PATH, as posix_spawnp would find it.
Result<std::string, int> find_on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    int error = ENOENT;
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        std::string folder = folders.substr(start, end - start);
        start = end + 1;
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        error = EACCES;
    }
    return Err(error);
}

// The signals a child must not inherit as the program handles or ignores them: SIGPIPE, and SIGXFSZ
// (so that a file-size limit stops a child as it would when started from a shell), SIGTERM and
// SIGINT.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT};

// Starts the child with fork and exec, for what posix_spawn cannot set up: the signal at the
// parent's end. Between fork and exec the child makes only async-signal-safe calls, as the
// program has threads. The error is the errno of the failed step, the exec included.
Result<pid_t, int> fork_and_exec(const std::string& executable, char* const* argv, char* const* envp,
                                 const SpawnOptions& options, int pipe_write_end) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Err(errno);
    const pid_t parent = ::getpid();
    const char* working = options.working_folder ? options.working_folder->c_str() : nullptr;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Err(error);
    }
    if (pid == 0) {
        const auto fail = [&](int error) {
            [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        };
        ::close(report[0]);
        if (options.end_with_parent) {
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
            // The parent may have ended before the signal was asked for: then it never comes.
            if (::getppid() != parent) ::_exit(127);
        }
        if (options.own_process_group && ::setpgid(0, 0) != 0) fail(errno);
        if (options.new_session && ::setsid() < 0) fail(errno);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigemptyset(&fallback.sa_mask);
        for (const int signal : kDefaultSignals) ::sigaction(signal, &fallback, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const auto null_stream = [&](int fd) {
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened < 0) fail(errno);
            if (opened != fd) {
                if (::dup2(opened, fd) < 0) fail(errno);
                ::close(opened);
            }
        };
        const ChildStream streams[3] = {options.input, options.output, options.errors};
        for (int fd = 0; fd < 3; ++fd) {
            if (streams[fd] == ChildStream::null) null_stream(fd);
            if (streams[fd] == ChildStream::pipe && ::dup2(pipe_write_end, fd) < 0) fail(errno);
        }
        if (working != nullptr && ::chdir(working) != 0) fail(errno);
        // Nothing but the three standard streams reaches the program; the report closes at exec.
        if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
        ::execve(executable.c_str(), argv, envp);
        fail(errno);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n = 0;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
        reap_now(pid, 0);
        return Err(error != 0 ? error : ECHILD);
    }
    return pid;
}

}  // namespace

Result<SpawnedChild, int> spawn_child(const std::filesystem::path& program,
                                      const std::vector<std::string>& args, const SpawnOptions& options) {
    if (options.input == ChildStream::pipe || options.errors == ChildStream::pipe) return Err(EINVAL);
    int out_pipe[2] = {-1, -1};
    if (options.output == ChildStream::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return Err(errno);
    const auto close_pipe = [&] {
        for (int& fd : out_pipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    };

    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program.native());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        environment = merged_environment(options.environment);
        envp.reserve(environment.size() + 1);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    char* const* child_environment = envp.empty() ? environ : envp.data();

    pid_t pid = -1;
    if (options.end_with_parent) {
        auto executable =
            options.search_path ? find_on_path(program.native()) : Result<std::string, int>(program.native());
        if (!executable) {
            close_pipe();
            return Err(executable.error());
        }
        auto forked = fork_and_exec(*executable, argv.data(), child_environment, options, out_pipe[1]);
        if (!forked) {
            close_pipe();
            return Err(forked.error());
        }
        pid = *forked;
    } else {
        FileActions actions;
        int rc = stream_action(actions.get(), 0, options.input, -1);
        if (rc == 0) rc = stream_action(actions.get(), 1, options.output, out_pipe[1]);
        if (rc == 0) rc = stream_action(actions.get(), 2, options.errors, -1);
        // Nothing but the three standard streams reaches the child, whatever a library left open.
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
        if (rc == 0 && options.working_folder)
            rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.working_folder->c_str());

        SpawnAttributes attributes;
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (options.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
        if (options.new_session) flags |= POSIX_SPAWN_SETSID;
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : kDefaultSignals) sigaddset(&defaults, signal);
        if (rc == 0) rc = posix_spawnattr_setflags(attributes.get(), flags);
        if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &defaults);
        if (rc == 0 && options.own_process_group) rc = posix_spawnattr_setpgroup(attributes.get(), 0);
        if (rc == 0)
            rc = options.search_path ? posix_spawnp(&pid, argv[0], actions.get(), attributes.get(),
                                                    argv.data(), child_environment)
                                     : posix_spawn(&pid, argv[0], actions.get(), attributes.get(),
                                                   argv.data(), child_environment);
        if (rc != 0) {
            close_pipe();
            return Err(rc);
        }
    }
    if (options.nice_increment != 0) {
        errno = 0;
        const int nice_now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
        if (errno == 0)
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_now + options.nice_increment);
    }
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    return SpawnedChild{pid, out_pipe[0]};
}

void reap_in_background(pid_t pid) {
    if (pid <= 0) return;
    try {
        std::thread([pid] { reap_now(pid, 0); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until the program ends; nothing worse.
    }
}

bool wait_for_child(pid_t pid) { return pid > 0 && reap_now(pid, 0); }

bool wait_for_child_for(pid_t pid, std::chrono::milliseconds limit) {
    if (pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (reap_now(pid, WNOHANG)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool wait_for_end(pid_t pid, std::optional<std::chrono::milliseconds> limit) {
    if (pid <= 0) return true;
    if (!limit) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
        if (ended_unreaped(pid)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

void end_process_group(pid_t leader, std::chrono::milliseconds grace) {
    if (leader <= 0) return;
    ::kill(-leader, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!ended_unreaped(leader) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollStep);
    // Whatever the leader started and left behind in its group goes too. The leader is reaped only
    // afterwards, so its id cannot have been given to another process group meanwhile.
    ::kill(-leader, SIGKILL);
    wait_for_child(leader);
}

std::string os_error_text(int error) {
    char buffer[256];
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (error " + std::to_string(error) + ")";
}

}  // namespace kestrune::platform
