#pragma once
// What one launch of the program does, read from its command line. The first argument alone picks
// a mode that works without a window ("--snapshot", "--register", "--unregister", "--uninstall");
// anything else is the windowed start, whose arguments are options and the paths to open. "--help"
// and "--version" answer on standard output; an option the program does not know ("--x" or "-x")
// is refused. A lone "-" is a name; a name that starts with "-" follows "--".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

enum class LaunchMode : std::uint8_t {
    Gui,
    Snapshot,
    Register,
    Unregister,
    Uninstall,
    Help,       // "--help" or "-h" among the windowed start's arguments
    Version,    // "--version" among them
    BadOption,  // an option the program does not know among them
};

struct LaunchOptions {
    LaunchMode mode = LaunchMode::Gui;
    bool quiet = false;                       // Uninstall: some argument is "--quiet"
    std::vector<std::string> snapshot_args;   // Snapshot: the arguments after "--snapshot"
    std::vector<std::uint32_t> after_update;  // Gui: process ids given with "--after-update"
    bool installed = false;                   // Gui: some argument is "--installed"
    bool settings = false;                    // Gui: some argument is "--settings"
    std::string bad_option;                   // BadOption: the first option not known, as given
    // Gui: the arguments that are not options, in order, unchanged (everything after "--" is one).
    // On Linux arguments are bytes, so a path need not be UTF-8 and reaches the file list exactly
    // as given.
    std::vector<std::filesystem::path> paths;
    bool operator==(const LaunchOptions&) const = default;
};

// The arguments without the program's own path. Has no side effects.
LaunchOptions parse_launch_options(std::span<const std::string> args);

// The paths made absolute against `folder` (the caller's working folder) before they reach another
// process, whose working folder differs, and made plain by `whole_path` (base/path_steps.hpp), as
// every other way in makes them, so that one file is one path: "." steps dropped, a ".." taking
// away the step before it unless that is a link. An empty folder (the working folder could not be
// read) leaves relative paths as they are.
std::vector<std::filesystem::path> absolute_paths(std::vector<std::filesystem::path> paths,
                                                  const std::filesystem::path& folder);

// The paths that name something (links followed), in order; those that name nothing (a typo, a
// file gone) are appended to `missing` instead, so that they never become rows of the list.
std::vector<std::filesystem::path> drop_missing_paths(std::vector<std::filesystem::path> paths,
                                                      std::vector<std::filesystem::path>& missing);

// The caller's working folder, or an empty path when it cannot be read (it was removed).
std::filesystem::path working_folder();

// What "--help" prints: the launch modes and options, one screen.
std::string usage_text();

// A process id as "--after-update" gives it: an optional "+", then decimal digits only, within 32
// bits; nothing for anything else.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// The process's exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;  // the command line asked for something the program does not know

}  // namespace kestrune::platform
