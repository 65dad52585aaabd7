#include "app/input_support.hpp"

#include "app/menus.hpp"

#include "app/app.hpp"
#include "model/settings.hpp"
#include "model/visible_rows.hpp"

namespace kestrune::ui {

void arm_list_save(App& app) {
    app.library.dirty = false;
    app.library_save_at = app.now + 1.0;
}

void follow_selection(App& app) {
    const SelectionFollowUp follow =
        sync_player_to_selection(app.library, PlayerFacts{is_playing(app.player), app.player.current_track});
    if (follow.arm_save) app.library_save_at = app.now + 1.0;
    if (const auto* toggle = std::get_if<TogglePlayback>(&follow.player)) {
        if (const LibraryFile* row = find_row(app.library, toggle->file_id)) toggle_play(app.player, *row);
    } else if (std::holds_alternative<StopPlayback>(follow.player)) {
        stop_playback(app.player);
    }
}

void select_file(App& app, std::uint64_t id, bool show) {
    const OpenFileOutcome outcome = open_file(app.library, id, show);
    if (std::holds_alternative<ShowOneFileView>(outcome)) {
        app.view_mode = ViewMode::OneFile;
        app.settings_open = false;
    } else if (const auto* locate = std::get_if<LocateMissingFile>(&outcome)) {
        push_effect(app, LocateFile{locate->file_name, locate->start_folder, locate->file_id});
    } else if (const auto* toggle = std::get_if<TogglePlayback>(&outcome)) {
        if (const LibraryFile* row = find_row(app.library, toggle->file_id)) toggle_play(app.player, *row);
    }
}

void show_menu_under(App& app, std::vector<MenuItem> items, const RectF& rect) {
    push_effect(app, ShowContextMenu{tidy_separators(std::move(items)), rect.x, rect.y + rect.h + 2});
}

void toggle_file_list(App& app) {
    if (app.view_mode == ViewMode::WholeList) {
        app.view_mode = ViewMode::OneFile;
        app.settings_open = false;
        app.file_list_shown = true;
    } else {
        app.file_list_shown = !app.file_list_shown;
    }
}

}  // namespace kestrune::ui
