#pragma once
// A compact gauge of how sure the analysis is of one reading: its name with the confidence level in
// words, a thin bar filled to the share of time windows that agreed, a caption with the counts, and
// one hover-only region with a tooltip. Without a confidence it shows the name, "—" and an empty
// track, and nothing is hoverable.
#include <cstdint>
#include <string_view>

#include "engine/records.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

// The height a confidence line fills: a 12-DIP row, 3, the 4-DIP bar, 3, a 10-DIP caption.
float confidence_line_height(ui::TextMeasure& measure);

// Draws the line in rect; rect.h is used for the hit region only. `index` tells the lines of one
// view apart in the animation store; the bar grows from 0 again whenever the counts change.
void draw_confidence_line(ui::Ui& ui, const ui::RectF& rect, std::string_view label,
                          const Confidence* confidence, std::uint8_t index);

}  // namespace kestrune::views
