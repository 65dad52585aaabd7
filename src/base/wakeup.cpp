// The wake-up over a futex: the count of wake-ups given is the word waited on.
#include "base/wakeup.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kestrune {
namespace {

std::uint32_t* word(std::atomic<std::uint32_t>& a) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    return reinterpret_cast<std::uint32_t*>(&a);
}

}  // namespace

void Wakeup::notify() {
    given_.fetch_add(1, std::memory_order_seq_cst);
    // Seen in this order by the waiter too: either it sees the new count before it sleeps, or this
    // sees it waiting and wakes it (the kernel compares the count again as it puts it to sleep).
    if (waiting_.load(std::memory_order_seq_cst) != 0)
        ::syscall(SYS_futex, word(given_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool Wakeup::wait(std::chrono::microseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + timeout;
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        if (given_.load(std::memory_order_seq_cst) != seen_) break;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
        // Returns at once when the count moved on before the sleep (EAGAIN), on a wake-up, a
        // signal or the time-out; the loop looks again in every case.
        ::syscall(SYS_futex, word(given_), FUTEX_WAIT_PRIVATE, seen_, &ts, nullptr, 0);
    }
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
    const std::uint32_t now = given_.load(std::memory_order_seq_cst);
    const bool woken = now != seen_;
    seen_ = now;
    return woken;
}

}  // namespace kestrune
