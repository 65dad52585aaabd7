#pragma once
// The renaming journals a crash or a kill left behind: a tagging run cut short becomes the undo step
// it would have made, and an undo or redo cut short stays to be finished by the same key. The
// journals are looked at on a thread (`CheckTagJournals`): the window shows first, and what was
// found is said when the answer comes. An entry whose folder is not there now (a stick not plugged
// in, a share not mounted) is kept, said, looked at again every few seconds while the window is
// open and at every start, and offered once its folder is back.

#include "app/ui_event.hpp"

namespace kestrune::app {

struct App;

// How long an away folder goes unlooked at.
inline constexpr double kTagJournalRecheck_s = 5.0;

// Queues the start's look at the journals; nothing for a window that only reads the data folder.
void check_tag_journals_at_start(App& app);

// The look answered: only an entry whose very file is under one of its names is taken, as a step
// below this window's own steps (neither stack loses or reorders anything); the rest are
// counted and said, and those away are kept. A journal that could not be read is said with what was
// done with it (moved aside, copied, or left where it is). Every file a run renamed is owed the
// record of the tag its new name holds: a row under that name records it now, and renames whose
// rows are not there yet (the list still being read, or its rows waiting for the restore under the
// former names) are looked at again as the rows change (`give_owed_records_when_due`).
void tag_journals_checked(App& app, event::TagJournalsChecked checked);

// The frame driver: the look again at the journals kept for an away folder, when it is due. The
// time it is due is also the latest the window may sleep until.
void recheck_tag_journals_when_due(App& app);

// The run journal holds renames (of a run that ended, or taken from a journal) whose rows the saved
// list on disk may not record yet: it stays until the list that records them is on disk, whatever
// comes between (a crash, a close while the restore still moves rows to their new names). Where no
// list is kept (files not remembered, a window that only reads the data folder), it goes once the
// renames have reached the rows. Marked by the run's answer and the look's; let go after each save
// and at the close, never while a run or a look may be putting renames in it.
void keep_run_journal(App& app);
void let_go_of_run_journal(App& app);

// The frame driver: the renames still owed a record are looked at again once the rows changed (a
// path, rows come or gone, the end of the list's reading or of the restore), at most every quarter
// of a second and not while the list is still being read, and the window wakes for the next look; a
// row under the new name records its tag, and a rename is let go once no row will come there. A look
// goes in parts of a few milliseconds, one at each frame. Nothing owed costs nothing, and nor does a
// frame whose rows changed in nothing a look depends on. An open tagging dialog whose rows were
// given records is planned again once the look is over. True while the look goes on or that dialog
// takes its targets, for which the next frame is wanted at once.
bool give_owed_records_when_due(App& app);

// Before an Undo or Redo takes a recovered step (`RenamedFiles::recovered`): its renames whose rows
// are under the new names now record their tags and know what they recorded before, so that the
// rows the Undo moves back get that again. Nothing for any other step.
void settle_owed_records(App& app, std::uint64_t recovered);

}  // namespace kestrune::app
