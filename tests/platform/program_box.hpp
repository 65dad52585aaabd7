#pragma once
// The folder of one real program a test starts: its own home, data and runtime folders, the
// virtual display it shows on, its log, and xdotool run on that display. A failed test keeps the
// folder and a picture of the screen.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "screen_grab.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

struct ProgramBox {
    TempDir dir;
    std::string display;  // set once the test's display is up
    KeptOnFailure kept{dir.path()};
    std::filesystem::path log = dir / "program.log";

    explicit ProgramBox(const std::string& prefix) : dir(prefix) {
        kept.screen([this](const std::filesystem::path& png) {
            return !display.empty() && grab_x_screen(display, png);
        });
        make_program_home(dir.path());
    }
    std::filesystem::path data() const { return dir / "data" / "Kestrune"; }
    std::vector<std::string> env() const { return program_env(dir.path(), "dummy", display); }
    // xdotool on the box's display; false when it fails or takes over 20 s.
    bool xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        Child c = spawn(std::move(args), env(), std::nullopt);
        return c.wait(std::chrono::seconds(20)) == 0;
    }
    bool window_visible() const { return xdotool({"search", "--onlyvisible", "--name", "^Kestrune$"}); }
};

}  // namespace kestrune::testing
