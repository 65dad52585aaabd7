#pragma once
// Small helpers that keep command values from putting a cairo context into an error state.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "render/renderer.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render {

// A colour component clamped to [0, 1], NaN as 0.
inline double unit_value(float v) {
    return std::isnan(v) ? 0.0 : std::clamp(static_cast<double>(v), 0.0, 1.0);
}

inline void set_colour(cairo_t* cr, ui::Rgba c) {
    cairo_set_source_rgba(cr, unit_value(c.r), unit_value(c.g), unit_value(c.b), unit_value(c.a));
}

inline bool finite_all(std::initializer_list<float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Sets caps, joins and dashes: a style gives round caps and joins (and its dashes); without one
// the outline is plain, with flat caps and mitred joins.
inline void apply_stroke_style(cairo_t* cr, const std::optional<StrokeStyle>& style) {
    cairo_set_miter_limit(cr, 10.0);
    if (!style) {
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        cairo_set_dash(cr, nullptr, 0, 0);
        return;
    }
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    if (style->dashed) {
        const double dashes[2] = {style->dash, style->gap};
        cairo_set_dash(cr, dashes, 2, style->offset);
    } else {
        cairo_set_dash(cr, nullptr, 0, 0);
    }
}

// A dash pattern so fine that an outline of `outline_length` DIPs would be cut into more than
// 100,000 dashes is drawn as a solid outline of the same caps and joins: it looks the same, and
// cutting it would stall the frame.
inline std::optional<StrokeStyle> dashes_within_reason(std::optional<StrokeStyle> style,
                                                       double outline_length) {
    if (style && style->dashed && !(outline_length / (style->dash + style->gap) <= 100000.0))
        style->dashed = false;
    return style;
}

}  // namespace kestrune::render
