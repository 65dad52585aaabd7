/*
 * Finds the per-user data folder and the home folder from the environment. When the variables give
 * no absolute path, it falls back to the user database entry of the real user id; a relative or
 * empty value counts as unset.
 */
#include "core/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrune {

namespace {

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

// The home folder from the user database, for a process started without HOME.
std::optional<std::string> home_from_passwd() {
    // sysconf answers -1 when it sets no bound, and 16384 bytes is used then. A failing lookup, a
    // missing entry or a non-absolute home all give nothing.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (!absolute(found->pw_dir)) return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> data_folder_from(const char* xdg_data_home, const char* home) {
    if (absolute(xdg_data_home)) return std::filesystem::path(xdg_data_home) / "Kestrune";
    if (absolute(home)) return std::filesystem::path(home) / ".local" / "share" / "Kestrune";
    return std::nullopt;
}

std::optional<std::filesystem::path> data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // XDG_DATA_HOME wins when it is absolute. The user database is asked only when neither
    // variable helped, and its home then goes through the same rule with no XDG value.
    if (auto folder = data_folder_from(xdg, home)) return folder;
    const auto passwd_home = home_from_passwd();
    if (!passwd_home) return std::nullopt;
    return data_folder_from(nullptr, passwd_home->c_str());
}

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (absolute(home)) return std::filesystem::path(home);
    const auto passwd_home = home_from_passwd();
    if (!passwd_home) return std::nullopt;
    return std::filesystem::path(*passwd_home);
}

std::filesystem::path cache_dir(const std::filesystem::path& data_folder) { return data_folder / "Cache"; }

}  // namespace kestrune
