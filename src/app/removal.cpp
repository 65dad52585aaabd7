// Removing rows and putting them back, renaming files with their rows, and their undo and redo.
#include "app/removal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/file_rename.hpp"
#include "engine/cache.hpp"
#include "model/analysis_queue.hpp"
#include "model/cached_lookup.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

bool contains(const IdSet& ids, std::uint64_t id) { return ids.find(id) != ids.end(); }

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

    for (std::size_t i = 0; i < library.rows.size(); ++i)
        if (contains(ids, library.rows[i].id)) removed.rows.push_back({i, library.rows[i]});
    if (removed.rows.empty()) return removed;

    for (const RemovedRow& r : removed.rows) cancel_analysis_job(library, r.row.id);
    std::erase_if(library.queue, [&](std::uint64_t id) { return contains(ids, id); });
    std::erase_if(library.rows, [&](const LibraryFile& row) { return contains(ids, row.id); });
    note_rows_moved(library);
    ++library.rows_version;

    std::erase_if(library.selection, [&](std::uint64_t id) { return contains(ids, id); });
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
    const std::vector<std::uint64_t> shown = visible_ids(app);
    const auto first_removed =
        std::find_if(shown.begin(), shown.end(), [&](std::uint64_t id) { return contains(ids, id); });
    const bool removed_shown = first_removed != shown.end();
    const std::size_t place = static_cast<std::size_t>(first_removed - shown.begin());

    RemovedRows removed = remove_rows_by_ids(app.library, ids);
    if (!removed.rows.empty()) {
        removed.label = label;
        app.undo.emplace_back(std::move(removed));
        app.redo.clear();
    }

    // The row that moved up into the place of the first removed one takes over the selection.
    if (had_selection && app.library.selection.empty() && removed_shown) {
        const std::vector<std::uint64_t> now_shown = visible_ids(app);
        if (!now_shown.empty()) {
            const std::size_t at = std::min(place, now_shown.size() - 1);
            select_only(app.library, now_shown[at]);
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

void restore_removed_rows(Library& library, const RemovedRows& record) {
    ++library.rows_version;
    std::vector<std::uint64_t> interrupted;
    // Looked up once: every insert below moves the rows after it.
    std::unordered_set<std::uint64_t> listed;
    listed.reserve(library.rows.size());
    for (const LibraryFile& row : library.rows) listed.insert(row.id);
    for (const RemovedRow& r : record.rows) {
        const FileStateKind kind = r.row.state.kind();
        if (kind == FileStateKind::Queued || kind == FileStateKind::Analysing)
            interrupted.push_back(r.row.id);
        if (!listed.insert(r.row.id).second) continue;
        const std::size_t at = std::min<std::size_t>(r.index, library.rows.size());
        library.rows.insert(library.rows.begin() + static_cast<std::ptrdiff_t>(at), r.row);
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

void follow_renamed_files(Library& library, std::span<RenameEntry> renames) {
    if (renames.empty()) return;
    std::unordered_map<std::string, RenameEntry*> to;
    to.reserve(renames.size());
    for (RenameEntry& e : renames) to.emplace(e.before.native(), &e);
    ++library.rows_version;
    for (LibraryFile& row : library.rows) {
        const auto it = to.find(std::string(row.path.native()));
        if (it == to.end()) continue;
        row.path = it->second->after;
        // The row records what its new name holds; what it recorded before goes back with an undo.
        it->second->tag_before = row.tag;
        row.tag = it->second->tag;
        ++library.paths_version;
        to.erase(it);
        if (to.empty()) break;
    }
    library.dirty = true;
}

TagRunResult run_tag_renames(App& app, std::span<const TagPlanRow> plan) {
    TagRunResult result;
    for (const TagPlanRow& row : plan) {
        if (row.status != TagPlanStatus::Rename) continue;
        // The row that the rename moves, which records the tag its new name holds.
        const std::string key = path_compare_key(row.current);
        const auto listed =
            std::find_if(app.library.rows.begin(), app.library.rows.end(),
                         [&](const LibraryFile& r) { return path_compare_key(r.path) == key; });
        if (rename_file_and_rows(app.library, row.current, row.renamed)) {
            ++result.failed;
            continue;
        }
        WrittenTag was;
        if (listed != app.library.rows.end()) was = std::exchange(listed->tag, row.tag);
        result.renamed.push_back(
            {row.current, row.renamed, renamed_file_id(row.renamed).value_or(RenamedFileId{}), row.tag, was});
    }
    if (!result.renamed.empty()) {
        app.undo.emplace_back(RenamedFiles{result.renamed});
        app.redo.clear();
    }
    return result;
}

// ---- 3. Undo and redo ----

std::string_view undo_record_label(const UndoRecord& record) {
    if (const auto* removed = std::get_if<RemovedRows>(&record)) return removed->label;
    return "Tag Filenames";
}

namespace {

std::string files_word(std::size_t n) { return n == 1 ? "file" : "files"; }

// Undo and Redo of a tagging run wait for one under way, and whatever is asked after them waits
// too, so every step is carried out in the order it was asked.
bool wait_for_renames(App& app, bool redo) {
    if (!app.renames_moving && app.undo_waiting.empty()) return false;
    app.undo_waiting.push_back(redo);
    return true;
}

// The renames go to a thread, with a journal of their own; the record has already moved to the
// other stack, and the answer moves the rows.
void move_renames(App& app, const RenamedFiles& record, TagRenameWay way) {
    if (record.renames.empty()) return;
    std::optional<fs::path> journal;
    if (!app.data_folder.empty()) journal = app.data_folder / kTagUndoJournalName;
    app.renames_moving = ++app.tag_tickets;
    push_effect(app, MoveTagRenames{*app.renames_moving, way, record.renames, tag_cache(app), std::move(journal)});
}

void undo_now(App& app) {
    if (app.undo.empty()) return;
    UndoRecord record = std::move(app.undo.back());
    app.undo.pop_back();
    if (const auto* renamed = std::get_if<RenamedFiles>(&record)) {
        move_renames(app, *renamed, TagRenameWay::undo);
    } else {
        restore_removed_rows(app.library, std::get<RemovedRows>(record));
    }
    app.redo.push_back(std::move(record));
    arm_library_save(app);
}

void redo_now(App& app) {
    if (app.redo.empty()) return;
    UndoRecord record = std::move(app.redo.back());
    app.redo.pop_back();
    if (const auto* renamed = std::get_if<RenamedFiles>(&record)) {
        move_renames(app, *renamed, TagRenameWay::redo);
        app.undo.push_back(std::move(record));
    } else {
        const auto& old = std::get<RemovedRows>(record);
        const IdSet ids = collect_id_set(old.rows);
        stop_playback_of(app, ids);
        RemovedRows again = remove_rows_by_ids(app.library, ids);
        again.label = old.label;
        app.undo.emplace_back(std::move(again));
    }
    arm_library_save(app);
}

}  // namespace

TagCache tag_cache(const App& app) {
    TagCache cache;
    if (app.library.cache_folder) cache.folder = *app.library.cache_folder;
    cache.tempo_range = app.library.tempo_range();
    return cache;
}

void undo(App& app) {
    if (!wait_for_renames(app, false)) undo_now(app);
}

void redo(App& app) {
    if (!wait_for_renames(app, true)) redo_now(app);
}

void tag_renames_moved(App& app, event::TagRenamesMoved moved) {
    // The files moved whatever else happened meanwhile: the rows follow them.
    std::vector<RenameEntry> entries;
    entries.reserve(moved.back.moved.size());
    for (std::size_t i = 0; i < moved.back.moved.size(); ++i) {
        auto& [from, to] = moved.back.moved[i];
        entries.push_back({std::move(from), std::move(to)});
        if (i < moved.back.tags.size()) entries.back().tag = moved.back.tags[i];
    }
    follow_renamed_files(app.library, entries);
    show_skipped_renames(app, moved.back);
    arm_library_save(app);
    if (app.renames_moving != moved.ticket) return;
    app.renames_moving.reset();
    while (!app.renames_moving && !app.undo_waiting.empty()) {
        const bool redo_next = app.undo_waiting.front();
        app.undo_waiting.pop_front();
        if (redo_next)
            redo_now(app);
        else
            undo_now(app);
    }
}

void show_skipped_renames(App& app, const TagRenamesBack& back) {
    const std::size_t skipped = back.changed + back.taken + back.failed;
    if (skipped == 0) return;
    const bool one = skipped == 1;
    std::string text = "Skipped " + std::to_string(skipped) + " " + files_word(skipped) + ": ";
    if (back.changed == skipped) {
        text += one ? "it was moved, changed or replaced since it was renamed."
                    : "they were moved, changed or replaced since they were renamed.";
    } else if (back.taken == skipped) {
        text += one ? "its name is taken." : "their names are taken.";
    } else if (back.failed == skipped) {
        text += one ? "it couldn\u2019t be renamed." : "they couldn\u2019t be renamed.";
    } else {
        std::vector<std::string> parts;
        if (back.changed > 0)
            parts.push_back(std::to_string(back.changed) + " moved, changed or replaced since they were renamed");
        if (back.taken > 0) parts.push_back(std::to_string(back.taken) + " whose names are taken");
        if (back.failed > 0) parts.push_back(std::to_string(back.failed) + " that couldn\u2019t be renamed");
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) text += i + 1 == parts.size() ? ", and " : ", ";
            text += parts[i];
        }
        text += ".";
    }
    show_notice(app, std::move(text));
}

}  // namespace kestrune::app
