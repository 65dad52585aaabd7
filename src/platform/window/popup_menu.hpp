#pragma once
// Popup menus drawn by the program over its own frame: the controller's list of items (with
// headers, separators, submenus, shortcut texts and check marks) laid out beside a point, kept
// inside the window, and worked with the pointer or the keyboard. While a menu is open it takes
// the pointer and the keys; everything else (wake-ups, worker events, timers, painting) goes on.
// Closing it answers once: the chosen item's action, or nothing when it was dismissed.
#include <cstdint>
#include <optional>
#include <vector>

#include "app/app_action.hpp"
#include "app/effect.hpp"
#include "app/ui_event.hpp"
#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"
#include "ui/palette.hpp"
#include "ui/text_measure.hpp"

namespace kestrune::platform {

// What an item of the caption's menu asks of the window itself. Those items carry no action: the
// window carries the command out and the controller never hears of the menu.
enum class WindowCommand : std::uint8_t { Restore, Move, Size, Minimise, Maximise, Close };

// One open level: the top menu, or a submenu opened from an item of the level before it.
struct MenuLevel {
    std::vector<app::MenuItem> items;
    std::vector<std::optional<WindowCommand>> commands;  // the caption menu's, one per item; else empty
    std::vector<ui::RectF> rows;                         // each item's rectangle, DIPs
    ui::RectF panel;                                     // the level's panel, rows and padding
    std::optional<std::size_t> highlighted;
};

struct PopupMenu {
    std::vector<MenuLevel> levels;  // never empty while open
};

// What a step of input did to the menu.
struct MenuStep {
    bool closed = false;                   // the menu is done: deliver `chosen`
    std::optional<app::AppAction> chosen;   // the action picked, none when dismissed
    std::optional<WindowCommand> command;  // the caption menu's command picked
    bool operator==(const MenuStep&) const = default;
};

// Lays the items out with their top-left corner at (x, y), moved left or up as far as needed to
// stay inside the viewport (w, h), all in DIPs. Nothing is highlighted. A caption menu gives each
// item its window command (none for a separator); its items then answer with the command.
PopupMenu open_popup_menu(std::vector<app::MenuItem> items, float x, float y, float w, float h,
                          ui::TextMeasure& measure, std::vector<std::optional<WindowCommand>> commands = {});

// Whether an item can be highlighted: it is enabled, is no separator and has an action, a submenu
// or (in the caption's menu) a window command.
bool menu_item_selectable(const MenuLevel& level, std::size_t item);

// Keys: Up and Down move through the selectable items of the deepest level (round the ends), Home
// and End go to the first and last, Right or Enter on a submenu's parent opens it, Enter or Space
// on an item chooses it, Left closes a submenu, Escape closes a submenu or dismisses the menu.
MenuStep menu_key(PopupMenu& menu, app::KeyClass key, float w, float h, ui::TextMeasure& measure);

// The pointer over the menu: highlights the item under it; resting on a submenu's parent opens
// the submenu, and moving into another item of a level closes the submenus beyond it.
void menu_pointer_moved(PopupMenu& menu, float x, float y, float w, float h, ui::TextMeasure& measure);

// A press outside every level dismisses the menu (the press itself does nothing else); a release
// on a selectable item with an action chooses it.
MenuStep menu_button_down(const PopupMenu& menu, float x, float y);
MenuStep menu_button_up(PopupMenu& menu, float x, float y, float w, float h, ui::TextMeasure& measure);

// Appends the menu's drawing: each level's shadow and panel, the highlighted row, headers,
// separators, labels with their check marks, shortcut texts and submenu arrows.
void draw_popup_menu(const PopupMenu& menu, const ui::Palette& palette, ui::DrawList& list);

}  // namespace kestrune::platform
