// Surfaces and indicators: what each piece records — geometry, palette slots, shadows and layers —
// against a measurer whose widths are known exactly.
#include "ui/surfaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "toolkit/fake_measure.hpp"

namespace kestrune::ui {
namespace {

// Wires a FakeMeasure, an AnimationStore and a palette into a fresh Ui. The Ui's clock and the
// store's clock are set to the same time, so time-driven indicators agree.
struct Frame {
    FakeMeasure measure;
    AnimationStore store;
    Ui ui;

    explicit Frame(bool dark, double now = 0) {
        ui.text_measure = &measure;
        ui.animations = &store;
        ui.palette = build_palette(dark);
        ui.now = now;
        store.now = now;
    }
    const DrawList& list() const { return ui.draw_list; }
};

// Copies every command of type T in draw order, so tests can index by position among commands of
// that kind.
template <class T>
std::vector<T> all_of(const DrawList& list) {
    std::vector<T> out;
    for (const DrawCommand& c : list)
        if (const T* v = std::get_if<T>(&c.value)) out.push_back(*v);
    return out;
}

RectF rect_of(const DrawCommand::Rect& r) { return {r.x, r.y, r.w, r.h}; }

Rgba with_alpha(Rgba c, float a) {
    c.a = a;
    return c;
}

// Compares channel by channel within 1e-5, because expected alphas are products such as 0.45 ×
// strength that need not be exact in float.
void expect_colour_near(const Rgba& got, const Rgba& want) {
    EXPECT_NEAR(got.r, want.r, 1e-5f);
    EXPECT_NEAR(got.g, want.g, 1e-5f);
    EXPECT_NEAR(got.b, want.b, 1e-5f);
    EXPECT_NEAR(got.a, want.a, 1e-5f);
}

// A 200 × 100 panel whose bottom edge is at y 120; most surface geometry below is derived from it.
constexpr RectF kPanel{10, 20, 200, 100};

// ---- Surface edge, card, popover ----------------------------------------------------------------

TEST(SurfaceEdge, BorderRingAndHighlightsFollowPaletteAndStrength) {
    struct Case {
        const char* why;
        bool dark;
        float strength;
        std::size_t rects;   // border + dark ring + four highlights
        float border_alpha;  // slot 12's alpha x strength
        float wide_alpha;    // 0.5 k
        float narrow_alpha;  // k
    };
    // The narrow highlight alpha is k × strength capped at 1, and the wide one is half of that.
    // For light at strength 2 that gives 1.8 capped to 1 and 0.9. In dark at strength 1 it gives
    // 0.11 and 0.055. The border alpha scales linearly with strength: 0.06 becomes 0.12.
    const Case cases[] = {
        {"light, full strength: k = 0.9", false, 1, 5, 0.06f, 0.45f, 0.9f},
        {"dark, full strength adds the black ring: k = 0.11", true, 1, 6, 0.1f, 0.055f, 0.11f},
        {"light, strong enough to cap the highlight at 1", false, 2, 5, 0.12f, 0.9f, 1.0f},
        {"strength 0 draws no stroke at all", true, 0, 0, 0, 0, 0},
        {"a negative strength counts as none", false, -1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f(c.dark);
        // The third argument is the corner radius: the border's radius of 11.5 is 12 less the
        // half-DIP inset, and the band heights derive from it.
        draw_surface_edge(f.ui, kPanel, 12, c.strength);

        // The four band layers are pushed and popped whatever the strength.
        const auto pushes = all_of<DrawCommand::PushLayer>(f.list());
        ASSERT_EQ(pushes.size(), 4u);
        EXPECT_EQ(all_of<DrawCommand::PopLayer>(f.list()).size(), 4u);
        EXPECT_TRUE(f.ui.clip_stack.empty());
        // The wide bands are radius-tall at the top and bottom: 20..32 and 108..120. The narrow
        // bands are 0.45 × radius = 5.4 tall: 20..25.4 and 114.6..120.
        const float bands[4][2] = {{20, 12}, {108, 12}, {20, 5.4f}, {114.6f, 5.4f}};  // y, h
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(pushes[i].clip);
            EXPECT_FLOAT_EQ(pushes[i].clip->x, 10);
            EXPECT_FLOAT_EQ(pushes[i].clip->w, 200);
            EXPECT_FLOAT_EQ(pushes[i].clip->y, bands[i][0]);
            EXPECT_FLOAT_EQ(pushes[i].clip->h, bands[i][1]);
        }

        const auto rects = all_of<DrawCommand::Rect>(f.list());
        ASSERT_EQ(rects.size(), c.rects);
        // At zero or negative strength the band layers are still pushed and popped, but no rect is
        // drawn.
        if (c.rects == 0) continue;
        const auto& border = rects[0];
        // Inset by half a DIP so the 1-DIP stroke lands inside the panel: 10.5, 20.5, 199 × 99.
        EXPECT_EQ(rect_of(border), (RectF{10.5f, 20.5f, 199, 99}));
        EXPECT_FLOAT_EQ(border.radius, 11.5f);
        EXPECT_FALSE(border.fill);
        EXPECT_EQ(border.stroke.width, 1);
        EXPECT_NEAR(border.stroke.colour.a, c.border_alpha, 1e-6f);
        std::size_t next = 1;
        // Only dark draws the ring. It is outset by 0.25 with a 0.5-wide stroke, so it sits just
        // outside the panel edge, with radius 12.25 and black at 0.45 × strength.
        if (c.dark) {
            const auto& ring = rects[next++];
            EXPECT_EQ(rect_of(ring), (RectF{9.75f, 19.75f, 200.5f, 100.5f}));
            EXPECT_FLOAT_EQ(ring.radius, 12.25f);
            EXPECT_EQ(ring.stroke.width, 0.5f);
            expect_colour_near(ring.stroke.colour, {0, 0, 0, 0.45f * c.strength});
        }
        // The highlights come after the border and any ring. The first two, in the wide bands, use
        // the wide alpha, and the last two the narrow one.
        for (int i = 0; i < 4; ++i) {
            const auto& hl = rects[next + i];
            EXPECT_EQ(rect_of(hl), rect_of(border)) << "each band clips the same inset outline";
            expect_colour_near(hl.stroke.colour, {1, 1, 1, i < 2 ? c.wide_alpha : c.narrow_alpha});
        }
    }
}

// With radius 0 the bands fall back to 4 DIP, so the narrow bands are 0.45 × 4 = 1.8 tall and the
// bottom one starts at 120 − 1.8 = 118.2.
TEST(SurfaceEdge, SmallRadiusStillGetsFourDipBands) {
    Frame f(false);
    draw_surface_edge(f.ui, kPanel, 0, 1);
    const auto pushes = all_of<DrawCommand::PushLayer>(f.list());
    ASSERT_EQ(pushes.size(), 4u);
    EXPECT_FLOAT_EQ(pushes[0].clip->h, 4);
    EXPECT_FLOAT_EQ(pushes[3].clip->h, 1.8f);
    EXPECT_FLOAT_EQ(pushes[3].clip->y, 118.2f);
}

// A card gets one shadow in light only, drawn first so it lies beneath. It is a knockout shadow
// with dy 1, blur 4, spread 0 and alpha 0.22 × the shadow slot's alpha. Then comes a card_fill
// rect and the full four-band surface edge. A popover gets two shadows in both themes. Their
// alphas are theme factors times the slot's alpha, capped at 1. The second rect is a
// half-DIP-inset popover_edge stroke whose radius is 0.5 less.
TEST(Surfaces, CardShadowsInLightOnlyAndPopoversAlwaysTwo) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const Palette p = build_palette(dark);
        {
            Frame f(dark);
            draw_card(f.ui, kPanel, 10);
            const auto shadows = all_of<DrawCommand::Shadow>(f.list());
            if (dark) {
                EXPECT_TRUE(shadows.empty());
            } else {
                ASSERT_EQ(shadows.size(), 1u);
                EXPECT_TRUE(shadows[0].knockout);
                EXPECT_EQ(shadows[0].spread, 0);
                EXPECT_EQ(shadows[0].dy, 1);
                EXPECT_EQ(shadows[0].blur, 4);
                EXPECT_EQ(shadows[0].radius, 10);
                expect_colour_near(shadows[0].colour,
                                   with_alpha(p[ui::Slot::shadow], 0.22f * p[ui::Slot::shadow].a));
                // The shadow must precede the card's fill in the list to be painted under it.
                EXPECT_EQ(f.list().front().kind(), DrawCommand::Kind::shadow) << "beneath the card";
            }
            const auto rects = all_of<DrawCommand::Rect>(f.list());
            ASSERT_FALSE(rects.empty());
            EXPECT_EQ(rects[0].fill, p[ui::Slot::card_fill]);
            EXPECT_EQ(rect_of(rects[0]), kPanel);
            EXPECT_EQ(all_of<DrawCommand::PushLayer>(f.list()).size(), 4u) << "the full surface edge follows";
        }
        {
            Frame f(dark);
            draw_popover_panel(f.ui, kPanel, 10);
            const auto shadows = all_of<DrawCommand::Shadow>(f.list());
            ASSERT_EQ(shadows.size(), 2u);
            EXPECT_EQ(shadows[0].dy, 10);
            EXPECT_EQ(shadows[0].blur, 36);
            EXPECT_EQ(shadows[1].dy, 1);
            EXPECT_EQ(shadows[1].blur, 3);
            expect_colour_near(shadows[0].colour,
                               with_alpha(p[ui::Slot::shadow],
                                          std::min((dark ? 0.65f : 0.85f) * p[ui::Slot::shadow].a, 1.0f)));
            expect_colour_near(shadows[1].colour,
                               with_alpha(p[ui::Slot::shadow],
                                          std::min((dark ? 0.35f : 0.25f) * p[ui::Slot::shadow].a, 1.0f)));
            const auto rects = all_of<DrawCommand::Rect>(f.list());
            // A popover draws only its fill and a single edge stroke, not the banded surface edge.
            ASSERT_EQ(rects.size(), 2u);
            EXPECT_EQ(rects[0].fill, p[ui::Slot::popover_fill]);
            EXPECT_EQ(rect_of(rects[1]), (RectF{10.5f, 20.5f, 199, 99}));
            EXPECT_EQ(rects[1].stroke.colour, p[ui::Slot::popover_edge]);
            EXPECT_FLOAT_EQ(rects[1].radius, 9.5f);
        }
    }
}

// A zero width or zero height suppresses everything, shadows included.
TEST(Surfaces, ZeroSizedRectsDrawNothing) {
    Frame f(false);
    draw_card(f.ui, {10, 10, 0, 50}, 8);
    draw_popover_panel(f.ui, {10, 10, 40, 0}, 8);
    EXPECT_TRUE(all_of<DrawCommand::Rect>(f.list()).empty());
    EXPECT_TRUE(all_of<DrawCommand::Shadow>(f.list()).empty());
}

// ---- Badge, caption, tooltip ---------------------------------------------------------------------

TEST(Badge, SizeTextBoxesAndColours) {
    // A badge is 18 tall and centred on y, so y 50 gives a top of 41. Its width is the code's
    // width plus 14, so 20 + 14 = 34. With a caption it is code plus caption plus 18: 20 + 30 + 18
    // = 68. The code box starts 7 in and is 2 wider than its text, spanning 107..129. The caption
    // box starts at 131 and is 36 wide.
    struct Case {
        const char* why;
        std::optional<std::string_view> caption;
        bool solid;
        float want_w;
    };
    // FakeMeasure: "8A" is 20 wide, "Key" 30.
    const Case cases[] = {
        {"no caption: code width + 14", std::nullopt, false, 34},
        {"caption: code + caption + 18", "Key", true, 68},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f(false);
        const Palette& p = f.ui.palette;
        EXPECT_EQ(draw_badge(f.ui, 100, 50, "8A", c.caption, c.solid), (BadgeSize{c.want_w, 18}));
        const auto rects = all_of<DrawCommand::Rect>(f.list());
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rect_of(rects[0]), (RectF{100, 41, c.want_w, 18}));
        EXPECT_EQ(rects[0].radius, 9);
        // badge_colours chooses the fill, code ink and caption ink from the palette according to
        // solid.
        const BadgeColours colours = badge_colours(p, c.solid);
        EXPECT_EQ(*rects[0].fill, colours.fill);

        const auto texts = all_of<DrawCommand::Text>(f.list());
        ASSERT_EQ(texts.size(), c.caption ? 2u : 1u);
        const Rgba ink = colours.code;
        EXPECT_EQ(texts[0].text, "8A");
        EXPECT_EQ((RectF{texts[0].x, texts[0].y, texts[0].w, texts[0].h}), (RectF{107, 41, 22, 18}));
        EXPECT_EQ(texts[0].colour, ink);
        // The code is set tabular at weight 3 and vertically centred in the badge height.
        EXPECT_TRUE(texts[0].style.tabular);
        EXPECT_EQ(texts[0].style.weight, 3);
        EXPECT_EQ(texts[0].valign, VerticalAlign::middle);
        if (c.caption) {
            EXPECT_EQ(texts[1].text, "Key");
            EXPECT_EQ((RectF{texts[1].x, texts[1].y, texts[1].w, texts[1].h}), (RectF{131, 41, 36, 18}));
            EXPECT_EQ(texts[1].colour, colours.caption);
            EXPECT_EQ(texts[1].style.size, 10.5f);
        }
    }
}

// The box is the text plus 18 wide and plus 12 tall, so 84 → 102 and 16 → 28. It normally sits at
// the pointer x − 8 and y + 22: (100, 100) gives (92, 122). It stays 6 from every window edge. At
// x 390 it is pushed left to 400 − 6 − 102 = 292. At y 290 it no longer fits below and flips to
// 290 − 10 − 28 = 252. At y 244 it ends at 294, exactly 6 above the bottom.
TEST(TooltipBox, PlacementStaysInsideTheWindow) {
    struct Case {
        const char* why;
        float px, py;
        float want_x, want_y;
    };
    // "Open file" is 84 wide and one 16-DIP line: the box is 102 x 28. Window 400 x 300.
    const Case cases[] = {
        {"below and right of the pointer", 100, 100, 92, 122},
        {"bottom-right corner: right-aligned 6 from the edge and flipped above", 390, 290, 292, 252},
        {"top-left corner: never closer than 6 to the edges", 2, -30, 6, 6},
        {"just fits at the bottom", 100, 244, 92, 266},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f(true);
        draw_tooltip(f.ui, "Open file", c.px, c.py, 400, 300, 0.5f);
        // The text was measured with wrapping on and a maximum width of 320.
        EXPECT_TRUE(f.measure.last_wrap);
        EXPECT_EQ(f.measure.last_max_width, 320);

        ASSERT_GE(f.list().size(), 2u);
        const auto* push = std::get_if<DrawCommand::PushLayer>(&f.list().front().value);
        ASSERT_NE(push, nullptr);
        // The whole tooltip sits in one unclipped layer whose opacity is the last argument, and
        // the list ends by popping it.
        EXPECT_EQ(push->opacity, 0.5f);
        EXPECT_FALSE(push->clip);
        EXPECT_EQ(f.list().back().kind(), DrawCommand::Kind::pop_layer);

        const auto rects = all_of<DrawCommand::Rect>(f.list());
        ASSERT_EQ(rects.size(), 2u);
        EXPECT_EQ(rect_of(rects[0]), (RectF{c.want_x, c.want_y, 102, 28}));
        EXPECT_EQ(rects[0].fill, f.ui.palette[ui::Slot::popover_fill]);
        EXPECT_EQ(rects[1].radius, 7.5f);
        const auto shadows = all_of<DrawCommand::Shadow>(f.list());
        ASSERT_EQ(shadows.size(), 1u);
        // The shadow has exactly the box's bounds.
        EXPECT_EQ((RectF{shadows[0].x, shadows[0].y, shadows[0].w, shadows[0].h}), rect_of(rects[0]));
        const auto texts = all_of<DrawCommand::Text>(f.list());
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ((RectF{texts[0].x, texts[0].y, texts[0].w, texts[0].h}),
                  (RectF{c.want_x + 9, c.want_y + 6, 86, 16}));
        EXPECT_TRUE(texts[0].wrap);
        EXPECT_EQ(texts[0].colour, f.ui.palette[ui::Slot::primary_text]);
    }
}

// ---- Indicators ----------------------------------------------------------------------------------

TEST(Indicators, LoadingPulseBreathesUnlessMotionIsReduced) {
    // The pulse alpha breathes between 0.05 and 0.10 with a 1.8 s period. It is 0.05 at 0, peaks
    // at 0.10 at 0.9, and is midway at 0.075 when 0.45 s into a later period. With reduced motion
    // it holds 0.07 and stops requesting frames.
    struct Case {
        const char* why;
        double now;
        bool reduce;
        float want_alpha;
        bool wants_frames;
    };
    const Case cases[] = {
        {"start of the breath", 0.0, false, 0.05f, true},
        {"half way: the darkest point", 0.9, false, 0.10f, true},
        {"a full period later the cycle repeats", 1.8 * 3 + 0.45, false, 0.075f, true},
        {"reduced motion rests at 0.07 and asks for nothing", 0.9, true, 0.07f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The time given here sets both the Ui's and the store's clock, which the pulse reads.
        Frame f(false, c.now);
        f.store.reduce_motion = c.reduce;
        draw_loading_pulse(f.ui, kPanel, 6);
        const auto rects = all_of<DrawCommand::Rect>(f.list());
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_NEAR(rects[0].fill->a, c.want_alpha, 1e-5f);
        EXPECT_EQ(rects[0].radius, 6);
        EXPECT_EQ(f.ui.needs_frame, c.wants_frames);
    }
}

// The track is 4 tall and vertically centred in the 30-tall rect, at y 20 + 13 = 33. The fill is
// the fraction clamped to [0, 1] times 200, but never under 4. So 0.5 gives 100, 1.7 gives 200,
// and negatives or NaN leave the 4-DIP dot.
TEST(Indicators, ProgressBarTrackAndFill) {
    struct Case {
        const char* why;
        float fraction;
        float want_fill_w;
    };
    const Case cases[] = {
        {"nothing done still shows a 4-DIP dot", 0, 4},
        {"half", 0.5f, 100},
        {"above 1 is clamped", 1.7f, 200},
        {"negative is clamped to the dot", -3, 4},
        {"NaN counts as nothing done", std::numeric_limits<float>::quiet_NaN(), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f(false);
        draw_progress_bar(f.ui, {10, 20, 200, 30}, c.fraction);
        const auto rects = all_of<DrawCommand::Rect>(f.list());
        ASSERT_EQ(rects.size(), 2u);
        EXPECT_EQ(rect_of(rects[0]), (RectF{10, 33, 200, 4}));
        EXPECT_EQ(rects[0].fill, f.ui.palette[ui::Slot::progress_track]);
        EXPECT_EQ(rect_of(rects[1]), (RectF{10, 33, c.want_fill_w, 4}));
        EXPECT_EQ(rects[1].fill, f.ui.palette[ui::Slot::accent_fill]);
        EXPECT_EQ(rects[1].radius, 2);
    }
}

// The arc starts at −90° (straight up, with y growing down) with a 25° sweep. By 1 s it starts at
// 378° and sweeps 265°. The radius is the given radius less half the stroke: 10 − 1.1 = 8.9. The
// large-arc flag is set only when the sweep passes 180°. Reduced motion changes neither the
// geometry nor the frame request.
TEST(Indicators, SpinnerArcGrowsAndTurnsAndAlwaysAsksForFrames) {
    struct Case {
        const char* why;
        double now;
        float start_deg, sweep_deg;
    };
    const Case cases[] = {
        {"start: the shortest arc from the top", 0.0, -90, 25},
        {"one second: the longest arc, half a turn further plus the spin", 1.0, 378, 265},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const bool reduce : {false, true}) {
            Frame f(false, c.now);
            f.store.reduce_motion = reduce;
            draw_spinner(f.ui, 50, 60, 10, f.ui.palette[ui::Slot::accent_fill]);
            EXPECT_TRUE(f.ui.needs_frame) << "the spinner spins with reduced motion too";
            const auto paths = all_of<DrawCommand::Path>(f.list());
            ASSERT_EQ(paths.size(), 1u);
            const auto& path = paths[0];
            EXPECT_FALSE(path.fill);
            EXPECT_FLOAT_EQ(path.stroke.width, 2.2f);
            ASSERT_EQ(path.segments.size(), 2u);
            // 1.1 is half the 2.2 stroke, so the stroke's outer edge touches the requested radius.
            const float r = 10 - 1.1f;
            const auto& move = std::get<PathSegment::MoveTo>(path.segments[0].value);
            const auto& arc = std::get<PathSegment::ArcTo>(path.segments[1].value);
            const float a0 = c.start_deg * std::numbers::pi_v<float> / 180;
            const float a1 = (c.start_deg + c.sweep_deg) * std::numbers::pi_v<float> / 180;
            EXPECT_NEAR(move.x, 50 + r * std::cos(a0), 1e-3f);
            EXPECT_NEAR(move.y, 60 + r * std::sin(a0), 1e-3f);
            EXPECT_NEAR(arc.x, 50 + r * std::cos(a1), 1e-3f);
            EXPECT_NEAR(arc.y, 60 + r * std::sin(a1), 1e-3f);
            EXPECT_FLOAT_EQ(arc.radius, r);
            EXPECT_EQ(arc.sweep, 1);
            EXPECT_EQ(arc.large_arc, c.sweep_deg > 180 ? 1 : 0);
        }
    }
}

// At radius 4 the stroke is held at 1.5, so the arc radius is 4 − 0.75 = 3.25.
TEST(Indicators, SpinnerStrokeNeverThinnerThanOneAndAHalf) {
    Frame f(false);
    draw_spinner(f.ui, 0, 0, 4, f.ui.palette[ui::Slot::accent_fill]);
    const auto paths = all_of<DrawCommand::Path>(f.list());
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_FLOAT_EQ(paths[0].stroke.width, 1.5f);
    EXPECT_FLOAT_EQ(std::get<PathSegment::ArcTo>(paths[0].segments[1].value).radius, 3.25f);
}

// Check and cross draw a disc in the status colour, 20 across and centred on (40, 50), so bounded
// by (30, 40, 20, 20). Their icon is stroked on top in the mark colour. Info draws no disc and
// strokes its icon in the status colour. No path is filled.
TEST(Indicators, StatusMarks) {
    const Rgba colour{0.2f, 0.7f, 0.3f, 1};
    const Rgba mark{1, 1, 1, 1};
    struct Case {
        const char* why;
        StatusMark kind;
        bool disc;
        Rgba icon_colour;
    };
    const Case cases[] = {
        {"check: disc, check in the mark colour", StatusMark::CheckMark, true, mark},
        {"cross: disc, cancel icon in the mark colour", StatusMark::CrossMark, true, mark},
        {"info: the icon alone, in the colour", StatusMark::InfoMark, false, colour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f(false);
        draw_status_mark(f.ui, 40, 50, 20, c.kind, colour, mark);
        const auto discs = all_of<DrawCommand::Ellipse>(f.list());
        ASSERT_EQ(discs.size(), c.disc ? 1u : 0u);
        if (c.disc) {
            EXPECT_EQ((RectF{discs[0].x, discs[0].y, discs[0].w, discs[0].h}), (RectF{30, 40, 20, 20}));
            EXPECT_EQ(discs[0].fill, colour);
        }
        const auto paths = all_of<DrawCommand::Path>(f.list());
        ASSERT_FALSE(paths.empty());
        for (const auto& p : paths) {
            EXPECT_EQ(p.stroke.colour, c.icon_colour);
            EXPECT_FALSE(p.fill) << "icons are outlined";
        }
    }
}

// The warning mark is exactly three commands: a triangle, a stem line and a dot. At size 20
// centred on (40, 50), the apex is at y 40.6 and the right corner at (51.2, 58.6). The stem runs
// from 46.8 to 52 at width 2.6 in the mark colour. The dot is 1.24 × the stem width across,
// centred at (40, 55.4).
TEST(Indicators, WarningMarkTriangleStemAndDot) {
    const Rgba colour{0.9f, 0.6f, 0, 1};
    const Rgba mark{0, 0, 0, 1};
    Frame f(false);
    draw_status_mark(f.ui, 40, 50, 20, StatusMark::WarningMark, colour, mark);
    ASSERT_EQ(f.list().size(), 3u);
    const auto& tri = std::get<DrawCommand::Path>(f.list()[0].value);
    // The triangle is both filled and stroked in the status colour; the 2.8 stroke widens it
    // beyond its path.
    EXPECT_EQ(tri.fill, colour);
    EXPECT_EQ(tri.stroke.colour, colour);
    EXPECT_FLOAT_EQ(tri.stroke.width, 2.8f);
    ASSERT_EQ(tri.segments.size(), 4u);
    const auto& apex = std::get<PathSegment::MoveTo>(tri.segments[0].value);
    const auto& right = std::get<PathSegment::LineTo>(tri.segments[1].value);
    EXPECT_FLOAT_EQ(apex.y, 40.6f);
    EXPECT_FLOAT_EQ(right.x, 51.2f);
    EXPECT_FLOAT_EQ(right.y, 58.6f);
    const auto& stem = std::get<DrawCommand::Line>(f.list()[1].value);
    EXPECT_FLOAT_EQ(stem.width, 2.6f);
    EXPECT_FLOAT_EQ(stem.y1, 46.8f);
    EXPECT_FLOAT_EQ(stem.y2, 52);
    EXPECT_EQ(stem.colour, mark);
    const auto& dot = std::get<DrawCommand::Ellipse>(f.list()[2].value);
    EXPECT_FLOAT_EQ(dot.w, 1.24f * 2.6f);
    EXPECT_FLOAT_EQ(dot.y + dot.h / 2, 55.4f);
    EXPECT_FLOAT_EQ(dot.x + dot.w / 2, 40);

    Frame small(false);
    draw_status_mark(small.ui, 0, 0, 8, StatusMark::WarningMark, colour, mark);
    // At size 8 the stem width stays at 1.4.
    EXPECT_FLOAT_EQ(std::get<DrawCommand::Line>(small.list()[1].value).width, 1.4f) << "the stem's floor";
}

// ---- File cards ----------------------------------------------------------------------------------

// Where the layer's transform takes a point.
std::pair<float, float> apply(const Transform& t, float x, float y) {
    return {x * t.m11 + y * t.m21 + t.dx, x * t.m12 + y * t.m22 + t.dy};
}

// The card's centre is the given x and y plus the two offsets times the scale: 100 + 10 × 2 = 120
// and 200 − 5 × 2 = 190. A 90° turn about that centre keeps it fixed and takes (130, 190) to (120,
// 200). The body is 128 × 160 at scale 2, centred on (120, 190), with corner radius 26. In light
// it is filled white and edged in primary_text at 0.1.
TEST(FileCard, TurnsAboutItsOwnCentre) {
    const Palette palette = build_palette(false);
    DrawList list;
    draw_file_card({.x = 100, .y = 200, .scale = 2, .palette = palette}, list, Icon::music_note, 90, 10, -5,
                   false);
    ASSERT_FALSE(list.empty());
    const auto& push = std::get<DrawCommand::PushLayer>(list.front().value);
    EXPECT_EQ(list.back().kind(), DrawCommand::Kind::pop_layer);
    ASSERT_TRUE(push.transform);
    // Centre (120, 190): it stays put, and a point right of it turns to below it (y grows down).
    const auto [cx, cy] = apply(*push.transform, 120, 190);
    EXPECT_NEAR(cx, 120, 1e-3f);
    EXPECT_NEAR(cy, 190, 1e-3f);
    const auto [rx, ry] = apply(*push.transform, 130, 190);
    EXPECT_NEAR(rx, 120, 1e-3f);
    EXPECT_NEAR(ry, 200, 1e-3f);

    const auto rects = all_of<DrawCommand::Rect>(list);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rect_of(rects[0]), (RectF{56, 110, 128, 160}));
    EXPECT_EQ(rects[0].radius, 26);
    EXPECT_EQ(rects[0].fill, (Rgba{1, 1, 1, 1}));
    EXPECT_EQ(rects[1].stroke.colour, with_alpha(palette[ui::Slot::primary_text], 0.1f));
}

// A resting card's shadow has dy 3, blur 12 and alpha 0.1. A highlighted one has 5, 20 and 0.18.
// Both use radius 13. The icon shifts 9 in the direction of the rotation's sign and is filled and
// stroked in secondary_text. When highlighted it is centred, outlined only, and stroked in
// accent_text. The first path is the folded corner, filled with primary_text at 0.08 and not
// stroked, starting 15 left of the right edge at 82.
TEST(FileCard, ShadowIconAndFillByState) {
    struct Case {
        const char* why;
        bool dark;
        bool highlighted;
        float rotation;
        float shadow_dy, shadow_blur, shadow_alpha;
        float icon_centre_x;  // card centre 50
        bool icon_filled;
    };
    const Case cases[] = {
        {"resting card: icon filled, moved right", false, false, 8, 3, 12, 0.1f, 59, true},
        {"turned the other way: icon moved left", false, false, -8, 3, 12, 0.1f, 41, true},
        {"highlighted: higher shadow, centred outline icon", true, true, 0, 5, 20, 0.18f, 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Palette palette = build_palette(c.dark);
        DrawList list;
        draw_file_card({.x = 50, .y = 60, .scale = 1, .palette = palette}, list, Icon::waveform, c.rotation,
                       0, 0, c.highlighted);
        const auto shadows = all_of<DrawCommand::Shadow>(list);
        ASSERT_EQ(shadows.size(), 1u);
        EXPECT_EQ(shadows[0].dy, c.shadow_dy);
        EXPECT_EQ(shadows[0].blur, c.shadow_blur);
        EXPECT_EQ(shadows[0].colour, (Rgba{0, 0, 0, c.shadow_alpha}));
        EXPECT_EQ(shadows[0].radius, 13);

        const auto paths = all_of<DrawCommand::Path>(list);
        ASSERT_GE(paths.size(), 2u);
        const auto& ear = paths[0];
        EXPECT_EQ(ear.stroke.kind, StrokeKind::none);
        EXPECT_EQ(ear.fill, with_alpha(palette[ui::Slot::primary_text], 0.08f));
        const auto& ear_start = std::get<PathSegment::MoveTo>(ear.segments[0].value);
        EXPECT_FLOAT_EQ(ear_start.x, 82 - 15);
        EXPECT_FLOAT_EQ(ear_start.y, 21);

        // The waveform icon's bars span x 3..21 of 24 units: its middle is the box's centre.
        const auto& icon = paths[1];
        // Takes the icon's horizontal extent from the MoveTo x of every path except the corner.
        // Their midpoint is compared with the expected centre to within 0.6.
        float lo = 1e9f, hi = -1e9f;
        for (const auto& p : paths)
            if (&p != &ear)
                for (const auto& s : p.segments)
                    if (const auto* m = std::get_if<PathSegment::MoveTo>(&s.value))
                        lo = std::min(lo, m->x), hi = std::max(hi, m->x);
        EXPECT_NEAR((lo + hi) / 2, c.icon_centre_x, 0.6f);
        EXPECT_EQ(icon.fill.has_value(), c.icon_filled);
        EXPECT_EQ(icon.stroke.colour,
                  c.highlighted ? palette[ui::Slot::accent_text] : palette[ui::Slot::secondary_text]);

        const auto rects = all_of<DrawCommand::Rect>(list);
        ASSERT_FALSE(rects.empty());
        // In dark the card body is 95.5% window background and 4.5% primary text, fully opaque.
        if (c.dark) {
            const Rgba& b = palette[ui::Slot::window_background];
            const Rgba& t = palette[ui::Slot::primary_text];
            expect_colour_near(*rects[0].fill, {0.955f * b.r + 0.045f * t.r, 0.955f * b.g + 0.045f * t.g,
                                                0.955f * b.b + 0.045f * t.b, 1});
        }
    }
}

}  // namespace
}  // namespace kestrune::ui
