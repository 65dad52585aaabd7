#pragma once
// A text measurer for toolkit tests whose widths are known exactly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "ui/text_draw.hpp"
#include "ui/text_measure.hpp"

namespace kestrune::ui {

// Widths a test can add up by hand: a space 4 DIPs, the ellipsis 6, every other character 10;
// a wrapped layout has one 16-DIP line per started max_width of text (an empty one line).
class FakeMeasure final : public TextMeasure {
   public:
    int width_calls = 0;
    std::size_t longest = 0;  // the most characters of one text measured
    bool last_wrap = false;
    float last_max_width = 0;

    static float width_of(std::string_view text) {
        float w = 0;
        for (const char32_t c : utf8_to_code_points(text))
            w += c == U' ' ? 4.0f : c == U'\u2026' ? 6.0f : c == U'\u0301' ? 0.0f : 10.0f;
        return w;
    }
    TextMetrics measure_text_layout(std::string_view text, const TextStyle&, bool wrap,
                                    float max_width) override {
        last_wrap = wrap;
        last_max_width = max_width;
        note(text);
        const float w = width_of(text);
        const float lines = std::max(1.0f, std::ceil(w / max_width));
        return {.width = std::min(w, max_width),
                .height = 16 * lines,
                .baseline = 12,
                .line_count = static_cast<std::uint32_t>(lines)};
    }
    float text_width(std::string_view text, const TextStyle&) override {
        ++width_calls;
        note(text);
        return width_of(text);
    }
    void note(std::string_view text) { longest = std::max(longest, utf8_to_code_points(text).size()); }
    float line_height(const TextStyle&) override { return 16; }
};

}  // namespace kestrune::ui
