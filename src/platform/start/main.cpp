// The program's entry: reads the command line and runs the launch it asks for. The modes other
// than the windowed start never open the window, never take the single-instance lock and never
// install.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/data_folder.hpp"
#include "base/version.hpp"
#include "platform/start/gui_start.hpp"
#include "platform/start/launch_options.hpp"
#include "platform/install/self_install.hpp"
#include "platform/install/shell_registration.hpp"
#include "platform/snapshot/snapshot.hpp"
#include "platform/install/uninstall.hpp"

int main(int argc, char** argv) {
    using namespace kestrune;
    using namespace kestrune::platform;
    // A write past the file-size limit (ulimit -f) then fails with "File too large", which every
    // writer says and cleans up after, rather than killing the program halfway through a file.
    // Children get the signal back at its default (spawn_child, the installed copy's start).
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    take_start_report();
    LaunchOptions options = parse_launch_options(args);
    // A relative path means the folder the user typed it in: it is made whole here, before an
    // installed copy (started in its own folder) or the open window (in its own) reads it.
    // A name that names nothing (a typo, a file gone) is said here, once, where it was typed, and
    // never becomes a row of the list that would stay as "missing". It is looked for once made
    // whole: a ".." after a link leads elsewhere than the text says.
    std::vector<std::filesystem::path> given = std::move(options.paths);
    options.paths = absolute_paths(given, working_folder());
    if (options.mode == LaunchMode::Gui) {
        std::vector<std::filesystem::path> kept;
        for (std::size_t i = 0; i < given.size(); ++i) {
            std::vector<std::filesystem::path> missing;
            if (drop_missing_paths({options.paths[i]}, missing).empty())
                std::fprintf(stderr, "No such file: %s\n", given[i].c_str());
            else
                kept.push_back(std::move(options.paths[i]));
        }
        options.paths = std::move(kept);
    }
    switch (options.mode) {
        case LaunchMode::Gui: {
            // A launch that started this copy waits for how the start ended.
            const int code = run_gui(options);
            report_start(code);
            // The list and the settings are saved and the window is gone. Threads may still be in
            // calls that a share which stopped answering never returns from (the restore, a scan, an
            // analysis): nothing is left to wait for them, and no destructor or exit handler may
            // (a leak check that stops every thread would wait as long as the share).
            std::fflush(nullptr);
            std::_Exit(code);
        }
        case LaunchMode::Help: std::fputs(usage_text().c_str(), stdout); return kExitOk;
        case LaunchMode::Version:
            std::printf("Kestrune %s (build %s)\n", kProgramVersion, kProgramBuildText);
            return kExitOk;
        case LaunchMode::BadOption:
            std::fprintf(stderr, "kestrune: unknown option \"%s\" (kestrune --help lists the options)\n",
                         options.bad_option.c_str());
            return kExitUsage;
        case LaunchMode::Snapshot: return snapshot::snapshot_main(options.snapshot_args);
        case LaunchMode::Register:
            if (const auto data = data_folder()) register_shell_integration(*data);
            return kExitOk;
        case LaunchMode::Unregister: remove_shell_registration(); return kExitOk;
        case LaunchMode::Uninstall: uninstall(options.quiet); return kExitOk;
    }
    return kExitOk;
}
