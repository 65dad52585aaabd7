// The whole-window work of an opening dialog split into bands over a few threads: the pool runs
// every band once and ends cleanly, the faded copy gives exactly cairo's pixels for copying and
// then filling, and a dialog opening over a page looks the same drawn in bands (on any number of
// threads) as drawn by cairo alone, at every scale, size, transform and clip.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <random>
#include <vector>

#include "render/bands.hpp"
#include "render/image_memory.hpp"
#include "render/renderer.hpp"
#include "render_fixture.hpp"

namespace kestrune::render {
namespace {

using namespace testing;
using ui::DrawCommand;
using ui::Rgba;

std::uint32_t pixel_word(cairo_surface_t* surface, int x, int y) {
    const Pixel p = pixel_at(surface, x, y);
    return static_cast<std::uint32_t>(p.a) << 24 | static_cast<std::uint32_t>(p.r) << 16 |
           static_cast<std::uint32_t>(p.g) << 8 | static_cast<std::uint32_t>(p.b);
}

TEST(BandPool, RunsEveryBandOnceAndEndsCleanly) {
    for (const unsigned workers : {0u, 1u, 3u, 7u}) {
        BandPool pool(workers);
        EXPECT_EQ(pool.threads(), workers + 1);
        for (const unsigned bands : {1u, 2u, 3u, 4u, 9u, 64u}) {
            // Many jobs in a row: a worker slow to wake must not run a band of the next job with the
            // last one's function, nor miss one.
            for (int job = 0; job < 50; ++job) {
                std::vector<std::atomic<int>> runs(bands);
                auto count = [&](unsigned band, unsigned n) {
                    EXPECT_EQ(n, bands);
                    runs[band].fetch_add(1);
                };
                pool.run(bands, count);
                for (unsigned b = 0; b < bands; ++b) ASSERT_EQ(runs[b].load(), 1) << workers << " workers, band " << b;
            }
        }
    }
    // Pools ended at once, before any job, and while their workers may still be starting.
    for (int i = 0; i < 20; ++i) BandPool pool(3);
}

TEST(BandPool, BandRowsSplitTheRowsWithoutGapsOrOverlaps) {
    for (const auto& [top, bottom, bands] : {std::tuple{0, 2160, 4u}, {7, 1087, 3u}, {5, 6, 4u}, {0, 0, 2u}}) {
        int next = top;
        for (unsigned b = 0; b < bands; ++b) {
            const RowRange r = band_rows(top, bottom, b, bands);
            EXPECT_EQ(r.first, next);
            EXPECT_LE(r.first, r.last);
            next = r.last;
        }
        EXPECT_EQ(next, std::max(top, bottom));
    }
}

// Premultiplied pixels of every kind: transparent, opaque, translucent, edge values.
std::vector<std::uint32_t> random_pixels(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> pixels(count);
    for (std::uint32_t& p : pixels) {
        const std::uint32_t a = random() % 4 == 0 ? (random() % 2) * 255 : random() % 256;
        auto c = [&] { return a == 0 ? 0u : static_cast<std::uint32_t>(random() % (a + 1)); };
        p = a << 24 | c() << 16 | c() << 8 | c();
    }
    return pixels;
}

// The processor's widest vectors allowed or not for a test's length, as the pixels must be the same.
struct VectorWidth {
    explicit VectorWidth(bool wide) {
        if (wide && !allow_wide_vectors(true)) std::fprintf(stderr, "no 256-bit vectors here: the wide steps are not tried\n");
        allow_wide_vectors(wide);
    }
    ~VectorWidth() { allow_wide_vectors(true); }
    VectorWidth(const VectorWidth&) = delete;
    VectorWidth& operator=(const VectorWidth&) = delete;
};

TEST(FadeRow, GivesExactlyTheCopyWithTheColourFilledOverIt) {
    // Odd lengths leave a tail after the four-pixel steps.
    constexpr int kWidth = 37, kHeight = 5;
    const std::vector<std::uint32_t> page = random_pixels(kWidth * kHeight, 7);
    for (const Rgba colour : {Rgba{0, 0, 0, 0.4f}, Rgba{0.1f, 0.12f, 0.2f, 0.55f}, Rgba{1, 1, 1, 0.01f},
                              Rgba{0.3f, 0.6f, 0.9f, 1}, Rgba{0, 0, 0, 0}}) {
        // cairo: the page copied, then the colour filled over it.
        SurfacePtr want(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight));
        const int stride = cairo_image_surface_get_stride(want.get());
        cairo_surface_flush(want.get());
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(cairo_image_surface_get_data(want.get()) + y * stride, &page[y * kWidth], kWidth * 4);
        cairo_surface_mark_dirty(want.get());
        cairo_t* cr = cairo_create(want.get());
        cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a);
        cairo_paint(cr);
        cairo_destroy(cr);
        // The colour over a transparent pixel, as the renderer takes it.
        SurfacePtr one(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
        cr = cairo_create(one.get());
        cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(one.get());
        std::uint32_t over = 0;
        std::memcpy(&over, cairo_image_surface_get_data(one.get()), 4);

        // Eight pixels at a time where the processor can, four at a time, and the few left.
        for (const bool wide : {true, false}) {
            const VectorWidth width(wide);
            std::vector<std::uint32_t> got(page.size());
            for (int y = 0; y < kHeight; ++y) fade_row(&page[y * kWidth], &got[y * kWidth], kWidth - y, over);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth - y; ++x)
                    ASSERT_EQ(got[y * kWidth + x], pixel_word(want.get(), x, y))
                        << "colour alpha " << colour.a << " at " << x << ", " << y << (wide ? " (wide)" : "");
        }
    }
}

TEST(PaintTransformed, AScaledImageGivesPixmansBilinearPixels) {
    constexpr int kSourceW = 123, kSourceH = 77, kTargetW = 211, kTargetH = 131;
    std::vector<std::uint32_t> source = random_pixels(kSourceW * kSourceH, 11);
    const PixelImage src{source.data(), kSourceW, kSourceH, kSourceW * 4};
    struct Case {
        double scale, x, y;  // the source's top-left lands at (x, y) in the target, scaled
        std::uint16_t opacity;
    };
    for (const Case c : {Case{1.0371, 40.3, 20.7, 0x9d1f}, Case{1.0, 17.5, 3.25, 0xffff}, Case{0.8, -30.6, 70.1, 0x4000},
                         Case{1.2, 150.2, -15.9, 0xffff}, Case{1.0, 12, 9, 0x8080}}) {
        pixman_f_transform_t f{};
        f.m[0][0] = 1 / c.scale, f.m[0][2] = -c.x / c.scale;
        f.m[1][1] = 1 / c.scale, f.m[1][2] = -c.y / c.scale;
        f.m[2][2] = 1;
        pixman_transform_t t;
        ASSERT_TRUE(pixman_transform_from_pixman_f_transform(&t, &f));
        std::vector<std::uint32_t> want = random_pixels(kTargetW * kTargetH, 13), got = want;
        {
            pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, kSourceW, kSourceH, source.data(), kSourceW * 4);
            pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, kTargetW, kTargetH, want.data(), kTargetW * 4);
            const pixman_color_t alpha{0, 0, 0, c.opacity};
            pixman_image_t* m = c.opacity == 0xffff ? nullptr : pixman_image_create_solid_fill(&alpha);
            pixman_image_set_transform(s, &t);
            pixman_image_set_filter(s, PIXMAN_FILTER_BILINEAR, nullptr, 0);
            pixman_image_composite32(PIXMAN_OP_OVER, s, m, d, 0, 0, 0, 0, 0, 0, kTargetW, kTargetH);
            if (m != nullptr) pixman_image_unref(m);
            pixman_image_unref(d);
            pixman_image_unref(s);
        }
        BandPool pool(2);
        const std::vector<std::uint32_t> under = got;
        for (const bool wide : {true, false}) {
            const VectorWidth width(wide);
            got = under;
            // Rectangles of odd widths and places, the whole target's width among them.
            paint_transformed(pool, src, t, c.opacity, PixelImage{got.data(), kTargetW, kTargetH, kTargetW * 4},
                              {{0, 0, kTargetW, 50}, {0, 50, 3, 81}, {3, 50, 7, 81}, {10, 50, 201, 81}});
            int most = 0;
            for (std::size_t i = 0; i < got.size(); ++i)
                for (int shift = 0; shift < 32; shift += 8)
                    most = std::max(most, std::abs(static_cast<int>((got[i] >> shift) & 0xff) -
                                                   static_cast<int>((want[i] >> shift) & 0xff)));
            EXPECT_EQ(most, 0) << "scale " << c.scale << " at " << c.x << ", " << c.y << (wide ? " (wide)" : "");
        }
    }
}

// ---- a dialog opening over a page, in bands and not ----

struct Opening {
    float dpi = 144;
    float w = 301, h = 199;  // odd sizes: no scale makes them whole pixels everywhere
    float progress = 0.4f;   // of the dialog's entrance: its fade, the backdrop's and its scale
    bool translate_only = false;
};

ui::DrawList opening_list(const Opening& o) {
    const float s = o.translate_only ? 1.0f : 1.05f - 0.05f * o.progress;
    const float px = o.w / 2, py = o.h / 2;
    ui::Transform t{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s, .dx = (1 - s) * px, .dy = (1 - s) * py};
    if (o.translate_only) t.dy = 7.3f;
    return {
        filled_rect(0, 0, o.w, o.h, {0.95f, 0.95f, 0.96f, 1}),
        DrawCommand::Shadow{.x = 20, .y = 20, .w = 160, .h = 90, .radius = 8, .dy = 2, .blur = 12, .colour = {0, 0, 0, 0.2f}},
        filled_rect(20, 20, 160, 90, {1, 1, 1, 1}, 8),
        filled_rect(200.5f, 30.25f, 70, 120, {0.2f, 0.5f, 0.9f, 1}, 4),
        // The backdrop, fading in with the dialog (a DIP more than the window: an odd size's last
        // pixel is only half inside the window's DIPs at 1.5).
        filled_rect(0, 0, o.w + 1, o.h + 1, {0.05f, 0.05f, 0.1f, 0.45f * o.progress}),
        DrawCommand::PushLayer{.clip = std::nullopt, .transform = t, .opacity = o.progress, .keep = true},
        DrawCommand::Shadow{.x = 60, .y = 40, .w = 180, .h = 110, .radius = 10, .dy = 8, .blur = 24, .colour = {0, 0, 0, 0.3f}},
        filled_rect(60, 40, 180, 110, {1, 1, 1, 1}, 10),
        filled_rect(70.5f, 120, 60, 20, {0.9f, 0.3f, 0.2f, 1}, 6),
        DrawCommand::Line{.width = 0, .x1 = 61, .y1 = 110, .x2 = 239, .y2 = 110, .colour = {0, 0, 0, 0.2f}},
        pop(),
    };
}

// Draws the frames of an opening up to `o` (so the page and the panel come from their images) with
// `renderer`, within `rects` when there are some.
SurfacePtr draw_opening(Renderer& renderer, Opening o, const std::vector<DeviceRect>& rects = {}) {
    renderer.dpi = o.dpi;
    const float last = o.progress;
    SurfacePtr target;
    for (const float p : {last * 0.25f, last * 0.5f, last * 0.75f, last}) {
        o.progress = p;
        const ui::DrawList list = opening_list(o);
        if (!target) {
            auto made = create_target(renderer, {static_cast<std::uint32_t>(std::lround(o.w * o.dpi / 96)),
                                                 static_cast<std::uint32_t>(std::lround(o.h * o.dpi / 96))});
            EXPECT_TRUE(made.ok());
            target = std::move(made).value();
        }
        auto drawn = rects.empty() || p != last
                         ? draw_frame(renderer, target.get(), list, {0.95f, 0.95f, 0.96f, 1})
                         : draw_frame_within(renderer, target.get(), list, {0.95f, 0.95f, 0.96f, 1}, rects);
        EXPECT_TRUE(drawn.ok());
    }
    return target;
}

struct MaxDiff {
    int most = 0;
    double mean = 0;  // in units of full scale
};

MaxDiff max_diff(cairo_surface_t* a, cairo_surface_t* b) {
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    MaxDiff d;
    double total = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Pixel p = pixel_at(a, x, y), q = pixel_at(b, x, y);
            const int most =
                std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b), std::abs(p.a - q.a)});
            d.most = std::max(d.most, most);
            total += most / 255.0;
        }
    d.mean = total / (w * h);
    return d;
}

TEST(BandedDrawing, AnOpeningDialogLooksAsCairoDrawsIt) {
    for (const float dpi : {96.0f, 144.0f, 192.0f})
        for (const float progress : {0.1f, 0.55f, 0.97f})
            for (const bool translate_only : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "dpi " << dpi << ", progress " << progress
                                                << (translate_only ? ", moved" : ", scaled"));
                const Opening o{.dpi = dpi, .w = 301, .h = 199, .progress = progress, .translate_only = translate_only};
                Renderer alone = make_renderer(dpi);
                alone.bands.reset();  // every pixel by cairo
                Renderer one = make_renderer(dpi);
                one.bands = std::make_unique<BandPool>(0);
                Renderer four = make_renderer(dpi);
                four.bands = std::make_unique<BandPool>(3);
                const SurfacePtr want = draw_opening(alone, o);
                const SurfacePtr banded = draw_opening(four, o);
                const SurfacePtr single = draw_opening(one, o);
                ASSERT_GT(four.backdrop_cache.hits, 0u) << "the page came from its image";
                ASSERT_GT(four.layer_cache.hits, 0u) << "the panel came from its image";
                // Bands split the work, never the result.
                EXPECT_EQ(max_diff(banded.get(), single.get()).most, 0);
                const MaxDiff d = max_diff(banded.get(), want.get());
                EXPECT_LE(d.most, 4);
                EXPECT_LT(d.mean, 0.005);
            }
}

TEST(BandedDrawing, APartialRedrawTouchesOnlyItsRectangles) {
    const Opening o{.dpi = 144, .w = 301, .h = 199, .progress = 0.6f};
    // Rectangles across the panel's edge, the backdrop alone and the window's last pixels.
    const std::vector<DeviceRect> rects{{50, 40, 120, 90}, {0, 0, 17, 13}, {430, 280, 22, 19}};
    Renderer alone = make_renderer(144);
    alone.bands.reset();
    Renderer banded = make_renderer(144);
    banded.bands = std::make_unique<BandPool>(3);
    const SurfacePtr want = draw_opening(alone, o, rects);
    const SurfacePtr got = draw_opening(banded, o, rects);
    const MaxDiff d = max_diff(got.get(), want.get());
    EXPECT_LE(d.most, 4);
    EXPECT_LT(d.mean, 0.005);
    // Outside the rectangles the last full frame stays: the frame before's backdrop, not this one's.
    Opening before = o;
    before.progress = o.progress * 0.75f;
    Renderer previous = make_renderer(144);
    previous.bands = std::make_unique<BandPool>(3);
    const SurfacePtr old = draw_opening(previous, before);
    EXPECT_EQ(pixel_word(got.get(), 300, 100), pixel_word(old.get(), 300, 100));
    EXPECT_NE(pixel_word(got.get(), 5, 5), pixel_word(old.get(), 5, 5));
}

TEST(ImageMemory, BigImagesAreTransparentAndWorkAsCairosOwn) {
    for (const auto& [w, h] : {std::pair{3840, 2160}, {1501, 1422}, {31, 17}}) {
        SurfacePtr image = create_image(w, h);
        ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS);
        ASSERT_EQ(cairo_image_surface_get_width(image.get()), w);
        EXPECT_EQ(pixel_word(image.get(), 0, 0), 0u);
        EXPECT_EQ(pixel_word(image.get(), w - 1, h - 1), 0u);
        cairo_t* cr = cairo_create(image.get());
        cairo_set_source_rgba(cr, 1, 0, 0, 1);
        cairo_rectangle(cr, w - 2, h - 2, 2, 2);
        cairo_fill(cr);
        cairo_destroy(cr);
        EXPECT_EQ(pixel_word(image.get(), w - 1, h - 1), 0xffff0000u);
    }
    std::vector<float, HugePageAllocator<float>> floats(3 << 20, 1.0f);
    EXPECT_EQ(floats.back(), 1.0f);
    floats.resize(10);  // shrinking keeps the mapping; freeing returns it whole
    floats.shrink_to_fit();
    EXPECT_EQ(floats.front(), 1.0f);
}

}  // namespace
}  // namespace kestrune::render
