#pragma once
// Editable one-line text: the record behind a search box, the editing operations the controller
// applies to it when keys, text input, clicks and drags arrive, and the `text_field` widget that
// draws a field each frame and records its hit regions. Which key runs which operation is the
// controller's business.
//
// Sections:
//   1. The record and its editing operations (plain data, no window needed)
//   2. Word boundaries and the caret under the pointer
//   3. The widget
//
// Positions count characters (Unicode scalar values), never bytes. `text` is always well-formed
// UTF-8: text handed to `text_field_set_text` and `text_field_insert` has each ill-formed sequence
// replaced by U+FFFD, so a cursor can never fall inside a character. An index beyond the end is
// read as the end. White space is the Unicode White_Space property.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/frame_context.hpp"
#include "ui/icons.hpp"
#include "ui/text_measure.hpp"

namespace kestrune::ui {

// ---- 1. The record and its editing operations ----------------------------------------------

struct TextField {
    std::string text;        // UTF-8
    std::size_t cursor = 0;  // the caret, in characters from the start
    std::size_t anchor = 0;  // the selection's other end; the selection is empty when equal
    bool operator==(const TextField&) const = default;
};

// The number of characters of a UTF-8 text (each ill-formed sequence counting as one).
std::size_t char_count(std::string_view text);

// The byte offset at which character `index` starts; the text's size for an index at or beyond
// the end.
std::size_t char_byte_offset(std::string_view text, std::size_t index);

void text_field_select_all(TextField& field);

// The characters between min(anchor, cursor) and max(anchor, cursor).
std::string text_field_selected_text(const TextField& field);

// Replaces the text; the caret goes to its end with nothing selected.
void text_field_set_text(TextField& field, std::string_view text);

// Empties the text and gives its storage back.
void text_field_clear(TextField& field);

// Removes the selected characters and puts the caret where they began; false, with nothing
// changed, when the selection is empty.
bool text_field_delete_selection(TextField& field);

// Types `text` at the caret, replacing the selection. Characters below U+0020 and from U+007F to
// U+009F (controls, tabs and line breaks) are dropped first; the caret ends after what was
// inserted. Nothing limits the length.
void text_field_insert(TextField& field, std::string_view text);

// ---- 2. Word boundaries and the caret under the pointer ------------------------------------

// Where a word-wise move or delete to the left ends: back over white space, then to the first
// character of the word before it (0 at the start).
std::size_t text_field_word_start_before(std::string_view text, std::size_t cursor);

// Where a word-wise move or delete to the right ends: over the rest of the word, then over the
// white space after it, giving the start of the next word or the end.
std::size_t text_field_word_end_after(std::string_view text, std::size_t cursor);

// The caret position nearest to a pointer at x, for a field last drawn with its left edge at `left`,
// its text area ending `right_limit` DIPs right of that edge and its text starting `inset` DIPs in.
// Takes the field's horizontal scroll into account as the widget drew it; the lowest index wins a
// tie. Measures a few dozen prefixes by halving, whatever the text's length (a prefix never narrows
// as it grows).
std::size_t text_field_index_at_x(const TextField& field, float pointer_x, float left, float right_limit,
                                  float inset, TextMeasure& measure, const TextStyle& style);

// ---- 3. The widget -------------------------------------------------------------------------

inline constexpr float kTextInset = 15;          // text start, DIPs from the field's left edge
inline constexpr float kTextInsetWithIcon = 35;  // with the toolbar look's leading icon
inline constexpr double kCaretBlink_s = 0.53;    // on this long, then off this long

// Draws field `index` (its widget id is TextField{index}) in `rect` and records its hit region, and
// while focused with text, the clear button's. The field is focused when the window is and the
// frame's `focused_field` is `index`. With `toolbar_style` set on the frame it takes the top bar's
// hover-fill look with `icon` leading; otherwise `icon` trails at the right. The text scrolls so
// that the caret stays 2 DIPs inside the text area. A focused field asks for a frame at the
// caret's next blink.
void text_field(Ui& ui, const RectF& rect, std::uint8_t index, const TextField& field,
                std::string_view placeholder, const TextStyle& style, std::optional<Icon> icon, bool enabled);

}  // namespace kestrune::ui
