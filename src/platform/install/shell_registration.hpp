#pragma once
// The program as a handler of audio and video files on the desktop: a desktop entry of its own in
// the user's applications folder, listing the accepted media types (so file managers offer the
// program under "Open With") with the action "Analyse with Kestrune". The entry is hidden from the
// application menus, which show the installed program's own entry. It names the running program,
// so the copy that last started as the first instance (or ran "--register") is the one opened.
// File managers and "Open With" dialogs find handlers of a type only through the folder's
// "mimeinfo.cache" index, never by reading the entries themselves, so registering lists the entry
// there for each of its types (as desktop installers do by running update-desktop-database, which
// need not be installed) and removing takes exactly those listings out again.
// Nothing here reports a failure.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::platform {

// The entry's file name in the applications folder.
inline constexpr std::string_view kAssociationEntryName = "GetKestrune.Kestrune.Analyse.desktop";

// The applications folder's index of handlers by media type.
inline constexpr std::string_view kMimeCacheName = "mimeinfo.cache";

// The media types of the accepted audio and video files, as the entry's MimeType lists them.
std::span<const std::string_view> accepted_media_types();

// The user's applications folder beside the data folder: $XDG_DATA_HOME/applications, else
// ~/.local/share/applications. Nothing without a home folder.
std::optional<std::filesystem::path> applications_folder();

// The entry's text for a program; nothing when the program's or the icon's path cannot be written
// into an entry (not UTF-8, or holding a control character).
std::optional<std::string> association_entry(const std::filesystem::path& program,
                                             const std::filesystem::path& icon);

// An index's text ("[MIME Cache]" then "type=a.desktop;b.desktop;" lines) with `entry` listed for
// each of `types`: after the handlers a type lists already, or on a new line at the end of the group
// (which is added when missing). Every other line keeps its bytes.
std::string mime_cache_with(std::string_view cache, std::string_view entry,
                            std::span<const std::string_view> types);
// The index's text with `entry` taken out of every type's list; a type left with no handler loses its
// line. Every other line keeps its bytes.
std::string mime_cache_without(std::string_view cache, std::string_view entry);
// Whether an index's text lists any handler at all.
bool mime_cache_lists_anything(std::string_view cache);

// Writes the icon "Kestrune.png" into the data folder when nothing is there yet (the folder is
// made as needed; an existing file is never rewritten, and a half-written icon never appears
// under the name), then writes the entry (atomically) naming `program` and lists it in the folder's
// index (rewritten atomically, and only when it changes; an index that cannot be read is left alone).
void register_shell_integration_at(const std::filesystem::path& applications,
                                   const std::filesystem::path& data_folder,
                                   const std::filesystem::path& program);

// The same for the running program and the user's applications folder; nothing at all when the
// running program's path cannot be found.
void register_shell_integration(const std::filesystem::path& data_folder);

// The body of the registration thread at start-up.
void register_shell_integration_task(std::filesystem::path data_folder);

// Removes the temporary files this process's registration writes (the entry's, the index's and the
// icon's), for a registration that did not finish before the process ends.
void remove_registration_temporaries(const std::filesystem::path& data_folder);

// Takes the entry out of the folder's index (deleting an index that then lists nothing), then deletes
// the entry. The icon stays: it belongs to the data folder, and the uninstall removes it.
void remove_shell_registration_at(const std::filesystem::path& applications);
void remove_shell_registration();

}  // namespace kestrune::platform
