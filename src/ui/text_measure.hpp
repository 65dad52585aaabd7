#pragma once
// The text-measuring interface every frame context holds: views and widgets ask it for a text's
// size before they record it (to fit a label, cut it with an ellipsis, place a caret, size a
// paragraph). Free of any drawing library, so the UI toolkit can hold it.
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
