#include "render/resize_reuse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "render/presenter.hpp"
#include "render_fixture.hpp"

namespace kestrune::render {
namespace {

using namespace testing;
using ui::DrawCommand;
using ui::DrawList;
using ui::Rgba;

constexpr Rgba kWhite{1, 1, 1, 1}, kPanel{0.93f, 0.93f, 0.94f, 1}, kCard{0.98f, 0.98f, 0.98f, 1},
    kInk{0.1f, 0.1f, 0.12f, 1}, kAccent{0.1f, 0.45f, 0.95f, 1};

DrawCommand text(float x, float y, float w, std::string s) {
    DrawCommand::Text t;
    t.x = x, t.y = y, t.w = w, t.h = 20;
    t.text = std::move(s);
    t.colour = kInk;
    return t;
}

// A window of `w` x `h` DIPs laid out as the program's: a sidebar and the left of the top bar that
// stay, buttons anchored to the right edge, and a column of cards centred in the rest (some kept as
// images), over backgrounds and a divider that grow with the window. `row` colours a sidebar row;
// `bar` adds to each card a bar whose length follows the window's width by a fraction of a pixel.
DrawList page(float w, float h, Rgba row = kAccent, bool kept = false, bool bar = false) {
    DrawList list{filled_rect(0, 0, w, h, kWhite), filled_rect(0, 0, 200, h, kPanel)};
    list.push_back(clip_layer(0, 52, 200, h - 52));
    for (int i = 0; i < 6; ++i) {
        const float y = 60 + 44.5f * static_cast<float>(i);
        list.push_back(filled_rect(8, y, 184, 38, i == 1 ? row : kPanel, 6));
        list.push_back(text(20, y + 9, 160, "Song " + std::to_string(i)));
    }
    list.push_back(pop());
    list.push_back(text(220, 16, 120, "Kestrune"));
    list.push_back(DrawCommand::Line{.width = 0, .x1 = 200, .y1 = 52, .x2 = w, .y2 = 52, .colour = kInk});
    for (int i = 0; i < 3; ++i) list.push_back(filled_rect(w - 130 + 40 * static_cast<float>(i), 12, 32, 28, kPanel, 8));
    list.push_back(clip_layer(200, 53, w - 200, h - 53));
    const float x = 200 + std::floor((w - 200 - 420) / 2);
    for (int card = 0; card < 2; ++card) {
        const float y = 80 + 150.25f * static_cast<float>(card);
        DrawCommand::Shadow shadow;
        shadow.knockout = true;
        shadow.x = x, shadow.y = y, shadow.w = 420, shadow.h = 130, shadow.radius = 12;
        shadow.dy = 3, shadow.blur = 10, shadow.colour = {0, 0, 0, 0.3f};
        list.emplace_back(shadow);
        if (kept) list.emplace_back(DrawCommand::PushLayer{.clip = std::nullopt, .transform = std::nullopt, .opacity = 1, .keep = true});
        list.push_back(DrawCommand::Rect{.x = x, .y = y, .w = 420, .h = 130, .radius = 12,
                                         .stroke = solid_stroke(1, {0.8f, 0.8f, 0.8f, 1}), .fill = kCard});
        list.push_back(text(x + 16.5f, y + 14, 200, card == 0 ? "KEY" : "LOUDNESS"));
        list.push_back(DrawCommand::Ellipse{.x = x + 20.25f, .y = y + 50, .w = 40, .h = 40, .stroke = {}, .fill = kAccent});
        std::vector<ui::PathSegment> bars;
        for (int i = 0; i < 40; ++i) {
            const float bx = x + 80 + 7.5f * static_cast<float>(i), bh = 4 + static_cast<float>((i * 5) % 17);
            bars.emplace_back(ui::PathSegment::MoveTo{bx, y + 80 - bh});
            bars.emplace_back(ui::PathSegment::ArcTo{.x = bx + 3, .y = y + 80 - bh, .radius = 1.5f, .sweep = 1, .large_arc = 0});
            bars.emplace_back(ui::PathSegment::LineTo{bx + 3, y + 80 + bh});
            bars.emplace_back(ui::PathSegment::ArcTo{.x = bx, .y = y + 80 + bh, .radius = 1.5f, .sweep = 1, .large_arc = 0});
            bars.emplace_back(ui::PathSegment::Close{});
        }
        list.emplace_back(DrawCommand::Path{.stroke = {}, .fill = Rgba{0.4f, 0.4f, 0.45f, 0.8f}, .segments = bars});
        if (bar) list.push_back(filled_rect(x + 80, y + 110, 200 + w / 1000.0f, 6, kAccent));
        if (kept) list.push_back(pop());
    }
    list.push_back(pop());
    return list;
}

// The window's memory: rows of a fixed length, drawn at one size after another.
struct Memory {
    int stride;
    std::vector<unsigned char> bytes;
    Memory(int max_w, int max_h) : stride(max_w * 4), bytes(static_cast<std::size_t>(stride) * max_h) {}
    SurfacePtr surface(PixelSize size, double scale) {
        SurfacePtr s(cairo_image_surface_create_for_data(bytes.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(size.width),
                                                         static_cast<int>(size.height), stride));
        cairo_surface_set_device_scale(s.get(), scale, scale);
        return s;
    }
};

PixelSize pixels_of(float w, float h, float dpi) {
    return {static_cast<std::uint32_t>(std::lround(w * dpi / 96)), static_cast<std::uint32_t>(std::lround(h * dpi / 96))};
}

// A live resize drawn by moving what the last frame holds and drawing only the rest gives, at every
// step, the pixels of the new size drawn whole by a fresh renderer; where the column moves by whole
// device pixels, its pixels are moved rather than drawn.
TEST(ResizeReuse, EachStepGivesTheWholeFramesPixels) {
    struct Case {
        const char* name;
        float dpi;
        std::vector<std::pair<float, float>> sizes;  // DIPs, the first drawn whole
        bool moves;                                  // some pixels are moved, not only kept
        Rgba later_row = kAccent;                    // the sidebar row's colour after the first step
        bool kept = false;                           // the cards are kept layers
        bool bar = false;                            // the cards hold a bar of a changing length
        double most_redrawn = 1;                     // at most this share of each step is drawn
    };
    const Case cases[] = {
        {"shrinking at 200 %", 192, {{960, 600}, {956, 597}, {952, 594}, {948, 591}}, true, kAccent, false, false, 0.03},
        {"growing at 200 %", 192, {{940, 580}, {944, 583}, {952, 590}}, true, kAccent, false, false, 0.06},
        {"steps of one pixel at 200 %", 192, {{960, 600}, {959.5f, 600}, {959, 599.5f}}, true},
        {"at 150 %", 144, {{960, 600}, {956, 597}, {952, 594}}, true},
        {"the column moving by a pixel and a half at 150 %", 144, {{960, 600}, {958, 599}}, true},
        {"nothing moving by whole pixels at 150 %", 144, {{960, 600}, {959.333f, 600}}, false},
        {"at 100 %", 96, {{960, 600}, {958, 599}, {950, 594}}, true},
        {"a row changing as the window does", 192, {{960, 600}, {956, 597}}, true, Rgba{0.9f, 0.3f, 0.2f, 1}},
        // Copied from their images before the first step and drawn afresh at each step, the cards
        // move all the same: both give the same pixels.
        {"cards kept as images", 192, {{960, 600}, {956, 597}, {952, 594}}, true, kAccent, true, false, 0.03},
        // Only the bars are drawn again: the rest of each card still moves.
        {"a bar in each card changing its length", 192, {{960, 600}, {956, 597}, {952, 594}}, true, kAccent, false,
         true, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double scale = c.dpi / 96.0;
        Renderer renderer = make_renderer(c.dpi);
        Memory memory(static_cast<int>(1000 * scale), static_cast<int>(640 * scale));
        PixelSize size = pixels_of(c.sizes[0].first, c.sizes[0].second, c.dpi);
        DrawList before = page(c.sizes[0].first, c.sizes[0].second, kAccent, c.kept, c.bar);
        {
            SurfacePtr first = memory.surface(size, scale);
            ASSERT_TRUE(draw_frame(renderer, first.get(), before, kWhite).ok());
            // Drawn again, kept layers are copied from their images.
            ASSERT_TRUE(draw_frame(renderer, first.get(), before, kWhite).ok());
        }
        bool moved = false;
        for (std::size_t step = 1; step < c.sizes.size(); ++step) {
            const auto [w, h] = c.sizes[step];
            SCOPED_TRACE(w);
            const PixelSize now_size = pixels_of(w, h, c.dpi);
            const DrawList now = page(w, h, c.later_row, c.kept, c.bar);
            const auto reuse = reuse_after_resize(before, size, now, now_size, scale);
            SurfacePtr target = memory.surface(now_size, scale);
            if (reuse) {
                moved = moved || !reuse->moves.empty();
                double drawn = 0;
                for (const DeviceRect& r : reuse->redraw) drawn += static_cast<double>(r.w) * r.h;
                EXPECT_LE(drawn / (static_cast<double>(now_size.width) * now_size.height), c.most_redrawn);
                apply_moves(target.get(), reuse->moves);
                ASSERT_TRUE(draw_frame_within(renderer, target.get(), now, kWhite, reuse->redraw).ok());
            } else {
                EXPECT_EQ(c.most_redrawn, 1) << "nothing reused";
                ASSERT_TRUE(draw_frame(renderer, target.get(), now, kWhite).ok());
            }
            Renderer fresh = make_renderer(c.dpi);
            SurfacePtr whole = draw(fresh, now, w, h, kWhite);
            EXPECT_EQ(compare(target.get(), whole.get()).mean, 0.0);
            before = now;
            size = now_size;
        }
        EXPECT_EQ(moved, c.moves);
    }
}

// Lists that differ in their kinds of commands, or hold a transformed layer, reuse nothing.
TEST(ResizeReuse, UnlikeListsReuseNothing) {
    const DrawList before = page(960, 600);
    DrawList fewer = page(956, 597);
    fewer.pop_back();
    EXPECT_FALSE(reuse_after_resize(before, {960, 600}, fewer, {956, 597}, 1).has_value());
    DrawList turned = page(956, 597), turned_before = before;
    turned.insert(turned.begin() + 2, transform_layer({.m11 = 0.9f, .m22 = 0.9f}));
    turned.push_back(pop());
    turned_before.insert(turned_before.begin() + 2, transform_layer({.m11 = 0.9f, .m22 = 0.9f}));
    turned_before.push_back(pop());
    EXPECT_FALSE(reuse_after_resize(turned_before, {960, 600}, turned, {956, 597}, 1).has_value());
}

// Moves that overlap their own sources leave every moved rectangle as its source was.
TEST(ResizeReuse, MovesReadTheirSourcesBeforeOverwritingThem) {
    SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8));
    auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image.get()));
    const int stride = cairo_image_surface_get_stride(image.get()) / 4;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) data[y * stride + x] = static_cast<std::uint32_t>(y * 8 + x);
    cairo_surface_mark_dirty(image.get());
    // Right by 2 along rows 0-1, down by 3 in columns 0-1 of rows 3-7 (from rows 0-4).
    apply_moves(image.get(), std::vector<PixelMove>{{{2, 0, 6, 2}, 2, 0}, {{0, 3, 2, 5}, 0, 3}});
    for (int x = 2; x < 8; ++x) EXPECT_EQ(data[x], static_cast<std::uint32_t>(x - 2));
    for (int y = 3; y < 8; ++y) EXPECT_EQ(data[y * stride], static_cast<std::uint32_t>((y - 3) * 8));
}

}  // namespace
}  // namespace kestrune::render
