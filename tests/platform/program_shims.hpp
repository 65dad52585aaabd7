#pragma once
// Stand-ins for desktop programs (xdg-open, zenity, ...): small shell scripts in a folder put first
// on PATH. Each run appends its arguments to the program's log; then the script's own lines run
// (printing an answer, exiting with a code).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrune::testing {

class ProgramShims {
   public:
    ProgramShims() {
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
    }
    ~ProgramShims() { setenv("PATH", saved_path_.c_str(), 1); }
    ProgramShims(const ProgramShims&) = delete;
    ProgramShims& operator=(const ProgramShims&) = delete;

    // Writes the stand-in `name`; `body` is shell script that runs after the arguments are logged.
    void add(const std::string& name, const std::string& body = "exit 0") {
        const auto script = dir_ / name;
        const auto log = (dir_ / (name + ".log")).string();
        std::ofstream(script) << "#!/bin/sh\n"
                              << "rec=$(mktemp '" << dir_.path().string() << "/.rec.XXXXXX')\n"
                              << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$rec\"; done\n"
                              << "printf '\\036' >> \"$rec\"\n"
                              << "cat \"$rec\" >> '" << log << "'; rm -f \"$rec\"\n"
                              << body << "\n";
        ::chmod(script.c_str(), 0755);
    }
    // The argument vectors of every run so far, oldest first.
    std::vector<std::vector<std::string>> runs(const std::string& name) const {
        std::ifstream in(dir_ / (name + ".log"), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::vector<std::string>> out;
        std::vector<std::string> args;
        std::string arg;
        for (const char c : text.str()) {
            if (c == '\036') {
                out.push_back(std::move(args));
                args.clear();
            } else if (c == '\0') {
                args.push_back(std::move(arg));
                arg.clear();
            } else {
                arg.push_back(c);
            }
        }
        return out;
    }
    // Waits (up to five seconds) for `count` runs of a stand-in that was started in the background.
    std::vector<std::vector<std::string>> wait_for_runs(const std::string& name, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto out = runs(name);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            out = runs(name);
        }
        return out;
    }
    const std::filesystem::path& folder() const { return dir_.path(); }

   private:
    TempDir dir_{"kestrune-shims"};
    std::string saved_path_;
};

}  // namespace kestrune::testing
