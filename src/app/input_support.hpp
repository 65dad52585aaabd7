#pragma once
// Small operations on the application state that the input handlers share: writing the settings,
// arming the saved list's write, the current view's visible rows, scrolling one into view, opening
// a file, and the player following the selection.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/frame_context.hpp"

namespace kestrune::app {

struct App;

// The saved list is written one second from now; the list's dirty mark is cleared.
void arm_list_save(App& app);

// After a selection change: arms the saved list's write when the selection changed it, and lets a
// playing player follow a single other selected file.
void follow_selection(App& app);

// Opens a file: with `show`, selects it alone in the one-file view with the settings closed;
// without, asks where a missing file went or toggles an analysed file's playback.
void select_file(App& app, std::uint64_t id, bool show);

// Scrolls the sidebar list so the row shows there, as when the one-file view opens on a row chosen
// in the table.
void sidebar_follow(App& app, std::uint64_t id);

// The file list's toggle: from the whole-list view it goes to the one-file view with the list shown
// and the settings closed; in the one-file view it shows or hides the list.
void toggle_file_list(App& app);

// Switches to the one-file view; the sidebar list scrolls to the selected file (the first of a
// selection, in list order), as it does when Enter opens a row.
void show_one_file_view(App& app);

// Shows a menu of the items with its top-left corner 2 DIPs below the widget's left edge.
void show_menu_under(App& app, std::vector<struct MenuItem> items, const ui::RectF& rect);

}  // namespace kestrune::app
