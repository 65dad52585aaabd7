// Pointer, button and wheel input. Widgets never report clicks: a press records the id of the
// topmost region of the last frame under the pointer, a release over an equal id is a click. Drags
// (the sidebar's edge, a scroll bar's thumb, the waveform, a text selection) run from a left press
// to the next left release.
#include <algorithm>
#include <optional>

#include "app/app.hpp"
#include "app/clicks.hpp"
#include "app/handle_event.hpp"
#include "app/input_support.hpp"
#include "app/menus.hpp"
#include "ui/text_field.hpp"

namespace kestrune::app {

namespace {

// The widths a sidebar resize drag can set; pointer_moved clamps the dragged width into this
// range.
constexpr float kMinSidebarWidth = 200, kMaxSidebarWidth = 380;
constexpr float kSearchTextInset = ui::kTextInsetWithIcon;
constexpr float kScrollTrackInset = 4;  // the track is the viewport less 4 DIPs
// The shortest thumb drag_thumb assumes, unless the track itself is shorter.
constexpr float kMinThumb = 24;

// A hit over nothing keeps the none id and a default rect.
struct Hit {
    ui::WidgetId id = ui::WidgetId::none();
    ui::RectF rect;
};

// The regions are those recorded by the last frame, so a hit follows what was drawn, not what the
// next frame will show.
Hit hit_at(const App& app, float x, float y) {
    if (const ui::HitRegion* region = ui::topmost_region_at(app.hit_regions, x, y)) return {region->id, region->rect};
    return {};
}

// Walked from the back, so where regions overlap the one recorded last wins.
const ui::ScrollRegion* scroll_region_at(const App& app, float x, float y) {
    for (auto it = app.scroll_regions.rbegin(); it != app.scroll_regions.rend(); ++it)
        if (it->rect.contains(x, y)) return &*it;
    return nullptr;
}

bool is_row_kind(const ui::WidgetId& id) { return id.is(ui::WidgetKind::SidebarRow) || id.is(ui::WidgetKind::TableRow); }

// The caret under the pointer in a text field whose region is `rect`, never past the text's end.
std::size_t caret_at(App& app, std::uint8_t field, float x, const ui::RectF& rect) {
    const ui::TextField& f = app.text_fields[field];
    const std::size_t count = ui::char_count(f.text);
    // Without a text measure the caret goes to the end of the text.
    if (!app.measure) return count;
    const ui::TextStyle style{.size = 13};
    return std::min(ui::text_field_index_at_x(f, x, rect.x, rect.w, kSearchTextInset, *app.measure, style),
                    count);
}

void scrub_to(App& app, std::uint64_t file_id, const ui::RectF& rect, float x) {
    // The pointer's place across the rect, e.g. rect.x 100, w 200, x 150 gives 0.25; the max keeps
    // a zero width from dividing by zero, and the clamp makes a drag past either end seek to the
    // start or the end.
    const double fraction = std::clamp((x - rect.x) / std::max(rect.w, 1.0f), 0.0f, 1.0f);
    const LibraryFile* row = find_row(app.library, file_id);
    // Only a row that is still listed and analysed seeks; otherwise the scrub does nothing.
    if (row && row->state.is(FileStateKind::Analysed)) seek_to_fraction(app.player, *row, fraction);
}

// The offset is worked out from the offset and y at the press, not added step by step, so rounding
// never builds up. E.g. viewport 400, content 1600: track 396, thumb max(99, 24) = 99, free 297,
// max offset 1200, ratio about 4.04, so 10 DIPs of pointer move scroll about 40.
void drag_thumb(App& app, const ScrollThumbDrag& drag, float y) {
    const auto found = app.scroll.find(drag.area);
    if (found == app.scroll.end()) return;
    ui::ScrollState& s = found->second;
    const float v = s.viewport_height, c = s.content_height;
    const float track = std::max(v - kScrollTrackInset, 0.0f);
    const float max_offset = std::max(c - v, 0.0f);
    const float thumb = std::min(std::max(v * track / std::max(c, 1.0f), kMinThumb), track);
    const float free = track - thumb;
    // With no room for the thumb to move, the ratio is 0 and the offset stays at its clamped
    // start.
    const float ratio = free > 0.5f ? max_offset / free : 0.0f;
    s.offset = std::clamp(drag.start_offset + (y - drag.start_y) * ratio, 0.0f, max_offset);
    s.last_scrolled = app.now;
}

// Only the cursor moves, so the selection runs from the anchor set at the press to the pointer; a
// field not drawn in the last frame leaves the cursor as it is.
void drag_selection(App& app, std::uint8_t field, float x) {
    if (field >= kTextFieldCount) return;
    const ui::WidgetId id = ui::WidgetId::with_sub(ui::WidgetKind::TextField, field);
    const auto region = std::find_if(app.hit_regions.begin(), app.hit_regions.end(),
                                     [&](const ui::HitRegion& r) { return ui::widget_id_eq(r.id, id); });
    if (region == app.hit_regions.end()) return;
    app.text_fields[field].cursor = caret_at(app, field, x, region->rect);
}

void pointer_moved(App& app, float x, float y) {
    app.pointer = PointF{x, y};
    // Drags follow the pointer wherever it goes, including off the widget they began on.
    if (app.drag) {
        if (const auto* d = std::get_if<SidebarResizeDrag>(&*app.drag))
            app.prefs.sidebarWidth =
                std::clamp(d->start_width + x - d->start_x, kMinSidebarWidth, kMaxSidebarWidth);
        else if (const auto* t = std::get_if<ScrollThumbDrag>(&*app.drag))
            drag_thumb(app, *t, y);
        else if (const auto* w = std::get_if<WaveformScrubDrag>(&*app.drag))
            scrub_to(app, w->file_id, w->rect, x);
        else if (const auto* s = std::get_if<TextSelectionDrag>(&*app.drag))
            drag_selection(app, s->field, x);
    }
    const ui::WidgetId under = hit_at(app, x, y).id;
    // The hover time restarts only when the id under the pointer changes.
    if (!ui::widget_id_eq(under, app.hovered)) {
        app.hovered = under;
        app.hover_since = app.now;
    }
}

// A right press never sets pressed, so it can't become a click; on any other widget than a text
// field or a row it does nothing.
void right_press(App& app, const Hit& hit, float x, float y) {
    if (hit.id.is(ui::WidgetKind::TextField) && hit.id.sub < kTextFieldCount) {
        app.focused_field = hit.id.sub;
        push_effect(app, ShowContextMenu{tidy_separators(build_text_menu(app.text_fields[hit.id.sub])), x, y});
    } else if (is_row_kind(hit.id)) {
        // A row outside the selection is selected alone first; one inside keeps the selection.
        if (!app.library.selection.contains(hit.id.row)) {
            select_only(app.library, hit.id.row);
            follow_selection(app);
        }
        push_effect(app, ShowContextMenu{tidy_separators(build_row_menu(app.library)), x, y});
    }
}

// Ctrl toggles the row, Shift selects a range over the visible ids, and a plain press on the only
// selected row leaves the selection alone.
void press_row(App& app, const event::ButtonDown& down, const ui::WidgetId& id) {
    Library& library = app.library;
    const std::uint64_t f = id.row;
    if (down.ctrl) {
        toggle_file_selection(library, f);
    } else if (down.shift) {
        select_range(library, f, visible_ids(app));
    } else if (!(library.selection.size() == 1 && library.selection.contains(f))) {
        select_only(library, f);
    }
    follow_selection(app);
    // A double click in the table opens the file in the one-file view; in the sidebar it plays an
    // analysed file or asks where a missing one went.
    if (down.clicks >= 2) select_file(app, f, id.is(ui::WidgetKind::TableRow));
}

// A text field press focuses it; a double press selects all, a single one places the caret and
// starts a selection drag, keeping the old anchor when Shift is held.
void left_press(App& app, const event::ButtonDown& down, const Hit& hit) {
    const ui::WidgetId& w = hit.id;
    if (w.is(ui::WidgetKind::TextField) && w.sub < kTextFieldCount) {
        app.focused_field = w.sub;
        ui::TextField& field = app.text_fields[w.sub];
        if (down.clicks >= 2) {
            ui::text_field_select_all(field);
        } else {
            field.cursor = caret_at(app, w.sub, down.x, hit.rect);
            if (!down.shift) field.anchor = field.cursor;
            app.drag = TextSelectionDrag{w.sub};
        }
        app.pressed = w;
        return;
    }
    // A command acts only on release, through handle_click; pressing Clear keeps the field's focus
    // so the cleared field stays focused.
    if (w.is_command()) {
        if (!w.is(ui::WidgetKind::ClearTextField)) app.focused_field = ui::kNoFocusedField;
        app.pressed = w;
        return;
    }
    app.focused_field = ui::kNoFocusedField;
    app.pressed = w;
    if (is_row_kind(w)) {
        press_row(app, down, w);
    } else if (w.is(ui::WidgetKind::Splitter)) {
        app.drag = SidebarResizeDrag{down.x, app.prefs.sidebarWidth};
    } else if (w.is(ui::WidgetKind::ScrollBar)) {
        const auto state = app.scroll.find(w.sub);
        // An area with no scroll state yet starts the drag from offset 0.
        app.drag = ScrollThumbDrag{w.sub, down.y, state == app.scroll.end() ? 0.0f : state->second.offset};
    } else if (w.is(ui::WidgetKind::WaveformScrub)) {
        app.drag = WaveformScrubDrag{w.row, hit.rect};
        // Seeks on the press itself, so a press without a move still seeks.
        scrub_to(app, w.row, hit.rect, down.x);
    }
}

// Any left release ends the drag under way, wherever it happens.
void button_up(App& app, const event::ButtonUp& up) {
    if (up.button != PointerButton::Left) return;
    const std::optional<Drag> ended = std::exchange(app.drag, std::nullopt);
    // The sidebar's new width is stored once per drag.
    if (ended && std::holds_alternative<SidebarResizeDrag>(*ended)) write_app_settings(app);
    const Hit hit = hit_at(app, up.x, up.y);
    // Pressed is cleared on every left release, so a press that moves off its widget before
    // release is no click.
    const std::optional<ui::WidgetId> pressed = std::exchange(app.pressed, std::nullopt);
    if (pressed && ui::widget_id_eq(*pressed, hit.id)) handle_click(app, hit.id, hit.rect);
}

void wheel(App& app, const event::Wheel& w) {
    if (const ui::ScrollRegion* region = scroll_region_at(app, w.x, w.y)) {
        // The area's state is made if it has none yet.
        ui::ScrollState& s = app.scroll[region->area];
        // The wheel step is added straight to the offset, clamped to the scrollable range, e.g.
        // content 1000, viewport 400 gives 0 to 600.
        s.offset = std::clamp(s.offset + w.dy, 0.0f, std::max(s.content_height - s.viewport_height, 0.0f));
        s.last_scrolled = app.now;
    }
    app.hover_since = app.now;  // no tooltip while the wheel turns
}

}  // namespace

// Every event is reported as handled. Leaving the window drops the pointer and the hover but keeps
// any drag and press for the next release.
bool handle_pointer_event(App& app, UiEvent& event) {
    if (const auto* moved = std::get_if<event::PointerMoved>(&event)) {
        pointer_moved(app, moved->x, moved->y);
    } else if (std::holds_alternative<event::PointerLeft>(event)) {
        app.pointer.reset();
        app.hovered = ui::WidgetId::none();
    } else if (const auto* down = std::get_if<event::ButtonDown>(&event)) {
        app.pointer = PointF{down->x, down->y};
        const Hit hit = hit_at(app, down->x, down->y);
        if (down->button == PointerButton::Right)
            right_press(app, hit, down->x, down->y);
        else
            left_press(app, *down, hit);
    } else if (const auto* up = std::get_if<event::ButtonUp>(&event)) {
        button_up(app, *up);
    } else if (const auto* w = std::get_if<event::Wheel>(&event)) {
        wheel(app, *w);
    }
    return true;
}

}  // namespace kestrune::app
