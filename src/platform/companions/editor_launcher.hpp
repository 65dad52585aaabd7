#pragma once
// The Kestrune Editor, a separate program of the same family that this program only starts, with
// or without a file; and the built-in test song that it can be opened with.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "model/install_locations.hpp"

namespace kestrune::platform {

// The Editor's program file: "kestrune-editor" in the install folder, or in the data folder's
// "Editor" folder when the program does not install itself.
std::filesystem::path editor_program_path(const std::optional<InstallLocations>& locations,
                                          const std::filesystem::path& data_folder);

// Starts the Editor as a process of its own (its own session, its folder as the working folder, the
// file as its one argument) that is reaped but never watched. Nothing on success, else the reason:
// "it isn’t part of this build" when the program file is not a regular file (a folder or a link to
// nothing counts as missing), or the system's text for a failed start.
std::optional<std::string> launch_editor_at(const std::filesystem::path& program,
                                            const std::optional<std::filesystem::path>& file);

// The same for the Editor of this user's install (or data folder).
std::optional<std::string> launch_editor(const std::optional<std::filesystem::path>& file);

// "Editor/Test song (A minor, 120 BPM).wav" in the data folder.
std::filesystem::path test_song_path(const std::filesystem::path& data_folder);

// The test song's WAV file, written when it is not there whole: an existing file of the song's
// exact size is used as it is; anything else there is replaced by a fresh copy, written atomically
// so that no half-written song is ever left under the name. The path, or the message for the user:
// the system's text when the Editor folder cannot be made, "couldn’t make the test song ({})" when
// the write fails.
Result<std::filesystem::path, std::string> ensure_test_song(const std::filesystem::path& data_folder);

}  // namespace kestrune::platform
