#pragma once
// Small recording steps the toolkit's widgets share: colour mixing, rectangles and ellipses that
// obey the drawing rules every widget follows, and the layers that scale or fade a group.
//
// The rules: nothing is recorded for a colour whose alpha is 0.001 or less, for a shape without
// width or height, or for an empty text. Each check is written so that NaN fails it too.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::ui {

// a blended toward b by t, all four channels; t is not clamped. Written as a (1 - t) + b t so that
// t = 0 gives a and t = 1 gives b exactly.
constexpr Rgba mix_rgba(const Rgba& a, const Rgba& b, float t) {
    const float u = 1 - t;
    return {a.r * u + b.r * t, a.g * u + b.g * t, a.b * u + b.b * t, a.a * u + b.a * t};
}

constexpr Rgba with_alpha(Rgba c, float alpha) {
    c.a = alpha;
    return c;
}

constexpr float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

inline bool visible_colour(const Rgba& c) { return c.a > 0.001f; }
inline bool has_area(float w, float h) { return w > 0 && h > 0; }

// The rectangle moved half a DIP inwards on every side, for a 1-DIP outline that stays inside it;
// the corner radius shrinks with it. Width, height and radius never go below 0.
struct InsetRect {
    RectF rect;
    float radius = 0;
};
inline InsetRect inset_half(const RectF& r, float radius) {
    return {{r.x + 0.5f, r.y + 0.5f, std::max(r.w - 1, 0.0f), std::max(r.h - 1, 0.0f)},
            std::max(radius - 0.5f, 0.0f)};
}

inline void fill_rect(Ui& ui, const RectF& r, float radius, const Rgba& fill) {
    if (!visible_colour(fill) || !has_area(r.w, r.h)) return;
    ui.draw_list.emplace_back(DrawCommand::Rect{
        .x = r.x, .y = r.y, .w = r.w, .h = r.h, .radius = radius, .stroke = Stroke{}, .fill = fill});
}

// A solid outline of `width` DIPs, no fill.
inline void stroke_rect(Ui& ui, const RectF& r, float radius, float width, const Rgba& colour) {
    if (!visible_colour(colour) || !has_area(r.w, r.h)) return;
    ui.draw_list.emplace_back(
        DrawCommand::Rect{.x = r.x,
                          .y = r.y,
                          .w = r.w,
                          .h = r.h,
                          .radius = radius,
                          .stroke = Stroke{.kind = StrokeKind::solid, .colour = colour, .width = width},
                          .fill = std::nullopt});
}

inline void fill_ellipse(Ui& ui, const RectF& r, const Rgba& fill) {
    if (!visible_colour(fill) || !has_area(r.w, r.h)) return;
    ui.draw_list.emplace_back(
        DrawCommand::Ellipse{.x = r.x, .y = r.y, .w = r.w, .h = r.h, .stroke = Stroke{}, .fill = fill});
}

inline void stroke_ellipse(Ui& ui, const RectF& r, float width, const Rgba& colour) {
    if (!visible_colour(colour) || !has_area(r.w, r.h)) return;
    ui.draw_list.emplace_back(
        DrawCommand::Ellipse{.x = r.x,
                             .y = r.y,
                             .w = r.w,
                             .h = r.h,
                             .stroke = Stroke{.kind = StrokeKind::solid, .colour = colour, .width = width},
                             .fill = std::nullopt});
}

// A soft shadow of the rounded rectangle, `dy` DIPs below it; a knockout shadow shows only outside
// the rectangle, for a shape drawn over it that lets the shadow through.
inline void record_shadow(Ui& ui, bool knockout, const RectF& r, float radius, float dy, float blur,
                          const Rgba& colour) {
    if (!visible_colour(colour) || !has_area(r.w, r.h)) return;
    ui.draw_list.emplace_back(DrawCommand::Shadow{.knockout = knockout,
                                                  .x = r.x,
                                                  .y = r.y,
                                                  .w = r.w,
                                                  .h = r.h,
                                                  .radius = radius,
                                                  .dx = 0,
                                                  .dy = dy,
                                                  .spread = 0,
                                                  .blur = blur,
                                                  .colour = colour});
}

// Appends one Text command as given, with no check: the callers apply their own rules first.
inline void push_text(DrawList& list, const RectF& box, std::string text, const Rgba& colour,
                      const TextStyle& style, TextAlign align, VerticalAlign valign, bool wrap = false,
                      bool underline = false) {
    DrawCommand::Text t;
    t.x = box.x;
    t.y = box.y;
    t.w = box.w;
    t.h = box.h;
    t.text = std::move(text);
    t.colour = colour;
    t.style = style;
    t.wrap = wrap;
    t.underline = underline;
    t.align = align;
    t.valign = valign;
    list.emplace_back(std::move(t));
}

// One line of text in its box: no wrap, no ellipsis.
inline void record_label(Ui& ui, const RectF& box, std::string_view text, const TextStyle& style,
                         const Rgba& colour, TextAlign align, bool underline = false) {
    if (text.empty() || !visible_colour(colour) || !has_area(box.w, box.h)) return;
    push_text(ui.draw_list, box, std::string(text), colour, style, align, VerticalAlign::middle, false,
              underline);
}

// Opens a layer that scales its content by s about (cx, cy); the caller closes it with pop_layer.
inline void push_scale(Ui& ui, float s, float cx, float cy) {
    ui.draw_list.emplace_back(DrawCommand::PushLayer{
        .clip = std::nullopt,
        .transform =
            Transform{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s, .dx = (1 - s) * cx, .dy = (1 - s) * cy},
        .opacity = 1});
}

// Opens a layer that fades its content as one group.
inline void push_opacity(Ui& ui, float opacity) {
    ui.draw_list.emplace_back(
        DrawCommand::PushLayer{.clip = std::nullopt, .transform = std::nullopt, .opacity = opacity});
}

// Opens a layer the renderer keeps as an image while its content stays the same: for a card or a
// panel that holds still while the rest of the window changes. The caller closes it with pop_layer.
inline void push_kept(Ui& ui) {
    ui.draw_list.emplace_back(
        DrawCommand::PushLayer{.clip = std::nullopt, .transform = std::nullopt, .opacity = 1, .keep = true});
}

inline void pop_layer(Ui& ui) { ui.draw_list.emplace_back(DrawCommand::PopLayer{}); }

}  // namespace kestrune::ui
