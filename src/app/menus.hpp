#pragma once
// The contents of every popup menu: the app menu with its Appearance and Help submenus, the
// settings' tempo-range, key-notation and delivery-target menus, the export, sort and play-through
// menus of the toolbar and the player card, and the right-click menus of text fields and file
// rows. Each builder reads the state once, at the moment the menu opens, and returns plain values
// the window layer shows as they are (entries, order, checks, shortcut texts, enabled state).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/effect.hpp"
#include "model/delivery.hpp"
#include "model/library.hpp"
#include "model/player.hpp"
#include "model/settings.hpp"
#include "ui/text_field.hpp"

namespace kestrune::app {

struct App;

// An enabled, unchecked entry without submenu or shortcut.
MenuItem menu_item_new(std::optional<AppAction> action, std::string label);

// The item with its shortcut text replaced.
MenuItem menu_item_with_shortcut(MenuItem item, std::string text);

MenuItem menu_separator();

// The menu without separators at either end or next to each other, its submenus likewise: a
// separator only ever stands between two groups of entries.
std::vector<MenuItem> tidy_separators(std::vector<MenuItem> menu);

// A submenu's parent: no action, its label and the submenu.
MenuItem menu_submenu(std::string label, std::vector<MenuItem> submenu);

// The app menu (26 entries): adding, exporting and tagging, undo and redo, the two views, playback
// and the selection's commands, Appearance, settings and updates, Help and About.
std::vector<MenuItem> build_menu_bar(const App& app);

// "Match System", "Light", "Dark", the current appearance checked.
std::vector<MenuItem> build_theme_menu(const App& app);

// One entry per value in the given order, labelled by the value, the current one checked.
std::vector<MenuItem> build_enum_menu(std::span<const TempoRangeSetting> values, TempoRangeSetting current);
std::vector<MenuItem> build_enum_menu_alt(std::span<const KeyNotation> values, KeyNotation current);

// Dropdown settings 3 to 8 set limits of the delivery target: 3 minimum sample rate, 4 bit depths
// with float, 5 true-peak ceiling, 6 leading silence, 7 trailing silence, 8 loudness window.
inline constexpr std::uint8_t kFirstDeliveryDropdown = 3;
inline constexpr std::uint8_t kLastDeliveryDropdown = 8;

// The menu of one delivery-target setting: one entry per fixed choice, each setting the choice's
// values in a copy of `spec` (the name too stays; the action renames the result), the entry whose
// label is the current one checked. Empty for any other setting.
std::vector<MenuItem> build_settings_dropdown(const DeliverySpec& spec, std::uint8_t setting);

// The label of the first choice whose values equal the spec's for the setting (numbers compared
// exactly, bit depths as a sorted list), "Custom" when none does; empty for any other setting.
std::string delivery_choice_label(const DeliverySpec& spec, std::uint8_t setting);

// The bit-depth setting's label of the spec.
inline std::string bit_depth_label(const DeliverySpec& spec) { return delivery_choice_label(spec, 4); }

// "CSV to Downloads" and "CSV…".
std::vector<MenuItem> build_export_menu();

// The ten sortable columns, a separator and the two directions ("Oldest First" and "Newest First"
// while the table is in date-added or list order).
std::vector<MenuItem> build_sort_menu(const App& app);

// "System Output", then (after a separator) one entry per listed device, the chosen one checked.
std::vector<MenuItem> build_play_through_menu(const Player& player);

// Cut, Copy, Paste and Select All for a text field; cutting and copying need a selection.
std::vector<MenuItem> build_text_menu(const ui::TextField& field);

// The commands of the selected rows (`ids`, in list order). "Locate…" leads when the selection is
// one missing row.
std::vector<MenuItem> build_row_menu(const Library& library);

}  // namespace kestrune::app
