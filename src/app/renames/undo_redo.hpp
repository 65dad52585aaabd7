#pragma once
// Undo and Redo, and the renames of a tagging run's step done again or taken back on a thread.
//
// Sections:
//   1. Undo and redo
//   2. Renames under way
//   3. What the rows and the user learn of renames
//
// UI thread only. A step's renames go to a thread (`MoveTagRenames`) and answer with an event;
// while renames are under way (a tagging run's, or an undo's or redo's), every Undo and Redo asked
// waits and is carried out after their answer, in the order asked, so no two threads ever rename the
// same files at once and each key takes back the step that was last when it is carried out.
#include <cstdint>
#include <span>
#include <string_view>

#include "app/app.hpp"
#include "app/ui_event.hpp"
#include "model/tag_run.hpp"

namespace kestrune::app {

// ---- 1. Undo and redo ----

// The label of the step undo or redo would take back: the removal's label, or "Tag Filenames".
std::string_view undo_record_label(const UndoRecord& record);

// Takes back the last step and moves it to the redo stack; nothing when there is none. A tagging
// run's renames are taken back on a thread; the record moves at once, the rows with the answer.
void undo(App& app);

// Does the last undone step again and moves it to the undo stack; nothing when there is none. A
// removal done again stops the playback of a file it removes.
void redo(App& app);

// ---- 2. Renames under way ----

// Renames with this ticket were handed to a thread (a tagging run): Undo and Redo wait for them.
void renames_started(App& app, std::uint64_t ticket);

// The renames with this ticket answered, their step already on its stack: the Undo and Redo that
// waited for them are carried out, in order; once none is under way, an open tagging dialog is
// planned again. An answer of no renames awaited changes nothing.
void renames_answered(App& app, std::uint64_t ticket);

// The answer of an undo or redo of renames: the rows follow the files moved, what was skipped is
// said, and the Undo and Redo that waited are carried out. A step of which nothing could be done
// because its folder is not there now goes back to the stack it came from.
void tag_renames_moved(App& app, event::TagRenamesMoved moved);

// ---- 3. What the rows and the user learn of renames ----

// Points the rows at files renamed elsewhere (a thread's renames): for each rename, a row holding
// its former path (paths compare exactly; the renames are matched to the rows in their order, and
// a rename out of that order goes to the first row left that holds it) takes the new one and
// records the entry's `tag`; the tag it recorded before goes into the entry's `tag_before`. With
// `row_paths` (entry for entry, made on a thread), the rows take those as their new paths and leave
// their former ones there in exchange. One pass over the rows, and a second for renames out of
// order.
void follow_renamed_files(Library& library, std::span<RenameEntry> renames,
                          std::span<RowPath> row_paths = {});

// Where the readings cache is and how its entries are named, for renames made off the UI thread.
TagCache tag_cache(const App& app);

// Tells how many renames an undo or redo skipped, and why; nothing when none was.
void show_skipped_renames(App& app, const TagRenamesBack& back);

}  // namespace kestrune::app
