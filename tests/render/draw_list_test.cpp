/*
 * Checks the equality rules that let an unchanged frame be skipped, then a hasher's outputs.
 * Floats compare as IEEE numbers, so 0 equals -0 and a NaN equals nothing, not even itself. An
 * absent fill differs from a transparent one. Which stroke fields count depends on the stroke's
 * kind. Text compares byte for byte, and path segments compare by kind as well as by numbers.
 * Lists compare by length and then position by position. The hasher must give the same result
 * whether its input arrives at once or in pieces.
 */
#include "ui/draw_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/siphash.hpp"

namespace kestrune::ui {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sets every field, so two strokes built here differ only in the arguments a case passes: opaque
// black with no dash, gap or offset unless given.
Stroke stroke(StrokeKind kind, float width, Rgba colour = {0, 0, 0, 1}, float dash = 0, float gap = 0,
              float offset = 0) {
    Stroke s;
    s.kind = kind;
    s.width = width;
    s.colour = colour;
    s.dash = dash;
    s.gap = gap;
    s.dash_offset = offset;
    return s;
}

// Fixes y at 0 and the size at 10 by 10, so rect cases vary only x, fill, stroke and radius.
DrawCommand rect(float x, std::optional<Rgba> fill, Stroke s = {}, float radius = 0) {
    return DrawCommand::Rect{.x = x, .y = 0, .w = 10, .h = 10, .radius = radius, .stroke = s, .fill = fill};
}

// Only the size and the text are set; every other field keeps its default, so two calls differ
// only in their strings.
DrawCommand text(std::string t) {
    DrawCommand::Text c;
    c.w = 100;
    c.h = 20;
    c.text = std::move(t);
    return c;
}

// Default stroke and opaque white fill, so path cases differ only in their segments.
DrawCommand path(std::vector<PathSegment> segments) {
    return DrawCommand::Path{.stroke = {}, .fill = Rgba{1, 1, 1, 1}, .segments = std::move(segments)};
}

TEST(DrawCommandEquality, FollowsTheFrameSkipRules) {
    const Rgba red{1, 0, 0, 1}, blue{0, 0, 1, 1};
    struct Case {
        const char* name;
        DrawCommand a, b;
        bool equal;
    };
    // A solid stroke ignores dash fields, while a dashed one compares even its offset. Strokes of
    // kind none compare equal whatever their colour and width.
    const Case cases[] = {
        {"same rect", rect(1, red), rect(1, red), true},
        {"0 equals -0", rect(0.0f, red), rect(-0.0f, red), true},
        {"a NaN is unequal even to itself", rect(kNaN, red), rect(kNaN, red), false},
        {"NaN inside the fill colour", rect(1, Rgba{kNaN, 0, 0, 1}), rect(1, Rgba{kNaN, 0, 0, 1}), false},
        {"absent fill vs fill of alpha 0", rect(1, std::nullopt), rect(1, Rgba{0, 0, 0, 0}), false},
        {"both fills absent", rect(1, std::nullopt), rect(1, std::nullopt), true},
        {"None strokes differing in colour and width", rect(1, red, stroke(StrokeKind::none, 1, red)),
         rect(1, red, stroke(StrokeKind::none, 5, blue)), true},
        {"None vs solid", rect(1, red, stroke(StrokeKind::none, 1)),
         rect(1, red, stroke(StrokeKind::solid, 1)), false},
        {"solid strokes differing only in dash", rect(1, red, stroke(StrokeKind::solid, 1, red, 4)),
         rect(1, red, stroke(StrokeKind::solid, 1, red, 5)), true},
        {"solid strokes differing in width", rect(1, red, stroke(StrokeKind::solid, 1)),
         rect(1, red, stroke(StrokeKind::solid, 2)), false},
        {"dashed strokes differing only in offset (marching dashes)",
         rect(1, red, stroke(StrokeKind::dashed, 1, red, 4, 2, 0)),
         rect(1, red, stroke(StrokeKind::dashed, 1, red, 4, 2, 1)), false},
        {"dashed vs solid with the same dashes", rect(1, red, stroke(StrokeKind::dashed, 1, red, 4, 2)),
         rect(1, red, stroke(StrokeKind::solid, 1, red, 4, 2)), false},
        {"decomposed vs precomposed e acute", text("e\xCC\x81"), text("\xC3\xA9"), false},
        {"same text", text("Key"), text("Key"), true},
        {"different kinds", rect(0, red),
         DrawCommand::Ellipse{.x = 0, .y = 0, .w = 10, .h = 10, .stroke = {}, .fill = red}, false},
        {"pop layers", DrawCommand::PopLayer{}, DrawCommand::PopLayer{}, true},
        {"layer with and without a transform",
         DrawCommand::PushLayer{.clip = {}, .transform = Transform{}, .opacity = 1},
         DrawCommand::PushLayer{.clip = {}, .transform = {}, .opacity = 1}, false},
        {"same path", path({PathSegment::MoveTo{0, 0}, PathSegment::ArcTo{5, 5, 5, 1, 0}}),
         path({PathSegment::MoveTo{0, 0}, PathSegment::ArcTo{5, 5, 5, 1, 0}}), true},
        {"arc sweep differs", path({PathSegment::MoveTo{0, 0}, PathSegment::ArcTo{5, 5, 5, 1, 0}}),
         path({PathSegment::MoveTo{0, 0}, PathSegment::ArcTo{5, 5, 5, 0, 0}}), false},
        {"segment kinds differ with equal numbers",
         path({PathSegment::MoveTo{0, 0}, PathSegment::LineTo{5, 5}}),
         path({PathSegment::MoveTo{0, 0}, PathSegment::MoveTo{5, 5}}), false},
        {"one more segment", path({PathSegment::MoveTo{0, 0}}),
         path({PathSegment::MoveTo{0, 0}, PathSegment::Close{}}), false},
        {"NaN in a path segment", path({PathSegment::MoveTo{kNaN, 0}}), path({PathSegment::MoveTo{kNaN, 0}}),
         false},
    };
    // Each case is checked in both orders, so equality must also be symmetric.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// Order counts: the same two commands swapped make a different list.
TEST(DrawListEquality, ComparesLengthAndEveryPosition) {
    const Rgba red{1, 0, 0, 1};
    EXPECT_TRUE(draw_lists_equal(DrawList{}, DrawList{}));
    const DrawList a{rect(1, red), DrawCommand::PopLayer{}};
    EXPECT_TRUE(draw_lists_equal(a, DrawList{rect(1, red), DrawCommand::PopLayer{}}));
    EXPECT_FALSE(draw_lists_equal(a, DrawList{rect(1, red)}));
    EXPECT_FALSE(draw_lists_equal(a, DrawList{DrawCommand::PopLayer{}, rect(1, red)}));
    // A NaN anywhere makes the frame unequal to every frame, so it is always drawn.
    const DrawList with_nan{
        rect(1, red), DrawCommand::Line{.width = kNaN, .x1 = 0, .y1 = 0, .x2 = 1, .y2 = 1, .colour = red}};
    // One NaN field makes the whole list unequal to itself.
    EXPECT_FALSE(draw_lists_equal(with_nan, with_nan));
}

TEST(SipHash13, MatchesReferenceValues) {
    // Reference: CPython 3.11's bytes hash with PYTHONHASHSEED=0 is SipHash-1-3 with both keys 0.
    struct Case {
        const char* input;
        std::int64_t want;
    };
    const Case cases[] = {
        {"abc", -4594863902769663758},
        {"abcdefgh", 4574395652268504554},
        {"abcdefghijklmnopq", 7044894726457044172},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        SipHasher13 h;
        h.write(std::string_view(c.input));
        // The wanted values are written as signed 64-bit numbers, so the result is compared after
        // the same cast.
        EXPECT_EQ(static_cast<std::int64_t>(h.finish()), c.want);
    }
    // Feeding in pieces gives the same hash as feeding at once.
    SipHasher13 whole, pieces;
    whole.write(std::string_view("abcdefghijklmnopq"));
    // The pieces are 3, 10 and 4 bytes long, ending at 3, 13 and 17, so partial 8-byte blocks must
    // carry over between writes.
    pieces.write(std::string_view("abc"));
    pieces.write(std::string_view("defghijklm"));
    pieces.write(std::string_view("nopq"));
    EXPECT_EQ(whole.finish(), pieces.finish());
}

}  // namespace
}  // namespace kestrune::ui
