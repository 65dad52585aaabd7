#pragma once
// Text that never spills out of the space a view gives it. The fitting is done here with the frame
// context's measurer, so the Text commands recorded below never ask the renderer for its own
// ellipsis: a line cut at the end, a line cut in the middle (file names, whose start and end both
// matter), and a wrapped paragraph that reports its height so the caller can place what follows.
//
// Texts are UTF-8 and are cut by characters (Unicode scalar values), never inside one; a candidate
// fits when its measured width is at most the available width. Nothing is recorded for an empty
// result, a colour whose alpha is 0.001 or less, or a box without width or height.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"
#include "ui/text_measure.hpp"

namespace kestrune::ui {

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// The text's characters in order; each invalid UTF-8 sequence counts as one U+FFFD.
std::vector<char32_t> utf8_to_code_points(std::string_view text);

// The text without its trailing characters of the Unicode White_Space property.
std::string_view trim_end_white_space(std::string_view text);

// All characters when `keep` is at least their count; else the first keep - keep/2 characters,
// "…" and the last keep/2 (so keep 0 gives "…" alone).
std::string middle_ellipsis(std::span<const char32_t> characters, std::size_t keep);

// The text itself when it fits `width`; else its longest fitting start, without trailing white
// space, followed by "…" — which may be "…" alone even when that does not fit. An empty text
// stays empty.
std::string fit_text_end(TextMeasure& measurer, std::string_view text, const TextStyle& style, float width);

// The text with each line break (LF, CR, VT, FF, U+0085, U+2028, U+2029) as a space: a name that
// holds one is still drawn on its one line.
std::string one_line(std::string_view text);

// One line in `rect`, vertically centred and aligned by `align`, cut at the end to fit rect.w.
void draw_text_line(Ui& ui, const RectF& rect, std::string_view text, const TextStyle& style,
                    const Rgba& colour, TextAlign align);

// One line in `rect`, start-aligned and vertically centred, shortened in the middle to fit rect.w.
// Line breaks in either are drawn as spaces.
void draw_text_fit_middle(Ui& ui, const RectF& rect, std::string_view text, const TextStyle& style,
                          const Rgba& colour);

// A block wrapped at `width` with its top-left corner at (x, y), drawn in a box 2 DIPs taller than
// the text so descenders are not clipped. Returns the measured height (without the 2 DIPs), also
// when nothing was recorded.
float draw_paragraph(Ui& ui, float x, float y, float width, std::string_view text, const TextStyle& style,
                     const Rgba& colour, TextAlign align);

}  // namespace kestrune::ui
