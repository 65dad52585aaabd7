// Where the per-user installation puts the program, its link and its records.
#include "model/install_locations.hpp"

#include <cstdlib>

#include "base/data_folder.hpp"

namespace kestrune {

std::optional<InstallLocations> install_locations() {
    if (std::getenv("KESTRUNE_NO_INSTALL") != nullptr) return std::nullopt;
    const auto data = data_folder();
    const auto home = home_folder();
    if (!data || !home) return std::nullopt;
    InstallLocations locations;
    locations.install_dir = *data / "app";
    // The data folder is "Kestrune" inside the user's data home, where the applications folder is too.
    locations.shortcut_path = data->parent_path() / "applications" / "GetKestrune.Kestrune.desktop";
    locations.command_link = *home / ".local" / "bin" / "kestrune";
    locations.uninstall_record = *data / "uninstall.conf";
    locations.data_dir = *data;
    return locations;
}

std::filesystem::path installed_program(const std::filesystem::path& install_dir) {
    return install_dir / "kestrune";
}

}  // namespace kestrune
