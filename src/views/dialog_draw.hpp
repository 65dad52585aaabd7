#pragma once
// Recording helpers the dialogs share: the dialog title, plain texts and filled rectangles, each
// recorded only when its colour shows (alpha above 0.001) and, for rectangles, when it has a width
// and a height.
#include <string_view>

#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views::dialog_draw {

inline bool shows(const ui::Rgba& c) { return c.a > 0.001f; }
inline ui::Rgba with_alpha(const ui::Rgba& c, float a) { return {c.r, c.g, c.b, a}; }

inline ui::TextStyle style(float size, std::uint8_t weight_step, bool tabular = false) {
    return ui::TextStyle{.size = size, .weight = weight_step, .tabular = tabular};
}

// One line, no wrap, no ellipsis, vertically centred.
inline void text(ui::Ui& ui, const ui::RectF& box, std::string_view s, const ui::Rgba& colour,
                 const ui::TextStyle& st, ui::TextAlign align = ui::TextAlign::start) {
    if (!shows(colour) || s.empty()) return;
    ui.draw_list.emplace_back(ui::DrawCommand::Text{.x = box.x,
                                                    .y = box.y,
                                                    .w = box.w,
                                                    .h = box.h,
                                                    .text = std::string(s),
                                                    .colour = colour,
                                                    .style = st,
                                                    .align = align,
                                                    .valign = ui::VerticalAlign::middle});
}

// A dialog's title: 17 DIPs at weight 600 in the primary text colour.
inline void title(ui::Ui& ui, const ui::RectF& box, std::string_view s) {
    text(ui, box, s, ui.palette[ui::Slot::primary_text], style(17, 2));
}

inline void fill_rect(ui::Ui& ui, const ui::RectF& r, float radius, const ui::Rgba& fill) {
    if (!shows(fill) || !(r.w > 0) || !(r.h > 0)) return;
    ui::DrawCommand::Rect rect;
    rect.x = r.x;
    rect.y = r.y;
    rect.w = r.w;
    rect.h = r.h;
    rect.radius = radius;
    rect.fill = fill;
    ui.draw_list.emplace_back(rect);
}

}  // namespace kestrune::views::dialog_draw
