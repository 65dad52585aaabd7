// Small recording helpers the views share.
#include "views/paint.hpp"

#include <cstdio>

namespace kestrune::views {

// Records nothing for an empty text or a colour that does not show; the box is not checked, so an
// empty box still records.
void put_text(ui::Ui& ui, const RectF& box, std::string text, const Rgba& colour, const TextStyle& style,
              TextAlign align, VerticalAlign valign, bool underline) {
    if (text.empty() || !visible(colour)) return;
    ui::push_text(ui.draw_list, box, std::move(text), colour, style, align, valign, false, underline);
}

}  // namespace kestrune::views
