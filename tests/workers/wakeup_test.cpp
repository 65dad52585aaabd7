#include "base/wakeup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kestrune;
using namespace std::chrono_literals;

// A wake-up given while nobody waits is kept for the next wait, once; several count as one.
TEST(Wakeup, AWakeUpGivenBeforeTheWaitIsKeptOnce) {
    Wakeup w;
    EXPECT_FALSE(w.wait(1ms));
    w.notify();
    w.notify();
    EXPECT_TRUE(w.wait(20s));
    EXPECT_FALSE(w.wait(1ms));
}

// A wake-up from another thread ends a long wait, however the two meet.
TEST(Wakeup, AWakeUpFromAnotherThreadEndsTheWait) {
    Wakeup w;
    for (int round = 0; round < 200; ++round) {
        std::thread giver([&] { w.notify(); });
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(w.wait(20s));
        giver.join();
        ASSERT_LT(std::chrono::steady_clock::now() - before, 10s) << "a wake-up was lost in round " << round;
    }
}
