#include "render/damage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "render_fixture.hpp"

namespace kestrune::render {
namespace {

using namespace testing;
using ui::DrawCommand;
using ui::DrawList;
using ui::Rgba;

constexpr Rgba kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1};

DrawCommand text(float x, float y, std::string s) {
    DrawCommand::Text t;
    t.x = x, t.y = y, t.w = 60, t.h = 20;
    t.text = std::move(s);
    t.colour = kBlue;
    return t;
}

// A page of a background, a row, a label and a dialog layer moved by (100, 50) holding a button.
DrawList page(Rgba row, std::string label, float dialog_opacity = 1) {
    return {filled_rect(0, 0, 400, 300, {1, 1, 1, 1}),
            filled_rect(10, 10, 100, 20, row),
            text(10, 40, std::move(label)),
            DrawCommand::PushLayer{.clip = {}, .transform = ui::Transform{.dx = 100, .dy = 50}, .opacity = dialog_opacity},
            filled_rect(20, 20, 50, 10, kRed),
            DrawCommand::PopLayer{}};
}

TEST(Damage, TheRectanglesWhereTwoListsDiffer) {
    struct Case {
        const char* name;
        DrawList before, now;
        double scale;
        std::optional<std::vector<DeviceRect>> want;
    };
    DrawList caret = page(kRed, "a");
    caret.push_back(filled_rect(50, 200, 1.5f, 14, kBlue));
    DrawList nan_move = page(kRed, "a");
    std::get<DrawCommand::PushLayer>(nan_move[3].value).transform->dx = NAN;
    DrawList cover = page(kRed, "a");
    cover.push_back(filled_rect(0, 0, 300, 300, kBlue));
    DrawList head_at = page(kRed, "a"), head_next = head_at;
    head_at.push_back(filled_rect(200, 100, 2, 50, kBlue));
    head_next.push_back(filled_rect(201, 100, 2, 50, kBlue));
    DrawList no_dialog = page(kRed, "a");
    no_dialog.erase(no_dialog.begin() + 3, no_dialog.end());
    DrawList hidden_moved = page(kRed, "a", 0);
    std::get<DrawCommand::PushLayer>(hidden_moved[3].value).transform->dx = 140;
    std::get<DrawCommand::Rect>(hidden_moved[4].value).fill = kBlue;
    DrawList two_red = page(kRed, "a"), two_blue = two_red;
    for (float x : {20.0f, 300.0f}) {
        two_red.push_back(filled_rect(x, 250, 10, 10, kRed));
        two_blue.push_back(filled_rect(x, 250, 10, 10, kBlue));
    }
    // Three squares, the outer two changing colour: the one between keeps its pixels. With a layer
    // opened and closed in place of the last two, the layers around the commands differ: the one
    // between is drawn again too.
    DrawList ends_red = page(kRed, "a"), ends_blue = ends_red;
    for (float x : {20.0f, 150.0f, 300.0f}) {
        ends_red.push_back(filled_rect(x, 250, 10, 10, kRed));
        ends_blue.push_back(filled_rect(x, 250, 10, 10, x == 150 ? kRed : kBlue));
    }
    DrawList ends_layer = page(kRed, "a");
    ends_layer.push_back(filled_rect(20, 250, 10, 10, kBlue));
    ends_layer.push_back(DrawCommand::PushLayer{.clip = {}, .transform = {}, .opacity = 0.5f});
    ends_layer.push_back(DrawCommand::PopLayer{});
    // A path that loses its last figure draws nothing: only where the figure was.
    const auto square_path = [](bool with_figure) {
        DrawCommand::Path p{.stroke = {}, .fill = kRed, .segments = {}};
        if (with_figure)
            p.segments = {ui::PathSegment::MoveTo{200, 250}, ui::PathSegment::LineTo{210, 250},
                          ui::PathSegment::LineTo{210, 260}, ui::PathSegment::Close{}};
        return p;
    };
    DrawList figure = page(kRed, "a"), no_figure = figure;
    figure.emplace_back(square_path(true));
    no_figure.emplace_back(square_path(false));
    const Case cases[] = {
        {"equal lists: nothing", page(kRed, "a"), page(kRed, "a"), 1, std::vector<DeviceRect>{}},
        // 10..110 x 10..30, a DIP of antialiasing and a pixel of filtering each way.
        {"a row's colour", page(kRed, "a"), page(kBlue, "a"), 1, std::vector<DeviceRect>{{8, 8, 104, 24}}},
        {"at 1.5 the same in device pixels", page(kRed, "a"), page(kBlue, "a"), 1.5,
         std::vector<DeviceRect>{{12, 12, 156, 36}}},
        {"a caret appearing", page(kRed, "a"), caret, 1, std::vector<DeviceRect>{{48, 198, 6, 18}}},
        {"a caret going", caret, page(kRed, "a"), 1, std::vector<DeviceRect>{{48, 198, 6, 18}}},
        {"a label's text", page(kRed, "a"), page(kRed, "b"), 1, std::vector<DeviceRect>{{8, 38, 64, 24}}},
        // The layer's whole content, moved as the layer moves it: 120..170 x 70..80.
        {"a layer's opacity", page(kRed, "a", 1), page(kRed, "a", 0.5f), 1,
         std::vector<DeviceRect>{{118, 68, 54, 14}}},
        // 198..204 and 199..205 overlap: one pass over 198..205, not two.
        {"a playhead's step of a pixel: one rectangle", head_at, head_next, 1,
         std::vector<DeviceRect>{{198, 98, 7, 54}}},
        {"changes far apart: a rectangle each", two_red, two_blue, 1,
         std::vector<DeviceRect>{{18, 248, 14, 14}, {298, 248, 14, 14}}},
        // A dialog's first frame adds its panel fully transparent: no pixel changes.
        {"a layer appearing fully transparent: nothing", no_dialog, page(kRed, "a", 0), 1, std::vector<DeviceRect>{}},
        {"a fully transparent layer's content: nothing", page(kRed, "a", 0), hidden_moved, 1,
         std::vector<DeviceRect>{}},
        {"fading in from transparent: its content", page(kRed, "a", 0), page(kRed, "a", 0.1f), 1,
         std::vector<DeviceRect>{{118, 68, 54, 14}}},
        {"the ends of an equal stretch: a rectangle each, not the square between", ends_red, ends_blue, 1,
         std::vector<DeviceRect>{{18, 248, 14, 14}, {298, 248, 14, 14}}},
        {"a layer in place of squares: every square", ends_red, ends_layer, 1,
         std::vector<DeviceRect>{{18, 248, 14, 14}, {148, 248, 14, 14}, {298, 248, 14, 14}}},
        {"a path's last figure going: where it was", figure, no_figure, 1,
         std::vector<DeviceRect>{{198, 248, 14, 14}}},
        {"a layer moved by NaN: everything", page(kRed, "a"), nan_move, 1, std::nullopt},
        {"most of the window: everything", page(kRed, "a"), cover, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelSize size{static_cast<std::uint32_t>(400 * c.scale), static_cast<std::uint32_t>(300 * c.scale)};
        auto got = damage_between(c.before, c.now, size, c.scale);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            std::sort(got->begin(), got->end(), [](const DeviceRect& a, const DeviceRect& b) { return a.x < b.x; });
            EXPECT_EQ(*got, *c.want);
        }
    }
}

TEST(Damage, ManyRectanglesBecomeTheirBoundingBoxAndStayOnTheTarget) {
    DrawList before{filled_rect(0, 0, 400, 300, {1, 1, 1, 1})}, now = before;
    for (int i = 0; i < 20; ++i) now.push_back(filled_rect(static_cast<float>(20 * i), 280, 4, 4, kRed));
    now.push_back(filled_rect(395, 290, 40, 40, kRed));  // past the corner
    const auto got = damage_between(before, now, {400, 300}, 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<DeviceRect>{{0, 278, 400, 22}}));
}

// Drawing only the damage over the last frame gives the pixels of drawing the new frame whole.
TEST(Damage, DrawingOnlyTheDamageGivesTheWholeFramesPixels) {
    for (const float dpi : {96.0f, 144.0f}) {
        SCOPED_TRACE(dpi);
        Renderer renderer = make_renderer(dpi);
        const DrawList before = page(kRed, "label", 0.5f);
        DrawList now = page(kBlue, "label", 0.75f);
        DrawCommand::Shadow shadow;
        shadow.knockout = true;
        shadow.x = 200, shadow.y = 150, shadow.w = 80, shadow.h = 40, shadow.radius = 8;
        shadow.dy = 4, shadow.blur = 12;
        shadow.colour = {0, 0, 0, 0.4f};
        now.emplace_back(shadow);
        SurfacePtr target = draw(renderer, before, 400, 300);
        const double scale = dpi / 96.0;
        const PixelSize size{static_cast<std::uint32_t>(cairo_image_surface_get_width(target.get())),
                             static_cast<std::uint32_t>(cairo_image_surface_get_height(target.get()))};
        const auto damage = damage_between(before, now, size, scale);
        ASSERT_TRUE(damage.has_value());
        ASSERT_TRUE(draw_frame_within(renderer, target.get(), now, {1, 1, 1, 1}, *damage).ok());
        SurfacePtr whole = draw(renderer, now, 400, 300);
        EXPECT_EQ(compare(target.get(), whole.get()).mean, 0.0);
    }
}

// A playhead moving over a waveform: the partial redraw fills only the bars near it (and skips the
// texts away from it), yet gives the pixels of the whole frame, at whole and fractional scales, also
// where a bar passes from the unplayed path to the played one.
TEST(Damage, APlayheadMovingOverAWaveformRedrawsToTheWholeFramesPixels) {
    // The bars in one pair of paths (unplayed, played), or as the player card records them, in
    // runs of eight bars, each run a pair (one of them possibly empty).
    const auto frame = [](float playhead, int bars_a_run) {
        DrawList list{filled_rect(0, 0, 400, 300, {1, 1, 1, 1}), text(10, 200, "0:42"), text(300, 200, "3:00")};
        std::vector<ui::PathSegment> unplayed, played;
        for (int i = 0; i < 90; ++i) {
            const float x = 20.25f + 3.5f * static_cast<float>(i), h = 6 + static_cast<float>((i * 7) % 30);
            auto& bars = playhead >= x + 2 ? played : unplayed;
            bars.emplace_back(ui::PathSegment::MoveTo{x, 100 - h});
            bars.emplace_back(ui::PathSegment::ArcTo{.x = x + 2, .y = 100 - h, .radius = 1, .sweep = 1, .large_arc = 0});
            bars.emplace_back(ui::PathSegment::LineTo{x + 2, 100 + h});
            bars.emplace_back(ui::PathSegment::ArcTo{.x = x, .y = 100 + h, .radius = 1, .sweep = 1, .large_arc = 0});
            bars.emplace_back(ui::PathSegment::Close{});
            if ((i + 1) % bars_a_run == 0 || i == 89) {
                list.emplace_back(DrawCommand::Path{.stroke = {}, .fill = Rgba{0.5f, 0.5f, 0.5f, 0.3f}, .segments = unplayed});
                list.emplace_back(DrawCommand::Path{.stroke = {}, .fill = Rgba{0.1f, 0.4f, 0.9f, 1}, .segments = played});
                unplayed.clear();
                played.clear();
            }
        }
        list.push_back(filled_rect(playhead - 0.75f, 60, 1.5f, 80, {0, 0, 0, 0.85f}, 0.75f));
        return list;
    };
    for (const int bars_a_run : {90, 8})
        for (const float dpi : {96.0f, 144.0f, 192.0f}) {
            SCOPED_TRACE(::testing::Message() << bars_a_run << " bars a run at " << dpi << " dpi");
            Renderer renderer = make_renderer(dpi);
            float playhead = 150.2f;
            SurfacePtr target = draw(renderer, frame(playhead, bars_a_run), 400, 300);
            const PixelSize size{static_cast<std::uint32_t>(cairo_image_surface_get_width(target.get())),
                                 static_cast<std::uint32_t>(cairo_image_surface_get_height(target.get()))};
            // The last four pass a bar; 174.5 and 178 end a run of eight and start the next.
            for (const float step : {0.5f, 0.5f, 2.5f, 3.5f, 17.8f, 3.5f}) {
                const DrawList before = frame(playhead, bars_a_run), now = frame(playhead + step, bars_a_run);
                playhead += step;
                const auto damage = damage_between(before, now, size, dpi / 96.0);
                ASSERT_TRUE(damage.has_value());
                ASSERT_TRUE(draw_frame_within(renderer, target.get(), now, {1, 1, 1, 1}, *damage).ok());
                Renderer fresh = make_renderer(dpi);
                EXPECT_EQ(compare(target.get(), draw(fresh, now, 400, 300).get()).mean, 0.0);
                // In runs, a step redraws the playhead's neighbourhood (a run's width and the bars'
                // edges either side of its places before and after), not the bars beyond it.
                if (bars_a_run == 8) {
                    const double scale = dpi / 96.0;
                    for (const DeviceRect& r : *damage) {
                        EXPECT_GE(r.x, (playhead - step - 32) * scale);
                        EXPECT_LE(r.x + r.w, (playhead + 32) * scale);
                    }
                }
            }
            // The runs look as the single pair of paths does.
            Renderer one = make_renderer(dpi), runs = make_renderer(dpi);
            EXPECT_EQ(compare(draw(one, frame(playhead, 90), 400, 300).get(), draw(runs, frame(playhead, 8), 400, 300).get()).mean,
                      0.0);
        }
}

}  // namespace
}  // namespace kestrune::render
