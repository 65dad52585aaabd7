// The report block of the one-file page, side by side or stacked by width.
#include "views/report.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <string>

#include "base/text_case.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/surfaces.hpp"
#include "ui/widget_draw.hpp"
#include "ui/widget_id.hpp"
#include "views/paint.hpp"
#include "views/report_sections.hpp"

namespace kestrune::views {

namespace {

// Tab labels for the narrow layout and headings above each section, both indexed by the
// ReportSection value (0 to 2).
constexpr std::array<const char*, 3> kTabLabels = {"Key & Tempo", "Loudness", "Delivery"};
constexpr std::array<const char*, 3> kHeadings = {"Key & tempo", "Loudness", "Delivery"};

// A size that is not a number counts as 0.
float non_negative(float v) { return v > 0 ? v : 0; }

// Draws a 28-DIP track inset 16 DIP at the top of the card, then three equal tabs across it. For
// example, inner_width 400 gives t = 132 and tabs at x + 18, x + 150 and x + 282. Each tab records
// a hit region whose sub is its index.
void draw_tabs(ui::Ui& ui, const RectF& rect, std::uint8_t selected, float inner_width) {
    const Rgba ink = slot(ui, Slot::primary_text);
    if (inner_width > 0)
        fill_rect(ui, {rect.x + 16, rect.y + 16, inner_width, 28}, 7, with_alpha(ink, 0.06f));
    // With inner_width under 4, t goes negative, so the fills below are guarded by t > 0.
    const float t = (inner_width - 4) / 3;
    for (std::uint8_t i = 0; i < 3; ++i) {
        const RectF tab{rect.x + 18 + i * t, rect.y + 18, t, 24};
        const ui::WidgetId id = ui::WidgetId::with_sub(ui::WidgetKind::ReportTab, i);
        // Each tab keeps its own hover fade keyed by its id, so a tab fades out after the pointer
        // leaves it.
        const float hover = ui::hover_fade(ui, id, ui::is_hovered(ui, id));
        // The selected tab gets a shadow at 30% of the shadow colour's alpha and a 16% ink fill.
        // Other tabs show only the hover fill, once it is visible.
        if (i == selected) {
            const Rgba s = slot(ui, Slot::shadow);
            const float a = std::min(s.a * 0.3f, 1.0f);
            ui::record_shadow(ui, true, tab, 5, 1, 3, with_alpha(s, a));
            if (t > 0) fill_rect(ui, tab, 5, with_alpha(ink, 0.16f));
        } else if (hover > 0.001f && t > 0) {
            const Rgba h = slot(ui, Slot::icon_hover_fill);
            fill_rect(ui, tab, 5, with_alpha(h, std::min(hover * h.a, 1.0f)));
        }
        // The selected tab's label uses the heavier weight.
        put_text(ui, tab, kTabLabels[i], ink, text_style(12, i == selected ? 1 : 0), TextAlign::centre,
                 VerticalAlign::middle);
        // A hit region is recorded even when the tab has no width.
        ui::add_hit_region(ui, tab, id, ui::CursorShape::Arrow);
    }
}

}  // namespace

// The caption is uppercased and drawn in the chart-marks colour, start-aligned in a 20-DIP box.
void draw_section_heading(ui::Ui& ui, float x, float y, float w, std::string_view text) {
    put_text(ui, {x, y, w, 20}, uppercase_text(text), slot(ui, Slot::chart_marks),
             text_style(10, 2, false, 1), TextAlign::start, VerticalAlign::middle);
}

void report_section(ui::Ui& ui, const ReportState& state, ReportSection section, const RectF& rect,
                    const AnalysisResult* readings) {
    // The index is clamped to 2, so a section value above Delivery takes the Delivery heading,
    // matching the switch's default branch.
    const auto index = std::min<std::size_t>(static_cast<std::size_t>(section), 2);
    draw_section_heading(ui, rect.x, rect.y, rect.w, kHeadings[index]);
    switch (section) {
        case ReportSection::KeyAndTempo: draw_key_tempo_section(ui, rect, readings); break;
        case ReportSection::Loudness: draw_loudness_section(ui, rect, readings); break;
        default: draw_delivery_section(ui, rect, state.delivery, readings); break;
    }
}

void report_panel(ui::Ui& ui, const ReportState& state, const RectF& rect, const AnalysisResult* readings) {
    assert(ui.animations && "the report's tabs animate");
    const float x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    // Wide layout: three cards with 8-DIP gaps, c = (w − 16) / 3. For w = 904, c = 296 and the
    // cards start at x, x + 304 and x + 608. Each body is inset 16 DIP, with widths and heights
    // floored at 0.
    if (w >= kReportWideFrom) {
        const float c = (w - 16) / 3;
        for (std::uint8_t i = 0; i < 3; ++i) {
            const float cx = x + i * (c + 8);
            // Each card and its section are recorded inside their own kept layer, which is popped
            // before the next card.
            ui::push_kept(ui);
            ui::draw_card(ui, {cx, y, c, h}, 20);
            report_section(ui, state, static_cast<ReportSection>(i),
                           {cx + 16, y + 16, std::max(c - 32, 0.0f), std::max(h - 32, 0.0f)}, readings);
            ui::pop_layer(ui);
        }
        return;
    }
    // Narrow layout: one card that holds the tab track and the chosen section.
    ui::push_kept(ui);
    ui::draw_card(ui, rect, 20);
    const float iw = non_negative(w - 32), ih = non_negative(h - 32);
    // A report_tab above 2 shows the Delivery section.
    const auto selected = static_cast<std::uint8_t>(std::min<int>(state.report_tab, 2));
    draw_tabs(ui, rect, selected, iw);
    // The body starts 60 DIP down, below the 16-DIP inset, the 28-DIP track and a 16-DIP gap. Its
    // height loses a further 44, floored at 0.
    report_section(ui, state, static_cast<ReportSection>(selected),
                   {x + 16, y + 60, iw, std::max(ih - 44, 0.0f)}, readings);
    ui::pop_layer(ui);
}

}  // namespace kestrune::views
