// The keyboard shortcuts dialog: the table of shortcuts in two or three columns of groups, each
// row's keys drawn as key caps.
#include <algorithm>
#include <vector>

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

// Each row pairs a label with a keys string; key_caps later splits the keys at every '+', so
// "Ctrl+Shift+O" draws as three caps.
constexpr ShortcutRow kFiles[] = {
    {"Add files", "Ctrl+O"},           {"Add a folder", "Ctrl+Shift+O"},  {"Export CSV", "Ctrl+E"},
    {"Tag filenames", "Ctrl+Shift+T"}, {"Copy readings", "Ctrl+Shift+C"}, {"Show in Folder", "Ctrl+Shift+R"},
    {"Analyse again", "Ctrl+R"},
};
// These rows put spaces, not '+', between alternative keys, so "PgUp PgDn" and the two arrows each
// draw as one cap holding both keys.
constexpr ShortcutRow kList[] = {
    {"Previous or next file", "\u2191 \u2193"},
    {"A screenful up or down", "PgUp PgDn"},
    {"First or last file", "Home End"},
    {"Select all", "Ctrl+A"},
    {"Search, or just type", "Ctrl+F"},
    {"Remove from the list", "Delete"},
    {"Clear list", "Ctrl+Shift+Delete"},
    {"Undo", "Ctrl+Z"},
    {"Redo", "Ctrl+Y"},
};
constexpr ShortcutRow kPlaying[] = {
    {"Play or pause", "Space"},
    {"One file", "Ctrl+1"},
    {"The whole list", "Ctrl+2"},
    {"Switch between them", "Ctrl+Tab"},
    {"Show or hide the file list", "Ctrl+L"},
    {"Settings", "Ctrl+,"},
    {"The app\u2019s menu (Kestrune)", "F10"},
    {"These shortcuts", "F1"},
};

// A group's height is kGroupTitle for its caption, plus kRowHeight per row, plus kGroupGap after
// it; kColumnGap is the horizontal space between columns.
constexpr float kGroupTitle = 26, kRowHeight = 30, kGroupGap = 14, kColumnGap = 24;

// Returns views into `keys`, so the caps are valid only while the keys string lives. Every '+'
// ends a cap, so "Ctrl+," gives "Ctrl" and ",".
std::vector<std::string_view> key_caps(std::string_view keys) {
    std::vector<std::string_view> caps;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = keys.find('+', start);
        if (plus == std::string_view::npos) break;
        caps.push_back(keys.substr(start, plus - start));
        start = plus + 1;
    }
    // The text after the last '+' is the final cap, or the whole string when there is no '+', so
    // at least one cap is always returned.
    caps.push_back(keys.substr(start));
    return caps;
}

}  // namespace

// The table's order is the order in which layout_shortcut_columns places the groups.
const std::array<ShortcutGroup, 3> SHORTCUT_GROUPS = {{
    {"Files", kFiles},
    {"The list", kList},
    {"Playing and views", kPlaying},
}};

// Any count other than 3 means two columns. With three columns, each group gets its own column.
// With two, each group goes to the shorter column, and ties go to column 0. Example: Files (7
// rows, 250 px) goes to column 0; The list (9 rows, 310 px) goes to column 1; Playing (8 rows)
// goes to column 0 at y 250, ending at 530.
ShortcutLayout layout_shortcut_columns(std::size_t columns) {
    const std::size_t n = columns == 3 ? 3 : 2;
    std::vector<float> heights(n, 0.0f);
    ShortcutLayout layout;
    for (std::size_t g = 0; g < SHORTCUT_GROUPS.size(); ++g) {
        const std::size_t col = n == 3 ? g : (heights[1] < heights[0] ? 1 : 0);
        layout.placements.push_back({.column = col, .y = heights[col], .group = g});
        heights[col] +=
            static_cast<float>(SHORTCUT_GROUPS[g].rows.size()) * kRowHeight + kGroupTitle + kGroupGap;
    }
    // The layout's height is the tallest column minus the gap after its last group: 530 − 14 = 516
    // in the two-column example.
    layout.height = std::max(*std::max_element(heights.begin(), heights.end()), 0.0f) - kGroupGap;
    return layout;
}

// Draws the keyboard icon and the title in the top 28 px and the scrolling table from 44 px down.
// Returns the buttons Close (primary) and Documentation.
std::vector<DialogButton> keyboard_shortcuts_content(ui::Ui& ui, const RectF& c) {
    const ui::Palette& pal = ui.palette;
    ui::draw_icon(ui.draw_list, {c.x, c.y, 24, 28}, ui::Icon::keyboard, 21.5f, pal[ui::Slot::accent_text],
                  false);
    dialog_draw::title(ui, {c.x + 32, c.y, c.w - 32, 28}, "Keyboard shortcuts");

    // The viewport's height is clamped to zero when the content rect is shorter than the header.
    const RectF viewport{c.x, c.y + 44, c.w, std::max(c.h - 44, 0.0f)};
    const std::size_t n = shortcut_column_count(viewport.w);
    const ShortcutLayout layout = layout_shortcut_columns(n);
    const auto area = static_cast<std::uint8_t>(ui::ScrollArea::ShortcutsDialog);
    // scroll_area receives the layout height as the content height and returns the current offset,
    // which is subtracted from every group's y.
    const float offset = ui::scroll_area(ui, area, viewport, layout.height);
    // The columns share the width left after n − 1 gaps: a 600 px viewport with two columns gives
    // (600 − 24) / 2 = 288 px each.
    const float colw = (viewport.w - kColumnGap * static_cast<float>(n - 1)) / static_cast<float>(n);

    const ui::TextStyle cap_style = dialog_draw::style(11, 2);
    const ui::TextStyle label_style = dialog_draw::style(12, 0);
    const ui::Rgba cap_fill = pal.dark ? pal[ui::Slot::control_fill] : ui::Rgba{1, 1, 1, 1};
    const ui::Rgba cap_edge =
        pal.dark ? dialog_draw::with_alpha(pal[ui::Slot::primary_text], 0.10f) : ui::Rgba{0, 0, 0, 0.12f};

    for (const ShortcutPlacement& p : layout.placements) {
        const float gx = c.x + static_cast<float>(p.column) * (colw + kColumnGap);
        const float gy = viewport.y + p.y - offset;
        const ShortcutGroup& group = SHORTCUT_GROUPS[p.group];
        ui::draw_caption(ui, {gx, gy, colw, 16}, group.title);
        for (std::size_t j = 0; j < group.rows.size(); ++j) {
            const ShortcutRow& row = group.rows[j];
            const float ry = gy + kGroupTitle + kRowHeight * static_cast<float>(j);
            const std::vector<std::string_view> caps = key_caps(row.keys);
            std::vector<float> widths;
            // The total starts with 3 px between each pair of caps; caps is never empty, so size()
            // − 1 does not wrap.
            float total = 3.0f * static_cast<float>(caps.size() - 1);
            for (const std::string_view cap : caps) {
                // Each cap is its text width plus 10 px of padding, and at least 20 px wide.
                widths.push_back(std::max(ui.text_measure->text_width(cap, cap_style) + 10, 20.0f));
                total += widths.back();
            }
            // The label gets the column width left of the caps, less 10 px, but never less than 40
            // px.
            ui::draw_text_line(ui, {gx, ry, std::max(colw - total - 10, 40.0f), 30}, row.label, label_style,
                               pal[ui::Slot::primary_text], ui::TextAlign::start);
            // The caps are right-aligned: the first cap starts at the column's right edge minus
            // the caps' total width.
            float x = gx + colw - total;
            for (std::size_t k = 0; k < caps.size(); ++k) {
                const float cw = widths[k];
                dialog_draw::fill_rect(ui, {x, ry + 5, cw, 20}, 5, cap_fill);
                // The outline is inset half a pixel so the 1 px stroke stays within the 20 px
                // fill; it is drawn only when dialog_draw::shows accepts the edge colour.
                if (dialog_draw::shows(cap_edge)) {
                    ui::DrawCommand::Rect edge;
                    edge.x = x + 0.5f;
                    edge.y = ry + 5.5f;
                    edge.w = std::max(cw - 1, 0.0f);
                    edge.h = 19;
                    edge.radius = 4.5f;
                    edge.stroke.kind = ui::StrokeKind::solid;
                    edge.stroke.colour = cap_edge;
                    edge.stroke.width = 1;
                    ui.draw_list.emplace_back(edge);
                }
                dialog_draw::text(ui, {x, ry + 5, cw, 20}, caps[k], pal[ui::Slot::primary_text], cap_style,
                         ui::TextAlign::centre);
                x += cw + 3;
            }
        }
    }
    // The scroll bar is recorded after the rows so it draws over them.
    ui::draw_scroll_bar(ui, area, viewport);
    return {{.label = "Close", .id = WidgetId::of(WidgetKind::DialogClose), .enabled = true, .primary = true},
            {.label = "Documentation",
             .id = WidgetId::of(WidgetKind::OpenDocumentation),
             .enabled = true,
             .primary = false}};
}

}  // namespace kestrune::views
