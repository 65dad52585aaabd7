#pragma once
// Effects: what the controller wants of the window layer (dialogs, menus, the clipboard, the
// updater, the audio devices ...), recorded as plain values in the App's queue and carried out by
// the window layer after every event and frame; results come back as events. Each kind keeps the
// number under which the design lists it.
//
// Only the kinds that the application state queues itself exist so far; the controller adds the
// others as it queues them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace kestrune::ui {

// Lists the audio output devices; answered by the event that carries them.
struct ListOutputDevices {
    static constexpr std::uint8_t kKind = 3;
    bool operator==(const ListOutputDevices&) const = default;
};

// An Open dialog asking where a missing file went; answered by `LocatePicked` with the id.
struct LocateFile {
    static constexpr std::uint8_t kKind = 5;
    std::string name;              // the missing file's name as text
    std::filesystem::path folder;  // where the dialog starts
    std::uint64_t file_id = 0;
    bool operator==(const LocateFile&) const = default;
};

// One update check on a thread of its own.
struct CheckForUpdates {
    static constexpr std::uint8_t kKind = 16;
    bool user = false;  // the user asked; false for the automatic check
    bool operator==(const CheckForUpdates&) const = default;
};

using Effect = std::variant<ListOutputDevices, LocateFile, CheckForUpdates>;

// The kind number of an effect.
inline std::uint8_t effect_kind(const Effect& effect) {
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kKind; }, effect);
}

}  // namespace kestrune::ui
