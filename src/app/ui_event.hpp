#pragma once
// The controller's single input: everything that happens outside it and concerns the window
// reaches `handle_event` as one `UiEvent` value — pointer, wheel and key input and window state
// from the window layer, the results of effects it carried out, reports of background tasks, and
// the start-up requests.
//
// A `UiEvent` owns everything it carries (texts, lists, paths, the palette), so a value built on a
// worker thread can be moved to the UI thread. Coordinates are DIPs relative to the client area;
// times are UI seconds. The alternatives keep the order of their tag values; tag 21 is unused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app_action.hpp"
#include "model/player.hpp"
#include "model/stem_splitter_status.hpp"
#include "model/tag_journal_check.hpp"
#include "model/tag_run.hpp"
#include "model/update_events.hpp"
#include "ui/frame_context.hpp"
#include "ui/palette.hpp"

namespace kestrune::app {

enum class PointerButton : std::uint8_t { Left = 0, Right = 1 };

// The key of a key press. `code` is the character of a `Char` key, lower case (letters, digits, ","
// and "/"); `function` is n of the key Fn (1 to 12). Other keys carry neither.
struct KeyClass {
    enum class Kind : std::uint8_t {
        Char = 0,
        Enter = 1,
        Escape = 2,
        Tab = 3,
        Space = 4,
        Backspace = 5,
        Delete = 6,
        Left = 7,
        Right = 8,
        Up = 9,
        Down = 10,
        Home = 11,
        End = 12,
        PageUp = 13,
        PageDown = 14,
        Function = 15,
    };
    Kind kind = Kind::Escape;
    char32_t code = 0;          // Char only
    std::uint8_t function = 0;  // Function only

    static constexpr KeyClass of(Kind k) { return {k, 0, 0}; }
    static constexpr KeyClass character(char32_t c) { return {Kind::Char, c, 0}; }
    static constexpr KeyClass fn(std::uint8_t n) { return {Kind::Function, 0, n}; }
    constexpr bool is(Kind k) const { return kind == k; }
    constexpr bool is_char(char32_t c) const { return kind == Kind::Char && code == c; }
    bool operator==(const KeyClass&) const = default;
};

// The three modifier flags packed into one word, as key handling hands them on: bit 0 Ctrl, bit 8
// Shift, bit 16 Alt.
using KeyModifiers = std::uint32_t;
inline constexpr KeyModifiers kModCtrl = 1u << 0;
inline constexpr KeyModifiers kModShift = 1u << 8;
inline constexpr KeyModifiers kModAlt = 1u << 16;
constexpr KeyModifiers pack_modifiers(bool ctrl, bool shift, bool alt) {
    return (ctrl ? kModCtrl : 0u) | (shift ? kModShift : 0u) | (alt ? kModAlt : 0u);
}

namespace event {

// Window input.
struct PointerMoved {
    float x = 0, y = 0;
    bool operator==(const PointerMoved&) const = default;
};
struct PointerLeft {
    bool operator==(const PointerLeft&) const = default;
};
struct ButtonDown {
    PointerButton button = PointerButton::Left;
    bool ctrl = false, shift = false, alt = false;
    float x = 0, y = 0;
    std::uint32_t clicks = 1;  // 2 for a double click
    bool operator==(const ButtonDown&) const = default;
};
struct ButtonUp {
    PointerButton button = PointerButton::Left;
    bool ctrl = false, shift = false, alt = false;
    float x = 0, y = 0;
    bool operator==(const ButtonUp&) const = default;
};
// One wheel notch is 60 DIPs: forward gives dy = -60; a horizontal wheel gives dx instead.
struct Wheel {
    float dx = 0, dy = 0;
    float x = 0, y = 0;  // the pointer
    bool operator==(const Wheel&) const = default;
};
struct KeyDown {
    bool ctrl = false, shift = false, alt = false;
    KeyClass key;
    bool operator==(const KeyDown&) const = default;
};
// Typed characters, and the clipboard's text after a paste.
struct TextInput {
    std::string text;  // UTF-8
    bool operator==(const TextInput&) const = default;
};

// Drag and drop.
struct DragEntered {
    bool over = true;
    float x = 0, y = 0;
    bool operator==(const DragEntered&) const = default;
};
struct DragMoved {
    float x = 0, y = 0;
    bool operator==(const DragMoved&) const = default;
};
// Also sent when a drop carried no files.
struct DragLeft {
    bool operator==(const DragLeft&) const = default;
};
struct FilesDropped {
    std::vector<std::filesystem::path> paths;
    bool operator==(const FilesDropped&) const = default;
};
// Paths from the command line at start-up, or handed over by a second copy of the program.
struct OpenPaths {
    std::vector<std::filesystem::path> paths;
    bool operator==(const OpenPaths&) const = default;
};

// Window state.
struct WindowActivated {
    bool active = true;
    bool operator==(const WindowActivated&) const = default;
};
struct MaximisedChanged {
    bool maximised = false;
    bool operator==(const MaximisedChanged&) const = default;
};
struct PaletteChanged {
    ui::Palette palette;
    bool operator==(const PaletteChanged&) const = default;
};
struct AnimationsEnabled {
    bool reduce_motion = false;  // the desktop's animations are off
    bool operator==(const AnimationsEnabled&) const = default;
};
// The waker fired: results wait on the file list's and the player's channels.
struct Wake {
    bool operator==(const Wake&) const = default;
};

// Results of effects.
struct FilesPicked {
    std::vector<std::filesystem::path> paths;  // empty when the dialog was cancelled or failed
    bool operator==(const FilesPicked&) const = default;
};
struct ExportPathPicked {
    std::optional<std::filesystem::path> path;  // none when cancelled or failed
    bool operator==(const ExportPathPicked&) const = default;
};
struct LocatePicked {
    std::uint64_t file_id = 0;
    std::optional<std::filesystem::path> path;
    bool operator==(const LocatePicked&) const = default;
};
struct MenuChosen {
    std::optional<AppAction> action;  // none when the menu was dismissed
    bool operator==(const MenuChosen&) const = default;
};

// Reports of background tasks and the start-up requests.
struct UpdateInfo {
    kestrune::UpdateInfo info;
    bool operator==(const UpdateInfo&) const = default;
};
struct UpdateStatus {
    kestrune::UpdateStatus status;
    bool operator==(const UpdateStatus&) const = default;
};
struct CacheMeasured {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    bool operator==(const CacheMeasured&) const = default;
};
// The first run after installation.
struct Installed {
    std::string entry_error;  // why the applications menu entry could not be made; empty: it was
    bool operator==(const Installed&) const = default;
};
struct EditorFailed {
    std::string message;
    bool operator==(const EditorFailed&) const = default;
};
struct EditorPresence {
    bool present = false;
    bool operator==(const EditorPresence&) const = default;
};
struct StemSplitterStatus {
    kestrune::StemSplitterStatus status;
    bool operator==(const StemSplitterStatus&) const = default;
};
struct OutputDevices {
    std::vector<kestrune::OutputDevice> devices;
    std::optional<ui::RectF> menu_under;  // open the output-device menu under it with this list
    bool operator==(const OutputDevices&) const = default;
};
struct DownloadsSaved {
    std::optional<std::filesystem::path> path;  // none when saving failed
    std::string left_out;                       // the effect's, for the notice
    std::optional<std::filesystem::path> failed_in;  // the folder it could not be saved in, if any
    std::string why;                                 // the error of the failed write, if any
    bool operator==(const DownloadsSaved&) const = default;
};
// The answer to `SaveExportTo`.
struct ExportSaved {
    std::filesystem::path path;
    std::string left_out;  // the effect's, for the notice
    std::string error;     // why it could not be saved; empty when it was
    bool operator==(const ExportSaved&) const = default;
};
// How far an export under way got, now and then after its first second.
struct ExportProgress {
    std::uint64_t ticket = 0;
    std::size_t done = 0;   // rows in the file so far
    std::size_t total = 0;  // rows it will hold
    bool operator==(const ExportProgress&) const = default;
};
// The window was asked to close; answered by a `HideForClose` effect, so that the window leaves the
// screen before the saving, whose flush to disk may take long on a busy disk.
struct CloseRequested {
    bool operator==(const CloseRequested&) const = default;
};
// The window is off the screen for the close it asked for: the list and the settings are saved, then
// a `DestroyWindow` effect is queued; a failed save keeps the window (it comes back) and says so.
struct HiddenForClose {
    bool operator==(const HiddenForClose&) const = default;
};
// The answer to `PlanTagRenames`.
struct TagPlanMade {
    std::uint64_t ticket = 0;
    std::vector<TagPlanRow> plan;
    std::vector<std::optional<FileStamp>> made_of{};  // the targets', row for row
    std::optional<TagPlanCounts> counts{};            // of `plan`, counted on the plan's thread
    bool operator==(const TagPlanMade&) const = default;
};
// How far a `PlanTagRenames` got: targets planned of all, after its first second, now and then.
struct TagPlanProgress {
    std::uint64_t ticket = 0;
    std::size_t done = 0, total = 0;
    bool operator==(const TagPlanProgress&) const = default;
};
// The answer to `RunTagRenames`: what was renamed, and every row as it now stands.
struct TagRenamesDone {
    std::uint64_t ticket = 0;
    TagRunOutcome outcome;
    bool operator==(const TagRenamesDone&) const = default;
};

// The answer to `MoveTagRenames`: the renames done and those skipped.
struct TagRenamesMoved {
    std::uint64_t ticket = 0;
    TagRenamesBack back;
    // The step's entries, handed back when none of them could be done (`back.moved` empty), so
    // that the step goes back where it was even if a new step emptied the stack it went to.
    std::vector<RenameEntry> step;
    bool operator==(const TagRenamesMoved&) const = default;
};

// The answer to `CheckTagJournals`.
struct TagJournalsChecked {
    TagJournalsFound found;
    bool at_start = true;
    bool operator==(const TagJournalsChecked&) const = default;
};

}  // namespace event

// The alternatives in tag order (0 to 20, then 22 to 39); `ui_event_tag` gives the number.
using UiEvent =
    std::variant<event::PointerMoved, event::PointerLeft, event::ButtonDown, event::ButtonUp, event::Wheel,
                 event::KeyDown, event::TextInput, event::DragEntered, event::DragMoved, event::DragLeft,
                 event::FilesDropped, event::OpenPaths, event::WindowActivated, event::MaximisedChanged,
                 event::PaletteChanged, event::AnimationsEnabled, event::Wake, event::FilesPicked,
                 event::ExportPathPicked, event::LocatePicked, event::MenuChosen, event::UpdateInfo,
                 event::UpdateStatus, event::CacheMeasured, event::Installed, event::EditorFailed,
                 event::EditorPresence, event::StemSplitterStatus, event::OutputDevices,
                 event::DownloadsSaved, event::CloseRequested, event::HiddenForClose, event::TagPlanMade,
                 event::TagRenamesDone, event::TagRenamesMoved, event::TagJournalsChecked, event::ExportSaved,
                 event::ExportProgress, event::TagPlanProgress>;

// The event's tag value: its position, with 21 left out.
constexpr std::uint8_t ui_event_tag(const UiEvent& e) {
    const auto i = static_cast<std::uint8_t>(e.index());
    return i <= 20 ? i : static_cast<std::uint8_t>(i + 1);
}

}  // namespace kestrune::app
