#pragma once
// A slow network share for tests and the library bench: the files of one folder seen through a
// FUSE file system (slow_share.py beside this file) that waits before every operation, for a set
// number of milliseconds or for as long as the share is held. Unmounted, its process ended and
// reaped on every way out. Where FUSE cannot mount (no /dev/fuse, no fusermount, no fusepy, a
// container that forbids it) `why_not` says why.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace kestrune::testing {

class SlowShare {
   public:
    // Shows `source` at `mount` (made when absent); `control` (made when absent) holds the share's
    // settings and its log. A writable share lets files be renamed (as slowly as it is looked at).
    SlowShare(const std::filesystem::path& script, const std::filesystem::path& source,
              const std::filesystem::path& mount, const std::filesystem::path& control, bool writable = false)
        : mount_(mount), control_(control) {
        std::error_code ec;
        std::filesystem::create_directories(mount, ec);
        std::filesystem::create_directories(control, ec);
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_not = "/dev/fuse cannot be opened here";
            return;
        }
        if (!on_path("fusermount") && !on_path("fusermount3")) {
            why_not = "fusermount is not installed (Debian: fuse3)";
            return;
        }
        if (::access(kPython, X_OK) != 0) {
            why_not = std::string(kPython) + " is not installed";
            return;
        }
        const std::filesystem::path log = control / "log";
        std::vector<std::string> args = {kPython, script.string(), source.string(), mount.string(),
                                         control.string()};
        if (writable) args.push_back("writable");
        process_ = spawn(std::move(args), {"PATH=/usr/bin:/bin"}, log);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!is_mounted()) {
            if (!process_.running() || std::chrono::steady_clock::now() > until) {
                process_.stop();
                why_not = "the slow share did not mount: " + read_all(log);
                if (why_not.back() == '\n') why_not.pop_back();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    SlowShare(const SlowShare&) = delete;
    SlowShare& operator=(const SlowShare&) = delete;
    ~SlowShare() {
        release();
        if (why_not.empty()) {
            // Lazily: a program still holding a file there must not keep the share mounted.
            const char* tool = on_path("fusermount3") ? "fusermount3" : "fusermount";
            spawn({tool, "-u", "-z", mount_.string()}, {"PATH=/usr/bin:/bin"}, std::nullopt)
                .wait(std::chrono::seconds(10));
        }
        process_.stop();
    }

    bool mounted() const { return why_not.empty(); }
    // Every later operation waits this long first.
    void set_delay_ms(long ms) { std::ofstream(control_ / "delay_ms") << ms; }
    // Every operation waits until the share is released.
    void hold() { std::ofstream(control_ / "hold") << 1; }
    void release() {
        std::error_code ec;
        std::filesystem::remove(control_ / "hold", ec);
    }
    // Operations that found the share held.
    std::size_t held_operations() const {
        std::ifstream in(control_ / "asked");
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    std::string why_not;  // empty once mounted

   private:
    static constexpr const char* kPython = "/usr/bin/python3";  // the system's, where python3-fusepy goes

    bool is_mounted() const {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);) {
            // The fifth field is the mount point.
            std::size_t at = 0;
            for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
            if (at == std::string::npos) continue;
            const std::size_t end = line.find(' ', at + 1);
            if (line.compare(at + 1, end - at - 1, mount_.string()) == 0) return true;
        }
        return false;
    }

    std::filesystem::path mount_;
    std::filesystem::path control_;
    Child process_;
};

// Releases a held share after `limit` should the code under test wait for it, so that a regression
// fails rather than hangs; ends with the test. `gave_way()` says whether it had to.
class HoldWatchdog {
   public:
    explicit HoldWatchdog(SlowShare& share, std::chrono::seconds limit = std::chrono::seconds(90))
        : thread_([this, &share, limit] {
              const auto give_up = std::chrono::steady_clock::now() + limit;
              while (!done_ && std::chrono::steady_clock::now() < give_up)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              gave_way_ = !done_;
              share.release();
          }) {}
    ~HoldWatchdog() {
        done_ = true;
        thread_.join();
    }
    HoldWatchdog(const HoldWatchdog&) = delete;
    HoldWatchdog& operator=(const HoldWatchdog&) = delete;

    bool gave_way() const { return gave_way_; }

   private:
    std::atomic<bool> done_ = false;
    std::atomic<bool> gave_way_ = false;
    std::thread thread_;  // last: it reads the flags above
};

}  // namespace kestrune::testing
