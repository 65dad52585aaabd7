// The icon table and `draw_icon`.
//
// Sections:
//   1. Building outlines on the 24-unit grid (lines, arcs, circles, rounded rectangles)
//   2. The 48 drawings
//   3. draw_icon
//
// The drawings are written in grid units (0 to 24) and stored divided by 24. Every point keeps at
// least one unit from the box's edge, so a 2-unit stroke with round caps stays inside the box.
#include "ui/icons.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <utility>

namespace kestrune::ui {
namespace {

// ---- 1. Building outlines ---------------------------------------------------------------------

constexpr float kGrid = 24;

struct Pt {
    float x = 0, y = 0;
};

// A point on the circle of radius r around (cx, cy) at `deg` degrees, 0 to the right and growing
// clockwise on screen (y is down).
Pt on_circle(float cx, float cy, float r, float deg) {
    const double a = deg * std::numbers::pi / 180.0;
    return {static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a))};
}

class Outline {
   public:
    Outline& move(float x, float y) { return add(IconSegment::Kind::move_to, {{x, y}}); }
    Outline& line(float x, float y) { return add(IconSegment::Kind::line_to, {{x, y}}); }
    Outline& cubic(float x1, float y1, float x2, float y2, float x, float y) {
        return add(IconSegment::Kind::cubic_to, {{x1, y1}, {x2, y2}, {x, y}});
    }
    Outline& close() { return add(IconSegment::Kind::close, {}); }

    // An open polyline through the points.
    Outline& poly(std::initializer_list<Pt> points) {
        bool first = true;
        for (const Pt& p : points) {
            first ? move(p.x, p.y) : line(p.x, p.y);
            first = false;
        }
        return *this;
    }

    // A dot: a stroke so short that its round caps make a disc of the stroke's width.
    Outline& dot(float x, float y) { return move(x, y).line(x + 0.01f, y); }

    // An arc of the circle around (cx, cy) from `from` to `to` degrees (clockwise when to > from),
    // as cubics of at most 90 degrees each. It starts a new figure when `start` is set, else it
    // continues from the current point with a line to the arc's start.
    Outline& arc(float cx, float cy, float r, float from, float to, bool start = true) {
        const Pt p0 = on_circle(cx, cy, r, from);
        if (start)
            move(p0.x, p0.y);
        else if (std::hypot(p0.x - last_.x, p0.y - last_.y) > 1e-3f)
            line(p0.x, p0.y);
        const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(to - from) / 90.0f - 1e-4f)));
        const double step = (to - from) / pieces;
        // Control-arm length of a cubic that follows a circular arc of `step` degrees.
        const double k = 4.0 / 3.0 * std::tan(step * std::numbers::pi / 180.0 / 4.0) * r;
        for (int i = 0; i < pieces; ++i) {
            const double a0 = (from + step * i) * std::numbers::pi / 180.0;
            const double a1 = (from + step * (i + 1)) * std::numbers::pi / 180.0;
            const double x0 = cx + r * std::cos(a0), y0 = cy + r * std::sin(a0);
            const double x1 = cx + r * std::cos(a1), y1 = cy + r * std::sin(a1);
            cubic(static_cast<float>(x0 - k * std::sin(a0)), static_cast<float>(y0 + k * std::cos(a0)),
                  static_cast<float>(x1 + k * std::sin(a1)), static_cast<float>(y1 - k * std::cos(a1)),
                  static_cast<float>(x1), static_cast<float>(y1));
        }
        return *this;
    }

    Outline& circle(float cx, float cy, float r) { return arc(cx, cy, r, 0, 360).close(); }

    // A closed rectangle with corners of radius r, drawn clockwise from the top edge.
    Outline& rounded_rect(float x, float y, float w, float h, float r) {
        move(x + r, y).line(x + w - r, y);
        arc(x + w - r, y + r, r, 270, 360, false).line(x + w, y + h - r);
        arc(x + w - r, y + h - r, r, 0, 90, false).line(x + r, y + h);
        arc(x + r, y + h - r, r, 90, 180, false).line(x, y + r);
        return arc(x + r, y + r, r, 180, 270, false).close();
    }

    // Two strokes from the tip back at ±`spread` degrees around the direction `toward` (degrees,
    // the direction in which the arrow points), each `length` long: an open V head.
    Outline& arrow_head(Pt tip, float toward, float length, float spread = 45) {
        const Pt a = on_circle(tip.x, tip.y, length, toward + 180 - spread);
        const Pt b = on_circle(tip.x, tip.y, length, toward + 180 + spread);
        return poly({a, tip, b});
    }

    IconPath take(std::uint8_t filled = 0, std::uint8_t join = kIconRound) {
        IconPath path;
        path.join = join;
        path.filled = filled;
        path.segments = std::move(segments_);
        return path;
    }

   private:
    Outline& add(IconSegment::Kind kind, std::initializer_list<Pt> points) {
        IconSegment s;
        s.kind = kind;
        std::size_t i = 0;
        for (const Pt& p : points) {
            s.p[i++] = p.x / kGrid;
            s.p[i++] = p.y / kGrid;
            last_ = p;
        }
        segments_.push_back(s);
        return *this;
    }

    std::vector<IconSegment> segments_;
    Pt last_;  // the current point, in grid units
};

using Table = std::array<std::vector<IconPath>, kIconCount>;

std::vector<IconPath> one(Outline& o) {
    std::vector<IconPath> paths;
    paths.push_back(o.take());
    return paths;
}

// ---- 2. The drawings --------------------------------------------------------------------------

Outline diagonal_cross() {
    Outline o;
    o.poly({{18, 6}, {6, 18}}).poly({{6, 6}, {18, 18}});
    return o;
}

// A front rounded square and, behind it, the open top-left corner of a second one.
Outline two_squares() {
    Outline o;
    o.rounded_rect(8, 8, 14, 14, 2);
    o.move(4, 16).arc(4, 14, 2, 90, 180, false).line(2, 4);
    o.arc(4, 4, 2, 180, 270, false).line(14, 2).arc(14, 4, 2, 270, 360, false);
    return o;
}

// An open tray along the bottom, as under download and export.
void tray(Outline& o) {
    o.move(21, 15).line(21, 19).arc(19, 19, 2, 0, 90, false).line(5, 21);
    o.arc(5, 19, 2, 90, 180, false).line(3, 15);
}

// The cone of a loudspeaker seen from the side.
void cone(Outline& o) { o.poly({{11, 5}, {6, 9}, {2, 9}, {2, 15}, {6, 15}, {11, 19}}).close(); }

Table build_table() {
    Table t;
    auto set = [&t](Icon icon, Outline o) { t[static_cast<std::size_t>(icon)] = one(o); };
    Outline o;

    o = {};
    o.poly({{5, 12}, {19, 12}}).poly({{12, 5}, {12, 19}});
    set(Icon::add, o);

    o = {};
    o.circle(12, 12, 4);
    for (int i = 0; i < 8; ++i) {
        const Pt a = on_circle(12, 12, 7, 45.0f * i), b = on_circle(12, 12, 9.5f, 45.0f * i);
        o.poly({a, b});
    }
    set(Icon::appearance, o);

    o = {};
    o.poly({{12, 5}, {12, 19}}).poly({{19, 12}, {12, 19}, {5, 12}});
    set(Icon::arrow_down, o);

    o = {};
    o.poly({{12, 19}, {12, 5}}).poly({{5, 12}, {12, 5}, {19, 12}});
    set(Icon::arrow_up, o);

    o = {};
    o.poly({{19, 12}, {5, 12}}).poly({{12, 19}, {5, 12}, {12, 5}});
    set(Icon::back, o);

    set(Icon::cancel, diagonal_cross());
    set(Icon::close, diagonal_cross());

    o = {};
    o.poly({{20, 6}, {9, 17}, {4, 12}});
    set(Icon::check, o);

    o = {};
    o.poly({{6, 9}, {12, 15}, {18, 9}});
    set(Icon::chevron_down, o);

    o = {};
    o.poly({{9, 6}, {15, 12}, {9, 18}});
    set(Icon::chevron_right, o);

    o = {};
    o.poly({{6, 15}, {12, 9}, {18, 15}});
    set(Icon::chevron_up, o);

    set(Icon::copy, two_squares());
    set(Icon::restore, two_squares());

    o = {};  // page with the top-right corner folded, a down arrow on it
    o.move(14, 2).line(6, 2).arc(6, 4, 2, 270, 180, false).line(4, 20).arc(6, 20, 2, 180, 90, false);
    o.line(18, 22).arc(18, 20, 2, 90, 0, false).line(20, 8).close();
    o.poly({{14, 2}, {14, 8}, {20, 8}});
    o.poly({{12, 11}, {12, 18}}).poly({{9, 15}, {12, 18}, {15, 15}});
    set(Icon::csv, o);

    o = {};  // lid, handle, body, two slats
    o.poly({{3, 6}, {21, 6}});
    o.move(8, 6).line(8, 4).arc(10, 4, 2, 180, 270, false).line(14, 2).arc(14, 4, 2, 270, 360, false);
    o.line(16, 6);
    o.move(19, 6).line(19, 20).arc(17, 20, 2, 0, 90, false).line(7, 22).arc(7, 20, 2, 90, 180, false);
    o.line(5, 6);
    o.poly({{10, 11}, {10, 17}}).poly({{14, 11}, {14, 17}});
    set(Icon::delete_, o);

    o = {};
    o.rounded_rect(3, 3, 18, 18, 2);
    for (float y : {7.5f, 12.0f, 16.5f}) o.poly({{3, y}, {21, y}});
    set(Icon::density, o);

    o = {};  // open at the upper right (315 degrees), the needle pointing there
    o.arc(12, 12, 9.5f, 340, 650);
    o.circle(12, 12, 2);
    o.poly({on_circle(12, 12, 2, 315), on_circle(12, 12, 6.5f, 315)});
    set(Icon::dial, o);

    o = {};
    tray(o);
    o.poly({{12, 3}, {12, 15}}).poly({{7, 10}, {12, 15}, {17, 10}});
    set(Icon::download, o);

    o = {};
    tray(o);
    o.poly({{12, 15}, {12, 3}}).poly({{17, 8}, {12, 3}, {7, 8}});
    set(Icon::export_, o);

    o = {};
    o.move(4, 20).line(20, 20).arc(20, 18, 2, 90, 0, false).line(22, 8).arc(20, 8, 2, 0, -90, false);
    o.line(12, 6).line(10, 3).line(4, 3).arc(4, 5, 2, 270, 180, false).line(2, 18);
    o.arc(4, 18, 2, 180, 90, false).close();
    set(Icon::folder, o);

    o = {};  // the back of the folder, then its front flap tipped forward
    o.move(20, 10).line(20, 8).arc(18, 8, 2, 0, -90, false).line(12, 6).line(10, 3).line(4, 3);
    o.arc(4, 5, 2, 270, 180, false).line(2, 18).arc(4, 18, 2, 180, 90, false);
    o.line(18, 20).line(22, 10).line(8, 10).line(4, 20);
    set(Icon::folder_open, o);

    o = {};
    o.circle(12, 12, 10);
    o.arc(12, 9.5f, 3, 180, 360).cubic(15, 11.5f, 12, 12, 12, 14);
    o.dot(12, 17.5f);
    set(Icon::help, o);

    o = {};
    o.circle(12, 12, 10);
    o.poly({{12, 16}, {12, 11}});
    o.dot(12, 8);
    set(Icon::info, o);

    o = {};
    o.rounded_rect(2, 5, 20, 14, 2);
    for (float y : {9.0f, 12.5f})
        for (float x : {6.0f, 10.0f, 14.0f, 18.0f}) o.dot(x, y);
    o.poly({{8, 16}, {16, 16}});
    set(Icon::keyboard, o);

    o = {};
    for (float y : {6.0f, 12.0f, 18.0f}) o.poly({{8, y}, {21, y}}).dot(3, y);
    set(Icon::list, o);

    o = {};
    o.rounded_rect(3, 11, 18, 11, 2);
    o.move(7, 11).line(7, 7).arc(12, 7, 5, 180, 360, false).line(17, 11);
    set(Icon::lock, o);

    o = {};
    o.rounded_rect(4, 4, 16, 16, 2);
    set(Icon::maximise, o);

    o = {};
    o.rounded_rect(3, 3, 18, 18, 2);
    o.poly({{9, 3}, {9, 21}});
    set(Icon::menu, o);

    o = {};  // body, the pendulum arm from its pivot, and a weight across the arm
    o.poly({{10, 3}, {14, 3}, {19, 21}, {5, 21}}).close();
    {
        const Pt pivot{12, 16}, tip{17.5f, 6};
        o.poly({pivot, tip});
        const float t = 0.55f, dx = tip.x - pivot.x, dy = tip.y - pivot.y;
        const float len = std::hypot(dx, dy), nx = -dy / len * 1.8f, ny = dx / len * 1.8f;
        const Pt at{pivot.x + t * dx, pivot.y + t * dy};
        o.poly({{at.x - nx, at.y - ny}, {at.x + nx, at.y + ny}});
    }
    set(Icon::metronome, o);

    o = {};
    o.poly({{5, 12}, {19, 12}});
    set(Icon::minimise, o);

    o = {};
    for (float x : {5.0f, 12.0f, 19.0f}) o.circle(x, 12, 1);
    set(Icon::more, o);

    o = {};  // a round head, the stem at its right and a flag curling down
    o.circle(8.5f, 17.5f, 3.5f);
    o.move(12, 17.5f).line(12, 3).cubic(13, 6, 18, 6.5f, 17.5f, 11);
    set(Icon::music_note, o);

    o = {};
    o.rounded_rect(6, 4, 4, 16, 1).rounded_rect(14, 4, 4, 16, 1);
    set(Icon::pause, o);

    o = {};  // the round joins round its corners
    o.poly({{7, 4}, {19, 12}, {7, 20}}).close();
    set(Icon::play, o);

    o = {};
    for (int i = 0; i < 8; ++i) o.arc(12, 12, 9, 45.0f * i + 12, 45.0f * i + 33);
    set(Icon::queued, o);

    o = {};  // over the top to the right, under the bottom to the left, each ending in a head
    o.arc(12, 12, 8.5f, 200, 330);
    o.arrow_head(on_circle(12, 12, 8.5f, 330), 330 + 90, 4);
    o.arc(12, 12, 8.5f, 20, 150);
    o.arrow_head(on_circle(12, 12, 8.5f, 150), 150 + 90, 4);
    set(Icon::refresh, o);

    o = {};
    o.circle(12, 12, 10);
    o.poly({{8, 12}, {16, 12}});
    set(Icon::remove, o);

    o = {};  // eight rounded bumps between valleys at radius 8.5, then a check
    for (int i = 0; i < 8; ++i) {
        const float a = 45.0f * i - 90 - 22.5f;
        const Pt v0 = on_circle(12, 12, 8.2f, a), v1 = on_circle(12, 12, 8.2f, a + 45);
        const Pt c0 = on_circle(12, 12, 11.2f, a + 6), c1 = on_circle(12, 12, 11.2f, a + 39);
        if (i == 0) o.move(v0.x, v0.y);
        o.cubic(c0.x, c0.y, c1.x, c1.y, v1.x, v1.y);
    }
    o.close();
    o.poly({{8.5f, 12}, {11, 14.5f}, {15.5f, 9.5f}});
    set(Icon::seal_check, o);

    o = {};
    o.circle(11, 11, 7);
    o.poly({{20.5f, 20.5f}, {16, 16}});
    set(Icon::search, o);

    o = {};
    o.move(12, 2.5f).cubic(14.5f, 4.5f, 17, 5.5f, 20, 5.5f).line(20, 12);
    o.cubic(20, 17, 16.5f, 20, 12, 22).cubic(7.5f, 20, 4, 17, 4, 12).line(4, 5.5f);
    o.cubic(7, 5.5f, 9.5f, 4.5f, 12, 2.5f).close();
    set(Icon::shield, o);

    o = {};
    o.rounded_rect(5, 2, 14, 20, 2);
    o.circle(12, 6.5f, 1);
    o.circle(12, 14.5f, 4);
    set(Icon::speaker, o);

    o = {};
    o.rounded_rect(3, 3, 18, 18, 2);
    o.poly({{3, 9}, {21, 9}}).poly({{9, 9}, {9, 21}}).poly({{15, 9}, {15, 21}});
    set(Icon::table, o);

    {
        Outline body;  // the square end at the upper left, the rounded tip at the lower right
        body.move(4, 2).line(11, 2).cubic(11.5f, 2, 12, 2.2f, 12.4f, 2.6f).line(21.4f, 11.6f);
        body.cubic(22.2f, 12.4f, 22.2f, 13.6f, 21.4f, 14.4f).line(14.4f, 21.4f);
        body.cubic(13.6f, 22.2f, 12.4f, 22.2f, 11.6f, 21.4f).line(2.6f, 12.4f);
        body.cubic(2.2f, 12, 2, 11.5f, 2, 11).line(2, 4).arc(4, 4, 2, 180, 270, false).close();
        Outline hole;
        hole.circle(7.5f, 7.5f, 0.5f);
        auto& paths = t[static_cast<std::size_t>(Icon::tag)];
        paths.push_back(body.take());
        paths.push_back(hole.take(/*filled=*/1));
    }

    o = {};
    cone(o);
    o.arc(12, 12, 4, -45, 45).arc(12, 12, 8, -45, 45);
    set(Icon::volume, o);

    o = {};
    cone(o);
    o.arc(12, 12, 4, -45, 45);
    set(Icon::volume_low, o);

    o = {};
    o.circle(12, 12, 10);
    o.poly({{12, 6}, {12, 12}, {16, 14}});
    set(Icon::waiting, o);

    o = {};
    o.poly({{12, 3}, {22, 20}, {2, 20}}).close();
    o.poly({{12, 9}, {12, 13}});
    o.dot(12, 16.5f);
    set(Icon::warning, o);

    o = {};
    const float heights[6] = {4, 10, 16, 8, 12, 6};
    for (int i = 0; i < 6; ++i) {
        const float x = 3 + 3.6f * i;
        o.poly({{x, 12 - heights[i] / 2}, {x, 12 + heights[i] / 2}});
    }
    set(Icon::waveform, o);

    return t;
}

const Table& table() {
    static const Table t = build_table();
    return t;
}

}  // namespace

std::span<const IconPath> icon_paths(Icon icon) {
    const auto index = static_cast<std::size_t>(icon);
    if (index >= kIconCount) return {};
    return table()[index];
}

// ---- 3. draw_icon -----------------------------------------------------------------------------

void draw_icon(DrawList& list, const RectF& rect, Icon icon, float size, Rgba colour, bool filled) {
    draw_icon_paths(list, rect, icon_paths(icon), size, colour, filled);
}

void draw_icon_paths(DrawList& list, const RectF& rect, std::span<const IconPath> paths, float size,
                     Rgba colour, bool filled) {
    if (!(size > 0) || !(colour.a > 0.001f)) return;
    // Whole DIPs, halves away from zero, so a 16-DIP icon in a 23-DIP box does not sit on a half.
    const float ox = std::round(rect.x + rect.w / 2 - size / 2);
    const float oy = std::round(rect.y + rect.h / 2 - size / 2);
    for (const IconPath& path : paths) {
        const float alpha = std::min(std::max(path.opacity, 0.0f) * colour.a, 1.0f);
        if (!(alpha > 0.001f)) continue;
        const Rgba ink{colour.r, colour.g, colour.b, alpha};

        DrawCommand::Path command;
        command.segments.reserve(path.segments.size());
        for (const IconSegment& s : path.segments) {
            auto x = [&](int i) { return ox + s.p[i] * size; };
            auto y = [&](int i) { return oy + s.p[i] * size; };
            switch (s.kind) {
                case IconSegment::Kind::move_to:
                    command.segments.push_back(PathSegment::MoveTo{x(0), y(1)});
                    break;
                case IconSegment::Kind::line_to:
                    command.segments.push_back(PathSegment::LineTo{x(0), y(1)});
                    break;
                case IconSegment::Kind::cubic_to:
                    command.segments.push_back(PathSegment::CubicTo{x(0), y(1), x(2), y(3), x(4), y(5)});
                    break;
                default: command.segments.push_back(PathSegment::Close{}); break;
            }
        }
        if (path.join != kIconFillOnly) {
            // 2 units of 24 at 20 DIPs and below are 1.5 DIPs (a crisp line), growing above it.
            command.stroke.kind = StrokeKind::solid;
            command.stroke.colour = ink;
            command.stroke.width = path.width * 12 * 1.5f * std::max(size / 20, 1.0f);
        }
        if (filled || path.filled) command.fill = ink;
        list.push_back(std::move(command));
    }
}

}  // namespace kestrune::ui
