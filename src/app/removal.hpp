#pragma once
// Taking rows out of the file list and putting them back, renaming the user's files together with
// their rows and cached readings, and undo and redo of both.
//
// Sections:
//   1. Removal and its undo
//   2. Renames
//   3. Undo and redo
//
// UI thread only; the undo and redo of a tagging run rename on a thread and answer with an event.
// Renames never replace a file: a taken name fails the rename, and undo or redo moves only the
// very file a run renamed, skipping an entry whose file went away, changed or was replaced, or whose
// name was taken in the meantime.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "app/app.hpp"
#include "app/ui_event.hpp"
#include "model/tag_plan.hpp"

namespace kestrune::app {

using IdSet = std::unordered_set<std::uint64_t>;

// ---- 1. Removal and its undo ----

// Remove from List and Clear List. Stops playback when the playing file goes; records the removal
// for undo (and empties redo) when a row came out; when the removal emptied a selection that was
// shown, the row now in the place of the first removed one shown (or the new last row) is selected
// and scrolled into view. Arms the write of the saved list. An empty set does nothing.
void remove_rows_undoable(App& app, const IdSet& ids, std::string_view label);

// The removal proper: cancels the rows' running jobs, takes their ids out of the waiting queue, the
// selection, the anchor and the current file, removes the rows and lets the freed workers take the
// next files. Gives the removed rows with their former places and the selection as it was before
// (`label` left empty). Ids without a row remove nothing.
RemovedRows remove_rows_by_ids(Library& library, const IdSet& ids);

IdSet collect_id_set(std::span<const RemovedRow> rows);

// Puts the record's rows back at their former places (a row whose id is listed again is skipped),
// restores the selection, and looks up again the rows whose analysis the removal cancelled. The
// record stays as it was.
void restore_removed_rows(Library& library, const RemovedRows& record);

// ---- 2. Renames ----

// Renames `from` to `to` on disk, never over an existing file; on failure returns the error and
// changes nothing. Then the first row holding `from` (paths compare exactly) takes `to`, and the
// file's readings-cache entry moves to its new name so that its readings stay cached.
std::error_code rename_file_and_rows(Library& library, const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Points the rows at files renamed elsewhere (the tagging run's thread): for each rename, the first
// row holding its former path (paths compare exactly) takes the new one and records the entry's
// `tag`; the tag it recorded before goes into the entry's `tag_before`. One pass over the rows.
void follow_renamed_files(Library& library, std::span<RenameEntry> renames);

// Whether nothing at all is at the path (no file, folder or link, broken or not). A path whose
// metadata cannot be read for any other reason counts as taken.
bool path_is_free(const std::filesystem::path& path);

// Where the readings cache is and how its entries are named, for renames made off the UI thread.
TagCache tag_cache(const App& app);

// Tells how many renames an undo or redo skipped, and why; nothing when none was.
void show_skipped_renames(App& app, const TagRenamesBack& back);

// The rename run of a tagging plan: renames every `Rename` row in plan order, records the renames
// that succeeded as one undo step (emptying redo) and gives them with the number that failed.
struct TagRunResult {
    std::vector<RenameEntry> renamed;
    std::size_t failed = 0;
};
TagRunResult run_tag_renames(App& app, std::span<const TagPlanRow> plan);

// ---- 3. Undo and redo ----

// The label of the step undo or redo would take back: the removal's label, or "Tag Filenames".
std::string_view undo_record_label(const UndoRecord& record);

// Takes back the last step and moves it to the redo stack; nothing when there is none. A tagging
// run's renames are taken back on a thread (`MoveTagRenames`); while that is under way, this and
// every later Undo or Redo wait for its answer, in order.
void undo(App& app);

// Does the last undone step again and moves it to the undo stack; nothing when there is none. A
// removal done again stops the playback of a file it removes. Waits as Undo does.
void redo(App& app);

// The answer of an undo or redo of renames: the rows follow the files moved, what was skipped is
// said, and the Undo and Redo that waited are carried out.
void tag_renames_moved(App& app, event::TagRenamesMoved moved);

}  // namespace kestrune::app
