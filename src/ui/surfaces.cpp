// The toolkit's passive pieces: surfaces, cards, labels, tooltips and work indicators.
#include "ui/surfaces.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <string>

#include "ui/animation.hpp"
#include "ui/widget_draw.hpp"

// Sections: 1. recording helpers; 2. surfaces; 3. labels and the tooltip; 4. indicators;
// 5. file cards.

namespace kestrune::ui {
namespace {

// ---- 1. Recording helpers ------------------------------------------------------------------------

// Written so that a NaN alpha or size also draws nothing.
bool visible(const Rgba& c) { return c.a > 0.001f; }
// Comparisons with NaN are false, so a NaN, zero or negative width or height counts as no area.
bool has_area(const RectF& r) { return r.w > 0 && r.h > 0; }

// Replaces the alpha outright, where scaled_alpha multiplies it.
Rgba at_alpha(Rgba c, float alpha) {
    c.a = alpha;
    return c;
}

// The colour's own alpha scaled by k, capped at 1.
Rgba scaled_alpha(Rgba c, float k) {
    // For example, a shadow slot at alpha 0.8 scaled by 0.22 gives 0.176; a k large enough to pass
    // 1 stops there.
    c.a = std::min(c.a * k, 1.0f);
    return c;
}

// The 1-DIP outline's rectangle: half a DIP inside, so the stroke lies within the shape.
RectF inset_half(const RectF& r) {
    // Example: {10, 10, 20, 8} becomes {10.5, 10.5, 19, 7}; a rect under 1 DIP wide becomes 0
    // wide, and stroke_rect then records nothing.
    return {r.x + 0.5f, r.y + 0.5f, std::max(r.w - 1, 0.0f), std::max(r.h - 1, 0.0f)};
}
// The radius shrinks by the same half DIP so the outline's corners follow the fill's curve.
float inset_radius(float radius) { return std::max(radius - 0.5f, 0.0f); }

Stroke solid_stroke(const Rgba& colour, float width) {
    Stroke s;
    s.kind = StrokeKind::solid;
    s.colour = colour;
    s.width = width;
    return s;
}

// Fill only, with an empty stroke; an invisible colour or an empty rect records no command.
void fill_rect(DrawList& list, const RectF& r, float radius, const Rgba& colour) {
    if (!visible(colour) || !has_area(r)) return;
    list.emplace_back(DrawCommand::Rect{
        .x = r.x, .y = r.y, .w = r.w, .h = r.h, .radius = radius, .stroke = {}, .fill = colour});
}

void stroke_rect(DrawList& list, const RectF& r, float radius, const Rgba& colour, float width) {
    if (!visible(colour) || !has_area(r)) return;
    // Stroke only, with no fill, so the inside of the shape is left as it is.
    list.emplace_back(DrawCommand::Rect{.x = r.x,
                                        .y = r.y,
                                        .w = r.w,
                                        .h = r.h,
                                        .radius = radius,
                                        .stroke = solid_stroke(colour, width),
                                        .fill = std::nullopt});
}

// A 1-DIP outline inset by half a DIP.
void outline_rect(DrawList& list, const RectF& r, float radius, const Rgba& colour) {
    stroke_rect(list, inset_half(r), inset_radius(radius), colour, 1);
}

void shadow(DrawList& list, const RectF& r, float radius, float dx, float dy, float blur,
            const Rgba& colour) {
    if (!visible(colour) || !has_area(r)) return;
    list.emplace_back(DrawCommand::Shadow{.knockout = true,
                                          .x = r.x,
                                          .y = r.y,
                                          .w = r.w,
                                          .h = r.h,
                                          .radius = radius,
                                          .dx = dx,
                                          .dy = dy,
                                          .spread = 0,
                                          .blur = blur,
                                          .colour = colour});
}

void record_text(DrawList& list, const RectF& box, std::string_view text, const Rgba& colour,
                 const TextStyle& style, bool wrap, TextAlign align, VerticalAlign valign) {
    // The empty and invisible cases return before the text is copied into the std::string that
    // push_text takes.
    if (text.empty() || !visible(colour) || !has_area(box)) return;
    push_text(list, box, std::string(text), colour, style, align, valign, wrap);
}

// A frame without an animation state counts as full motion.
bool reduced_motion(const Ui& ui) { return ui.animations && ui.animations->reduce_motion; }

// Multiplying degrees by this gives radians: 180 * kDegrees is pi.
constexpr float kDegrees = std::numbers::pi_v<float> / 180;

}  // namespace

// ---- 2. Surfaces ---------------------------------------------------------------------------------

void draw_surface_edge(Ui& ui, const RectF& rect, float radius, float strength) {
    const Palette& p = ui.palette;
    const bool dark = p.dark != 0;
    // The border's alpha is the slot's own alpha times strength, with a negative strength taken as
    // 0 and the result capped at 1; an edge slot at 0.2 gives 0.2 at strength 1 and nothing at
    // strength 0.
    outline_rect(
        ui.draw_list, rect, radius,
        at_alpha(p[Slot::surface_edge], std::min(std::max(strength, 0.0f) * p[Slot::surface_edge].a, 1.0f)));
    if (dark) {
        // A 0.5-DIP stroke centred a quarter DIP outside the rect covers the half DIP just beyond
        // its edge, darkening the border between the surface and what lies behind it.
        const RectF ring{rect.x - 0.25f, rect.y - 0.25f, rect.w + 0.5f, rect.h + 0.5f};
        stroke_rect(ui.draw_list, ring, radius + 0.25f, Rgba{0, 0, 0, std::min(0.45f * strength, 1.0f)},
                    0.5f);
    }
    // Band heights follow the radius but never drop below 4 DIPs. Example, dark palette, radius 8,
    // strength 1: k = 0.11, so the wide bands are 8 DIPs at alpha 0.055 and the narrow ones 3.6
    // DIPs at 0.11.
    const float k = (dark ? 0.11f : 0.9f) * strength;
    const float c = std::max(radius, 4.0f);
    // The wide bands give a faint glow, the narrow ones a brighter rim right at the edge.
    const struct {
        float band;
        float alpha;
    } passes[] = {{c, std::min(0.5f * k, 1.0f)}, {0.45f * c, std::min(k, 1.0f)}};
    // Each band clips the whole outline to a strip at the top or the bottom, so only those parts
    // of it show, corners included. The narrow strips lie inside the wide ones, so near the edge
    // both alphas stack.
    for (const auto& pass : passes) {
        const RectF bands[] = {{rect.x, rect.y, rect.w, pass.band},
                               {rect.x, rect.y + rect.h - pass.band, rect.w, pass.band}};
        for (const RectF& band : bands) {
            push_clip(ui, band, 0);
            outline_rect(ui.draw_list, rect, radius, Rgba{1, 1, 1, pass.alpha});
            pop_clip(ui);
        }
    }
}

void draw_card(Ui& ui, const RectF& rect, float radius) {
    const Palette& p = ui.palette;
    // The shadow is recorded first so that the fill and the edge paint over it; in the dark
    // palette the card gets no shadow at all.
    if (!p.dark) shadow(ui.draw_list, rect, radius, 0, 1, 4, scaled_alpha(p[Slot::shadow], 0.22f));
    fill_rect(ui.draw_list, rect, radius, p[Slot::card_fill]);
    draw_surface_edge(ui, rect, radius, 1);
}

void draw_popover_panel(Ui& ui, const RectF& rect, float radius) {
    const Palette& p = ui.palette;
    const bool dark = p.dark != 0;
    // Two shadows are recorded, a wide one 10 DIPs down with a 36-DIP blur and a tight one 1 DIP
    // down with a 3-DIP blur, and the dark palette takes different strengths for each.
    shadow(ui.draw_list, rect, radius, 0, 10, 36, scaled_alpha(p[Slot::shadow], dark ? 0.65f : 0.85f));
    shadow(ui.draw_list, rect, radius, 0, 1, 3, scaled_alpha(p[Slot::shadow], dark ? 0.35f : 0.25f));
    fill_rect(ui.draw_list, rect, radius, p[Slot::popover_fill]);
    outline_rect(ui.draw_list, rect, radius, p[Slot::popover_edge]);
}

// ---- 3. Labels and the tooltip -------------------------------------------------------------------

BadgeColours badge_colours(const Palette& p, bool solid) {
    // The caption is set apart by its lighter weight and a little transparency, no more: its text
    // is as small as the code's.
    if (solid) {
        const Rgba ink = p[Slot::on_accent];
        // Solid: accent ramp step 5 fill, on-accent ink for the code, and the same ink at 90 % of
        // its alpha for the caption.
        return {p[Slot::accent_ramp_5], ink, at_alpha(ink, ink.a * 0.9f)};
    }
    // The link blue read at 3.1:1 on a selected row; the ramp's ends keep the hue.
    const Rgba ink = p.dark ? p[Slot::accent_ramp_3] : p[Slot::accent_ramp_6];
    // The tint replaces the ink's alpha with 0.12 rather than scaling it.
    return {at_alpha(ink, 0.12f), ink, at_alpha(ink, ink.a * 0.9f)};
}

BadgeSize draw_badge(Ui& ui, float x, float y, std::string_view code, std::optional<std::string_view> caption,
                     bool solid) {
    // Text widths set the pill's size, so a measurer must be present; the assert only checks this
    // in debug builds.
    assert(ui.text_measure && "the frame context needs its text measurer");
    const TextStyle code_style{.size = 11, .weight = 3, .family = FontFamily::text, .tabular = true};
    const TextStyle caption_style{.size = 10.5f, .weight = 1, .family = FontFamily::text};
    const BadgeColours colours = badge_colours(ui.palette, solid);
    const float wc = ui.text_measure->text_width(code, code_style);
    const float wk = caption ? ui.text_measure->text_width(*caption, caption_style) + 4 : 0;
    // 7 DIPs of padding on each side, plus a 4-DIP gap before the caption when there is one.
    // Example: code 20 wide and caption 30 wide give wk = 34 and w = 68.
    const float w = wc + wk + 14;
    // The 18-DIP pill is centred on y, and its 9-DIP radius, half its height, makes both ends
    // round.
    fill_rect(ui.draw_list, {x, y - 9, w, 18}, 9, colours.fill);
    record_text(ui.draw_list, {x + 7, y - 9, wc + 2, 18}, code, colours.code, code_style, false,
                TextAlign::start, VerticalAlign::middle);
    if (caption) {
        // The caption starts after the code and the 4-DIP gap; each text box is 2 DIPs wider than
        // its measured text.
        record_text(ui.draw_list, {x + 7 + wc + 4, y - 9, wk + 2, 18}, *caption, colours.caption,
                    caption_style, false, TextAlign::start, VerticalAlign::middle);
    }
    return {w, 18};
}

void draw_caption(Ui& ui, const RectF& rect, std::string_view text) {
    record_text(ui.draw_list, rect, text, ui.palette[Slot::secondary_text],
                TextStyle{.size = 11, .weight = 2}, false, TextAlign::start, VerticalAlign::middle);
}

void draw_tooltip(Ui& ui, std::string_view text, float pointer_x, float pointer_y, float window_w,
                  float window_h, float opacity) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    const TextStyle style{.size = 10, .weight = 0};
    // The text wraps at 320 DIPs, so with its 18 DIPs of padding the box is never wider than 338.
    const TextMetrics m = ui.text_measure->measure_text_layout(text, style, true, 320);
    const Palette& p = ui.palette;

    // A single layer applies the opacity to the shadow, box, outline and text together, so their
    // overlaps fade as one; the PopLayer at the end closes it.
    ui.draw_list.emplace_back(
        DrawCommand::PushLayer{.clip = std::nullopt, .transform = std::nullopt, .opacity = opacity});
    // The box starts 8 DIPs left of the pointer and 22 below it. The text gets 9 DIPs of padding
    // at each side and 6 at the top and bottom.
    RectF box{pointer_x - 8, pointer_y + 22, m.width + 18, m.height + 12};
    // Steps run in order, with the 6-DIP minimum applied last, so it wins. Example: window 400
    // wide, box 200 wide, pointer x 350: the box starts at 342, ends past 394 and moves to 194. A
    // box wider than the window keeps x = 6.
    if (box.x + box.w > window_w - 6) box.x = window_w - 6 - box.w;
    if (box.y + box.h > window_h - 6) box.y = pointer_y - 10 - box.h;  // above the pointer
    box.x = std::max(box.x, 6.0f);
    box.y = std::max(box.y, 6.0f);
    shadow(ui.draw_list, box, 8, 0, 2, 8, scaled_alpha(p[Slot::shadow], 0.45f));
    fill_rect(ui.draw_list, box, 8, p[Slot::popover_fill]);
    outline_rect(ui.draw_list, box, 8, p[Slot::popover_edge]);
    record_text(ui.draw_list, {box.x + 9, box.y + 6, m.width + 2, m.height}, text, p[Slot::primary_text],
                style, true, TextAlign::start, VerticalAlign::top);
    ui.draw_list.emplace_back(DrawCommand::PopLayer{});
}

// ---- 4. Indicators -------------------------------------------------------------------------------

void draw_loading_pulse(Ui& ui, const RectF& rect, float radius) {
    float alpha = 0.07f;
    if (!reduced_motion(ui)) {
        constexpr double kPeriod_s = 1.8;
        // The phase runs 0 to 1 over each 1.8 s period. The cosine term then lifts alpha from 0.05
        // at phase 0 to 0.10 at phase 0.5 and back.
        const double phase = std::fmod(ui.now, kPeriod_s) / kPeriod_s;
        alpha = static_cast<float>(0.05 + 0.05 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * phase)));
        ui.needs_frame = true;
    }
    // The pulse's colour is the primary text colour with its alpha replaced.
    fill_rect(ui.draw_list, rect, radius, at_alpha(ui.palette[Slot::primary_text], alpha));
}

void draw_progress_bar(Ui& ui, const RectF& rect, float fraction) {
    // A NaN fraction would make a NaN-wide fill that no renderer can draw; it counts as nothing done.
    const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    // The top sits 2 DIPs above the rect's vertical centre, so the 4-DIP bar is centred in it.
    const float top = rect.y + rect.h / 2 - 2;
    fill_rect(ui.draw_list, {rect.x, top, rect.w, 4}, 2, ui.palette[Slot::progress_track]);
    // A 200-DIP track at fraction 0.3 fills 60 DIPs. At fraction 0 the fill is still the 4-DIP
    // dot.
    fill_rect(ui.draw_list, {rect.x, top, std::max(f * rect.w, 4.0f), 4}, 2, ui.palette[Slot::accent_fill]);
}

void draw_spinner(Ui& ui, float cx, float cy, float radius, Rgba colour) {
    // The frame is requested before the early return, so even an invisible or too-small spinner
    // keeps frames coming.
    ui.needs_frame = true;
    const double now = ui.now;
    const double u = std::fmod(now, 2.0) / 2.0;  // one grow-and-shrink every 2 s
    // tri rises from 0 to 1 over the first second and falls back over the next. The eased e then
    // sets the sweep, 25 degrees at u = 0 and 265 at u = 0.5.
    const double tri = u < 0.5 ? 2 * u : 2 - 2 * u;
    const float e = cubic_bezier_ease(0.42f, 0, 0.58f, static_cast<float>(std::clamp(tri, 0.0, 1.0)));
    const float sw = std::max(0.22f * radius, 1.5f);
    // r is the radius of the stroke's centre line, so the stroke's outer edge lies on `radius`.
    // For radius 10, sw = 2.2 and r = 8.9. For radius 0.5, sw = 1.5, so r = -0.25 and nothing is
    // drawn.
    const float r = radius - sw / 2;
    // A spinner too small to hold its own stroke has no arc to draw.
    if (!visible(colour) || !(r > 0)) return;
    // The start turns at 288 degrees a second from the top (-90) and gains a full extra turn each
    // 2 s cycle. When u wraps to 0, the 360 * u term drops by a whole turn, so the angle does not
    // jump.
    const double a0_deg = std::fmod(now * 360 * 0.8, 360.0) - 90 + 360 * u;
    const float sweep_deg = 25 + 240 * e;
    const float a0 = static_cast<float>(a0_deg) * kDegrees;
    const float a1 = a0 + sweep_deg * kDegrees;
    DrawCommand::Path path;
    path.stroke = solid_stroke(colour, sw);
    path.segments.push_back(PathSegment::MoveTo{cx + r * std::cos(a0), cy + r * std::sin(a0)});
    path.segments.push_back(
        PathSegment::ArcTo{.x = cx + r * std::cos(a1),
                           .y = cy + r * std::sin(a1),
                           .radius = r,
                           .sweep = 1,
                           .large_arc = static_cast<std::uint8_t>(sweep_deg > 180 ? 1 : 0)});
    ui.draw_list.emplace_back(std::move(path));
}

void draw_status_mark(Ui& ui, float cx, float cy, float size, StatusMark kind, Rgba colour,
                      Rgba mark_colour) {
    const RectF box{cx - size / 2, cy - size / 2, size, size};
    DrawList& list = ui.draw_list;
    // Only the check and the cross sit on a disc. The info mark is its icon alone, in `colour`,
    // with mark_colour unused.
    auto disc = [&] {
        if (visible(colour) && has_area(box))
            list.emplace_back(DrawCommand::Ellipse{
                .x = box.x, .y = box.y, .w = box.w, .h = box.h, .stroke = {}, .fill = colour});
    };
    switch (kind) {
        case StatusMark::CheckMark:
            disc();
            // The check's weight sits low in its drawing; the nudge centres it optically.
            draw_icon(list, {box.x, box.y + 0.3f, box.w, box.h}, Icon::check, 0.72f * size, mark_colour,
                      false);
            break;
        case StatusMark::CrossMark:
            disc();
            draw_icon(list, box, Icon::cancel, 0.78f * size, mark_colour, false);
            break;
        case StatusMark::InfoMark: draw_icon(list, box, Icon::info, 1.2f * size, colour, false); break;
        case StatusMark::WarningMark: {
            if (visible(colour) && size > 0) {
                DrawCommand::Path tri;
                // The stroke in the fill colour thickens the filled triangle. At size 20 the apex
                // is 9.4 DIPs above the centre, the base 8.6 below, and the base corners 11.2 to
                // either side.
                tri.stroke = solid_stroke(colour, 0.14f * size);
                tri.fill = colour;
                tri.segments = {PathSegment::MoveTo{cx, cy - 0.47f * size},
                                PathSegment::LineTo{cx + 0.56f * size, cy + 0.43f * size},
                                PathSegment::LineTo{cx - 0.56f * size, cy + 0.43f * size},
                                PathSegment::Close{}};
                list.emplace_back(std::move(tri));
            }
            if (visible(mark_colour) && size > 0) {
                // At size 20, lw = 2.6: the bar runs from 3.2 DIPs above the centre to 2 below,
                // and the dot is 3.224 DIPs across, centred 5.4 below.
                const float lw = std::max(0.13f * size, 1.4f);
                list.emplace_back(DrawCommand::Line{.width = lw,
                                                    .x1 = cx,
                                                    .y1 = cy - 0.16f * size,
                                                    .x2 = cx,
                                                    .y2 = cy + 0.1f * size,
                                                    .colour = mark_colour});
                const float d = 1.24f * lw;
                list.emplace_back(DrawCommand::Ellipse{.x = cx - d / 2,
                                                       .y = cy + 0.27f * size - d / 2,
                                                       .w = d,
                                                       .h = d,
                                                       .stroke = {},
                                                       .fill = mark_colour});
            }
            break;
        }
    }
}

// ---- 5. File cards -------------------------------------------------------------------------------

void draw_file_card(const FileCardPlacement& placement, DrawList& list, Icon icon, float rotation_deg,
                    float dx, float dy, bool highlighted) {
    const Palette& p = placement.palette;
    const float s = placement.scale;
    // The offsets are scaled too, so a whole fan grows and shrinks about the base point.
    const float cx = placement.x + dx * s;
    const float cy = placement.y + dy * s;
    // Degrees to radians, about pi / 180.
    const float a = rotation_deg * 0.0174533f;
    const float cos_a = std::cos(a), sin_a = std::sin(a);
    // dx and dy keep the centre fixed: cx·cos − cy·sin + dx = cx, and cx·sin + cy·cos + dy = cy,
    // so everything up to the PopLayer turns about (cx, cy).
    list.emplace_back(DrawCommand::PushLayer{.clip = std::nullopt,
                                             .transform = Transform{.m11 = cos_a,
                                                                    .m12 = sin_a,
                                                                    .m21 = -sin_a,
                                                                    .m22 = cos_a,
                                                                    .dx = cx - cx * cos_a + cy * sin_a,
                                                                    .dy = cy - cx * sin_a - cy * cos_a},
                                             .opacity = 1});

    const RectF card{cx - 32 * s, cy - 40 * s, 64 * s, 80 * s};
    const float radius = 13 * s;
    // The shadows are fixed black rather than the palette's shadow slot; a highlighted card casts
    // a lower, wider and darker one.
    if (highlighted) {
        shadow(list, card, radius, 0, 5 * s, 20 * s, Rgba{0, 0, 0, 0.18f});
    } else {
        shadow(list, card, radius, 0, 3 * s, 12 * s, Rgba{0, 0, 0, 0.1f});
    }
    Rgba fill{1, 1, 1, 1};
    // In the dark palette the card is the window background mixed with 4.5 % of the text colour. A
    // channel at 0.1 with ink at 0.9 gives 0.136, just lighter than the window.
    if (p.dark) {
        const Rgba& base = p[Slot::window_background];
        const Rgba& ink = p[Slot::primary_text];
        auto mix = [](float b, float i) { return 0.955f * b + 0.045f * i; };
        fill = {mix(base.r, ink.r), mix(base.g, ink.g), mix(base.b, ink.b), 1};
    }
    fill_rect(list, card, radius, fill);
    outline_rect(list, card, radius, at_alpha(p[Slot::primary_text], 0.1f));

    const float right = card.x + card.w;
    const float top = card.y;
    const Rgba ear = at_alpha(p[Slot::primary_text], 0.08f);
    // The folded corner is the lower-left half of a 14-DIP square (scaled) in the card's top-right
    // corner, shifted 1 DIP left and down. It is drawn after the fill and outline so that it
    // shades the card.
    if (visible(ear) && has_area(card)) {
        DrawCommand::Path tri;
        tri.fill = ear;
        tri.segments = {PathSegment::MoveTo{right - 14 * s - 1, top + 1},
                        PathSegment::LineTo{right - 1, top + 14 * s + 1},
                        PathSegment::LineTo{right - 14 * s - 1, top + 14 * s + 1}, PathSegment::Close{}};
        list.emplace_back(std::move(tri));
    }

    if (highlighted) {
        // A highlighted card centres a larger 30-DIP icon in the accent text colour.
        draw_icon(list, card, icon, 30 * s, p[Slot::accent_text], false);
    } else {
        // Off-centre, mirrored for a card turned the other way.
        const float shift = (rotation_deg < 0 ? -9 : 9) * s;
        draw_icon(list, {card.x + shift, card.y, card.w, card.h}, icon, 24 * s, p[Slot::secondary_text],
                  true);
    }
    // This closes the card's rotated layer, so the next card in a fan starts from its own
    // transform.
    list.emplace_back(DrawCommand::PopLayer{});
}

}  // namespace kestrune::ui
