// The Camelot wheel: which segments light up, the numbers and centre texts, the hover-only regions.
#include "views/camelot_wheel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using Path = ui::DrawCommand::Path;

// The segment (number, major) of each Path command, in the wheel's drawing order.
std::pair<int, bool> segment_of(std::size_t path_index) {
    // Paths come in pairs, one pair per number from 1 to 12, with major before minor. Index 14
    // gives 14/2+1 = 8 and is even, so it is 8B; index 23 gives 12A.
    return {static_cast<int>(path_index / 2) + 1, path_index % 2 == 0};
}

// The lit neighbours are the numbers either side on the same ring, wrapping between 12 and 1, plus
// the same number on the other ring. Every other segment keeps the faint ink wash.
TEST(CamelotWheel, KeyAndItsThreeNeighboursLightUp) {
    struct Case {
        const char* why;
        int n;
        bool major;
        std::set<std::pair<int, bool>> neighbours;
    };
    const Case cases[] = {
        {"12B at the top: 11B, 1B and 12A", 12, true, {{11, true}, {1, true}, {12, false}}},
        {"1A wraps back to 12A", 1, false, {{12, false}, {2, false}, {1, true}}},
        {"8B, C major", 8, true, {{7, true}, {9, true}, {8, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        f.store.reduce_motion = true;  // the light-up shows at once
        draw_camelot_wheel(f.ui, {0, 0, 92, 92}, c.n, c.major, f.slot(11));
        const auto paths = f.all<Path>();
        // Twelve numbers on two rings give the 24 segment paths, so an index into this vector maps
        // straight onto segment_of.
        ASSERT_EQ(paths.size(), 24u);
        const ui::Rgba accent = f.slot(31), ink = f.slot(16);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto seg = segment_of(i);
            SCOPED_TRACE(std::to_string(seg.first) + (seg.second ? "B" : "A"));
            ASSERT_TRUE(paths[i]->fill);
            const ui::Rgba fill = *paths[i]->fill;
            // There are three fill levels: the key itself in full accent, its neighbours in accent
            // at 0.35 alpha, and the rest in ink at 0.05.
            if (seg == std::pair{c.n, c.major})
                testing::expect_rgba(fill, accent);
            else if (c.neighbours.contains(seg))
                testing::expect_rgba(fill, testing::alpha_of(accent, 0.35f));
            else
                testing::expect_rgba(fill, testing::alpha_of(ink, 0.05f));
            // Each outline takes the colour passed as the last argument, here slot 11, whatever
            // the segment's state.
            EXPECT_EQ(paths[i]->stroke.colour, f.slot(11));
            EXPECT_EQ(paths[i]->stroke.width, 1.5f);
        }
    }
}

// Unlike the first test, motion is left on here, so the light-up animates after a delay. Index 14
// is 8B and index 16 is 9B.
TEST(CamelotWheel, LightUpWaitsForItsDelayAndRestartsForANewKey) {
    Frame f(false, 10);
    draw_camelot_wheel(f.ui, {0, 0, 92, 92}, 8, true, f.slot(11));
    testing::expect_rgba(*f.all<Path>()[14]->fill,
                         testing::alpha_of(f.slot(16), 0.05f));  // 8B before the delay
    f.end();
    // By the frame at 11 the light-up has run its course.
    f.begin(11);
    draw_camelot_wheel(f.ui, {0, 0, 92, 92}, 8, true, f.slot(11));
    testing::expect_rgba(*f.all<Path>()[14]->fill, f.slot(31));  // 8B lit once the motion ends
    f.end();
    // Only 0.05 later the key becomes 9B, and its segment starts again from the faint wash. The
    // animation is tied to the key drawn, not carried over from 8B.
    f.begin(11.05);
    draw_camelot_wheel(f.ui, {0, 0, 92, 92}, 9, true, f.slot(11));
    testing::expect_rgba(*f.all<Path>()[16]->fill, testing::alpha_of(f.slot(16), 0.05f));  // 9B starts afresh
}

// Everything scales with the smaller side of the rect. Numbers are 0.068 of it (0.068 × 92 =
// 6.256, × 132 = 8.976) and the centre code is 0.14 (12.88 and 18.48). A wider rect only moves the
// centre.
TEST(CamelotWheel, SizesFollowTheSmallerSide) {
    struct Case {
        const char* why;
        ui::RectF rect;
        float number_size, code_size, centre_x;
    };
    const Case cases[] = {
        {"92 square", {0, 0, 92, 92}, 6.256f, 12.88f, 46},
        {"132 square", {0, 0, 132, 132}, 8.976f, 18.48f, 66},
        {"wide rect keeps 92, centred", {0, 0, 200, 92}, 6.256f, 12.88f, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        draw_camelot_wheel(f.ui, c.rect, 8, false, f.slot(11));
        const auto* twelve = f.text("12");
        ASSERT_TRUE(twelve);
        EXPECT_NEAR(twelve->style.size, c.number_size, 1e-4);
        // 12 stands at the top of the outer ring, on the label radius.
        EXPECT_NEAR(twelve->x + 12, c.centre_x, 1e-3);
        // The added 12 and 8 are the offsets from the text box's left and top to its anchor point.
        // For 92 the label point is at 46 − 0.84 × 46 = 7.36.
        EXPECT_NEAR(twelve->y + 8, c.rect.h / 2 - 0.84f * std::min(c.rect.w, c.rect.h) / 2, 1e-3);
        const auto* code = f.text("8A");
        ASSERT_TRUE(code);
        EXPECT_NEAR(code->style.size, c.code_size, 1e-4);
        // The centre code is drawn in slot 35, and its left edge plus 40 lands on the wheel's
        // centre x.
        EXPECT_EQ(code->colour, f.slot(35));
        EXPECT_NEAR(code->x + 40, c.centre_x, 1e-3);
    }
}

// The key's own number is weight 3 on either ring. Only its colour changes: slot 36 for a major
// key, and for a minor key the plain slot 17 that every other number keeps.
TEST(CamelotWheel, OwnNumberBoldAndWhiteOnlyOnTheMajorRing) {
    for (const bool major : {true, false}) {
        SCOPED_TRACE(major ? "major" : "minor");
        Frame f;
        draw_camelot_wheel(f.ui, {0, 0, 92, 92}, 5, major, f.slot(11));
        const auto* own = f.text("5");
        ASSERT_TRUE(own);
        EXPECT_EQ(own->style.weight, 3);
        EXPECT_EQ(own->colour, major ? f.slot(36) : f.slot(17));
        EXPECT_EQ(f.text("6")->style.weight, 0);
        EXPECT_EQ(f.text("6")->colour, f.slot(17));
    }
}

// Hovering ring 0 of number 3 replaces the current key 8B in the centre with the hovered 3A and
// its short name below it.
TEST(CamelotWheel, HoveredSegmentNamesItsKeyInTheCentre) {
    Frame f;
    f.ui.hovered = ui::WidgetId::wheel_segment(3, 0);
    draw_camelot_wheel(f.ui, {0, 0, 92, 92}, 8, true, f.slot(11));
    const auto* code = f.text("3A");
    const auto* name = f.text("B\u266Dm");
    ASSERT_TRUE(code && name);
    EXPECT_FALSE(f.has_text("8B"));
    EXPECT_EQ(name->colour, f.slot(17));
    // The fake measurer gives line heights of 1.25 × size: 16.1 for the code and 8.625 for the
    // name. The pair is centred on 46 and then nudged: code y = 46 − 12.3625 + 2 = 35.6375, name y
    // = 35.6375 + 16.1 − 3 = 48.7375.
    const float lc = 1.25f * 0.14f * 92, ln = 1.25f * 0.075f * 92;
    EXPECT_NEAR(code->y, 46 - (lc + ln) / 2 + 2, 1e-3);
    EXPECT_NEAR(name->y, code->y + lc - 3, 1e-3);

    // The hovered segment's region carries the key's full name as its tooltip, not the short
    // centre text.
    const auto* region = f.region_with("B\u266D minor");
    ASSERT_TRUE(region);
    EXPECT_EQ(region->id, ui::WidgetId::wheel_segment(3, 0));
}

// Ring 1 is the major (B) ring and ring 0 the minor (A) ring. Each of the 24 regions is a square
// around its segment's label point, not the wedge itself.
TEST(CamelotWheel, RegionsAreTheHitBoxesWithFullKeyNames) {
    Frame f;
    draw_camelot_wheel(f.ui, {0, 0, 92, 92}, 8, true, f.slot(11));
    ASSERT_EQ(f.ui.hit_regions.size(), 24u);
    const float r = 46;
    struct Case {
        std::uint8_t number, ring;
        const char* tooltip;
    };
    const Case cases[] = {
        {12, 1, "E major"}, {12, 0, "C\u266F minor"}, {8, 1, "C major"},
        {8, 0, "A minor"},  {3, 1, "D\u266D major"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tooltip);
        const ui::HitRegion* found = nullptr;
        for (const auto& reg : f.ui.hit_regions)
            if (reg.id == ui::WidgetId::wheel_segment(c.number, c.ring)) found = &reg;
        ASSERT_TRUE(found);
        EXPECT_EQ(found->tooltip, c.tooltip);
        // The square's side is 1.05 × 0.32 R on the major ring and 1.05 × 0.265 R on the minor
        // ring; for 12B that is 15.456.
        const float side = (c.ring ? 0.32f : 0.265f) * 1.05f * r;
        // The major label radius of 0.84 R lies midway between that ring's inner 0.68 R and its
        // outer R.
        const float lr = (c.ring ? 0.84f : 0.5325f) * r;
        // Number 12 maps to 0, so it sits at −90 degrees, straight up. Each step turns 30 degrees
        // clockwise, which puts 3 at 0 degrees on the right.
        const double theta = ((c.number % 12) * 30.0 - 90.0) * M_PI / 180.0;
        // For 12B the box centres on (46, 7.36), giving {38.272, −0.368, 15.456, 15.456}.
        testing::expect_rect(found->rect,
                             {46 + lr * static_cast<float>(std::cos(theta)) - side / 2,
                              46 + lr * static_cast<float>(std::sin(theta)) - side / 2, side, side});
    }
    // A point on 12B (at -76 degrees, 0.99 R out) but outside its hit box hovers nothing.
    const double a = -76 * M_PI / 180;
    // The point lands near (57.02, 1.81). That is inside 12B's wedge, which spans −105 to −75
    // degrees, but right of its box, which ends at x 53.728.
    EXPECT_EQ(ui::topmost_region_at(f.ui.hit_regions, 46 + 45.54f * static_cast<float>(std::cos(a)),
                                    46 + 45.54f * static_cast<float>(std::sin(a))),
              nullptr);
}

// Path 22 is 12B. Segment 0 is the start, 1 the outer arc, 3 the inner arc and 4 the close.
TEST(CamelotWheel, SegmentOutlineRunsClockwiseOutsideAndBackInside) {
    Frame f;
    draw_camelot_wheel(f.ui, {0, 0, 92, 92}, 8, true, f.slot(11));
    const auto& segs = f.all<Path>()[22]->segments;  // 12B, the top outer segment
    ASSERT_EQ(segs.size(), 5u);
    const auto& start = std::get<ui::PathSegment::MoveTo>(segs[0].value);
    const auto& outer = std::get<ui::PathSegment::ArcTo>(segs[1].value);
    const auto& inner = std::get<ui::PathSegment::ArcTo>(segs[3].value);
    // The wedge spans 15 degrees either side of straight up, so it starts at −105 degrees on the
    // circle of radius 46 and its outer arc ends at −75 degrees.
    const float s15 = std::sin(15 * M_PI / 180), c15 = std::cos(15 * M_PI / 180);
    EXPECT_NEAR(start.x, 46 - 46 * s15, 1e-3);
    EXPECT_NEAR(start.y, 46 - 46 * c15, 1e-3);
    EXPECT_NEAR(outer.x, 46 + 46 * s15, 1e-3);
    EXPECT_EQ(outer.radius, 46);
    EXPECT_EQ(outer.sweep, 1);
    EXPECT_NEAR(inner.radius, 0.68f * 46, 1e-4);
    // The outer arc has sweep 1 and the inner arc sweep 0, so the outline goes round one way
    // outside and comes back the other way inside.
    EXPECT_EQ(inner.sweep, 0);
    EXPECT_EQ(segs[4].kind(), ui::PathSegment::Kind::close);
}

}  // namespace
}  // namespace kestrune::views
