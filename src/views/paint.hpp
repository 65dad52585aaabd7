#pragma once
// Small recording helpers the views share: colours by palette slot with another alpha, blends,
// text styles, and the two commands views record most (a filled rounded rectangle, a text) with the
// views' rule applied: nothing is recorded for a colour whose alpha is 0.001 or less, a rectangle
// without width or height, or an empty text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/numeric.hpp"
#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"
#include "ui/widget_draw.hpp"

namespace kestrune::views {

using ui::RectF;
using ui::Rgba;
using ui::Slot;
using ui::TextAlign;
using ui::TextStyle;
using ui::VerticalAlign;

// The toolkit's own: a colour with another alpha, and a filled rounded rectangle without outline.
using ui::fill_rect;
using ui::with_alpha;

// The toolkit's visibility rule for a colour (false for a NaN alpha).
inline bool visible(const Rgba& c) { return ui::visible_colour(c); }

// `a` moved toward `b` by t, all four channels.
inline Rgba mix(const Rgba& a, const Rgba& b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// A row index at or before the first row of a list, rows `stride` apart from 0, whose top lies at
// `from` or below: one row early, so that float rounding never skips a row that shows. 0 for a
// `from` at or above 0 (or NaN).
inline std::size_t first_row_near(float from, float stride) {
    if (!(from > 0) || !(stride > 0)) return 0;
    const float rows = std::floor(from / stride);
    if (!(rows >= 1)) return 0;
    if (rows >= 1e15f) return static_cast<std::size_t>(1e15);
    return static_cast<std::size_t>(rows) - 1;
}

// The palette colour of `slot` in this frame.
inline const Rgba& slot(const ui::Ui& ui, Slot index) { return ui.palette[index]; }

// A Text-family style; the weight is a step (font weight 400 + 100 x step).
inline TextStyle text_style(float size, std::uint8_t weight_step, bool tabular = false, float spacing = 0) {
    return TextStyle{.size = size,
                     .letter_spacing = spacing,
                     .weight = weight_step,
                     .family = ui::FontFamily::text,
                     .tabular = tabular};
}

// One Text command without wrapping or ellipsis. The box may be empty: a text is recorded whenever
// it is not empty and its colour shows, so a squeezed layout still says what it holds.
void put_text(ui::Ui& ui, const RectF& box, std::string text, const Rgba& colour, const TextStyle& style,
              TextAlign align, VerticalAlign valign, bool underline = false);

// Fixed notation with exact decimal rounding, ASCII "-" for negatives.
inline std::string fixed_decimals(double value, int decimals) { return fixed_text(value, decimals); }

}  // namespace kestrune::views
