#pragma once
// Making and resolving file-identity tokens on Linux: the file's identity read with statx, and
// the bounded search of the file system that finds a moved file again.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform_hooks.hpp"

#include "model/file_token.hpp"

namespace kestrune::platform {

// The identity of what the path names, links followed; nothing when its metadata cannot be read.
// Folders have one too.
std::optional<FileIdentity> read_file_identity(const std::filesystem::path& path);

// The token of what the path names (links followed; a folder gets one too), or nothing: metadata
// unreadable, or a mount point whose name is not valid UTF-8 or holds a "|", which the text of a
// token cannot carry faithfully.
std::optional<std::string> make_file_bookmark(const std::filesystem::path& path);

// The current path of the regular file the token names, searched for near `near` (the file's last
// known path; empty searches from the mount point), or nothing: a malformed token, a mount point
// that is gone or now holds another file system, a file not found within the search's bounds, a
// match inside a trash folder, or a match that is no regular file.
std::optional<std::filesystem::path> resolve_file_bookmark(std::string_view token,
                                                           const std::filesystem::path& near);

// Called with each folder a search reads (tests count them).
using FolderReadHook = void (*)(const std::filesystem::path& folder);

// Every query resolved as `resolve_file_bookmark` would, in order, with each folder read once for
// all of them, and the searches that start from one folder walk it once together: a start with many
// files gone reads and walks the folders near them once, not once per file. `entries_walked`, when
// given, is set to the folder entries the searches passed in all; `places_looked_at` to the
// volumes and the folders of stored paths looked at to find where the searches start, each once;
// `walkers` to the threads that walked (walks from many starts share the folders read, not the
// walking).
std::vector<std::optional<std::filesystem::path>> resolve_file_bookmarks(std::span<const TokenQuery> queries,
                                                                        FolderReadHook on_read = nullptr,
                                                                        std::size_t* entries_walked = nullptr,
                                                                        std::size_t* places_looked_at = nullptr,
                                                                        std::size_t* walkers = nullptr);

}  // namespace kestrune::platform
