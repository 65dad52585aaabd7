/*
 * Tests the per-frame UI context: hit regions cut by the clip stack, topmost-region lookup, hover
 * resolution, pressed and engaged states, tooltip timing, wake requests, entrance animations and
 * UTF-8 character prefixes. Most tests are table-driven, with each case wrapped in SCOPED_TRACE
 * and run against a fresh Ui. Several tests act as the frame driver. They keep the hovered id and
 * its start time outside the Ui, call resolve_hover once per frame, and copy the result into the
 * next frame's Ui. So the hover a widget sees lags the pointer by one frame.
 */
#include "ui/frame_context.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::ui {
namespace {

using K = WidgetKind;

// kA is the region under test and kB a second, distinct id that overlaps it or sits beside it.
const WidgetId kA = WidgetId::with_sub(K::TextField, 0);
const WidgetId kB = WidgetId::of(K::DialogConfirm);

TEST(HitRegions, ClippedToTheClipInForceOrDropped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<RectF> clip;
        RectF rect;
        std::optional<RectF> want;
    };
    // Worked "partly outside" case: the rect spans x 90..110 and y 40..60, and the clip spans
    // 0..100 and 0..50, which leaves {90, 40, 10, 10}. An overlap of zero area, as when the rect
    // only touches the clip's bottom edge at y 50, drops the region just as a disjoint rect does.
    const Case cases[] = {
        {"no clip keeps the rect", std::nullopt, {5, 6, 7, 8}, RectF{5, 6, 7, 8}},
        {"inside the clip", RectF{0, 0, 100, 100}, {5, 6, 7, 8}, RectF{5, 6, 7, 8}},
        {"partly outside keeps the overlap", RectF{0, 0, 100, 50}, {90, 40, 20, 20}, RectF{90, 40, 10, 10}},
        {"clip inside the rect", RectF{10, 10, 5, 5}, {0, 0, 100, 100}, RectF{10, 10, 5, 5}},
        {"disjoint from the clip", RectF{0, 0, 100, 50}, {0, 60, 100, 20}, std::nullopt},
        {"touching the clip's edge", RectF{0, 0, 100, 50}, {0, 50, 100, 20}, std::nullopt},
        {"zero width", std::nullopt, {5, 6, 0, 8}, std::nullopt},
        {"inverted", std::nullopt, {5, 6, 10, -8}, std::nullopt},
        {"NaN size", std::nullopt, {5, 6, nan, 8}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ui ui;
        // With no clip pushed, the cases keep the rect unchanged unless its width or height is
        // zero, negative or NaN.
        if (c.clip) ui.clip_stack.push_back(*c.clip);
        add_hit_region(ui, c.rect, kA, CursorShape::IBeam, std::string("tip"));
        if (!c.want) {
            EXPECT_TRUE(ui.hit_regions.empty());
            continue;
        }
        ASSERT_EQ(ui.hit_regions.size(), 1u);
        const HitRegion& r = ui.hit_regions[0];
        EXPECT_EQ(r.rect, *c.want);
        EXPECT_EQ(r.id, kA);
        EXPECT_EQ(r.cursor, CursorShape::IBeam);
        EXPECT_EQ(r.tooltip, "tip");
    }
}

// The region is cut when it is added, so after pop_clip the stored rect already ends at y 50. A
// point at y 55 therefore finds no region.
TEST(HitRegions, ClippedAwayPartDoesNotHit) {
    Ui ui;
    push_clip(ui, {0, 0, 100, 50}, 0);
    add_hit_region(ui, {0, 30, 100, 40}, kA, CursorShape::Arrow);
    pop_clip(ui);
    EXPECT_NE(topmost_region_at(ui.hit_regions, 50, 45), nullptr);
    EXPECT_EQ(topmost_region_at(ui.hit_regions, 50, 55), nullptr);  // inside the rect, outside the clip
}

// Rect {10, 20, 30, 40} covers x from 10 up to but not including 40, and y from 20 up to but not
// including 60. Points on the right or bottom edge miss, while the top-left corner hits.
TEST(HitRegions, EdgesLeftTopInclusiveRightBottomExclusive) {
    const std::vector<HitRegion> regions = {{std::nullopt, kA, {10, 20, 30, 40}, CursorShape::Arrow}};
    struct Case {
        const char* name;
        float x, y;
        bool hit;
    };
    const Case cases[] = {
        {"top-left corner", 10, 20, true},
        {"just inside the right edge", 39.99f, 59.99f, true},
        {"right edge", 40, 30, false},
        {"bottom edge", 20, 60, false},
        {"left of the left edge", 9.99f, 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(topmost_region_at(regions, c.x, c.y) != nullptr, c.hit);
    }
}

// The expectations show the later region winning where the two overlap at (60, 60).
// region_cursor_at falls back to Arrow when the pointer is outside the window or over no region.
TEST(HitRegions, LaterRegionWinsHoverCursorAndTooltip) {
    Ui ui;
    add_hit_region(ui, {0, 0, 100, 100}, kA, CursorShape::IBeam, std::string("under"));
    add_hit_region(ui, {50, 50, 100, 100}, kB, CursorShape::Hand, std::string("over"));
    const PointerState in_both{true, 60, 60};
    const PointerState in_first{true, 10, 10};

    EXPECT_EQ(topmost_region_at(ui.hit_regions, 60, 60)->id, kB);
    EXPECT_EQ(region_cursor_at(ui.hit_regions, in_both), CursorShape::Hand);
    EXPECT_EQ(region_cursor_at(ui.hit_regions, in_first), CursorShape::IBeam);
    EXPECT_EQ(region_cursor_at(ui.hit_regions, {false, 60, 60}), CursorShape::Arrow);
    EXPECT_EQ(region_cursor_at(ui.hit_regions, {true, 500, 500}), CursorShape::Arrow);

    WidgetId hovered = WidgetId::none();
    double since = 0;
    // resolve_hover returns true because the hovered id changed from none to kB, and it stores the
    // time passed, 1.0, in since.
    EXPECT_TRUE(resolve_hover(hovered, since, ui.hit_regions, in_both, 1.0));
    EXPECT_EQ(hovered, kB);

    ui.hovered = hovered;
    ui.pointer = in_both;
    // With now at 5.0 and since at 1.0 the delay is long over, so the tooltip shows and is taken
    // from the topmost region, kB.
    ui.now = 5.0;
    const auto tip = tooltip_to_draw(ui, false, since);
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->text, "over");
}

// Each push_clip stores the intersection with the clip below it: {0,0,100,100} ∩ {50,80,100,100} =
// {50,80,50,20}. The PushLayer command instead records the rect and the last argument exactly as
// given, with no transform and opacity 1.
TEST(ClipStack, NestedClipsIntersectButLayersKeepTheGivenRect) {
    Ui ui;
    push_clip(ui, {0, 0, 100, 100}, 4);
    push_clip(ui, {50, 80, 100, 100}, 8);
    ASSERT_EQ(ui.clip_stack.size(), 2u);
    EXPECT_EQ(ui.clip_stack[0], (RectF{0, 0, 100, 100}));
    EXPECT_EQ(ui.clip_stack[1], (RectF{50, 80, 50, 20}));

    ASSERT_EQ(ui.draw_list.size(), 2u);
    const auto& inner = std::get<DrawCommand::PushLayer>(ui.draw_list[1].value);
    EXPECT_EQ(inner.clip, (LayerClip{50, 80, 100, 100, 8}));
    EXPECT_FALSE(inner.transform);
    EXPECT_EQ(inner.opacity, 1.0f);

    // A clip disjoint from the one below leaves an empty top: nothing recorded inside it hits.
    push_clip(ui, {300, 300, 10, 10}, 0);
    // The intersection of two disjoint clips is stored with width 0, so any rect clipped to it has
    // no area.
    EXPECT_EQ(ui.clip_stack.back().w, 0.0f);
    add_hit_region(ui, {300, 300, 10, 10}, kA, CursorShape::Arrow);
    EXPECT_TRUE(ui.hit_regions.empty());

    pop_clip(ui);
    pop_clip(ui);
    EXPECT_EQ(ui.clip_stack.size(), 1u);
    pop_clip(ui);
    pop_clip(ui);  // on an empty stack: still closes a layer
    EXPECT_TRUE(ui.clip_stack.empty());
    // Tally of the draw list: three PushLayer commands from the pushes, then four PopLayer
    // commands at indices 3 to 6, one for each pop_clip.
    ASSERT_EQ(ui.draw_list.size(), 7u);
    for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(ui.draw_list[i].kind(), DrawCommand::Kind::pop_layer);
}

// Frame by frame over one button: what the widget reads from the frame context each frame, after
// the controller's pointer handling and the hover resolution of the previous frame.
TEST(HoverAndPress, PressDraggedOffLosesItsLookUntilThePointerReturns) {
    // A covers x 0..10 and B covers x 20..30, with a gap between them, so x 15 is over no region.
    const std::vector<HitRegion> regions = {{std::nullopt, kA, {0, 0, 10, 10}, CursorShape::Arrow},
                                            {std::nullopt, kB, {20, 0, 10, 10}, CursorShape::Arrow}};
    struct Step {
        const char* name;
        float x;
        bool held;  // the button went down on A and is still held
        bool hovered, pressed, engaged;
    };
    // The expectations fit these rules. Hovered means the resolved hover is A. Pressed needs A to
    // be both held and hovered. Engaged holds while A is hovered or held, so dragging off keeps A
    // engaged but drops its pressed look.
    const Step steps[] = {
        {"away from both", 50, false, false, false, false},
        {"move onto A", 5, false, true, false, true},
        {"press on A", 5, true, true, true, true},
        {"drag off to nothing", 15, true, false, false, true},
        {"drag onto B", 25, true, false, false, true},
        {"back onto A", 5, true, true, true, true},
        {"release", 5, false, true, false, true},
    };
    WidgetId hovered = WidgetId::none();
    double since = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Time 0 is passed because tooltip timing plays no part here, and the return value is
        // ignored.
        resolve_hover(hovered, since, regions, {true, s.x, 5}, 0);
        Ui ui;
        ui.hovered = hovered;
        if (s.held) ui.pressed = kA;
        EXPECT_EQ(is_hovered(ui, kA), s.hovered);
        EXPECT_EQ(is_pressed(ui, kA), s.pressed);
        EXPECT_EQ(is_engaged(ui, kA), s.engaged);
        EXPECT_FALSE(is_pressed(ui, kB));  // hovering B while A is held never presses B
    }
}

TEST(Tooltip, DelayRestartsOnlyWhenTheHoveredWidgetChanges) {
    std::vector<HitRegion> regions = {{std::string("A tip"), kA, {0, 0, 10, 10}, CursorShape::Arrow},
                                      {std::string("B tip"), kB, {20, 0, 10, 10}, CursorShape::Arrow}};
    struct Step {
        const char* name;
        double now;
        float x;
        std::optional<float> opacity;  // none: no tooltip this frame
        const char* text;
    };
    const Step steps[] = {
        {"arrive on A", 0.0, 5, std::nullopt, ""},
        {"still waiting", 0.59, 6, std::nullopt, ""},
        {"delay over: fully transparent", 0.6, 7, 0.0f, "A tip"},
        {"half way through the fade", 0.66, 5, 0.5f, "A tip"},
        {"faded in", 0.72, 5, 1.0f, "A tip"},
        {"stays opaque", 3.0, 5, 1.0f, "A tip"},
        {"move to B restarts the delay", 3.1, 25, std::nullopt, ""},
        {"B half faded in after its own delay", 3.76, 25, 0.5f, "B tip"},
    };
    WidgetId hovered = WidgetId::none();
    double since = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        Ui ui;
        ui.now = s.now;
        ui.pointer = {true, s.x, 5};
        ui.hovered = hovered;  // resolved after the previous frame
        ui.hit_regions = regions;
        // The frame driver: the tooltip of this frame, then the hover for the next one.
        const auto tip = tooltip_to_draw(ui, false, since);
        resolve_hover(hovered, since, ui.hit_regions, ui.pointer, ui.now);
        ASSERT_EQ(tip.has_value(), s.opacity.has_value());
        if (tip) {
            EXPECT_NEAR(tip->opacity, *s.opacity, 1e-5f);
            EXPECT_EQ(tip->text, s.text);
        }
    }
}

TEST(Tooltip, HiddenWhilePressedDraggedOutsideOrUncovered) {
    std::vector<HitRegion> regions = {{std::string("A tip"), kA, {0, 0, 10, 10}, CursorShape::Arrow}};
    // frame builds a Ui in which A's tooltip would show: pointer inside on A, A hovered, and now
    // 10, well past the delay with since 0. Each case then changes one thing.
    auto frame = [&](auto&& change) {
        Ui ui;
        ui.now = 10;
        ui.pointer = {true, 5, 5};
        ui.hovered = kA;
        ui.hit_regions = regions;
        change(ui);
        return ui;
    };
    const Ui plain = frame([](Ui&) {});
    ASSERT_TRUE(tooltip_to_draw(plain, false, 0));
    EXPECT_FALSE(tooltip_to_draw(plain, true, 0)) << "a drag in progress";
    EXPECT_FALSE(tooltip_to_draw(frame([](Ui& ui) { ui.pressed = kB; }), false, 0)) << "something pressed";
    EXPECT_FALSE(tooltip_to_draw(frame([](Ui& ui) { ui.pointer.inside = false; }), false, 0)) << "outside";
    EXPECT_FALSE(tooltip_to_draw(frame([](Ui& ui) { ui.hovered = kB; }), false, 0))
        << "the region under the pointer is not the hovered one yet";
    // Here B is hovered and topmost over A's area, but B has no tooltip. Nothing is drawn, rather
    // than falling through to A's tip.
    EXPECT_FALSE(
        tooltip_to_draw(frame([](Ui& ui) {
                            ui.hit_regions.push_back({std::nullopt, kB, {0, 0, 10, 10}, CursorShape::Arrow});
                            ui.hovered = kB;
                        }),
                        false, 0))
        << "a region without a tooltip covers A";
}

TEST(Hover, PointerOutsideKeepsTheHoveredId) {
    const std::vector<HitRegion> regions = {{std::nullopt, kA, {0, 0, 10, 10}, CursorShape::Arrow}};
    WidgetId hovered = kA;
    double since = 2.0;
    // With the pointer outside the window, resolve_hover returns false and leaves both the id and
    // since unchanged.
    EXPECT_FALSE(resolve_hover(hovered, since, regions, {false, 50, 50}, 9.0));
    EXPECT_EQ(hovered, kA);
    EXPECT_EQ(since, 2.0);
    // Inside but over no region: the none id, and the delay restarts.
    EXPECT_TRUE(resolve_hover(hovered, since, regions, {true, 50, 50}, 9.0));
    EXPECT_EQ(hovered, WidgetId::none());
    EXPECT_EQ(since, 9.0);
}

// wake_at only moves earlier: 7.0 after 5.0 is ignored, while 2.5 replaces 5.0.
TEST(Frames, WakeKeepsTheEarliestRequest) {
    Ui ui;
    request_wake(ui, 5.0);
    request_wake(ui, 7.0);
    EXPECT_EQ(ui.wake_at, 5.0);
    request_wake(ui, 2.5);
    EXPECT_EQ(ui.wake_at, 2.5);
}

TEST(Frames, EntrancesRecordIntoTheFrame) {
    AnimationStore store;
    Ui ui;
    ui.animations = &store;
    // The first call for an entrance starts its animation. It returns a value below 1, requests
    // another frame and marks the id as used in the store.
    const float first = entrance_anim(ui, 0);
    EXPECT_LT(first, 0.999f);
    EXPECT_TRUE(ui.needs_frame);
    EXPECT_TRUE(store.used.contains(anim_id_u64("entrance", 0)));

    Ui row_frame;
    // A row at progress 0.0 returns true, requests a frame and appends two draw commands. A row at
    // 1.0 returns false and records nothing.
    EXPECT_TRUE(fade_in_row(row_frame, 0.0f, 3));
    EXPECT_TRUE(row_frame.needs_frame);
    EXPECT_EQ(row_frame.draw_list.size(), 2u);
    Ui shown_frame;
    EXPECT_FALSE(fade_in_row(shown_frame, 1.0f, 3));
    EXPECT_FALSE(shown_frame.needs_frame);
    EXPECT_TRUE(shown_frame.draw_list.empty());
}

// n counts code points, not bytes, so a multi-byte UTF-8 character is kept whole. For "a🎵b" with n
// of 2, the result is "a" plus the four bytes of the note. An n beyond the length returns the
// whole text.
TEST(CharPrefix, CountsUnicodeScalarValues) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t n;
        const char* want;
    };
    const Case cases[] = {
        {"ascii", "hello", 3, "hel"},
        {"zero", "hello", 0, ""},
        {"more than the text", "héllo", 99, "héllo"},
        {"two-byte character kept whole", "héllo", 2, "hé"},
        {"three-byte characters", "−∞ dB", 2, "−∞"},
        {"four-byte character", "a🎵b", 2, "a🎵"},
        {"empty text", "", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(char_prefix(c.text, c.n), c.want);
    }
}

}  // namespace
}  // namespace kestrune::ui
