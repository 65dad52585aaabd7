// The process's end once a close has saved: signals that end it at once, and a timer that ends it
// when its way out takes too long.
#include "platform/window/end_after_save.hpp"

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/desktop/file_chooser.hpp"

namespace kestrune::platform {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<CloseSaved> g_saved{CloseSaved::everything};
std::atomic<const std::atomic<std::int64_t>*> g_heard_by{nullptr};

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void end_now(int) {
    end_open_dialogs();
    wait_for_fade_heard();
    ::_exit(0);
}

void end_late(int) {
    wait_for_fade_heard();
    // Said in the log, since it means a call of the window system or a thread never returned; with
    // what the close saved, which a close the user told to quit anyway did not.
    constexpr char kSaved[] =
        "Kestrune: the close had saved, but the program's end took too long; it ends without waiting.\n";
    constexpr char kNotTheList[] =
        "Kestrune: the close couldn't save the file list, and the program's end took too long; it ends "
        "without waiting.\n";
    constexpr char kNotTheSettings[] =
        "Kestrune: the close couldn't save your settings, and the program's end took too long; it ends "
        "without waiting.\n";
    constexpr char kNeither[] =
        "Kestrune: the close couldn't save the file list or your settings, and the program's end took too "
        "long; it ends without waiting.\n";
    const auto say = [](const char* text, std::size_t size) {
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, size);
    };
    switch (g_saved.load()) {
        case CloseSaved::everything: say(kSaved, sizeof kSaved - 1); break;
        case CloseSaved::not_the_list: say(kNotTheList, sizeof kNotTheList - 1); break;
        case CloseSaved::not_the_settings: say(kNotTheSettings, sizeof kNotTheSettings - 1); break;
        case CloseSaved::neither: say(kNeither, sizeof kNeither - 1); break;
    }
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

void end_waits_for_fade(const std::atomic<std::int64_t>* heard_by) { g_heard_by.store(heard_by); }

void wait_for_fade_heard() {
    const std::atomic<std::int64_t>* heard_by = g_heard_by.load();
    if (heard_by == nullptr) return;
    const std::int64_t give_up =
        monotonic_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kFadeHeardBound).count();
    for (;;) {
        const std::int64_t at = heard_by->load(std::memory_order_acquire);
        const std::int64_t now = monotonic_ns();
        if (at == 0 || now >= give_up || (at > 0 && now >= at)) return;
        const timespec nap{0, 2'000'000};
        ::nanosleep(&nap, nullptr);
    }
}

void end_process_within(std::chrono::milliseconds bound, CloseSaved saved) {
    // A file dialog still open has nobody left to answer: it goes now, not with the process.
    end_open_dialogs();
    if (g_armed.exchange(true)) return;
    g_saved.store(saved);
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
