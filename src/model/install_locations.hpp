#pragma once
// Where the program installs itself for one user, outside any administrator's reach:
//   install_dir       the data folder's "app", holding the program "kestrune" (and, while it is
//                     replaced, "kestrune.new" and "kestrune.old")
//   shortcut_path     the desktop entry "GetKestrune.Kestrune.desktop" in the applications folder
//                     ($XDG_DATA_HOME/applications, else ~/.local/share/applications)
//   command_link      ~/.local/bin/kestrune, a symbolic link to the installed program
//   uninstall_record  the data folder's "uninstall.conf", key=value lines describing the install
//   data_dir          the data folder
#include <filesystem>
#include <optional>

namespace kestrune {

struct InstallLocations {
    std::filesystem::path install_dir;
    std::filesystem::path shortcut_path;
    std::filesystem::path command_link;
    std::filesystem::path uninstall_record;
    std::filesystem::path data_dir;
};

// Nothing when "KESTRUNE_NO_INSTALL" is set (with any value, an empty one included) or no home
// folder can be found.
std::optional<InstallLocations> install_locations();

// The installed program inside an install folder.
std::filesystem::path installed_program(const std::filesystem::path& install_dir);

}  // namespace kestrune
