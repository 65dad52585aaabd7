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
// done with it (moved aside, copied, or left where it is).
void tag_journals_checked(App& app, event::TagJournalsChecked checked);

// The frame driver: the look again at the journals kept for an away folder, when it is due. The
// time it is due is also the latest the window may sleep until.
void recheck_tag_journals_when_due(App& app);

}  // namespace kestrune::app
