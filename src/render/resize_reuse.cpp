// Reusing the last frame at a new window size: which rectangles keep their pixels, moved.
#include "render/resize_reuse.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kestrune::render {

namespace {

using ui::DrawCommand;

// Device pixels, half-open: [x0, x1) x [y0, y1).
struct Span {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return !(x1 > x0 && y1 > y0); }
};

Span meet(const Span& a, const Span& b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

bool holds(const Span& outer, const Span& inner) {
    return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}

Span shifted(const Span& s, double dx, double dy) { return {s.x0 + dx, s.y0 + dy, s.x1 + dx, s.y1 + dy}; }

Span box(double x, double y, double w, double h, double scale) {
    return {std::min(x, x + w) * scale, std::min(y, y + h) * scale, std::max(x, x + w) * scale,
            std::max(y, y + h) * scale};
}

// Whole device pixels reaching `s`, with one more on every side for antialiasing and snapping.
Span widened(const Span& s) {
    return {std::floor(s.x0) - 1, std::floor(s.y0) - 1, std::ceil(s.x1) + 1, std::ceil(s.y1) + 1};
}

double stroke_reach(const ui::Stroke& stroke) {
    return stroke.kind == ui::StrokeKind::none ? 1.0 : std::fabs(static_cast<double>(stroke.width)) / 2 + 1;
}

Span grown(const Span& s, double by) { return {s.x0 - by, s.y0 - by, s.x1 + by, s.y1 + by}; }

// Every device pixel the command may touch (a shadow's blur reaching twice its size); an infinite
// span for values that are not finite.
Span reach(const DrawCommand& command, double scale) {
    constexpr double inf = INFINITY;
    Span s;
    switch (command.kind()) {
        case DrawCommand::Kind::rect: {
            const auto& c = std::get<DrawCommand::Rect>(command.value);
            s = grown(box(c.x, c.y, c.w, c.h, scale), stroke_reach(c.stroke) * scale);
            break;
        }
        case DrawCommand::Kind::ellipse: {
            const auto& c = std::get<DrawCommand::Ellipse>(command.value);
            s = grown(box(c.x, c.y, c.w, c.h, scale), stroke_reach(c.stroke) * scale);
            break;
        }
        case DrawCommand::Kind::line: {
            const auto& c = std::get<DrawCommand::Line>(command.value);
            s = grown(box(c.x1, c.y1, static_cast<double>(c.x2) - c.x1, static_cast<double>(c.y2) - c.y1, scale),
                      (std::max(static_cast<double>(c.width), 1.0) + 1) * scale);
            break;
        }
        case DrawCommand::Kind::path: {
            const auto& c = std::get<DrawCommand::Path>(command.value);
            double by = stroke_reach(c.stroke) + std::fabs(static_cast<double>(c.stroke.width)) * 5;
            double x0 = inf, y0 = inf, x1 = -inf, y1 = -inf;
            const auto add = [&](double x, double y) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            };
            for (const ui::PathSegment& segment : c.segments) {
                if (const auto* p = std::get_if<ui::PathSegment::MoveTo>(&segment.value)) add(p->x, p->y);
                if (const auto* p = std::get_if<ui::PathSegment::LineTo>(&segment.value)) add(p->x, p->y);
                if (const auto* p = std::get_if<ui::PathSegment::ArcTo>(&segment.value)) {
                    add(p->x, p->y);
                    by = std::max(by, 2.0 * std::fabs(static_cast<double>(p->radius)) + 1 + stroke_reach(c.stroke));
                }
                if (const auto* p = std::get_if<ui::PathSegment::CubicTo>(&segment.value)) {
                    add(p->c1x, p->c1y), add(p->c2x, p->c2y), add(p->x, p->y);
                }
            }
            if (x0 > x1) return {};
            s = grown(Span{x0 * scale, y0 * scale, x1 * scale, y1 * scale}, by * scale);
            break;
        }
        case DrawCommand::Kind::text: {
            const auto& c = std::get<DrawCommand::Text>(command.value);
            s = grown(box(c.x, c.y, c.w, c.h, scale), scale);
            break;
        }
        case DrawCommand::Kind::image: {
            const auto& c = std::get<DrawCommand::Image>(command.value);
            s = grown(box(c.x, c.y, c.w, c.h, scale), scale);
            break;
        }
        case DrawCommand::Kind::shadow: {
            const auto& c = std::get<DrawCommand::Shadow>(command.value);
            const double blur = std::isnan(c.blur) ? 0.0 : std::max(static_cast<double>(c.blur), 0.0);
            s = grown(box(static_cast<double>(c.x) + c.dx, static_cast<double>(c.y) + c.dy, c.w, c.h, scale),
                      (std::fabs(static_cast<double>(c.spread)) + 2 * blur + 2) * scale);
            break;
        }
        case DrawCommand::Kind::push_layer:
        case DrawCommand::Kind::pop_layer: return {};
    }
    if (!std::isfinite(s.x0) || !std::isfinite(s.y0) || !std::isfinite(s.x1) || !std::isfinite(s.y1))
        return {-inf, -inf, inf, inf};
    return widened(s);
}

// ---- moved commands ----

struct Move {
    double x = 0, y = 0;  // device pixels, whole
};

// A coordinate of a command: its value in DIPs and whether it lies along x (0), y (1) or is a
// length that no move changes (2).
struct Coordinate {
    double value = 0;
    int axis = 2;
};

// The coordinates of `c` that place it (edges of boxes, points of paths and lines, a clip's edges),
// and `c` with them all set to zero: two commands draw alike, moved, when their rests are equal and
// their coordinates are, moved.
std::vector<Coordinate> coordinates(DrawCommand& c) {
    std::vector<Coordinate> out;
    const auto edges = [&out](float& x, float& y, float& w, float& h) {
        out.push_back({x, 0}), out.push_back({y, 1}), out.push_back({w, 2}), out.push_back({h, 2});
        x = y = w = h = 0;
    };
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, DrawCommand::Rect>) {
                edges(v.x, v.y, v.w, v.h);
                out.push_back({v.radius, 2});
                v.radius = 0;
            } else if constexpr (std::is_same_v<T, DrawCommand::Ellipse> || std::is_same_v<T, DrawCommand::Text> ||
                                 std::is_same_v<T, DrawCommand::Image>) {
                edges(v.x, v.y, v.w, v.h);
            } else if constexpr (std::is_same_v<T, DrawCommand::Shadow>) {
                edges(v.x, v.y, v.w, v.h);
                out.push_back({v.radius, 2});
                v.radius = 0;
            } else if constexpr (std::is_same_v<T, DrawCommand::Line>) {
                out.push_back({v.x1, 0}), out.push_back({v.y1, 1}), out.push_back({v.x2, 0}), out.push_back({v.y2, 1});
                v.x1 = v.y1 = v.x2 = v.y2 = 0;
            } else if constexpr (std::is_same_v<T, DrawCommand::Path>) {
                for (ui::PathSegment& segment : v.segments) {
                    std::visit(
                        [&out](auto& p) {
                            using P = std::decay_t<decltype(p)>;
                            if constexpr (std::is_same_v<P, ui::PathSegment::CubicTo>) {
                                out.push_back({p.c1x, 0}), out.push_back({p.c1y, 1});
                                out.push_back({p.c2x, 0}), out.push_back({p.c2y, 1});
                                p.c1x = p.c1y = p.c2x = p.c2y = 0;
                            }
                            if constexpr (std::is_same_v<P, ui::PathSegment::ArcTo>) {
                                out.push_back({p.radius, 2});
                                p.radius = 0;
                            }
                            if constexpr (!std::is_same_v<P, ui::PathSegment::Close>) {
                                out.push_back({p.x, 0}), out.push_back({p.y, 1});
                                p.x = p.y = 0;
                            }
                        },
                        segment.value);
                }
            } else if constexpr (std::is_same_v<T, DrawCommand::PushLayer>) {
                if (v.clip) {
                    edges(v.clip->x, v.clip->y, v.clip->w, v.clip->h);
                    out.push_back({v.clip->radius, 2});
                    v.clip->radius = 0;
                }
            }
        },
        c.value);
    return out;
}

// `v` DIPs moved by `by` device pixels, in the float arithmetic the views lay out in.
float moved_by(double v, double by, double scale) {
    return static_cast<float>(v) + static_cast<float>(by / scale);
}

// The move taking `a` to `b`, when `b` is `a` moved by a whole number of device pixels. Only an
// exact move counts: a coordinate a few ulps off (layout arithmetic in floats) can round to other
// pixels where cairo offsets a curve or a stroke.
std::optional<Move> move_between(const DrawCommand& a, const DrawCommand& b, double scale) {
    if (a == b) return Move{};
    if (a.kind() != b.kind() || a.kind() == DrawCommand::Kind::pop_layer) return std::nullopt;
    DrawCommand rest_a = a, rest_b = b;
    const std::vector<Coordinate> ca = coordinates(rest_a), cb = coordinates(rest_b);
    if (ca.size() != cb.size() || !(rest_a == rest_b)) return std::nullopt;
    std::optional<double> by[2];
    for (std::size_t k = 0; k < ca.size(); ++k) {
        const double from = ca[k].value, to = cb[k].value;
        if (!std::isfinite(from * scale) || !std::isfinite(to * scale)) return std::nullopt;
        const int axis = ca[k].axis;
        if (axis == 2) {
            if (from != to) return std::nullopt;
            continue;
        }
        if (!by[axis]) by[axis] = std::round((to - from) * scale);
        if (moved_by(from, *by[axis], scale) != static_cast<float>(to)) return std::nullopt;
    }
    if (!by[0] && !by[1]) return std::nullopt;  // nothing places it: only equal would do
    return Move{by[0].value_or(0), by[1].value_or(0)};
}

// ---- the commands of one list ----

struct Listed {
    std::vector<Span> reach;    // per command, within its clips; empty for layers
    std::vector<Span> clip;     // per push: its clip's device box within the clips around it
    std::vector<Span> content;  // per push: what its content reaches
    std::vector<std::size_t> pop;  // per push: the index of its pop (the list's size when unclosed)
};

// Spans of `list` at `scale`; false when it holds a transformed layer.
bool list_spans(std::span<const DrawCommand> list, double scale, Listed& out) {
    constexpr double inf = INFINITY;
    out.reach.assign(list.size(), Span{});
    out.clip.assign(list.size(), Span{});
    out.content.assign(list.size(), Span{inf, inf, -inf, -inf});
    out.pop.assign(list.size(), list.size());
    std::vector<Span> clips{Span{-inf, -inf, inf, inf}};
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const DrawCommand& c = list[i];
        if (const auto* push = std::get_if<DrawCommand::PushLayer>(&c.value)) {
            if (push->transform && !(*push->transform == ui::Transform{})) return false;
            Span within = clips.back();
            if (push->clip) within = meet(within, widened(box(push->clip->x, push->clip->y, push->clip->w, push->clip->h, scale)));
            out.clip[i] = within;
            clips.push_back(within);
            open.push_back(i);
        } else if (c.kind() == DrawCommand::Kind::pop_layer) {
            if (clips.size() > 1) clips.pop_back();
            if (!open.empty()) {
                out.pop[open.back()] = i;
                open.pop_back();
            }
        } else {
            out.reach[i] = meet(reach(c, scale), clips.back());
            if (!out.reach[i].empty())
                for (const std::size_t k : open) {
                    Span& u = out.content[k];
                    u = {std::min(u.x0, out.reach[i].x0), std::min(u.y0, out.reach[i].y0),
                         std::max(u.x1, out.reach[i].x1), std::max(u.y1, out.reach[i].y1)};
                }
        }
    }
    return true;
}

// Whether an upright rectangle (x, y, w, h in DIPs, filled or clipping) covers the pixels of `r` in
// the new frame as its old self covered them moved back by (dx, dy) device pixels: along each axis
// it moved with them, or each of its edges there lies beyond them on its own side in both frames.
bool same_edges(const std::array<float, 4>& before, const std::array<float, 4>& now, const Span& r, double dx,
                double dy, double scale) {
    const Span b = box(before[0], before[1], before[2], before[3], scale), n = box(now[0], now[1], now[2], now[3], scale);
    if (meet(n, r).empty() && meet(shifted(b, dx, dy), r).empty()) return true;  // clear of it in both
    // Per axis: each edge moved with the pixels (the far one only when the length stayed too, as
    // it is placed from the near one), or lies beyond them on its own side in both frames. A
    // clip that only got longer past the pixels (a sidebar growing downwards) covers them alike.
    const auto along = [](float b_at, float b_len, float n_at, float n_len, double b0, double b1, double n0,
                          double n1, double r0, double r1, double by, double scale) {
        const bool upright = b_len >= 0 && n_len >= 0;
        const bool near_moved = moved_by(b_at, by, scale) == n_at;
        const bool near_ok = (near_moved && (upright || b_len == n_len)) || (n0 <= r0 && b0 + by <= r0);
        const bool far_ok = (near_moved && b_len == n_len) || (n1 >= r1 && b1 + by >= r1);
        return near_ok && far_ok;
    };
    return along(before[0], before[2], now[0], now[2], b.x0, b.x1, n.x0, n.x1, r.x0, r.x1, dx, scale) &&
           along(before[1], before[3], now[1], now[3], b.y0, b.y1, n.y0, n.y1, r.y0, r.y1, dy, scale);
}

// Whether the command draws the same across `r` (new frame) as its old self did across `r` moved
// back by (dx, dy) device pixels, without being moved itself: a plain filled rectangle, a straight
// line or a rectangular clip lying over all of it in both.
bool same_across(const DrawCommand& before, const DrawCommand& now, const Span& r, double dx, double dy,
                 double scale) {
    const Span old_r = shifted(r, -dx, -dy);
    if (const auto* b = std::get_if<DrawCommand::Rect>(&before.value)) {
        const auto* n = std::get_if<DrawCommand::Rect>(&now.value);
        if (n == nullptr || !b->fill || b->fill != n->fill || b->radius > 0.01f || n->radius > 0.01f ||
            b->stroke.kind != ui::StrokeKind::none || n->stroke.kind != ui::StrokeKind::none)
            return false;
        return same_edges({b->x, b->y, b->w, b->h}, {n->x, n->y, n->w, n->h}, r, dx, dy, scale);
    }
    if (const auto* b = std::get_if<DrawCommand::Line>(&before.value)) {
        const auto* n = std::get_if<DrawCommand::Line>(&now.value);
        if (n == nullptr || b->width != n->width || !(b->colour == n->colour)) return false;
        const double end = (std::max(static_cast<double>(n->width), 1.0) + 1) * scale;
        const bool flat = b->y1 == b->y2 && n->y1 == n->y2 && n->y1 == moved_by(b->y1, dy, scale);
        const bool upright = b->x1 == b->x2 && n->x1 == n->x2 && n->x1 == moved_by(b->x1, dx, scale);
        if (flat) {
            const auto inside = [end, scale](const DrawCommand::Line& l, const Span& s) {
                return std::min(l.x1, l.x2) * scale + end <= s.x0 && std::max(l.x1, l.x2) * scale - end >= s.x1;
            };
            return inside(*n, r) && inside(*b, old_r);
        }
        if (upright) {
            const auto inside = [end, scale](const DrawCommand::Line& l, const Span& s) {
                return std::min(l.y1, l.y2) * scale + end <= s.y0 && std::max(l.y1, l.y2) * scale - end >= s.y1;
            };
            return inside(*n, r) && inside(*b, old_r);
        }
        return false;
    }
    if (const auto* b = std::get_if<DrawCommand::PushLayer>(&before.value)) {
        const auto* n = std::get_if<DrawCommand::PushLayer>(&now.value);
        if (n == nullptr || b->opacity != n->opacity || b->keep != n->keep || b->transform != n->transform)
            return false;
        if (!b->clip && !n->clip) return true;
        if (!b->clip || !n->clip || b->clip->radius > 0.01f || n->clip->radius > 0.01f) return false;
        return same_edges({b->clip->x, b->clip->y, b->clip->w, b->clip->h},
                          {n->clip->x, n->clip->y, n->clip->w, n->clip->h}, r, dx, dy, scale);
    }
    return before.kind() == DrawCommand::Kind::pop_layer && now.kind() == DrawCommand::Kind::pop_layer;
}

bool overlaps(const Span& a, const Span& b) { return !meet(a, b).empty(); }


// ---- the rest of the frame ----

std::vector<DeviceRect> to_rects(const std::vector<Span>& spans) {
    std::vector<DeviceRect> rects;
    for (const Span& s : spans)
        rects.push_back({static_cast<int>(s.x0), static_cast<int>(s.y0), static_cast<int>(s.x1 - s.x0),
                         static_cast<int>(s.y1 - s.y0)});
    return rects;
}

// As disjoint bands of rectangles: the part of `frame` outside every span of `spans`, or (with
// `inside`) the part within one of them.
std::vector<Span> bands(const Span& frame, const std::vector<Span>& spans, bool inside) {
    std::vector<double> ys{frame.y0, frame.y1};
    for (const Span& k : spans) ys.push_back(std::clamp(k.y0, frame.y0, frame.y1)), ys.push_back(std::clamp(k.y1, frame.y0, frame.y1));
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    std::vector<Span> out;
    for (std::size_t b = 0; b + 1 < ys.size(); ++b) {
        const double y0 = ys[b], y1 = ys[b + 1];
        std::vector<std::pair<double, double>> covered;
        for (const Span& k : spans)
            if (k.y0 <= y0 && k.y1 >= y1 && k.x1 > k.x0)
                covered.emplace_back(std::max(k.x0, frame.x0), std::min(k.x1, frame.x1));
        std::sort(covered.begin(), covered.end());
        std::vector<Span> band;
        double x = frame.x0;
        for (const auto& [a, z] : covered) {
            if (z <= a) continue;
            if (inside) {
                if (!band.empty() && a <= band.back().x1)
                    band.back().x1 = std::max(band.back().x1, z);
                else
                    band.push_back({a, y0, z, y1});
            } else {
                if (a > x) band.push_back({x, y0, a, y1});
                x = std::max(x, z);
            }
        }
        if (!inside && x < frame.x1) band.push_back({x, y0, frame.x1, y1});
        // A band the same as the one above it joins it.
        for (const Span& s : band) {
            if (s.empty()) continue;
            auto above = std::find_if(out.begin(), out.end(),
                                      [&s](const Span& r) { return r.y1 == s.y0 && r.x0 == s.x0 && r.x1 == s.x1; });
            if (above != out.end())
                above->y1 = s.y1;
            else
                out.push_back(s);
        }
    }
    return out;
}

}  // namespace

std::optional<ResizeReuse> reuse_after_resize(std::span<const ui::DrawCommand> before, PixelSize before_size,
                                              std::span<const ui::DrawCommand> now, PixelSize now_size,
                                              double scale) {
    if (before.size() != now.size() || before.empty() || !(std::isfinite(scale) && scale > 0)) return std::nullopt;
    Listed old_spans, new_spans;
    if (!list_spans(before, scale, old_spans) || !list_spans(now, scale, new_spans)) return std::nullopt;
    const std::size_t n = now.size();
    std::vector<std::optional<Move>> moves(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (before[i].kind() != now[i].kind()) return std::nullopt;
        moves[i] = move_between(before[i], now[i], scale);
    }
    const Span frame{0, 0, static_cast<double>(now_size.width), static_cast<double>(now_size.height)};
    const Span old_frame{0, 0, static_cast<double>(before_size.width), static_cast<double>(before_size.height)};
    struct Kept {
        Span to;
        double dx = 0, dy = 0;
    };
    std::vector<Kept> kept;
    // The part of `r` (new frame) whose pixels are those of the old frame at `r` moved back by
    // (dx, dy): `r` less everything reaching it that neither moved with it nor draws the same
    // across it. What those reach is drawn; the rest of `r` is kept.
    const auto keep_where = [&](const Span& r, double dx, double dy) {
        const Span old_r = shifted(r, -dx, -dy);
        std::vector<Span> taken;
        const auto take = [&](const Span& at_now, const Span& at_before) {
            if (overlaps(at_now, r)) taken.push_back(meet(at_now, r));
            if (overlaps(at_before, old_r)) taken.push_back(meet(shifted(at_before, dx, dy), r));
        };
        for (std::size_t j = 0; j < n; ++j) {
            const DrawCommand::Kind kind = now[j].kind();
            if (kind == DrawCommand::Kind::pop_layer) continue;
            // A layer touches only the pixels its content reaches.
            const bool layer = kind == DrawCommand::Kind::push_layer;
            const Span& reach_now = layer ? new_spans.content[j] : new_spans.reach[j];
            const Span& reach_before = layer ? old_spans.content[j] : old_spans.reach[j];
            if (!overlaps(reach_now, r) && !overlaps(reach_before, old_r)) continue;
            if (moves[j] && moves[j]->x == dx && moves[j]->y == dy) continue;
            if (same_across(before[j], now[j], r, dx, dy, scale)) continue;
            take(reach_now, reach_before);
        }
        if (taken.empty()) {
            std::erase_if(kept, [&](const Kept& k) { return k.dx == dx && k.dy == dy && holds(r, k.to); });
            kept.push_back({r, dx, dy});
            return;
        }
        for (const Span& piece : bands(r, taken, false)) kept.push_back({piece, dx, dy});
    };
    // Each drawn command that moved (or stayed) proposes the pixels it reaches.
    for (std::size_t i = 0; i < n; ++i) {
        if (!moves[i] || now[i].kind() == DrawCommand::Kind::push_layer || now[i].kind() == DrawCommand::Kind::pop_layer)
            continue;
        const double dx = moves[i]->x, dy = moves[i]->y;
        const Span r = meet(meet(new_spans.reach[i], frame), shifted(old_frame, dx, dy));
        if (r.empty()) continue;
        if (std::any_of(kept.begin(), kept.end(),
                        [&](const Kept& k) { return k.dx == dx && k.dy == dy && holds(k.to, r); }))
            continue;
        keep_where(r, dx, dy);
    }
    // So does a plain filled rectangle that only grew or shrank (the page's background, the
    // sidebar's), where it covers the pixels in both frames: its empty stretches are neither drawn
    // nor put again.
    for (std::size_t i = 0; i < n; ++i) {
        if (moves[i]) continue;
        const auto* b = std::get_if<DrawCommand::Rect>(&before[i].value);
        const auto* c = std::get_if<DrawCommand::Rect>(&now[i].value);
        if (b == nullptr || c == nullptr || !b->fill || b->fill != c->fill || b->radius > 0.01f || c->radius > 0.01f ||
            b->stroke.kind != ui::StrokeKind::none || c->stroke.kind != ui::StrokeKind::none)
            continue;
        const auto inner = [scale](const DrawCommand::Rect& q) {
            const Span s = box(q.x, q.y, q.w, q.h, scale);
            return Span{std::ceil(s.x0), std::ceil(s.y0), std::floor(s.x1), std::floor(s.y1)};
        };
        const Span r = meet(meet(meet(inner(*b), inner(*c)), meet(frame, old_frame)),
                            meet(new_spans.reach[i], old_spans.reach[i]));
        if (r.empty() || !std::isfinite(r.x0) || !std::isfinite(r.y0) || !std::isfinite(r.x1) || !std::isfinite(r.y1))
            continue;
        keep_where(r, 0, 0);
    }
    if (kept.empty()) return std::nullopt;
    // The rectangles of one move made disjoint, so that moving them one after the other in a
    // fitting order reads none that another has written.
    {
        std::vector<Kept> disjoint;
        std::vector<bool> taken(kept.size(), false);
        for (std::size_t a = 0; a < kept.size(); ++a) {
            if (taken[a]) continue;
            std::vector<Span> same;
            for (std::size_t b = a; b < kept.size(); ++b)
                if (!taken[b] && kept[b].dx == kept[a].dx && kept[b].dy == kept[a].dy) {
                    same.push_back(kept[b].to);
                    taken[b] = true;
                }
            for (const Span& piece : bands(frame, same, true)) disjoint.push_back({piece, kept[a].dx, kept[a].dy});
        }
        kept = std::move(disjoint);
    }

    // An order in which no move overwrites what a later one reads; a rectangle caught in a cycle is
    // drawn instead.
    std::vector<Kept> ordered;
    std::vector<bool> done(kept.size(), false);
    for (std::size_t placed = 0; placed < kept.size();) {
        std::optional<std::size_t> next;
        for (std::size_t a = 0; a < kept.size() && !next; ++a) {
            if (done[a]) continue;
            // `a` may go now unless it writes where another still waiting reads.
            bool blocks = false;
            const bool still = kept[a].dx == 0 && kept[a].dy == 0;
            for (std::size_t b = 0; b < kept.size() && !blocks && !still; ++b)
                blocks = b != a && !done[b] && !(kept[b].dx == 0 && kept[b].dy == 0) &&
                         overlaps(kept[a].to, shifted(kept[b].to, -kept[b].dx, -kept[b].dy));
            if (!blocks) next = a;
        }
        if (!next) {
            // Drop the smallest waiting rectangle.
            std::size_t smallest = kept.size();
            double least = INFINITY;
            for (std::size_t a = 0; a < kept.size(); ++a) {
                if (done[a]) continue;
                const double area = (kept[a].to.x1 - kept[a].to.x0) * (kept[a].to.y1 - kept[a].to.y0);
                if (area < least) least = area, smallest = a;
            }
            done[smallest] = true;
            ++placed;
            continue;
        }
        done[*next] = true;
        ++placed;
        ordered.push_back(kept[*next]);
    }

    ResizeReuse reuse;
    std::vector<Span> kept_spans;
    double kept_area = 0;
    for (const Kept& k : ordered) {
        kept_spans.push_back(k.to);
        kept_area += (k.to.x1 - k.to.x0) * (k.to.y1 - k.to.y0);
        if (k.dx != 0 || k.dy != 0)
            reuse.moves.push_back({to_rects({k.to}).front(), static_cast<int>(k.dx), static_cast<int>(k.dy)});
    }
    // Too little to be worth drawing the rest through a clip of many rectangles.
    if (kept_area < 0.01 * frame.x1 * frame.y1) return std::nullopt;
    reuse.redraw = to_rects(bands(frame, kept_spans, false));
    return reuse;
}

void apply_moves(cairo_surface_t* image, std::span<const PixelMove> moves) {
    cairo_surface_flush(image);
    unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (const PixelMove& m : moves) {
        const auto row = [&](int y) {
            unsigned char* to = data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(m.to.x) * 4;
            const unsigned char* from = data + static_cast<std::ptrdiff_t>(y - m.dy) * stride +
                                        static_cast<std::ptrdiff_t>(m.to.x - m.dx) * 4;
            std::memmove(to, from, static_cast<std::size_t>(m.to.w) * 4);
        };
        // Rows moving down are copied from the bottom up, so that none is overwritten before it is read.
        if (m.dy > 0) {
            for (int y = m.to.y + m.to.h - 1; y >= m.to.y; --y) row(y);
        } else {
            for (int y = m.to.y; y < m.to.y + m.to.h; ++y) row(y);
        }
    }
    cairo_surface_mark_dirty(image);
}

}  // namespace kestrune::render
