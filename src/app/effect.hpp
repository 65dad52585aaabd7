#pragma once
// Effects: what the controller wants of the window layer (dialogs, menus, the clipboard, the shell,
// the updater, the audio devices, the Editor and the stem splitter), recorded as plain values in
// the App's queue and carried out by the window layer after every event and frame; results come
// back as events. Each kind keeps its number as `kKind`.
//
// The queue is first in, first out across every producer, and each effect is carried out once: the
// window layer takes the whole list, runs it in order, and repeats while running it queued more.
// The controller's own files (settings.json, library.json, cache entries, renames, an export to a
// chosen path) are written directly and are never effects.
//
// Sections:
//   1. Menu items
//   2. The effect kinds
//   3. The record and its number
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app_action.hpp"
#include "model/export_rows.hpp"
#include "model/settings.hpp"
#include "model/tag_journal_check.hpp"
#include "model/tag_run.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::app {

// ---- 1. Menu items ----

// One entry of a popup menu. A header or a submenu's parent has no action; a separator has neither
// action nor label. A chosen item comes back as its action.
struct MenuItem {
    std::optional<AppAction> action;
    std::string label;
    std::vector<MenuItem> submenu;
    std::optional<std::string> shortcut;  // "Ctrl+Z", shown at the right
    bool enabled = true;
    bool checked = false;
    bool separator = false;
    bool operator==(const MenuItem&) const = default;
};

// ---- 2. The effect kinds ----

// The Open dialog for audio and video files ("Audio and video" with the accepted patterns, and
// "All files"), or for one folder when `folders` is set. Answered by `FilesPicked`; a cancel
// answers nothing.
struct PickAudioFiles {
    static constexpr std::uint8_t kKind = 0;
    bool folders = false;
    bool operator==(const PickAudioFiles&) const = default;
};

// The save dialog "Export Results" for a "*.csv" file, proposing `file_name`. Answered by
// `ExportPathPicked`; a cancel answers nothing and writes nothing.
struct PickExportPath {
    static constexpr std::uint8_t kKind = 1;
    std::string file_name;
    bool operator==(const PickExportPath&) const = default;
};

// Makes the export file of the rows and writes it into the Downloads folder under `file_name`, or,
// when that name is taken, under its stem, a space and the first free n from 2 to 999, then its
// extension; never over a file. All on a thread; `ExportProgress` with the ticket now and then after
// its first second. Answered by `DownloadsSaved` with the saved path or the error, and `left_out`
// handed back.
struct SaveToDownloads {
    static constexpr std::uint8_t kKind = 2;
    std::string file_name;
    ExportRows rows;
    std::string left_out;  // what the export leaves out, for the notice (`export_left_out`)
    std::uint64_t ticket = 0;
    bool operator==(const SaveToDownloads&) const = default;
};

// Lists the audio output devices. Answered by `OutputDevices`, which carries the rect to open the
// output-device menu under when the list was asked for by its control.
struct ListOutputDevices {
    static constexpr std::uint8_t kKind = 3;
    std::optional<ui::RectF> menu_under;
    bool operator==(const ListOutputDevices&) const = default;
};

// Writes the bytes to the path. No operation of the controller queues it.
struct WriteFile {
    static constexpr std::uint8_t kKind = 4;
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;
    bool operator==(const WriteFile&) const = default;
};

// An Open dialog titled "Where is “{file_name}” now?", starting in `folder`. Answered by
// `LocatePicked` with the id and the chosen path.
struct LocateFile {
    static constexpr std::uint8_t kKind = 5;
    std::string file_name;         // the missing file's name as text
    std::filesystem::path folder;  // where the dialog starts; empty when no folder is left
    std::uint64_t file_id = 0;
    bool operator==(const LocateFile&) const = default;
};

// A popup menu at a point of the window (client DIPs). Answered by `MenuChosen` with the chosen
// item's action, or none.
struct ShowContextMenu {
    static constexpr std::uint8_t kKind = 6;
    std::vector<MenuItem> items;
    float x = 0, y = 0;
    bool operator==(const ShowContextMenu&) const = default;
};

// Puts the text on the clipboard.
struct CopyText {
    static constexpr std::uint8_t kKind = 7;
    std::string text;
    bool operator==(const CopyText&) const = default;
};

// Reads the clipboard's text. Answered by `TextInput` with it.
struct PasteText {
    static constexpr std::uint8_t kKind = 8;
    bool operator==(const PasteText&) const = default;
};

// Opens a web address in the browser; anything but "https://" and "http://" is refused.
struct OpenUrl {
    static constexpr std::uint8_t kKind = 9;
    std::string url;
    bool operator==(const OpenUrl&) const = default;
};

// Shows the files selected in the file manager, one window per folder.
struct RevealInExplorer {
    static constexpr std::uint8_t kKind = 10;
    std::vector<std::filesystem::path> paths;
    bool operator==(const RevealInExplorer&) const = default;
};

#define KESTRUNE_PLAIN_EFFECT(Name, number)           \
    struct Name {                                     \
        static constexpr std::uint8_t kKind = number; \
        bool operator==(const Name&) const = default; \
    }

KESTRUNE_PLAIN_EFFECT(Minimize, 11);
KESTRUNE_PLAIN_EFFECT(ToggleMaximize, 12);  // restores a maximised window, else maximises it
KESTRUNE_PLAIN_EFFECT(Close, 13);           // the normal close path; answered by `CloseRequested`
KESTRUNE_PLAIN_EFFECT(DestroyWindow, 14);   // ends the program

// One update check on a thread of its own. Answered later by `UpdateStatus` and `UpdateInfo`.
struct CheckForUpdates {
    static constexpr std::uint8_t kKind = 16;
    bool user_initiated = false;  // false for the automatic check
    bool operator==(const CheckForUpdates&) const = default;
};

// Hands the update channel and the two automatic-update settings to the updater.
KESTRUNE_PLAIN_EFFECT(ApplyUpdateOptions, 17);
// Restarts into the downloaded build: placement stored, `CloseRequested` delivered, the rest of the
// queue dropped, the build put in place and started, the window destroyed.
KESTRUNE_PLAIN_EFFECT(InstallUpdate, 18);
KESTRUNE_PLAIN_EFFECT(MeasureCache, 19);  // on a thread; answered by `CacheMeasured`
KESTRUNE_PLAIN_EFFECT(ClearCache, 20);    // deletes the entries on a thread, then measures

// The launcher's progress: none clears it, a fraction (clamped to 0..1) shows it.
struct SetTaskbarProgress {
    static constexpr std::uint8_t kKind = 21;
    std::optional<double> progress;
    bool operator==(const SetTaskbarProgress&) const = default;
};

// Flashes the window and shows a desktop notification with the two lines.
struct ShowToast {
    static constexpr std::uint8_t kKind = 22;
    std::string title;
    std::string body;
    bool operator==(const ShowToast&) const = default;
};

KESTRUNE_PLAIN_EFFECT(Nothing, 23);

// Re-themes the window frame and the menus. Answered by `PaletteChanged`.
struct SetAppearance {
    static constexpr std::uint8_t kKind = 24;
    Appearance appearance = Appearance::system;
    bool operator==(const SetAppearance&) const = default;
};

KESTRUNE_PLAIN_EFFECT(Beep, 25);
KESTRUNE_PLAIN_EFFECT(OpenEditor, 26);           // `EditorFailed` on failure
KESTRUNE_PLAIN_EFFECT(OpenTestSong, 27);         // writes the test song and opens it in the Editor
KESTRUNE_PLAIN_EFFECT(BuildEditor, 28);          // `EditorFailed` at once in this build
KESTRUNE_PLAIN_EFFECT(QueryEditorPresence, 29);  // answered by `EditorPresence`
KESTRUNE_PLAIN_EFFECT(QueryStemSplitter, 30);    // on a thread; answered by `StemSplitterStatus`
KESTRUNE_PLAIN_EFFECT(InstallStemSplitter, 31);  // on a thread; progress, then the outcome
KESTRUNE_PLAIN_EFFECT(CancelStemJob, 32);
KESTRUNE_PLAIN_EFFECT(RemoveStemSplitter, 33);  // on a thread; answered by `StemSplitterStatus`
// Takes the window off the screen for a close, at once; answered by `HiddenForClose`. A close the
// controller then turns down (a failed save) brings the window back.
KESTRUNE_PLAIN_EFFECT(HideForClose, 34);

#undef KESTRUNE_PLAIN_EFFECT

// Plans Tag Filenames on a thread (the tagger's names and every file check). Answered by
// `TagPlanMade` with the same ticket; `TagPlanProgress` now and then after its first second.
struct PlanTagRenames {
    static constexpr std::uint8_t kKind = 35;
    std::uint64_t ticket = 0;
    std::vector<TagTarget> targets;
    TagOptions options;
    bool operator==(const PlanTagRenames&) const = default;
};

// Renames the plan's `Rename` rows on a thread, never over anything, with the journal in the data
// folder meanwhile. The plan is the dialog's own, shared: the thread picks its rows to rename.
// Answered by `TagRenamesDone` with the same ticket.
struct RunTagRenames {
    static constexpr std::uint8_t kKind = 36;
    std::uint64_t ticket = 0;
    std::shared_ptr<const TagPlan> plan;
    TagCache cache;
    std::optional<std::filesystem::path> journal;
    bool operator==(const RunTagRenames&) const = default;
};

// Undoes or redoes a tagging run's renames on a thread, with its journal in the data folder
// meanwhile. Answered by `TagRenamesMoved` with the same ticket.
struct MoveTagRenames {
    static constexpr std::uint8_t kKind = 37;
    std::uint64_t ticket = 0;
    TagRenameWay way = TagRenameWay::undo;
    std::vector<RenameEntry> renames;
    TagCache cache;
    std::optional<std::filesystem::path> journal;
    bool operator==(const MoveTagRenames&) const = default;
};

// Looks at the renaming journals in the data folder on a thread (every entry's file is looked at,
// and a folder on a share that stopped answering holds only that thread). Answered by
// `TagJournalsChecked`; a check that never ends answers nothing, and holds neither the window nor
// its close.
struct CheckTagJournals {
    static constexpr std::uint8_t kKind = 38;
    std::filesystem::path data_folder;
    bool at_start = true;  // the journals of runs and undos too, not only those held for an away folder
    bool operator==(const CheckTagJournals&) const = default;
};

// Makes the export file of the rows and writes it whole to a path the user chose (replacing what is
// there: the save dialog asked), on a thread; `ExportProgress` as with `SaveToDownloads`. Answered by
// `ExportSaved`.
struct SaveExportTo {
    static constexpr std::uint8_t kKind = 39;
    std::filesystem::path path;
    ExportRows rows;
    std::string left_out;
    std::uint64_t ticket = 0;
    bool operator==(const SaveExportTo&) const = default;
};

// ---- 3. The record and its number ----

// Kind 15 has no effect: the numbers keep their gap.
using Effect =
    std::variant<PickAudioFiles, PickExportPath, SaveToDownloads, ListOutputDevices, WriteFile, LocateFile,
                 ShowContextMenu, CopyText, PasteText, OpenUrl, RevealInExplorer, Minimize, ToggleMaximize,
                 Close, DestroyWindow, CheckForUpdates, ApplyUpdateOptions, InstallUpdate, MeasureCache,
                 ClearCache, SetTaskbarProgress, ShowToast, Nothing, SetAppearance, Beep, OpenEditor,
                 OpenTestSong, BuildEditor, QueryEditorPresence, QueryStemSplitter, InstallStemSplitter,
                 CancelStemJob, RemoveStemSplitter, HideForClose, PlanTagRenames, RunTagRenames,
                 MoveTagRenames, CheckTagJournals, SaveExportTo>;

// The kind number of an effect.
inline std::uint8_t effect_kind(const Effect& effect) {
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kKind; }, effect);
}

}  // namespace kestrune::app
