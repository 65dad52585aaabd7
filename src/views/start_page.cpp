// The start page of an empty list and the page of a list with no file chosen.
#include "views/start_page.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/icons.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"

namespace kestrune::views {

using ui::CursorShape;
using ui::Curve;
using ui::Icon;
using ui::RectF;
using ui::TextAlign;
using ui::TextStyle;
using ui::Ui;
using ui::WidgetId;
using ui::WidgetKind;

namespace {

// Builds a text-family style with optional letter spacing and proportional figures.
TextStyle style(float size, std::uint8_t weight, float spacing = 0) {
    return TextStyle{.size = size,
                     .letter_spacing = spacing,
                     .weight = weight,
                     .family = ui::FontFamily::text,
                     .tabular = false};
}

// The page's styles are built once, at static initialisation.
const TextStyle kTitle = style(34, 3);
const TextStyle kSubtitle = style(15, 0);
const TextStyle kWellTitle = style(15, 2);
const TextStyle kSmall = style(12, 0);
const TextStyle kFormats = style(10, 2, 1.2f);
const TextStyle kFooter = style(10, 0);

constexpr std::string_view kSubtitleText =
    "Key, tempo, loudness and delivery checks in a moment, analysed entirely on this PC.";

}  // namespace

// Works out every height first, adds them into total and centres that block vertically, then draws
// the title, subtitle, well, footer and hit regions.
void start_page(Ui& ui, const RectF& c, bool dragging) {
    const auto& p = ui.palette;
    ui::TextMeasure& m = *ui.text_measure;
    const float cx = c.x + c.w / 2;
    const float lh_title = m.line_height(kTitle), lh_well = m.line_height(kWellTitle),
                lh_small = m.line_height(kSmall), lh_formats = m.line_height(kFormats),
                lh_footer = m.line_height(kFooter);

    // The subtitle wraps at up to 720 and the well is up to 480 wide, each leaving 80 of margin.
    // With c.w 600, ww is 520 and w1 is 480.
    const float ww = std::min(c.w - 80, 720.0f);
    const float sh = m.measure_text_layout(kSubtitleText, kSubtitle, true, ww).height;
    const float w1 = std::min(c.w - 80, 480.0f);
    // The well's height is 162 for the cards and gap, then the title line, the hint line and the
    // formats line with their gaps.
    const float h1 = 162 + lh_well + 5 + lh_small + 22 + lh_formats + 44;
    const float total = lh_title + 8 + sh + 30 + h1 + 30 + lh_footer;
    // With c.h 700 and total 500, top is c.y + 100. A taller block is pinned 24 below c.y and runs
    // off the bottom instead.
    const float top = c.y + std::max(24.0f, (c.h - total) / 2);

    ui::record_label(ui, {c.x, top, c.w, lh_title}, "Know your track.", kTitle, p[ui::Slot::primary_text],
                     TextAlign::centre);
    ui::draw_paragraph(ui, cx - ww / 2, top + lh_title + 8, ww, kSubtitleText, kSubtitle,
                       p[ui::Slot::secondary_text], TextAlign::centre);

    const float wy = top + lh_title + 8 + sh + 30;
    const RectF well{cx - w1 / 2, wy, w1, h1};
    const WidgetId well_id = WidgetId::of(WidgetKind::DropWell);
    const bool hovered = ui::is_hovered(ui, well_id);
    auto& store = *ui.animations;
    // The cards spread fully while dragging and partly on hover, with a spring. g grows the well
    // by 2% while dragging, and l lights the fill and outline on drag or hover.
    const float f = ui::animate(store, ui::anim_id("fan-spread"),
                                dragging  ? 1.0f
                                : hovered ? 0.45f
                                          : 0.0f,
                                0.5f, 0, Curve::spring, 0.35f);
    const float g =
        ui::animate(store, ui::anim_id("well-scale"), dragging ? 1.02f : 1.0f, 0.45f, 0, Curve::spring, 0.3f);
    const float l = ui::animate(store, ui::anim_id("well-lit"), dragging || hovered ? 1.0f : 0.0f, 0.3f, 0,
                                Curve::ease_out);

    // Scales around the well's centre. This layer and the kept layer are both popped after the
    // formats line.
    ui::push_scale(ui, g, cx, wy + h1 / 2);
    // The dashed outline alone costs milliseconds to stroke: the well is kept as an image while it
    // holds still.
    ui::push_kept(ui);
    // While dragging, the fill takes an accent tint; otherwise a faint primary tint that l raises
    // from 2% to 3.5%.
    ui::fill_rect(ui, well, 26,
                  dragging ? ui::with_alpha(p[ui::Slot::accent_fill], 0.08f)
                           : ui::with_alpha(p[ui::Slot::primary_text], 0.02f + 0.015f * l));
    {
        const float width = dragging ? 2.0f : 1.5f;
        const ui::Rgba colour = dragging ? p[ui::Slot::accent_fill]
                                         : ui::with_alpha(p[ui::Slot::primary_text], 0.16f + 0.12f * l);
        float offset = 0;
        // The dashes march while files hover; with reduced motion they stand still and need no frames.
        if (dragging && !store.reduce_motion) {
            // The offset cycles from 0 to -14 every 0.9 s. 14 is one dash plus one gap, so each
            // cycle ends where the next begins.
            offset = static_cast<float>(-14 * (std::fmod(ui.now, 0.9) / 0.9));
            ui.needs_frame = true;
        }
        // The stroke is inset by half its width and its radius shrinks by the same amount, so the
        // outline stays inside the well.
        if (ui::visible_colour(colour) && ui::has_area(w1, h1))
            ui.draw_list.emplace_back(
                ui::DrawCommand::Rect{.x = well.x + width / 2,
                                      .y = well.y + width / 2,
                                      .w = std::max(w1 - width, 0.0f),
                                      .h = std::max(h1 - width, 0.0f),
                                      .radius = std::max(26 - width / 2, 0.0f),
                                      .stroke = ui::Stroke{.kind = ui::StrokeKind::dashed,
                                                           .dash = 7,
                                                           .gap = 7,
                                                           .dash_offset = offset,
                                                           .colour = colour,
                                                           .width = width},
                                      .fill = std::nullopt});
    }
    // Three cards centred 92 below the well's top. The two side cards get mirrored arguments that
    // move apart as f grows, and the middle card's last argument goes from 0 to -10.
    const ui::FileCardPlacement cards{.x = cx, .y = wy + 92, .scale = 1, .palette = ui.palette};
    ui::draw_file_card(cards, ui.draw_list, Icon::music_note, -(10 + 6 * f), -(44 + 18 * f), 7 - 5 * f,
                       false);
    ui::draw_file_card(cards, ui.draw_list, Icon::folder, 10 + 6 * f, 44 + 18 * f, 7 - 5 * f, false);
    ui::draw_file_card(cards, ui.draw_list, Icon::waveform, 0, 0, -10 * f, true);
    ui::record_label(ui, {well.x, wy + 162, w1, lh_well},
                     dragging ? "Release to analyse" : "Drop audio files or a folder", kWellTitle,
                     p[ui::Slot::primary_text], TextAlign::centre);
    // y2 is the hint line just under the well title.
    const float y2 = wy + 162 + lh_well + 5;
    // The hint and link are hidden while dragging, when the title reads "Release to analyse".
    if (!dragging) {
        const float a = m.text_width("or ", kSmall), b = m.text_width("choose files", kSmall),
                    d = m.text_width("  \u00B7  Ctrl+O", kSmall);
        // The three pieces are measured and centred together as one line: x is cx minus half their
        // summed width.
        const float x = cx - (a + b + d) / 2;
        ui::record_label(ui, {x, y2, a + 2, lh_small}, "or ", kSmall, p[ui::Slot::secondary_text],
                         TextAlign::start);
        // text_link takes the vertical centre, hence y2 plus half the line height.
        ui::text_link(ui, x + a, y2 + lh_small / 2, WidgetId::with_sub(WidgetKind::LinkButton, 0),
                      "choose files", kSmall);
        ui::record_label(ui, {x + a + b, y2, d + 2, lh_small}, "  \u00B7  Ctrl+O", kSmall,
                         p[ui::Slot::tertiary_text], TextAlign::start);
    }
    ui::record_label(
        ui, {well.x, y2 + lh_small + 22, w1, lh_formats},
        "WAV  \u00B7  AIFF  \u00B7  MP3  \u00B7  M4A  \u00B7  FLAC  \u00B7  OGG  \u00B7  WMA  \u00B7  VIDEO",
        kFormats, p[ui::Slot::tertiary_text], TextAlign::centre);
    // Pops the kept layer, then the scale layer pushed before it.
    ui::pop_layer(ui);
    ui::pop_layer(ui);

    // The well lies under the link, so a click on the link's text reaches the link.
    std::optional<ui::HitRegion> link;
    // The link's region is taken out only if it was the last one added, which holds when text_link
    // has just run, because nothing is recorded after it here.
    if (!ui.hit_regions.empty() &&
        ui.hit_regions.back().id == WidgetId::with_sub(WidgetKind::LinkButton, 0)) {
        link = std::move(ui.hit_regions.back());
        ui.hit_regions.pop_back();
    }
    // The well's region goes in first, and the link's is pushed back after it.
    ui::add_hit_region(ui, well, well_id, CursorShape::Arrow, "Choose files (Ctrl+O)");
    if (link) ui.hit_regions.push_back(std::move(*link));

    // The footer's width is the text plus 16 for the 11-wide lock icon and its gap; icon and text
    // are centred together under the well.
    const float t = m.text_width("Everything stays on your PC", kFooter) + 16;
    const float fx = cx - t / 2, fy = wy + h1 + 30;
    ui::draw_icon(ui.draw_list, {fx, fy, 11, lh_footer}, Icon::lock, 11, p[ui::Slot::tertiary_text], true);
    ui::record_label(ui, {fx + 16, fy, t, lh_footer}, "Everything stays on your PC", kFooter,
                     p[ui::Slot::tertiary_text], TextAlign::start);
}

// Shows "No File Selected" for 0 and "N Files Selected" otherwise. The Show Table button appears
// only for 2 or more.
void empty_state(Ui& ui, const RectF& c, std::size_t selected) {
    const auto& p = ui.palette;
    const float cx = c.x + c.w / 2, cy = c.y + c.h / 2;
    ui::draw_icon(ui.draw_list, {cx - 20, cy - 84, 40, 40}, Icon::waveform, 40, p[ui::Slot::tertiary_text],
                  false);
    ui::record_label(
        ui, {c.x, cy - 36, c.w, 26},
        selected == 0 ? std::string("No File Selected") : std::to_string(selected) + " Files Selected",
        style(17, 2), p[ui::Slot::primary_text], TextAlign::centre);
    ui::record_label(ui, {c.x, cy - 6, c.w, 18},
                     selected == 0 ? "Pick a file in the list to see its readings."
                                   : "Switch to the table to compare them side by side.",
                     style(13, 0), p[ui::Slot::secondary_text], TextAlign::centre);
    if (selected >= 2)
        ui::neutral_button(ui, {cx - 55, cy + 20, 110, 28}, WidgetId::of(WidgetKind::ShowTable), "Show Table",
                           true);
}

}  // namespace kestrune::views
