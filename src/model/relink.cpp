// Pointing a missing file's row at a picked file, and finding its neighbours by name.
#include "model/relink.hpp"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "model/cached_lookup.hpp"
#include "model/library_messages.hpp"
#include "model/saved_list.hpp"

namespace kestrune {

namespace fs = std::filesystem;

std::uint64_t relink_missing_file(Library& library, std::uint64_t id, fs::path chosen) {
    const fs::path folder = chosen.parent_path();
    ++library.rows_version;

    // One row per file: a path is never given to a second row. The list's path index answers
    // which row holds a path, and follows each path changed here: no table of every row's path is
    // made for one answer.
    const auto holder_of = [&library](const fs::path& path) {
        return listed_path_holder(library, path_compare_key(path));
    };

    std::vector<std::uint64_t> relinked;
    if (LibraryFile* row = find_row(library, id)) {
        const std::optional<std::uint64_t> holder = holder_of(chosen);
        if (holder && *holder != id) {
            // The file picked is listed already: the missing row was that file all along.
            give_way_to_listed_row(library, id, *holder);
        } else {
            row->path = std::move(chosen);
            note_path_changed(library, *row);
            relinked.push_back(id);
        }
    }

    for (LibraryFile& row : library.rows) {
        if (!row.state.is(FileStateKind::Missing) || row.id == id) continue;
        // A path that ends in no name joins to the folder itself, which is never a file.
        fs::path candidate = folder / row.path.filename();
        if (holder_of(candidate) || !is_existing_file(candidate)) continue;
        row.path = std::move(candidate);
        note_path_changed(library, row);
        relinked.push_back(row.id);
    }

    for (const std::uint64_t relinked_id : relinked) {
        LibraryFile* row = find_row(library, relinked_id);
        if (row == nullptr) continue;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(row->path, ec);
        if (!ec) row->size = size;
        // The next save makes a token for the new path.
        row->bookmark.reset();
    }

    const std::uint64_t more = relinked.empty() || relinked.front() != id ? relinked.size() : relinked.size() - 1;
    start_analysis(library, std::move(relinked), /*look_up_first=*/true);
    library.dirty = true;
    return more;
}

std::optional<std::string> relink_notice(std::uint64_t more) {
    if (more == 0) return std::nullopt;
    return "Found " + std::to_string(more) + " more missing " + (more == 1 ? "file" : "files") +
           " there too.";
}

}  // namespace kestrune
