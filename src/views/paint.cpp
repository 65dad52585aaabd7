#include "views/paint.hpp"

#include <cstdio>

namespace kestrune::views {

void fill_rect(ui::Ui& ui, const RectF& r, float radius, const Rgba& fill) {
    if (!visible(fill) || !(r.w > 0) || !(r.h > 0)) return;
    ui.draw_list.emplace_back(ui::DrawCommand::Rect{
        .x = r.x, .y = r.y, .w = r.w, .h = r.h, .radius = radius, .stroke = {}, .fill = fill});
}

void put_text(ui::Ui& ui, const RectF& box, std::string text, const Rgba& colour, const TextStyle& style,
              TextAlign align, VerticalAlign valign, bool underline) {
    if (text.empty() || !visible(colour)) return;
    ui::DrawCommand::Text t;
    t.x = box.x;
    t.y = box.y;
    t.w = box.w;
    t.h = box.h;
    t.text = std::move(text);
    t.colour = colour;
    t.style = style;
    t.underline = underline;
    t.align = align;
    t.valign = valign;
    ui.draw_list.emplace_back(std::move(t));
}

std::string fixed_decimals(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace kestrune::views
