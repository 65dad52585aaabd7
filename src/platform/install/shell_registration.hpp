#pragma once
// The program as a handler of audio and video files on the desktop: a desktop entry of its own in
// the user's applications folder, listing the accepted media types (so file managers offer the
// program under "Open With") with the action "Analyse with Kestrune". The entry is hidden from the
// application menus, which show the installed program's own entry. It names the running program,
// so the copy that last started as the first instance (or ran "--register") is the one opened.
// Nothing here reports a failure.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::platform {

// The entry's file name in the applications folder.
inline constexpr std::string_view kAssociationEntryName = "GetKestrune.Kestrune.Analyse.desktop";

// The media types of the accepted audio and video files, as the entry's MimeType lists them.
std::span<const std::string_view> accepted_media_types();

// The user's applications folder beside the data folder: $XDG_DATA_HOME/applications, else
// ~/.local/share/applications. Nothing without a home folder.
std::optional<std::filesystem::path> applications_folder();

// The entry's text for a program; nothing when the program's or the icon's path cannot be written
// into an entry (not UTF-8, or holding a control character).
std::optional<std::string> association_entry(const std::filesystem::path& program,
                                             const std::filesystem::path& icon);

// Writes the icon "Kestrune.png" into the data folder when nothing is there yet (the folder is
// made as needed; an existing file is never rewritten, and a half-written icon never appears
// under the name), then writes the entry (atomically) naming `program`.
void register_shell_integration_at(const std::filesystem::path& applications,
                                   const std::filesystem::path& data_folder,
                                   const std::filesystem::path& program);

// The same for the running program and the user's applications folder; nothing at all when the
// running program's path cannot be found.
void register_shell_integration(const std::filesystem::path& data_folder);

// The body of the registration thread at start-up.
void register_shell_integration_task(std::filesystem::path data_folder);

// Removes the temporary files this process's registration writes (the entry's and the icon's), for
// a registration that did not finish before the process ends.
void remove_registration_temporaries(const std::filesystem::path& data_folder);

// Deletes the entry. The icon stays: it belongs to the data folder.
void remove_shell_registration_at(const std::filesystem::path& applications);
void remove_shell_registration();

}  // namespace kestrune::platform
