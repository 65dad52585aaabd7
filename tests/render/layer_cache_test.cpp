// Layers marked `keep` are drawn into an image once and copied after: the copies look as the layer
// drawn afresh, a fading or scaling layer is copied through its opacity and transform, content
// changed in part is drawn again in part of the image, and an image is dropped when what it shows
// changes otherwise (the theme, the size, the scale) or the layer is no longer drawn.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <string>

#include "base/threads.hpp"
#include "render/offscreen.hpp"
#include "render/renderer.hpp"
#include "render_fixture.hpp"

namespace kestrune::render {
namespace {

using namespace testing;
using ui::DrawCommand;
using ui::Rgba;

constexpr float kH = 200;

struct Frame {
    std::string reading = "128 BPM";  // a text on the card
    Rgba card{1, 1, 1, 1};
    Rgba clear{0.96f, 0.96f, 0.97f, 1};
    float card_x = 20.25f;  // off the pixel grid at every scale
    float w = 300;
    float dpi = 144;
    bool card_shown = true;
    float opacity = 1;                    // of the card's layer
    std::optional<ui::Transform> transform;  // of the card's layer
    bool keep = true;
};

DrawCommand kept_layer(const Frame& f) {
    return DrawCommand::PushLayer{.clip = std::nullopt, .transform = f.transform, .opacity = f.opacity, .keep = f.keep};
}

// A background, then a kept card: a shadow, a rounded fill with an outline, a text, a clipped
// stripe and a faded badge nested in it.
ui::DrawList frame_list(const Frame& f) {
    ui::DrawList list{filled_rect(0, 0, f.w, kH, f.clear)};
    if (!f.card_shown) return list;
    const float x = f.card_x;
    const ui::DrawList card{
        kept_layer(f),
        DrawCommand::Shadow{.knockout = true, .x = x, .y = 20, .w = 180, .h = 120, .radius = 12, .dy = 1, .blur = 4,
                            .colour = {0, 0, 0, 0.12f}},
        DrawCommand::Rect{.x = x, .y = 20, .w = 180, .h = 120, .radius = 12,
                          .stroke = solid_stroke(1, {0, 0, 0, 0.1f}), .fill = f.card},
        DrawCommand::Text{.x = x + 12, .y = 32, .w = 150, .h = 20, .text = f.reading, .colour = {0.1f, 0.1f, 0.1f, 1}, .style = {}, .wrap = false, .ellipsis = false, .underline = false, .align = ui::TextAlign::start, .valign = ui::VerticalAlign::top},
        clip_layer(x + 12, 70, 60, 10, 3),
        filled_rect(x, 60, 180, 30, {0.2f, 0.5f, 0.9f, 1}),
        pop(),
        opacity_layer(0.5f),
        filled_rect(x + 100, 100, 50, 20, {0.9f, 0.3f, 0.2f, 1}, 10),
        pop(),
        pop(),
    };
    list.insert(list.end(), card.begin(), card.end());
    return list;
}

// Draws `f` with `renderer` and returns how far it is from a fresh renderer's drawing of it with
// the layer drawn as usual.
Diff drawn_against_plain(Renderer& renderer, const Frame& f) {
    renderer.dpi = f.dpi;
    SurfacePtr kept = draw(renderer, frame_list(f), f.w, kH, f.clear);
    Frame plain = f;
    plain.keep = false;
    Renderer fresh = make_renderer(f.dpi);
    SurfacePtr afresh = draw(fresh, frame_list(plain), f.w, kH, f.clear);
    return compare(kept.get(), afresh.get());
}

void expect_looks_plain(Renderer& renderer, const Frame& f) {
    const Diff d = drawn_against_plain(renderer, f);
    EXPECT_LT(d.mean, 0.02);
    EXPECT_EQ(d.fraction_off, 0.0);
}

TEST(LayerCache, AStillLayerIsKeptFromItsSecondFrameAndLooksTheSame) {
    for (const float dpi : {96.0f, 144.0f, 192.0f}) {
        SCOPED_TRACE(dpi);
        Renderer renderer = make_renderer(dpi);
        const LayerCache& c = renderer.layer_cache;
        Frame f;
        f.dpi = dpi;
        expect_looks_plain(renderer, f);
        ASSERT_EQ(c.entries.size(), 1u);
        EXPECT_FALSE(c.entries[0].image) << "a layer seen once may be about to change: kept from its next frame";
        for (int i = 0; i < 3; ++i) expect_looks_plain(renderer, f);
        // Drawn the first time and copied from its image, it gives the same pixels: a frame may
        // take some of its pixels from one and the rest from the other (a live resize does).
        Renderer other = make_renderer(dpi);
        SurfacePtr first = draw(other, frame_list(f), f.w, kH, f.clear);
        SurfacePtr copied = draw(renderer, frame_list(f), f.w, kH, f.clear);
        EXPECT_EQ(compare(first.get(), copied.get()).mean, 0.0);
        EXPECT_EQ(c.hits, 4u);
        EXPECT_EQ(c.builds, 1u);
        ASSERT_EQ(c.entries.size(), 1u);
        EXPECT_TRUE(c.entries[0].image);
    }
}

TEST(LayerCache, AFadingOrScalingLayerIsCopiedThroughItsOpacityAndTransform) {
    Renderer renderer = make_renderer(192);
    const LayerCache& c = renderer.layer_cache;
    Frame f;
    f.dpi = 192;
    // Fading in: the image is made at once and copied at each opacity, as a group would be drawn.
    for (const float opacity : {0.2f, 0.5f, 0.8f}) {
        f.opacity = opacity;
        expect_looks_plain(renderer, f);
    }
    EXPECT_EQ(c.builds, 1u);
    EXPECT_EQ(c.hits, 3u);
    // Scaling about the card's centre: the copy is filtered, so it is close rather than equal.
    for (const float s : {1.04f, 1.02f}) {
        const float cx = f.card_x + 90, cy = 80;
        f.transform = ui::Transform{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s, .dx = (1 - s) * cx, .dy = (1 - s) * cy};
        const Diff d = drawn_against_plain(renderer, f);
        EXPECT_LT(d.mean, 1.0);
        EXPECT_LT(d.fraction_off, 0.03);
    }
    EXPECT_EQ(c.builds, 1u) << "the same content under another transform is the same image";
    // Opened: neither fade nor transform, and the same image copied pixel for pixel.
    f.opacity = 1;
    f.transform.reset();
    expect_looks_plain(renderer, f);
    EXPECT_EQ(c.builds, 1u);
    EXPECT_EQ(c.hits, 6u);
}

TEST(LayerCache, AFadingLayerWhoseContentChangesEachFrameDrawsIntoTheSameMemory) {
    Renderer renderer = make_renderer(144);
    const LayerCache& c = renderer.layer_cache;
    Frame f;
    f.opacity = 0.5f;
    std::vector<cairo_surface_t*> images;
    for (const char* reading : {"120 BPM", "121 BPM", "122 BPM", "123 BPM"}) {
        f.reading = reading;
        expect_looks_plain(renderer, f);
        ASSERT_EQ(c.entries.size(), 1u);
        images.push_back(c.entries[0].image.get());
    }
    // Made once; then only the text's rectangle is drawn again, in the same image.
    EXPECT_EQ(c.builds, 1u);
    EXPECT_EQ(c.redraws, 3u);
    EXPECT_EQ(images[3], images[0]);
    // The image drawn again in part is the image drawn afresh, pixel for pixel.
    Renderer fresh = make_renderer(144);
    expect_looks_plain(fresh, f);
    ASSERT_EQ(fresh.layer_cache.entries.size(), 1u);
    EXPECT_EQ(compare(fresh.layer_cache.entries[0].image.get(), c.entries[0].image.get()).mean, 0.0);
}

// A still card whose content changes in a small part (a playing track's elapsed time, the played
// bars of its waveform) keeps its image and has only that part drawn again, rather than being
// drawn through a fresh image and then kept again whole at the next still frame.
TEST(LayerCache, AStillLayerChangedInPartIsDrawnAgainInPartOfItsImage) {
    Renderer renderer = make_renderer(192);
    const LayerCache& c = renderer.layer_cache;
    Frame f;
    f.dpi = 192;
    for (int i = 0; i < 2; ++i) expect_looks_plain(renderer, f);
    ASSERT_EQ(c.entries.size(), 1u);
    ASSERT_TRUE(c.entries[0].image);
    cairo_surface_t* const image = c.entries[0].image.get();
    for (const char* reading : {"1:15", "1:16", "1:17"}) {
        f.reading = reading;
        expect_looks_plain(renderer, f);
        ASSERT_EQ(c.entries.size(), 1u);
        EXPECT_EQ(c.entries[0].image.get(), image);
    }
    EXPECT_EQ(c.builds, 1u);
    EXPECT_EQ(c.redraws, 3u);
    // The image drawn again in part is the image drawn afresh, pixel for pixel.
    Renderer fresh = make_renderer(192);
    for (int i = 0; i < 2; ++i) expect_looks_plain(fresh, f);
    ASSERT_EQ(fresh.layer_cache.entries.size(), 1u);
    ASSERT_TRUE(fresh.layer_cache.entries[0].image && c.entries[0].image);
    EXPECT_EQ(compare(fresh.layer_cache.entries[0].image.get(), c.entries[0].image.get()).mean, 0.0);
}

TEST(LayerCache, TheImageIsDroppedWhenItsInputsChange) {
    struct Case {
        const char* name;
        std::function<void(Frame&)> change;
    };
    const Case cases[] = {
        {"a theme switch", [](Frame& f) {
             f.card = {0.15f, 0.15f, 0.17f, 1};
             f.clear = {0.1f, 0.1f, 0.12f, 1};
         }},
        {"a resize that moves the card", [](Frame& f) {
             f.w = 340;
             f.card_x = 40.25f;
         }},
        {"a scale change", [](Frame& f) { f.dpi = 192; }},
        {"the layer no longer drawn (a dialog closing)", [](Frame& f) { f.card_shown = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer renderer = make_renderer(144);
        const LayerCache& cache = renderer.layer_cache;
        Frame f;
        for (int i = 0; i < 3; ++i) expect_looks_plain(renderer, f);
        ASSERT_EQ(cache.entries.size(), 1u);
        ASSERT_TRUE(cache.entries[0].image);

        c.change(f);
        expect_looks_plain(renderer, f);
        if (!f.card_shown) {
            EXPECT_TRUE(cache.entries.empty()) << "nothing is held for a layer no longer drawn";
            EXPECT_LE(cache.spare.size(), 1u) << "its image is held one more frame to draw into";
            expect_looks_plain(renderer, f);
            EXPECT_EQ(cache.image_bytes(), 0u);
            continue;
        }
        // Only the changed layer is held, not yet as an image; held still, it is kept again.
        ASSERT_EQ(cache.entries.size(), 1u);
        EXPECT_FALSE(cache.entries[0].image);
        expect_looks_plain(renderer, f);
        EXPECT_TRUE(cache.entries[0].image);
        EXPECT_EQ(cache.builds, 2u);
    }
}

TEST(LayerCache, AFrameRedrawingOtherRectanglesKeepsTheImageAndMakesNone) {
    Renderer renderer = make_renderer(144);
    const LayerCache& c = renderer.layer_cache;
    Frame f;
    const ui::DrawList list = frame_list(f);
    SurfacePtr target = draw(renderer, list, f.w, kH, f.clear);
    // Away from the card (it spans x 20 to 200 DIPs: 30 to 300 device pixels): no image is made for
    // it, and it is held for the frames that show it.
    const DeviceRect away[] = {{380, 200, 40, 40}};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(draw_frame_within(renderer, target.get(), list, f.clear, away).ok());
        ASSERT_EQ(c.entries.size(), 1u);
        EXPECT_FALSE(c.entries[0].image);
    }
    EXPECT_EQ(c.builds, 0u);
    expect_looks_plain(renderer, f);
    EXPECT_EQ(c.builds, 1u);
    // Kept, then a frame away from it again: the image stays for the next frame over the card.
    ASSERT_TRUE(draw_frame_within(renderer, target.get(), list, f.clear, away).ok());
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_TRUE(c.entries[0].image);
    const DeviceRect over[] = {{60, 60, 100, 60}};
    ASSERT_TRUE(draw_frame_within(renderer, target.get(), list, f.clear, over).ok());
    EXPECT_EQ(c.hits, 2u);
    EXPECT_EQ(c.builds, 1u);
}

TEST(LayerCache, AKeptLayerInsideAHiddenOneOrAnotherKeptOneHoldsNoImage) {
    Renderer renderer = make_renderer(144);
    Frame f;
    ui::DrawList list = frame_list(f);
    // Hidden by a layer at opacity 0.
    ui::DrawList hidden{list.front(), opacity_layer(0)};
    hidden.insert(hidden.end(), list.begin() + 1, list.end());
    hidden.push_back(pop());
    // Nested in another kept layer: drawn into that one's image.
    ui::DrawList nested{list.front(), kept_layer(f)};
    nested.insert(nested.end(), list.begin() + 1, list.end());
    nested.push_back(pop());
    for (int i = 0; i < 3; ++i) draw(renderer, hidden, f.w, kH, f.clear);
    EXPECT_TRUE(renderer.layer_cache.entries.empty());
    for (int i = 0; i < 3; ++i) draw(renderer, nested, f.w, kH, f.clear);
    EXPECT_EQ(renderer.layer_cache.entries.size(), 1u);
    EXPECT_EQ(renderer.layer_cache.builds, 1u);
}

// An opening dialog's panel: a big layer fading in and shrinking to its place over a backdrop.
// Its image is drawn on the build thread (no frame of the opening draws it), the opened panel
// looks as drawn afresh, and the panel of a dialog closed is shown again when it opens again,
// until the window's size changes.
TEST(LayerCache, ABigOpeningPanelIsDrawnAsideAndKeptForTheNextOpening) {
    constexpr float dpi = 192;
    float w = 1200, h = 800;
    const Rgba clear{0.96f, 0.96f, 0.97f, 1};
    const auto panel_list = [&](bool open, float t, bool keep) {
        ui::DrawList l{filled_rect(0, 0, w, h, clear), filled_rect(40, 40, 300, 200, {0.2f, 0.5f, 0.9f, 1}, 8)};
        if (!open) return l;
        if (t > 0) l.push_back(filled_rect(0, 0, w, h, {0, 0, 0, 0.3f * t}));
        const float x = 250, y = 150, pw = 700, ph = 500, s = 1.05f - 0.05f * t;
        std::optional<ui::Transform> transform;
        if (t < 1)
            transform = ui::Transform{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s, .dx = (1 - s) * (x + pw / 2),
                                      .dy = (1 - s) * (y + ph / 2)};
        l.push_back(DrawCommand::PushLayer{.clip = std::nullopt, .transform = transform, .opacity = t, .keep = keep});
        l.push_back(DrawCommand::Shadow{.knockout = true, .x = x, .y = y, .w = pw, .h = ph, .radius = 22, .dy = 8,
                                        .blur = 24, .colour = {0, 0, 0, 0.2f}});
        l.push_back(DrawCommand::Rect{.x = x, .y = y, .w = pw, .h = ph, .radius = 22,
                                      .stroke = solid_stroke(1, {0, 0, 0, 0.1f}), .fill = Rgba{1, 1, 1, 1}});
        for (int i = 0; i < 8; ++i)
            l.push_back(DrawCommand::Text{.x = x + 24, .y = y + 24 + 40 * static_cast<float>(i), .w = 400, .h = 24,
                                          .text = "Night Drive (Extended Mix) " + std::to_string(i),
                                          .colour = {0.1f, 0.1f, 0.1f, 1}, .style = {.size = 15}, .wrap = false,
                                          .ellipsis = false, .underline = false, .align = ui::TextAlign::start,
                                          .valign = ui::VerticalAlign::top});
        l.push_back(pop());
        return l;
    };
    const auto plain = [&](bool open, float t) {
        Renderer fresh = make_renderer(dpi);
        return draw(fresh, panel_list(open, t, false), w, h, clear);
    };
    Renderer renderer = make_renderer(dpi);
    const LayerCache& c = renderer.layer_cache;
    draw(renderer, panel_list(false, 0, true), w, h, clear);

    // The opening's first frame shows none of the panel and starts its image on the build thread.
    SurfacePtr first = draw(renderer, panel_list(true, 0, true), w, h, clear);
    EXPECT_EQ(compare(first.get(), plain(false, 0).get()).mean, 0.0);
    EXPECT_TRUE(c.build) << "the panel's image is drawn aside";
    wait_for_layer_build(renderer);
    for (const float t : {0.35f, 0.6f, 0.9f}) {
        SCOPED_TRACE(t);
        const Diff d = compare(draw(renderer, panel_list(true, t, true), w, h, clear).get(), plain(true, t).get());
        EXPECT_LT(d.mean, 1.0);
        EXPECT_LT(d.fraction_off, 0.03);
    }
    EXPECT_EQ(c.builds, 0u) << "no frame drew the panel";
    EXPECT_EQ(c.built_aside, 1u);
    // Opened: the panel as drawn afresh, and its image the one a renderer keeping it on this thread makes.
    for (int i = 0; i < 2; ++i) {
        const Diff d = compare(draw(renderer, panel_list(true, 1, true), w, h, clear).get(), plain(true, 1).get());
        EXPECT_LT(d.mean, 0.02);
        EXPECT_EQ(d.fraction_off, 0.0);
    }
    Renderer here = make_renderer(dpi);
    for (int i = 0; i < 2; ++i) draw(here, panel_list(true, 1, true), w, h, clear);
    ASSERT_EQ(here.layer_cache.entries.size(), 1u);
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(compare(here.layer_cache.entries[0].image.get(), c.entries[0].image.get()).mean, 0.0);

    // Closed, then opened again: the panel shows from the first frame that shows it, made by no one.
    for (int i = 0; i < 2; ++i) draw(renderer, panel_list(false, 0, true), w, h, clear);
    EXPECT_TRUE(c.entries.empty());
    ASSERT_TRUE(c.closed);
    draw(renderer, panel_list(true, 0, true), w, h, clear);
    EXPECT_EQ(c.reopened, 1u);
    const Diff again = compare(draw(renderer, panel_list(true, 0.2f, true), w, h, clear).get(), plain(true, 0.2f).get());
    EXPECT_LT(again.mean, 1.0);
    EXPECT_LT(again.fraction_off, 0.03);
    EXPECT_EQ(c.builds + c.built_aside, 1u);

    // Closed, and the window resized: the panel made for the old size is let go.
    for (int i = 0; i < 2; ++i) draw(renderer, panel_list(false, 0, true), w, h, clear);
    ASSERT_TRUE(c.closed);
    w += 40;
    draw(renderer, panel_list(false, 0, true), w, h, clear);
    EXPECT_FALSE(c.closed);
}

// A window of w x h DIPs with a card, and over it, when `open`, a dialog's scrim and its panel as
// the dialog's opening draws them at t (faded in, scaled from 105 %); `fill` is the panel's colour
// (the theme's).
ui::DrawList dialog_frame(float w, float h, bool open, float t, Rgba fill = {1, 1, 1, 1}) {
    const Rgba clear{0.96f, 0.96f, 0.97f, 1};
    ui::DrawList l{filled_rect(0, 0, w, h, clear), filled_rect(40, 40, 300, 200, {0.2f, 0.5f, 0.9f, 1}, 8)};
    if (!open) return l;
    if (t > 0) l.push_back(filled_rect(0, 0, w, h, {0, 0, 0, 0.3f * t}));
    const float pw = 700, ph = 500, x = (w - pw) / 2, y = (h - ph) / 2, s = 1.05f - 0.05f * t;
    std::optional<ui::Transform> transform;
    if (t < 1)
        transform = ui::Transform{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s, .dx = (1 - s) * (x + pw / 2),
                                  .dy = (1 - s) * (y + ph / 2)};
    l.push_back(DrawCommand::PushLayer{.clip = std::nullopt, .transform = transform, .opacity = t, .keep = true});
    l.push_back(DrawCommand::Shadow{.knockout = true, .x = x, .y = y, .w = pw, .h = ph, .radius = 22, .dy = 8,
                                    .blur = 24, .colour = {0, 0, 0, 0.2f}});
    l.push_back(DrawCommand::Rect{.x = x, .y = y, .w = pw, .h = ph, .radius = 22,
                                  .stroke = solid_stroke(1, {0, 0, 0, 0.1f}), .fill = fill});
    for (int i = 0; i < 6; ++i)
        l.push_back(DrawCommand::Text{.x = x + 24, .y = y + 24 + 40 * static_cast<float>(i), .w = 400, .h = 24,
                                      .text = "Keyboard shortcut " + std::to_string(i),
                                      .colour = {0.1f, 0.1f, 0.1f, 1}, .style = {.size = 15}, .wrap = false,
                                      .ellipsis = false, .underline = false, .align = ui::TextAlign::start,
                                      .valign = ui::VerticalAlign::top});
    l.push_back(pop());
    return l;
}

TEST(PanelsAhead, AnOpeningTakesItsPanelDrawnAheadOnlyForTheSameSizeScaleAndContent) {
    const Rgba light{1, 1, 1, 1}, dark{0.17f, 0.17f, 0.19f, 1};
    const Rgba clear{0.96f, 0.96f, 0.97f, 1};
    struct Case {
        const char* name;
        float dpi_ahead;   // the window's scale when the panel was drawn ahead
        Rgba fill_ahead;   // the panel's colour then
        float grow;        // DIPs the window grew by after
        bool taken;        // the opening takes it
    };
    const Case cases[] = {
        {"same size, scale and theme", 144, light, 0, true},
        {"theme changed since", 144, dark, 0, false},
        {"window resized since", 144, light, 40, false},
        {"scale changed since", 192, light, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float w = 1200, h = 800;
        Renderer renderer = make_renderer(c.dpi_ahead);
        const LayerCache& cache = renderer.layer_cache;
        draw(renderer, dialog_frame(w, h, false, 0), w, h, clear);
        const std::vector<ui::DrawList> lists{dialog_frame(w, h, true, 0, c.fill_ahead)};
        const PanelsAheadFor ahead{pixel_size_for(renderer, w, h), renderer.dpi, 1};
        draw_panels_ahead(renderer, lists, ahead, true);
        ASSERT_EQ(cache.drawn_ahead, 1u);
        ASSERT_EQ(cache.ahead.size(), 1u);
        // Asked again for the same: nothing more is drawn.
        draw_panels_ahead(renderer, lists, ahead, true);
        EXPECT_EQ(cache.drawn_ahead, 1u);
        EXPECT_FALSE(panels_ahead_due(renderer, ahead));

        renderer.dpi = 144;
        w += c.grow;
        draw(renderer, dialog_frame(w, h, false, 0), w, h, clear);
        if (c.grow > 0) {
            EXPECT_TRUE(cache.ahead.empty()) << "a panel drawn for another size is let go";
        }
        draw(renderer, dialog_frame(w, h, true, 0), w, h, clear);
        EXPECT_EQ(cache.taken_ahead, c.taken ? 1u : 0u);
        wait_for_layer_build(renderer);
        for (const float t : {0.3f, 0.6f}) {
            SCOPED_TRACE(t);
            SurfacePtr shown = draw(renderer, dialog_frame(w, h, true, t), w, h, clear);
            Renderer fresh = make_renderer(144);
            ui::DrawList plain = dialog_frame(w, h, true, t);
            for (DrawCommand& command : plain)
                if (auto* push = std::get_if<DrawCommand::PushLayer>(&command.value)) push->keep = false;
            SurfacePtr afresh = draw(fresh, plain, w, h, clear);
            const Diff d = compare(shown.get(), afresh.get());
            EXPECT_LT(d.mean, 1.0);
            EXPECT_LT(d.fraction_off, 0.03);
        }
        // Taken, the panel is not drawn again by the opening; else the opening draws it as before.
        EXPECT_EQ(cache.builds + cache.built_aside, c.taken ? 0u : 1u);
        if (c.taken) {
            EXPECT_FALSE(cache.ahead_for) << "an opening that took its panel has it drawn ahead again at the next rest";
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_TEST_HEAP_IS_THE_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_TEST_HEAP_IS_THE_SANITIZERS 1
#endif
#endif
// Whether freed memory goes back to the C library's allocator for the next block to take: under
// AddressSanitizer it is held back in quarantine, and every block is fresh.
#if defined(KESTRUNE_TEST_HEAP_IS_THE_SANITIZERS)
constexpr bool kFreedMemoryIsReused = false;
#else
constexpr bool kFreedMemoryIsReused = true;
#endif

// The minor page faults of the calling thread so far: memory it touched for the first time.
long faults_of_this_thread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// A panel with a picture in it that fades in (u) as it rises 10 DIPs into place, as the tour's
// pages draw theirs, over a window of w x h DIPs with the dialog's scrim; `fades` and `rises` say
// which of the two the picture does.
ui::DrawList panel_with_picture(float w, float h, float t, float u, bool fades, bool rises) {
    const Rgba clear{0.96f, 0.96f, 0.97f, 1};
    ui::DrawList l{filled_rect(0, 0, w, h, clear), filled_rect(40, 40, 300, 200, {0.2f, 0.5f, 0.9f, 1}, 8)};
    if (t > 0) l.push_back(filled_rect(0, 0, w, h, {0, 0, 0, 0.3f * t}));
    const float pw = 700, ph = 500, x = (w - pw) / 2, y = (h - ph) / 2, s = 1.05f - 0.05f * t;
    l.push_back(DrawCommand::PushLayer{
        .clip = std::nullopt,
        .transform = ui::Transform{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s, .dx = (1 - s) * (x + pw / 2),
                                   .dy = (1 - s) * (y + ph / 2)},
        .opacity = t,
        .keep = true});
    l.push_back(DrawCommand::Rect{.x = x, .y = y, .w = pw, .h = ph, .radius = 22,
                                  .stroke = solid_stroke(1, {0, 0, 0, 0.1f}), .fill = Rgba{1, 1, 1, 1}});
    l.push_back(filled_rect(x + 24, y + 24, pw - 48, 150, {0.2f, 0.5f, 0.9f, 0.07f}, 10));
    l.push_back(opacity_layer(fades ? u : 1));
    l.push_back(DrawCommand::PushLayer{.clip = std::nullopt,
                                       .transform = ui::Transform{.dx = 0, .dy = rises ? (1 - u) * 10 : 0},
                                       .opacity = 1});
    l.push_back(DrawCommand::Shadow{.knockout = false, .x = x + 150, .y = y + 50, .w = 400, .h = 100, .radius = 12,
                                    .dy = 2, .blur = 8, .colour = {0, 0, 0, 0.1f}});
    l.push_back(filled_rect(x + 150, y + 50, 400, 100, {1, 1, 1, 1}, 12));
    l.push_back(pop());
    l.push_back(pop());
    l.push_back(DrawCommand::Text{.x = x + 24, .y = y + 200, .w = 400, .h = 24, .text = "Drop your music in",
                                  .colour = {0.1f, 0.1f, 0.1f, 1}, .style = {.size = 17}, .wrap = false,
                                  .ellipsis = false, .underline = false, .align = ui::TextAlign::start,
                                  .valign = ui::VerticalAlign::top});
    l.push_back(pop());
    return l;
}

// The opening's frames draw the moving picture again into the panel's image, on the window's
// thread: drawn ahead at rest, the panel leaves those frames no memory to fault in (at 4K each
// fault of a few hundred kilobytes cost the first frame showing the panel half a millisecond), and
// they show what drawing the panel afresh shows.
TEST(PanelsAhead, AnOpeningsMovingPictureFaultsInNoMemoryOnTheWindowsThread) {
    constexpr float dpi = 192, w = 1200, h = 800;
    const Rgba clear{0.96f, 0.96f, 0.97f, 1};
    struct Case {
        const char* name;
        bool fades, rises;
    };
    const Case cases[] = {
        {"fading in as it rises", true, true},
        {"fading in", true, false},
    };
    // The allocator's thresholds fixed where the program fixes them once it has given memory back
    // (after its first analyses, scans or restores), as they are by the time a dialog opens.
    return_free_memory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer renderer = make_renderer(dpi);
        auto made = create_target(renderer, pixel_size_for(renderer, w, h));
        ASSERT_TRUE(made.ok());
        SurfacePtr target = std::move(made).value();
        const auto frame = [&](const ui::DrawList& list) {
            const auto drawn = draw_frame(renderer, target.get(), list, clear);
            EXPECT_TRUE(drawn.ok());
        };
        ui::DrawList page{filled_rect(0, 0, w, h, clear), filled_rect(40, 40, 300, 200, {0.2f, 0.5f, 0.9f, 1}, 8)};
        for (int i = 0; i < 2; ++i) frame(page);
        prepare_page_image(renderer, pixel_size_for(renderer, w, h), true);
        const std::vector<ui::DrawList> lists{panel_with_picture(w, h, 0, 0, c.fades, c.rises)};
        draw_panels_ahead(renderer, lists, PanelsAheadFor{pixel_size_for(renderer, w, h), renderer.dpi, 1}, true);
        frame(lists[0]);
        ASSERT_EQ(renderer.layer_cache.taken_ahead, 1u);
        const long before = faults_of_this_thread();
        frame(panel_with_picture(w, h, 0.13f, 0.1f, c.fades, c.rises));
        if (kFreedMemoryIsReused) {
            // The picture's group alone faults in over a hundred pages when it is not drawn ahead; a few
            // stray faults (the allocator's own bookkeeping, pages a busy machine took back) are not it.
            EXPECT_LE(faults_of_this_thread() - before, 32) << "the first frame showing the panel faulted memory in";
        }

        for (const float u : {0.25f, 0.5f}) {
            SCOPED_TRACE(u);
            const ui::DrawList list = panel_with_picture(w, h, u, u, c.fades, c.rises);
            frame(list);
            ui::DrawList plain = list;
            for (DrawCommand& command : plain)
                if (auto* push = std::get_if<DrawCommand::PushLayer>(&command.value)) push->keep = false;
            Renderer fresh = make_renderer(dpi);
            const Diff d = compare(target.get(), draw(fresh, plain, w, h, clear).get());
            EXPECT_LT(d.mean, 1.0);
            EXPECT_LT(d.fraction_off, 0.03);
        }
    }
}

}  // namespace
}  // namespace kestrune::render

namespace kestrune::render {
namespace {

using namespace testing;

// The logo sliding in (a new fraction of a pixel each frame) is resampled once and shifted; held
// still it is resampled for its place and looks as drawn afresh.
TEST(LogoCache, ASlidingLogoIsResampledOnceAndAStillOneExactly) {
    Renderer renderer = make_renderer(192);
    auto logo_at = [](float y) {
        return ui::DrawList{filled_rect(0, 0, 200, 200, {1, 1, 1, 1}),
                            ui::DrawCommand::Image{.opacity = 1, .x = 40, .y = y, .w = 96, .h = 96}};
    };
    draw(renderer, logo_at(50), 200, 200);
    EXPECT_FALSE(renderer.moving_logo.image) << "seen once, the logo is resampled for its place";
    cairo_surface_t* sliding = nullptr;
    for (const float y : {49.3f, 48.7f, 48.1f, 47.6f}) {
        SurfacePtr drawn = draw(renderer, logo_at(y), 200, 200);
        ASSERT_TRUE(renderer.moving_logo.image);
        if (sliding == nullptr) sliding = renderer.moving_logo.image.get();
        EXPECT_EQ(renderer.moving_logo.image.get(), sliding) << "resampled once while it slides";
        Renderer fresh = make_renderer(192);
        const Diff d = compare(drawn.get(), draw(fresh, logo_at(y), 200, 200).get());
        EXPECT_LT(d.mean, 1.0) << "shifted and filtered, it stays close to the exact drawing";
    }
    // Held still: the next frame still shifts, the one after resamples exactly for the place.
    draw(renderer, logo_at(47.6f), 200, 200);
    SurfacePtr still = draw(renderer, logo_at(47.6f), 200, 200);
    EXPECT_FALSE(renderer.moving_logo.image);
    Renderer fresh = make_renderer(192);
    EXPECT_EQ(compare(still.get(), draw(fresh, logo_at(47.6f), 200, 200).get()).mean, 0.0);
}

// A dialog opening with a picture that fades and slides into it (the tour's logo): the panel is drawn
// aside, the frames showing it move the logo without ever resampling it on the window's thread (at
// 4K a resampling takes tens of milliseconds), and at rest the window shows exactly what a renderer
// drawing it all on its own thread shows.
TEST(LogoCache, ALogoSlidingIntoAnOpeningDialogIsNeverResampledOnTheWindowsThread) {
    constexpr float dpi = 192;
    const float w = 1200, h = 800;
    const Rgba clear{0.96f, 0.96f, 0.97f, 1};
    const auto tour_list = [&](bool open, float t, float u, bool keep = true) {
        ui::DrawList l{filled_rect(0, 0, w, h, clear), filled_rect(40, 40, 300, 200, {0.2f, 0.5f, 0.9f, 1}, 8)};
        if (!open) return l;
        if (t > 0) l.push_back(filled_rect(0, 0, w, h, {0, 0, 0, 0.3f * t}));
        const float x = 250.25f, y = 150, pw = 700, ph = 500, s = 1.05f - 0.05f * t;
        std::optional<ui::Transform> transform;
        if (t < 1)
            transform = ui::Transform{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s, .dx = (1 - s) * (x + pw / 2),
                                      .dy = (1 - s) * (y + ph / 2)};
        l.push_back(DrawCommand::PushLayer{.clip = std::nullopt, .transform = transform, .opacity = t, .keep = keep});
        l.push_back(DrawCommand::Shadow{.knockout = true, .x = x, .y = y, .w = pw, .h = ph, .radius = 22, .dy = 8,
                                        .blur = 24, .colour = {0, 0, 0, 0.2f}});
        l.push_back(DrawCommand::Rect{.x = x, .y = y, .w = pw, .h = ph, .radius = 22,
                                      .stroke = solid_stroke(1, {0, 0, 0, 0.1f}), .fill = Rgba{1, 1, 1, 1}});
        l.push_back(opacity_layer(u));
        l.push_back(DrawCommand::PushLayer{
            .clip = std::nullopt, .transform = ui::Transform{.dx = 0, .dy = (1 - u) * 10}, .opacity = 1});
        l.push_back(DrawCommand::Image{.opacity = 1, .x = x + 307.3f, .y = y + 33, .w = 84, .h = 84});
        l.push_back(pop());
        l.push_back(pop());
        l.push_back(pop());
        return l;
    };
    {
        // The first frame leaves the window's pixels as they were (the panel is fully transparent),
        // so a window redraws none of the panel's: its image is started all the same.
        Renderer window = make_renderer(dpi);
        auto target = create_target(window, {static_cast<std::uint32_t>(w * 2), static_cast<std::uint32_t>(h * 2)});
        ASSERT_TRUE(target.ok());
        ASSERT_TRUE(draw_frame(window, target->get(), tour_list(false, 0, 0), clear).ok());
        const DeviceRect elsewhere{0, 0, 20, 20};
        ASSERT_TRUE(draw_frame_within(window, target->get(), tour_list(true, 0, 0), clear, {&elsewhere, 1}).ok());
        EXPECT_TRUE(window.layer_cache.build) << "the panel's image is on its way";
        wait_for_layer_build(window);
        draw(window, tour_list(true, 0.2f, 0.16f), w, h, clear);
        EXPECT_EQ(window.layer_cache.built_aside, 1u);
    }
    Renderer renderer = make_renderer(dpi);
    draw(renderer, tour_list(false, 0, 0), w, h, clear);
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        draw(renderer, tour_list(true, 0, 0), w, h, clear);
        wait_for_layer_build(renderer);
        for (const float t : {0.2f, 0.45f, 0.7f, 0.9f, 1.0f}) {
            SCOPED_TRACE(t);
            const float u = std::min(t * 0.8f, 1.0f);  // the picture lags behind the dialog
            const Diff d = compare(draw(renderer, tour_list(true, t, u), w, h, clear).get(), [&] {
                Renderer fresh = make_renderer(dpi);
                return draw(fresh, tour_list(true, t, u, false), w, h, clear);
            }().get());
            EXPECT_LT(d.mean, 1.0) << "the moving logo, shifted, stays close to the exact drawing";
        }
        SurfacePtr rest;
        for (int i = 0; i < 2; ++i) rest = draw(renderer, tour_list(true, 1, 1), w, h, clear);
        EXPECT_EQ(renderer.logo_resamples, 0u) << "the window's thread resampled the logo";
        Renderer here = make_renderer(dpi);
        SurfacePtr want;
        for (int i = 0; i < 2; ++i) want = draw(here, tour_list(true, 1, 1), w, h, clear);
        EXPECT_EQ(compare(rest.get(), want.get()).mean, 0.0) << "at rest, exactly as drawn on one thread";
        for (int i = 0; i < 2; ++i) draw(renderer, tour_list(false, 0, 0), w, h, clear);
    }
}

}  // namespace
}  // namespace kestrune::render
