#pragma once
// Drawing a list into an image and reading its pixels back, for the renderer's tests.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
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

inline SurfacePtr read_png(const std::filesystem::path& path) {
    SurfacePtr image(cairo_image_surface_create_from_png(path.c_str()));
    EXPECT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS) << path;
    return image;
}

// How far two images of one size differ: the mean of each pixel's largest channel difference, and
// the share of pixels with a channel off by more than 4 levels.
struct Diff {
    double mean = 0;
    double fraction_off = 0;
};

inline Diff compare(cairo_surface_t* a, cairo_surface_t* b) {
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    double total = 0;
    long off = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Pixel p = pixel_at(a, x, y), q = pixel_at(b, x, y);
            const int d = std::max(
                {std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b), std::abs(p.a - q.a)});
            total += d;
            if (d > 4) ++off;
        }
    return {total / (w * h), static_cast<double>(off) / (w * h)};
}

// Expects `image` to look like the golden PNG at `golden`: the same size, a mean channel difference
// under half a level and fewer than 0.2 % of the pixels off by more than 4 levels.
inline void expect_same_as_golden(cairo_surface_t* image, const std::filesystem::path& golden) {
    ASSERT_TRUE(std::filesystem::exists(golden)) << "run with KESTRUNE_UPDATE_GOLDEN=1 to make " << golden;
    SurfacePtr want = read_png(golden);
    ASSERT_EQ(cairo_image_surface_get_width(want.get()), cairo_image_surface_get_width(image));
    ASSERT_EQ(cairo_image_surface_get_height(want.get()), cairo_image_surface_get_height(image));
    const Diff diff = compare(image, want.get());
    EXPECT_LT(diff.mean, 0.5);
    EXPECT_LT(diff.fraction_off, 0.002);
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
