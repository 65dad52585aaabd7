// The frame driver: one frame of the App, from the window's facts to the draw list.
#include <utility>

#include "app/export_commands.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "app/renames/journal_recovery.hpp"
#include "model/folder_scan.hpp"
#include "model/saved_list.hpp"
#include "model/update_channel.hpp"
#include "ui/animation.hpp"
#include "ui/surfaces.hpp"

namespace kestrune::app {

namespace {

// How long a notice stays after its expiry while it fades out.
constexpr double kNoticeFade_s = 0.6;

ui::PointerState pointer_state(const App& app) {
    if (!app.pointer) return {};
    return {true, app.pointer->x, app.pointer->y};
}

void open_tour_when_due(App& app) {
    if (!app.tour_pending || app.prefs.toured || app.settings_open || app.dialog) return;
    app.tour_pending = false;
    app.dialog = TourDialog{0};
}

ui::CursorShape frame_cursor(const App& app, const ui::PointerState& pointer) {
    if (app.drag) {
        if (std::holds_alternative<SidebarResizeDrag>(*app.drag)) return ui::CursorShape::ResizeHorizontal;
        if (std::holds_alternative<TextSelectionDrag>(*app.drag)) return ui::CursorShape::IBeam;
    }
    return ui::region_cursor_at(app.hit_regions, pointer);
}

}  // namespace

FrameOutput run_frame(App& app, const WindowMetrics& metrics, double now) {
    app.viewport_size = {metrics.width, metrics.height};
    app.window_maximised = metrics.maximised;
    app.caption_buttons = metrics.draws_caption_buttons;
    app.now = now;

    open_tour_when_due(app);

    take_app_library_save(app);
    if (app.library_save_at && now >= *app.library_save_at) save_list(app, SaveWhy::changed);
    report_cache_write_failure(app);

    if (app.notice && now - app.notice_until > kNoticeFade_s) app.notice.reset();
    next_waiting_notice(app);

    // The tagging dialog's targets, a step at each frame while they are taken.
    const bool taking_targets = take_tag_targets_step(app);
    // The rows a folder scan is handed, a step at each frame while they are copied.
    const bool listing_rows = take_scan_listing_steps(app.library);

    ui::anim_store_begin_frame(app.animations, now);

    ui::Ui ui;
    // Room for as many commands as the last frame drew, and some: growing the list as it is
    // recorded would move every command several times a frame.
    ui.draw_list.reserve(app.draw_list_length + app.draw_list_length / 8);
    // The last frame's region lists are not read during a frame (the event handler resolves input
    // between frames), so their storage is reused instead of allocated anew.
    ui.hit_regions = std::move(app.hit_regions);
    ui.hit_regions.clear();
    ui.scroll_regions = std::move(app.scroll_regions);
    ui.scroll_regions.clear();
    ui.hovered = app.hovered;
    ui.pressed = app.pressed;
    ui.text_measure = app.measure.get();
    ui.animations = &app.animations;
    ui.scroll_states = &app.scroll;
    ui.now = now;
    ui.pointer = pointer_state(app);
    ui.palette = app.palette;
    ui.window_focused = app.window_active;
    ui.focused_field = app.focused_field;
    // Typing reaches the focused field, or starts a search where a typed letter would.
    const bool typing = !app.dialog && (app.focused_field < kTextFieldCount || accept_typed_char(app, "a"));
    if (typing)
        ui.typing_field =
            app.focused_field < kTextFieldCount ? app.focused_field : static_cast<std::uint8_t>(kSearchField);

    build_main_frame(app, ui);

    if (const auto tip = ui::tooltip_to_draw(ui, app.drag.has_value(), app.hover_since)) {
        if (tip->opacity < 1) ui.needs_frame = true;
        ui::draw_tooltip(ui, tip->text, ui.pointer.x, ui.pointer.y, metrics.width, metrics.height,
                         tip->opacity);
    }

    app.wake_at = ui.wake_at;
    recheck_tag_journals_when_due(app);
    const bool owed_again = give_owed_records_when_due(app);
    app.draw_list_length = ui.draw_list.size();
    ui.clip_stack.clear();
    const bool moving = ui::anim_store_end_frame(app.animations);
    const bool animating = ui.needs_frame || moving || taking_targets || listing_rows || owed_again;

    if (app.settings_open) app.settings_scroll_to_delivery = false;

    app.hit_regions = std::move(ui.hit_regions);
    app.caption_regions = ui.caption_regions;
    app.scroll_regions = std::move(ui.scroll_regions);

    ui::resolve_hover(app.hovered, app.hover_since, app.hit_regions, ui.pointer, now);

    return FrameOutput{std::move(ui.draw_list), std::move(ui.caption_regions), animating,
                       frame_cursor(app, ui.pointer), ui.typing_caret};
}

const std::string& update_channel_name(App& app) {
    if (!app.update_channel) app.update_channel = update_channel(app.channel_file);
    return *app.update_channel;
}

void refresh_update_channel(App& app) { app.update_channel = update_channel(app.channel_file); }

}  // namespace kestrune::app
