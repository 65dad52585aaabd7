// The Tag Filenames dialog: the tagging options, one row per target file with its new and current
// name, and the button that starts the renaming.
#include <algorithm>
#include <string>

#include "base/natural_order.hpp"
#include "ui/buttons.hpp"
#include "ui/icons.hpp"
#include "ui/scroll_area.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "views/dialog_draw.hpp"
#include "views/dialogs.hpp"

namespace kestrune::views {

using ui::RectF;
using ui::WidgetId;
using ui::WidgetKind;
namespace {

// Height of one preview row in DIPs: the scroll content is kRow times the plan's size, and the row
// under a scroll offset is offset / kRow.
constexpr float kRow = 44;

// How a plan row's status looks: an icon, its palette slot and a fixed second line; an empty
// second line means the row shows its current name there, or its own reason for CantRename.
struct StatusLook {
    ui::Icon icon;
    ui::Slot colour;
    std::string_view second_line;  // empty: the current file name
};

// NothingToAdd breaks out to the final return, which also serves any status value the switch does
// not name.
StatusLook status_look(TagPlanStatus status) {
    switch (status) {
        case TagPlanStatus::Rename: return {ui::Icon::chevron_right, ui::Slot::accent_text, {}};
        case TagPlanStatus::AlreadyTagged:
            return {ui::Icon::check, ui::Slot::secondary_text, "Already tagged"};
        case TagPlanStatus::NameTaken:
            return {ui::Icon::warning, ui::Slot::warning_text,
                    "A file with this name already exists. Skipped."};
        case TagPlanStatus::CantRename: return {ui::Icon::warning, ui::Slot::warning_text, {}};
        case TagPlanStatus::NothingToAdd: break;
    }
    return {ui::Icon::remove, ui::Slot::secondary_text, "No key or tempo to add"};
}

// The name as text: bytes that are not UTF-8 show as replacement characters; the plan keeps the bytes.
std::string file_name_of(const std::filesystem::path& p) { return utf8_lossy(p.filename().native()); }

// The singular word is used only when n is exactly 1, so 0 and 2 both take the plural.
std::string count_of(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

// Records the dialog top to bottom, each band placed below the one before it, and returns the
// confirm and cancel buttons for the caller to place.
std::vector<DialogButton> tag_filenames_content(ui::Ui& ui, const RectF& c, const TagFilenamesView& view) {
    const ui::Palette& pal = ui.palette;
    dialog_draw::title(ui, {c.x, c.y, c.w, 28}, "Tag Filenames");
    // While the targets are counted the sentence is measured (its room kept, so nothing below it
    // moves when it shows) but not drawn.
    const ui::Rgba description = view.counting ? ui::Rgba{} : pal[ui::Slot::secondary_text];
    // The paragraph's measured height places everything below it, so a description that wraps to a
    // third line moves the options, the preview and the note down by one line.
    const float hp =
        ui::draw_paragraph(ui, c.x, c.y + 34, c.w,
                           "Adds readings to the names of " + count_of(view.target_count, "file", "files") +
                               ". Audio and metadata are never changed.",
                           dialog_draw::style(13, 0), description, ui::TextAlign::start);
    const float y2 = c.y + 34 + hp + 16;

    // The options sit in two columns; the second starts at the middle of c.
    const float right = c.x + c.w / 2;
    dialog_draw::text(ui, {c.x, y2, 200, 20}, "Include", pal[ui::Slot::primary_text], dialog_draw::style(13, 2));
    dialog_draw::text(ui, {right, y2, 200, 20}, "Placement", pal[ui::Slot::primary_text], dialog_draw::style(13, 2));

    const TagPrefs& prefs = view.prefs;
    // The four toggles use settings-toggle subs 6 to 9 and the two radios placement subs 0 (after)
    // and 1 (before); the two radios are set from prefs.prefix and its negation, so exactly one
    // shows as chosen.
    const auto toggle = [](std::uint8_t sub) { return WidgetId::with_sub(WidgetKind::SettingsToggle, sub); };
    const auto placement = [](std::uint8_t sub) { return WidgetId::with_sub(WidgetKind::TagPlacement, sub); };
    ui::check_box(ui, c.x, y2 + 42, toggle(6), prefs.camelot, "Camelot", true);
    ui::radio_option(ui, right, y2 + 42, placement(0), !prefs.prefix, "After the name");
    ui::check_box(ui, c.x, y2 + 74, toggle(7), prefs.key, "Key", true);
    ui::radio_option(ui, right, y2 + 74, placement(1), prefs.prefix, "Before the name");
    ui::check_box(ui, c.x, y2 + 106, toggle(8), prefs.bpm, "BPM", true);
    // The decimals box is enabled only while BPM is ticked.
    ui::check_box(ui, right, y2 + 106, toggle(9), prefs.decimals, "BPM with decimals", prefs.bpm);

    const float lt = y2 + 134;
    // The preview box runs from lt to 26 DIPs above c's bottom, leaving room for the note line; on
    // a short dialog its height clamps to 0 instead of going negative.
    const RectF box{c.x, lt, c.w, std::max(c.y + c.h - 26 - lt, 0.0f)};
    dialog_draw::fill_rect(
        ui, box, 10,
        dialog_draw::with_alpha(pal[ui::Slot::control_fill], std::min(pal[ui::Slot::control_fill].a * 0.6f, 1.0f)));

    // The scrolled viewport sits 1 DIP inside the box on every side.
    const RectF v{c.x + 1, lt + 1, std::max(box.w - 2, 0.0f), std::max(box.h - 2, 0.0f)};
    const auto area = static_cast<std::uint8_t>(ui::ScrollArea::TagPreview);
    const float offset = ui::scroll_area(ui, area, v, kRow * static_cast<float>(view.plan.size()));
    const ui::TextStyle first_style = dialog_draw::style(13, 0), second_style = dialog_draw::style(10, 0);
    const ui::Rgba stripe = dialog_draw::with_alpha(pal[ui::Slot::primary_text], 0.025f);
    // Only the rows meeting the viewport are visited, so a long plan costs a screenful per frame.
    const std::size_t first_row =
        offset > kRow ? std::min(static_cast<std::size_t>(offset / kRow) - 1, view.plan.size()) : 0;
    for (std::size_t i = first_row; i < view.plan.size(); ++i) {
        const float ry = v.y + kRow * static_cast<float>(i) - offset;
        // Rows lie in order, so the first one starting below the viewport ends the loop, and rows
        // wholly above it are skipped.
        if (ry > v.y + v.h) break;
        if (ry + kRow < v.y) continue;
        const TagPlanRow& row = view.plan[i];
        const StatusLook look = status_look(row.status);
        const bool renames = row.status == TagPlanStatus::Rename;
        // Odd rows get the faint stripe, so rows alternate.
        if (i % 2 == 1) dialog_draw::fill_rect(ui, {v.x, ry, v.w, kRow}, 0, stripe);
        ui::draw_icon(ui.draw_list, {v.x + 8, ry, 20, kRow}, look.icon, 14.5f, pal[look.colour], false);
        // The first line is the new name, drawn dim unless the row will really be renamed.
        ui::draw_text_fit_middle(ui, {v.x + 36, ry + 4, v.w - 48, 20}, file_name_of(row.renamed), first_style,
                                 renames ? pal[ui::Slot::primary_text] : pal[ui::Slot::secondary_text]);
        // A renaming row shows its current name underneath; the others show why they are left
        // alone.
        if (renames)
            ui::draw_text_fit_middle(ui, {v.x + 36, ry + 23, v.w - 48, 17}, file_name_of(row.current),
                                     second_style, pal[ui::Slot::tertiary_text]);
        else
            ui::draw_text_fit_middle(ui, {v.x + 36, ry + 23, v.w - 48, 17},
                                     row.status == TagPlanStatus::CantRename ? std::string_view(row.reason)
                                                                             : look.second_line,
                                     second_style, pal[ui::Slot::secondary_text]);
    }
    ui::draw_scroll_bar(ui, area, v);

    const float note_y = lt + box.h + 6;
    // Counts that come with the view are used as given; without them the plan is counted here on
    // every frame.
    const TagPlanCounts counts = view.counts ? *view.counts : count_tag_plan(view.plan);
    // The note line shows one thing: running work first, then a message, then the warning about
    // taken names.
    if (view.work != TagFilenamesView::Work::none) {
        // The file checks or the renames run away from the window, which keeps drawing meanwhile.
        const bool planning = view.work == TagFilenamesView::Work::planning;
        const std::string_view note = planning ? "Checking the files\u2026" : "Renaming the files\u2026";
        dialog_draw::text(ui, {c.x, note_y, c.w, 20}, note, pal[ui::Slot::secondary_text],
                          dialog_draw::style(12, 0));
        // The bar sits 12 DIPs after the note's measured width, at most 200 DIPs wide, and is left
        // out below 24; e.g. c.w 400 and a 150-DIP note leave 400 − 162 = 238, so the bar is 200
        // wide.
        if (planning && view.progress && ui.text_measure != nullptr) {
            const float noted =
                ui.text_measure->measure_text_layout(note, dialog_draw::style(12, 0), false, c.w).width;
            const float bar_x = c.x + noted + 12;
            const float bar_w = std::min(200.0f, c.x + c.w - bar_x);
            if (bar_w > 24) ui::draw_progress_bar(ui, {bar_x, note_y, bar_w, 20}, *view.progress);
        }
    } else if (view.message) {
        dialog_draw::text(ui, {c.x, note_y, c.w, 20}, *view.message, pal[ui::Slot::secondary_text], dialog_draw::style(12, 0));
    } else if (counts.taken > 0) {
        ui::draw_icon(ui.draw_list, {c.x, note_y, 16, 20}, ui::Icon::warning, 14.5f,
                      pal[ui::Slot::warning_text], false);
        dialog_draw::text(ui, {c.x + 22, note_y, c.w, 20}, "Files whose new name is taken are skipped.",
                 pal[ui::Slot::secondary_text], dialog_draw::style(12, 0));
    }

    // No renames gives just "Rename"; 1 gives "Rename 1 File" and 5 "Rename 5 Files".
    const std::size_t renames = counts.renames;
    const std::string label =
        renames == 0 ? std::string("Rename") : "Rename " + count_of(renames, "File", "Files");
    // Confirm is enabled only with at least one rename and no work running.
    return {
        {.label = label,
         .id = WidgetId::of(WidgetKind::DialogConfirm),
         .enabled = renames > 0 && view.work == TagFilenamesView::Work::none,
         .primary = true},
        {.label = "Cancel", .id = WidgetId::of(WidgetKind::DialogClose), .enabled = true, .primary = false}};
}

}  // namespace kestrune::views
