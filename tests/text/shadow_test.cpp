// Blurred shadows: the images they leave (fall-off, the half-way point at the shape's edge, the
// knocked-out inside, the stacked fallback) and the cache that keeps them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "canvas.hpp"
#include "render/shadow_blur.hpp"

namespace kestrune::render {
namespace {

using testing_canvas::Canvas;
using Shadow = ui::DrawCommand::Shadow;

Shadow card(float x, float y, float w, float h, float blur) {
    Shadow s;
    s.x = x;
    s.y = y;
    s.w = w;
    s.h = h;
    s.radius = 8;
    s.blur = blur;
    s.colour = {0, 0, 0, 1};
    return s;
}

// Where along the row y the alpha first reaches half of `full`, interpolated between pixel centres.
double half_point_from_left(Canvas& c, int y, int x_from, int x_to, double full) {
    for (int x = x_from; x < x_to; ++x) {
        const double a0 = c.alpha(x, y), a1 = c.alpha(x + 1, y);
        if (a0 < full / 2 && a1 >= full / 2) return x + 0.5 + (full / 2 - a0) / (a1 - a0);
    }
    return -1;
}

TEST(ShadowBlur, BoxWidthsMatchTheDeviation) {
    for (double sigma : {0.8, 1.0, 2.5, 6.0, 12.0, 40.0}) {
        SCOPED_TRACE(sigma);
        const BoxWidths b = box_widths_for_sigma(sigma);
        double variance = 0;
        for (int w : b.w) {
            EXPECT_EQ(w % 2, 1);
            variance += (w * w - 1) / 12.0;
        }
        // Odd widths cannot hit every deviation; they come within one box step.
        EXPECT_NEAR(std::sqrt(variance), sigma, 0.35 + sigma * 0.02);
    }
    const BoxWidths none = box_widths_for_sigma(0.1);
    EXPECT_EQ(none.w[0] + none.w[1] + none.w[2], 3) << "a deviation of 0.1 pixel blurs nothing";
}

TEST(ShadowBlur, UpscalingInterpolatesBetweenPixelCentres) {
    // A step from 0 to 255 scaled up four times: a ramp between the two centres, symmetric about the
    // middle, flat beyond them, every pixel written.
    const std::uint8_t step[2] = {0, 255};
    std::uint8_t out[2 * 8 * 4];
    std::fill(std::begin(out), std::end(out), 77);
    upscale_a8(step, 2, 1, 2, 4, out, 8);
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const std::uint8_t* r = out + row * 8;
        EXPECT_EQ(r[0], 0);
        EXPECT_EQ(r[1], 0);
        EXPECT_EQ(r[6], 255);
        EXPECT_EQ(r[7], 255);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[i] + r[7 - i], 255, 1);
        for (int i = 1; i < 8; ++i) EXPECT_LE(r[i - 1], r[i]);
        EXPECT_NEAR(r[3], 255 * 3 / 8.0, 1) << "a quarter step past the left centre";
    }
}

TEST(ShadowBlur, FallOffIsSymmetricAndHalfAtTheEdge) {
    struct Case {
        const char* name;
        double scale;
        float blur;
    };
    const Case cases[] = {
        {"scale 1, blur 16", 1.0, 16}, {"scale 2, blur 16", 2.0, 16}, {"scale 1.5, blur 6", 1.5, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(static_cast<int>(200 * c.scale), static_cast<int>(160 * c.scale), c.scale);
        ShadowCache cache;
        const Shadow s = card(50, 40, 100, 80, c.blur);
        cache.draw(canvas.cr(), s, c.scale);
        canvas.save(std::string("shadow_") + std::to_string(c.scale) + "_" + std::to_string(int(c.blur)));

        const int cy = static_cast<int>(80 * c.scale);
        const int cx = static_cast<int>(100 * c.scale);
        const double full = canvas.alpha(cx, cy);
        EXPECT_GE(full, 254) << "the middle of a large card's shadow is fully covered";
        // Mirror images about the centre lines agree.
        for (int d = 0; d < cx; ++d)
            ASSERT_NEAR(canvas.alpha(cx - 1 - d, cy), canvas.alpha(cx + d, cy), 2) << "row, offset " << d;
        for (int d = 0; d < cy; ++d)
            ASSERT_NEAR(canvas.alpha(cx, cy - 1 - d), canvas.alpha(cx, cy + d), 2) << "column, offset " << d;
        // Alpha rises monotonically toward the shape.
        for (int x = 1; x < cx; ++x) ASSERT_LE(canvas.alpha(x - 1, cy), canvas.alpha(x, cy) + 1) << x;
        // The half-way point lies on the shape's edge (x = 50 DIPs).
        const double half = half_point_from_left(canvas, cy, 0, cx, full);
        EXPECT_NEAR(half / c.scale, 50.0, 0.6 / c.scale + 0.15);
        // The blur reaches about three deviations out: nothing beyond 3.5 sigma, something at 1.5.
        const double sigma = c.blur / 2.0;
        EXPECT_EQ(canvas.alpha(static_cast<int>((50 - 3.5 * sigma) * c.scale) - 1, cy), 0);
        EXPECT_GT(canvas.alpha(static_cast<int>((50 - 1.5 * sigma) * c.scale), cy), 0);
    }
}

TEST(ShadowBlur, OffsetSpreadAndColourPlaceTheShadow) {
    Canvas canvas(200, 160);
    ShadowCache cache;
    Shadow s = card(50, 40, 100, 80, 8);
    s.dx = 6;
    s.dy = 10;
    s.spread = 4;
    s.colour = {0.2f, 0.4f, 0.6f, 0.5f};
    cache.draw(canvas.cr(), s, 1.0);
    canvas.save("shadow_offset_spread");
    const int cy = 90;  // 40 + 10 + 40: the middle of the moved shape
    const double full = canvas.alpha(106, cy);
    EXPECT_NEAR(full, 127.5, 1.5) << "colour alpha 0.5";
    // Left edge of the moved, spread shape: 50 + 6 - 4 = 52; right edge: 150 + 6 + 4 = 160.
    EXPECT_NEAR(half_point_from_left(canvas, cy, 0, 106, full), 52.0, 0.6);
    double right = -1;
    for (int x = 199; x > 106; --x)
        if (canvas.alpha(x, cy) < full / 2 && canvas.alpha(x - 1, cy) >= full / 2)
            right =
                x + 0.5 - (full / 2 - canvas.alpha(x, cy)) / (canvas.alpha(x - 1, cy) - canvas.alpha(x, cy));
    EXPECT_NEAR(right, 160.0, 0.6);

    // A negative spread shrinks the shape by that much on every side.
    Canvas small(200, 160);
    s.spread = -10;
    s.colour = {0, 0, 0, 1};
    cache.draw(small.cr(), s, 1.0);
    EXPECT_NEAR(half_point_from_left(small, cy, 0, 106, small.alpha(106, cy)), 66.0, 0.6);
}

TEST(ShadowBlur, KnockoutLeavesTheRectangleEmpty) {
    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        Canvas canvas(static_cast<int>(200 * scale), static_cast<int>(160 * scale), scale);
        ShadowCache cache;
        Shadow s = card(50, 40, 100, 80, 12);
        s.knockout = true;
        cache.draw(canvas.cr(), s, scale);
        canvas.save("shadow_knockout_" + std::to_string(int(scale)));
        // Every pixel fully inside the rounded rectangle is empty; inset by one pixel for the
        // antialiased edge and by the corner radius near the corners.
        int outside_inked = 0;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x) {
                const double px = (x + 0.5) / scale, py = (y + 0.5) / scale;
                const double in = 1.0 / scale;
                const double cx = std::clamp(px, 50.0 + 8, 150.0 - 8),
                             cy = std::clamp(py, 40.0 + 8, 120.0 - 8);
                const bool inside = std::hypot(px - cx, py - cy) <= 8 - in && px > 50 + in && px < 150 - in &&
                                    py > 40 + in && py < 120 - in;
                if (inside) {
                    ASSERT_EQ(canvas.alpha(x, y), 0) << x << "," << y;
                }
                if (!inside && canvas.alpha(x, y) > 0) ++outside_inked;
            }
        EXPECT_GT(outside_inked, 0) << "the shadow remains around the rectangle";
        EXPECT_NEAR(canvas.alpha(static_cast<int>(49 * scale), static_cast<int>(80 * scale)), 128, 30)
            << "just outside the edge the shadow is still about half";
    }
}

TEST(ShadowBlur, FallbackRingsWhenBlurIsOff) {
    // Ten device pixels per DIP, so each ring's level can be read between the ring edges.
    Canvas canvas(600, 500, 10.0);
    ShadowCache rings(false);
    const Shadow s = card(10, 10, 40, 30, 4);  // 3 rings grown by 2.4, 1.6 and 0.8 DIPs
    rings.draw(canvas.cr(), s, 10.0);
    canvas.save("shadow_rings");
    EXPECT_EQ(rings.size(), 0u);
    // Ring alphas 1.6 x 1/6, 1/3 and 1/2, stacked outermost first.
    const double a3 = 1.6 / 6, a2 = 1.6 / 3, a1 = 0.8;
    struct Probe {
        const char* where;
        double x_dips;
        double want;
    };
    const Probe probes[] = {
        {"beyond the rings", 7.0, 0},
        {"outermost ring only (1.6 to 2.4 out)", 8.0, a3},
        {"two rings (0.8 to 1.6 out)", 8.8, 1 - (1 - a3) * (1 - a2)},
        {"three rings (up to 0.8 out)", 9.6, 1 - (1 - a3) * (1 - a2) * (1 - a1)},
        {"the shape itself, not knocked out", 20.0, 1 - (1 - a3) * (1 - a2) * (1 - a1)},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(p.where);
        EXPECT_NEAR(canvas.alpha(static_cast<int>(p.x_dips * 10), 250) / 255.0, p.want, 0.01);
    }
}

TEST(ShadowBlur, RingCountAndReachFollowTheBlur) {
    struct Case {
        float blur;
        double reach;  // the outermost ring's growth: blur x 0.6
    };
    for (const Case c : {Case{4, 2.4}, Case{10, 6.0}, Case{40, 24.0}}) {
        SCOPED_TRACE(c.blur);
        Canvas canvas(300, 200);
        draw_shadow_rings(canvas.cr(), card(100, 60, 100, 80, c.blur));
        const int first = canvas.ink().x;
        EXPECT_NEAR(first, 100 - c.reach, 1.0);
    }
}

TEST(ShadowCache, SharesImagesByKey) {
    Canvas canvas(400, 300);
    ShadowCache cache;
    cache.draw(canvas.cr(), card(10, 10, 100, 80, 8), 1.0);
    cache.draw(canvas.cr(), card(200, 150, 100, 80, 8), 1.0);
    EXPECT_EQ(cache.size(), 1u) << "the same shadow at another position";

    struct Case {
        const char* why;
        float blur_a, blur_b;
        bool shared;
    };
    const Case cases[] = {
        {"4.0 and 4.1 are both 16 quarter DIPs", 4.0f, 4.1f, true},
        {"4.2 rounds to 17 quarters", 4.0f, 4.2f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(shadow_key(card(0, 0, 10, 10, c.blur_a)) == shadow_key(card(5, 5, 10, 10, c.blur_b)),
                  c.shared);
    }
    Shadow tinted = card(0, 0, 10, 10, 4);
    tinted.colour.a = 0.5f + 0.001f;
    Shadow half = card(0, 0, 10, 10, 4);
    half.colour.a = 0.5f;
    EXPECT_EQ(shadow_key(tinted), shadow_key(half)) << "colours count in 8 bits";
    half.knockout = true;
    EXPECT_FALSE(shadow_key(tinted) == shadow_key(half));
}

TEST(ShadowCache, EmptiesAtItsLimitAndOnAScaleChange) {
    Canvas canvas(64, 64);
    ShadowCache cache;
    for (int i = 0; i < 385; ++i) cache.draw(canvas.cr(), card(0, 0, 10.0f + i * 0.25f, 10, 2), 1.0);
    EXPECT_EQ(cache.size(), 385u);
    cache.draw(canvas.cr(), card(0, 0, 500, 10, 2), 1.0);
    EXPECT_EQ(cache.size(), 1u) << "the 386th distinct shadow empties the cache first";
    cache.draw(canvas.cr(), card(0, 0, 10, 10, 2), 1.0);
    EXPECT_EQ(cache.size(), 2u);
    cache.draw(canvas.cr(), card(0, 0, 10, 10, 2), 2.0);
    EXPECT_EQ(cache.size(), 1u) << "images made at another scale are dropped";
}

// Leaving out a knocked-out shadow's empty middle changes no pixel: on a patterned background, at
// whole and fractional scales and positions, with round and square corners and a pill, and under a
// scale near 1 (a dialog opening); a rotated one composites the whole mask.
TEST(ShadowCache, SkippingTheEmptyMiddleChangesNoPixel) {
    struct Case {
        const char* name;
        double scale;
        Shadow shadow;
        cairo_matrix_t matrix;
    };
    const auto shadow = [](float x, float y, float w, float h, float radius, float blur) {
        Shadow s;
        s.knockout = true;
        s.x = x, s.y = y, s.w = w, s.h = h, s.radius = radius, s.dy = 2, s.blur = blur;
        s.colour = {0.1f, 0.2f, 0.3f, 0.5f};
        return s;
    };
    const cairo_matrix_t identity{1, 0, 0, 1, 0, 0}, opening{1.03, 0, 0, 1.03, -3.1, -2.7},
        turned{0.98, 0.17, -0.17, 0.98, 20, -10};
    const Case cases[] = {
        {"a card at 1", 1, shadow(20, 20, 160, 100, 12, 4), identity},
        {"a card at 1.5 off the grid", 1.5, shadow(20.3f, 19.7f, 160, 100, 12, 4), identity},
        {"a panel's wide shadow at 2", 2, shadow(30, 30, 140, 110, 22, 36), identity},
        {"square corners", 1.25, shadow(20, 20, 150, 90, 0, 8), identity},
        {"a pill", 1.5, shadow(20, 40, 160, 30, 15, 6), identity},
        {"too small to have a middle", 2, shadow(40, 40, 6, 6, 3, 4), identity},
        {"scaled near 1", 1.5, shadow(20, 20, 160, 100, 12, 4), opening},
        {"turned", 1.5, shadow(20, 20, 160, 100, 12, 4), turned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int side = static_cast<int>(220 * c.scale);
        Canvas skipped(side, side, c.scale), whole(side, side, c.scale);
        ShadowCache skipping, compositing_all(true, false);
        for (Canvas* canvas : {&skipped, &whole}) {
            // A background with every pixel different, so a pixel drawn twice or not at all shows.
            for (int y = 0; y < side; y += 3) {
                cairo_set_source_rgba(canvas->cr(), (y % 7) / 7.0, (y % 5) / 5.0, 0.5, 1);
                cairo_rectangle(canvas->cr(), 0, y / c.scale, side, 3 / c.scale);
                cairo_fill(canvas->cr());
            }
            cairo_set_matrix(canvas->cr(), &c.matrix);
        }
        skipping.draw(skipped.cr(), c.shadow, c.scale);
        compositing_all.draw(whole.cr(), c.shadow, c.scale);
        cairo_surface_t* a = cairo_get_target(skipped.cr());
        cairo_surface_t* b = cairo_get_target(whole.cr());
        cairo_surface_flush(a);
        cairo_surface_flush(b);
        EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b),
                              static_cast<std::size_t>(cairo_image_surface_get_stride(a)) * side),
                  0);
    }
}

// A long shadow kept as its corners and a short stretch of each side, painted in nine pieces, leaves
// the pixels the whole image would (under a scale, within a level): knocked out and filled, on and
// off the pixel grid, with a wide blur on a coarse grid and a narrow one, an offset and a spread,
// under a scale near 1 and turned; and its image is smaller than the whole one.
TEST(ShadowCache, SlicingALongShadowChangesNoPixel) {
    struct Case {
        const char* name;
        double scale;
        Shadow shadow;
        cairo_matrix_t matrix;
    };
    const auto shadow = [](float x, float y, float w, float h, float radius, float blur, bool knockout) {
        Shadow s;
        s.knockout = knockout;
        s.x = x, s.y = y, s.w = w, s.h = h, s.radius = radius, s.dy = 10, s.blur = blur;
        s.colour = {0.1f, 0.2f, 0.3f, 0.6f};
        return s;
    };
    Shadow spread = shadow(60.25f, 50.5f, 380, 260, 12, 8, true);
    spread.spread = 3, spread.dx = -4;
    const cairo_matrix_t identity{1, 0, 0, 1, 0, 0}, opening{1.03, 0, 0, 1.03, -3.1, -2.7},
        turned{0.98, 0.17, -0.17, 0.98, 20, -10};
    const Case cases[] = {
        {"a dialog's panel at 2", 2, shadow(60, 60, 400, 300, 22, 36, true), identity},
        {"its edge at 2", 2, shadow(60, 60, 400, 300, 22, 3, true), identity},
        {"off the grid at 1.5", 1.5, shadow(60.3f, 59.7f, 400, 300, 22, 36, true), identity},
        {"filled at 1.25", 1.25, shadow(60.3f, 59.7f, 400, 300, 22, 20, false), identity},
        {"long and low at 1", 1, shadow(40, 80, 440, 60, 8, 6, true), identity},
        {"spread and moved at 1.5", 1.5, spread, identity},
        {"scaled near 1", 1.5, shadow(60, 60, 400, 300, 22, 36, true), opening},
        {"turned", 1.5, shadow(60, 60, 400, 300, 22, 12, true), turned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int side = static_cast<int>(520 * c.scale);
        Canvas sliced(side, side, c.scale), whole(side, side, c.scale);
        ShadowCache slicing(true, true, 0), unsliced(true, true, std::numeric_limits<double>::infinity());
        for (Canvas* canvas : {&sliced, &whole}) {
            for (int y = 0; y < side; y += 3) {
                cairo_set_source_rgba(canvas->cr(), (y % 7) / 7.0, (y % 5) / 5.0, 0.5, 1);
                cairo_rectangle(canvas->cr(), 0, y / c.scale, side, 3 / c.scale);
                cairo_fill(canvas->cr());
            }
            cairo_set_matrix(canvas->cr(), &c.matrix);
        }
        slicing.draw(sliced.cr(), c.shadow, c.scale);
        unsliced.draw(whole.cr(), c.shadow, c.scale);
        EXPECT_LT(slicing.image_bytes(), unsliced.image_bytes());
        cairo_surface_t* a = cairo_get_target(sliced.cr());
        cairo_surface_t* b = cairo_get_target(whole.cr());
        cairo_surface_flush(a);
        cairo_surface_flush(b);
        const int stride = cairo_image_surface_get_stride(a);
        const unsigned char* pa = cairo_image_surface_get_data(a);
        const unsigned char* pb = cairo_image_surface_get_data(b);
        int worst = 0, differing = 0;
        for (int i = 0; i < stride * side; ++i) {
            const int d = std::abs(pa[i] - pb[i]);
            worst = std::max(worst, d);
            differing += d != 0;
        }
        // Under a scale the filtering steps through each piece from its own start: a level at most.
        EXPECT_LE(worst, c.matrix.xx == 1 && c.matrix.xy == 0 ? 0 : 1) << differing << " bytes differ";
    }
}

TEST(ShadowBlur, ShapeRules) {
    // A radius beyond half the shorter side draws the pill of that half.
    Canvas pill(200, 160), half(200, 160);
    ShadowCache a, b;
    Shadow big = card(50, 40, 100, 80, 6);
    big.radius = 500;
    Shadow exact = big;
    exact.radius = 40;
    a.draw(pill.cr(), big, 1.0);
    b.draw(half.cr(), exact, 1.0);
    for (int y = 0; y < 160; y += 3)
        for (int x = 0; x < 200; x += 3) ASSERT_EQ(pill.alpha(x, y), half.alpha(x, y)) << x << "," << y;

    // Blur 0 is nearly hard: the shadow ends within a pixel of the shape.
    Canvas hard(200, 160);
    ShadowCache c;
    c.draw(hard.cr(), card(50, 40, 100, 80, 0), 1.0);
    EXPECT_EQ(hard.alpha(48, 80), 0);
    EXPECT_EQ(hard.alpha(51, 80), 255);

    // Values that name no shape draw nothing and leave the context usable.
    Canvas odd(64, 64);
    ShadowCache d;
    for (Shadow s : {card(NAN, 0, 10, 10, 4), card(0, 0, INFINITY, 10, 4), card(0, 0, -5, 10, 4),
                     card(0, 0, 10, 10, INFINITY), card(0, 0, 10, 10, NAN)}) {
        d.draw(odd.cr(), s, 1.0);
        EXPECT_EQ(cairo_status(odd.cr()), CAIRO_STATUS_SUCCESS);
    }
    EXPECT_EQ(odd.ink().w, 10) << "only the NaN-blur shadow is drawn, with the smallest deviation";
}

}  // namespace
}  // namespace kestrune::render
