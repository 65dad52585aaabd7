#pragma once
// The text-measuring interface every frame context holds: views and widgets ask it for a text's
// size before they record it (to fit a label, cut it with an ellipsis, place a caret, size a
// paragraph). Free of any drawing library, so the UI toolkit can hold it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/draw_list.hpp"

namespace kestrune::ui {

// A measured text, in DIPs.
struct TextMetrics {
    float width = 0;
    float height = 0;
    float baseline = 0;  // from the top of the first line to its baseline
    std::uint32_t line_count = 0;
    bool operator==(const TextMetrics&) const = default;
};

// How much of a text can ever be seen. A name of megabytes must not be shaped whole on the UI
// thread: what reaches the layout is cut to these bounds first, far beyond what any line shows, so
// that an ordinary text, its width and its ellipsis stay exactly as they were.
//
// No glyph a line is set with advances less than this part of the font size (the narrowest, "i" or
// a thin space, take about a quarter em), so a line `w` DIPs wide shows fewer than
// w / (size x kMinAdvanceEm) characters. Marks of zero width drawn over a neighbour are the one
// exception, and lose only what lies beyond that count.
inline constexpr float kMinAdvanceEm = 1.0f / 32.0f;
// At most this many characters of any text are laid out, whatever its box: at the smallest font a
// line of them is wider than any screen.
inline constexpr std::size_t kMaxLaidOutCharacters = std::size_t{1} << 15;

// The most characters a line `width` DIPs wide can show in `style` (at most kMaxLaidOutCharacters;
// that many for a width or style that sets no bound).
std::size_t visible_characters(const TextStyle& style, float width);

// The text's first `count` characters (code points; an invalid byte counts as one) and its last
// `count`, each the whole text when it has no more; cut only between characters.
std::string_view first_characters(std::string_view text, std::size_t count);
std::string_view last_characters(std::string_view text, std::size_t count);

class TextMeasure {
   public:
    virtual ~TextMeasure() = default;
    // With `wrap`, the text is broken into lines at `max_width` and its width leaves out each
    // line's trailing white space; without, it is one unbounded line whose trailing spaces count.
    // A text that cannot be laid out measures all zeros.
    virtual TextMetrics measure_text_layout(std::string_view text, const TextStyle& style, bool wrap,
                                            float max_width) = 0;
    // The width of the text as one unwrapped line.
    virtual float text_width(std::string_view text, const TextStyle& style) = 0;
    // The height of one line of the style (measured on "Ag").
    virtual float line_height(const TextStyle& style) = 0;
};

}  // namespace kestrune::ui
