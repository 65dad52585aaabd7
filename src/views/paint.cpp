#include "views/paint.hpp"

#include <cstdio>

namespace kestrune::views {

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

}  // namespace kestrune::views
