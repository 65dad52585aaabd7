// The process's end once a close has saved, in a child process whose main thread then waits in a
// call that never returns, as the program's did in the window system for a window another program
// had destroyed.
#include "platform/window/end_after_save.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/child_process.hpp"

using kestrune::platform::CloseSaved;
using kestrune::platform::end_process_within;
using namespace std::chrono_literals;

namespace {

volatile sig_atomic_t g_quit_heard = 0;
void hear_quit(int) { g_quit_heard = 1; }

enum class Signal { none, term, interrupt };

struct Case {
    const char* name;
    bool arm;                                  // the close has saved
    std::chrono::milliseconds bound;           // the first arming's
    std::optional<std::chrono::milliseconds> again;  // a second arming's
    Signal signal;                             // sent once the child is waiting
    int want;                                  // the child's exit code
    CloseSaved saved = CloseSaved::everything;  // what the close got onto disk
    const char* said = "";                     // what the child's error stream says
};

struct Ended {
    std::optional<int> code;
    std::string said;
};

// Forks a child that takes SIGTERM and SIGINT as the window system's start does (a handler that
// asks for the close), arms the end or not, tells the parent and waits for good. A child whose
// handler heard the signal ends with 3, as the close it asked for would end the program.
Ended run_child(const Case& c) {
    int ready[2];
    int said[2];
    if (::pipe(ready) != 0 || ::pipe(said) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::dup2(said[1], STDERR_FILENO);
        // Only async-signal-safe calls from here: the test process has threads.
        struct sigaction action {};
        action.sa_handler = hear_quit;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        // Earlier tests of this process may have left the signals blocked; the program's are not.
        sigset_t set;
        ::sigemptyset(&set);
        ::sigaddset(&set, SIGTERM);
        ::sigaddset(&set, SIGINT);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        if (c.arm) end_process_within(c.bound, c.saved);
        if (c.again) end_process_within(*c.again);
        // Held until the wait below, so that a signal sent as soon as the parent hears from the
        // child is not taken before the wait begins, which would then wait for good.
        sigset_t waiting;
        ::sigprocmask(SIG_BLOCK, &set, &waiting);
        ::sigdelset(&waiting, SIGTERM);
        ::sigdelset(&waiting, SIGINT);
        const char one = 1;
        (void)::write(ready[1], &one, 1);
        for (;;) {
            if (g_quit_heard != 0) ::_exit(3);
            ::sigsuspend(&waiting);
        }
    }
    ::close(ready[1]);
    ::close(said[1]);
    kestrune::testing::Child child(pid);
    kestrune::testing::track_child(pid);
    char got = 0;
    (void)::read(ready[0], &got, 1);
    ::close(ready[0]);
    if (c.signal == Signal::term) ::kill(pid, SIGTERM);
    if (c.signal == Signal::interrupt) ::kill(pid, SIGINT);
    Ended ended{child.wait(60s), {}};
    char buffer[512];
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) ended.said.append(buffer, std::size_t(n));
    ::close(said[0]);
    return ended;
}

}  // namespace

TEST(EndAfterSave, AProcessStuckAfterItsSaveEndsByItselfOrOnASignal) {
    const Case cases[] = {
        {"stuck after the save: the bound's expiry ends it", true, 200ms, std::nullopt, Signal::none, 0,
         CloseSaved::everything,
         "Kestrune: the close had saved, but the program's end took too long; it ends without waiting.\n"},
        {"a close told to quit without the list never says it saved", true, 200ms, std::nullopt, Signal::none, 0,
         CloseSaved::not_the_list,
         "Kestrune: the close couldn't save the file list, and the program's end took too long; it ends "
         "without waiting.\n"},
        {"... nor without the settings", true, 200ms, std::nullopt, Signal::none, 0, CloseSaved::not_the_settings,
         "Kestrune: the close couldn't save your settings, and the program's end took too long; it ends "
         "without waiting.\n"},
        {"a second arming keeps the first bound", true, 200ms, 10min, Signal::none, 0, CloseSaved::everything,
         "Kestrune: the close had saved, but the program's end took too long; it ends without waiting.\n"},
        {"SIGTERM after the save ends it at once, long before the bound", true, 10min, std::nullopt, Signal::term, 0},
        {"SIGINT likewise", true, 10min, std::nullopt, Signal::interrupt, 0},
        {"before the save SIGTERM still asks for the close", false, 0ms, std::nullopt, Signal::term, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ended ended = run_child(c);
        EXPECT_EQ(ended.code, c.want);
        EXPECT_EQ(ended.said, c.said);
    }
}
