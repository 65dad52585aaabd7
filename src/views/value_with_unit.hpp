#pragma once
// The large number of a reading card with its unit after it ("LUFS", "dBTP", "BPM"): the pair is
// centred in its box and scaled down together when it does not fit, never below the caller's
// minimum scale (the unit never below 9 DIP). A pair too wide even then overflows both sides
// equally; nothing is clipped or shortened. Records Text commands only.
#include <optional>
#include <string_view>

#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

struct UnitText {
    std::string_view text;
    ui::Rgba colour;
};

// Value 28 DIP semibold with tabular figures, unit 12 DIP medium, 4 DIP apart, the unit on the
// value's baseline; both top-aligned in boxes 2 DIP wider than their text.
void draw_value_with_unit(ui::Ui& ui, const ui::RectF& box, std::string_view value,
                          std::optional<UnitText> unit, const ui::Rgba& value_colour, float min_scale);

}  // namespace kestrune::views
