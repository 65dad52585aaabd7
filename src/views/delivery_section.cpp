// The Delivery section of the report: summary pill, one row per check, the target link.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <vector>

#include "model/delivery.hpp"
#include "ui/buttons.hpp"
#include "ui/icons.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_id.hpp"
#include "views/paint.hpp"
#include "views/report_sections.hpp"

namespace kestrune::views {

namespace {

// Rows of pulsing placeholders shown while there are no readings to check.
constexpr int kPlaceholderRows = 7;

// A region with an arrow cursor that is there for its tooltip.
void inert(ui::Ui& ui, const RectF& r, std::string tooltip) {
    ui::add_hit_region(ui, r, ui::WidgetId::of(ui::WidgetKind::Inert), ui::CursorShape::Arrow,
                       std::move(tooltip));
}

// E.g. side 13 around (20, 30) gives {13.5, 23.5, 13, 13}.
RectF square_around(float cx, float cy, float side) { return {cx - side / 2, cy - side / 2, side, side}; }

// The filled seal with its check cut out in the card's colour: filled in one colour, the check
// would vanish into the seal.
void draw_passing_seal(ui::Ui& ui, const RectF& box, float size) {
    ui::draw_icon(ui.draw_list, box, ui::Icon::seal_check, size, slot(ui, Slot::success_text), true);
    const auto paths = ui::icon_paths(ui::Icon::seal_check);
    // An icon with no paths keeps just the filled seal.
    if (paths.empty()) return;
    const ui::IconPath& seal = paths.front();
    // The check is the outline's last figure, from its last move.
    std::size_t from = seal.segments.size();
    while (from > 0 && seal.segments[from - 1].kind != ui::IconSegment::Kind::move_to) --from;
    // No move_to at all means there is no separate check figure to cut out.
    if (from == 0) return;
    ui::IconPath check = seal;
    // The loop stops with from - 1 at the last move_to: for segments [move, line, move, line,
    // line] from is 3, and the copy keeps indices 2 to 4.
    check.segments.assign(seal.segments.begin() + static_cast<std::ptrdiff_t>(from - 1), seal.segments.end());
    // Drawn unfilled in the card's colour over the seal.
    ui::draw_icon_paths(ui.draw_list, box, {&check, 1}, size, slot(ui, Slot::card_fill), false);
}

// The pill is right-aligned to the section and centred on y + 10, the heading's line.
void draw_summary_pill(ui::Ui& ui, float x, float y, float w, const std::vector<DeliveryCheck>& checks) {
    const std::size_t issues = collect_failing_checks(checks).size();
    const std::string text =
        issues == 0 ? "Passes" : std::to_string(issues) + (issues == 1 ? " issue" : " issues");
    const Rgba colour = slot(ui, issues == 0 ? Slot::success_text : Slot::warning_text);
    const TextStyle style = text_style(10, 2);
    // 25 DIPs before the text hold the mark, and 8 follow it.
    const float pw = ui.text_measure->text_width(text, style) + 33;
    const float ph = ui.text_measure->line_height(style) + 6;
    const RectF pill{x + w - pw, y + 10 - ph / 2, pw, ph};
    // A radius of half the height rounds the ends fully; the tint is the status colour at 13 %.
    if (pw > 0 && ph > 0) fill_rect(ui, pill, ph / 2, with_alpha(colour, 0.13f));
    const float mx = pill.x + 14, my = pill.y + ph / 2;
    if (issues > 0)
        ui::draw_status_mark(ui, mx, my, 11, ui::StatusMark::WarningMark, slot(ui, Slot::warning_text),
                             slot(ui, Slot::card_fill));
    else
        draw_passing_seal(ui, square_around(mx, my, 13), 13);
    put_text(ui, {pill.x + 25, pill.y, pw, ph}, text, colour, style, TextAlign::start, VerticalAlign::middle);
    // The pill's tooltip comes from delivery_issue_summary over the same checks.
    inert(ui, pill, delivery_issue_summary(checks));
}

void draw_check_row(ui::Ui& ui, const RectF& row, const DeliveryCheck& check) {
    // The mark is centred 7 DIPs into the row; the label starts at 22.
    const float cx = row.x + 7, cy = row.y + row.h / 2;
    switch (check.status) {
        case DeliveryStatus::pass:
            ui::draw_status_mark(ui, cx, cy, 13, ui::StatusMark::CheckMark, slot(ui, Slot::success_fill),
                                 slot(ui, Slot::card_fill));
            break;
        case DeliveryStatus::fail:
            ui::draw_status_mark(ui, cx, cy, 13, ui::StatusMark::CrossMark, slot(ui, Slot::error_fill),
                                 slot(ui, Slot::card_fill));
            break;
        case DeliveryStatus::undetermined:
            ui::draw_icon(ui.draw_list, square_around(cx, cy, 13), ui::Icon::info, 15.6f,
                          slot(ui, Slot::chart_marks), false);
            break;
    }
    const TextStyle value_style = text_style(12, 2, true);
    const float measured = ui.text_measure->text_width(check.actual, value_style);
    // The value column takes the text's width but at most 55 % of the row, e.g. a 300-DIP row caps
    // it at 165; a NaN measure takes the full 55 %.
    const float aw = std::isnan(measured) ? 0.55f * row.w : std::min(0.55f * row.w, measured);
    ui::draw_text_line(ui, {row.x + row.w - aw - 1, row.y, aw + 1, row.h}, check.actual, value_style,
                       slot(ui, check.status == DeliveryStatus::fail ? Slot::error_text : Slot::primary_text),
                       TextAlign::end);
    // The label gets the room left of the value less a 4-DIP gap, never under 10 DIPs.
    ui::draw_text_line(ui, {row.x + 22, row.y, std::max(row.w - 22 - aw - 4, 10.0f), row.h}, check.label,
                       text_style(12, 0), slot(ui, Slot::primary_text), TextAlign::start);
    // A check with a required value shows it as the spec; one without says it is not judged.
    inert(ui, row, check.required ? "Spec: " + *check.required : "Shown, not judged by this spec.");
}

}  // namespace

void draw_delivery_section(ui::Ui& ui, const RectF& rect, const DeliverySpec& target,
                           const AnalysisResult* readings) {
    assert(ui.text_measure && "the section measures its rows");
    const float x = rect.x, y = rect.y, w = rect.w;
    // A row is one 12-DIP line plus 4.
    const float rh = ui.text_measure->line_height(text_style(12, 0)) + 4;
    const TextStyle link_style = text_style(10, 0);
    const float lh10 = ui.text_measure->line_height(link_style);

    // Rows start 28 DIPs down, under the summary pill centred at y + 10.
    float ry = y + 28;
    if (readings) {
        // The checks are worked out again on each call from the target and the readings.
        const std::vector<DeliveryCheck> checks = check_delivery(target, *readings);
        draw_summary_pill(ui, x, y, w, checks);
        for (const DeliveryCheck& check : checks) {
            draw_check_row(ui, {x, ry, w, rh}, check);
            ry += rh;
        }
    } else {
        for (int i = 0; i < kPlaceholderRows; ++i) {
            ui::draw_loading_pulse(ui, {x, ry + 3, 0.6f * w, rh - 6}, 5);
            ry += rh;
        }
    }
    ry += 8;
    // The link sits 8 DIPs under the last row; it is recorded under LinkButton with sub-id 7, so
    // changing that number changes the id its click is recorded under.
    ui::text_link(ui, x, ry + lh10 / 2, ui::WidgetId::with_sub(ui::WidgetKind::LinkButton, 7),
                  target.name + " \u00B7 Edit\u2026", link_style);
}

}  // namespace kestrune::views
