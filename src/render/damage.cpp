// Damage: the pixels two consecutive draw lists may differ in.
#include "render/damage.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace kestrune::render {

namespace {

using ui::DrawCommand;

// (x, y) maps to (xx x + xy y + x0, yx x + yy y + y0): the transforms of the layers around a
// command, innermost first.
struct Affine {
    double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
};

// `t` applied first, then `outer`.
Affine within(const Affine& outer, const ui::Transform& t) {
    return {outer.xx * t.m11 + outer.xy * t.m12,
            outer.yx * t.m11 + outer.yy * t.m12,
            outer.xx * t.m21 + outer.xy * t.m22,
            outer.yx * t.m21 + outer.yy * t.m22,
            outer.xx * t.dx + outer.xy * t.dy + outer.x0,
            outer.yx * t.dx + outer.yy * t.dy + outer.y0};
}

struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

Box box_of(double x, double y, double w, double h) {
    return {std::min(x, x + w), std::min(y, y + h), std::max(x, x + w), std::max(y, y + h)};
}

Box grown(const Box& b, double by) { return {b.x0 - by, b.y0 - by, b.x1 + by, b.y1 + by}; }

double stroke_reach(const ui::Stroke& stroke) {
    return stroke.kind == ui::StrokeKind::none ? 1.0 : std::fabs(static_cast<double>(stroke.width)) / 2 + 1;
}

// Every pixel the command may touch, in its own coordinates, with room for antialiasing. A soft
// shadow's blur reaches about three deviations (1.5 x blur) from its shape; twice the blur is kept.
// Non-finite values make a non-finite box; a command that draws nothing (a path without segments,
// a layer's push or pop) has none.
std::optional<Box> extent(const DrawCommand& command) {
    switch (command.kind()) {
        case DrawCommand::Kind::rect: {
            const auto& c = std::get<DrawCommand::Rect>(command.value);
            return grown(box_of(c.x, c.y, c.w, c.h), stroke_reach(c.stroke));
        }
        case DrawCommand::Kind::ellipse: {
            const auto& c = std::get<DrawCommand::Ellipse>(command.value);
            return grown(box_of(c.x, c.y, c.w, c.h), stroke_reach(c.stroke));
        }
        case DrawCommand::Kind::line: {
            const auto& c = std::get<DrawCommand::Line>(command.value);
            return grown(box_of(c.x1, c.y1, static_cast<double>(c.x2) - c.x1, static_cast<double>(c.y2) - c.y1),
                         std::max(static_cast<double>(c.width), 1.0) + 1);
        }
        case DrawCommand::Kind::path: {
            const auto& c = std::get<DrawCommand::Path>(command.value);
            double reach = stroke_reach(c.stroke) + std::fabs(static_cast<double>(c.stroke.width)) * 5;
            std::optional<Box> box;
            const auto add = [&box](double x, double y) {
                if (!box) box = Box{x, y, x, y};
                box = Box{std::min(box->x0, x), std::min(box->y0, y), std::max(box->x1, x), std::max(box->y1, y)};
            };
            for (const ui::PathSegment& segment : c.segments) {
                if (const auto* s = std::get_if<ui::PathSegment::MoveTo>(&segment.value)) add(s->x, s->y);
                if (const auto* s = std::get_if<ui::PathSegment::LineTo>(&segment.value)) add(s->x, s->y);
                if (const auto* s = std::get_if<ui::PathSegment::ArcTo>(&segment.value)) {
                    add(s->x, s->y);
                    reach = std::max(reach, 2.0 * std::fabs(static_cast<double>(s->radius)) + 1 +
                                                stroke_reach(c.stroke));
                }
                if (const auto* s = std::get_if<ui::PathSegment::CubicTo>(&segment.value)) {
                    add(s->c1x, s->c1y);
                    add(s->c2x, s->c2y);
                    add(s->x, s->y);
                }
            }
            if (!box) return std::nullopt;
            return grown(*box, reach);
        }
        case DrawCommand::Kind::text: {
            const auto& c = std::get<DrawCommand::Text>(command.value);
            return grown(box_of(c.x, c.y, c.w, c.h), 1);
        }
        case DrawCommand::Kind::image: {
            const auto& c = std::get<DrawCommand::Image>(command.value);
            return grown(box_of(c.x, c.y, c.w, c.h), 1);
        }
        case DrawCommand::Kind::shadow: {
            const auto& c = std::get<DrawCommand::Shadow>(command.value);
            const double blur = std::isnan(c.blur) ? 0.0 : std::max(static_cast<double>(c.blur), 0.0);
            return grown(box_of(static_cast<double>(c.x) + c.dx, static_cast<double>(c.y) + c.dy, c.w, c.h),
                         std::fabs(static_cast<double>(c.spread)) + 2 * blur + 2);
        }
        case DrawCommand::Kind::push_layer:
        case DrawCommand::Kind::pop_layer: break;
    }
    return std::nullopt;
}

struct Collector {
    PixelSize size;
    double scale = 1;
    bool unbounded = false;
    std::vector<DeviceRect> rects;

    void add(const Box& b, const Affine& m) {
        if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) || !std::isfinite(b.y1)) {
            unbounded = true;
            return;
        }
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const auto& [x, y] : {std::pair{b.x0, b.y0}, {b.x1, b.y0}, {b.x0, b.y1}, {b.x1, b.y1}}) {
            const double dx = (m.xx * x + m.xy * y + m.x0) * scale, dy = (m.yx * x + m.yy * y + m.y0) * scale;
            x0 = std::min(x0, dx), y0 = std::min(y0, dy), x1 = std::max(x1, dx), y1 = std::max(y1, dy);
        }
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
            unbounded = true;
            return;
        }
        // A pixel more on every side: filtering and hairline snapping reach that far.
        x0 = std::max(std::floor(x0) - 1, 0.0), y0 = std::max(std::floor(y0) - 1, 0.0);
        x1 = std::min(std::ceil(x1) + 1, static_cast<double>(size.width));
        y1 = std::min(std::ceil(y1) + 1, static_cast<double>(size.height));
        if (!(x1 > x0 && y1 > y0)) return;
        DeviceRect r{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                     static_cast<int>(y1 - y0)};
        // Rectangles whose bounding box holds no more pixels than they do apart become that box: one
        // inside another, or a playhead's place before and after a step of a pixel. The pixels they
        // share are then drawn and put once, in one pass instead of two.
        const auto area = [](const DeviceRect& a) { return static_cast<std::int64_t>(a.w) * a.h; };
        for (bool joined = true; joined;) {
            joined = false;
            for (auto have = rects.begin(); have != rects.end(); ++have) {
                const int ux = std::min(have->x, r.x), uy = std::min(have->y, r.y);
                const DeviceRect u{ux, uy, std::max(have->x + have->w, r.x + r.w) - ux,
                                   std::max(have->y + have->h, r.y + r.h) - uy};
                if (area(u) > area(*have) + area(r)) continue;
                r = u;
                rects.erase(have);
                joined = true;
                break;
            }
        }
        rects.push_back(r);
    }

    // Adds what the commands in [from, to) of `list` may touch (of those only the ones `changed`
    // marks, counted from `from`, when it is given), and the whole content of every layer opened
    // there. A fully transparent layer touches nothing: a dialog's first frame, which adds its panel
    // at opacity 0, draws nothing again.
    void collect(std::span<const DrawCommand> list, std::size_t from, std::size_t to,
                 const std::vector<bool>* changed = nullptr) {
        struct Open {
            Affine m;
            bool changed = false;
            bool hidden = false;
        };
        std::vector<Open> open{{}};
        for (std::size_t i = 0; i < list.size() && !unbounded; ++i) {
            const DrawCommand& command = list[i];
            const bool in_range = i >= from && i < to && (changed == nullptr || (*changed)[i - from]);
            if (const auto* push = std::get_if<DrawCommand::PushLayer>(&command.value)) {
                Open layer = open.back();
                layer.changed = layer.changed || in_range;
                layer.hidden = layer.hidden || push->opacity <= 0;  // NaN draws as opaque
                if (push->transform) layer.m = within(layer.m, *push->transform);
                open.push_back(layer);
            } else if (command.kind() == DrawCommand::Kind::pop_layer) {
                if (open.size() > 1) open.pop_back();
            } else if (open.back().hidden) {
                continue;
            } else if (in_range || open.back().changed) {
                if (const std::optional<Box> box = extent(command)) add(*box, open.back().m);
            } else if (i >= to && open.size() == 1) {
                break;
            }
        }
    }
};

bool same(const DrawCommand& a, const DrawCommand& b) { return a == b; }

bool opens_or_closes(const DrawCommand& c) {
    return c.kind() == DrawCommand::Kind::push_layer || c.kind() == DrawCommand::Kind::pop_layer;
}

// Where the changed stretches of the two lists are as long as each other and every command that
// differs stands against one of its own kind as far as layers go (a push against a push, a drawing
// against a drawing), the layers around every command are the same in both: a pixel that none of
// the differing commands touches then sees the same commands in the same order. Marks the commands
// that differ, counted from the stretch's start; std::nullopt when the stretches do not pair so.
// A playhead moving over a waveform recorded in runs of bars changes the run it passes and the
// playhead, not the runs between them.
std::optional<std::vector<bool>> paired_changes(std::span<const DrawCommand> before,
                                                std::span<const DrawCommand> now) {
    if (before.size() != now.size()) return std::nullopt;
    std::vector<bool> changed(before.size(), false);
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (same(before[i], now[i])) continue;
        const bool layer_before = opens_or_closes(before[i]), layer_now = opens_or_closes(now[i]);
        if (layer_before != layer_now || (layer_before && before[i].kind() != now[i].kind())) return std::nullopt;
        changed[i] = true;
    }
    return changed;
}

}  // namespace

std::optional<std::vector<DeviceRect>> damage_between(std::span<const ui::DrawCommand> before,
                                                      std::span<const ui::DrawCommand> now, PixelSize size,
                                                      double scale) {
    const std::size_t shorter = std::min(before.size(), now.size());
    std::size_t head = 0;
    while (head < shorter && same(before[head], now[head])) ++head;
    if (head == before.size() && head == now.size()) return std::vector<DeviceRect>{};
    std::size_t tail = 0;
    while (tail < shorter - head && same(before[before.size() - 1 - tail], now[now.size() - 1 - tail])) ++tail;

    Collector c;
    c.size = size;
    c.scale = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    const std::optional<std::vector<bool>> paired = paired_changes(
        before.subspan(head, before.size() - tail - head), now.subspan(head, now.size() - tail - head));
    const std::vector<bool>* changed = paired ? &*paired : nullptr;
    c.collect(before, head, before.size() - tail, changed);
    c.collect(now, head, now.size() - tail, changed);
    if (c.unbounded) return std::nullopt;

    if (c.rects.size() > kMaxDamageRects) {
        DeviceRect all = c.rects.front();
        for (const DeviceRect& r : c.rects) {
            const int x1 = std::max(all.x + all.w, r.x + r.w), y1 = std::max(all.y + all.h, r.y + r.h);
            all.x = std::min(all.x, r.x);
            all.y = std::min(all.y, r.y);
            all.w = x1 - all.x;
            all.h = y1 - all.y;
        }
        c.rects = {all};
    }
    double area = 0;
    for (const DeviceRect& r : c.rects) area += static_cast<double>(r.w) * r.h;
    if (area > 0.5 * static_cast<double>(size.width) * size.height) return std::nullopt;
    return std::move(c.rects);
}

}  // namespace kestrune::render
