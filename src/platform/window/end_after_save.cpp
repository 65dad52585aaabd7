// The process's end once a close has saved: signals that end it at once, and a timer that ends it
// when its way out takes too long.
#include "platform/window/end_after_save.hpp"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "platform/desktop/file_chooser.hpp"

namespace kestrune::platform {

namespace {

std::atomic<bool> g_armed{false};

void end_now(int) {
    end_open_dialogs();
    ::_exit(0);
}

void end_late(int) {
    // Said in the log, since it means a call of the window system or a thread never returned.
    constexpr char kText[] =
        "Kestrune: the close had saved, but the program's end took too long; it ends without waiting.\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    end_open_dialogs();
    ::_exit(0);
}

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // A thread that blocks the signal must not keep it from the others; unblocked here for the
    // calling thread, which may be the only one left that takes it.
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void end_process_within(std::chrono::milliseconds bound) {
    // A file dialog still open has nobody left to answer: it goes now, not with the process.
    end_open_dialogs();
    if (g_armed.exchange(true)) return;
    // The window system's own handlers turned these into a quit event, which a loop that waits in
    // the window system never reads.
    handle(SIGTERM, end_now);
    handle(SIGINT, end_now);
    handle(SIGALRM, end_late);
    const auto ms = bound.count() > 0 ? bound.count() : 1;
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace kestrune::platform
