#pragma once
// The controller's entry for everything that happens outside it: `handle_event` applies one event
// to the application state — pointer, wheel, keys and typed text, drag and drop, window state, the
// wake-up that drains the background channels, the results of dialogs and menus, and the reports
// of background tasks — queues the effects the window layer must carry out, and answers whether
// the window must be repainted.
//
// Sections (handle_event.cpp unless named):
//   1. The entry and its dispatch
//   2. Pointer, buttons and wheel (pointer.cpp)
//   3. Keys and typed text (keyboard.cpp)
//   4. Window, drop and background events
//
// UI thread only, one event at a time, never re-entrantly.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/ui_event.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::app {

struct App;

// Stores `now` as the App's time first, then handles the event. True when the window must be
// repainted: always, except for a close request and for keys that did nothing (or scrolled
// nothing).
bool handle_event(App& app, UiEvent event, double now);

// ---- Keys ----

// Scrolls an area by a key: Up and Down by 48 DIPs, PageUp, PageDown and Space by the viewport
// less 48 (at least 40), Home and End to the ends. False, with nothing changed, for other keys or
// an area that has never been drawn.
bool scroll_by_key(App& app, std::uint8_t area, KeyClass key);

enum class SelectionMove : std::uint8_t { Step = 0, Page = 1, First = 2, Last = 3 };

// Moves the selection through the current view's rows; with `extend` the table's selection grows
// from the anchor (the sidebar list only moves). The row reached is scrolled into view and the
// player follows it.
void move_selection_by_key(App& app, SelectionMove mode, int direction, bool extend);

// Where the app menu opens for F10: the app-menu button's region of the last frame, else a
// stand-in under the window's top right.
ui::RectF find_hit_region(const App& app);

// Whether typed text with no field focused starts a search: it begins with a printable character,
// no dialog or settings page is open, and the list has rows.
bool accept_typed_char(const App& app, std::string_view text);

// Every carriage return and line feed as one space (CR LF gives two).
std::string newlines_to_spaces(std::string_view text);

// ---- Notices ----

// The notice becomes the text for 4 s, replacing any older one.
void set_status_message(App& app, std::string text);

// The launcher's progress brought up to date: the analysis batch's while files are analysed, else
// the export's under way, else none; sent only when it changed.
void send_launcher_progress(App& app);

// ---- The branches, for the entry ----
bool handle_pointer_event(App& app, UiEvent& event);
bool handle_key_down(App& app, const event::KeyDown& key);
void handle_text_input(App& app, const event::TextInput& input);

}  // namespace kestrune::app
