#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>

#include "platform/start/gui_start.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(UpdateHandOver, WaitsForTheOldBuildThenDeletesItsFile) {
    TempDir dir;
    const fs::path program = dir / "kestrune";
    std::ofstream(program) << "new build";
    std::ofstream(dir / "kestrune.old") << "old build";

    // The build that started this one is still ending. It starts its last 300 ms only once the
    // clock here has started: on a busy machine this side may run well after the fork.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t old_build = ::fork();
    if (old_build == 0) {
        // A signal may cut the read or the sleep short: each goes on until done.
        char byte = 0;
        ::close(go[1]);
        ssize_t got = 0;
        while ((got = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) ::_exit(1);
        timespec until{};
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 300'000'000;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_nsec -= 1'000'000'000;
            ++until.tv_sec;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        ::_exit(0);
    }
    ::close(go[0]);
    const auto start = Clock::now();
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    complete_update_handover_at(static_cast<std::uint32_t>(old_build), program, 15'000, 10);
    const auto waited = Clock::now() - start;
    int status = 0;
    ::waitpid(old_build, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stand-in for the old build ran its course";
    EXPECT_GE(waited, std::chrono::milliseconds(250))
        << "the old build's end is waited for; waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_FALSE(fs::exists(dir / "kestrune.old"));
    EXPECT_TRUE(fs::exists(program));

    // A process that has already gone is not waited for; a missing ".old" is no failure.
    std::ofstream(dir / "kestrune.old") << "old build";
    const auto again = Clock::now();
    complete_update_handover_at(static_cast<std::uint32_t>(old_build), program, 15'000, 10);
    complete_update_handover_at(0, program, 15'000, 10);
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(dir / "kestrune.old"));
}
