/*
 * Exercises scroll_area and draw_scroll_bar the way an app drives them, one frame at a time. The
 * Area helper keeps an AnimationStore and ScrollStates alive across frames. Each frame opens the
 * store's frame and builds a Ui that points at both. It calls scroll_area, which leaves the
 * content clip open, then draw_scroll_bar, which closes it and draws the bar, and then ends the
 * store's frame. Between frames, tests move the target with apply_scroll_input and check the eased
 * offset, clamping, thumb geometry, fade timing and engaged styling, telling thumb from track by
 * width.
 */
#include "ui/scroll_area.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kestrune::ui {
namespace {

// The area's byte key: it indexes ScrollStates, tags the recorded scroll region, names the scroll
// animation and is the sub-id of the thumb's WidgetId.
constexpr std::uint8_t kArea = static_cast<std::uint8_t>(ScrollArea::TableArea);
// Setting ui.hovered or ui.pressed to this id is how a frame simulates hovering or grabbing the
// thumb, whatever the pointer position.
const WidgetId kThumb = WidgetId::with_sub(WidgetKind::ScrollBar, kArea);
// Its height of 300 is what content is measured against: the default 3000-tall content gives a
// maximum offset of 2700.
constexpr RectF kViewport{10, 20, 200, 300};  // right edge at 210
// Bar and hit-region x positions are checked as offsets from this edge.
constexpr float kRight = 210;

// One frame's input; the defaults put 3000 of content in the 300-tall viewport at time 10.
struct FrameInput {
    double now = 10;
    float content = 3000;
    std::optional<PointerState> pointer = std::nullopt;  // outside the window when absent
    bool thumb_hovered = false;
    bool thumb_pressed = false;
    RectF viewport = kViewport;
};

// The Ui as left after the frame, the offset scroll_area returned, and every Rect command in draw
// order.
struct FrameOutput {
    Ui ui;
    float offset = 0;
    std::vector<DrawCommand::Rect> rects;
};

// The App's side of a run: the retained store and scroll map, one frame at a time.
struct Area {
    // Kept across frames so a scroll ease or bar fade started in one frame continues in the next.
    AnimationStore store;
    // Holds each area's target offset and the heights recorded by the last frame;
    // apply_scroll_input clamps against those heights.
    ScrollStates states;
    bool dark = true;

    // The order matters: the store's frame opens before anything reads animations, the clip opened
    // by scroll_area must still be open when draw_scroll_bar runs, and the store's frame closes
    // only after all drawing.
    FrameOutput frame(const FrameInput& in) {
        // The store's clock is what the scroll ease and the bar's show and fade timings run on.
        anim_store_begin_frame(store, in.now);
        FrameOutput out;
        Ui& ui = out.ui;
        ui.animations = &store;
        ui.scroll_states = &states;
        ui.now = in.now;
        ui.palette = build_palette(dark);
        // With no pointer given, ui.pointer keeps its default.
        if (in.pointer) ui.pointer = *in.pointer;
        if (in.thumb_hovered) ui.hovered = kThumb;
        if (in.thumb_pressed) ui.pressed = kThumb;
        // The returned offset is where content should be drawn this frame; it can lag the target
        // while easing.
        out.offset = scroll_area(ui, kArea, in.viewport, in.content);
        EXPECT_EQ(ui.clip_stack.size(), 1u) << "content is drawn inside the area's clip";
        // Closes the clip before drawing the bar, so the bar is not clipped with the content.
        draw_scroll_bar(ui, kArea, in.viewport);
        anim_store_end_frame(store);
        // Only Rect commands are kept; thumb_rect and track_rect search them.
        for (const DrawCommand& c : ui.draw_list)
            if (const auto* r = std::get_if<DrawCommand::Rect>(&c.value)) out.rects.push_back(*r);
        return out;
    }

    // Tests read and seed this between frames, for example to leave an offset from earlier, longer
    // content.
    ScrollState& state() { return states[kArea]; }
};

const DrawCommand::Rect* thumb_rect(const FrameOutput& f) {
    for (const auto& r : f.rects)
        if (r.w <= 6) return &r;  // the track is 10 wide
    return nullptr;
}
// The track is the only rect exactly 10 wide.
const DrawCommand::Rect* track_rect(const FrameOutput& f) {
    for (const auto& r : f.rects)
        if (r.w == 10) return &r;
    return nullptr;
}

// With no content drawn, the list opens with the clip layer for the viewport and closes it at
// once. The bar follows, and the clip stack ends empty.
TEST(ScrollArea, FrameRecordsClipRegionAndBalancedLayers) {
    Area a;
    const FrameOutput f = a.frame({});
    ASSERT_EQ(f.ui.scroll_regions.size(), 1u);
    EXPECT_EQ(f.ui.scroll_regions[0].rect, kViewport);
    EXPECT_EQ(f.ui.scroll_regions[0].area, kArea);
    EXPECT_TRUE(f.ui.clip_stack.empty());
    ASSERT_GE(f.ui.draw_list.size(), 2u);
    const auto* push = std::get_if<DrawCommand::PushLayer>(&f.ui.draw_list.front().value);
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(push->clip, (LayerClip{10, 20, 200, 300, 0}));
    EXPECT_TRUE(std::holds_alternative<DrawCommand::PopLayer>(f.ui.draw_list[1].value))
        << "the bar is drawn after the clip is closed";
}

// The content must exceed the viewport by more than half a DIP before a bar appears. A stale
// offset of 50 is pulled back to max(content − 300, 0) even when no bar is drawn: 0 for 100 or 300
// of content, 0.5 for 300.5, and 0 for NaN.
TEST(ScrollArea, NothingToScrollDrawsNoBarAndNoThumbRegion) {
    struct Case {
        const char* name;
        float content;
        bool bar;
    };
    const Case cases[] = {
        {"shorter than the viewport", 100, false},
        {"exactly the viewport", 300, false},
        {"half a DIP taller", 300.5f, false},
        {"just over half a DIP taller", 300.6f, true},
        {"NaN content height", std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Area a;
        a.state().offset = 50;  // left over from longer content
        // The thumb is marked hovered so that any bar would be drawn engaged and visible; an empty
        // rect list therefore means no bar at all, not a faded one.
        const FrameOutput f = a.frame({.now = 10, .content = c.content, .thumb_hovered = true});
        // The single hit region is the thumb's, registered only when there is something to scroll.
        EXPECT_EQ(f.ui.hit_regions.size(), c.bar ? 1u : 0u);
        EXPECT_EQ(f.rects.empty(), !c.bar);
        // fmax ignores a NaN argument, so for NaN content the bound is 0.
        EXPECT_LE(f.offset, std::fmax(c.content - 300, 0.0f));
        EXPECT_FALSE(std::isnan(f.offset));
        EXPECT_EQ(a.state().offset, std::fmax(c.content - 300, 0.0f)) << "re-clamped to the content";
    }
}

// The first frame draws at 0 with no motion, creates the scroll animation entry and records both
// heights. An input of 400 at time 10 then eases from the frame at 10. The offset reads 0 there,
// passes the linear midpoint of 200 at 10.11 and reaches 400 exactly at 10.22.
TEST(ScrollArea, FirstDrawStartsAtZeroAndInputEasesOver022s) {
    Area a;
    EXPECT_EQ(a.frame({.now = 10}).offset, 0.0f);
    EXPECT_TRUE(a.store.entries.count(anim_id_u64("scroll", kArea)));
    EXPECT_EQ(a.state().content_height, 3000.0f);
    EXPECT_EQ(a.state().viewport_height, 300.0f);

    // This moves the target and stamps last_scrolled. The drawn offset only follows over later
    // frames.
    apply_scroll_input(a.state(), 400, 10.0);
    EXPECT_EQ(a.frame({.now = 10}).offset, 0.0f);
    const float mid = a.frame({.now = 10.11}).offset;
    EXPECT_GT(mid, 200.0f) << "ease-out runs ahead of linear";
    EXPECT_LT(mid, 400.0f);
    EXPECT_EQ(a.frame({.now = 10.22}).offset, 400.0f);
}

// Clamping lowers the stored target as well as the drawn value. After content shrinks from 3000 to
// 1000 (max 700) and then to 500 (max 200), growing back to 3000 leaves the offset at 200.
TEST(ScrollArea, ShrinkingContentClampsTargetAndDrawnOffsetAtOnce) {
    Area a;
    a.frame({.now = 10});
    // 2700 is the largest offset for 3000 of content in 300 of viewport.
    apply_scroll_input(a.state(), 2700, 10.0);
    a.frame({.now = 10});
    ASSERT_EQ(a.frame({.now = 10.3}).offset, 2700.0f);

    // The eased value still starts at 2700; what is drawn never exceeds the new maximum.
    EXPECT_EQ(a.frame({.now = 12, .content = 1000}).offset, 700.0f);
    EXPECT_EQ(a.state().offset, 700.0f);
    EXPECT_EQ(a.frame({.now = 12.1, .content = 500}).offset, 200.0f);
    EXPECT_EQ(a.state().offset, 200.0f);
    // Growing again does not move it back.
    EXPECT_EQ(a.frame({.now = 13, .content = 3000}).offset, 200.0f);
    EXPECT_EQ(a.state().offset, 200.0f);
}

// The clamp range is [0, content − viewport] from the heights already stored in the state. With
// 1000 and 300, 5000 becomes 700 and −20 becomes 0. NaN input, NaN content or content shorter than
// the viewport all give 0. last_scrolled is set to the given time in every case.
TEST(ScrollArea, ScrollInputClampsToStoredHeights) {
    struct Case {
        const char* name;
        float content, viewport, input, want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"within range", 1000, 300, 250, 250}, {"past the end", 1000, 300, 5000, 700},
        {"negative", 1000, 300, -20, 0},       {"content shorter than viewport", 100, 300, 50, 0},
        {"NaN input", 1000, 300, nan, 0},      {"NaN content height", nan, 300, 50, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollState s{
            .last_scrolled = 0, .offset = 0, .content_height = c.content, .viewport_height = c.viewport};
        apply_scroll_input(s, c.input, 42.5);
        EXPECT_EQ(s.offset, c.want);
        EXPECT_EQ(s.last_scrolled, 42.5);
    }
}

// The track runs from 2 below the viewport top to 2 above its bottom: y 22, length 296. The thumb
// length is viewport ÷ content × track, so 300 × 296 ÷ 3000 = 29.6, with a floor of 24. For 1e6 of
// content the ratio would give under 0.1. It is never longer than the track, so a 20-tall viewport
// gets 16. The top is 22 plus offset ÷ (content − viewport) × (track − length). At 1350 of 2700
// that is 22 + 133.2.
TEST(ScrollBar, ThumbGeometry) {
    struct Case {
        const char* name;
        RectF viewport;
        float content, offset;
        float want_top, want_len;
    };
    const Case cases[] = {
        {"proportional at the top", kViewport, 3000, 0, 22, 300 * 296 / 3000.0f},
        {"proportional at the end", kViewport, 3000, 2700, 22 + 296 - 29.6f, 29.6f},
        {"halfway", kViewport, 3000, 1350, 22 + (296 - 29.6f) / 2, 29.6f},
        {"very long list: never below 24", kViewport, 1e6f, 0, 22, 24},
        {"short viewport: the track length", {10, 20, 200, 20}, 3000, 0, 22, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Area a;
        // This frame records the heights that apply_scroll_input clamps against.
        a.frame({.now = 10, .content = c.content, .viewport = c.viewport});  // first draw: no motion
        apply_scroll_input(a.state(), c.offset, 10);
        // Otherwise the frame at 10.5 would be the first to see the new target and would start
        // easing from the old offset.
        a.store.entries.clear();  // jump straight to the target
        // 0.5 s after the scroll, so the bar is still shown at full strength.
        const FrameOutput f = a.frame({.now = 10.5, .content = c.content, .viewport = c.viewport});
        const auto* thumb = thumb_rect(f);
        ASSERT_NE(thumb, nullptr);
        EXPECT_NEAR(thumb->y, c.want_top, 1e-3);
        EXPECT_NEAR(thumb->h, c.want_len, 1e-3);
        // The idle thumb is 2 wide, set 5 in from the right edge, with radius 1.
        EXPECT_EQ(thumb->x, kRight - 5);
        EXPECT_EQ(thumb->w, 2.0f);
        EXPECT_EQ(thumb->radius, 1.0f);
        ASSERT_EQ(f.ui.hit_regions.size(), 1u);
        const HitRegion& hit = f.ui.hit_regions[0];
        EXPECT_EQ(hit.id, kThumb);
        // The hit region is 12 wide and flush with the right edge, so the thumb is easier to grab
        // than its drawn width suggests. Its vertical span matches the thumb.
        EXPECT_EQ(hit.rect.x, kRight - 12);
        EXPECT_EQ(hit.rect.w, 12.0f) << "wider than the 2-DIP thumb";
        EXPECT_NEAR(hit.rect.y, c.want_top, 1e-3);
        EXPECT_NEAR(hit.rect.h, c.want_len, 1e-3);
        EXPECT_FALSE(hit.tooltip.has_value());
    }
}

// Frame by frame: scroll, rest with the pointer away, and the bar fades; with the pointer over the
// area it stays. The thumb can be grabbed throughout.
TEST(ScrollBar, ShowsAfterScrollingThenFadesUnlessPointerOver) {
    // Inside the viewport, so the bar stays shown.
    const PointerState over{.inside = true, .x = 100, .y = 100};
    const PointerState beside{.inside = true, .x = kRight, .y = 100};  // right edge is outside
    // At each step the test can scroll 100 past the current target at that time, then checks
    // whether a thumb is drawn and what wake time the frame asks for.
    struct Step {
        double now;
        bool scroll;
        std::optional<PointerState> pointer;
        bool thumb_visible;
        // 11.25 is 1.25 s after the scroll at 10: the time the bar starts fading. It is requested
        // while waiting and not after.
        std::optional<double> wake_at;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // With the pointer beside the area, the fade that starts at 11.25 lasts 0.3 s. The thumb is
    // still drawn at 11.4 and gone at 11.6. With the pointer over the area, the thumb shows from
    // the scroll frame itself and is still there at 13.
    const Case cases[] = {
        {"pointer away",
         {{9.0, false, beside, false, std::nullopt},
          {10.0, true, beside, false, 11.25},  // the fade-in starts from 0
          {10.1, false, beside, true, 11.25},
          {11.1, false, beside, true, 11.25},
          {11.25, false, beside, true, std::nullopt},
          {11.4, false, beside, true, std::nullopt},
          {11.6, false, std::nullopt, false, std::nullopt}}},
        {"pointer over the area",
         {{10.0, true, over, true, 11.25},
          {11.25, false, over, true, std::nullopt},
          {13.0, false, over, true, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Area a;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.now);
            // Offsets by 100 from the current target and stamps the scroll with this step's time.
            if (s.scroll) apply_scroll_input(a.state(), a.state().offset + 100, s.now);
            const FrameOutput f = a.frame({.now = s.now, .pointer = s.pointer});
            EXPECT_EQ(thumb_rect(f) != nullptr, s.thumb_visible);
            EXPECT_EQ(f.ui.wake_at, s.wake_at);
            // The thumb's hit region is registered even on frames where the thumb is not drawn, so
            // it can always be grabbed.
            EXPECT_EQ(f.ui.hit_regions.size(), 1u);
        }
    }
}

// At full display the thumb's alpha equals the dark palette's colours[18] alpha. At 11.35, 0.1 s
// into the 0.3 s fade, the alpha is strictly between 0 and that value.
TEST(ScrollBar, FadeOutLowersThumbAlphaOver03s) {
    Area a;
    // Records the heights first, so the scroll at 10 is not treated as a first draw.
    a.frame({.now = 9});
    apply_scroll_input(a.state(), 100, 10);
    a.frame({.now = 10});
    const FrameOutput shown_frame = a.frame({.now = 10.5});
    const auto* shown = thumb_rect(shown_frame);
    ASSERT_NE(shown, nullptr);
    const float full = shown->fill->a;
    EXPECT_FLOAT_EQ(full, build_palette(true).colours[18].a);
    a.frame({.now = 11.25});  // the fade starts here
    const FrameOutput fading_frame = a.frame({.now = 11.35});
    const auto* fading = thumb_rect(fading_frame);
    ASSERT_NE(fading, nullptr);
    EXPECT_GT(fading->fill->a, 0.0f);
    EXPECT_LT(fading->fill->a, full);
}

// A hovered or pressed thumb is drawn engaged, even if the pointer has moved off it while pressed.
// It is 6 wide at kRight − 9 with radius 3 in secondary_text, over a 10-wide track at kRight − 11
// spanning 22 to 318. The track has radius 6, no stroke, and primary_text at alpha 0.06 in dark or
// 0.04 in light. Idle with no recent scroll, neither is drawn.
TEST(ScrollBar, EngagedThumbWidensAndShowsTrack) {
    struct Case {
        const char* name;
        bool dark, hovered, pressed;
        bool engaged;
    };
    const Case cases[] = {
        {"idle", true, false, false, false},
        {"hovered, dark", true, true, false, true},
        {"hovered, light", false, true, false, true},
        {"pressed and dragged off the thumb", true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Area a;
        a.dark = c.dark;
        const Palette p = build_palette(c.dark);
        const FrameOutput f = a.frame(
            {.now = 10, .thumb_hovered = c.hovered, .thumb_pressed = c.pressed});  // first ask: no motion
        const auto* thumb = thumb_rect(f);
        const auto* track = track_rect(f);
        if (!c.engaged) {
            EXPECT_EQ(thumb, nullptr) << "idle and not recently scrolled: faded out";
            EXPECT_EQ(track, nullptr);
            continue;
        }
        ASSERT_NE(thumb, nullptr);
        EXPECT_EQ(thumb->w, 6.0f);
        EXPECT_EQ(thumb->x, kRight - 9);
        EXPECT_EQ(thumb->radius, 3.0f);
        EXPECT_EQ(*thumb->fill, p[ui::Slot::secondary_text]);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->x, kRight - 11);
        EXPECT_EQ(track->y, 22.0f);
        EXPECT_EQ(track->h, 296.0f);
        EXPECT_EQ(track->radius, 6.0f);
        EXPECT_EQ(track->stroke.kind, StrokeKind::none);
        Rgba want = p[ui::Slot::primary_text];
        want.a = c.dark ? 0.06f : 0.04f;
        EXPECT_EQ(*track->fill, want);
    }
}

// draw_scroll_bar pops a clip pushed outside scroll_area even for an area with no ScrollState. It
// adds no state and no hit region.
TEST(ScrollBar, ClosesClipEvenWithoutState) {
    AnimationStore store;
    ScrollStates states;
    Ui ui;
    ui.animations = &store;
    ui.scroll_states = &states;
    push_clip(ui, kViewport, 0);
    draw_scroll_bar(ui, 9, kViewport);  // never opened by scroll_area
    EXPECT_TRUE(ui.clip_stack.empty());
    EXPECT_TRUE(states.empty()) << "the bar creates no state";
    EXPECT_TRUE(ui.hit_regions.empty());
}

}  // namespace
}  // namespace kestrune::ui
