#include "platform/companions/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

using namespace kestrune::platform;

namespace {

std::string read_to_end(int fd) {
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

// Both ways of starting a child (posix_spawn, and fork for a child that ends with its parent) give
// it the same: the environment with the changes asked for, its own process group, only the
// standard streams, and the exec's own error.
TEST(ChildProcess, BothWaysOfStartingGiveTheChildTheSame) {
    setenv("KESTRUNE_PROBE", "the program's", 1);
    setenv("KESTRUNE_KEPT", "kept", 1);
    for (const bool end_with_parent : {false, true}) {
        SCOPED_TRACE(end_with_parent ? "fork" : "posix_spawn");
        SpawnOptions options;
        options.search_path = true;
        options.output = ChildStream::pipe;
        options.own_process_group = true;
        options.end_with_parent = end_with_parent;
        options.environment = {"KESTRUNE_PROBE=changed", "KESTRUNE_ADDED=added"};
        // Descriptor 3 onwards: none is open in the child.
        auto child = spawn_child(
            "sh",
            {"-c",
             "printf '%s|%s|%s|' \"$KESTRUNE_PROBE\" \"$KESTRUNE_ADDED\" \"$KESTRUNE_KEPT\"; "
             "ls /proc/self/fd | sort -n | tr '\\n' ' '; cut -d' ' -f5 /proc/$$/stat | tr -d '\\n'"},
            options);
        ASSERT_TRUE(child) << os_error_text(child.error());
        const std::string out = read_to_end(child->output_fd);
        int status = 0;
        ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
        // ls's own directory descriptor is the one past the standard streams.
        EXPECT_EQ(out, "changed|added|kept|0 1 2 3 " + std::to_string(child->pid));

        auto missing = spawn_child("kestrune-no-such-program", {}, options);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), ENOENT);
    }
    unsetenv("KESTRUNE_PROBE");
    unsetenv("KESTRUNE_KEPT");
}

// A child that ends with its parent is sent SIGTERM when the thread that started it ends, as it is
// when the program ends in any way.
TEST(ChildProcess, AChildThatEndsWithItsParentGoesWithTheThreadThatStartedIt) {
    pid_t pid = -1;
    std::thread([&] {
        SpawnOptions options;
        options.search_path = true;
        options.input = ChildStream::null;
        options.end_with_parent = true;
        auto child = spawn_child("sleep", {"300"}, options);
        if (child) pid = child->pid;
    }).join();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}
