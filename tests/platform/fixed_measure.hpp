#pragma once
// Text measured without fonts for the popup-menu tests: every byte 7 DIPs wide, lines 16 high,
// enough for the layout's arithmetic.
#include <string_view>

#include "ui/text_measure.hpp"

namespace kestrune::testing {

class FixedMeasure final : public ui::TextMeasure {
   public:
    ui::TextMetrics measure_text_layout(std::string_view text, const ui::TextStyle&, bool, float) override {
        return {7.0f * static_cast<float>(text.size()), 16, 12, 1};
    }
    float text_width(std::string_view text, const ui::TextStyle&) override {
        return 7.0f * static_cast<float>(text.size());
    }
    float line_height(const ui::TextStyle&) override { return 16; }
};

}  // namespace kestrune::testing
