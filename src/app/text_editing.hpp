#pragma once
// Keyboard editing of the focused text field, and what follows every change of the search text.
// The editing primitives are the toolkit's; the clipboard is reached through effects.
#include <cstdint>

#include "app/app.hpp"
#include "app/ui_event.hpp"

namespace kestrune::app {

// Applies one key press to text field `field` (selection, word moves, deletion, cut, copy, paste,
// leaving the field). True when the field used the key; false leaves it to the shortcut tables
// (Ctrl with any other letter, Ctrl+Shift+A, Ctrl+Shift+C, Ctrl+Space, Shift+Delete, the vertical,
// page and function keys). Only a cut, Backspace, Delete and Escape on a non-empty text count as
// edits and call `on_search_edited`.
bool handle_text_field_key(App& app, std::uint8_t field, KeyClass key, KeyModifiers modifiers);

// After the text of field `field` changed. For the search field: both lists go back to their top,
// and when the search is now empty, the current row (or else the anchor row) is scrolled into view
// in the full list. Other fields need nothing.
void on_search_edited(App& app, std::uint8_t field);

}  // namespace kestrune::app
