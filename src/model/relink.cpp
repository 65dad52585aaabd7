// Pointing a missing file's row at a picked file, and finding its neighbours by name.
#include "model/relink.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/cached_lookup.hpp"
#include "model/library_messages.hpp"
#include "model/saved_list.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// The bytes after the path's last "/", as `filename` takes them: empty when the path ends in "/".
std::string_view last_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::unordered_set<std::string> existing_file_names(const fs::path& folder) {
    std::unordered_set<std::string> names;
    std::error_code ec;
    // A path without a folder joins names to the working folder, as the lookups of them would.
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // The entry's own type answers for all but links (and file systems that tell no type),
        // which are followed.
        std::error_code type_ec;
        if (!it->exists(type_ec) || type_ec || it->is_directory(type_ec) || type_ec) continue;
        names.insert(it->path().filename().native());
    }
    return names;
}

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
            // The file picked is listed already: the missing row was that file all along. Its row
            // takes the missing row's tempo factor and selection; the token and the tag record
            // stay behind, as they do on any relinked row: they name the file that went missing,
            // and the user's pick says nothing of what the program wrote into this one's name.
            row->bookmark.reset();
            row->tag = {};
            give_way_to_listed_row(library, id, *holder);
        } else {
            RowPath before = std::exchange(row->path, RowPath(chosen));
            note_path_replaced(library, *row, std::move(before));
            relinked.push_back(id);
        }
    }

    // The folder is read once, rather than asked for every missing row's name: a list of 200,000
    // missing rows asked it 200,000 times, a second on the UI thread. A name read here that is
    // gone by the time its row takes it is a file missing again, as after any relink.
    const std::unordered_set<std::string> names = existing_file_names(folder);
    std::string key;  // one buffer for every name looked up
    for (LibraryFile& row : library.rows) {
        if (names.empty()) break;
        if (!row.state.is(FileStateKind::Missing) || row.id == id) continue;
        // A path that ends in no name never matches: the listing holds no empty name.
        const std::string_view name = last_name(row.path.native());
        if (name.empty() || !names.contains(key.assign(name))) continue;
        fs::path candidate = folder / fs::path(name);
        if (holder_of(candidate)) continue;
        RowPath before = std::exchange(row.path, RowPath(candidate));
        note_path_replaced(library, row, std::move(before));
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
        // What a run wrote into the old file's name says nothing of this file's name: a later run
        // would take it out of a name that never held it.
        row->tag = {};
    }

    const std::uint64_t more =
        relinked.empty() || relinked.front() != id ? relinked.size() : relinked.size() - 1;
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
