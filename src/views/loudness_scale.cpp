// The thin loudness meter under the reading cards.
#include "views/loudness_scale.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "engine/key_names.hpp"
#include "ui/surfaces.hpp"
#include "ui/widget_id.hpp"
#include "views/paint.hpp"

namespace kestrune::views {

namespace {

// These are the labelled tick levels in LUFS, placed with loudness_scale_fraction. The one equal
// to kEmphasisedTick gets a longer, darker tick and a bolder label.
constexpr std::array<int, 9> kTicks = {-36, -30, -24, -18, -14, -9, -6, -3, 0};
constexpr int kEmphasisedTick = -14;
constexpr float kCeilingStart = 0.9722222f;  // 35/36: the last decibel below 0

void inert(ui::Ui& ui, const RectF& r, std::string tooltip) {
    ui::add_hit_region(ui, r, ui::WidgetId::of(ui::WidgetKind::Inert), ui::CursorShape::Arrow,
                       std::move(tooltip));
}

}  // namespace

// Levels are clamped to the range -36 to 0, then mapped linearly. For example, -18 gives 18 / 36 =
// 0.5, and -50 gives 0.
float loudness_scale_fraction(double level) {
    return static_cast<float>((std::min(std::max(level, -36.0), 0.0) + 36.0) / 36.0);
}

void draw_loudness_scale(ui::Ui& ui, float x, float top, float width, const AnalysisResult* readings) {
    // With no readings, only a 16-DIP pulse is drawn, 8 DIPs below top, and there are no hover
    // regions.
    if (!readings) {
        ui::draw_loading_pulse(ui, {x, top + 8, std::max(width, 0.0f), 16}, 6);
        return;
    }
    const float m = top + 13;  // top of the 6-DIP track
    const auto at = [&](double level) { return x + loudness_scale_fraction(level) * width; };
    const Rgba ink = slot(ui, Slot::primary_text);

    // The empty track is a 6-DIP bar, rounded by 3, in the primary text colour at 7% alpha.
    if (width > 0) fill_rect(ui, {x, m, width, 6}, 3, with_alpha(ink, 0.07f));

    // The ceiling zone: the whole track shape again, clipped to its last decibel, so the zone keeps
    // the track's rounded end.
    const float zone_left = x + kCeilingStart * width;
    // The clip covers the last 1/36 of the width. A 360-DIP scale gives a ceiling zone 10 DIPs
    // wide, from x + 350 to x + 360.
    ui::push_clip(ui, {zone_left, m, x + width - zone_left, 6}, 0);
    if (width > 0) fill_rect(ui, {x, m, width, 6}, 3, with_alpha(slot(ui, Slot::error_fill), 0.18f));
    ui::pop_clip(ui);

    const LoudnessProfile* profile = readings->loudnessProfile ? &*readings->loudnessProfile : nullptr;
    // A NaN level has no place on the scale: its mark is left out rather than drawn at NaN.
    if (profile && profile->rangeLow && profile->rangeHigh && !std::isnan(*profile->rangeLow) &&
        !std::isnan(*profile->rangeHigh)) {
        const float xl = at(*profile->rangeLow);
        // The band starts at the range's low end and is at least 6 DIPs wide. A very narrow range,
        // or one whose high end is below its low end, still shows as a small pill.
        const RectF band{xl, m, std::max(at(*profile->rangeHigh) - xl, 6.0f), 6};
        fill_rect(ui, band, 3, with_alpha(slot(ui, Slot::accent_fill), 0.32f));
        inert(ui, band,
              "Loudness range: " + format_reading(profile->rangeLow) + " to " +
                  format_reading(profile->rangeHigh) + " LUFS");
    }

    if (readings->loudness && !std::isnan(*readings->loudness)) {
        const float mx = at(*readings->loudness);
        const Rgba accent = slot(ui, Slot::accent_fill);
        const Rgba glow = with_alpha(accent, 0.4f);
        // The marker is 3×14 and reaches 4 DIPs above and 4 below the 6-DIP track, with a glow
        // behind it. Its hover region is a wider 9×20, so it is easier to point at.
        ui::record_shadow(ui, false, {mx - 1.5f, m - 4, 3, 14}, 1.5f, 0, 6, glow);
        fill_rect(ui, {mx - 1.5f, m - 4, 3, 14}, 1.5f, accent);
        inert(ui, {mx - 4.5f, m - 7, 9, 20},
              "Integrated loudness " + format_reading(readings->loudness) + " LUFS");
    }

    if (std::isfinite(readings->truePeak)) {
        const float px = at(readings->truePeak);
        // The peak turns to the error colour only above -1 dBTP. A peak of exactly -1 stays in the
        // ink colour at 75% alpha.
        const Rgba colour = readings->truePeak > -1.0 ? slot(ui, Slot::error_fill) : with_alpha(ink, 0.75f);
        if (visible(colour))
            ui.draw_list.emplace_back(ui::DrawCommand::Path{
                .stroke = {},
                .fill = colour,
                .segments = {ui::PathSegment::MoveTo{px - 4.5f, m - 8},
                             ui::PathSegment::LineTo{px + 4.5f, m - 8}, ui::PathSegment::LineTo{px, m - 2},
                             ui::PathSegment::Close{}}});
        inert(ui, {px - 7, m - 10, 14, 10},
              "True peak " + format_signed_reading(readings->truePeak) + " dBTP");
    }

    for (const int v : kTicks) {
        const float tx = at(v);
        const bool emphasised = v == kEmphasisedTick;
        // The emphasised tick runs from 3 DIPs above the track to 3 below it. The other ticks are
        // 4-DIP stubs just under the track, from m + 8 to m + 12.
        if (emphasised)
            fill_rect(ui, {tx - 0.5f, m - 3, 1, 12}, 0, with_alpha(ink, 0.45f));
        else
            fill_rect(ui, {tx - 0.5f, m + 8, 1, 4}, 0, with_alpha(ink, 0.18f));
        // Negative labels use U+2212, the minus sign. Each label sits in a 30-DIP box centred on
        // its tick.
        std::string label = v == 0 ? "0" : "\u2212" + std::to_string(-v);
        put_text(ui, {tx - 15, m + 12, 30, 12}, std::move(label), ink, text_style(9, emphasised ? 2 : 0),
                 TextAlign::centre, VerticalAlign::top);
    }
}

}  // namespace kestrune::views
