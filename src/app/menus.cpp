// The contents of every popup menu.
#include "app/menus.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "app/actions.hpp"
#include "app/app.hpp"

namespace kestrune::app {

MenuItem menu_item_new(std::optional<AppAction> action, std::string label) {
    MenuItem item;
    item.action = std::move(action);
    item.label = std::move(label);
    return item;
}

MenuItem menu_item_with_shortcut(MenuItem item, std::string text) {
    item.shortcut = std::move(text);
    return item;
}

MenuItem menu_separator() {
    MenuItem item;
    item.separator = true;
    return item;
}

// Each separator is kept only when an entry is already in the output and the last output item is
// not a separator; a trailing one is dropped at the end. For example, [sep, A, sep, sep, B, sep]
// gives [A, sep, B]. Submenus of non-separator items are tidied recursively.
std::vector<MenuItem> tidy_separators(std::vector<MenuItem> menu) {
    std::vector<MenuItem> out;
    out.reserve(menu.size());
    for (MenuItem& item : menu) {
        if (item.separator) {
            if (out.empty() || out.back().separator) continue;
        } else if (!item.submenu.empty()) {
            // Submenus are tidied on their own, so a submenu's edge separators go even when the
            // parent keeps its own.
            item.submenu = tidy_separators(std::move(item.submenu));
        }
        out.push_back(std::move(item));
    }
    // Only one trailing separator can remain here, because runs were already collapsed to one.
    if (!out.empty() && out.back().separator) out.pop_back();
    return out;
}

MenuItem menu_submenu(std::string label, std::vector<MenuItem> submenu) {
    MenuItem item;
    item.label = std::move(label);
    item.submenu = std::move(submenu);
    return item;
}

namespace {

bool any_analysed(const Library& library) { return any_row_analysed(library); }

// Walks library.rows rather than the selection, so the result follows list order and holds each
// selected row once.
std::vector<const LibraryFile*> selected_rows_in_order(const Library& library) {
    std::vector<const LibraryFile*> rows;
    for (const LibraryFile& r : library.rows)
        if (library.selection.contains(r.id)) rows.push_back(&r);
    return rows;
}

// Shorthand for a shortcut-bearing entry; leaving `enabled` and `checked` at their defaults gives
// an enabled, unchecked item.
MenuItem entry(AppAction action, std::string label, std::string shortcut, bool enabled = true,
               bool checked = false) {
    MenuItem item =
        menu_item_with_shortcut(menu_item_new(std::move(action), std::move(label)), std::move(shortcut));
    item.enabled = enabled;
    item.checked = checked;
    return item;
}

// Sets no shortcut and leaves `enabled` as menu_item_new sets it; only the check mark is chosen
// here.
MenuItem plain(AppAction action, std::string label, bool checked = false) {
    MenuItem item = menu_item_new(std::move(action), std::move(label));
    item.checked = checked;
    return item;
}

// The returned view points into the record's own label, so it is valid only while that record
// lives. Every record kind other than RemovedRows reads "Tag Filenames".
std::string_view undo_label(const UndoRecord& record) {
    if (const auto* removed = std::get_if<RemovedRows>(&record)) return removed->label;
    return "Tag Filenames";
}

// Names the command that the top of the stack would undo or redo. An empty stack gives the bare
// word ("Undo"); otherwise the word, a space and that record's label.
std::string with_label(std::string_view word, const std::vector<UndoRecord>& stack) {
    std::string text(word);
    if (!stack.empty()) {
        text += ' ';
        text += undo_label(stack.back());
    }
    return text;
}

// F1 is the only shortcut in this submenu; the separator sets the report entry apart from the
// rest.
std::vector<MenuItem> help_menu() {
    return {
        entry(action::ShowShortcuts{}, "Keyboard Shortcuts", "F1"),
        plain(action::TakeTheTour{}, "Take the Tour"),
        plain(action::OpenDocumentation{}, "Kestrune Documentation"),
        plain(action::JoinCommunity{}, "Join the Kestrune Discord"),
        menu_separator(),
        plain(action::ReportFalseReading{}, "Report a False Reading…"),
    };
}

// ---- Delivery-target choices ----

// One fixed choice of a delivery setting. `a` is the setting's number (the loudness window's
// minimum); `b` the loudness window's maximum; `depths` and `float_allowed` the bit-depth choice.
struct Choice {
    std::string_view label;
    // Empty means the setting puts no limit, e.g. "Any" or "Not checked".
    std::optional<double> a;
    std::optional<double> b;
    // Written in ascending order, because matches() compares them with the spec's depths after
    // sorting.
    std::vector<std::uint32_t> depths;
    bool float_allowed = false;
};

// One table per delivery setting, indexed by setting minus kFirstDeliveryDropdown, so callers must
// pass a setting from 3 to 8 (is_delivery_setting checks this).
const std::vector<Choice>& choices(std::uint8_t setting) {
    // The static tables are built on the first call and shared by every later call.
    static const std::array<std::vector<Choice>, 6> tables = {{
        {{"Any", {}, {}, {}, false},
         {"44.1 kHz or higher", 44100.0, {}, {}, false},
         {"48 kHz or higher", 48000.0, {}, {}, false},
         {"88.2 kHz or higher", 88200.0, {}, {}, false},
         {"96 kHz or higher", 96000.0, {}, {}, false}},
        {{"16 or 24-bit", {}, {}, {16, 24}, false},
         {"24-bit", {}, {}, {24}, false},
         {"16-bit", {}, {}, {16}, false},
         {"16, 24 or 32-bit float", {}, {}, {16, 24}, true},
         {"Any", {}, {}, {}, true}},
        {{"Not checked", {}, {}, {}, false},
         {"\u22120.1 dBTP", -0.1, {}, {}, false},
         {"\u22120.5 dBTP", -0.5, {}, {}, false},
         {"\u22121.0 dBTP", -1.0, {}, {}, false},
         {"\u22121.5 dBTP", -1.5, {}, {}, false},
         {"\u22122.0 dBTP", -2.0, {}, {}, false}},
        {{"Not checked", {}, {}, {}, false},
         {"0.5 s", 0.5, {}, {}, false},
         {"1 s", 1.0, {}, {}, false},
         {"2 s", 2.0, {}, {}, false},
         {"5 s", 5.0, {}, {}, false}},
        {{"Not checked", {}, {}, {}, false},
         {"2 s", 2.0, {}, {}, false},
         {"5 s", 5.0, {}, {}, false},
         {"10 s", 10.0, {}, {}, false},
         {"30 s", 30.0, {}, {}, false}},
        {{"Not judged", {}, {}, {}, false},
         {"\u221214 LUFS \u00b1 1", -15.0, -13.0, {}, false},
         {"\u221216 LUFS \u00b1 1", -17.0, -15.0, {}, false},
         {"\u221223 LUFS \u00b1 1", -24.0, -22.0, {}, false},
         {"\u221210 LUFS or louder", -10.0, {}, {}, false}},
    }};
    // For example, setting 5 (true-peak ceiling) selects tables[2], and setting 8 (loudness)
    // selects tables[5].
    return tables[setting - kFirstDeliveryDropdown];
}

bool is_delivery_setting(std::uint8_t setting) {
    return setting >= kFirstDeliveryDropdown && setting <= kLastDeliveryDropdown;
}

// The spec's single number for settings 3, 5, 6, 7.
std::optional<double>* number_field(DeliverySpec& spec, std::uint8_t setting) {
    // matches() and with_choice() both use this mapping, so they read and write the same field for
    // a setting. Settings 4 and 8 have no single number and get nullptr, so both callers handle
    // them before reaching here.
    switch (setting) {
        case 3: return &spec.minSampleRate;
        case 5: return &spec.maxTruePeak;
        case 6: return &spec.maxLeadingSilence;
        case 7: return &spec.maxTrailingSilence;
        default: return nullptr;
    }
}

bool matches(const DeliverySpec& spec, std::uint8_t setting, const Choice& choice) {
    // Bit depths compare regardless of the order stored in the spec. For example, {24, 16} without
    // float sorts to {16, 24} and matches the first bit-depth choice; the same depths with float
    // allowed match the fourth.
    if (setting == 4) {
        std::vector<std::uint32_t> depths = spec.bitDepths;
        std::sort(depths.begin(), depths.end());
        return depths == choice.depths && spec.floatAllowed == choice.float_allowed;
    }
    // Both ends must agree, empty included. A spec with min -10 and no max matches only the last
    // loudness choice, while min -17 with max -15 matches the third.
    if (setting == 8) return spec.minLoudness == choice.a && spec.maxLoudness == choice.b;
    // number_field needs a mutable spec, so the comparison goes through a copy. An empty spec
    // value equals a choice whose `a` is empty (the first row of settings 3, 5, 6 and 7).
    DeliverySpec copy = spec;
    return *number_field(copy, setting) == choice.a;
}

// Only the fields that belong to the setting change; everything else in the spec, its name
// included, is carried over unchanged.
DeliverySpec with_choice(DeliverySpec spec, std::uint8_t setting, const Choice& choice) {
    if (setting == 4) {
        spec.bitDepths = choice.depths;
        spec.floatAllowed = choice.float_allowed;
    } else if (setting == 8) {
        spec.minLoudness = choice.a;
        spec.maxLoudness = choice.b;
    } else {
        *number_field(spec, setting) = choice.a;
    }
    return spec;
}

std::string_view tempo_range_label(TempoRangeSetting v) {
    switch (v) {
        case TempoRangeSetting::automatic: return "Automatic";
        case TempoRangeSetting::r70to140: return "70 \u2013 140 BPM";
        case TempoRangeSetting::r80to160: return "80 \u2013 160 BPM";
        case TempoRangeSetting::r90to180: return "90 \u2013 180 BPM";
        case TempoRangeSetting::r100to200: return "100 \u2013 200 BPM";
    }
    // Reached only by a value outside the listed enumerators, which then gets an empty label.
    return "";
}

std::string_view key_notation_label(KeyNotation v) {
    switch (v) {
        case KeyNotation::both: return "Camelot and key";
        case KeyNotation::camelot: return "Camelot only";
        case KeyNotation::musical: return "Key only";
    }
    // Reached only by a value outside the three enumerators, which then gets an empty label.
    return "";
}

// Entry i is the title of TableColumn value i (build_sort_menu casts the index), so this order
// must follow the enumeration.
constexpr std::array<std::string_view, 10> kSortTitles = {
    "Date Added", "Name", "Camelot", "Key", "BPM", "Loudness", "Range", "True Peak", "Length", "Format"};

}  // namespace

std::vector<MenuItem> build_menu_bar(const App& app) {
    const Library& library = app.library;
    const bool has_rows = !library.rows.empty();
    const bool analysed = any_analysed(library);
    // Both the row pointers and the ids below are taken once, so every entry in this menu reflects
    // the same moment.
    const std::vector<const LibraryFile*> selected = selected_rows_in_order(library);
    const std::vector<std::uint64_t> ids = selected_ids_in_order(library);
    const bool selection_analysed = std::any_of(selected.begin(), selected.end(), [](const LibraryFile* r) {
        return r->state.is(FileStateKind::Analysed);
    });
    // Play is offered for exactly one selected file or for a track already loaded in the player.
    const bool can_play = single_selected_file(library) != nullptr || app.player.current_track.has_value();

    std::vector<MenuItem> menu;
    // Matches the 26 items pushed below, separators included.
    menu.reserve(26);
    menu.push_back(entry(action::AddFiles{}, "Add Files…", "Ctrl+O"));
    menu.push_back(entry(action::AddFolder{}, "Add Folder…", "Ctrl+Shift+O"));
    menu.push_back(menu_separator());
    menu.push_back(
        entry(action::ExportCsvToDownloads{}, "Export CSV to Downloads", "Ctrl+Shift+E", analysed));
    menu.push_back(entry(action::ExportCsv{}, "Export CSV…", "Ctrl+E", analysed));
    menu.push_back(entry(action::TagFilenames{}, "Tag Filenames…", "Ctrl+Shift+T", analysed));
    menu.push_back(entry(action::CopyReadings{ids}, "Copy Readings", "Ctrl+Shift+C", selection_analysed));
    menu.push_back(menu_separator());
    // The label names the command at the top of the stack, e.g. "Undo Tag Filenames"; the entry is
    // disabled while that stack is empty.
    menu.push_back(entry(action::Undo{}, with_label("Undo", app.undo), "Ctrl+Z", !app.undo.empty()));
    menu.push_back(entry(action::Redo{}, with_label("Redo", app.redo), "Ctrl+Y", !app.redo.empty()));
    menu.push_back(menu_separator());
    menu.push_back(
        entry(action::ShowOneFile{}, "Detail", "Ctrl+1", has_rows, app.view_mode == ViewMode::OneFile));
    menu.push_back(
        entry(action::ShowWholeList{}, "Table", "Ctrl+2", has_rows, app.view_mode == ViewMode::WholeList));
    menu.push_back(menu_separator());
    // The label follows the player's state when the menu opens; it does not change while the menu
    // stays open.
    menu.push_back(entry(action::PlayPause{}, is_playing(app.player) ? "Pause" : "Play", "Space", can_play));
    menu.push_back(entry(action::AnalyseAgain{ids}, "Analyse Again", "Ctrl+R", !ids.empty()));
    menu.push_back(entry(action::ShowInExplorer{ids}, "Show in Folder", "Ctrl+Shift+R", !ids.empty()));
    menu.push_back(entry(action::RemoveFromList{ids}, "Remove from List", "Delete", !ids.empty()));
    menu.push_back(entry(action::ClearList{}, "Clear List", "Ctrl+Shift+Delete", has_rows));
    menu.push_back(menu_separator());
    menu.push_back(menu_submenu("Appearance", build_theme_menu(app)));
    menu.push_back(entry(action::OpenSettings{}, "Settings", "Ctrl+,"));
    // Without an update setup the entry stays in place as a disabled item with kNoUpdatesMenuLabel
    // and no shortcut, keeping the count at 26.
    if (app.updates_configured)
        menu.push_back(plain(action::CheckForUpdates{}, "Check for Updates…"));
    else
        menu.push_back(entry(action::CheckForUpdates{}, kNoUpdatesMenuLabel, "", false));
    menu.push_back(menu_separator());
    menu.push_back(menu_submenu("Help", help_menu()));
    menu.push_back(plain(action::ShowAbout{}, "About Kestrune"));
    return menu;
}

// Exactly one of the three entries is checked, the one equal to prefs.appearance.
std::vector<MenuItem> build_theme_menu(const App& app) {
    const Appearance current = app.prefs.appearance;
    return {
        plain(action::SetAppearance{Appearance::system}, "Match System", current == Appearance::system),
        plain(action::SetAppearance{Appearance::light}, "Light", current == Appearance::light),
        plain(action::SetAppearance{Appearance::dark}, "Dark", current == Appearance::dark),
    };
}

// Follows the span's order; a `current` absent from the span leaves every entry unchecked.
std::vector<MenuItem> build_enum_menu(std::span<const TempoRangeSetting> values, TempoRangeSetting current) {
    std::vector<MenuItem> menu;
    for (const TempoRangeSetting v : values)
        menu.push_back(plain(action::SetTempoRange{v}, std::string(tempo_range_label(v)), v == current));
    return menu;
}

std::vector<MenuItem> build_enum_menu_alt(std::span<const KeyNotation> values, KeyNotation current) {
    std::vector<MenuItem> menu;
    for (const KeyNotation v : values)
        menu.push_back(plain(action::SetKeyNotation{v}, std::string(key_notation_label(v)), v == current));
    return menu;
}

// The first matching choice wins, so table order settles any tie; a spec matching no row is
// labelled "Custom".
std::string delivery_choice_label(const DeliverySpec& spec, std::uint8_t setting) {
    if (!is_delivery_setting(setting)) return {};
    for (const Choice& c : choices(setting))
        if (matches(spec, setting, c)) return std::string(c.label);
    return "Custom";
}

std::vector<MenuItem> build_settings_dropdown(const DeliverySpec& spec, std::uint8_t setting) {
    std::vector<MenuItem> menu;
    if (!is_delivery_setting(setting)) return menu;
    const std::string current = delivery_choice_label(spec, setting);
    // The check compares labels: when the spec is "Custom", no entry is checked.
    for (const Choice& c : choices(setting))
        menu.push_back(plain(action::SetDeliverySpec{with_choice(spec, setting, c)}, std::string(c.label),
                             c.label == current));
    return menu;
}

// Unlike the app menu's export entries, these do not depend on whether anything has been analysed.
std::vector<MenuItem> build_export_menu() {
    return {
        entry(action::ExportCsvToDownloads{}, "CSV to Downloads", "Ctrl+Shift+E"),
        entry(action::ExportCsv{}, "CSV…", "Ctrl+E"),
    };
}

std::vector<MenuItem> build_sort_menu(const App& app) {
    const std::optional<SortOrder>& sort = app.table_sort;
    const TableColumn effective = sort ? sort->column : TableColumn::DateAdded;
    // With no sort set, the table is taken to be in date-added order, ascending.
    const bool ascending = !sort || sort->ascending;  // list order counts as ascending
    std::vector<MenuItem> menu;
    for (std::size_t c = 0; c < kSortTitles.size(); ++c) {
        const auto column = static_cast<TableColumn>(c);
        menu.push_back(plain(action::SortByColumn{column}, std::string(kSortTitles[c]), column == effective));
    }
    menu.push_back(menu_separator());
    // Date-added order gets "Oldest First" and "Newest First" in place of Ascending and
    // Descending; exactly one of the two is checked.
    const bool by_date = effective == TableColumn::DateAdded;
    menu.push_back(plain(action::SetSortDirection{SortDirection::Ascending},
                         by_date ? "Oldest First" : "Ascending", ascending));
    menu.push_back(plain(action::SetSortDirection{SortDirection::Descending},
                         by_date ? "Newest First" : "Descending", !ascending));
    return menu;
}

std::vector<MenuItem> build_play_through_menu(const Player& player) {
    std::vector<MenuItem> menu;
    // An unset player.device means the system output, so that entry is checked; a device entry is
    // checked when its id equals the chosen one.
    menu.push_back(plain(action::SetOutputDevice{std::nullopt}, "System Output", !player.device.has_value()));
    menu.push_back(menu_separator());
    for (const OutputDevice& d : player.devices)
        menu.push_back(plain(action::SetOutputDevice{d.id}, d.name, player.device == d.id));
    // With no devices listed, the trailing separator is removed, leaving "System Output" alone.
    return tidy_separators(std::move(menu));
}

std::vector<MenuItem> build_text_menu(const ui::TextField& field) {
    // A selection exists when cursor and anchor differ; Paste and Select All do not depend on it.
    const bool selection = field.cursor != field.anchor;
    return {
        entry(action::Cut{}, "Cut", "Ctrl+X", selection),
        entry(action::Copy{}, "Copy", "Ctrl+C", selection),
        entry(action::Paste{}, "Paste", "Ctrl+V"),
        menu_separator(),
        entry(action::SelectAll{}, "Select All", "Ctrl+A"),
    };
}

std::vector<MenuItem> build_row_menu(const Library& library) {
    const std::vector<const LibraryFile*> rows = selected_rows_in_order(library);
    std::vector<std::uint64_t> ids;
    for (const LibraryFile* r : rows) ids.push_back(r->id);
    const bool any_analysed_row = std::any_of(
        rows.begin(), rows.end(), [](const LibraryFile* r) { return r->state.is(FileStateKind::Analysed); });
    const bool any_present = std::any_of(
        rows.begin(), rows.end(), [](const LibraryFile* r) { return !r->state.is(FileStateKind::Missing); });
    std::vector<MenuItem> menu;
    // For exactly one missing row, "Locate…" comes first, followed by its own separator; it is
    // built without a shortcut.
    if (rows.size() == 1 && rows.front()->state.is(FileStateKind::Missing)) {
        menu.push_back(menu_item_new(action::LocateFile{rows.front()->id}, "Locate…"));
        menu.push_back(menu_separator());
    }
    menu.push_back(entry(action::CopyReadings{ids}, "Copy Readings", "Ctrl+Shift+C", any_analysed_row));
    menu.push_back(entry(action::ShowInExplorer{ids}, "Show in Folder", "Ctrl+Shift+R", any_present));
    menu.push_back(menu_separator());
    // These two take entry()'s default and stay enabled whatever the selection holds.
    menu.push_back(entry(action::AnalyseAgain{ids}, "Analyse Again", "Ctrl+R"));
    menu.push_back(entry(action::RemoveFromList{ids}, "Remove from List", "Delete"));
    return menu;
}

}  // namespace kestrune::app
