// The program's entry: reads the command line and runs the launch it asks for. The modes other
// than the windowed start never open the window, never take the single-instance lock and never
// install.
#include <string>
#include <vector>

#include "base/data_folder.hpp"
#include "platform/gui_start.hpp"
#include "platform/launch_options.hpp"
#include "platform/shell_registration.hpp"
#include "platform/snapshot.hpp"
#include "platform/uninstall.hpp"

int main(int argc, char** argv) {
    using namespace kestrune;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const LaunchOptions options = parse_launch_options(args);
    switch (options.mode) {
        case LaunchMode::Gui: return run_gui(options);
        case LaunchMode::Snapshot: return snapshot::snapshot_main(options.snapshot_args);
        case LaunchMode::Register:
            if (const auto data = data_folder()) register_shell_integration(*data);
            return kExitOk;
        case LaunchMode::Unregister: remove_shell_registration(); return kExitOk;
        case LaunchMode::Uninstall: uninstall(options.quiet); return kExitOk;
    }
    return kExitOk;
}
