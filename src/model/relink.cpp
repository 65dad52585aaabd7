#include "model/relink.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "model/cached_lookup.hpp"
#include "model/saved_list.hpp"

namespace kestrune {

namespace fs = std::filesystem;

std::uint64_t relink_missing_file(Library& library, std::uint64_t id, fs::path chosen) {
    const fs::path folder = chosen.parent_path();
    ++library.rows_version;

    std::vector<std::uint64_t> relinked{id};
    if (LibraryFile* row = find_row(library, id)) row->path = std::move(chosen);

    for (LibraryFile& row : library.rows) {
        if (!row.state.is(FileStateKind::Missing) || row.id == id) continue;
        // A path that ends in no name joins to the folder itself, which is never a file.
        fs::path candidate = folder / row.path.filename();
        if (!is_existing_file(candidate)) continue;
        row.path = std::move(candidate);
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

    const std::uint64_t more = relinked.size() - 1;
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
