// A reading card's large number with its unit, scaled together to fit.
#include "views/value_with_unit.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include "views/paint.hpp"

namespace kestrune::views {

namespace {
// Sizes in DIP at scale 1. The unit's floor keeps it readable even when the value shrinks further
// than the unit would.
constexpr float kValueSize = 28, kUnitSize = 12, kMinUnitSize = 9;
constexpr float kUnitGap = 4;
}  // namespace

void draw_value_with_unit(ui::Ui& ui, const RectF& box, std::string_view value, std::optional<UnitText> unit,
                          const Rgba& value_colour, float min_scale) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    ui::TextMeasure& m = *ui.text_measure;
    TextStyle value_style = text_style(kValueSize, 2, true);
    TextStyle unit_style = text_style(kUnitSize, 1);

    float natural = m.text_width(value, value_style);
    if (unit) natural += m.text_width(unit->text, unit_style) + kUnitGap;
    // The pair shrinks only when its natural width is over the box. Example: natural 125 in a
    // 100-wide box gives s = 0.8, so value 22.4 and unit max(9.6, 9) = 9.6. With min_scale 0.9 it
    // stays at 0.9 and overflows.
    if (natural > box.w) {
        float s = box.w / natural;
        if (!(s >= min_scale)) s = min_scale;  // also a NaN ratio
        value_style.size = kValueSize * s;
        unit_style.size = std::max(kUnitSize * s, kMinUnitSize);
    }

    // Both widths are measured again at the chosen sizes, not scaled, so the centring uses the
    // width the text will take.
    const float vw = m.text_width(value, value_style);
    const float uw = unit ? m.text_width(unit->text, unit_style) + kUnitGap : 0;
    // Centres the pair as one block. When it is wider than the box, x0 falls left of box.x by half
    // the excess.
    const float x0 = box.x + box.w / 2 - (vw + uw) / 2;
    const ui::TextMetrics vm = m.measure_text_layout(value, value_style, false, 0);
    const float vy = box.y + (box.h - vm.height) / 2;
    put_text(ui, {x0, vy, vw + 2, vm.height}, std::string(value), value_colour, value_style, TextAlign::start,
             VerticalAlign::top);
    if (!unit) return;
    const ui::TextMetrics um = m.measure_text_layout(unit->text, unit_style, false, 0);
    const float u = m.text_width(unit->text, unit_style);
    // Lines the baselines up. The unit's top is vy + vm.baseline − um.baseline, so with baselines
    // 26 and 11 it sits 15 DIP below the value's top.
    put_text(ui, {x0 + vw + kUnitGap, vy + vm.baseline - um.baseline, u + 2, um.height},
             std::string(unit->text), unit->colour, unit_style, TextAlign::start, VerticalAlign::top);
}

}  // namespace kestrune::views
