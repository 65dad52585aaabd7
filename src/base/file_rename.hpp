#pragma once
// Moving a file to a new name without ever replacing what is there: an existing target makes the
// move fail with EEXIST and leaves both files as they were.
#include <filesystem>
#include <system_error>

namespace kestrune {

// renameat2 with RENAME_NOREPLACE; on a file system that lacks it, a hard link to the new name
// followed by removing the old one. An empty code on success.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrune
