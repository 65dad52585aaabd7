/*
 * Records a clickable text label in the link colour, with pressed and hovered looks, plus a
 * hand-cursor hit region slightly larger than the text.
 */
#include "views/toolkit_standins.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

#include "views/paint.hpp"

namespace kestrune::views {

float text_link(ui::Ui& ui, float x, float y, const ui::WidgetId& id, std::string_view label,
                const TextStyle& style) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    const float width = ui.text_measure->text_width(label, style);
    const float lh = ui.text_measure->line_height(style);
    const bool hovered = ui::is_hovered(ui, id);
    const Rgba link = slot(ui, 35);
    Rgba colour = link;
    // Pressed takes 70% of the link's alpha; hovered moves each channel a quarter of the way to 1
    // on a dark palette (0.4 becomes 0.55) and uses palette slot 32 on a light one.
    if (ui::is_pressed(ui, id)) {
        colour = with_alpha(link, std::min(0.7f * link.a, 1.0f));
    } else if (hovered) {
        colour = ui.palette.dark ? Rgba{link.r + 0.25f * (1 - link.r), link.g + 0.25f * (1 - link.g),
                                        link.b + 0.25f * (1 - link.b), link.a}
                                 : slot(ui, 32);
    }
    // The text box is centred on y and 1 DIP wider on each side; the hovered flag goes through to
    // put_text.
    put_text(ui, {x - 1, y - lh / 2, std::max(width + 2, 0.0f), std::max(lh, 0.0f)}, std::string(label),
             colour, style, TextAlign::centre, VerticalAlign::middle, hovered);
    ui::add_hit_region(ui, {x - 2, y - lh / 2 - 2, std::max(width + 4, 0.0f), std::max(lh + 4, 0.0f)}, id,
                       ui::CursorShape::Hand);
    return width;
}

}  // namespace kestrune::views
