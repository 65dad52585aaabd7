// Path commands turned into cairo paths and kept between frames.
#include "render/path_geometry.hpp"

#include <cmath>
#include <numbers>

#include "render/cairo_util.hpp"
#include "render/renderer.hpp"
#include "base/siphash.hpp"

namespace kestrune::render {

namespace {

struct Point {
    double x = 0, y = 0;
};

// Appends cairo path data to a PathGeometry. Each element is a header whose length counts itself
// plus its points, followed by those points. It also counts figures and sums the outline length.
// The current point and the figure's start are kept so that close and arc_to know where they
// begin.
class PathBuilder {
   public:
    explicit PathBuilder(PathGeometry& out) : out_(out) {}

    void move_to(Point p) {
        element(CAIRO_PATH_MOVE_TO, 2);
        point(p);
        // Each move begins a figure; append_fill_within_clip uses this count to decide whether
        // trimming is worthwhile.
        ++out_.figures;
        current_ = start_ = p;
    }
    void line_to(Point p) {
        element(CAIRO_PATH_LINE_TO, 2);
        point(p);
        advance(p);
    }
    void curve_to(Point c1, Point c2, Point p) {
        element(CAIRO_PATH_CURVE_TO, 4);
        point(c1);
        point(c2);
        point(p);
        // The three legs of the control polygon are added to the length, each measured from the
        // previous point.
        advance(c1);
        advance(c2);
        advance(p);
    }
    void close() {
        element(CAIRO_PATH_CLOSE_PATH, 1);
        // Closing adds the leg back to the figure's start and leaves the current point there.
        advance(start_);
    }

    // A circular arc from the current point to `end`, by the SVG endpoint-to-centre conversion
    // with both radii equal and no rotation.
    void arc_to(Point end, double radius, bool sweep_clockwise, bool large_arc) {
        const Point start = current_;
        // An arc that ends where it starts draws nothing.
        if (start.x == end.x && start.y == end.y) return;
        double r = std::fabs(radius);
        if (r == 0) {
            line_to(end);
            return;
        }
        // Half the chord, in a frame centred between the end points.
        const double hx = (start.x - end.x) / 2, hy = (start.y - end.y) / 2;
        // The square of half the chord's length; for example, start (0,0) and end (2,0) give hx =
        // −1, hy = 0, chord_sq = 1.
        const double chord_sq = hx * hx + hy * hy;
        // Too small a radius to span the chord is scaled up until it just does.
        if (const double lambda = chord_sq / (r * r); lambda > 1) r *= std::sqrt(lambda);
        // The ratio of the centre's distance from the chord's midpoint to half the chord. With r =
        // √2 in the example: √((2 − 1) / 1) = 1. The max guards against rounding below zero after
        // r was scaled to exactly half the chord.
        double factor = std::sqrt(std::max(0.0, (r * r - chord_sq) / chord_sq));
        // Picks which of the two circles through both points is used; the centre falls on the
        // opposite side when large_arc and sweep agree.
        if (large_arc == sweep_clockwise) factor = -factor;
        // The centre is the midpoint plus factor × (hy, −hx), the half chord turned a quarter
        // turn. In the example, factor 1 (small arc, clockwise) gives the centre (1, 1).
        const double cx = factor * hy + (start.x + end.x) / 2;
        const double cy = -factor * hx + (start.y + end.y) / 2;

        const double a0 = std::atan2(start.y - cy, start.x - cx);
        // In the example, a0 = atan2(−1, −1) = −3π/4 and the end angle is −π/4, so delta = π/2: a
        // clockwise quarter turn over the top of the circle.
        double delta = std::atan2(end.y - cy, end.x - cx) - a0;
        // Clockwise on screen (y down) is the direction of growing angles.
        constexpr double kTau = 2 * std::numbers::pi;
        // Makes delta's sign match the sweep direction, keeping its size under a full turn.
        if (sweep_clockwise && delta < 0) delta += kTau;
        if (!sweep_clockwise && delta > 0) delta -= kTau;

        // At most a quarter turn per Bézier keeps the curve within 0.03 % of the radius.
        const int pieces =
            std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / (std::numbers::pi / 2) - 1e-9)));
        // The tiny epsilon keeps an exact quarter turn at one piece instead of two; delta = π
        // gives 2 pieces, and 1.6 radians gives 2.
        const double step = delta / pieces;
        // The handle length for a circular arc of angle step on a unit circle; a quarter turn
        // gives about 0.5523.
        const double k = 4.0 / 3.0 * std::tan(step / 4);
        double a = a0;
        for (int i = 0; i < pieces; ++i) {
            const double b = a + step;
            const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
            // The last piece ends on `end` exactly, so cos/sin rounding leaves no gap before the
            // next segment.
            const Point p3 = (i + 1 == pieces) ? end : Point{cx + r * cb, cy + r * sb};
            // Each control point lies on the tangent at its end, (−sin, cos), scaled by k·r.
            curve_to({cx + r * (ca - k * sa), cy + r * (sa + k * ca)},
                     {cx + r * (cb + k * sb), cy + r * (sb - k * cb)}, p3);
            a = b;
        }
    }

   private:
    void element(cairo_path_data_type_t type, int length) {
        cairo_path_data_t header;
        header.header.type = type;
        header.header.length = length;
        out_.data.push_back(header);
    }
    void point(Point p) {
        cairo_path_data_t data;
        data.point.x = p.x;
        data.point.y = p.y;
        out_.data.push_back(data);
    }

    // Moves the current point, adding the step to the outline's length (for curves, the length of
    // the control polygon, which is never shorter than the curve).
    void advance(Point p) {
        out_.length += std::hypot(p.x - current_.x, p.y - current_.y);
        current_ = p;
    }

    // A reference: the builder must not outlive the geometry it writes into.
    PathGeometry& out_;
    Point current_, start_;
};

// Close carries no coordinates, so it always passes; one non-finite value anywhere rejects the
// whole list.
bool segments_finite(std::span<const ui::PathSegment> segments) {
    for (const ui::PathSegment& segment : segments) {
        const bool finite = std::visit(
            [](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, ui::PathSegment::MoveTo> ||
                              std::is_same_v<T, ui::PathSegment::LineTo>)
                    return finite_all({s.x, s.y});
                else if constexpr (std::is_same_v<T, ui::PathSegment::ArcTo>)
                    return finite_all({s.x, s.y, s.radius});
                else if constexpr (std::is_same_v<T, ui::PathSegment::CubicTo>)
                    return finite_all({s.c1x, s.c1y, s.c2x, s.c2y, s.x, s.y});
                else
                    return true;
            },
            segment.value);
        if (!finite) return false;
    }
    return true;
}

}  // namespace

PathGeometry rounded_rect_geometry(double x, double y, double w, double h, double radius) {
    PathGeometry geometry;
    PathBuilder builder(geometry);
    // Adapts trace_rounded_rect's double-argument calls to the builder's Point methods, so rounded
    // rectangles get the same figure count and length as paths.
    struct Sink {
        PathBuilder& b;
        void move_to(double x, double y) { b.move_to({x, y}); }
        void line_to(double x, double y) { b.line_to({x, y}); }
        void curve_to(double x1, double y1, double x2, double y2, double x3, double y3) {
            b.curve_to({x1, y1}, {x2, y2}, {x3, y3});
        }
        void close() { b.close(); }
    } sink{builder};
    trace_rounded_rect(sink, x, y, w, h, radius, radius);
    return geometry;
}

// The view borrows the vector's storage and is valid only while `data` is neither changed nor
// destroyed. The const_cast is there because cairo_path_t holds a non-const pointer.
cairo_path_t PathGeometry::view() const {
    cairo_path_t path;
    path.status = CAIRO_STATUS_SUCCESS;
    path.data = const_cast<cairo_path_data_t*>(data.data());
    path.num_data = static_cast<int>(data.size());
    return path;
}

// Hashes the fill flag and each segment's kind and values, so equal segment lists hash equally. A
// Close contributes only its kind. The cache still compares the full key to settle collisions.
std::uint64_t path_geometry_hash(bool fill, std::span<const ui::PathSegment> segments) {
    SipHasher13 h;
    h.write_u8(fill ? 1 : 0);
    for (const ui::PathSegment& segment : segments) {
        h.write_u8(static_cast<std::uint8_t>(segment.kind()));
        std::visit(
            [&h](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, ui::PathSegment::MoveTo> ||
                              std::is_same_v<T, ui::PathSegment::LineTo>) {
                    h.write_f32(s.x);
                    h.write_f32(s.y);
                } else if constexpr (std::is_same_v<T, ui::PathSegment::ArcTo>) {
                    h.write_f32(s.x);
                    h.write_f32(s.y);
                    h.write_f32(s.radius);
                    h.write_u8(s.sweep);
                    h.write_u8(s.large_arc);
                } else if constexpr (std::is_same_v<T, ui::PathSegment::CubicTo>) {
                    for (float v : {s.c1x, s.c1y, s.c2x, s.c2y, s.x, s.y}) h.write_f32(v);
                }
            },
            segment.value);
    }
    return h.finish();
}

BuiltPath build_path_geometry(std::span<const ui::PathSegment> segments) {
    BuiltPath built;
    // A non-finite list returns with ok false and no data.
    if (!segments_finite(segments)) return built;
    PathBuilder builder(built.geometry);
    bool open = false, closed = false;
    for (const ui::PathSegment& segment : segments) {
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, ui::PathSegment::MoveTo>) {
                    // A Close is applied only when the next figure starts or the list ends. Until
                    // then, later segments keep extending the same figure.
                    if (open && closed) builder.close();
                    builder.move_to({s.x, s.y});
                    open = true;
                    closed = false;
                } else if constexpr (std::is_same_v<T, ui::PathSegment::LineTo>) {
                    // Drawing segments before the first MoveTo have no starting point and are
                    // dropped.
                    if (open) builder.line_to({s.x, s.y});
                } else if constexpr (std::is_same_v<T, ui::PathSegment::ArcTo>) {
                    if (open) builder.arc_to({s.x, s.y}, s.radius, s.sweep != 0, s.large_arc != 0);
                } else if constexpr (std::is_same_v<T, ui::PathSegment::CubicTo>) {
                    if (open) builder.curve_to({s.c1x, s.c1y}, {s.c2x, s.c2y}, {s.x, s.y});
                } else {
                    // The figure stays open and is closed when it ends, so later lines still join it.
                    closed = true;
                }
            },
            segment.value);
    }
    if (open && closed) builder.close();
    // Succeeds even when no data was made; such an empty geometry is still cached, and draw_path
    // returns on it.
    built.ok = true;
    return built;
}

namespace {

// Appends the figures of a filled path that can touch the context's clip. A figure's winding reaches
// no point outside the box of its points (a Bézier curve stays within its control points), so
// leaving out the figures whose box lies outside the clip changes no pixel within it; a partial
// redraw (a playhead moving over a waveform of a thousand bars) then fills a handful of figures
// instead of all. Paths of few figures are appended whole.
void append_fill_within_clip(cairo_t* cr, const PathGeometry& geometry, const cairo_path_t& whole) {
    constexpr int kFewFigures = 16;
    const std::vector<cairo_path_data_t>& data = geometry.data;
    // Paths that do not begin with a move are appended whole too, since figures are split at
    // moves.
    if (geometry.figures < kFewFigures || data.empty() || data[0].header.type != CAIRO_PATH_MOVE_TO) {
        cairo_append_path(cr, &whole);
        return;
    }
    double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
    // Clip extents are in user coordinates. They are widened by one unit on each side so that
    // antialiased edges just outside the clip are kept.
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    cx0 -= 1, cy0 -= 1, cx1 += 1, cy1 += 1;
    std::vector<cairo_path_data_t> kept;
    std::size_t start = 0;
    // An inverted box, so the first point of a figure sets it.
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    const auto close_figure = [&](std::size_t end) {
        // A figure is dropped only when its box lies wholly left, right, above or below the clip;
        // a figure with no data is never kept.
        if (end > start && !(x1 < cx0 || x0 > cx1 || y1 < cy0 || y0 > cy1))
            kept.insert(kept.end(), data.begin() + static_cast<std::ptrdiff_t>(start),
                        data.begin() + static_cast<std::ptrdiff_t>(end));
        start = end;
        x0 = y0 = INFINITY, x1 = y1 = -INFINITY;
    };
    // Steps by each header's length. The max makes a zero length still advance, so the loop cannot
    // stall.
    for (std::size_t i = 0; i < data.size(); i += static_cast<std::size_t>(std::max(data[i].header.length, 1))) {
        const cairo_path_data_t& header = data[i];
        // A move starts a new figure, so the one before it ends here.
        if (header.header.type == CAIRO_PATH_MOVE_TO && i > start) close_figure(i);
        // Stops at the end of the data even if a header claims more points.
        for (int k = 1; k < header.header.length && i + static_cast<std::size_t>(k) < data.size(); ++k) {
            const auto& point = data[i + static_cast<std::size_t>(k)].point;
            x0 = std::min(x0, point.x), y0 = std::min(y0, point.y);
            x1 = std::max(x1, point.x), y1 = std::max(y1, point.y);
        }
    }
    // Ends the last figure, which no following move closes.
    close_figure(data.size());
    // When no figure touches the clip nothing is appended, and the fill paints nothing.
    if (kept.empty()) return;
    const cairo_path_t within{CAIRO_STATUS_SUCCESS, kept.data(), static_cast<int>(kept.size())};
    cairo_append_path(cr, &within);
}

}  // namespace

void draw_path(Renderer& renderer, cairo_t* cr, const ui::DrawCommand::Path& path) {
    const bool fill = path.fill.has_value();
    const std::uint64_t hash = path_geometry_hash(fill, path.segments);
    GeometryKey key{fill, path.segments};
    // The hash picks the bucket and the key, holding the fill flag and segments, confirms the
    // match.
    const PathGeometry* geometry = renderer.geometry_cache.find(hash, key);
    if (geometry == nullptr) {
        BuiltPath built = build_path_geometry(path.segments);
        // A rejected list is not cached, so it is rebuilt and rejected on every draw.
        if (!built.ok) return;
        geometry = &renderer.geometry_cache.insert(hash, std::move(key), std::move(built.geometry));
    }
    if (geometry->data.empty()) return;

    const cairo_path_t view = geometry->view();
    if (fill) {
        // Clears any leftover path so that only this geometry is filled.
        cairo_new_path(cr);
        append_fill_within_clip(cr, *geometry, view);
        set_colour(cr, *path.fill);
        // Under the winding rule, overlapping figures fill together, and a hole needs the opposite
        // direction.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_fill(cr);
    }
    const ui::Stroke& stroke = path.stroke;
    // A stroke of non-finite, zero or negative width draws nothing.
    if (stroke.kind != ui::StrokeKind::none && std::isfinite(stroke.width) && stroke.width > 0) {
        cairo_new_path(cr);
        // The stroke uses the whole path, not the clip-trimmed one the fill used.
        cairo_append_path(cr, &view);
        apply_stroke_style(
            cr, dashes_within_reason(get_or_create_stroke_style(renderer, stroke), geometry->length));
        set_colour(cr, stroke.colour);
        cairo_set_line_width(cr, stroke.width);
        cairo_stroke(cr);
    }
}

}  // namespace kestrune::render
