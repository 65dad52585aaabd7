// Keys and typed text. A key press is offered, in this order, to the open dialog (which takes every
// key), the focused text field, the Ctrl shortcuts and the plain keys; the first that applies ends
// the handling. Typed text goes into the focused field or, with none focused, starts a search.
#include <algorithm>
#include <cmath>

#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/clicks.hpp"
#include "app/dialog_flow.hpp"
#include "app/handle_event.hpp"
#include "app/input_support.hpp"
#include "app/text_editing.hpp"
#include "base/natural_order.hpp"
#include "model/visible_rows.hpp"
#include "ui/text_field.hpp"

namespace kestrune::app {

namespace {

using Key = KeyClass::Kind;

// Keys into app.scroll for the areas that scroll_by_key moves in dialogs and settings. A key that
// reaches an area with no entry there makes scroll_by_key return false.
constexpr std::uint8_t kTagPreviewArea = 4, kReleaseNotesArea = 5, kShortcutsArea = 6, kSettingsArea = 3;
// One line of scrolling for Up and Down, in DIPs. It is also taken off the viewport to make a
// page, so a page step keeps one line of overlap.
constexpr float kLineStep = 48;
// Floor on the page step. A viewport of 60 DIPs gives 60 - 48 = 12, which is raised to 40.
constexpr float kMinPage = 40;

// The keys dialog_key passes to scroll_by_key. Space is not among them, so Space never scrolls a
// dialog, although scroll_by_key would page down on it.
bool is_scroll_key(const KeyClass& key) {
    switch (key.kind) {
        case Key::Up:
        case Key::Down:
        case Key::Home:
        case Key::End:
        case Key::PageUp:
        case Key::PageDown: return true;
        default: return false;
    }
}

// The selection's ids in list order, for actions that work through the files in turn.
std::vector<std::uint64_t> selected_ids(const App& app) { return selected_ids_in_order(app.library); }

void perform(App& app, AppAction action) { perform_action(app, std::move(action)); }

// Returns false only when a scroll key meets an area with no scroll state. Every other key is
// reported handled, so nothing behind an open dialog sees it.
bool dialog_key(App& app, const KeyClass& key) {
    const Dialog& dialog = *app.dialog;
    const bool enter = key.is(Key::Enter), escape = key.is(Key::Escape);
    // Escape closes any kind of dialog before its kind is checked.
    if (escape) {
        close_dialog(app);
        return true;
    }
    if (const auto* tagging = std::get_if<TagFilenamesDialog>(&dialog)) {
        if (enter) {
            // Enter renames only when the plan has something to rename.
            const TagPlanCounts counts = tagging->counts ? *tagging->counts : count_tag_plan(tagging->plan);
            if (counts.renames > 0) confirm_dialog(app);
        } else if (is_scroll_key(key)) {
            return scroll_by_key(app, kTagPreviewArea, key);
        }
        return true;
    }
    // In the tour, Enter and Right go forward, and Left runs the Back command as a click on that
    // button would.
    if (std::holds_alternative<TourDialog>(dialog)) {
        if (enter || key.is(Key::Right))
            confirm_dialog(app);
        else if (key.is(Key::Left))
            run_command(app, ui::WidgetId::of(ui::WidgetKind::DialogBack));
        return true;
    }
    // For the remaining kinds, Enter confirms. Only the release notes and the shortcuts list
    // scroll by key, and any other key is swallowed.
    const bool notes = std::holds_alternative<WhatsNewDialog>(dialog);
    const bool shortcuts = std::holds_alternative<KeyboardShortcutsDialog>(dialog);
    if (enter) {
        confirm_dialog(app);
    } else if ((notes || shortcuts) && is_scroll_key(key)) {
        return scroll_by_key(app, notes ? kReleaseNotesArea : kShortcutsArea, key);
    }
    return true;
}

// Switching views, focusing the search and toggling the list all need the settings closed and at
// least one row in the list.
bool can_switch_views(const App& app) { return !app.settings_open && !app.library.rows.empty(); }

// Selects every row the current view shows, which after a search is only the matching rows, then
// arms the library's save.
void select_all_rows(App& app) {
    set_selection(app.library, visible_ids(app));
    arm_library_save(app);
}

// Shift picks a variant: Ctrl+Z undoes, while Ctrl+Shift+Z and Ctrl+Y redo. Alt is looked at only
// for P, where Ctrl+Alt+P plays or pauses; with any other character Alt makes no difference.
void ctrl_char(App& app, char32_t c, bool shift, bool alt) {
    switch (c) {
        case U',': perform(app, action::OpenSettings{}); break;
        case U'/': perform(app, action::ShowShortcuts{}); break;
        case U'1': perform(app, action::ShowOneFile{}); break;
        case U'2': perform(app, action::ShowWholeList{}); break;
        case U'a':
            if (!shift) select_all_rows(app);
            break;
        case U'c':
            if (shift) perform(app, action::CopyReadings{selected_ids(app)});
            break;
        case U'e':
            if (shift)
                perform(app, action::ExportCsvToDownloads{});
            else
                perform(app, action::ExportCsv{});
            break;
        case U'f':
            // Focuses the search and selects all of its text, so the next typing replaces the old
            // search.
            if (!shift && can_switch_views(app)) {
                app.focused_field = kSearchField;
                ui::text_field_select_all(app.text_fields[kSearchField]);
            }
            break;
        case U'l':
            if (!shift && can_switch_views(app)) toggle_file_list(app);
            break;
        case U'o':
            if (shift)
                perform(app, action::AddFolder{});
            else
                perform(app, action::AddFiles{});
            break;
        case U'p':
            if (!shift && alt) perform(app, action::PlayPause{});
            break;
        case U'r':
            if (shift)
                perform(app, action::ShowInExplorer{selected_ids(app)});
            else
                perform(app, action::AnalyseAgain{selected_ids(app)});
            break;
        case U't':
            if (shift) perform(app, action::TagFilenames{});
            break;
        case U'y':
            if (!shift) perform(app, action::Redo{});
            break;
        case U'z':
            if (shift)
                perform(app, action::Redo{});
            else
                perform(app, action::Undo{});
            break;
        default: break;
    }
}

// Ctrl+Tab leaves the one-file view for the whole list with the settings closed. From the whole
// list it goes through show_one_file_view, so the sidebar scrolls to the selection.
void ctrl_key(App& app, const event::KeyDown& down) {
    const KeyClass& key = down.key;
    if (key.is(Key::Char)) {
        ctrl_char(app, key.code, down.shift, down.alt);
    } else if (key.is(Key::Tab)) {
        if (can_switch_views(app)) {
            if (app.view_mode == ViewMode::OneFile) {
                app.view_mode = ViewMode::WholeList;
                app.settings_open = false;
            } else {
                show_one_file_view(app);
            }
        }
    } else if (down.shift && (key.is(Key::Backspace) || key.is(Key::Delete))) {
        perform(app, action::ClearList{});
    }
}

// Returns false for keys it leaves unhandled. Escape closes the settings first and clears a
// non-empty search only when the settings are already closed; it is reported handled even when it
// changes nothing.
bool plain_key(App& app, const event::KeyDown& down) {
    const KeyClass& key = down.key;
    if (key.is(Key::Escape)) {
        if (app.settings_open) {
            app.settings_open = false;
        } else if (!app.text_fields[kSearchField].text.empty()) {
            ui::text_field_clear(app.text_fields[kSearchField]);
            on_search_edited(app, kSearchField);
        }
        return true;
    }
    // F1 shows the shortcuts, as Ctrl+/ does.
    if (key.is(Key::Function) && key.function == 1) {
        perform(app, action::ShowShortcuts{});
        return true;
    }
    // F10 acts as a click on the top bar's button with sub-id 3. It uses that button's rect from
    // this frame, or the fallback from find_hit_region when none was recorded.
    if (key.is(Key::Function) && key.function == 10) {
        handle_click(app, ui::WidgetId::with_sub(ui::WidgetKind::TopBarButton, 3), find_hit_region(app));
        return true;
    }
    // With the settings open, the keys that remain only scroll the settings page. Any key
    // scroll_by_key does not take comes back as false.
    if (app.settings_open) return scroll_by_key(app, kSettingsArea, key);
    switch (key.kind) {
        case Key::Enter:
            // Enter opens a row only in the whole-list view and only with exactly one file
            // selected. With several files selected it is still consumed and does nothing.
            if (app.view_mode != ViewMode::WholeList) return false;
            if (const LibraryFile* row = single_selected_file(app.library)) select_file(app, row->id, true);
            return true;
        case Key::Space: perform(app, action::PlayPause{}); return true;
        case Key::Delete:
            // The selection as it is held: the removal takes a set, and putting 10,000 ids in list
            // order first walked every row of the list.
            perform(app,
                    action::RemoveFromList{{app.library.selection.begin(), app.library.selection.end()}});
            return true;
        // Up and Down move by one row; Shift extends the range from the anchor.
        case Key::Up:
        case Key::Down:
            move_selection_by_key(app, SelectionMove::Step, key.is(Key::Up) ? -1 : 1, down.shift);
            return true;
        case Key::PageUp:
        case Key::PageDown:
            move_selection_by_key(app, SelectionMove::Page, key.is(Key::PageUp) ? -1 : 1, down.shift);
            return true;
        // Home and End pass -1 and 1 only for form's sake: First and Last ignore the direction.
        case Key::Home: move_selection_by_key(app, SelectionMove::First, -1, down.shift); return true;
        case Key::End: move_selection_by_key(app, SelectionMove::Last, 1, down.shift); return true;
        default: return false;
    }
}

// C0 controls below 0x20, DEL, and the C1 controls from 0x80 to 0x9f.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

bool handle_key_down(App& app, const event::KeyDown& down) {
    if (app.dialog) return dialog_key(app, down.key);
    const KeyModifiers mods = pack_modifiers(down.ctrl, down.shift, down.alt);
    // A focused_field at or above kTextFieldCount means no field has focus. A key the field
    // declines falls through to the shortcuts.
    if (app.focused_field < kTextFieldCount && handle_text_field_key(app, app.focused_field, down.key, mods))
        return true;
    // Any Ctrl press counts as handled even when ctrl_key finds no shortcut for it. So Ctrl+Up
    // never reaches plain_key and never moves the selection.
    if (down.ctrl) {
        ctrl_key(app, down);
        return true;
    }
    return plain_key(app, down);
}

void handle_text_input(App& app, const event::TextInput& input) {
    // The dialog takes typing as it takes keys: a search field still focused behind it (F1 leaves
    // the focus where it was) must not change unseen.
    if (app.dialog) return;
    // Text typed into a focused field has its line breaks turned into spaces. Each edit is
    // reported to on_search_edited with that field's index.
    if (app.focused_field < kTextFieldCount) {
        ui::text_field_insert(app.text_fields[app.focused_field], newlines_to_spaces(input.text));
        on_search_edited(app, app.focused_field);
        return;
    }
    // With nothing focused, a printable first character starts a search. The search field takes
    // focus and its text is replaced by what was typed, not appended to.
    if (!accept_typed_char(app, input.text)) return;
    app.focused_field = kSearchField;
    ui::text_field_set_text(app.text_fields[kSearchField], input.text);
    on_search_edited(app, kSearchField);
}

// Only the first code point is tested, so "a\n" is accepted while " a" is not. Text is also
// refused while a dialog or the settings are open, or when the list is empty.
bool accept_typed_char(const App& app, std::string_view text) {
    if (text.empty()) return false;
    std::size_t i = 0;
    const char32_t c = next_code_point(text, i);
    if (is_white_space(c) || is_control(c)) return false;
    return !app.dialog && !app.settings_open && !app.library.rows.empty();
}

// Replaces each CR and LF byte with one space, keeping the length. "a\r\nb" becomes "a  b", with
// two spaces.
std::string newlines_to_spaces(std::string_view text) {
    std::string out(text);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

// With viewport 500, content 1200 and offset 100, the page step is 452. PageDown aims at 552,
// which is under the limit of 700 and kept; End goes to 700; Up from 20 aims at -28 and stops at
// 0.
bool scroll_by_key(App& app, std::uint8_t area, KeyClass key) {
    const auto found = app.scroll.find(area);
    if (found == app.scroll.end()) return false;
    ui::ScrollState& s = found->second;
    const float v = s.viewport_height, c = s.content_height, o = s.offset;
    const float page = std::max(v - kLineStep, kMinPage);
    float target = 0;
    switch (key.kind) {
        case Key::Up: target = o - kLineStep; break;
        case Key::Down: target = o + kLineStep; break;
        case Key::PageUp: target = o - page; break;
        case Key::PageDown:
        case Key::Space: target = o + page; break;
        case Key::Home: target = 0; break;
        case Key::End: target = std::max(c - v, 0.0f); break;
        default: return false;
    }
    // Clamps the target to the range 0 to max(content - viewport, 0). Content shorter than the
    // viewport therefore always ends at offset 0.
    s.offset = std::min(std::max(c - v, 0.0f), std::max(target, 0.0f));
    // Records when the area was last scrolled, taken from app.now.
    s.last_scrolled = app.now;
    return true;
}

// Finds the starting row: the current row if it is visible, else the anchor, else the first
// visible row in the selection. With none of these, p stays empty.
void move_selection_by_key(App& app, SelectionMove mode, int direction, bool extend) {
    const std::vector<std::uint64_t> rows = visible_ids(app);
    if (rows.empty()) return;
    Library& library = app.library;
    const auto index_of = [&](std::optional<std::uint64_t> id) -> std::optional<std::ptrdiff_t> {
        if (!id) return std::nullopt;
        const auto it = std::find(rows.begin(), rows.end(), *id);
        if (it == rows.end()) return std::nullopt;
        return it - rows.begin();
    };
    std::optional<std::ptrdiff_t> p = index_of(library.current);
    if (!p) p = index_of(library.anchor);
    if (!p) {
        const auto it = std::find_if(rows.begin(), rows.end(),
                                     [&](std::uint64_t id) { return library.selection.contains(id); });
        if (it != rows.end()) p = it - rows.begin();
    }
    const auto last = static_cast<std::ptrdiff_t>(rows.size()) - 1;
    std::ptrdiff_t t = 0;
    switch (mode) {
        // With no starting row, Down goes to the first row and Up to the last.
        case SelectionMove::Step: t = p ? *p + direction : (direction > 0 ? 0 : last); break;
        case SelectionMove::Page: {
            const RowListGeometry geometry = row_list_geometry(app.view_mode, app.prefs.compact);
            const auto state = app.scroll.find(geometry.scroll_area);
            const float h = state == app.scroll.end() ? 0.0f : state->second.viewport_height;
            // A page moves by the rows that fit, less one. A viewport of 500 with 32-DIP rows fits
            // floor(15.6) = 15 rows, so the step is 14. One row or fewer, or no scroll state at
            // all (height 0), gives a step of 1.
            const auto n = static_cast<std::ptrdiff_t>(std::floor(h / geometry.row_height));
            const std::ptrdiff_t step = n >= 2 ? n - 1 : 1;
            // Without a starting row, a page counts from the first row.
            t = p.value_or(0) + step * direction;
            break;
        }
        case SelectionMove::First: t = 0; break;
        case SelectionMove::Last: t = last; break;
    }
    // Steps past either end stop on the first or the last row.
    t = std::clamp<std::ptrdiff_t>(t, 0, last);
    const std::uint64_t target = rows[static_cast<std::size_t>(t)];
    // Shift extends the range only in the whole-list view; in the one-file view the target is
    // always selected alone.
    if (extend && app.view_mode == ViewMode::WholeList)
        select_range(library, target, rows);
    else
        select_only(library, target);
    // Scrolls the new row into view, then lets follow_selection arm the saved list's write and let
    // a playing player follow.
    scroll_visible_row_into_view(app, static_cast<std::size_t>(t));
    follow_selection(app);
}

// Looks in this frame's hit regions for the top bar's button with sub-id 3. If none is recorded,
// it falls back to a rect 240 DIPs left of the window's right edge, 42 down, 0 wide and 8 high.
ui::RectF find_hit_region(const App& app) {
    const ui::WidgetId menu = ui::WidgetId::with_sub(ui::WidgetKind::TopBarButton, 3);
    for (const ui::HitRegion& region : app.hit_regions)
        if (ui::widget_id_eq(region.id, menu)) return region.rect;
    return {app.viewport_size.w - 240, 42, 0, 8};
}

}  // namespace kestrune::app
