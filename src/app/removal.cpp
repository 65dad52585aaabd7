// Removing rows and putting them back, and renaming files with their rows.
#include "app/removal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file_rename.hpp"
#include "engine/cache.hpp"
#include "model/analysis_queue.hpp"
#include "model/cached_lookup.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

bool contains(const IdSet& ids, std::uint64_t id) { return ids.contains(id); }

void stop_playback_of(App& app, const IdSet& ids) {
    if (app.player.current_track && contains(ids, *app.player.current_track)) stop_playback(app.player);
}

// Whether something, of any kind, is at the path.
bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- 1. Removal and its undo ----

RemovedRows remove_rows_by_ids(Library& library, const IdSet& ids) {
    RemovedRows removed;
    removed.selection = library.selection;
    if (library.rows.empty() || ids.empty()) return removed;

    const auto marked = [&ids](std::uint64_t id) { return ids.contains(id); };
    for (std::size_t i = 0; i < library.rows.size(); ++i)
        if (marked(library.rows[i].id)) removed.rows.push_back({i, library.rows[i]});
    if (removed.rows.empty()) return removed;

    for (const RemovedRow& r : removed.rows) cancel_analysis_job(library, r.row.id);
    std::erase_if(library.queue, marked);
    std::erase_if(library.rows, [&](const LibraryFile& row) { return marked(row.id); });
    note_rows_moved(library);
    ++library.rows_version;

    library.selection.erase_if([&](std::uint64_t id) { return contains(ids, id); });
    if (library.anchor && contains(ids, *library.anchor)) library.anchor.reset();
    if (library.current && contains(ids, *library.current)) library.current.reset();

    library.dirty = true;
    pump_analysis_queue(library);
    return removed;
}

void remove_rows_undoable(App& app, const IdSet& ids, std::string_view label) {
    if (ids.empty()) return;
    stop_playback_of(app, ids);

    const bool had_selection = !app.library.selection.empty();
    // The shown order is read in place: a list of its ids, made before and after, cost the removal
    // two walks of every row at 200,000 rows.
    const VisibleRows shown = visible_rows_now(app);
    std::size_t place = 0;
    while (place < shown.size() && !contains(ids, shown[place]->id)) ++place;
    const bool removed_shown = place < shown.size();

    RemovedRows removed = remove_rows_by_ids(app.library, ids);
    if (!removed.rows.empty()) {
        removed.label = label;
        app.undo.emplace_back(std::move(removed));
        app.redo.clear();
    }

    // The row that moved up into the place of the first removed one takes over the selection.
    if (had_selection && app.library.selection.empty() && removed_shown) {
        const VisibleRows now_shown = visible_rows_now(app);
        if (!now_shown.empty()) {
            const std::size_t at = std::min(place, now_shown.size() - 1);
            select_only(app.library, now_shown[at]->id);
            app.library.dirty = true;
            scroll_visible_row_into_view(app, at);
        }
    }
    arm_library_save(app);
}

IdSet collect_id_set(std::span<const RemovedRow> rows) {
    IdSet ids;
    for (const RemovedRow& r : rows) ids.insert(r.row.id);
    return ids;
}

RemovedRows remove_rows_again(App& app, const RemovedRows& old) {
    const IdSet ids = collect_id_set(old.rows);
    stop_playback_of(app, ids);
    RemovedRows again = remove_rows_by_ids(app.library, ids);
    again.label = old.label;
    return again;
}

void restore_removed_rows(Library& library, const RemovedRows& record) {
    ++library.rows_version;
    std::vector<std::uint64_t> interrupted;
    // Looked up once: every insert below moves the rows after it.
    IdSet listed;
    for (const LibraryFile& row : library.rows) listed.insert(row.id);
    // Each row goes where inserting the rows one by one, in the record's order, at min(former
    // place, rows then listed) would put it. The former places rise along the record, so each
    // row's place is final once made (a later one goes further on) and the listed rows keep their
    // order between them: one pass from the end moves each listed row once, where one insert per
    // row moved every row after it, 10,000 times over for a removal of 10,000.
    std::vector<std::pair<std::size_t, const LibraryFile*>> back;  // (final place, row), rising
    back.reserve(record.rows.size());
    bool rising = true;
    for (const RemovedRow& r : record.rows) {
        const FileStateKind kind = r.row.state.kind();
        if (kind == FileStateKind::Queued || kind == FileStateKind::Analysing)
            interrupted.push_back(r.row.id);
        if (!listed.insert(r.row.id)) continue;
        const std::size_t at =
            static_cast<std::size_t>(std::min<std::uint64_t>(r.index, library.rows.size() + back.size()));
        if (!back.empty() && at <= back.back().first) rising = false;
        back.emplace_back(at, &r.row);
    }
    if (rising) {
        std::vector<LibraryFile>& rows = library.rows;
        std::size_t from = rows.size();
        rows.resize(rows.size() + back.size());
        std::size_t to = rows.size();
        for (auto it = back.rbegin(); it != back.rend(); ++it) {
            while (to - 1 > it->first) rows[--to] = std::move(rows[--from]);
            rows[--to] = *it->second;
        }
    } else {
        // A record made otherwise than by a removal: the rows one by one.
        for (const auto& [at, row] : back)
            library.rows.insert(library.rows.begin() + static_cast<std::ptrdiff_t>(at), *row);
    }
    note_rows_moved(library);
    library.selection = record.selection;
    // Their analysis was cancelled by the removal: cached readings fill them, the rest queue again.
    start_analysis(library, std::move(interrupted), true);
    library.dirty = true;
}

// ---- 2. Renames ----

bool path_is_free(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::error_code rename_file_and_rows(Library& library, const fs::path& from, const fs::path& to) {
    const std::optional<FileStamp> old_stamp = file_stamp(from);
    if (const std::error_code ec = rename_no_replace(from, to)) return ec;

    ++library.rows_version;
    const std::string key = path_compare_key(from);
    for (LibraryFile& row : library.rows) {
        if (path_compare_key(row.path) != key) continue;
        row.path = to;
        ++library.paths_version;
        break;
    }

    // The cache is keyed by the file's stamp, which holds its path: move the entry along.
    const std::optional<FileStamp> new_stamp = file_stamp(to);
    if (old_stamp && new_stamp && library.cache_folder) {
        const fs::path old_entry =
            *library.cache_folder / cache_entry_name(*old_stamp, library.tempo_range());
        const fs::path new_entry =
            *library.cache_folder / cache_entry_name(*new_stamp, library.tempo_range());
        if (old_entry != new_entry && path_exists(old_entry)) {
            std::error_code ignored;
            fs::remove(new_entry, ignored);
            fs::rename(old_entry, new_entry, ignored);
        }
    }
    library.dirty = true;
    return {};
}

}  // namespace kestrune::app
