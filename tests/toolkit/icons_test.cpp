/*
 * Tests the built-in icon table and how icon outlines are drawn into a draw list. Outlines are
 * stored on a 24-unit grid scaled to 0..1. draw_icon scales them by the requested size from an
 * origin centred in the given box and rounded to whole DIPs, appending one Path command per
 * outline. The checks cover the table's shape, the inputs that draw nothing, point placement,
 * stroke width, choice of fill, per-path opacity and unknown segment kinds.
 */
#include "ui/icons.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace kestrune::ui {
namespace {

constexpr Rgba kInk{0.2f, 0.4f, 0.6f, 1};

// Turns an index into the table into its Icon value. The tests walk 0 to kIconCount − 1 with it
// and use kIconCount itself as a value past the table.
Icon icon_at(std::size_t i) { return static_cast<Icon>(i); }

// std::get throws if the command is not a Path, and gtest reports that as a failure of the test.
const DrawCommand::Path& path_of(const DrawCommand& command) {
    return std::get<DrawCommand::Path>(command.value);
}

// The end point of a segment (none for Close).
bool end_point(const IconSegment& s, float& x, float& y) {
    switch (s.kind) {
        case IconSegment::Kind::move_to:
        case IconSegment::Kind::line_to: x = s.p[0], y = s.p[1]; return true;
        case IconSegment::Kind::cubic_to: x = s.p[4], y = s.p[5]; return true;
        default: return false;
    }
}

TEST(Icons, TableHoldsOneOutlineOfRoundStrokesPerIconAndTheTagHole) {
    EXPECT_EQ(ICON_NAMES[static_cast<std::size_t>(Icon::add)], "add");
    EXPECT_EQ(ICON_NAMES[static_cast<std::size_t>(Icon::delete_)], "delete");
    EXPECT_EQ(ICON_NAMES[static_cast<std::size_t>(Icon::export_)], "export");
    EXPECT_EQ(ICON_NAMES[static_cast<std::size_t>(Icon::tag)], "tag");
    EXPECT_EQ(ICON_NAMES[static_cast<std::size_t>(Icon::waveform)], "waveform");
    // A set built from the names has kIconCount members only if no two names repeat.
    EXPECT_EQ(std::set<std::string_view>(ICON_NAMES.begin(), ICON_NAMES.end()).size(), kIconCount);

    for (std::size_t i = 0; i < kIconCount; ++i) {
        SCOPED_TRACE(std::string(ICON_NAMES[i]));
        const auto paths = icon_paths(icon_at(i));
        // Only the tag has a second path, its hole, and only that second path is marked filled.
        ASSERT_EQ(paths.size(), icon_at(i) == Icon::tag ? 2u : 1u);
        for (std::size_t k = 0; k < paths.size(); ++k) {
            const IconPath& path = paths[k];
            // Width is in unit coordinates, so width × 24 = 2 means a stroke two grid units wide.
            EXPECT_FLOAT_EQ(path.width * 24, 2.0f);
            EXPECT_EQ(path.cap, kIconRound);
            EXPECT_EQ(path.join, kIconRound);
            EXPECT_EQ(path.opacity, 1.0f);
            EXPECT_EQ(path.filled, icon_at(i) == Icon::tag && k == 1);
            ASSERT_FALSE(path.segments.empty());
            EXPECT_EQ(path.segments.front().kind, IconSegment::Kind::move_to);
            // Points on the outline keep a unit from the edge, so the 2-unit round stroke stays
            // inside the box.
            for (const IconSegment& s : path.segments) {
                float x = 0, y = 0;
                if (!end_point(s, x, y)) continue;
                EXPECT_GE(x, 1.0f / 24 - 1e-5f);
                EXPECT_LE(x, 23.0f / 24 + 1e-5f);
                EXPECT_GE(y, 1.0f / 24 - 1e-5f);
                EXPECT_LE(y, 23.0f / 24 + 1e-5f);
            }
        }
    }
    // The tag's hole: a circle of radius 0.5 unit around (7.5, 7.5).
    float min_x = 1, max_x = 0, min_y = 1, max_y = 0;
    // The min and max of the end points give the hole's bounding box, which is then checked back
    // on the 24-unit grid.
    for (const IconSegment& s : icon_paths(Icon::tag)[1].segments) {
        float x = 0, y = 0;
        if (!end_point(s, x, y)) continue;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    EXPECT_NEAR(min_x * 24, 7.0f, 1e-4f);
    EXPECT_NEAR(max_x * 24, 8.0f, 1e-4f);
    EXPECT_NEAR(min_y * 24, 7.0f, 1e-4f);
    EXPECT_NEAR(max_y * 24, 8.0f, 1e-4f);

    // The pairs that share a drawing; every other pair differs.
    auto same = [](Icon a, Icon b) { return icon_paths(a)[0].segments == icon_paths(b)[0].segments; };
    EXPECT_TRUE(same(Icon::cancel, Icon::close));
    EXPECT_TRUE(same(Icon::copy, Icon::restore));
    const std::set<std::pair<Icon, Icon>> shared = {{Icon::cancel, Icon::close}, {Icon::copy, Icon::restore}};
    for (std::size_t a = 0; a < kIconCount; ++a)
        for (std::size_t b = a + 1; b < kIconCount; ++b) {
            if (shared.count({icon_at(a), icon_at(b)})) continue;
            EXPECT_FALSE(same(icon_at(a), icon_at(b))) << ICON_NAMES[a] << " and " << ICON_NAMES[b];
        }
    // An Icon value just past the table yields no paths at all.
    EXPECT_TRUE(icon_paths(static_cast<Icon>(kIconCount)).empty());
}

TEST(Icons, NothingIsDrawnWithoutSizeOrInk) {
    struct Case {
        const char* name;
        float size;
        Rgba colour;
        Icon icon;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Every case must leave the list empty: a size that is zero, negative or NaN; an alpha of 0,
    // at 0.001 or NaN; or an icon value outside the table.
    const Case cases[] = {
        {"size 0", 0, kInk, Icon::add},
        {"negative size", -16, kInk, Icon::add},
        {"NaN size", nan, kInk, Icon::add},
        {"transparent colour", 16, {0.2f, 0.4f, 0.6f, 0}, Icon::add},
        {"alpha at the 0.001 threshold", 16, {0.2f, 0.4f, 0.6f, 0.001f}, Icon::tag},
        {"NaN alpha", 16, {0.2f, 0.4f, 0.6f, nan}, Icon::tag},
        {"value outside the table", 16, kInk, static_cast<Icon>(200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrawList list;
        draw_icon(list, {0, 0, 24, 24}, c.icon, c.size, c.colour, true);
        EXPECT_TRUE(list.empty());
    }
}

// The origin is the box corner plus half the room left over, rounded. 0 + (23 − 16) / 2 = 3.5 → 4.
// 10.2 + (20 − 14) / 2 = 13.2 → 13 and 5.6 + (21 − 14) / 2 = 9.1 → 9. −23 + 3.5 = −19.5 → −20. 100
// + (10 − 28) / 2 = 91 and 50 − 9 = 41.
TEST(Icons, PointsAreScaledFromAnOriginOnWholeDips) {
    struct Case {
        const char* name;
        RectF rect;
        float size;
        float want_x, want_y;
    };
    const Case cases[] = {
        {"16 in a 23 box: 3.5 rounds up", {0, 0, 23, 23}, 16, 4, 4},
        {"fractional box corner", {10.2f, 5.6f, 20, 21}, 14, 13, 9},
        {"negative half rounds away from zero", {-23, -23, 23, 23}, 16, -20, -20},
        {"icon larger than its box", {100, 50, 10, 10}, 28, 91, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three icons, among them the two-path tag, are compared segment by segment against their
        // table outlines scaled by hand. Each expected point is origin + p × size.
        for (Icon icon : {Icon::check, Icon::search, Icon::tag}) {
            SCOPED_TRACE(std::string(ICON_NAMES[static_cast<std::size_t>(icon)]));
            DrawList list;
            draw_icon(list, c.rect, icon, c.size, kInk, false);
            const auto paths = icon_paths(icon);
            ASSERT_EQ(list.size(), paths.size());
            for (std::size_t k = 0; k < paths.size(); ++k) {
                const auto& segments = path_of(list[k]).segments;
                ASSERT_EQ(segments.size(), paths[k].segments.size());
                for (std::size_t j = 0; j < segments.size(); ++j) {
                    const IconSegment& s = paths[k].segments[j];
                    auto x = [&](int i) { return c.want_x + s.p[i] * c.size; };
                    auto y = [&](int i) { return c.want_y + s.p[i] * c.size; };
                    switch (s.kind) {
                        case IconSegment::Kind::move_to:
                            EXPECT_EQ(segments[j], PathSegment(PathSegment::MoveTo{x(0), y(1)}));
                            break;
                        case IconSegment::Kind::line_to:
                            EXPECT_EQ(segments[j], PathSegment(PathSegment::LineTo{x(0), y(1)}));
                            break;
                        case IconSegment::Kind::cubic_to:
                            EXPECT_EQ(segments[j],
                                      PathSegment(PathSegment::CubicTo{x(0), y(1), x(2), y(3), x(4), y(5)}));
                            break;
                        default: EXPECT_EQ(segments[j].kind(), PathSegment::Kind::close);
                    }
                }
            }
        }
    }
    // The check mark's first point, written out: (20, 6) of 24 at 16 DIPs from (4, 4).
    DrawList list;
    draw_icon(list, {0, 0, 23, 23}, Icon::check, 16, kInk, false);
    const auto& first = std::get<PathSegment::MoveTo>(path_of(list[0]).segments[0].value);
    // Worked: 4 + 20/24 × 16 ≈ 17.333 and 4 + 6/24 × 16 = 8.
    EXPECT_NEAR(first.x, 4 + 20.0f / 24 * 16, 1e-4f);
    EXPECT_NEAR(first.y, 4 + 6.0f / 24 * 16, 1e-4f);
}

TEST(Icons, StrokeIsOneAndAHalfDipsUpTo20ThenGrowsWithTheSize) {
    const struct {
        float size, want;
    } cases[] = {{14.5f, 1.5f}, {16, 1.5f}, {20, 1.5f}, {28, 2.1f}, {40, 3.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        DrawList list;
        draw_icon(list, {0, 0, 40, 40}, Icon::add, c.size, kInk, false);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(path_of(list[0]).stroke.kind, StrokeKind::solid);
        EXPECT_FLOAT_EQ(path_of(list[0]).stroke.width, c.want);
    }
}

// A path gets a fill when the argument asks for one or the path's own flag is set. Both stroke and
// fill use the given colour with its 0.5 alpha unchanged.
TEST(Icons, FillFollowsTheArgumentAndThePathsOwnFlag) {
    const Rgba half{0.2f, 0.4f, 0.6f, 0.5f};
    struct Case {
        const char* name;
        Icon icon;
        bool filled;
        std::vector<bool> want_fill;  // per appended path
    };
    const Case cases[] = {
        {"outline only", Icon::play, false, {false}},
        {"filled on request", Icon::play, true, {true}},
        {"tag: only the hole is filled", Icon::tag, false, {false, true}},
        {"tag filled: both paths", Icon::tag, true, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrawList list;
        draw_icon(list, {0, 0, 24, 24}, c.icon, 16, half, c.filled);
        ASSERT_EQ(list.size(), c.want_fill.size());
        for (std::size_t k = 0; k < list.size(); ++k) {
            const auto& path = path_of(list[k]);
            EXPECT_EQ(path.stroke.colour, half);  // the colour's own alpha, times opacity 1
            EXPECT_EQ(path.fill.has_value(), c.want_fill[k]);
            if (path.fill) {
                EXPECT_EQ(*path.fill, half);
            }
        }
    }
}

// Calls draw_icon_paths directly with a hand-made path. Size 8 in a 20 box puts the origin at (20
// − 8) / 2 = 6, so the line to (0.75, 0.25) lands at (6 + 6, 6 + 2). The third segment's kind lies
// outside the enum's named values.
TEST(Icons, PathOpacityFillOnlyJoinAndUnknownSegmentKinds) {
    IconPath base;
    base.segments = {{IconSegment::Kind::move_to, {0.25f, 0.25f}},
                     {IconSegment::Kind::line_to, {0.75f, 0.25f}},
                     {static_cast<IconSegment::Kind>(7), {}}};
    struct Case {
        const char* name;
        float opacity;
        std::uint8_t join;
        float colour_alpha;
        bool drawn;
        float want_alpha;
        bool stroked;
    };
    // The drawn alpha is the colour's alpha times the path's opacity, capped at 1: 0.8 × 0.5 =
    // 0.4, and 0.8 × 2 = 1.6 → 1. An opacity of −1 counts as 0, and a result at or below 0.001
    // skips the path.
    const Case cases[] = {
        {"opacity scales the colour's alpha", 0.5f, kIconRound, 0.8f, true, 0.4f, true},
        {"alpha is capped at 1", 2, kIconRound, 0.8f, true, 1, true},
        {"negative opacity counts as 0: skipped", -1, kIconRound, 1, false, 0, false},
        {"faded to the threshold: skipped", 0.001f, kIconRound, 1, false, 0, false},
        {"join 3 fills without a stroke", 1, kIconFillOnly, 1, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IconPath path = base;
        path.opacity = c.opacity;
        path.join = c.join;
        // filled is set in every case so that a fill is always there to carry the alpha. Only the
        // stroke then depends on the join.
        path.filled = 1;
        DrawList list;
        draw_icon_paths(list, {0, 0, 20, 20}, std::span(&path, 1), 8, {1, 0, 0, c.colour_alpha}, false);
        ASSERT_EQ(list.size(), c.drawn ? 1u : 0u);
        if (!c.drawn) continue;
        const auto& drawn = path_of(list[0]);
        ASSERT_TRUE(drawn.fill.has_value());
        EXPECT_FLOAT_EQ(drawn.fill->a, c.want_alpha);
        // With kIconFillOnly as the join, the stroke kind is none, so the path is filled but not
        // stroked.
        EXPECT_EQ(drawn.stroke.kind, c.stroked ? StrokeKind::solid : StrokeKind::none);
        if (c.stroked) {
            EXPECT_FLOAT_EQ(drawn.stroke.colour.a, c.want_alpha);
        }
        ASSERT_EQ(drawn.segments.size(), 3u);
        EXPECT_EQ(drawn.segments[1], PathSegment(PathSegment::LineTo{6 + 6, 6 + 2}));
        EXPECT_EQ(drawn.segments[2].kind(), PathSegment::Kind::close);  // an unknown kind closes
    }
}

}  // namespace
}  // namespace kestrune::ui
