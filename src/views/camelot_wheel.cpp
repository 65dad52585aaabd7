// The Camelot wheel with the given key's segment lit.
#include "views/camelot_wheel.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "engine/key_names.hpp"
#include "ui/animation.hpp"
#include "ui/widget_id.hpp"
#include "views/paint.hpp"

namespace kestrune::views {

namespace {

// All four values are fractions of the wheel's radius: inner and outer bound the ring, label is
// where its numbers and hit squares centre, and hit_side is the side of each hit square.
struct Ring {
    bool major;
    float inner, outer, label, hit_side;  // fractions of the radius
};
// The outer ring is major and the inner ring minor, with a gap from 0.665 to 0.68 between them;
// each label radius lies midway, such as 0.84 between 0.68 and 1.0.
constexpr Ring kRings[2] = {
    {true, 0.68f, 1.0f, 0.84f, 0.32f * 1.05f},
    {false, 0.4f, 0.665f, 0.5325f, 0.265f * 1.05f},
};

constexpr double kDegree = std::numbers::pi / 180.0;

// The centre angle of a number in radians: 12 at the top, clockwise (y grows downwards).
double centre_angle(int number) { return ((number % 12) * 30.0 - 90.0) * kDegree; }

struct Point {
    float x, y;
};
// Because y grows downwards, a growing angle turns clockwise on screen.
Point on_circle(Point c, float r, double angle) {
    return {c.x + r * static_cast<float>(std::cos(angle)), c.y + r * static_cast<float>(std::sin(angle))};
}

// Keyed on the shown key, so each key has its own lighting entry in the animation store.
std::uint64_t lit_id(int n, bool major) {
    return ui::anim_id_with("wheel-lit", [&](SipHasher13& h) {
        h.write_u32(static_cast<std::uint32_t>(n));
        h.write_u8(major ? 1 : 0);
    });
}

std::uint64_t hover_id(int number, std::uint8_t ring) {
    return ui::anim_id_with("wheel", [&](SipHasher13& h) {
        h.write_u32(static_cast<std::uint32_t>(number));
        h.write_u8(ring);
    });
}

// Across rings only the same number counts; within a ring the numbers one either side count,
// wrapping: for 12 they are 1 and 11, for 1 they are 2 and 12.
bool is_neighbour(int number, bool ring_major, int n, bool major) {
    if (ring_major != major) return number == n;
    return number == n % 12 + 1 || number == (n + 10) % 12 + 1;
}

std::string code_text(int number, bool major) { return fmt_camelot_code(CamelotCode{number, major}); }

}  // namespace

std::int32_t camelot_tonic(int number, bool major) {
    // Gives the tonic as 0 to 11: number 8 gives 0, and number 1 gives -49 % 12 = -1, normalised
    // to 11. The minor ring's tonic is 9 higher mod 12, so number 8 minor gives 9.
    const int major_tonic = ((7 * number - 56) % 12 + 12) % 12;
    return major ? major_tonic : (major_tonic + 9) % 12;
}

void draw_camelot_wheel(ui::Ui& ui, const RectF& rect, int n, bool major, const Rgba& outline) {
    assert(ui.animations && ui.text_measure && "the wheel animates and measures");
    const float side = std::fmin(rect.w, rect.h);
    const float radius = side / 2;
    const Point c{rect.x + rect.w / 2, rect.y + rect.h / 2};

    const float lit =
        ui::animate_from(*ui.animations, lit_id(n, major), 0, 1, 0.55f, 0.12f, ui::Curve::ease_out);
    // The lit segment reaches full colour at 60% of the lighting, while neighbours start only at
    // 35%: at lit 0.5, a is about 0.83 and b about 0.23.
    const float a = std::clamp(lit / 0.6f, 0.0f, 1.0f);
    const float b = std::clamp((lit - 0.35f) / 0.65f, 0.0f, 1.0f);
    const float k = ui.palette.dark ? 0.07f : 0.05f;
    const Rgba ink = slot(ui, Slot::primary_text), accent = slot(ui, Slot::accent_fill),
               accent_hover = slot(ui, Slot::accent_fill_hovered);

    ui::Stroke edge;
    edge.kind = ui::StrokeKind::solid;
    edge.width = 1.5f;
    edge.colour = outline;

    // Holds the hovered segment, if any, for the centre text after the loop.
    std::optional<std::pair<int, bool>> hovered;
    for (int g = 1; g <= 12; ++g) {
        const double theta = centre_angle(g);
        for (const Ring& ring : kRings) {
            const std::uint8_t ring_byte = ring.major ? 1 : 0;
            const ui::WidgetId id = ui::WidgetId::wheel_segment(static_cast<std::uint8_t>(g), ring_byte);
            const float r_in = ring.inner * radius, r_out = ring.outer * radius;
            // Each segment spans 30 degrees centred on its number; the path runs p0 to p3: outer
            // arc, a line inwards, then the inner arc back.
            const double from = theta - 15 * kDegree, to = theta + 15 * kDegree;
            const Point p0 = on_circle(c, r_out, from), p1 = on_circle(c, r_out, to);
            const Point p2 = on_circle(c, r_in, to), p3 = on_circle(c, r_in, from);

            const bool is_hovered = ui::is_hovered(ui, id);
            if (is_hovered) hovered = {g, ring.major};
            const float h = ui::animate(*ui.animations, hover_id(g, ring_byte), is_hovered ? 1.0f : 0.0f,
                                        0.12f, 0, ui::Curve::ease_out);
            // The base tint's alpha grows with hover: on a dark palette, fully hovered, 0.07 times
            // 1.9 gives 0.133.
            const float t = std::min(std::max(1 + 0.9f * h, 0.0f) * k, 1.0f);
            const Rgba plain = with_alpha(ink, t);
            Rgba fill = plain;
            if (g == n && ring.major == major) {
                fill = mix(plain, mix(accent, accent_hover, std::clamp(h, 0.0f, 1.0f)), a);
            } else if (is_neighbour(g, ring.major, n, major)) {
                const Rgba tint = mix(ink, accent, b);
                // A neighbour's alpha moves from t toward 0.35 plus 0.1 of the hover as b grows;
                // with b at 1 and no hover it is 0.35.
                fill = {tint.r, tint.g, tint.b, t + b * (0.35f + 0.1f * h - t)};
            }
            // A segment with neither a visible fill nor a visible outline records nothing; when
            // only the outline is invisible, the stroke kind is set to none.
            if (visible(fill) || visible(outline)) {
                ui::Stroke stroke = edge;
                if (!visible(outline)) stroke.kind = ui::StrokeKind::none;
                ui.draw_list.emplace_back(ui::DrawCommand::Path{
                    .stroke = stroke,
                    .fill = visible(fill) ? std::optional<Rgba>(fill) : std::nullopt,
                    .segments = {ui::PathSegment::MoveTo{p0.x, p0.y},
                                 ui::PathSegment::ArcTo{p1.x, p1.y, r_out, 1, 0},
                                 ui::PathSegment::LineTo{p2.x, p2.y},
                                 ui::PathSegment::ArcTo{p3.x, p3.y, r_in, 0, 0}, ui::PathSegment::Close{}}});
            }
            const float hit = ring.hit_side * radius;
            const Point hc = on_circle(c, ring.label * radius, theta);
            // The hit square sits on the label point, and its tooltip names the segment's key.
            ui::add_hit_region(ui, {hc.x - hit / 2, hc.y - hit / 2, hit, hit}, id, ui::CursorShape::Arrow,
                               long_key_text(MusicalKey{camelot_tonic(g, ring.major),
                                                        ring.major ? KeyMode::major : KeyMode::minor}));
        }
    }

    for (int g = 1; g <= 12; ++g) {
        const Point p = on_circle(c, 0.84f * radius, centre_angle(g));
        const bool own = g == n;
        // The number takes the on-accent colour only when the lit key is major, since only then
        // does the lit segment lie under it in the outer ring.
        put_text(ui, {p.x - 12, p.y - 8, 24, 16}, std::to_string(g),
                 own && major ? slot(ui, Slot::on_accent) : slot(ui, Slot::secondary_text),
                 text_style(0.068f * side, own ? 3 : 0), TextAlign::centre, VerticalAlign::middle);
    }

    const TextStyle code_style = text_style(0.14f * side, 3, true);
    const float lc = ui.text_measure->line_height(code_style);
    if (!hovered) {
        // Without hover, the centre shows the given key's code alone.
        put_text(ui, {c.x - 40, c.y - lc / 2, 80, lc}, code_text(n, major), slot(ui, Slot::accent_text),
                 code_style, TextAlign::centre, VerticalAlign::middle);
        return;
    }
    const TextStyle name_style = text_style(0.075f * side, 0);
    const float ln = ui.text_measure->line_height(name_style);
    // The code and the name are stacked and centred as a pair, with the name pulled up 3 so it
    // overlaps the code's line box.
    const float top = c.y - (lc + ln) / 2;
    const auto [g, ring_major] = *hovered;
    put_text(ui, {c.x - 40, top + 2, 80, lc}, code_text(g, ring_major), slot(ui, Slot::accent_text),
             code_style, TextAlign::centre, VerticalAlign::middle);
    put_text(ui, {c.x - 40, top + 2 + lc - 3, 80, ln}, key_name(camelot_tonic(g, ring_major), !ring_major),
             slot(ui, Slot::secondary_text), name_style, TextAlign::centre, VerticalAlign::middle);
}

}  // namespace kestrune::views
