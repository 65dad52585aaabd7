// Keyboard editing of the focused text field, and what follows a change of the search text.
#include "app/text_editing.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ui/text_field.hpp"

namespace kestrune::app {

namespace {

// Keys into `app.scroll` whose offsets go back to 0 when the search text changes.
constexpr std::uint8_t kSidebarListArea = 0;
constexpr std::uint8_t kTableArea = 2;

// Cursor and anchor are measured against this count, so they are in the same units as
// `ui::char_count`, and every move and deletion below is clamped to it.
std::size_t length(const ui::TextField& field) { return ui::char_count(field.text); }

void lose_focus(App& app) { app.focused_field = ui::kNoFocusedField; }

// Moves the caret; the anchor follows unless the selection is being extended.
void move_cursor(ui::TextField& field, std::size_t to, bool extend) {
    // The clamp keeps a step past the end at the end: with a length of 5 and the caret at 5, Right
    // asks for 6 and gets 5.
    field.cursor = std::min(to, length(field));
    if (!extend) field.anchor = field.cursor;
}

// Deletes the selection, or else the stretch between the caret and `other_end` when the caret may
// move that way.
void delete_selection_or(ui::TextField& field, std::size_t other_end, bool can_move) {
    // With a selection, only the selection goes. Without one, setting the anchor to `other_end`
    // turns the stretch up to the caret into the selection, and the same call deletes it.
    if (ui::text_field_delete_selection(field)) return;
    if (!can_move) return;
    field.anchor = other_end;
    ui::text_field_delete_selection(field);
}

}  // namespace

// True when the field used the key. False for the keys it leaves alone (Up, Down, Page Up/Down,
// function keys, Shift+Delete, other Ctrl letters, Ctrl+Space) and for an index with no field.
bool handle_text_field_key(App& app, std::uint8_t field_index, KeyClass key, KeyModifiers modifiers) {
    struct {
        bool ctrl, shift;
    } const mods{(modifiers & kModCtrl) != 0, (modifiers & kModShift) != 0};
    if (field_index >= app.text_fields.size()) return false;
    ui::TextField& field = app.text_fields[field_index];
    // An index beyond the end reads as the end.
    const std::size_t len = length(field);
    field.cursor = std::min(field.cursor, len);
    field.anchor = std::min(field.anchor, len);
    // Worked out after the clamp, so two indexes both past the end count as no selection: with a
    // length of 3, a cursor of 7 and an anchor of 5 both become 3.
    const bool has_selection = field.cursor != field.anchor;

    switch (key.kind) {
        case KeyClass::Kind::Char:
            if (!mods.ctrl) return true;  // the character arrives as typed text
            // Ctrl+A and Ctrl+C are taken only without Shift, while Ctrl+X and Ctrl+V take Shift
            // too.
            if (key.is_char('a') && !mods.shift) {
                ui::text_field_select_all(field);
                return true;
            }
            if (key.is_char('c') && !mods.shift) {
                if (has_selection) push_effect(app, CopyText{ui::text_field_selected_text(field)});
                return true;
            }
            if (key.is_char('x')) {
                if (has_selection) {
                    // The selected text is read before the deletion, which leaves no selection to
                    // read; the search is told only when text really went.
                    std::string removed = ui::text_field_selected_text(field);
                    ui::text_field_delete_selection(field);
                    push_effect(app, CopyText{std::move(removed)});
                    on_search_edited(app, field_index);
                }
                return true;
            }
            if (key.is_char('v')) {
                // Paste only queues the effect; the field's text is not changed here.
                push_effect(app, PasteText{});
                return true;
            }
            return false;
        case KeyClass::Kind::Space: return !mods.ctrl;
        case KeyClass::Kind::Enter:
        case KeyClass::Kind::Tab: lose_focus(app); return true;
        // A first Escape clears a field that holds text; a second, on the now empty field, drops
        // the focus.
        case KeyClass::Kind::Escape:
            if (field.text.empty()) {
                lose_focus(app);
            } else {
                ui::text_field_clear(field);
                on_search_edited(app, field_index);
            }
            return true;
        case KeyClass::Kind::Backspace: {
            // Subtracting the bool keeps the caret from wrapping below 0: 0 stays 0 and 3 becomes
            // 2. At 0, `can_move` is false, so only a selection can go. The search is told even
            // when nothing was deleted.
            const std::size_t back = mods.ctrl ? ui::text_field_word_start_before(field.text, field.cursor)
                                               : field.cursor - (field.cursor > 0);
            delete_selection_or(field, back, field.cursor > 0);
            on_search_edited(app, field_index);
            return true;
        }
        case KeyClass::Kind::Delete: {
            if (mods.shift) return false;
            const std::size_t ahead =
                mods.ctrl ? ui::text_field_word_end_after(field.text, field.cursor) : field.cursor + 1;
            delete_selection_or(field, std::min(ahead, len), field.cursor < len);
            on_search_edited(app, field_index);
            return true;
        }
        case KeyClass::Kind::Left:
            // Without Shift, an existing selection collapses to its start instead of moving one
            // further: with a cursor of 5 and an anchor of 2, the caret lands on 2.
            if (!mods.shift && has_selection) {
                move_cursor(field, std::min(field.cursor, field.anchor), false);
            } else {
                const std::size_t to = mods.ctrl ? ui::text_field_word_start_before(field.text, field.cursor)
                                                 : field.cursor - (field.cursor > 0);
                move_cursor(field, to, mods.shift);
            }
            return true;
        case KeyClass::Kind::Right:
            if (!mods.shift && has_selection) {
                move_cursor(field, std::max(field.cursor, field.anchor), false);
            } else {
                const std::size_t to =
                    mods.ctrl ? ui::text_field_word_end_after(field.text, field.cursor) : field.cursor + 1;
                move_cursor(field, to, mods.shift);
            }
            return true;
        case KeyClass::Kind::Home: move_cursor(field, 0, mods.shift); return true;
        case KeyClass::Kind::End: move_cursor(field, len, mods.shift); return true;
        case KeyClass::Kind::Up:
        case KeyClass::Kind::Down:
        case KeyClass::Kind::PageUp:
        case KeyClass::Kind::PageDown:
        case KeyClass::Kind::Function: return false;
    }
    return false;
}

// Only the search field matters here. Both scroll offsets return to the top for any change, and
// the row is brought back only once the text is empty.
void on_search_edited(App& app, std::uint8_t field) {
    if (field != kSearchField) return;
    for (const std::uint8_t area : {kSidebarListArea, kTableArea}) {
        const auto found = app.scroll.find(area);
        if (found != app.scroll.end()) found->second.offset = 0;
    }
    if (!search_text(app).empty()) return;

    // With the whole list back, bring the row the user was on into view.
    const std::vector<std::uint64_t> ids = visible_ids(app);
    // The current row is tried before the anchor, and the first one found among the visible rows
    // is scrolled to. If neither is found, the view stays at the top.
    for (const auto& wanted : {app.library.current, app.library.anchor}) {
        if (!wanted) continue;
        const auto at = std::find(ids.begin(), ids.end(), *wanted);
        if (at == ids.end()) continue;
        scroll_visible_row_into_view(app, static_cast<std::size_t>(at - ids.begin()));
        return;
    }
}

}  // namespace kestrune::app
