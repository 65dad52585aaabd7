// The page under an open dialog is drawn once and copied after: the frames drawn from the image
// look exactly as frames drawn afresh, and the image is dropped or remade when what it shows
// changes (the page, the theme's clear colour, the size, the scale, the backdrop) or the dialog
// closes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "render/renderer.hpp"
#include "render_fixture.hpp"

namespace kestrune::render {
namespace {

using namespace testing;
using ui::DrawCommand;
using ui::Rgba;

constexpr float kW = 300, kH = 200;

struct Frame {
    std::string readings = "128 BPM";  // a text on the page
    float backdrop_alpha = 0.4f;       // the dialog's scrim; 0 draws none
    float dialog_x = 80;
    Rgba clear{0.98f, 0.98f, 0.98f, 1};
    float dpi = 144;
    float w = kW;
    bool keep_card = false;  // the card is a kept layer, as the detail page's cards are
};

// A page (a background, a card with a shadow and a text, a clipped layer), then the dialog over a
// full-window scrim: a panel in a faded, scaled layer.
ui::DrawList frame_list(const Frame& f) {
    ui::DrawList list{
        filled_rect(0, 0, f.w, kH, f.clear),
        DrawCommand::Shadow{.x = 20, .y = 20, .w = 160, .h = 90, .radius = 8, .dy = 2, .blur = 12, .colour = {0, 0, 0, 0.2f}},
        filled_rect(20, 20, 160, 90, {1, 1, 1, 1}, 8),
        DrawCommand::Text{.x = 30, .y = 30, .w = 140, .h = 20, .text = f.readings, .colour = {0.1f, 0.1f, 0.1f, 1}, .style = {}, .wrap = false, .ellipsis = false, .underline = false, .align = ui::TextAlign::start, .valign = ui::VerticalAlign::top},
        clip_layer(200, 20, 60, 60, 6),
        filled_rect(190, 10, 80, 80, {0.2f, 0.5f, 0.9f, 1}),
        pop(),
    };
    if (f.keep_card) {
        list.insert(list.begin() + 1, DrawCommand::PushLayer{.clip = std::nullopt, .transform = std::nullopt, .opacity = 1, .keep = true});
        list.insert(list.begin() + 5, pop());
    }
    if (f.backdrop_alpha > 0) {
        list.push_back(filled_rect(0, 0, f.w, kH, {0, 0, 0, f.backdrop_alpha}));
        list.push_back(opacity_layer(0.9f));
        list.push_back(DrawCommand::Shadow{.x = f.dialog_x, .y = 50, .w = 140, .h = 100, .radius = 10, .dy = 8, .blur = 24,
                                           .colour = {0, 0, 0, 0.3f}});
        list.push_back(filled_rect(f.dialog_x, 50, 140, 100, {1, 1, 1, 1}, 10));
        list.push_back(pop());
    }
    return list;
}

// Draws `f` with `renderer` and expects the pixels of a fresh renderer's drawing of it.
void expect_drawn_as_afresh(Renderer& renderer, const Frame& f) {
    renderer.dpi = f.dpi;
    const ui::DrawList list = frame_list(f);
    SurfacePtr cached = draw(renderer, list, f.w, kH, f.clear);
    Renderer fresh = make_renderer(f.dpi);
    SurfacePtr afresh = draw(fresh, list, f.w, kH, f.clear);
    ASSERT_EQ(cairo_image_surface_get_width(cached.get()), cairo_image_surface_get_width(afresh.get()));
    EXPECT_EQ(compare(cached.get(), afresh.get()).mean, 0.0);
}

// A dialog opening over `page` at t (0 to 1): the scrim fading in, then `panel` in a layer at t's
// opacity, grown to 105 % about the window's centre at the start and to its size at the end.
ui::DrawList opening_over(ui::DrawList page, float w, float h, float t, bool keep, DrawCommand panel) {
    if (t > 0) page.push_back(filled_rect(0, 0, w, h, {0, 0, 0, 0.3f * t}));
    const float s = 1.05f - 0.05f * t;
    page.push_back(DrawCommand::PushLayer{
        .clip = std::nullopt,
        .transform = ui::Transform{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s, .dx = (1 - s) * w / 2, .dy = (1 - s) * h / 2},
        .opacity = t,
        .keep = keep});
    page.push_back(std::move(panel));
    page.push_back(pop());
    return page;
}

TEST(BackdropCache, APageThatHoldsStillIsCopiedAndLooksTheSame) {
    Renderer renderer = make_renderer(144);
    const BackdropCache& c = renderer.backdrop_cache;
    Frame f;
    f.backdrop_alpha = 0.1f;
    expect_drawn_as_afresh(renderer, f);
    EXPECT_TRUE(c.image) << "the page a dialog opens over is kept at once (one that changes under it is not)";
    EXPECT_EQ(c.builds, 1u);
    // The dialog fades in: the page is kept, the changing scrim is drawn over it each frame.
    for (const float alpha : {0.2f, 0.3f, 0.4f}) {
        f.backdrop_alpha = alpha;
        expect_drawn_as_afresh(renderer, f);
        ASSERT_TRUE(c.image);
        EXPECT_FALSE(c.backdrop);
    }
    EXPECT_EQ(c.builds, 1u);
    // Opened: the scrim is the same twice and joins the image; the dialog moving changes nothing.
    for (const float x : {80.0f, 90.0f}) {
        f.dialog_x = x;
        expect_drawn_as_afresh(renderer, f);
        EXPECT_TRUE(c.backdrop);
    }
    EXPECT_EQ(c.builds, 1u);
    EXPECT_EQ(c.hits, 6u);
}

TEST(BackdropCache, TheImageIsDroppedWhenItsInputsChange) {
    struct Case {
        const char* name;
        std::function<void(Frame&)> change;
        bool remade_at_once;    // the page is the same: the next frame makes the image again
        bool scrim_held_still;  // and the scrim joins it at once
    };
    const Case cases[] = {
        {"new readings on the page", [](Frame& f) { f.readings = "174 BPM"; }, false, false},
        {"a theme switch (the clear colour and the page)",
         [](Frame& f) {
             f.clear = {0.1f, 0.1f, 0.12f, 1};
         },
         false, false},
        {"a resize", [](Frame& f) { f.w = 320; }, false, false},
        {"a scale change", [](Frame& f) { f.dpi = 192; }, true, true},
        {"another scrim after the dialog had opened", [](Frame& f) { f.backdrop_alpha = 0.5f; }, true, false},
        {"the dialog closing", [](Frame& f) { f.backdrop_alpha = 0; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer renderer = make_renderer(144);
        Frame f;
        for (int i = 0; i < 3; ++i) expect_drawn_as_afresh(renderer, f);
        ASSERT_TRUE(renderer.backdrop_cache.image);
        ASSERT_TRUE(renderer.backdrop_cache.backdrop);
        const std::uint64_t builds = renderer.backdrop_cache.builds;

        c.change(f);
        expect_drawn_as_afresh(renderer, f);
        if (c.remade_at_once) {
            // Made again at once, without the old scrim, at the new scale.
            EXPECT_EQ(renderer.backdrop_cache.builds, builds + 1);
            EXPECT_EQ(renderer.backdrop_cache.backdrop.has_value(), c.scrim_held_still);
        } else {
            EXPECT_FALSE(renderer.backdrop_cache.image);
            EXPECT_TRUE(renderer.backdrop_cache.page.empty());
        }
        if (f.backdrop_alpha > 0) {
            expect_drawn_as_afresh(renderer, f);
            EXPECT_TRUE(renderer.backdrop_cache.image) << "the changed page, held still, is kept again";
        } else {
            EXPECT_TRUE(renderer.backdrop_cache.previous_page.empty()) << "nothing is held for a closed dialog";
        }
    }
}

TEST(BackdropCache, TheNextDialogDrawsItsPageIntoTheLastOnesMemory) {
    Renderer renderer = make_renderer(144);
    const BackdropCache& c = renderer.backdrop_cache;
    Frame f;
    auto open_dialog = [&] {
        for (const float alpha : {0.1f, 0.2f, 0.3f}) {
            f.backdrop_alpha = alpha;
            expect_drawn_as_afresh(renderer, f);
        }
        ASSERT_TRUE(c.image);
    };
    open_dialog();
    cairo_surface_t* first = c.image.get();
    f.backdrop_alpha = 0;  // the dialog closes
    expect_drawn_as_afresh(renderer, f);
    EXPECT_FALSE(c.image);
    EXPECT_EQ(c.spare.get(), first) << "its memory is kept for the next dialog";
    f.readings = "140 BPM";  // another page under the next dialog
    open_dialog();
    EXPECT_EQ(c.image.get(), first);
    EXPECT_FALSE(c.spare);
    // A resize: the memory of the old size is given back with the next frame.
    f.backdrop_alpha = 0;
    expect_drawn_as_afresh(renderer, f);
    ASSERT_TRUE(c.spare);
    f.w = kW + 40;
    expect_drawn_as_afresh(renderer, f);
    EXPECT_FALSE(c.spare);
}

// The page's kept layers are kept while its image stands in for them: the page shown again when the
// dialog closes, and the next dialog's first frame over it (the dialog still transparent), copy
// them rather than make their images again.
TEST(BackdropCache, ThePagesKeptLayersOutlastTheDialog) {
    Renderer renderer = make_renderer(144);
    const LayerCache& layers = renderer.layer_cache;
    Frame f;
    f.keep_card = true;
    f.backdrop_alpha = 0;
    SurfacePtr before;
    for (int i = 0; i < 3; ++i) before = draw(renderer, frame_list(f), kW, kH, f.clear);
    ASSERT_EQ(layers.builds, 1u) << "the card's image is made the second time it is seen";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const float alpha : {0.1f, 0.2f, 0.3f, 0.3f, 0.3f}) {
            f.backdrop_alpha = alpha;
            draw(renderer, frame_list(f), kW, kH, f.clear);
        }
        ASSERT_TRUE(renderer.backdrop_cache.backdrop) << "the dialog has opened";
        f.backdrop_alpha = 0;
        const std::uint64_t hits = layers.hits;
        for (int i = 0; i < 2; ++i) {
            SurfacePtr after = draw(renderer, frame_list(f), kW, kH, f.clear);
            EXPECT_EQ(compare(after.get(), before.get()).mean, 0.0) << "the page looks as it did before the dialog";
        }
        EXPECT_EQ(layers.builds, 1u);
        EXPECT_EQ(layers.hits, hits + 2) << "the page after the dialog copies the card";
    }
}

// The memory made ready before the first dialog (for the page's image and, in the layers' reserve,
// for a big panel), and the build thread's renderer, are what the dialog then draws with, looking as drawn afresh; the panel is kept
// on that memory when the dialog has closed.
TEST(BackdropCache, TheFirstDialogDrawsIntoMemoryMadeReadyBeforeIt) {
    constexpr float w = 1600, h = 1200;
    const Rgba clear{0.98f, 0.98f, 0.98f, 1};
    const auto list = [&](float alpha) {
        ui::DrawList l{filled_rect(0, 0, w, h, clear), filled_rect(40, 40, 300, 200, {0.2f, 0.5f, 0.9f, 1}, 8)};
        if (alpha > 0) {
            l.push_back(filled_rect(0, 0, w, h, {0, 0, 0, alpha}));
            l.push_back(DrawCommand::PushLayer{.clip = std::nullopt, .transform = std::nullopt, .opacity = alpha * 2,
                                               .keep = true});
            l.push_back(filled_rect(100, 50, 1000, 560, {1, 1, 1, 1}, 10));
            l.push_back(pop());
        }
        return l;
    };
    Renderer renderer = make_renderer(96);
    EXPECT_FALSE(build_renderer_ready(renderer));
    prepare_page_image(renderer, {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}, true);
    // So is the build thread's renderer (fonts, logo): the panel's image is all it then draws.
    EXPECT_TRUE(build_renderer_ready(renderer));
    draw(renderer, list(0), w, h, clear);  // a frame of the page takes what was made ready
    ASSERT_TRUE(renderer.backdrop_cache.spare);
    ASSERT_TRUE(renderer.layer_cache.reserve);
    const unsigned char* page_memory = cairo_image_surface_get_data(renderer.backdrop_cache.spare.get());
    const unsigned char* panel_memory = cairo_image_surface_get_data(renderer.layer_cache.reserve.get());

    // The panel's image is drawn on the build thread: its frames are compared once it is ready.
    draw(renderer, list(0.1f), w, h, clear);
    wait_for_layer_build(renderer);
    for (const float alpha : {0.2f, 0.3f, 0.3f}) {
        SurfacePtr drawn = draw(renderer, list(alpha), w, h, clear);
        Renderer fresh = make_renderer(96);
        draw(fresh, list(alpha), w, h, clear);
        wait_for_layer_build(fresh);
        EXPECT_EQ(compare(drawn.get(), draw(fresh, list(alpha), w, h, clear).get()).mean, 0.0);
    }
    ASSERT_TRUE(renderer.backdrop_cache.image);
    EXPECT_EQ(cairo_image_surface_get_data(renderer.backdrop_cache.image.get()), page_memory);
    ASSERT_EQ(renderer.layer_cache.entries.size(), 1u);
    EXPECT_EQ(cairo_image_surface_get_data(renderer.layer_cache.entries[0].image.get()), panel_memory);
    EXPECT_FALSE(renderer.layer_cache.reserve);

    // Closed: the panel is kept, on that memory, for the dialog opening again.
    for (int i = 0; i < 2; ++i) draw(renderer, list(0), w, h, clear);
    ASSERT_TRUE(renderer.layer_cache.closed);
    EXPECT_EQ(cairo_image_surface_get_data(renderer.layer_cache.closed->image.get()), panel_memory);
}

// A card the window drew once before it went idle is seen a second time when a dialog opens over
// it: the dialog's first frame draws it into the page image as usual rather than make its image
// then (the frame the opening can least afford), and the page after the dialog counts as its first
// sight again, so only a page that keeps drawing it gets its image. The pixels are the plain ones.
TEST(BackdropCache, ACardSeenOnceGetsNoImageInADialogsFirstFrame) {
    constexpr float w = 1600, h = 1200;
    const Rgba clear{0.98f, 0.98f, 0.98f, 1};
    const auto list = [&](bool open, float t, bool keep = true) {
        ui::DrawList l{filled_rect(0, 0, w, h, clear),
                       DrawCommand::PushLayer{.clip = std::nullopt, .transform = std::nullopt, .opacity = 1, .keep = true},
                       filled_rect(40, 40, 300, 200, {0.2f, 0.5f, 0.9f, 1}, 8),
                       filled_rect(60.5f, 70.25f, 120, 40, {0.9f, 0.3f, 0.2f, 1}, 6), pop()};
        return open ? opening_over(std::move(l), w, h, t, keep, filled_rect(300, 200, 1000, 700, {1, 1, 1, 1}, 12)) : l;
    };
    const auto plain = [&](bool open, float t) {
        Renderer fresh = make_renderer(144);
        return draw(fresh, list(open, t, false), w, h, clear);
    };
    Renderer renderer = make_renderer(144);
    const LayerCache& layers = renderer.layer_cache;
    draw(renderer, list(false, 0), w, h, clear);  // the card, once; the window goes idle
    SurfacePtr first = draw(renderer, list(true, 0), w, h, clear);
    EXPECT_EQ(renderer.backdrop_cache.builds, 1u) << "the dialog's first frame keeps the page";
    EXPECT_EQ(layers.builds, 0u) << "the card seen a second time there is drawn, not made an image";
    EXPECT_EQ(compare(first.get(), plain(false, 0).get()).mean, 0.0);
    wait_for_layer_build(renderer);
    for (const float t : {0.5f, 1.0f, 1.0f}) {
        const Diff d = compare(draw(renderer, list(true, t), w, h, clear).get(), plain(true, t).get());
        EXPECT_LT(d.mean, 1.0);
        EXPECT_LT(d.fraction_off, 0.03);
    }
    const std::uint64_t made = layers.builds;
    // Closed: the page's first frame draws the card as usual, its second makes the card's image.
    SurfacePtr closed = draw(renderer, list(false, 0), w, h, clear);
    EXPECT_EQ(layers.builds, made);
    EXPECT_EQ(compare(closed.get(), plain(false, 0).get()).mean, 0.0);
    SurfacePtr again = draw(renderer, list(false, 0), w, h, clear);
    EXPECT_EQ(layers.builds, made + 1);
    const Diff d = compare(again.get(), plain(false, 0).get());
    EXPECT_LT(d.mean, 0.02);
    EXPECT_EQ(d.fraction_off, 0.0);
}

// A dialog's first frame shows its panel fully transparent, before any scrim: that frame draws the
// page into the page image and shows it, so that the next one, where the scrim starts fading in,
// only fades the image instead of drawing the page as well.
TEST(BackdropCache, ThePageIsKeptTheFrameBeforeTheScrimAppears) {
    constexpr float w = 1200, h = 800;
    const Rgba clear{0.98f, 0.98f, 0.98f, 1};
    const auto list = [&](bool open, float t, bool keep = true) {
        ui::DrawList l{filled_rect(0, 0, w, h, clear), filled_rect(40, 40, 300, 200, {0.2f, 0.5f, 0.9f, 1}, 8)};
        return open ? opening_over(std::move(l), w, h, t, keep, filled_rect(250, 150, 700, 500, {1, 1, 1, 1}, 12)) : l;
    };
    Renderer renderer = make_renderer(144);
    const BackdropCache& c = renderer.backdrop_cache;
    draw(renderer, list(false, 0), w, h, clear);
    SurfacePtr first = draw(renderer, list(true, 0), w, h, clear);
    Renderer fresh = make_renderer(144);
    EXPECT_EQ(compare(first.get(), draw(fresh, list(false, 0), w, h, clear).get()).mean, 0.0)
        << "the first frame shows the page as it is";
    EXPECT_EQ(c.builds, 1u) << "the page image is made by the dialog's first frame";
    wait_for_layer_build(renderer);
    for (const float t : {0.2f, 0.5f}) {
        SurfacePtr drawn = draw(renderer, list(true, t), w, h, clear);
        Renderer plain = make_renderer(144);
        const Diff d = compare(drawn.get(), draw(plain, list(true, t, false), w, h, clear).get());
        EXPECT_LT(d.mean, 1.0);
        EXPECT_LT(d.fraction_off, 0.03);
    }
    EXPECT_EQ(c.builds, 1u) << "the frames fading the scrim in make no page image";
    // A small layer fading in at the top level is no dialog: its page is drawn as usual.
    Renderer other = make_renderer(144);
    ui::DrawList card = list(false, 0);
    card.push_back(DrawCommand::PushLayer{.clip = std::nullopt, .transform = ui::Transform{.dy = 10}, .opacity = 0,
                                          .keep = true});
    card.push_back(filled_rect(50, 300, 100, 60, {1, 1, 1, 1}, 6));
    card.push_back(pop());
    draw(other, card, w, h, clear);
    EXPECT_EQ(other.backdrop_cache.builds, 0u);
}

// Where the target shows the page already (the window's back buffer after its last frame, which the
// caller names), the dialog's first frame takes the page image from those pixels and draws nothing:
// a mark only the target holds stays as it was, and the scrim's first frame then fades it in with
// the page. A target whose pixels are not known has the page drawn into the image as before.
TEST(BackdropCache, ADialogsFirstFrameTakesThePageFromATargetThatShowsIt) {
    constexpr float w = 1200, h = 800;
    const Rgba clear{0.98f, 0.98f, 0.98f, 1};
    const auto list = [&](bool open, float t) {
        ui::DrawList l{filled_rect(0, 0, w, h, clear), filled_rect(40, 40, 300, 200, {0.2f, 0.5f, 0.9f, 1}, 8),
                       DrawCommand::Text{.x = 60, .y = 60, .w = 200, .h = 20, .text = "Night Drive",
                                         .colour = {0.1f, 0.1f, 0.1f, 1}, .style = {}, .wrap = false,
                                         .ellipsis = false, .underline = false, .align = ui::TextAlign::start,
                                         .valign = ui::VerticalAlign::top}};
        if (!open) return l;
        if (t > 0) l.push_back(filled_rect(0, 0, w, h, {0, 0, 0, 0.3f * t}));
        const float s = 1.05f - 0.05f * t;
        l.push_back(DrawCommand::PushLayer{.clip = std::nullopt,
                                           .transform = ui::Transform{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s,
                                                                      .dx = (1 - s) * 600, .dy = (1 - s) * 400},
                                           .opacity = t,
                                           .keep = true});
        l.push_back(filled_rect(250, 150, 700, 500, {1, 1, 1, 1}, 12));
        l.push_back(pop());
        return l;
    };
    const ui::DrawList page = list(false, 0), first = list(true, 0);
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "the target's pixels named" : "the target's pixels unknown");
        Renderer renderer = make_renderer(144);
        auto target = create_target(renderer, {1800, 1200});
        ASSERT_TRUE(target.ok());
        cairo_surface_t* back = target->get();
        ASSERT_TRUE(draw_frame(renderer, back, page, clear).ok());
        // A mark in the corner that drawing the page would cover.
        cairo_surface_flush(back);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(back) +
                                                 y * cairo_image_surface_get_stride(back))[x] = 0xffff00ff;
        cairo_surface_mark_dirty(back);
        const Pixel mark = pixel_at(back, 2, 2);
        const std::optional<TargetShows> shows =
            told ? std::optional(TargetShows{page, clear}) : std::nullopt;
        ASSERT_TRUE(draw_frame(renderer, back, first, clear, shows).ok());
        EXPECT_EQ(renderer.backdrop_cache.builds, 1u) << "the page image is made";
        EXPECT_EQ(renderer.pages_taken, told ? 1u : 0u);
        const Pixel after = pixel_at(back, 2, 2);
        EXPECT_EQ(after.g == mark.g && after.r == mark.r, told) << "the first frame drew the page only when not told";
        wait_for_layer_build(renderer);
        ASSERT_TRUE(draw_frame(renderer, back, list(true, 0.5f), clear,
                               told ? std::optional(TargetShows{first, clear}) : std::nullopt)
                        .ok());
        Renderer fresh = make_renderer(144);
        SurfacePtr afresh = draw(fresh, list(true, 0.5f), w, h, clear);
        EXPECT_EQ(pixel_at(back, 2, 2).g != pixel_at(afresh.get(), 2, 2).g, told) << "the scrim fades the kept mark";
        const Pixel p = pixel_at(back, 100, 700), q = pixel_at(afresh.get(), 100, 700);
        EXPECT_TRUE(p.r == q.r && p.g == q.g && p.b == q.b) << "the rest is the page under the scrim";
    }
}

}  // namespace
}  // namespace kestrune::render
