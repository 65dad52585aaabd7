#pragma once
// The program's actions: what shortcuts, menu items, command buttons and start options ask the
// controller to do, as plain values. `perform_action` (app/actions.hpp) carries them out. Each
// action keeps its number as `kKind`; a menu item holds one (or none for a header).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/delivery.hpp"
#include "model/settings.hpp"
#include "model/visible_rows.hpp"

namespace kestrune::app {

// The table's sort direction as the actions and menus name it. The App keeps the sort as an
// optional `SortOrder`, where list order is none.
enum class SortDirection : std::uint8_t { Descending = 0, Ascending = 1, ListOrder = 2 };

namespace action {

#define KESTRUNE_ACTION(Name, number)                 \
    struct Name {                                     \
        static constexpr std::uint8_t kKind = number; \
        bool operator==(const Name&) const = default; \
    }

KESTRUNE_ACTION(AddFiles, 0);
KESTRUNE_ACTION(AddFolder, 1);
KESTRUNE_ACTION(ExportCsv, 2);
KESTRUNE_ACTION(ExportCsvToDownloads, 3);
struct SetOutputDevice {
    static constexpr std::uint8_t kKind = 4;
    std::optional<std::string> device;  // the output device's id; none: the system default
    bool operator==(const SetOutputDevice&) const = default;
};
struct SetDeliverySpec {
    static constexpr std::uint8_t kKind = 5;
    DeliverySpec spec;
    bool operator==(const SetDeliverySpec&) const = default;
};
struct SortByColumn {
    static constexpr std::uint8_t kKind = 6;
    TableColumn column = TableColumn::DateAdded;
    bool operator==(const SortByColumn&) const = default;
};
struct SetSortDirection {
    static constexpr std::uint8_t kKind = 7;
    SortDirection direction = SortDirection::Ascending;
    bool operator==(const SetSortDirection&) const = default;
};
struct SetMatchLoudness {
    static constexpr std::uint8_t kKind = 8;
    bool on = false;
    bool operator==(const SetMatchLoudness&) const = default;
};
KESTRUNE_ACTION(TagFilenames, 9);

// Actions on listed files carry the files' ids (`LibraryFile::id`).
#define KESTRUNE_IDS_ACTION(Name, number)             \
    struct Name {                                     \
        static constexpr std::uint8_t kKind = number; \
        std::vector<std::uint64_t> ids;               \
        bool operator==(const Name&) const = default; \
    }
KESTRUNE_IDS_ACTION(CopyReadings, 10);
KESTRUNE_IDS_ACTION(ShowInExplorer, 11);
KESTRUNE_IDS_ACTION(AnalyseAgain, 12);
KESTRUNE_IDS_ACTION(RemoveFromList, 13);
#undef KESTRUNE_IDS_ACTION

struct LocateFile {
    static constexpr std::uint8_t kKind = 14;
    std::uint64_t id = 0;
    bool operator==(const LocateFile&) const = default;
};
KESTRUNE_ACTION(ClearList, 15);
KESTRUNE_ACTION(Undo, 16);
KESTRUNE_ACTION(Redo, 17);
KESTRUNE_ACTION(ShowOneFile, 18);
KESTRUNE_ACTION(ShowWholeList, 19);
KESTRUNE_ACTION(PlayPause, 20);
KESTRUNE_ACTION(OpenSettings, 21);
KESTRUNE_ACTION(CheckForUpdates, 22);
KESTRUNE_ACTION(OpenDocumentation, 23);
KESTRUNE_ACTION(JoinCommunity, 24);
KESTRUNE_ACTION(ReportFalseReading, 25);
KESTRUNE_ACTION(ShowAbout, 26);
KESTRUNE_ACTION(TakeTheTour, 27);
KESTRUNE_ACTION(ShowShortcuts, 28);
struct SetTempoRange {
    static constexpr std::uint8_t kKind = 29;
    TempoRangeSetting range = TempoRangeSetting::automatic;
    bool operator==(const SetTempoRange&) const = default;
};
struct SetKeyNotation {
    static constexpr std::uint8_t kKind = 30;
    KeyNotation notation = KeyNotation::both;
    bool operator==(const SetKeyNotation&) const = default;
};
struct SetAppearance {
    static constexpr std::uint8_t kKind = 31;
    Appearance appearance = Appearance::system;
    bool operator==(const SetAppearance&) const = default;
};
KESTRUNE_ACTION(Cut, 32);
KESTRUNE_ACTION(Copy, 33);
KESTRUNE_ACTION(Paste, 34);
KESTRUNE_ACTION(SelectAll, 35);

#undef KESTRUNE_ACTION

}  // namespace action

using AppAction =
    std::variant<action::AddFiles, action::AddFolder, action::ExportCsv, action::ExportCsvToDownloads,
                 action::SetOutputDevice, action::SetDeliverySpec, action::SortByColumn,
                 action::SetSortDirection, action::SetMatchLoudness, action::TagFilenames,
                 action::CopyReadings, action::ShowInExplorer, action::AnalyseAgain, action::RemoveFromList,
                 action::LocateFile, action::ClearList, action::Undo, action::Redo, action::ShowOneFile,
                 action::ShowWholeList, action::PlayPause, action::OpenSettings, action::CheckForUpdates,
                 action::OpenDocumentation, action::JoinCommunity, action::ReportFalseReading,
                 action::ShowAbout, action::TakeTheTour, action::ShowShortcuts, action::SetTempoRange,
                 action::SetKeyNotation, action::SetAppearance, action::Cut, action::Copy, action::Paste,
                 action::SelectAll>;

// Each action's number is its place in the variant.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::variant_alternative_t<I, AppAction>::kKind == I) && ...);
}(std::make_index_sequence<std::variant_size_v<AppAction>>{}));

// The number of an action.
inline std::uint8_t action_kind(const AppAction& action) {
    return std::visit([](const auto& a) { return std::decay_t<decltype(a)>::kKind; }, action);
}

}  // namespace kestrune::app
