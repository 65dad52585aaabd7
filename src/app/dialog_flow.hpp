#pragma once
// Closing and confirming the open dialog: the tour's pages, the update restart, and the tagging
// dialog's rename run with what it tells the user afterwards.

namespace kestrune::app {

struct App;

// Drops the open dialog. Closing the tour marks it seen (settings written once). Forgets the
// dialog's entrance animation and the scroll of the release notes and the shortcuts, so the next
// dialog enters from the start and scrolled to its top.
void close_dialog(App& app);

// The dialog's primary action: the tour's next page (closing after the fourth), the update
// restart, the rename run of the tagging dialog; every other dialog just closes.
void confirm_dialog(App& app);

// Plans the open tagging dialog again after an option changed; its note is dropped. Any other
// dialog, or none, is left alone.
void build_tag_preview(App& app);

}  // namespace kestrune::app
