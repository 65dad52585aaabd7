#pragma once
// Path geometries: a Path command's segments turned into a cairo path once and kept in the
// renderer's two-generation geometry cache while consecutive frames draw it.
#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "ui/draw_list.hpp"

namespace kestrune::render {

struct Renderer;

// A built path in the form cairo_append_path takes, with coordinates in the command's own space.
// Arcs are already cubic Bézier curves (at most a quarter turn each).
struct PathGeometry {
    std::vector<cairo_path_data_t> data;
    int figures = 0;    // figures begun by a MoveTo
    double length = 0;  // an upper bound of the outline's length, DIPs

    // A cairo_path_t view of `data`, valid while the geometry lives and is not changed.
    cairo_path_t view() const;
};

// The cache key: the fill flag (a filled path and an outline never share a geometry) and the
// segments, compared with path_segments_eq.
struct GeometryKey {
    bool fill = false;
    std::vector<ui::PathSegment> segments;
    bool operator==(const GeometryKey& o) const {
        return fill == o.fill && ui::path_segments_eq(segments, o.segments);
    }
};

// SipHash-1-3 (keys 0) of the fill byte and, per segment, its kind byte and the bit patterns of its
// fields; the number of segments is not hashed.
std::uint64_t path_geometry_hash(bool fill, std::span<const ui::PathSegment> segments);

// Builds the figures of `segments`: MoveTo ends the open figure (closed when a Close came since it
// began) and begins a new one; LineTo, ArcTo and CubicTo before the first MoveTo are ignored. An
// ArcTo is converted from endpoint to centre form as SVG does (radius scaled up when too small to
// reach the end point, a straight line for radius 0, nothing when it ends where it starts).
// Segments holding a non-finite number give no geometry (std::nullopt in spirit: `ok` false).
struct BuiltPath {
    bool ok = false;
    PathGeometry geometry;
};
BuiltPath build_path_geometry(std::span<const ui::PathSegment> segments);

// Traces a rectangle with quarter-ellipse corners of radii rx and ry (each at most half its side)
// into `sink`, which offers move_to, line_to, curve_to and close. A rectangle of negative size is
// traced as its mirror image.
template <class Sink>
void trace_rounded_rect(Sink& sink, double x, double y, double w, double h, double rx, double ry) {
    constexpr double kKappa = 0.5522847498307936;  // control distance of a quarter circle, per radius
    if (w < 0) x += w, w = -w;
    if (h < 0) y += h, h = -h;
    rx = std::min(std::max(rx, 0.0), w / 2);
    ry = std::min(std::max(ry, 0.0), h / 2);
    const double kx = kKappa * rx, ky = kKappa * ry;
    const double r = x + w, b = y + h;
    sink.move_to(x + rx, y);
    sink.line_to(r - rx, y);
    sink.curve_to(r - rx + kx, y, r, y + ry - ky, r, y + ry);
    sink.line_to(r, b - ry);
    sink.curve_to(r, b - ry + ky, r - rx + kx, b, r - rx, b);
    sink.line_to(x + rx, b);
    sink.curve_to(x + rx - kx, b, x, b - ry + ky, x, b - ry);
    sink.line_to(x, y + ry);
    sink.curve_to(x, y + ry - ky, x + rx - kx, y, x + rx, y);
    sink.close();
}

// The same outline as a geometry (the rounded masks of layer clips).
PathGeometry rounded_rect_geometry(double x, double y, double w, double h, double radius);

// Draws one Path command on `cr`: the geometry from the renderer's cache (built on a miss), filled
// with the non-zero winding rule, then outlined with the stroke's style.
void draw_path(Renderer& renderer, cairo_t* cr, const ui::DrawCommand::Path& path);

}  // namespace kestrune::render
