// Small operations on the App that the input handlers share.
#include "app/input_support.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/menus.hpp"
#include "model/settings.hpp"
#include "model/visible_rows.hpp"

namespace kestrune::app {

// The list is marked changed first, then its save is armed.
void arm_list_save(App& app) {
    app.library.dirty = true;
    arm_library_save(app);
}

// Asks the library what the player should do now that the selection moved, given whether it plays
// and which track it holds, then carries that out: a list save when one is wanted, a toggle of the
// named row (nothing if that row is gone), or a stop.
void follow_selection(App& app) {
    const SelectionFollowUp follow =
        sync_player_to_selection(app.library, PlayerFacts{is_playing(app.player), app.player.current_track});
    if (follow.arm_save) arm_list_save(app);
    if (const auto* toggle = std::get_if<TogglePlayback>(&follow.player)) {
        if (const LibraryFile* row = find_row(app.library, toggle->file_id)) toggle_play(app.player, *row);
    } else if (std::holds_alternative<StopPlayback>(follow.player)) {
        stop_playback(app.player);
    }
}

// An id not among the one-file view's rows under the current search leaves the scroll untouched.
void sidebar_follow(App& app, std::uint64_t id) {
    const std::vector<std::uint64_t> ids =
        visible_row_ids(app.library, search_text(app), std::nullopt, ViewMode::OneFile, app.rows_memos);
    const auto at = std::find(ids.begin(), ids.end(), id);
    if (at == ids.end()) return;
    const auto position = static_cast<std::size_t>(at - ids.begin());
    const RowListGeometry geometry = row_list_geometry(ViewMode::OneFile, app.prefs.compact);
    if (!app.scroll.contains(geometry.scroll_area)) {
        // A list never drawn has no viewport yet: start it with the row at its top, which its first
        // frame keeps within the list's length.
        app.scroll[geometry.scroll_area].offset = geometry.top_pad + static_cast<float>(position) * geometry.row_height;
        return;
    }
    scroll_row_into_view(app.scroll, ViewMode::OneFile, app.prefs.compact, position, app.now);
}

void select_file(App& app, std::uint64_t id, bool show) {
    // Only three outcomes act: the one-file view opens with settings closed, the window layer is
    // asked to locate a missing file, or playback toggles.
    const OpenFileOutcome outcome = open_file(app.library, id, show);
    if (std::holds_alternative<ShowOneFileView>(outcome)) {
        app.view_mode = ViewMode::OneFile;
        app.settings_open = false;
        sidebar_follow(app, id);
    } else if (const auto* locate = std::get_if<LocateMissingFile>(&outcome)) {
        push_effect(app, LocateFile{locate->file_name, locate->start_folder, locate->file_id});
    } else if (const auto* toggle = std::get_if<TogglePlayback>(&outcome)) {
        if (const LibraryFile* row = find_row(app.library, toggle->file_id)) toggle_play(app.player, *row);
    }
}

void show_menu_under(App& app, std::vector<MenuItem> items, const ui::RectF& rect) {
    // The menu opens at the rect's left edge, 2 DIPs below its bottom, with its separators tidied
    // first.
    push_effect(app, ShowContextMenu{tidy_separators(std::move(items)), rect.x, rect.y + rect.h + 2});
}

void show_one_file_view(App& app) {
    app.view_mode = ViewMode::OneFile;
    app.settings_open = false;
    const std::vector<std::uint64_t> selected = selected_ids_in_order(app.library);
    // The sidebar follows the first selected row; with nothing selected its scroll stays.
    if (!selected.empty()) sidebar_follow(app, selected.front());
}

void toggle_file_list(App& app) {
    // From the whole list, the file list is shown and the one-file view opens; in the one-file
    // view only the list's visibility flips.
    if (app.view_mode == ViewMode::WholeList) {
        app.file_list_shown = true;
        show_one_file_view(app);
    } else {
        app.file_list_shown = !app.file_list_shown;
    }
}

}  // namespace kestrune::app
