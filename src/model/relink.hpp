#pragma once
// Pointing a row whose file went missing at a file the user picked, and finding the list's other
// missing files in the same folder by their names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "model/library.hpp"

namespace kestrune {

// On the UI thread. The row with `id` takes `chosen` as its path (an id without a row drops it);
// then every other missing row whose file name exists as a file in `chosen`'s folder (links
// followed, not a folder; that folder only, not its subfolders) takes that path. The relinked rows,
// the given id first and then the others in list order, lose their tokens and the record of a tag
// an earlier run wrote (`tag`), take the size of their
// new file when it can be read, and go to `start_analysis` with the cached readings looked up first.
// The list becomes dirty. Gives how many rows besides the given one were relinked.
//
// One row per file: when `chosen` is listed already, the row with `id` gives way to that row
// (`give_way_to_listed_row`) instead of taking the path, handing it its tempo factor and selection
// but, as any relinked row loses them, not its token or tag record; a name found in the folder whose
// path is listed already relinks nothing.
//
// Names are matched by their bytes: a name that is not UTF-8 is found under its own bytes, never
// under a lossy text of it.
std::uint64_t relink_missing_file(Library& library, std::uint64_t id, std::filesystem::path chosen);

// The names in `folder` (the working folder when empty) that name existing files, links followed,
// not folders: what `relink_missing_file` looks its missing rows' names up in, read once. Empty
// when the folder cannot be read.
std::unordered_set<std::string> existing_file_names(const std::filesystem::path& folder);

// The status notice after a relink that found `more` further files: "Found {} more missing {} there
// too." with "file" for 1 and "files" otherwise; nothing for 0.
std::optional<std::string> relink_notice(std::uint64_t more);

}  // namespace kestrune
