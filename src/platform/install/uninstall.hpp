#pragma once
// Removes the per-user installation: closes the running window, removes the desktop integration
// and its icon, the uninstall record, the desktop entry and the command link, the companion programs' folders,
// on request the data folder, and the install folder. Every failing step is skipped; nothing is
// reported and the launch always ends with exit code 0.
#include <chrono>
#include <functional>
#include <optional>

#include "model/install_locations.hpp"
#include "platform/window/single_instance.hpp"

namespace kestrune::platform {

struct UninstallChoice {
    bool delete_data = false;  // the saved list, the settings and the rest of the data folder too
};

// Asks the user whether to uninstall; nothing when the user cancels or no dialog could be shown.
using ConfirmUninstall = std::function<std::optional<UninstallChoice>()>;

// The confirmation as a message box: "Uninstall", "Uninstall and Delete My Data" and "Cancel".
std::optional<UninstallChoice> confirm_uninstall_dialog();

struct UninstallSetup {
    std::optional<InstallLocations> locations;        // nothing: installing is off, nothing at all is done
    ConfirmUninstall confirm;                         // not asked when quiet
    std::optional<InstanceEndpoint> instance;         // where a running window listens
    std::function<void()> remove_shell_registration;  // may be empty
    std::chrono::milliseconds close_poll{100};        // 50 rounds of this wait for the window to go
};

// The uninstall flow; `quiet` asks nothing and keeps the data folder.
void uninstall(bool quiet);
void uninstall_with(const UninstallSetup& setup, bool quiet);

}  // namespace kestrune::platform
