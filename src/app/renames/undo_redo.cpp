// Undo and Redo, waiting for renames under way, and the rows and notices that follow renames.
#include "app/renames/undo_redo.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/dialog_flow.hpp"
#include "app/removal.hpp"
#include "app/renames/journal_recovery.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

std::string files_word(std::size_t n) { return n == 1 ? "file" : "files"; }

// Every Undo and Redo waits while renames are under way, and whatever is asked after one that waits
// waits too, so every step is carried out in the order it was asked.
bool wait_for_renames(App& app, bool redo) {
    if (!app.renames_under_way && app.undo_waiting.empty()) return false;
    app.undo_waiting.push_back(redo);
    return true;
}

// The renames go to a thread, with a journal of their own; the record has already moved to the
// other stack (from one where `below` steps lay under it), and the answer moves the rows.
void move_renames(App& app, const RenamedFiles& record, TagRenameWay way, std::size_t below) {
    if (record.renames.empty()) return;
    std::optional<fs::path> journal;
    if (!app.data_folder.empty()) journal = app.data_folder / kTagUndoJournalName;
    const std::uint64_t ticket = ++app.tag_tickets;
    renames_started(app, ticket);
    app.renames_step_away = App::RenamesStepAway{ticket, way == TagRenameWay::undo, below, record.recovered};
    push_effect(app, MoveTagRenames{ticket, way, record.renames, tag_cache(app), std::move(journal)});
}

void undo_now(App& app) {
    if (app.undo.empty()) return;
    if (const auto* renamed = std::get_if<RenamedFiles>(&app.undo.back()))
        settle_owed_records(app, renamed->recovered);
    UndoRecord record = std::move(app.undo.back());
    app.undo.pop_back();
    if (const auto* renamed = std::get_if<RenamedFiles>(&record))
        move_renames(app, *renamed, TagRenameWay::undo, app.undo.size());
    else
        restore_removed_rows(app.library, std::get<RemovedRows>(record));
    app.redo.push_back(std::move(record));
    arm_library_save(app);
}

void redo_now(App& app) {
    if (app.redo.empty()) return;
    if (const auto* renamed = std::get_if<RenamedFiles>(&app.redo.back()))
        settle_owed_records(app, renamed->recovered);
    UndoRecord record = std::move(app.redo.back());
    app.redo.pop_back();
    if (const auto* renamed = std::get_if<RenamedFiles>(&record)) {
        move_renames(app, *renamed, TagRenameWay::redo, app.redo.size());
        app.undo.push_back(std::move(record));
    } else {
        app.undo.emplace_back(remove_rows_again(app, std::get<RemovedRows>(record)));
    }
    arm_library_save(app);
}

}  // namespace

// ---- 1. Undo and redo ----

std::string_view undo_record_label(const UndoRecord& record) {
    if (const auto* removed = std::get_if<RemovedRows>(&record)) return removed->label;
    return "Tag Filenames";
}

void undo(App& app) {
    if (!wait_for_renames(app, false)) undo_now(app);
}

void redo(App& app) {
    if (!wait_for_renames(app, true)) redo_now(app);
}

// ---- 2. Renames under way ----

void renames_started(App& app, std::uint64_t ticket) { app.renames_under_way = ticket; }

void renames_answered(App& app, std::uint64_t ticket) {
    if (app.renames_under_way != ticket) return;
    app.renames_under_way.reset();
    // A step carried out here may start renames of its own: the rest wait for those in turn.
    while (!app.renames_under_way && !app.undo_waiting.empty()) {
        const bool redo_next = app.undo_waiting.front();
        app.undo_waiting.pop_front();
        if (redo_next)
            redo_now(app);
        else
            undo_now(app);
    }
    // None left under way: a plan made meanwhile was made from names they changed.
    if (!app.renames_under_way) plan_again_after_renames(app, ticket);
}

namespace {

// An undo or redo that could do nothing because its folder is not there now leaves its step where
// it was, so that the same key tries again once the folder is back. The step went to the other
// stack when the key was pressed; meanwhile the user may have taken new steps (a removal lies on it
// there, and emptied the redo stack), which stay newer than it: it goes back under them.
void keep_step_where_it_was(App& app, event::TagRenamesMoved& moved) {
    if (!app.renames_step_away || app.renames_step_away->ticket != moved.ticket) return;
    const App::RenamesStepAway away = *std::exchange(app.renames_step_away, std::nullopt);
    if (!moved.back.moved.empty() || moved.back.away == 0) return;
    std::vector<UndoRecord>& went_to = away.from_undo ? app.redo : app.undo;
    std::vector<UndoRecord>& came_from = away.from_undo ? app.undo : app.redo;
    // The step is known by its files' names (the records it holds may have been filled in since).
    const auto same_step = [&](const RenamedFiles& renamed) {
        if (away.recovered != 0) return renamed.recovered == away.recovered;
        return std::equal(renamed.renames.begin(), renamed.renames.end(), moved.step.begin(), moved.step.end(),
                          [](const RenameEntry& a, const RenameEntry& b) {
                              return a.before == b.before && a.after == b.after;
                          });
    };
    std::optional<UndoRecord> step;
    for (std::size_t i = went_to.size(); i-- > 0;) {
        const auto* renamed = std::get_if<RenamedFiles>(&went_to[i]);
        if (renamed == nullptr || !same_step(*renamed)) continue;
        step = std::move(went_to[i]);
        went_to.erase(went_to.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    if (!step) {
        if (moved.step.empty()) return;
        step = RenamedFiles{std::move(moved.step), away.recovered};
    }
    const std::size_t at = std::min(away.below, came_from.size());
    came_from.insert(came_from.begin() + static_cast<std::ptrdiff_t>(at), std::move(*step));
}

}  // namespace

void tag_renames_moved(App& app, event::TagRenamesMoved moved) {
    keep_step_where_it_was(app, moved);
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
    renames_answered(app, moved.ticket);
}

// ---- 3. What the rows and the user learn of renames ----

void follow_renamed_files(Library& library, std::span<RenameEntry> renames, std::span<RowPath> row_paths) {
    if (renames.empty()) return;
    ++library.rows_version;
    const bool made = row_paths.size() == renames.size();
    std::vector<bool> taken(library.rows.size());
    const auto take = [&](std::size_t at, std::size_t k) {
        LibraryFile& row = library.rows[at];
        RenameEntry& e = renames[k];
        // The row's former path goes into `row_paths` in its stead, for the caller to let go of
        // where it likes: 200,000 of them freed here held the window for several milliseconds.
        if (made)
            std::swap(row.path, row_paths[k]);
        else
            row.path = e.after;
        // The row records what its new name holds; what it recorded before goes back with an undo.
        e.tag_before = row.tag;
        row.tag = e.tag;
        ++library.paths_version;
        taken[at] = true;
    };
    // A run's renames come in the order of the rows they were planned from: one walk takes them in
    // that order, comparing bytes alone. A table of 200,000 former paths held the window for a
    // quarter of a second.
    std::size_t next = 0;
    for (std::size_t at = 0; at < library.rows.size() && next < renames.size(); ++at)
        if (library.rows[at].path.native() == renames[next].before.native()) take(at, next++);
    if (next < renames.size()) {
        // The rest (rows moved, removed or renamed meanwhile) by their former paths.
        std::unordered_map<std::string_view, std::size_t> to;
        to.reserve(renames.size() - next);
        for (std::size_t k = next; k < renames.size(); ++k) to.emplace(renames[k].before.native(), k);
        for (std::size_t at = 0; at < library.rows.size() && !to.empty(); ++at) {
            if (taken[at]) continue;
            const auto it = to.find(library.rows[at].path.native());
            if (it == to.end()) continue;
            const std::size_t k = it->second;
            to.erase(it);
            take(at, k);
        }
    }
    library.dirty = true;
}

TagCache tag_cache(const App& app) {
    TagCache cache;
    if (app.library.cache_folder) cache.folder = *app.library.cache_folder;
    cache.tempo_range = app.library.tempo_range();
    return cache;
}

void show_skipped_renames(App& app, const TagRenamesBack& back) {
    const std::size_t skipped = back.changed + back.unkept + back.taken + back.failed + back.away;
    if (skipped == 0) return;
    const bool one = skipped == 1;
    std::string text = "Skipped " + std::to_string(skipped) + " " + files_word(skipped) + ": ";
    if (back.changed == skipped) {
        text += one ? "it was moved, changed or replaced since it was renamed."
                    : "they were moved, changed or replaced since they were renamed.";
    } else if (back.unkept == skipped) {
        text += one ? "its folder is on a drive that doesn\u2019t keep file identities (FAT or exFAT)."
                    : "they are on a drive that doesn\u2019t keep file identities (FAT or exFAT).";
    } else if (back.taken == skipped) {
        text += one ? "its name is taken." : "their names are taken.";
    } else if (back.failed == skipped) {
        text += one ? "it couldn\u2019t be renamed." : "they couldn\u2019t be renamed.";
    } else if (back.away == skipped) {
        text += one ? "its folder isn\u2019t there now." : "their folder isn\u2019t there now.";
    } else {
        std::vector<std::string> parts;
        if (back.changed > 0)
            parts.push_back(std::to_string(back.changed) +
                            " moved, changed or replaced since they were renamed");
        if (back.unkept > 0)
            parts.push_back(std::to_string(back.unkept) +
                            " on a drive that doesn\u2019t keep file identities (FAT or exFAT)");
        if (back.taken > 0) parts.push_back(std::to_string(back.taken) + " whose names are taken");
        if (back.failed > 0) parts.push_back(std::to_string(back.failed) + " that couldn\u2019t be renamed");
        if (back.away > 0) parts.push_back(std::to_string(back.away) + " whose folder isn\u2019t there now");
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) text += i + 1 == parts.size() ? ", and " : ", ";
            text += parts[i];
        }
        text += ".";
    }
    // Also in the log: what an undo left alone is worth finding there afterwards.
    std::fprintf(stderr, "%s\n", text.c_str());
    show_notice(app, std::move(text));
}

}  // namespace kestrune::app
