#pragma once
// The program's per-user data folder and the readings cache inside it.
#include <filesystem>
#include <optional>

namespace kestrune {

// $XDG_DATA_HOME/Kestrune when that variable holds an absolute path, else
// $HOME/.local/share/Kestrune (the home folder from the user database when HOME is unset or not
// absolute). Nothing when no home folder can be found: the program never falls back to a
// temporary folder. The folder is not created here.
std::optional<std::filesystem::path> data_folder();

// The same rule over given values (either may be null), for callers that already hold them.
std::optional<std::filesystem::path> data_folder_from(const char* xdg_data_home, const char* home);

// The user's home folder: $HOME when it is absolute, else the user database's; nothing without one.
std::optional<std::filesystem::path> home_folder();

// The readings cache: the data folder's "Cache".
std::filesystem::path cache_dir(const std::filesystem::path& data_folder);

}  // namespace kestrune
