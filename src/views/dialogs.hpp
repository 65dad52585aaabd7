#pragma once
// The dialogs overlay: the one open dialog drawn over the whole window — scrim, entrance, panel,
// footer band and footer buttons — with the content of each dialog: restart to update, what's new,
// about, the first-run tour, the keyboard shortcuts and the file-name tagging preview.
//
// Like every view it records draw commands, hit regions and scroll offsets and decides nothing:
// the controller acts on the recorded ids (confirm, close, links, options). It reads the App through
// `DialogsView`, which the main frame fills.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings.hpp"
#include "model/tag_plan.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

// ---- Dialog records --------------------------------------------------------------------------

// The dialogs in the App's order.
enum class DialogKind : std::uint8_t {
    TagFilenames = 0,
    RestartToUpdate = 1,
    WhatsNew = 2,
    About = 3,
    Tour = 4,
    KeyboardShortcuts = 5,
};

// One footer button; a primary one is an accent pill, any other a neutral one.
struct DialogButton {
    std::string label;
    ui::WidgetId id;
    bool enabled = true;
    bool primary = false;
    bool operator==(const DialogButton&) const = default;
};

// One display line of release notes; `text` is never empty.
struct NoteLine {
    std::uint8_t list_item = 0;
    std::uint8_t heading = 0;
    std::string text;
    bool operator==(const NoteLine&) const = default;
};

// The release notes' HTML as display lines: list items and third-level headings become marked lines,
// paragraphs and line breaks split lines, other tags are dropped, the five entities are decoded
// ("&amp;" first) and blank lines dropped.
std::vector<NoteLine> release_notes_to_text(std::string_view notes);

// The tagging preview's payload with the tagging options it shows.
struct TagFilenamesView {
    std::span<const TagPlanRow> plan;
    std::optional<std::string> message;  // shown under the list instead of the name-taken note
    std::size_t target_count = 0;        // files the command targets
    TagPrefs prefs;
    // The plan being made, or the renames being done, away from the window: said under the list,
    // and the rename button is disabled meanwhile.
    enum class Work : std::uint8_t { none = 0, planning = 1, renaming = 2 };
    Work work = Work::none;
    // The plan's counts as made with it; none: counted here.
    std::optional<TagPlanCounts> counts{};
    // The targets are still being taken from the list: the sentence that counts them keeps its
    // room, measured with `target_count` (the rows looked at), and shows once they are known.
    bool counting = false;
    // How far the plan got (0 to 1), shown as a bar beside the planning note once it takes long.
    std::optional<float> progress{};
};

// The content step of a dialog: draws into the content area and returns the footer buttons.
using DialogContent = std::function<std::vector<DialogButton>(ui::Ui&, const ui::RectF&)>;

// What the overlay reads of the App.
struct DialogsView {
    std::optional<DialogKind> dialog;  // none: nothing is recorded
    float window_w = 0, window_h = 0;  // DIPs

    // Restart to update.
    std::optional<std::string> ready_version;  // the version of the update ready to install
    bool has_rows = false;                     // the file list holds at least one row
    bool analysis_pending = false;             // a file waits in the analysis queue or is analysed

    // What's new.
    std::string whats_new_version;
    std::span<const NoteLine> whats_new_lines;  // converted once when the notes arrived, never per frame

    // About.
    std::string version_text;
    std::string build_text;
    std::string channel_display;  // the update channel's display name

    // Tag Filenames.
    TagFilenamesView tag;

    // The first-run tour's page, 0 (welcome) to 3.
    std::uint8_t tour_step = 0;
};

// ---- The overlay -----------------------------------------------------------------------------

inline constexpr float kDialogFooter = 80;  // the footer band's height, DIPs

// A dialog's panel width and content height for the window; the panel is W wide and C + 80 high.
struct DialogPanelSize {
    float width = 0;
    float content_height = 0;
};
DialogPanelSize dialog_panel_size(const DialogsView& view, ui::TextMeasure& measure);

// Records the whole open dialog; returns at once when none is open.
void dialogs_overlay(ui::Ui& ui, const DialogsView& view);

// ---- Keyboard shortcuts ----------------------------------------------------------------------

struct ShortcutRow {
    std::string_view label;
    std::string_view keys;  // key caps separated by "+"
};
struct ShortcutGroup {
    std::string_view title;
    std::span<const ShortcutRow> rows;
};
extern const std::array<ShortcutGroup, 3> SHORTCUT_GROUPS;

struct ShortcutPlacement {
    std::size_t column = 0;
    float y = 0;  // DIPs from the top of the columns
    std::size_t group = 0;
    bool operator==(const ShortcutPlacement&) const = default;
};
struct ShortcutLayout {
    std::vector<ShortcutPlacement> placements;  // in group order
    float height = 0;
};

// The groups placed in 2 or 3 columns: with 3 one group per column, with 2 each group goes to the
// shorter column (the first on a tie).
ShortcutLayout layout_shortcut_columns(std::size_t columns);

// The column count for a content width: 3 above 560 DIPs, else 2.
inline std::size_t shortcut_column_count(float content_width) { return content_width > 560 ? 3 : 2; }

std::vector<DialogButton> keyboard_shortcuts_content(ui::Ui& ui, const ui::RectF& content);

// ---- Welcome tour ----------------------------------------------------------------------------

// One page of the first-run tour (a picture, a title, a paragraph and the page dots) in the content
// area; returns the footer's confirm button ("Show Me", "Next", "Get Started") and its back button
// ("Skip", "Back"). A step above 3 shows the last page.
std::vector<DialogButton> welcome_tour_content(ui::Ui& ui, const ui::RectF& content, std::uint8_t step);

// ---- Tag Filenames ---------------------------------------------------------------------------

std::vector<DialogButton> tag_filenames_content(ui::Ui& ui, const ui::RectF& content,
                                                const TagFilenamesView& view);

}  // namespace kestrune::views
