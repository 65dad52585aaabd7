#pragma once
// The install room: installing for one user, uninstalling, registering as a media handler.
//
// The program installs itself per user. A windowed launch of a copy that is not the installed one
// either hands its work to the installed copy (when that is at least as new) or copies itself into
// the install folder and starts the installed copy with "--installed". The installed copy rewrites
// its uninstall record at every start and, on a start with "--installed", makes its desktop entry,
// its command link and notes the install date. Renames never replace a file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "model/install_locations.hpp"
#include "platform/desktop/desktop_entry.hpp"

namespace kestrune::platform {

// The running program's file (/proc/self/exe), or nothing.
std::optional<std::filesystem::path> running_program_path();

// Whether the running program is the install folder's program: both paths resolved through their
// symbolic links (a path that cannot be resolved is taken as it is) and compared byte for byte.
bool is_running_installed_copy(const std::filesystem::path& install_dir,
                               const std::optional<std::filesystem::path>& running_program);

// Starts the installed program with these arguments (bytes, no shell), in the install folder, with
// this environment, as a process of its own, and waits (at most `report_wait`) for its start's
// outcome: the exit code this launch ends with, 0 when its window opened or its work went to an
// open window, 1 when it could not start (or ended without saying). Nothing when it did not start.
// The outcome comes back through a pipe named to the program by "KESTRUNE_START_REPORT"; a wait
// that runs out counts as a start.
std::optional<int> spawn_installed_exe(const std::filesystem::path& install_dir,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds report_wait = std::chrono::minutes(2));

// The started copy's side: takes the report pipe named in the environment (and removes the name,
// so that programs it starts do not see it). Call once, first thing.
void take_start_report();
// Sends the start's outcome to the launch that started this copy, once; later calls do nothing,
// as does a copy that was not started so.
void report_start(int exit_code);

// A build number as the record holds it: an optional "+", then decimal digits only; nothing for
// anything else or an overflow.
std::optional<std::uint64_t> parse_build_number(std::string_view text);

// The windowed start's install step, from the environment: the exit code this launch ends with when
// it was handed to the installed copy (that copy's start outcome), nothing when this copy goes on.
// The installed copy's first start (`installed`) sets `entry_error` when its applications menu entry
// could not be made, so that the window does not tell the user to open it from there.
std::optional<int> install_or_hand_over(const std::vector<std::filesystem::path>& paths, bool installed,
                                        bool settings, std::error_code* entry_error = nullptr);
// The same over given locations (nothing: installing is off) and the running program's path.
std::optional<int> install_or_hand_over_at(const std::optional<InstallLocations>& locations,
                                           const std::optional<std::filesystem::path>& running_program,
                                           const std::vector<std::filesystem::path>& paths, bool installed,
                                           bool settings, std::error_code* entry_error = nullptr);

// Rewrites the uninstall record (keeping values this start does not write, such as an earlier
// install date), with the install date when `installed` and the program's size and hash (hashed
// again when installed, when its size changed or none was recorded), and deletes a leftover
// "kestrune.old".
// Failures are silent.
void write_uninstall_entry(const InstallLocations& locations, bool installed);

// The SHA-256 of a file's bytes in lower-case hex (a link is not followed); nothing when unreadable.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// Whether the program at the install location is the copy an installed start recorded: a regular
// file of the recorded "KestruneSize" whose bytes hash to the recorded "KestruneSha256".
bool installed_copy_is_ours(const std::filesystem::path& program,
                            const std::vector<std::pair<std::string, std::string>>& record);

// Removes copies an install killed halfway left at "{program}.new" and "{program}.new-N" (regular
// files written more than 10 minutes ago), so that their names never run out.
void sweep_stale_install_copies(const std::filesystem::path& install_dir, const std::filesystem::path& program);

// The record's values in order; nothing when it is missing or unreadable.
std::optional<std::vector<std::pair<std::string, std::string>>> read_uninstall_record(
    const std::filesystem::path& record);

// Writes the desktop entry and makes the command link when its name is free. A failure of the
// desktop entry is reported as "install: no Start menu entry: {}" on the standard error stream and
// returned.
std::error_code create_start_menu_shortcut(const InstallLocations& locations);

}  // namespace kestrune::platform
