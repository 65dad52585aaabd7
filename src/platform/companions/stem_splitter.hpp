#pragma once
// The stem splitter: a separate program, named by KESTRUNE_STEMS, that the program only asks for its
// state, asks to download what it needs (showing its progress), asks to remove that download, and
// stops. Every exchange is one run with a single argument ("--status", "--install" or "--remove"),
// in a process group of its own at a lower priority, its output read as UTF-8 lines.
//
//   "--status"   one line: "ready", or "missing" with the download's size in bytes
//   "--install"  lines "progress {0..1}", "step {text}", "done", "error {text}"; other keywords are
//                ignored. On SIGTERM it should remove what it was writing and exit: a cancel sends
//                SIGTERM to its group, and SIGKILL after a grace period.
//   "--remove"   deletes its download; its output is not read
//
// Results go to the UI thread through a sink as `StemSplitterStatus` values.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "model/stem_splitter_status.hpp"

namespace kestrune::platform {

// Hands one status to the UI thread; called from the tasks' threads.
using StemSink = std::function<void(StemSplitterStatus)>;

struct StemSplitterSetup {
    std::optional<std::filesystem::path> program;  // none: no splitter is configured
    // A "--status" run that has not ended by then is stopped and judged by what it printed.
    std::chrono::milliseconds status_limit{30'000};
    // How long a stopped splitter may take to clean up after SIGTERM before SIGKILL.
    std::chrono::milliseconds stop_grace{2'000};
};

// The program named by a value of KESTRUNE_STEMS: only an existing regular file (through links)
// counts; unset, empty, a folder or a link to nothing give none.
std::optional<std::filesystem::path> stem_splitter_program(const char* environment_value);

// The setup from the environment, with the default limits.
StemSplitterSetup stem_splitter_from_environment();

// The running download, shared by the UI thread and the download task. The child and the
// generation are kept under one lock, so a cancel can never miss a splitter that is just starting.
struct StemJob {
    std::mutex mutex;
    std::uint64_t generation = 0;  // every cancel adds 1, every new download another 1
    pid_t child = -1;              // the download's splitter (its process group's leader), or -1
};

// The "--status" answer for the splitter's output: only its first line counts, trimmed of white
// space; "ready" is Ready "Demucs v4"; "missing {bytes}" is Missing, with the size when it is above
// 1,000,000; anything else is Missing without a size.
StemSplitterStatus stem_status_from_output(std::string_view output);

// Runs "--status" and judges its output (Unavailable without a splitter; Missing when it cannot be
// started). Nothing when reading its output failed.
std::optional<StemSplitterStatus> query_stem_splitter_status(const StemSplitterSetup& setup);

// The tasks, each the body of a detached thread.
void query_stem_splitter_task(StemSplitterSetup setup, StemSink sink);
void install_stem_splitter_task(StemSplitterSetup setup, std::shared_ptr<StemJob> job,
                                std::uint64_t generation, StemSink sink);
void remove_stem_splitter_task(StemSplitterSetup setup, StemSink sink);

// Stops the running download: the generation moves on, and a splitter that runs is ended with its
// whole process group (SIGTERM, then SIGKILL after `grace`) and reaped before this returns. The
// download task then reports a fresh status of its own.
void cancel_stem_job(StemJob& job, std::chrono::milliseconds grace);

// A new download's generation: the running one cancelled first, then one more step.
std::uint64_t begin_stem_download(StemJob& job, std::chrono::milliseconds grace);

}  // namespace kestrune::platform
