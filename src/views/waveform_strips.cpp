// The player card's waveform bars, beat grid and played part.
#include "views/waveform_strips.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/numeric.hpp"
#include "engine/key_names.hpp"
#include "model/table_export.hpp"
#include "model/tempo_factor.hpp"
#include "ui/animation.hpp"
#include "ui/icons.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"

// Sections: 1. helpers; 2. the waveform (ticks, bars, playhead, scrub region, hover time);
// 3. the section strips.

namespace kestrune::views {

using ui::DrawCommand;
using ui::PathSegment;
using ui::RectF;
using ui::Rgba;
using ui::TextStyle;
using ui::WidgetId;
using ui::WidgetKind;

namespace {

// ---- 1. Helpers ------------------------------------------------------------------------------

constexpr float kStripHeight = 16;
constexpr float kStripGap = 2;          // between segments
constexpr float kMinSegmentWidth = 24;  // a segment is never drawn narrower, however short
constexpr float kMinStripRoom = 12;     // less room than this ends a strip
constexpr const char* kEnDash = "\xE2\x80\x93";

// The colour's red, green and blue at `alpha`.
Rgba tint(const Rgba& c, float alpha) { return ui::with_alpha(c, alpha); }

// The colour's own alpha scaled by k, capped at 1.
Rgba faded(const Rgba& c, float k) { return ui::with_alpha(c, std::min(c.a * k, 1.0f)); }

TextStyle strip_style() {
    return TextStyle{
        .size = 10, .letter_spacing = 0, .weight = 2, .family = ui::FontFamily::text, .tabular = true};
}

TextStyle hover_label_style() {
    return TextStyle{
        .size = 10.5f, .letter_spacing = 0, .weight = 2, .family = ui::FontFamily::text, .tabular = true};
}

// The largest value of v[s..e), NaNs skipped, starting from 0; indices past the end count as 0.
float largest(const std::vector<float>& v, std::size_t s, std::size_t e) {
    float best = 0;
    for (std::size_t i = s; i < e && i < v.size(); ++i) best = max_skip_nan(best, v[i]);
    return best;
}

// ---- 2. The waveform -------------------------------------------------------------------------

void draw_beat_ticks(ui::Ui& ui, const RectF& area, const LibraryFile& row, const AnalysisResult& reading) {
    if (!reading.tempo || !reading.tempo->firstBeat) return;
    const double first = *reading.tempo->firstBeat;
    const double interval = 60.0 / bpm_at_factor(reading.tempo->bpm, row.tempo_factor);
    const double duration = reading.duration;
    const double width = area.w;
    // At least 4 DIP between beats; below that the grid would be a grey smear.
    if (!(interval > 0) || !(duration > 0) || !(interval * width / duration >= 4) || !(duration > first))
        return;
    // The first beat at or after the track's start; past 2^53 beat numbers no longer step one by one,
    // and no grid that far out has a beat inside the strip worth drawing.
    const double k0 = std::max(0.0, std::ceil(-first / interval));
    if (!(k0 < 9007199254740992.0)) return;
    // Beats are at least 4 DIP apart, so the strip holds no more than this many.
    const double most = std::floor(width / 4) + 2;
    const Rgba colour = tint(ui.palette[ui::Slot::primary_text], 0.18f);
    double k = k0;
    for (double n = 0; n < most; ++n, ++k) {
        const double t = first + k * interval;
        if (!(t < duration)) break;
        if (t < 0) continue;
        const float tx = static_cast<float>(area.x + t * width / duration - 0.5);
        // Every fourth beat, from the first, is a downbeat.
        const float h = std::fmod(k, 4.0) == 0.0 ? 6.0f : 3.0f;
        ui::fill_rect(ui, {tx, area.y, 1, h}, 0, colour);
        ui::fill_rect(ui, {tx, area.y + kWaveformHeight - h, 1, h}, 0, colour);
    }
}

// One bar's rounded outline, appended to a path.
void append_bar(std::vector<PathSegment>& path, float x, float y0, float y1, float c) {
    path.emplace_back(PathSegment::MoveTo{x, y0 + c});
    path.emplace_back(PathSegment::ArcTo{.x = x + 2, .y = y0 + c, .radius = c, .sweep = 1, .large_arc = 0});
    path.emplace_back(PathSegment::LineTo{x + 2, y1 - c});
    path.emplace_back(PathSegment::ArcTo{.x = x, .y = y1 - c, .radius = c, .sweep = 1, .large_arc = 0});
    path.emplace_back(PathSegment::Close{});
}

void draw_bars(ui::Ui& ui, const RectF& area, float playhead_x, float rise, const Waveform& wave) {
    const float bars_fit = std::floor(area.w / kBarPitch);
    // Always one bar; a width beyond any window's is not worth more bars than the series has points.
    const std::size_t n =
        bars_fit >= 1 ? static_cast<std::size_t>(std::min(bars_fit, 1.0e6f)) : static_cast<std::size_t>(1);
    const std::size_t points = wave.peaks.size();
    const Rgba unplayed_fill = tint(ui.palette[ui::Slot::primary_text], 0.22f);
    const Rgba played_fill = ui.palette[ui::Slot::accent_fill];
    std::vector<PathSegment> unplayed;
    std::vector<PathSegment> played;
    // The bars go out in runs of kBarsPerPath, each run as its unplayed and its played bars: the
    // playhead passing a bar changes its run's two paths and no other, so the frame draws again only
    // near the playhead rather than the whole waveform. Both paths are recorded even when one is
    // empty, so that the runs keep their places in the list as the playhead passes.
    const auto end_run = [&] {
        if (ui::visible_colour(unplayed_fill))
            ui.draw_list.emplace_back(DrawCommand::Path{.stroke = {}, .fill = unplayed_fill, .segments = std::move(unplayed)});
        if (ui::visible_colour(played_fill))
            ui.draw_list.emplace_back(DrawCommand::Path{.stroke = {}, .fill = played_fill, .segments = std::move(played)});
        unplayed = {};
        played = {};
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = i * points / n;
        const std::size_t e = std::min(std::max((i + 1) * points / n, s + 1), points);
        const float p = largest(wave.peaks, s, e);
        const float q = largest(wave.rms, s, e);
        const float amplitude = 0.35f * p + 0.65f * std::min(1.8f * q, 1.0f);
        float ease = 1;
        if (!(rise >= 1)) {
            // Bars start one after another and each takes 0.45 of the rise.
            const float t = std::clamp((rise - 0.55f * static_cast<float>(i) / static_cast<float>(n)) / 0.45f,
                                       0.0f, 1.0f);
            const float u = 1 - t;
            ease = 1 - u * u * u;
        }
        const float h = std::max(40 * amplitude * ease, 1.5f);
        const float x = area.x + kBarPitch * static_cast<float>(i);
        const float y0 = area.y + 24 - h / 2;
        const float y1 = y0 + h;
        const float c = std::min(h / 2, 1.0f);
        append_bar(playhead_x >= x + 2 ? played : unplayed, x, y0, y1, c);
        if ((i + 1) % kBarsPerPath == 0 || i + 1 == n) end_run();
    }
}

void draw_hover_time(ui::Ui& ui, const RectF& area, const WidgetId& scrub, double duration) {
    const float hx = ui.pointer.x;
    const float hy = ui.pointer.y;
    const float wl = area.x;
    const float wt = area.y;
    const float w = area.w;
    if (!(duration > 0) || !ui.pointer.inside || !(hx >= wl && hx < wl + w) ||
        !(hy >= wt && hy < wt + kWaveformHeight) || !ui::is_hovered(ui, scrub))
        return;
    ui::fill_rect(ui, {hx - 0.5f, wt, 1, kWaveformHeight}, 0, tint(ui.palette[ui::Slot::primary_text], 0.4f));

    const double fraction = std::clamp(static_cast<double>((hx - wl) / w), 0.0, 1.0);
    const std::string time = time_text(round_half_away(fraction * duration));
    const TextStyle style = hover_label_style();
    const float bw = ui.text_measure->text_width(time, style) + 14;
    const float lo = wl + bw / 2;
    const float hi = wl + w - bw / 2;
    // A waveform narrower than its label: the label stays centred on the waveform.
    const float centre = lo <= hi ? std::clamp(hx, lo, hi) : wl + w / 2;
    const RectF box{centre - bw / 2, wt + 31, bw, 18};

    if (bw > 0) {
        ui::record_shadow(ui, true, box, 9, 1, 4, faded(ui.palette[ui::Slot::shadow], 0.35f));
        ui::fill_rect(ui, box, 9, ui.palette[ui::Slot::popover_fill]);
    }
    ui::stroke_rect(ui, {box.x + 0.5f, box.y + 0.5f, std::max(bw - 1, 0.0f), 17}, 8.5f, 1,
                    ui.palette[ui::Slot::popover_edge]);
    ui::record_label(ui, box, time, style, ui.palette[ui::Slot::primary_text], ui::TextAlign::centre);
}

// ---- 3. The section strips -------------------------------------------------------------------

struct Segment {
    float x = 0, top = 0, width = 0;
    bool even = true;
};

// Lays out one strip: calls `draw(section, segment)` for each section that fits, in order.
template <class Section, class Draw>
void lay_out_strip(const std::vector<Section>& sections, const RectF& area, float top, double duration,
                   Draw&& draw) {
    const float end = area.x + area.w;
    float x = area.x;
    bool even = true;
    for (const Section& section : sections) {
        const double fraction = duration > 0 ? (section.end - section.start) / duration : 0.0;
        const float natural =
            max_skip_nan(static_cast<float>(fraction * area.w) - kStripGap, kMinSegmentWidth);
        if (!(end - x >= kMinStripRoom)) break;
        const float drawn = std::isnan(natural) ? end - x : std::min(end - x, natural);
        draw(section, Segment{x, top, drawn, even});
        x += natural + kStripGap;
        even = !even;
    }
}

// The segment's fill and label colour by its parity.
Rgba segment_fill(const ui::Ui& ui, bool even) {
    return even ? tint(ui.palette[ui::Slot::accent_text], 0.14f)
                : tint(ui.palette[ui::Slot::primary_text], 0.06f);
}
const Rgba& segment_label(const ui::Ui& ui, bool even) {
    return even ? ui.palette[ui::Slot::accent_text] : ui.palette[ui::Slot::secondary_text];
}

void add_segment_region(ui::Ui& ui, const Segment& s, std::string tooltip) {
    ui::add_hit_region(ui, {s.x, s.top, s.width, kStripHeight}, WidgetId::of(WidgetKind::Inert),
                       ui::CursorShape::Arrow, std::move(tooltip));
}

void draw_key_strip(ui::Ui& ui, const RectF& area, float top, const AnalysisResult& reading) {
    lay_out_strip(
        reading.key->sections, area, top, reading.duration, [&](const KeySection& k, const Segment& s) {
            if (s.width > 0)
                ui::fill_rect(ui, {s.x, s.top, s.width, kStripHeight}, 5, segment_fill(ui, s.even));
            const std::string label = fmt_camelot_code(camelot_code(k.key)) + " \xC2\xB7 " + key_name(k.key);
            ui::draw_text_line(ui, {s.x + 4, s.top, std::max(s.width - 8, 0.0f), kStripHeight}, label,
                               strip_style(), segment_label(ui, s.even), ui::TextAlign::centre);
            add_segment_region(ui, s, key_section_tooltip(k));
        });
}

void draw_tempo_strip(ui::Ui& ui, const RectF& area, float top, const LibraryFile& row,
                      const AnalysisResult& reading) {
    lay_out_strip(
        reading.tempoSections, area, top, reading.duration, [&](const TempoSection& t, const Segment& s) {
            if (s.width > 0)
                ui::fill_rect(ui, {s.x, s.top, s.width, kStripHeight}, 5, segment_fill(ui, s.even));
            const std::string label = fixed_text(section_bpm_at_factor(t.bpm, row.tempo_factor), 2);
            const Rgba& colour = segment_label(ui, s.even);
            const float tw = std::min(ui.text_measure->text_width(label, strip_style()), s.width - 20);
            const float gx = s.x + s.width / 2 - (tw + 11) / 2;
            if (s.width >= 40)
                ui::draw_icon(ui.draw_list, {gx, s.top, 8, kStripHeight}, ui::Icon::metronome, 9, colour,
                              false);
            // The label keeps its place after the icon's room even when the icon is left out.
            ui::draw_text_line(ui, {gx + 11, s.top, tw + 2, kStripHeight}, label, strip_style(), colour,
                               ui::TextAlign::start);
            add_segment_region(ui, s, label + " BPM, " + time_text(t.start) + kEnDash + time_text(t.end));
        });
}

}  // namespace

ui::RectF waveform_rect(const ui::RectF& card) {
    return {card.x + 72, card.y + 16, std::max(card.w - 32, 0.0f) - 120, kWaveformHeight};
}

std::string key_section_tooltip(const KeySection& section) {
    return long_key_text(section.key) + ", " + time_text(section.start) + kEnDash + time_text(section.end);
}

void draw_waveform_bars(ui::Ui& ui, const ui::RectF& area, float progress, const LibraryFile& row,
                        const AnalysisResult* reading) {
    if (reading == nullptr || reading->waveform.peaks.empty()) {
        const Rgba line = faded(ui.palette[ui::Slot::secondary_text], 0.35f);
        if (area.w > 0) ui::fill_rect(ui, {area.x, area.y + 23.5f, area.w, 1}, 0, line);
        if (row.state.is(FileStateKind::Queued) || row.state.is(FileStateKind::Analysing))
            ui::draw_spinner(ui, area.x + area.w / 2, area.y + 24, 8, ui.palette[ui::Slot::secondary_text]);
        return;
    }
    const WidgetId scrub = WidgetId::with_row(WidgetKind::WaveformScrub, row.id);
    draw_beat_ticks(ui, area, row, *reading);
    const float rise = ui::animate_from(*ui.animations, ui::widget_anim_id("wave-rise", scrub), 0, 1, 0.7f,
                                        0.05f, ui::Curve::linear);
    draw_bars(ui, area, area.x + progress * area.w, rise, reading->waveform);
    ui::add_hit_region(ui, {area.x, area.y, area.w, kWaveformHeight}, scrub, ui::CursorShape::Hand);
}

void draw_playhead(ui::Ui& ui, const ui::RectF& area, float progress, const AnalysisResult* reading) {
    if (reading == nullptr || reading->waveform.peaks.empty() || !(progress > 0)) return;
    const float playhead_x = area.x + progress * area.w;
    ui::record_shadow(ui, false, {playhead_x - 1.5f, area.y, 3, kWaveformHeight}, 1.5f, 0, 6,
                      tint(ui.palette[ui::Slot::accent_fill], 0.6f));
    ui::fill_rect(ui, {playhead_x - 0.75f, area.y, 1.5f, kWaveformHeight}, 0.75f,
                  tint(ui.palette[ui::Slot::primary_text], 0.85f));
}

void draw_waveform_hover(ui::Ui& ui, const ui::RectF& area, const LibraryFile& row, const AnalysisResult* reading) {
    if (reading == nullptr || reading->waveform.peaks.empty()) return;
    draw_hover_time(ui, area, WidgetId::with_row(WidgetKind::WaveformScrub, row.id), reading->duration);
}

void draw_waveform(ui::Ui& ui, const ui::RectF& area, float progress, const LibraryFile& row,
                   const AnalysisResult* reading) {
    draw_waveform_bars(ui, area, progress, row, reading);
    draw_playhead(ui, area, progress, reading);
    draw_waveform_hover(ui, area, row, reading);
}

void draw_section_strips(ui::Ui& ui, const ui::RectF& area, const LibraryFile& row,
                         const AnalysisResult* reading) {
    if (reading == nullptr) return;
    const bool key_strip = reading->key && !reading->key->sections.empty();
    if (key_strip) draw_key_strip(ui, area, area.y + 52, *reading);
    if (!reading->tempoSections.empty())
        draw_tempo_strip(ui, area, area.y + (key_strip ? 72 : 52), row, *reading);
}

}  // namespace kestrune::views
