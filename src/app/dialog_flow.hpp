#pragma once
// Closing and confirming the open dialog: the tour's pages, the update restart, and the tagging
// dialog's rename run with what it tells the user afterwards.

#include <cstdint>

#include "app/ui_event.hpp"

namespace kestrune::app {

struct App;

// Drops the open dialog. Closing the tour marks it seen (settings written once). Forgets the
// dialog's entrance animation and the scroll of the release notes and the shortcuts, so the next
// dialog enters from the start and scrolled to its top.
void close_dialog(App& app);

// The dialog's primary action: the tour's next page (closing after the fourth), the update
// restart, the rename run of the tagging dialog; every other dialog just closes. While other renames
// are under way (an undo's, a redo's, an earlier run's) the tagging dialog renames nothing and says
// so: its plan was made from names they are changing.
void confirm_dialog(App& app);

// Plans the open tagging dialog again after an option changed; its note is dropped. Any other
// dialog, or none, is left alone, and so is a tagging dialog whose renames are under way.
void build_tag_preview(App& app);

// Every rename under way has answered, the last with this ticket: an open tagging dialog is planned
// again from the names as they now are, except the one whose own run answered, which shows its rows
// as they stand.
void plan_again_after_renames(App& app, std::uint64_t answered);

// The tagging dialog's file work answered: the plan shown (an answer to an older request dropped,
// and one over names that changed while it was made dropped and asked for again), or the renames
// done: the rows follow their files, the renames become one undo step, and the dialog closes with a
// notice, or, when some failed, stays open with every row as it now stands and why.
void tag_plan_made(App& app, event::TagPlanMade made);
void tag_renames_done(App& app, event::TagRenamesDone done);

// How far the plan being made got, shown in the dialog while it waits.
void tag_plan_progress(App& app, const event::TagPlanProgress& progress);

// Carries out the queued file work of the tagging dialog, of an undo's or redo's renames and of the
// look at the renaming journals on the calling thread and applies its answers, as the window does on a
// thread: for tests and snapshots, which have no window.
void complete_tag_work(App& app);

}  // namespace kestrune::app
