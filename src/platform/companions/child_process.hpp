#pragma once
// The companions room: child processes and the companion programs started through them.
//
// Starting other programs: always with an argument vector (never through a shell), with only the
// standard descriptors handed on, and always reaped.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kestrune::platform {

// What becomes of one standard stream of the child.
enum class ChildStream : unsigned char {
    inherit,  // the program's own
    null,     // /dev/null
    pipe,     // a pipe whose other end the caller reads (standard output only)
};

struct SpawnOptions {
    std::optional<std::filesystem::path> working_folder;  // nothing: the program's own
    ChildStream input = ChildStream::inherit;
    ChildStream output = ChildStream::inherit;
    ChildStream errors = ChildStream::inherit;
    bool own_process_group = false;  // the child leads a new process group (signals reach its children)
    bool new_session = false;        // the child leaves the program's session (a closing terminal spares it)
    bool search_path = false;        // a bare program name is looked up on PATH
    int nice_increment = 0;          // added to the child's nice value after it started
    // "NAME=value" entries that take the place of the program's own variable of that name, or are
    // added to its environment.
    std::vector<std::string> environment;
    // The child is sent SIGTERM when the thread that started it ends: when the program ends in any
    // way, a crash or SIGKILL included, a child that only serves it (a dialog) goes too. Start such
    // a child from a thread that lives as long as the program (the UI thread).
    bool end_with_parent = false;
};

struct SpawnedChild {
    pid_t pid = -1;
    int output_fd = -1;  // the read end of the output pipe, or -1; close-on-exec, owned by the caller
};

// Starts the program with `args` as its arguments; the program itself becomes the child's
// argv[0], so `args` holds only what follows it.
// The error is the errno of the failed step, the program's failed exec included.
Result<SpawnedChild, int> spawn_child(const std::filesystem::path& program,
                                      const std::vector<std::string>& args, const SpawnOptions& options);

// Reaps the child on a detached thread once it ends; for programs that run on their own.
void reap_in_background(pid_t pid);

// Waits for the child to end; false only when it could not be waited for.
bool wait_for_child(pid_t pid);

// Waits up to `limit` for the child to end; true when it ended (and was reaped).
bool wait_for_child_for(pid_t pid, std::chrono::milliseconds limit);

// Waits up to `limit` (nothing: no limit) for the child to end, leaving it to be reaped; true when
// it has ended (or is no longer this process's child).
bool wait_for_end(pid_t pid, std::optional<std::chrono::milliseconds> limit);

// Ends a child that leads its own process group and everything left in that group: SIGTERM to the
// group, up to `grace` for the leader to end, then SIGKILL to the group. Always reaps the leader;
// afterwards no process of the group is left.
void end_process_group(pid_t leader, std::chrono::milliseconds grace);

// The system's text for an errno, with its number: "No such file or directory (error 2)".
std::string os_error_text(int error);

}  // namespace kestrune::platform
