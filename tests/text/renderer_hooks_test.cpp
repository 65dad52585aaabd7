// Text and shadows drawn through the renderer's executor: layouts kept by the two-generation rule,
// overhanging text cut at its box, shadows rasterised at the target's scale.
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>

#include "render/renderer.hpp"
#include "render/shadow_blur.hpp"
#include "render/text_renderer.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render {
namespace {

using ui::DrawCommand;

// A renderer for `dpi` with the text and shadow hooks attached, drawing into a target of w x h
// DIPs at dpi / 96 device pixels per DIP: at 192 dpi the default 240 x 140 becomes 480 x 280
// pixels.
struct Frame {
    Renderer renderer;
    SurfacePtr target;
    float scale;

    explicit Frame(float dpi, float w = 240, float h = 140)
        : renderer(create_renderer(dpi).value()), scale(dpi / 96) {
        // The hooks are attached before the target is made; a failed attach is recorded but the
        // frame is still built.
        EXPECT_TRUE(attach_text_and_shadows(renderer).ok());
        target = create_target(renderer,
                               {static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)})
                     .value();
    }
    void draw(const ui::DrawList& list) {
        // An ASSERT in a void helper ends only this call on failure, so the calling test carries
        // on.
        ASSERT_TRUE(draw_frame(renderer, target.get(), list, {1, 1, 1, 0}).ok());
    }
    PangoTextRenderer& text() { return static_cast<PangoTextRenderer&>(*renderer.text); }
    // DIPs are turned into device pixels by truncation: at 144 dpi (scale 1.5), (59, 69) reads
    // pixel (88, 103). Byte 3 of each four-byte pixel is read as its alpha.
    int alpha(float x_dips, float y_dips) {
        cairo_surface_flush(target.get());
        const unsigned char* data = cairo_image_surface_get_data(target.get());
        const int stride = cairo_image_surface_get_stride(target.get());
        const int x = static_cast<int>(x_dips * scale), y = static_cast<int>(y_dips * scale);
        return data[y * stride + x * 4 + 3];
    }
    // The inked columns' extent in DIPs: [first, last].
    std::pair<float, float> ink_columns(float y0, float y1) {
        int first = -1, last = -1;
        const int w = cairo_image_surface_get_width(target.get());
        for (int x = 0; x < w; ++x)
            for (float y = y0; y < y1; y += 1 / scale)
                if (alpha(x / scale, y) > 0) {
                    if (first < 0) first = x;
                    last = x;
                    break;
                }
        // Columns 30 to 149 at scale 1.5 give {20, 100}. With no ink both stay -1, giving {-1 /
        // scale, 0}.
        return {first / scale, (last + 1) / scale};
    }
    void save(const std::string& name) {
        cairo_surface_write_to_png(target.get(), (::testing::TempDir() + name + ".png").c_str());
    }
};

// Position and colour come from the caller; the tests below show that neither changes which layout
// is reused.
DrawCommand::Text label(std::string text, float x, float y, float w, float h) {
    DrawCommand::Text t;
    t.x = x;
    t.y = y;
    t.w = w;
    t.h = h;
    t.text = std::move(text);
    t.colour = {0.1f, 0.1f, 0.12f, 1};
    t.style.size = 15;
    t.valign = ui::VerticalAlign::middle;
    return t;
}

TEST(RendererHooks, LayoutsLiveWhileConsecutiveFramesUseThem) {
    Frame f(96);
    const auto a = label("Integrated", 10, 10, 200, 30), b = label("Range", 10, 50, 200, 30);
    // a and b make two layouts; after the frame they move to the last frame's generation, so this
    // frame's count is 0 until the next draw.
    f.draw({a, a, b});
    EXPECT_EQ(f.text().layouts_last_frame(), 2u) << "the same text twice in a frame makes one layout";
    f.draw({a});
    EXPECT_EQ(f.text().layouts_last_frame(), 1u) << "a text absent from a frame is released after it";
    EXPECT_EQ(f.text().layouts_this_frame(), 0u);
    DrawCommand::Text moved = a;
    moved.x = 40;
    moved.colour = {1, 0, 0, 1};
    f.draw({moved});
    EXPECT_EQ(f.text().layouts_last_frame(), 1u) << "position and colour are not part of the key";
}

// A frame that redraws a rectangle leaves the texts elsewhere on screen: their layouts stay for
// the next frame that redraws over them (a playing track's time, ticking over its neighbours).
TEST(RendererHooks, LayoutsOutsideAPartialFramesRectanglesStay) {
    Frame f(192);
    const auto a = label("0:07", 10, 10, 200, 30), b = label("System output", 10, 50, 200, 30);
    const ui::DrawList both{a, b};
    f.draw(both);
    // At 192 dpi the scale is 2: the rectangle covers rows 20 to 80, so a (rows 20 to 80) is
    // redrawn and b (rows 100 to 160) is not.
    const DeviceRect around_a{10 * 2, 10 * 2, 60 * 2, 30 * 2};
    for (int frame = 0; frame < 3; ++frame)
        ASSERT_TRUE(draw_frame_within(f.renderer, f.target.get(), both, {1, 1, 1, 0}, {&around_a, 1}).ok());
    // b may sit in either generation after the partial frames, so the two counts are summed.
    EXPECT_EQ(f.text().layouts_this_frame() + f.text().layouts_last_frame(), 2u) << "b is still held";
    // Two whole frames without b are drawn, one for each generation it could be held in.
    f.draw({a});
    f.draw({a});
    EXPECT_EQ(f.text().layouts_last_frame(), 1u) << "whole frames release it as before";
}

TEST(RendererHooks, TextIsCutAtItsBoxOnlyWhenItOverhangs) {
    Frame f(144);
    const auto fits = label("Key", 20, 10, 100, 30);
    const auto wide = label("A label far longer than its narrow box", 20, 60, 80, 30);
    f.draw({fits, wide});
    f.save("hooks_text_clip");
    // The wide text's box runs from x 20 to 100 over rows 60 to 90; the tolerance is one device
    // pixel, about 0.67 DIP at this scale.
    const auto [first, last] = f.ink_columns(60, 90);
    EXPECT_GE(first, 20.0f);
    EXPECT_LE(last, 100.0f + 1 / f.scale) << "the overhanging text is cut at x + w";
    EXPECT_GE(last, 95.0f) << "and fills the box up to there";
    // Rows 10 to 40 hold only the fitting text, which only needs to show some ink.
    const auto [kf, kl] = f.ink_columns(10, 40);
    EXPECT_GT(kl, kf);
}

TEST(RendererHooks, ShadowsFollowTheTargetsScale) {
    for (float dpi : {96.0f, 144.0f}) {
        SCOPED_TRACE(dpi);
        Frame f(dpi);
        // Moved 4 DIPs down, the shadow spans y 34 to 104, so row 69 is its middle.
        DrawCommand::Shadow s{.knockout = false,
                              .x = 60,
                              .y = 30,
                              .w = 140,
                              .h = 70,
                              .radius = 10,
                              .dx = 0,
                              .dy = 4,
                              .spread = 0,
                              .blur = 16,
                              .colour = {0, 0, 0, 0.3f}};
        // The white card sits over the shadow, so only the shadow's outside is probed.
        DrawCommand::Rect card{
            .x = 60, .y = 30, .w = 140, .h = 70, .radius = 10, .stroke = {}, .fill = ui::Rgba{1, 1, 1, 1}};
        auto title = label("Loudness", 76, 40, 100, 24);
        title.style.weight = 2;
        auto value = label(
            "\xE2\x88\x92"
            "14.2 LUFS",
            76, 64, 120, 28);
        value.style.size = 20;
        value.style.tabular = true;
        f.draw({s, card, title, value});
        f.save("hooks_card_" + std::to_string(static_cast<int>(dpi)));
        // Around the card the shadow's half-way point sits at its edge (the shadow moved 4 down).
        EXPECT_NEAR(f.alpha(59, 69), 0.3 * 255 / 2, 12);
        EXPECT_NEAR(f.alpha(200, 69), 0.3 * 255 / 2, 12);
        // Blur 16 is a deviation of 8, so three deviations reach 24 DIPs out; x 20 lies 40 DIPs
        // left of the edge at 60.
        EXPECT_EQ(f.alpha(20, 69), 0) << "beyond three deviations";
        // One shadow drawn once leaves a single image in the cache.
        EXPECT_EQ(static_cast<const BlurShadowRenderer&>(*f.renderer.shadows).cache().size(), 1u);
    }
}

}  // namespace
}  // namespace kestrune::render
