#pragma once
// Drawing a list into an image and reading its pixels back, for the renderer's tests.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/renderer.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render::testing {

// A pixel as stored: premultiplied 8-bit components.
struct Pixel {
    int r = 0, g = 0, b = 0, a = 0;
};

inline Pixel pixel_at(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    std::uint32_t word;
    std::memcpy(&word, row + 4 * x, 4);
    return {static_cast<int>((word >> 16) & 0xff), static_cast<int>((word >> 8) & 0xff),
            static_cast<int>(word & 0xff), static_cast<int>(word >> 24)};
}

// Draws `list` into an image of `width` x `height` DIPs at the renderer's DPI.
inline SurfacePtr draw(Renderer& renderer, const ui::DrawList& list, float width, float height,
                       ui::Rgba clear = {1, 1, 1, 1}) {
    auto target =
        create_target(renderer, {static_cast<std::uint32_t>(std::lround(width * renderer.dpi / 96)),
                                 static_cast<std::uint32_t>(std::lround(height * renderer.dpi / 96))});
    EXPECT_TRUE(target.ok());
    auto drawn = draw_frame(renderer, target->get(), list, clear);
    EXPECT_TRUE(drawn.ok()) << (drawn.ok() ? "" : drawn.error().message);
    return std::move(target).value();
}

inline Renderer make_renderer(float dpi = 96) {
    auto renderer = create_renderer(dpi);
    EXPECT_TRUE(renderer.ok());
    return std::move(renderer).value();
}

inline ui::Stroke solid_stroke(float width, ui::Rgba colour) {
    ui::Stroke s;
    s.kind = ui::StrokeKind::solid;
    s.width = width;
    s.colour = colour;
    return s;
}

inline ui::Stroke dashed_stroke(float width, ui::Rgba colour, float dash, float gap, float offset = 0) {
    ui::Stroke s = solid_stroke(width, colour);
    s.kind = ui::StrokeKind::dashed;
    s.dash = dash;
    s.gap = gap;
    s.dash_offset = offset;
    return s;
}

inline ui::DrawCommand filled_rect(float x, float y, float w, float h, ui::Rgba fill, float radius = 0) {
    return ui::DrawCommand::Rect{
        .x = x, .y = y, .w = w, .h = h, .radius = radius, .stroke = {}, .fill = fill};
}

inline ui::DrawCommand clip_layer(float x, float y, float w, float h, float radius = 0) {
    return ui::DrawCommand::PushLayer{
        .clip = ui::LayerClip{x, y, w, h, radius}, .transform = {}, .opacity = 1};
}

inline ui::DrawCommand transform_layer(ui::Transform t) {
    return ui::DrawCommand::PushLayer{.clip = {}, .transform = t, .opacity = 1};
}

inline ui::DrawCommand opacity_layer(float opacity) {
    return ui::DrawCommand::PushLayer{.clip = {}, .transform = {}, .opacity = opacity};
}

inline ui::DrawCommand pop() { return ui::DrawCommand::PopLayer{}; }

}  // namespace kestrune::render::testing
