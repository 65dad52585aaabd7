#pragma once
// A wake-up one thread waits on and any thread gives, with no lock on the giving side, so that a
// real-time audio callback may give it without ever waiting on another thread.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestrune {

class Wakeup {
   public:
    // Wakes the waiting thread, or the next wait when none waits now. Never blocks, allocates
    // nothing; a system call only while a thread waits.
    void notify();

    // Waits at most `timeout` for a wake-up given since the last wait returned; true when one
    // came. For one waiting thread at a time.
    bool wait(std::chrono::microseconds timeout);

   private:
    std::atomic<std::uint32_t> given_{0};
    std::atomic<std::uint32_t> waiting_{0};
    std::uint32_t seen_ = 0;  // the waiter's: `given_` when its last wait returned
};

}  // namespace kestrune
