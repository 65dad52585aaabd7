/*
 * Checks a renderer's drawing of draw lists into cairo images by the pixels it leaves, and the
 * per-renderer stores that survive from frame to frame. Most tests build a renderer with
 * make_renderer, draw a list with draw() from the fixture, then read single pixels back; those
 * reads expect white where nothing was drawn. Frames drawn with one renderer share its stroke
 * styles and its logo, path and rounded-clip caches. The cache tests rely on their order of
 * frames: an entry used in a frame is counted as last frame's once that frame ends, and goes at
 * the end of the next frame that does not use it. The path tests also build geometry straight from
 * segments and walk cairo's path data.
 */
#include "render/draw_executor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "render/path_geometry.hpp"
#include "render/renderer.hpp"
#include "render_fixture.hpp"

namespace kestrune::render {
namespace {

using namespace testing;
using ui::DrawCommand;
using ui::PathSegment;
using ui::Rgba;

constexpr Rgba kRed{1, 0, 0, 1};
constexpr Rgba kBlue{0, 0, 1, 1};
constexpr Rgba kWhite{1, 1, 1, 1};
// A quiet NaN, fed into coordinates, transforms, dashes and opacities to check that a bad value
// leaves the rest of the frame intact.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each channel may differ by `tolerance` (2 by default) to absorb antialiasing and rounding, and
// every failure names the pixel so a broken case can be found in the image.
void expect_pixel(cairo_surface_t* s, int x, int y, Pixel want, int tolerance = 2) {
    const Pixel got = pixel_at(s, x, y);
    EXPECT_NEAR(got.r, want.r, tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(got.g, want.g, tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(got.b, want.b, tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(got.a, want.a, tolerance) << "at " << x << "," << y;
}

// Pixels here are r, g, b, a in 0..255, as Pixel is brace-initialised throughout this file.
constexpr Pixel kRedPx{255, 0, 0, 255}, kBluePx{0, 0, 255, 255}, kWhitePx{255, 255, 255, 255};

// The clear colour is stored premultiplied: alpha 0.5 on red gives r = 1 × 0.5 × 255 ≈ 128 and a =
// 128, and opaque 0.2 gives 0.2 × 255 = 51.
TEST(DrawExecutor, ClearsWithThePremultipliedClearColour) {
    struct Case {
        const char* name;
        Rgba clear;
        Pixel want;
    };
    const Case cases[] = {
        {"half-transparent red clears to (0.5, 0, 0, 0.5)", {1, 0, 0, 0.5f}, {128, 0, 0, 128}},
        {"transparent stays transparent", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"opaque", {0.2f, 0.4f, 0.6f, 1}, {51, 102, 153, 255}},
        {"NaN component counts as 0", {kNaN, 1, 0, 1}, {0, 255, 0, 255}},
    };
    Renderer renderer = make_renderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty list draws only the clear, so any inner pixel shows it; a tolerance of 1 allows
        // a rounding step.
        SurfacePtr image = draw(renderer, {}, 8, 8, c.clear);
        expect_pixel(image.get(), 3, 3, c.want, 1);
    }
}

// A 4-DIP outline centred on the edge at x = 10 spans 8..12, so (8, 8) is blue only if the corner
// is mitred; (40, 10) lies outside a radius-8 corner; a radius of 0.01 must not round (70, 10)
// away.
TEST(DrawExecutor, RectsFillThenOutlineWithSharpOrRoundCorners) {
    Renderer renderer = make_renderer();
    DrawCommand::Rect outlined{
        .x = 10, .y = 10, .w = 20, .h = 20, .radius = 0, .stroke = solid_stroke(4, kBlue), .fill = kRed};
    DrawCommand::Rect rounded{.x = 40, .y = 10, .w = 20, .h = 20, .radius = 8, .stroke = {}, .fill = kRed};
    DrawCommand::Rect just_square{
        .x = 70, .y = 10, .w = 20, .h = 20, .radius = 0.01f, .stroke = {}, .fill = kRed};
    SurfacePtr image = draw(renderer, {outlined, rounded, just_square}, 100, 40);
    expect_pixel(image.get(), 20, 20, kRedPx);   // fill
    expect_pixel(image.get(), 20, 10, kBluePx);  // outline over the fill's edge
    expect_pixel(image.get(), 8, 8, kBluePx);    // mitred corner stays square
    expect_pixel(image.get(), 50, 20, kRedPx);
    expect_pixel(image.get(), 40, 10, kWhitePx);  // rounded corner left out
    expect_pixel(image.get(), 70, 10, kRedPx);    // radius 0.01 is square
}

// A Line of width 0 (or, in the vertical case, -1) is drawn one device pixel wide, snapped onto a
// pixel row or column so that the neighbour stays clear instead of both taking half.
TEST(DrawExecutor, HairlinesCoverExactlyOneDevicePixel) {
    struct Case {
        const char* name;
        float dpi;
        DrawCommand::Line line;
        int x, y;          // a pixel on the line
        int off_x, off_y;  // the neighbour that stays clear
    };
    const Case cases[] = {
        {"horizontal at 96 DPI snaps y 5.3 to row 5",
         96,
         {0, 10.2f, 5.3f, 50.7f, 5.305f, kRed},
         30,
         5,
         30,
         6},
        {"horizontal at 144 DPI snaps y to 5.0 DIPs, device row 7",
         144,
         {0, 10.2f, 5.3f, 50.7f, 5.305f, kRed},
         45,
         7,
         45,
         8},
        {"vertical snaps its x", 96, {-1, 7.8f, 2, 7.8f, 30, kRed}, 7, 15, 8, 15},
    };
    // Each case gets its own renderer at its DPI, so the 60 × 40 DIP image is 90 × 60 pixels at
    // 144 DPI and the expected rows are device rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer renderer = make_renderer(c.dpi);
        SurfacePtr image = draw(renderer, {c.line}, 60, 40);
        expect_pixel(image.get(), c.x, c.y, kRedPx);
        expect_pixel(image.get(), c.off_x, c.off_y, kWhitePx);
    }
}

// Each group leaves its own pixels: (15, 15) inside the translated clip, (35, 15) and (5, 5)
// outside it; (45, 20) and (55, 20) must match, since the group is faded as one image; (80, 10)
// sits in the rounded clip's cut-away corner.
TEST(DrawExecutor, LayersClipTransformAndFade) {
    Renderer renderer = make_renderer();
    const ui::DrawList list{
        // A translated clip: only the part of the red rect inside (10..30, 10..30) shows.
        transform_layer({1, 0, 0, 1, 10, 10}), clip_layer(0, 0, 20, 20),
        filled_rect(-10, -10, 100, 100, kRed), pop(), pop(),
        // A half-transparent group: two overlapping rects fade as one.
        opacity_layer(0.5f), filled_rect(40, 10, 20, 20, kBlue), filled_rect(50, 10, 20, 20, kBlue), pop(),
        // A rounded clip masks the corner.
        clip_layer(80, 10, 20, 20, 8), filled_rect(80, 10, 20, 20, kRed), pop(),
        // A layer with no clip, no transform and opacity 1 changes nothing.
        DrawCommand::PushLayer{}, filled_rect(110, 10, 10, 10, kRed), pop(),
        pop(),  // no open layer: ignored
    };
    SurfacePtr image = draw(renderer, list, 130, 40);
    expect_pixel(image.get(), 15, 15, kRedPx);
    expect_pixel(image.get(), 35, 15, kWhitePx);
    expect_pixel(image.get(), 5, 5, kWhitePx);
    // Blue at half opacity over white, with no double coverage where the rects overlap.
    expect_pixel(image.get(), 45, 20, {128, 128, 255, 255});
    expect_pixel(image.get(), 55, 20, {128, 128, 255, 255});
    expect_pixel(image.get(), 90, 20, kRedPx);
    expect_pixel(image.get(), 80, 10, kWhitePx);
    expect_pixel(image.get(), 115, 15, kRedPx);
}

// The inner scale acts first: (5, 5) becomes (10, 10) and then (20, 10), so (25, 15) is covered
// and (12, 15), left of x = 20, stays white.
TEST(DrawExecutor, NestedTransformsApplyInnermostFirst) {
    Renderer renderer = make_renderer();
    // Scale by 2 inside a translation by (10, 0): the 5 x 5 rect at (5, 5) lands at (20..30, 10..20).
    const ui::DrawList list{transform_layer({1, 0, 0, 1, 10, 0}), transform_layer({2, 0, 0, 2, 0, 0}),
                            filled_rect(5, 5, 5, 5, kRed), pop(), pop()};
    SurfacePtr image = draw(renderer, list, 40, 30);
    expect_pixel(image.get(), 25, 15, kRedPx);
    expect_pixel(image.get(), 12, 15, kWhitePx);
}

// Every case ends with the same red square at 30..40: (35, 35) shows that later commands still
// draw, and (20, 20) shows that the bad command and any content under a bad layer leave no mark.
TEST(DrawExecutor, OneBadCommandNeverBlanksTheRestOfTheFrame) {
    struct Case {
        const char* name;
        ui::DrawList bad;
    };
    const Case cases[] = {
        {"NaN transform", {transform_layer({kNaN, 0, 0, 1, 0, 0}), filled_rect(0, 0, 40, 40, kBlue), pop()}},
        {"transform of scale 0",
         {transform_layer({0, 0, 0, 0, 0, 0}), filled_rect(0, 0, 40, 40, kBlue), pop()}},
        {"NaN clip", {clip_layer(kNaN, 0, 10, 10), filled_rect(0, 0, 40, 40, kBlue), pop()}},
        {"NaN rect", {filled_rect(kNaN, 0, 10, 10, kBlue)}},
        {"infinite line", {DrawCommand::Line{2, 0, 0, std::numeric_limits<float>::infinity(), 5, kBlue}}},
        {"NaN path point",
         {DrawCommand::Path{.stroke = solid_stroke(2, kBlue),
                            .fill = kBlue,
                            .segments = {PathSegment::MoveTo{0, 0}, PathSegment::LineTo{kNaN, 9}}}}},
        {"negative dashes",
         {DrawCommand::Rect{.x = 2,
                            .y = 2,
                            .w = 5,
                            .h = 5,
                            .radius = 0,
                            .stroke = dashed_stroke(1, kBlue, -3, 1),
                            .fill = {}}}},
        {"NaN dashes",
         {DrawCommand::Rect{.x = 2,
                            .y = 2,
                            .w = 5,
                            .h = 5,
                            .radius = 0,
                            .stroke = dashed_stroke(1, kBlue, kNaN, 1),
                            .fill = {}}}},
        {"all-zero dashes",
         {DrawCommand::Rect{.x = 2,
                            .y = 2,
                            .w = 5,
                            .h = 5,
                            .radius = 0,
                            .stroke = dashed_stroke(1, kBlue, 0, 0),
                            .fill = {}}}},
        {"NaN opacity", {opacity_layer(kNaN), pop()}},
        {"outline wider than cairo's coordinates reach",
         {DrawCommand::Ellipse{
             .x = 0, .y = 0, .w = 9, .h = 9, .stroke = solid_stroke(1e15f, kBlue), .fill = {}}}},
        {"logo squeezed to a sliver",
         {DrawCommand::Image{.opacity = 1, .x = 13, .y = 0, .w = 0.0015f, .h = 50}}},
        {"dashes far too fine for a long outline",
         {DrawCommand::Rect{.x = 0,
                            .y = 0,
                            .w = 1e6f,
                            .h = 1e6f,
                            .radius = 0,
                            .stroke = dashed_stroke(1, kBlue, 0.005f, 0.005f),
                            .fill = {}}}},
        {"opacity 0 hides", {opacity_layer(0), filled_rect(0, 0, 40, 40, kBlue), pop()}},
        {"plane squashed to a sliver under a wide dashed outline",
         {transform_layer({20, 98, 0, 1.06e-22f, 0, 0}),
          DrawCommand::Path{.stroke = dashed_stroke(117, kBlue, 115, 28.75f),
                            .fill = {},
                            .segments = {PathSegment::MoveTo{28.75f, 114}, PathSegment::LineTo{19, 0}}},
          pop()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh renderer per case, so state a bad command leaves in a renderer cannot reach the
        // next case.
        Renderer renderer = make_renderer();
        ui::DrawList list = c.bad;
        list.push_back(filled_rect(30, 30, 10, 10, kRed));
        SurfacePtr image = draw(renderer, list, 40, 40);  // draw() also checks the context's status
        expect_pixel(image.get(), 35, 35, kRedPx);
        expect_pixel(image.get(), 20, 20, kWhitePx);
    }
}

// A negative dash length makes the dash pattern unusable, so the whole top edge, 12..37, is
// stroked solid red.
TEST(DrawExecutor, UnusableDashesStrokeSolid) {
    Renderer renderer = make_renderer();
    const DrawCommand::Rect rect{
        .x = 10, .y = 10, .w = 30, .h = 10, .radius = 0, .stroke = dashed_stroke(2, kRed, -3, 1), .fill = {}};
    SurfacePtr image = draw(renderer, {rect}, 50, 30);
    for (int x = 12; x < 38; ++x) expect_pixel(image.get(), x, 10, kRedPx);
}

TEST(DrawExecutor, DashedOutlinesKeepTheirLengthsInDips) {
    Renderer renderer = make_renderer();
    // Dashes and gaps of 6 DIPs along the top edge from x = 10, a 1-DIP line centred on y = 10:
    // dashes over 10..16 and 22..28 (plus half-DIP round caps), gaps over 16..22 and 28..34.
    const DrawCommand::Rect rect{
        .x = 10, .y = 10, .w = 100, .h = 20, .radius = 0, .stroke = dashed_stroke(1, kRed, 6, 6), .fill = {}};
    SurfacePtr image = draw(renderer, {rect}, 120, 40);
    // Red has no green and white is 255, so green below 200 means mostly covered by a dash, and
    // exactly 255 means a gap untouched.
    EXPECT_LT(pixel_at(image.get(), 12, 10).g, 200);
    EXPECT_EQ(pixel_at(image.get(), 18, 10).g, 255);
    EXPECT_LT(pixel_at(image.get(), 24, 10).g, 200);
    EXPECT_EQ(pixel_at(image.get(), 30, 10).g, 255);

    // The same pattern at two widths makes two styles, each dash 6 DIPs long.
    Renderer styles = make_renderer();
    // The style key includes the width, giving two entries, yet both keep dashes of 6 DIPs and
    // gaps of 3, so dash lengths are not multiplied by the stroke width.
    const auto thin = get_or_create_stroke_style(styles, dashed_stroke(1, kRed, 6, 3));
    const auto wide = get_or_create_stroke_style(styles, dashed_stroke(4, kRed, 6, 3));
    ASSERT_TRUE(thin && wide);
    EXPECT_EQ(styles.stroke_styles.size(), 2u);
    EXPECT_DOUBLE_EQ(thin->dash, 6);
    EXPECT_DOUBLE_EQ(wide->dash, 6);
    EXPECT_DOUBLE_EQ(wide->gap, 3);
}

// All solid strokes share one style whatever their width and colour, and dashes 4 and 4.001 fall
// within a hundredth of a DIP, so four calls store two styles.
TEST(DrawExecutor, StrokeStylesAreSharedByKeyAndBounded) {
    Renderer renderer = make_renderer();
    // Every solid stroke shares one style; dashes differing below a hundredth of a DIP share too.
    get_or_create_stroke_style(renderer, solid_stroke(1, kRed));
    get_or_create_stroke_style(renderer, solid_stroke(3, kBlue));
    get_or_create_stroke_style(renderer, dashed_stroke(1, kRed, 4, 2));
    get_or_create_stroke_style(renderer, dashed_stroke(1, kRed, 4.001f, 2));
    EXPECT_EQ(renderer.stroke_styles.size(), 2u);

    // Each i gives a new dash length 10 + i, so the map grows by one a call until it holds
    // kMaxStrokeStyles + 1 entries, which the next line expects to be 65.
    for (int i = 0; renderer.stroke_styles.size() < kMaxStrokeStyles + 1; ++i)
        get_or_create_stroke_style(renderer, dashed_stroke(1, kRed, 10 + i, 2));
    EXPECT_EQ(renderer.stroke_styles.size(), 65u);
    // The 66th distinct key empties the map before it is stored.
    get_or_create_stroke_style(renderer, dashed_stroke(1, kRed, 500, 2));
    EXPECT_EQ(renderer.stroke_styles.size(), 1u);
}

// The first frame ends with a translate and a clip still open. If either leaked into the next
// frame, the red square would move to 20..30 or be clipped, and (5, 5) would stay white.
TEST(DrawExecutor, LayersLeftOpenAreClosedAndTheNextFrameStartsClean) {
    Renderer renderer = make_renderer();
    draw(renderer,
         {transform_layer({1, 0, 0, 1, 20, 20}), clip_layer(0, 0, 5, 5), filled_rect(0, 0, 5, 5, kBlue)}, 40,
         40);
    SurfacePtr next = draw(renderer, {filled_rect(0, 0, 10, 10, kRed)}, 40, 40);
    expect_pixel(next.get(), 5, 5, kRedPx);
    expect_pixel(next.get(), 22, 22, kWhitePx);
}

// The renderer loads a 512 × 512 logo; (2, 2) lies in its transparent margin and (10, 32) on the
// opaque tile. With the logo reset the Image command draws nothing, while the red rect after it
// still draws.
TEST(DrawExecutor, DrawsTheLogoOnlyWhenThereIsOne) {
    Renderer renderer = make_renderer();
    ASSERT_NE(renderer.logo, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(renderer.logo.get()), 512);
    EXPECT_EQ(cairo_image_surface_get_height(renderer.logo.get()), 512);
    const ui::DrawList list{DrawCommand::Image{.opacity = 1, .x = 0, .y = 0, .w = 64, .h = 64},
                            filled_rect(70, 0, 10, 10, kRed)};
    constexpr Rgba kClear{0, 0, 0, 0};
    SurfacePtr with_logo = draw(renderer, list, 80, 64, kClear);
    EXPECT_EQ(pixel_at(with_logo.get(), 2, 2).a, 0);  // the transparent margin stays clear
    EXPECT_EQ(pixel_at(with_logo.get(), 2, 2).r, 0);
    EXPECT_EQ(pixel_at(with_logo.get(), 10, 32).a, 255);  // the tile itself is opaque

    renderer.logo.reset();
    SurfacePtr without = draw(renderer, list, 80, 64, kClear);
    expect_pixel(without.get(), 10, 32, {0, 0, 0, 0});
    expect_pixel(without.get(), 75, 5, kRedPx);
}

// The logo as cairo draws it straight from the 512-pixel image with the best filter, for comparison.
SurfacePtr logo_drawn_directly(Renderer& renderer, const DrawCommand::Image& image, float w, float h,
                               Rgba clear) {
    // The frame starts cleared by an empty list, so the only difference from the renderer's own
    // drawing is how the logo is resampled.
    SurfacePtr target = draw(renderer, {}, w, h, clear);
    cairo_t* cr = cairo_create(target.get());
    cairo_translate(cr, image.x, image.y);
    // Maps the image's 512 pixels onto image.w × image.h DIPs; with 84 DIPs at 144 DPI that is 126
    // device pixels.
    cairo_scale(cr, image.w / 512.0, image.h / 512.0);
    cairo_set_source_surface(cr, renderer.logo.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    // Padding with the clip to the image's 512 × 512 keeps filtering at the border from blending
    // in transparent pixels outside the image.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, 512, 512);
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, image.opacity);
    cairo_destroy(cr);
    return target;
}

// At each scale the cached logo matches cairo's direct drawing to a mean below 0.05, with no pixel
// counted as off, and a frame drawing it once leaves one cache entry.
TEST(DrawExecutor, TheLogoIsResampledOnceForEachPlaceOnTheDevice) {
    constexpr Rgba kClear{0.2f, 0.4f, 0.6f, 1};
    for (const float dpi : {96.0f, 144.0f, 192.0f}) {
        SCOPED_TRACE(dpi);
        Renderer renderer = make_renderer(dpi);
        const DrawCommand::Image logo{.opacity = 0.8f, .x = 10.3f, .y = 5.6f, .w = 84, .h = 84};
        SurfacePtr cached = draw(renderer, {logo}, 110, 100, kClear);
        EXPECT_EQ(renderer.logo_cache.last_frame_size(), 1u);
        SurfacePtr direct = logo_drawn_directly(renderer, logo, 110, 100, kClear);
        const Diff diff = compare(cached.get(), direct.get());
        EXPECT_LT(diff.mean, 0.05) << "the same pixels, up to rounding";
        EXPECT_EQ(diff.fraction_off, 0.0);
    }

    // Kept while frames show it in the same place; made anew when it moves by a fraction of a pixel
    // or the scale changes, and released at the end of the first frame that does not use it.
    Renderer renderer = make_renderer(144);
    const DrawCommand::Image logo{.opacity = 1, .x = 10, .y = 10, .w = 84, .h = 84};
    // The same place in two frames reuses one entry; a quarter-DIP move changes the device
    // placement, so a new entry is made and the old one released at that frame's end.
    draw(renderer, {logo}, 110, 100);
    draw(renderer, {logo}, 110, 100);
    EXPECT_EQ(renderer.logo_cache.last_frame_size(), 1u);
    DrawCommand::Image moved = logo;
    moved.x += 0.25f;
    draw(renderer, {moved}, 110, 100);
    EXPECT_EQ(renderer.logo_cache.last_frame_size(), 1u) << "the old place is released";
    // A frame without the logo empties both generations.
    draw(renderer, {filled_rect(0, 0, 4, 4, kRed)}, 110, 100);
    EXPECT_EQ(renderer.logo_cache.last_frame_size(), 0u);
    EXPECT_EQ(renderer.logo_cache.this_frame_size(), 0u);
}

// Records what the executor hands to the text collaborator.
struct RecordingText : TextRenderer {
    std::vector<std::string> texts;
    std::vector<double> offsets_x;
    int frames = 0;
    void draw_text(cairo_t* cr, const DrawCommand::Text& text) override {
        texts.push_back(text.text);
        double x = 0, y = 0;
        // Maps the user origin (0, 0) to device space, so a layer's translation shows up here if
        // it was applied to the context's matrix.
        cairo_user_to_device(cr, &x, &y);
        offsets_x.push_back(x);
    }
    void end_frame() override { ++frames; }
};

// The opacity-0 layer hides "hidden" entirely, so only one text is handed over; end_frame is
// called once for the one frame.
TEST(DrawExecutor, HandsTextToItsCollaboratorInTheLayersCoordinates) {
    Renderer renderer = make_renderer();
    auto recorder = std::make_unique<RecordingText>();
    RecordingText& seen = *recorder;
    renderer.text = std::move(recorder);
    DrawCommand::Text a;
    a.text = "shown";
    DrawCommand::Text b;
    b.text = "hidden";
    draw(renderer, {transform_layer({1, 0, 0, 1, 10, 0}), a, pop(), opacity_layer(0), b, pop()}, 40, 40);
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], "shown");
    EXPECT_DOUBLE_EQ(seen.offsets_x[0], 10);  // the layer's transform is in the context's matrix
    EXPECT_EQ(seen.frames, 1);
}

// A frame drawn only within rectangles far apart (a resize's strips at two corners) lays out only
// the text that reaches one of them, at 200 % and inside a translating layer too, though the clip's
// extents span all of it.
TEST(DrawExecutor, DrawingWithinRectanglesSkipsTextReachingNone) {
    // At 192 DPI the 400 × 200 pixel target, with device scale 2, is 200 × 100 DIPs.
    Renderer renderer = make_renderer(192);
    auto recorder = std::make_unique<RecordingText>();
    RecordingText& seen = *recorder;
    renderer.text = std::move(recorder);
    const auto text = [](const char* s, float x, float y) {
        DrawCommand::Text t;
        t.text = s;
        t.x = x, t.y = y, t.w = 30, t.h = 10;
        return DrawCommand{t};
    };
    // In device pixels "top right" covers 320..380 × 10..30 and reaches the first rect (330..400 ×
    // 0..40); "bottom left", moved down 70, covers 10..70 × 160..180 in the second. "top left",
    // "bottom right" and "centre" (y 30..40 DIPs, 60..80 pixels) reach neither.
    const ui::DrawList list{text("top left", 5, 5),        text("bottom right", 160, 80),
                            text("top right", 160, 5),     transform_layer({1, 0, 0, 1, 0, 70}),
                            text("bottom left", 5, 10),    text("centre", 5, -40),
                            pop()};
    SurfacePtr target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 200));
    cairo_surface_set_device_scale(target.get(), 2, 2);
    // Device pixels: the top right corner and the bottom left one.
    const std::vector<DeviceRect> rects{{330, 0, 70, 40}, {0, 160, 70, 40}};
    ASSERT_TRUE(draw_frame_within(renderer, target.get(), list, {1, 1, 1, 1}, rects).ok());
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"top right", "bottom left"}));
}

// ---- paths ----

std::vector<cairo_path_data_type_t> element_types(const PathGeometry& g) {
    std::vector<cairo_path_data_type_t> types;
    // In cairo's path data each element's header length counts the header and its points, so
    // stepping by it lands on headers only.
    for (std::size_t i = 0; i < g.data.size(); i += g.data[i].header.length)
        types.push_back(g.data[i].header.type);
    return types;
}

TEST(PathGeometry, BuildsFiguresAsTheSegmentsSay) {
    struct Case {
        const char* name;
        std::vector<PathSegment> segments;
        std::vector<cairo_path_data_type_t> want;
    };
    // Short names so each case's expected element list reads like the path it describes.
    const auto M = CAIRO_PATH_MOVE_TO, L = CAIRO_PATH_LINE_TO, C = CAIRO_PATH_CURVE_TO,
               Z = CAIRO_PATH_CLOSE_PATH;
    const Case cases[] = {
        {"no segments, no figure", {}, {}},
        {"steps before the first MoveTo are ignored",
         {PathSegment::LineTo{1, 1}, PathSegment::CubicTo{1, 1, 2, 2, 3, 3},
          PathSegment::ArcTo{5, 5, 2, 1, 0}, PathSegment::MoveTo{0, 0}, PathSegment::LineTo{4, 0}},
         {M, L}},
        {"Close then LineTo keeps one figure, closed at its end",
         {PathSegment::MoveTo{0, 0}, PathSegment::LineTo{4, 0}, PathSegment::Close{},
          PathSegment::LineTo{4, 4}},
         {M, L, L, Z}},
        {"MoveTo ends a closed figure and starts an open one",
         {PathSegment::MoveTo{0, 0}, PathSegment::LineTo{4, 0}, PathSegment::Close{},
          PathSegment::MoveTo{9, 9}, PathSegment::LineTo{9, 12}},
         {M, L, Z, M, L}},
        {"arc of radius 0 is a straight line",
         {PathSegment::MoveTo{0, 0}, PathSegment::ArcTo{4, 4, 0, 1, 0}},
         {M, L}},
        {"arc ending where it starts is left out",
         {PathSegment::MoveTo{3, 3}, PathSegment::ArcTo{3, 3, 5, 1, 1}},
         {M}},
        {"a large three-quarter arc takes three quarter-turn curves",
         {PathSegment::MoveTo{0, 0}, PathSegment::ArcTo{10, 10, 10, 1, 1}},
         {M, C, C, C}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must build; only the element types are compared, not their coordinates.
        const BuiltPath built = build_path_geometry(c.segments);
        ASSERT_TRUE(built.ok);
        EXPECT_EQ(element_types(built.geometry), c.want);
    }
    // A NaN coordinate makes the whole build fail instead of giving a figure.
    EXPECT_FALSE(build_path_geometry(std::vector<PathSegment>{PathSegment::MoveTo{0, kNaN}}).ok);
}

TEST(PathGeometry, ArcsTakeTheirSweepAndSize) {
    Renderer renderer = make_renderer();
    // Each half disc starts at (x, 30) and arcs to (x + 20, 30); with radius 10 its centre is (x +
    // 10, 30), so (x + 10, 24) lies above the chord and (x + 10, 36) below it.
    auto half_disc = [](float x, std::uint8_t sweep, float radius) {
        return DrawCommand::Path{
            .stroke = {},
            .fill = kRed,
            .segments = {PathSegment::MoveTo{x, 30}, PathSegment::ArcTo{x + 20, 30, radius, sweep, 0},
                         PathSegment::Close{}}};
    };
    // Clockwise on screen from left to right goes over the top; counter-clockwise under the bottom.
    // A radius too small to span the chord grows to half the chord.
    SurfacePtr image =
        draw(renderer, {half_disc(0, 1, 10), half_disc(30, 0, 10), half_disc(60, 1, 1)}, 90, 50);
    expect_pixel(image.get(), 10, 24, kRedPx);
    expect_pixel(image.get(), 10, 36, kWhitePx);
    expect_pixel(image.get(), 40, 36, kRedPx);
    expect_pixel(image.get(), 40, 24, kWhitePx);
    // With radius 1 the arc grows to half the 20-DIP chord, radius 10, so (70, 22), 8 DIPs above
    // the centre (70, 30), lies inside the upper half.
    expect_pixel(image.get(), 70, 22, kRedPx);

    // The large clockwise arc from (20, 30) to (30, 20) turns three quarters round (20, 20).
    const DrawCommand::Path large{.stroke = {},
                                  .fill = kBlue,
                                  .segments = {PathSegment::MoveTo{20, 30},
                                               PathSegment::ArcTo{30, 20, 10, 1, 1}, PathSegment::Close{}}};
    SurfacePtr big = draw(renderer, {large}, 60, 60);
    // With the centre at (20, 20) and radius 10, the arc passes the left (12, 20) and the top (20,
    // 12). The chord from (30, 20) to (20, 30) is x + y = 50; (27, 27) gives 54, on the far side
    // of it, in the quarter left out.
    expect_pixel(big.get(), 12, 20, kBluePx);
    expect_pixel(big.get(), 20, 12, kBluePx);
    expect_pixel(big.get(), 27, 27, kWhitePx);  // beyond the chord that closes the figure
}

TEST(PathGeometry, CacheKeepsGeometriesWhileConsecutiveFramesDrawThem) {
    Renderer renderer = make_renderer();
    const std::vector<PathSegment> tick{PathSegment::MoveTo{2, 2}, PathSegment::LineTo{8, 8},
                                        PathSegment::LineTo{2, 8}};
    const DrawCommand::Path filled{.stroke = {}, .fill = kRed, .segments = tick};
    const DrawCommand::Path outline{.stroke = solid_stroke(1, kRed), .fill = {}, .segments = tick};

    // Filled twice, the tick makes one entry and the outline another, whose key differs; when the
    // frame ends, both count as last frame's.
    draw(renderer, {filled, filled, outline}, 10, 10);
    // Drawn twice with a fill and once without: two entries, now last frame's.
    EXPECT_EQ(renderer.geometry_cache.last_frame_size(), 2u);
    EXPECT_EQ(renderer.geometry_cache.this_frame_size(), 0u);

    // A frame that uses only the filled entry keeps it and drops the outline's.
    draw(renderer, {filled}, 10, 10);                          // the outline is not drawn this frame...
    EXPECT_EQ(renderer.geometry_cache.last_frame_size(), 1u);  // ...and released at its end

    draw(renderer, {}, 10, 10);
    EXPECT_EQ(renderer.geometry_cache.last_frame_size(), 0u);
}

TEST(RoundedClips, MasksLiveByTheTwoGenerationRule) {
    Renderer renderer = make_renderer();
    // The same rounded clip opened twice in one frame shares one mask; the next frame, not using
    // it, releases it.
    const ui::DrawList with_clip{clip_layer(0, 0, 10, 10, 3), pop(), clip_layer(0, 0, 10, 10, 3), pop()};
    draw(renderer, with_clip, 10, 10);
    EXPECT_EQ(renderer.rounded_rect_cache.last_frame_size(), 1u);
    draw(renderer, {}, 10, 10);
    EXPECT_EQ(renderer.rounded_rect_cache.last_frame_size(), 0u);
}

}  // namespace
}  // namespace kestrune::render
