#pragma once
// Taking rows out of the file list and putting them back, and renaming the user's files together
// with their rows and cached readings on the UI thread.
//
// Sections:
//   1. Removal and its undo
//   2. Renames
//
// UI thread only. Undo and Redo themselves, and the renames a tagging run's step does again or takes
// back on a thread, are in app/renames/undo_redo.hpp. Renames never replace a file: a taken name
// fails the rename.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "app/app.hpp"
#include "model/tag_plan.hpp"

namespace kestrune::app {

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

// A removal done again (its redo): stops the playback of a file it removes, removes the rows again
// and gives the removal as it now is, under the old label.
RemovedRows remove_rows_again(App& app, const RemovedRows& old);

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

// Whether nothing at all is at the path (no file, folder or link, broken or not). A path whose
// metadata cannot be read for any other reason counts as taken.
bool path_is_free(const std::filesystem::path& path);

}  // namespace kestrune::app
