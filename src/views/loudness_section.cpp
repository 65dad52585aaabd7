// The Loudness section of the report: figures grid, short-term chart, streaming table.
#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <string>
#include <vector>

#include "engine/key_names.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_id.hpp"
#include "views/paint.hpp"
#include "views/report_sections.hpp"

namespace kestrune::views {

namespace {

// kDash stands in for any figure that is missing or not finite.
constexpr const char* kDash = "\u2014";
constexpr float kChartHeight = 28;
constexpr float kChartFloor_lufs = -40;

void inert(ui::Ui& ui, const RectF& r, std::string tooltip) {
    ui::add_hit_region(ui, r, ui::WidgetId::of(ui::WidgetKind::Inert), ui::CursorShape::Arrow,
                       std::move(tooltip));
}

// A missing maximum shows as the dash, with no unit after it.
std::string maximum_text(const std::optional<double>& value) {
    return value ? format_reading(value) + " LUFS" : kDash;
}

// The chart's y of a level: 0 LUFS on the strip's top edge, -40 or less (and NaN) on its bottom.
float chart_y(float top, double level) {
    // For example, -10 LUFS gives top + 28 × 10 / 40 = top + 7, and -50 is clamped to -40, which
    // is the bottom edge at top + 28.
    const double v = std::isnan(level) ? kChartFloor_lufs : std::clamp(level, double{kChartFloor_lufs}, 0.0);
    return top + kChartHeight * static_cast<float>(-v / 40.0);
}

// When the colour is not visible, the stroke's kind becomes `none`. Callers test for that instead
// of adding a stroke that would not show.
ui::Stroke stroke_of(ui::StrokeKind kind, float width, const Rgba& colour) {
    ui::Stroke s;
    s.kind = visible(colour) ? kind : ui::StrokeKind::none;
    s.width = width;
    s.colour = colour;
    return s;
}

void draw_chart(ui::Ui& ui, const RectF& strip, const std::vector<float>& series,
                const std::optional<double>& loudness) {
    const std::size_t n = series.size();
    std::vector<ui::PathSegment> curve;
    curve.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float px = strip.x + static_cast<float>(i) * strip.w / static_cast<float>(n - 1);
        const float py = chart_y(strip.y, series[i]);
        if (i == 0)
            curve.emplace_back(ui::PathSegment::MoveTo{px, py});
        else
            curve.emplace_back(ui::PathSegment::LineTo{px, py});
    }
    ui::push_clip(ui, strip, 6);
    const Rgba accent = slot(ui, Slot::accent_fill);
    if (const Rgba area_fill = with_alpha(accent, 0.16f); visible(area_fill)) {
        // The fill copies the curve before the curve is moved into the line below. It is closed
        // along the chart's bottom edge, so it shades the area under the curve.
        std::vector<ui::PathSegment> area = curve;
        area.emplace_back(ui::PathSegment::LineTo{strip.x + strip.w, strip.y + kChartHeight});
        area.emplace_back(ui::PathSegment::LineTo{strip.x, strip.y + kChartHeight});
        area.emplace_back(ui::PathSegment::Close{});
        ui.draw_list.emplace_back(
            ui::DrawCommand::Path{.stroke = {}, .fill = area_fill, .segments = std::move(area)});
    }
    if (const Rgba line = with_alpha(accent, 0.9f); visible(line))
        ui.draw_list.emplace_back(
            ui::DrawCommand::Path{.stroke = stroke_of(ui::StrokeKind::solid, 1.25f, line),
                                  .fill = {},
                                  .segments = std::move(curve)});
    // A non-finite integrated loudness draws no dashed line.
    if (loudness && std::isfinite(*loudness)) {
        const float yl = chart_y(strip.y, *loudness);
        ui::Stroke dashed =
            stroke_of(ui::StrokeKind::dashed, 1, with_alpha(slot(ui, Slot::primary_text), 0.35f));
        dashed.dash = 3;
        dashed.gap = 3;
        if (dashed.kind != ui::StrokeKind::none)
            ui.draw_list.emplace_back(
                ui::DrawCommand::Path{.stroke = dashed,
                                      .fill = {},
                                      .segments = {ui::PathSegment::MoveTo{strip.x, yl},
                                                   ui::PathSegment::LineTo{strip.x + strip.w, yl}}});
    }
    ui::pop_clip(ui);
    inert(ui, strip, "Short-term loudness over the track; the dashed line is the integrated loudness.");
}

}  // namespace

std::string stereo_text(double c) {
    // For example, 0.5 gives "+0.50 healthy", -0.2 gives "−0.20 out of phase", 0.98 gives "near
    // mono" and 0.1 gives "very wide". 0.97 and 0.3 both count as healthy, and 0 reads "+0.00 very
    // wide".
    if (!std::isfinite(c)) return kDash;
    const char* word = c < 0 ? "out of phase" : c > 0.97 ? "near mono" : c >= 0.3 ? "healthy" : "very wide";
    return (c < 0 ? "\u2212" : "+") + fixed_decimals(std::fabs(c), 2) + " " + word;
}

std::string streaming_text(double loudness, double reference) {
    // d is how far the track is above the reference. At -8 LUFS against -14, d = 6 and the text is
    // "−6.0 dB", turned down. At -20 against -14 the text is "6.0 under". Anything within half a
    // decibel reads "±0 dB".
    const double d = loudness - reference;
    if (std::fabs(d) < 0.5) return "\u00B10 dB";
    if (d >= 0.5) return "\u2212" + fixed_decimals(d, 1) + " dB";
    return fixed_decimals(-d, 1) + " under";
}

void draw_loudness_section(ui::Ui& ui, const RectF& rect, const AnalysisResult* readings) {
    assert(ui.text_measure && "the section measures its lines");
    const float x = rect.x, y = rect.y, w = rect.w;
    const TextStyle label_style = text_style(10, 0), value_style = text_style(12, 2, true);
    const TextStyle service_style = text_style(10, 2, true);
    const float lh10 = ui.text_measure->line_height(label_style);
    const float lhv = ui.text_measure->line_height(value_style);
    // The figures form a two-column grid with an 8-DIP gap. Each cell is a label line, one DIP of
    // space, then a value line.
    const float cw = (w - 8) / 2, ch = lh10 + 1 + lhv;
    const LoudnessProfile* profile =
        readings && readings->loudnessProfile ? &*readings->loudnessProfile : nullptr;
    const SignalReport* signal = readings && readings->signal ? &*readings->signal : nullptr;

    // The section's content starts 28 DIPs below the rect's top.
    const float gy = y + 28;
    if (!readings) {
        ui::draw_loading_pulse(ui, {x, gy, w, 2 * ch + 8}, 6);
    } else {
        struct Cell {
            const char* label;
            std::string value;
            const char* tooltip;
        };
        const std::array<Cell, 4> cells = {{
            {"Short-term max", profile ? maximum_text(profile->shortTermMax) : kDash,
             "The loudest 3 seconds (EBU short-term loudness)."},
            {"Momentary max", profile ? maximum_text(profile->momentaryMax) : kDash,
             "The loudest 400 ms (EBU momentary loudness)."},
            {"Sample peak", signal ? format_signed_reading(signal->samplePeak) + " dBFS" : kDash,
             "The highest sample, without oversampling."},
            {"Stereo", signal && signal->correlation ? stereo_text(*signal->correlation) : kDash,
             "Correlation between left and right: +1 is mono, around 0 is very wide, below 0 cancels when "
             "summed to mono."},
        }};
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // i % 2 picks the column and i / 2 the row, so cells 0 and 1 fill the top row and
            // cells 2 and 3 the row below it.
            const RectF cell{x + static_cast<float>(i % 2) * (cw + 8),
                             gy + static_cast<float>(i / 2) * (ch + 8), cw, ch};
            ui::draw_text_line(ui, {cell.x, cell.y, cw, lh10}, cells[i].label, label_style,
                               slot(ui, Slot::chart_marks), TextAlign::start);
            ui::draw_text_line(ui, {cell.x, cell.y + lh10 + 1, cw, lhv}, cells[i].value, value_style,
                               slot(ui, Slot::primary_text), TextAlign::start);
            inert(ui, cell, cells[i].tooltip);
        }
    }

    // The chart lies under both grid rows, their 8-DIP gap, and 8 more DIPs of margin. Its faint
    // background is drawn even when there is no chart.
    const RectF strip{x, gy + 2 * ch + 16, w, kChartHeight};
    if (w > 0) fill_rect(ui, strip, 6, with_alpha(slot(ui, Slot::primary_text), 0.03f));
    // More than three short-term values are needed before a curve is drawn. Otherwise the strip
    // stays empty.
    if (profile && profile->shortTerm.size() > 3)
        draw_chart(ui, strip, profile->shortTerm, readings->loudness);

    // The streaming heading starts 8 DIPs below the 28-DIP chart.
    const float sy = strip.y + 36;
    put_text(ui, {x, sy, w, lh10}, "On streaming", slot(ui, Slot::chart_marks), label_style, TextAlign::start,
             VerticalAlign::middle);
    const float ry = sy + lh10 + 4;
    // The table is laid out in two columns, with rows lh10 + 2 apart. This rect, three rows tall,
    // is its pulse and its hover region.
    const RectF table{x, ry, w, 3 * lh10 + 4};
    if (!readings) {
        ui::draw_loading_pulse(ui, table, 6);
        return;
    }
    const std::optional<double> loudness = readings->loudness;
    // A missing or non-finite loudness leaves every service's value as the dash, in tertiary text.
    const bool known = loudness && std::isfinite(*loudness);
    for (std::size_t i = 0; i < STREAMING_REFERENCES.size(); ++i) {
        const RectF entry{x + static_cast<float>(i % 2) * (cw + 8),
                          ry + static_cast<float>(i / 2) * (lh10 + 2), cw, lh10};
        put_text(ui, entry, std::string(STREAMING_REFERENCES[i].service), slot(ui, Slot::chart_marks),
                 label_style, TextAlign::start, VerticalAlign::middle);
        std::string value = kDash;
        Slot colour = Slot::tertiary_text;
        if (known) {
            const double d = *loudness - STREAMING_REFERENCES[i].reference_lufs;
            value = streaming_text(*loudness, STREAMING_REFERENCES[i].reference_lufs);
            // The colour follows streaming_text's cases: within ±0.5 dB is success, louder than
            // the reference is primary text, and quieter is the muted chart colour.
            colour = std::fabs(d) < 0.5 ? Slot::success_text
                     : d >= 0.5         ? Slot::primary_text
                                        : Slot::chart_marks;
        }
        put_text(ui, entry, std::move(value), slot(ui, colour), service_style, TextAlign::end,
                 VerticalAlign::middle);
    }
    inert(ui, table,
          "What each service\u2019s loudness normalisation does at its published reference level for normal "
          "playback: turned down by this much, or this far under the reference.");
}

}  // namespace kestrune::views
