#include "views/toolkit_standins.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <string>

#include "ui/icons.hpp"
#include "views/paint.hpp"

namespace kestrune::views {

namespace {

ui::Stroke solid(float width, const Rgba& colour) {
    ui::Stroke s;
    s.kind = ui::StrokeKind::solid;
    s.width = width;
    s.colour = colour;
    return s;
}

RectF inset_half(const RectF& r) {
    return {r.x + 0.5f, r.y + 0.5f, std::max(r.w - 1, 0.0f), std::max(r.h - 1, 0.0f)};
}

void outline_rect(ui::Ui& ui, const RectF& r, float radius, float width, const Rgba& colour) {
    if (!visible(colour) || !(r.w > 0) || !(r.h > 0)) return;
    ui.draw_list.emplace_back(ui::DrawCommand::Rect{.x = r.x,
                                                    .y = r.y,
                                                    .w = r.w,
                                                    .h = r.h,
                                                    .radius = radius,
                                                    .stroke = solid(width, colour),
                                                    .fill = {}});
}

void shadow(ui::Ui& ui, const RectF& r, float radius, float dx, float dy, float blur, const Rgba& colour) {
    if (!visible(colour) || !(r.w > 0) || !(r.h > 0)) return;
    ui.draw_list.emplace_back(ui::DrawCommand::Shadow{.knockout = true,
                                                      .x = r.x,
                                                      .y = r.y,
                                                      .w = r.w,
                                                      .h = r.h,
                                                      .radius = radius,
                                                      .dx = dx,
                                                      .dy = dy,
                                                      .spread = 0,
                                                      .blur = blur,
                                                      .colour = colour});
}

}  // namespace

void draw_surface_edge(ui::Ui& ui, const RectF& rect, float radius, float strength) {
    const bool dark = ui.palette.dark != 0;
    const float inner_radius = std::max(radius - 0.5f, 0.0f);
    const Rgba edge = slot(ui, 12);
    outline_rect(ui, inset_half(rect), inner_radius, 1,
                 with_alpha(edge, std::min(std::max(strength, 0.0f) * edge.a, 1.0f)));
    if (dark)
        outline_rect(ui, {rect.x - 0.25f, rect.y - 0.25f, rect.w + 0.5f, rect.h + 0.5f}, radius + 0.25f, 0.5f,
                     Rgba{0, 0, 0, 0.45f * strength});
    const float k = (dark ? 0.11f : 0.9f) * strength;
    const float c = std::max(radius, 4.0f);
    const auto band = [&](float top, float height, float alpha) {
        ui.draw_list.emplace_back(ui::DrawCommand::PushLayer{
            .clip = ui::LayerClip{rect.x, top, rect.w, height, 0}, .transform = std::nullopt, .opacity = 1});
        outline_rect(ui, inset_half(rect), inner_radius, 1, Rgba{1, 1, 1, std::min(alpha, 1.0f)});
        ui.draw_list.emplace_back(ui::DrawCommand::PopLayer{});
    };
    band(rect.y, c, 0.5f * k);
    band(rect.y + rect.h - c, c, 0.5f * k);
    band(rect.y, 0.45f * c, k);
    band(rect.y + rect.h - 0.45f * c, 0.45f * c, k);
}

void draw_card(ui::Ui& ui, const RectF& rect, float radius) {
    if (ui.palette.dark == 0) {
        const Rgba s = slot(ui, 46);
        shadow(ui, rect, radius, 0, 1, 4, with_alpha(s, std::min(0.22f * s.a, 1.0f)));
    }
    fill_rect(ui, rect, radius, slot(ui, 11));
    draw_surface_edge(ui, rect, radius, 1);
}

float draw_badge(ui::Ui& ui, float x, float y, std::string_view code, std::optional<std::string_view> caption,
                 std::uint8_t tone) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    const TextStyle code_style = text_style(11, 3, true);
    const TextStyle caption_style = text_style(10.5f, 1);
    const float wc = ui.text_measure->text_width(code, code_style);
    const float wk = caption ? ui.text_measure->text_width(*caption, caption_style) + 4 : 0;
    const float width = wc + wk + 14;
    const bool solid_look = tone != 0;
    fill_rect(ui, {x, y - 9, width, 18}, 9, solid_look ? slot(ui, 31) : with_alpha(slot(ui, 35), 0.15f));
    const Rgba ink = solid_look ? slot(ui, 36) : slot(ui, 35);
    put_text(ui, {x + 7, y - 9, wc + 2, 18}, std::string(code), ink, code_style, TextAlign::start,
             VerticalAlign::middle);
    if (caption)
        put_text(ui, {x + 7 + wc + 4, y - 9, wk + 2, 18}, std::string(*caption),
                 with_alpha(ink, ink.a * 0.7f), caption_style, TextAlign::start, VerticalAlign::middle);
    return width;
}

void draw_loading_pulse(ui::Ui& ui, const RectF& rect, float radius) {
    if (!(rect.w > 0) || !(rect.h > 0)) return;
    const bool still = ui.animations && ui.animations->reduce_motion;
    float alpha = 0.07f;
    if (!still) {
        const double phase = std::fmod(ui.now, 1.8) / 1.8;
        alpha = static_cast<float>(0.05 + 0.05 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * phase)));
        ui.needs_frame = true;
    }
    fill_rect(ui, rect, radius, with_alpha(slot(ui, 16), alpha));
}

void draw_status_mark(ui::Ui& ui, float cx, float cy, float size, StatusMark kind, const Rgba& colour,
                      const Rgba& mark_colour) {
    const RectF box{cx - size / 2, cy - size / 2, size, size};
    const auto disc = [&] {
        if (visible(colour) && size > 0)
            ui.draw_list.emplace_back(ui::DrawCommand::Ellipse{
                .x = box.x, .y = box.y, .w = size, .h = size, .stroke = {}, .fill = colour});
    };
    switch (kind) {
        case StatusMark::CheckMark:
            disc();
            ui::draw_icon(ui.draw_list, {box.x, box.y + 0.3f, size, size}, ui::Icon::check, 0.72f * size,
                          mark_colour, false);
            break;
        case StatusMark::CrossMark:
            disc();
            ui::draw_icon(ui.draw_list, box, ui::Icon::cancel, 0.78f * size, mark_colour, false);
            break;
        case StatusMark::InfoMark:
            ui::draw_icon(ui.draw_list, box, ui::Icon::info, 1.2f * size, colour, false);
            break;
        case StatusMark::WarningMark: {
            if (visible(colour) && size > 0)
                ui.draw_list.emplace_back(ui::DrawCommand::Path{
                    .stroke = solid(0.14f * size, colour),
                    .fill = colour,
                    .segments = {ui::PathSegment::MoveTo{cx, cy - 0.47f * size},
                                 ui::PathSegment::LineTo{cx + 0.56f * size, cy + 0.43f * size},
                                 ui::PathSegment::LineTo{cx - 0.56f * size, cy + 0.43f * size},
                                 ui::PathSegment::Close{}}});
            const float lw = std::max(0.13f * size, 1.4f);
            if (visible(mark_colour)) {
                ui.draw_list.emplace_back(
                    ui::DrawCommand::Line{lw, cx, cy - 0.16f * size, cx, cy + 0.1f * size, mark_colour});
                const float d = 1.24f * lw;
                ui.draw_list.emplace_back(ui::DrawCommand::Ellipse{.x = cx - d / 2,
                                                                   .y = cy + 0.27f * size - d / 2,
                                                                   .w = d,
                                                                   .h = d,
                                                                   .stroke = {},
                                                                   .fill = mark_colour});
            }
            break;
        }
    }
}

float text_link(ui::Ui& ui, float x, float y, const ui::WidgetId& id, std::string_view label,
                const TextStyle& style) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    const float width = ui.text_measure->text_width(label, style);
    const float lh = ui.text_measure->line_height(style);
    const bool hovered = ui::is_hovered(ui, id);
    const Rgba link = slot(ui, 35);
    Rgba colour = link;
    if (ui::is_pressed(ui, id)) {
        colour = with_alpha(link, std::min(0.7f * link.a, 1.0f));
    } else if (hovered) {
        colour = ui.palette.dark ? Rgba{link.r + 0.25f * (1 - link.r), link.g + 0.25f * (1 - link.g),
                                        link.b + 0.25f * (1 - link.b), link.a}
                                 : slot(ui, 32);
    }
    put_text(ui, {x - 1, y - lh / 2, std::max(width + 2, 0.0f), std::max(lh, 0.0f)}, std::string(label),
             colour, style, TextAlign::centre, VerticalAlign::middle, hovered);
    ui::add_hit_region(ui, {x - 2, y - lh / 2 - 2, std::max(width + 4, 0.0f), std::max(lh + 4, 0.0f)}, id,
                       ui::CursorShape::Hand);
    return width;
}

}  // namespace kestrune::views
