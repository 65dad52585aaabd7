// Buttons and toggles: the shared fills as colour tables, frame-by-frame interaction tables (hover,
// press, drag off, drag back), and the geometry of each control's motions.
#include "ui/buttons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "toolkit/widget_frames.hpp"
#include "ui/widget_draw.hpp"

namespace kestrune::ui {
namespace {

// kButton is the id every control under test is drawn with; kOther is passed as the hovered id
// when the pointer should be over some other widget, so a frame can be un-hovered without leaving
// the hover id empty.
const WidgetId kButton = WidgetId::of(WidgetKind::DialogConfirm);
const WidgetId kOther = WidgetId::of(WidgetKind::DialogClose);

// Converts a rectangle command's geometry to a RectF so it can be compared whole against RectF
// literals.
RectF rect_of(const DrawCommand::Rect& r) { return {r.x, r.y, r.w, r.h}; }

// Used where the expected rectangle comes from eased factors such as K, which rarely land on exact
// floats; 1e-4 DIP is the tolerance per field.
void expect_rect_near(const RectF& got, const RectF& want) {
    EXPECT_NEAR(got.x, want.x, 1e-4);
    EXPECT_NEAR(got.y, want.y, 1e-4);
    EXPECT_NEAR(got.w, want.w, 1e-4);
    EXPECT_NEAR(got.h, want.h, 1e-4);
}

// ---- Fills ----

TEST(ControlFills, ColourTable) {
    enum class Fill { accent, neutral };
    struct Case {
        const char* why;
        Fill fill;
        bool dark;
        float hover;
        bool pressed, enabled;
        // The expected colour is a function of the palette rather than a fixed value because the
        // palette depends on the case's dark flag and only exists once frames.begin has built the
        // Ui.
        Rgba (*want)(const Palette&);
    };
    const Case cases[] = {
        {"accent at rest", Fill::accent, false, 0, false, true,
         [](const Palette& p) { return p[ui::Slot::accent_fill]; }},
        {"accent half hovered", Fill::accent, true, 0.5f, false, true,
         [](const Palette& p) {
             // A hover amount of 0.5 is expected to mix rest and hovered fills linearly at the
             // same factor; the next two cases check that 3 and -1 land on the two endpoints.
             return mix_rgba(p[ui::Slot::accent_fill], p[ui::Slot::accent_fill_hovered], 0.5f);
         }},
        {"accent hover is clamped above 1", Fill::accent, false, 3, false, true,
         [](const Palette& p) { return p[ui::Slot::accent_fill_hovered]; }},
        {"accent hover is clamped below 0", Fill::accent, false, -1, false, true,
         [](const Palette& p) { return p[ui::Slot::accent_fill]; }},
        {"accent pressed", Fill::accent, true, 1, true, true,
         [](const Palette& p) { return p[ui::Slot::accent_fill_pressed]; }},
        {"accent disabled wins over pressed", Fill::accent, false, 1, true, false,
         [](const Palette& p) { return p[ui::Slot::accent_fill_disabled]; }},
        {"neutral at rest", Fill::neutral, false, 0, false, true,
         [](const Palette& p) { return p[ui::Slot::control_fill]; }},
        {"neutral hovered", Fill::neutral, true, 1, false, true,
         [](const Palette& p) { return p[ui::Slot::control_fill_hovered]; }},
        {"neutral pressed", Fill::neutral, false, 0.3f, true, true,
         [](const Palette& p) { return p[ui::Slot::control_fill_pressed]; }},
        {"neutral disabled", Fill::neutral, true, 1, true, false,
         [](const Palette& p) { return p[ui::Slot::control_fill_disabled]; }},
    };
    // Each case gets fresh WidgetFrames, so no animation state leaks from one case into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WidgetFrames frames;
        frames.dark = c.dark;
        Ui ui = frames.begin(0);
        if (c.fill == Fill::accent) {
            accent_fill(ui, {1, 2, 30, 20}, 10, c.hover, c.pressed, c.enabled);
        } else {
            neutral_fill(ui, {1, 2, 30, 20}, 10, c.hover, c.pressed, c.enabled);
        }
        // The neutral outline is slot 26, transparent in both palettes: never drawn.
        const auto rects = commands_of<DrawCommand::Rect>(ui.draw_list);
        // Exactly one draw command: the fill rectangle is emitted alone, with no layer push or
        // second rectangle around it.
        ASSERT_EQ(ui.draw_list.size(), 1u);
        EXPECT_EQ(rect_of(rects[0]), (RectF{1, 2, 30, 20}));
        EXPECT_EQ(rects[0].radius, 10);
        // Compared against ui.palette, so the same slot names resolve to the light or dark colour
        // as the case chose.
        EXPECT_EQ(rects[0].fill, c.want(ui.palette));
    }
}

TEST(ControlFills, HoverFillTurnsGreyAndKeepsItsEdge) {
    struct Case {
        const char* why;
        bool dark;
        float amount;
        Rgba want;
    };
    // The resting hover fill is slot 52 of each palette, read by index rather than by slot name.
    const Rgba light_base = build_palette(false).colours[52], dark_base = build_palette(true).colours[52];
    const Case cases[] = {
        {"light at rest: slot 52", false, 0, light_base},
        {"light fully hovered: #e2e2e2", false, 1, {0.886275f, 0.886275f, 0.886275f, 1}},
        {"amount clamped to 1", false, 7, {0.886275f, 0.886275f, 0.886275f, 1}},
        {"dark halfway", true, 0.5f, mix_rgba(dark_base, {0.290196f, 0.286275f, 0.290196f, 1}, 0.5f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WidgetFrames frames;
        frames.dark = c.dark;
        Ui ui = frames.begin(0);
        draw_hover_fill(ui, {0, 0, 100, 28}, 14, c.amount);
        const auto rects = commands_of<DrawCommand::Rect>(ui.draw_list);
        // The fill must come first and the edge second; the two indices below rely on that order.
        ASSERT_GE(rects.size(), 2u);
        EXPECT_EQ(rects[0].fill, c.want);
        // The surface edge follows at strength 0.8: its border in slot 12.
        EXPECT_EQ(rects[1].stroke.colour, with_alpha(ui.palette[ui::Slot::surface_edge],
                                                     0.8f * ui.palette[ui::Slot::surface_edge].a));
        EXPECT_TRUE(layers_balanced(ui.draw_list));
    }
}

// ---- Pill buttons ----

struct PillFrame {
    // Stays 0 when the frame's commands did not have the expected shape; ADD_FAILURE has already
    // reported that case.
    float scale = 0;
    Rgba fill, label;
    // Whether the button recorded any hit region at all; disabled buttons are expected to record
    // none.
    bool region = false;
};

// Draws one frame of a 120 x 32 "Save" button at (10, 20) and reads back its scale, fill, label
// colour and region. Callers reuse one WidgetFrames across calls with rising times, so the hover
// and press animations advance between frames.
PillFrame pill_frame(WidgetFrames& frames, bool accent, bool enabled, double now, WidgetId hovered,
                     std::optional<WidgetId> pressed) {
    Ui ui = frames.begin(now, hovered, pressed);
    const RectF rect{10, 20, 120, 32};
    if (accent) {
        accent_button(ui, rect, kButton, "Save", enabled);
    } else {
        neutral_button(ui, rect, kButton, "Save", enabled);
    }
    frames.end();
    EXPECT_TRUE(layers_balanced(ui.draw_list));
    PillFrame f;
    const auto layers = commands_of<DrawCommand::PushLayer>(ui.draw_list);
    const auto rects = commands_of<DrawCommand::Rect>(ui.draw_list);
    const auto texts = commands_of<DrawCommand::Text>(ui.draw_list);
    // The reads below need exactly one layer carrying a transform, at least one rectangle and
    // exactly one text.
    if (layers.size() != 1 || !layers[0].transform || rects.empty() || texts.size() != 1) {
        ADD_FAILURE() << "one scale layer, a fill and a label";
        return f;
    }
    const Transform& t = *layers[0].transform;
    EXPECT_EQ(t.m11, t.m22);
    // Scaling by s about the centre (70, 36) moves a point x to s*x + (1 - s)*70, so the offset
    // must be (1 - s) times the centre; at s = 0.9 that is dx 7 and dy 3.6.
    EXPECT_FLOAT_EQ(t.dx, (1 - t.m11) * 70) << "scaled about the centre";
    EXPECT_FLOAT_EQ(t.dy, (1 - t.m11) * 36);
    // A radius of half the 32-DIP height makes the ends fully round.
    EXPECT_EQ(rects[0].radius, 16);
    EXPECT_EQ(texts[0].align, TextAlign::centre);
    EXPECT_EQ(texts[0].style.weight, accent ? 1 : 0);
    f.scale = t.m11;
    // The first rectangle is taken as the fill and must carry one; dereferencing an empty fill is
    // not guarded here.
    f.fill = *rects[0].fill;
    f.label = texts[0].colour;
    f.region = !ui.hit_regions.empty();
    if (f.region) {
        // The region keeps the unscaled button rectangle, so the press squeeze never shrinks the
        // clickable area.
        EXPECT_EQ(ui.hit_regions[0].rect, (RectF{10, 20, 120, 32}));
    }
    return f;
}

TEST(PillButtons, PressDraggedOffSpringsBackAndPressesAgainOnReturn) {
    enum class Look { rest, pressed };
    enum class Scale { one, squeezed, back };
    struct Step {
        const char* why;
        double now;
        bool hovered, pressed;
        Look look;
        Scale scale;
    };
    // The pressed look needs both pressed and hovered: dragging off returns the colours to rest at
    // once, while the scale springs back over time (0.7 s off is enough to pass 0.9995), and
    // dragging back on presses again. On the press frame itself no time has passed, so the scale
    // is still exactly 1.
    const Step steps[] = {
        {"at rest", 0.0, false, false, Look::rest, Scale::one},
        {"hovered", 0.2, true, false, Look::rest, Scale::one},
        {"pressed: the spring starts", 0.4, true, true, Look::pressed, Scale::one},
        {"held", 0.55, true, true, Look::pressed, Scale::squeezed},
        {"dragged off with the button still down", 0.6, false, true, Look::rest, Scale::squeezed},
        {"still off: sprung back", 1.3, false, true, Look::rest, Scale::back},
        {"dragged back on", 1.4, true, true, Look::pressed, Scale::back},
        {"held again", 1.55, true, true, Look::pressed, Scale::squeezed},
    };
    // Both variants go through the same steps; only the slot indices below differ.
    for (const bool accent : {true, false}) {
        SCOPED_TRACE(accent ? "accent" : "neutral");
        WidgetFrames frames;
        // Expected colours come from the light palette; frames.dark is left unset in this test.
        const Palette pal = build_palette(false);
        for (const auto& s : steps) {
            SCOPED_TRACE(s.why);
            const PillFrame f = pill_frame(frames, accent, true, s.now, s.hovered ? kButton : kOther,
                                           s.pressed ? std::optional(kButton) : std::nullopt);
            EXPECT_TRUE(f.region);
            const Rgba pressed_fill = pal.colours[accent ? 33 : 24];
            const Rgba pressed_label = pal.colours[accent ? 37 : 17];
            const Rgba rest_label = pal.colours[accent ? 36 : 16];
            if (s.look == Look::pressed) {
                EXPECT_EQ(f.fill, pressed_fill);
                EXPECT_EQ(f.label, pressed_label);
            } else {
                // The rest fill is only required to differ from the pressed fill, since a hovered
                // button's fill is partway through its hover blend.
                EXPECT_NE(f.fill, pressed_fill);
                EXPECT_EQ(f.label, rest_label);
            }
            switch (s.scale) {
                case Scale::one: EXPECT_EQ(f.scale, 1); break;
                // Squeezed means visibly below 1; back means within 0.0005 of 1, since a spring
                // approaches its rest value without being required to reach it exactly.
                case Scale::squeezed: EXPECT_LT(f.scale, 0.99f); break;
                case Scale::back: EXPECT_GT(f.scale, 0.9995f); break;
            }
        }
    }
}

TEST(PillButtons, DisabledRecordsNoRegionAndStaysAtRest) {
    for (const bool accent : {true, false}) {
        SCOPED_TRACE(accent ? "accent" : "neutral");
        WidgetFrames frames;
        const Palette pal = build_palette(false);
        for (const double now : {0.0, 0.1, 0.3}) {
            // Hovered and pressed both name the button, yet a disabled button must still show no
            // region, no squeeze and the disabled colours in each of the three frames.
            const PillFrame f = pill_frame(frames, accent, false, now, kButton, kButton);
            EXPECT_FALSE(f.region);
            EXPECT_EQ(f.scale, 1);
            EXPECT_EQ(f.fill, pal.colours[accent ? 34 : 25]);
            EXPECT_EQ(f.label, pal[ui::Slot::disabled_text]);
        }
        // No hover animation entry is created in the store for a disabled button.
        EXPECT_FALSE(frames.store.entries.contains(widget_anim_id("hover", kButton)));
    }
}

// ---- Icon buttons ----

TEST(IconButton, ShapeGrowsInWithHoverAndFillsWhenPressed) {
    struct Case {
        const char* why;
        RectF rect;
        bool press;
        RectF want_background;
        float want_radius;
        std::size_t want_slot;
    };
    // A quarter of the hover fade past its start: ease-out of 0.5 is 0.875, so K = 0.98.
    constexpr float k = 0.84f + 0.16f * 0.875f;
    // A 32 x 30 rect gets a circle of diameter 28 centred on (16, 15): with K = 0.98 its left edge
    // is 16 - 13.72 = 2.28 and its size 27.44. A 40 x 24 rect keeps its shape with radius 12,
    // scaled by K about (20, 12). Pressed, the circle is full size at (2, 1) in slot 21 instead of
    // slot 20.
    const Case cases[] = {
        {"32 x 30 counts as square: a circle of 28, grown to K",
         {0, 0, 32, 30},
         false,
         {16 - 14 * k, 15 - 14 * k, 28 * k, 28 * k},
         14 * k,
         20},
        {"40 x 24 is a rounded rect of radius 12, grown to K",
         {0, 0, 40, 24},
         false,
         {20 - 20 * k, 12 - 12 * k, 40 * k, 24 * k},
         12 * k,
         20},
        {"pressed: full size in the pressed fill", {0, 0, 32, 30}, true, {2, 1, 28, 28}, 14, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WidgetFrames frames;
        const std::optional<WidgetId> pressed = c.press ? std::optional(kButton) : std::nullopt;
        // Draws one frame at time now; the pressed state is fixed for the whole case, only the
        // time and hovered id change.
        auto draw = [&](double now, WidgetId hovered) {
            Ui ui = frames.begin(now, hovered, pressed);
            icon_button(ui, c.rect, kButton, Icon::close, 12, "Close");
            frames.end();
            return ui;
        };
        // A frame at time 0 with the pointer elsewhere sets up the un-hovered state; the frame at
        // 1 starts the hover fade.
        draw(0, kOther);
        const Ui first = draw(1, kButton);
        if (!c.press) {
            EXPECT_TRUE(commands_of<DrawCommand::Rect>(first.draw_list).empty()) << "hover starts at 0";
        }
        // 0.06 s after the hover began.
        const Ui ui = draw(1.06, kButton);
        const auto rects = commands_of<DrawCommand::Rect>(ui.draw_list);
        ASSERT_EQ(rects.size(), 1u);
        expect_rect_near(rect_of(rects[0]), c.want_background);
        EXPECT_NEAR(rects[0].radius, c.want_radius, 1e-4);
        const Rgba slot = ui.palette.colours[c.want_slot];
        // Unpressed, the background's alpha is the slot alpha scaled by the eased hover value
        // 0.875; pressed, it is the slot alpha unchanged.
        EXPECT_NEAR(rects[0].fill->a, c.press ? slot.a : slot.a * 0.875f, 1e-6);
        ASSERT_EQ(ui.hit_regions.size(), 1u);
        EXPECT_EQ(ui.hit_regions[0].rect, c.rect);
        EXPECT_EQ(ui.hit_regions[0].tooltip, "Close");
        EXPECT_FALSE(commands_of<DrawCommand::Path>(ui.draw_list).empty());
        const auto layer = commands_of<DrawCommand::PushLayer>(ui.draw_list).at(0);
        if (c.press) {
            EXPECT_LT(layer.transform->m11, 0.99f);  // the press spring shrinks it toward 90 %
            EXPECT_GE(layer.transform->m11, 0.88f);
        }
    }
    // An icon button given an empty tooltip string still records its region, but with no tooltip.
    WidgetFrames frames;
    Ui ui = frames.begin(0);
    icon_button(ui, {0, 0, 24, 24}, kButton, Icon::close, 12, "");
    ASSERT_EQ(ui.hit_regions.size(), 1u);
    EXPECT_FALSE(ui.hit_regions[0].tooltip) << "an empty tooltip is none";
}

// ---- Dropdown and link ----

TEST(DropdownButton, LabelAtTheLeftAndAChevronThatSinksOnHover) {
    WidgetFrames frames;
    // The chevron's top is the smallest y of any MoveTo in any path; 1e9 is returned only when
    // there is none.
    auto chevron_top = [](const Ui& ui) {
        const auto paths = commands_of<DrawCommand::Path>(ui.draw_list);
        float top = 1e9f;
        for (const auto& p : paths)
            for (const auto& s : p.segments)
                if (const auto* m = std::get_if<PathSegment::MoveTo>(&s.value)) top = std::min(top, m->y);
        return top;
    };
    // Three frames on one WidgetFrames: un-hovered at 0, hovered at 0.2, and at 0.5 the sink has
    // settled, so only the first and last are compared.
    Ui rest = frames.begin(0, kOther);
    dropdown_button(rest, {0, 0, 160, 32}, kButton, "Streaming master");
    frames.end();
    Ui hovered = frames.begin(0.2, kButton);
    dropdown_button(hovered, {0, 0, 160, 32}, kButton, "Streaming master");
    frames.end();
    Ui settled = frames.begin(0.5, kButton);
    dropdown_button(settled, {0, 0, 160, 32}, kButton, "Streaming master");
    frames.end();
    EXPECT_FLOAT_EQ(chevron_top(settled) - chevron_top(rest), 2);
    const auto texts = commands_of<DrawCommand::Text>(settled.draw_list);
    ASSERT_EQ(texts.size(), 1u);
    // The label starts 15 DIPs in and ends at 126, leaving the rest of the 160-DIP width for the
    // chevron.
    EXPECT_EQ((RectF{texts[0].x, texts[0].y, texts[0].w, texts[0].h}), (RectF{15, 0, 111, 32}));
    EXPECT_EQ(texts[0].align, TextAlign::start);
    EXPECT_EQ(settled.hit_regions.size(), 1u);
    EXPECT_TRUE(layers_balanced(settled.draw_list));
}

TEST(TextLink, ColoursUnderlineAndRegion) {
    struct Case {
        const char* why;
        bool dark, hovered, pressed;
        Rgba (*want)(const Palette&);
    };
    const Case cases[] = {
        {"light at rest: the link colour", false, false, false,
         [](const Palette& p) { return p[ui::Slot::accent_text]; }},
        {"light hovered: the hover accent", false, true, false,
         [](const Palette& p) { return p[ui::Slot::accent_fill_hovered]; }},
        {"dark hovered: the link colour, a quarter of the way to white", true, true, false,
         [](const Palette& p) {
             const Rgba c = p[ui::Slot::accent_text];
             // Each colour channel moves a quarter of the way to 1 with alpha kept; a channel of
             // 0.4 becomes 0.55.
             return Rgba{c.r + 0.25f * (1 - c.r), c.g + 0.25f * (1 - c.g), c.b + 0.25f * (1 - c.b), c.a};
         }},
        {"pressed: the link colour at 70 %", true, true, true,
         [](const Palette& p) { return with_alpha(p[ui::Slot::accent_text], 0.7f); }},
        {"pressed but dragged off: at rest", false, false, true,
         [](const Palette& p) { return p[ui::Slot::accent_text]; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WidgetFrames frames;
        frames.dark = c.dark;
        Ui ui =
            frames.begin(0, c.hovered ? kButton : kOther, c.pressed ? std::optional(kButton) : std::nullopt);
        const TextStyle style{.size = 12};
        // The return value is checked to be 50 for this text and style.
        EXPECT_EQ(text_link(ui, 100, 50, kButton, "Notes", style), 50);
        const auto texts = commands_of<DrawCommand::Text>(ui.draw_list);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].colour, c.want(ui.palette));
        // The underline follows hover alone, so the dragged-off press case has none.
        EXPECT_EQ(texts[0].underline, c.hovered);
        EXPECT_EQ(texts[0].style, style);
        // The text box sits 1 DIP left of x = 100 and is 16 tall centred on y = 50 (42 to 58); the
        // region pads it by a further 1 DIP left and right and 2 above and below.
        EXPECT_EQ((RectF{texts[0].x, texts[0].y, texts[0].w, texts[0].h}), (RectF{99, 42, 52, 16}));
        ASSERT_EQ(ui.hit_regions.size(), 1u);
        EXPECT_EQ(ui.hit_regions[0].rect, (RectF{98, 40, 54, 20}));
        EXPECT_EQ(ui.hit_regions[0].cursor, CursorShape::Hand);
    }
}

// ---- Toggles ----

// A switch in (0, 0, 60, 40): its track at (7, 7, 46, 26); the resting knob is 20 DIPs at x 10 off
// and x 30 on. The knob's shadow carries its rectangle.
struct SwitchFrame {
    // The single shadow command, read as the knob's position and size.
    DrawCommand::Shadow knob;
    Ui ui;
};
// Draws one frame of the 60 x 40 switch on the given frames and extracts the knob shadow,
// reporting a failure unless exactly one shadow was drawn.
SwitchFrame switch_frame(WidgetFrames& frames, double now, bool on, bool enabled, WidgetId hovered = kOther,
                         std::optional<WidgetId> pressed = std::nullopt) {
    SwitchFrame f{{}, frames.begin(now, hovered, pressed)};
    toggle_switch(f.ui, {0, 0, 60, 40}, kButton, on, enabled);
    frames.end();
    EXPECT_TRUE(layers_balanced(f.ui.draw_list));
    const auto shadows = commands_of<DrawCommand::Shadow>(f.ui.draw_list);
    if (shadows.size() == 1) {
        f.knob = shadows[0];
    } else {
        ADD_FAILURE() << "one knob shadow";
    }
    return f;
}

TEST(ToggleSwitch, TurningOnOvershootsAndStretchesMidTravel) {
    WidgetFrames frames;
    const SwitchFrame off = switch_frame(frames, 0, false, true);
    EXPECT_EQ(off.knob.x, 10);
    EXPECT_EQ(off.knob.w, 20);
    EXPECT_TRUE(off.knob.knockout);
    float max_x = 0, max_w = 0;
    // Ninety-one frames at 60 per second, covering 1.5 s after the switch turns on at time 1.
    for (int i = 0; i <= 90; ++i) {
        const SwitchFrame f = switch_frame(frames, 1 + i / 60.0, true, true);
        max_x = std::max(max_x, f.knob.x);
        max_w = std::max(max_w, f.knob.w);
        // The knob may widen by at most 9 DIPs over its resting 20.
        EXPECT_LE(f.knob.w, 29.0001f);
    }
    EXPECT_GT(max_x, 30.5f) << "the knob overshoots its end";
    EXPECT_GT(max_w, 28.5f) << "up to 9 DIPs wider halfway";
    // By time 9 every motion has settled, so exact positions are expected.
    const SwitchFrame settled = switch_frame(frames, 9, true, true);
    EXPECT_EQ(settled.knob.x, 30);
    EXPECT_EQ(settled.knob.w, 20);
    // The second rectangle is the on-track: 43 wide from x 7, ending at 50, which is the settled
    // knob's x 30 plus its width 20.
    const auto on_track = commands_of<DrawCommand::Rect>(settled.ui.draw_list).at(1);
    EXPECT_EQ(rect_of(on_track), (RectF{7, 7, 43, 26})) << "the on-track reaches the knob's right edge";
    EXPECT_EQ(on_track.fill, settled.ui.palette[ui::Slot::accent_fill]);
    ASSERT_EQ(settled.ui.hit_regions.size(), 1u);
    EXPECT_EQ(settled.ui.hit_regions[0].rect, (RectF{0, 0, 60, 40}));
}

TEST(ToggleSwitch, PressStretchesTheKnobAndDisabledFadesWithoutRegion) {
    WidgetFrames frames;
    // The first frame starts the hover and press; by time 1 the knob has settled into its
    // stretched shape.
    switch_frame(frames, 0, false, true, kButton, kButton);
    const SwitchFrame held = switch_frame(frames, 1, false, true, kButton, kButton);
    EXPECT_EQ(held.knob.h, 21) << "one DIP taller while hovered";
    EXPECT_EQ(held.knob.w, 26) << "and 5 wider while pressed";
    const auto track = commands_of<DrawCommand::Rect>(held.ui.draw_list).at(0);
    // While hovered and pressed, the off-track's alpha is 1.35 times its slot alpha.
    EXPECT_FLOAT_EQ(track.fill->a, held.ui.palette[ui::Slot::switch_track_off].a * 1.35f);

    // Separate frames, so the disabled switch starts with no animation state from the enabled one.
    WidgetFrames disabled_frames;
    for (const double now : {0.0, 1.0}) {
        const SwitchFrame d = switch_frame(disabled_frames, now, false, false, kButton, kButton);
        EXPECT_TRUE(d.ui.hit_regions.empty());
        EXPECT_EQ(d.knob.w, 20);
        EXPECT_EQ(d.knob.h, 20);
        const auto layers = commands_of<DrawCommand::PushLayer>(d.ui.draw_list);
        ASSERT_EQ(layers.size(), 1u);
        // The whole disabled switch is drawn inside one layer at opacity 0.45, pushed before any
        // other command.
        EXPECT_EQ(layers[0].opacity, 0.45f);
        EXPECT_EQ(d.ui.draw_list.front().kind(), DrawCommand::Kind::push_layer);
    }
}

TEST(CheckBox, OutlineReturnsAsTheCheckFadesOut) {
    WidgetFrames frames;
    auto draw = [&](double now, bool checked) {
        Ui ui = frames.begin(now);
        check_box(ui, 10, 50, kButton, checked, "Tags", true);
        frames.end();
        EXPECT_TRUE(layers_balanced(ui.draw_list));
        return ui;
    };
    // The outline is recognised as the solid-stroked rectangle with radius 5.5; none means it was
    // not drawn.
    auto outline_alpha = [](const Ui& ui) -> std::optional<float> {
        for (const auto& r : commands_of<DrawCommand::Rect>(ui.draw_list))
            if (r.stroke.kind == StrokeKind::solid && r.radius == 5.5f) return r.stroke.colour.a;
        return std::nullopt;
    };
    const Ui checked = draw(0, true);
    EXPECT_FALSE(outline_alpha(checked)) << "fully checked: no outline";
    // The resting outline alpha: the control outline slot's alpha scaled by 0.75.
    const float rest_alpha = checked.palette[ui::Slot::control_outline].a * 0.75f;
    int fading = 0;
    // Forty frames at 60 per second after the box is unchecked at time 1.
    for (int i = 1; i <= 40; ++i) {
        const Ui ui = draw(1 + i / 60.0, false);
        const auto layers = commands_of<DrawCommand::PushLayer>(ui.draw_list);
        // The first layer's opacity is the check's fade; with no layer the check counts as fully
        // gone.
        const float a = layers.empty() ? 0 : layers[0].opacity;
        if (a > 0.001f) {
            ++fading;
            ASSERT_EQ(layers.size(), 2u);
            // The check's scale follows its fade: at opacity 0.5 it is drawn at 0.7.
            EXPECT_FLOAT_EQ(layers[1].transform->m11, 0.4f + 0.6f * a) << "the check scales with it";
        }
        const auto alpha = outline_alpha(ui);
        if (a < 0.999f) {
            ASSERT_TRUE(alpha);
            // The outline cross-fades against the check, so its alpha plus the check's share
            // always makes up the resting alpha.
            EXPECT_NEAR(*alpha, rest_alpha * (1 - a), 2e-4);  // a fill below 0.001 is not drawn
        }
    }
    // Requires the fade to span more than three frames rather than snapping.
    EXPECT_GT(fading, 3);
    const Ui unchecked = draw(9, false);
    EXPECT_NEAR(*outline_alpha(unchecked), rest_alpha, 1e-7);
    ASSERT_EQ(unchecked.hit_regions.size(), 1u);
    // The region is 24 tall centred on y = 50 and ends at x 82, the same right edge as the label,
    // which starts 28 DIPs after the box's x.
    EXPECT_EQ(unchecked.hit_regions[0].rect, (RectF{10, 38, 72, 24}));
    const auto label = commands_of<DrawCommand::Text>(unchecked.draw_list).at(0);
    EXPECT_EQ((RectF{label.x, label.y, label.w, label.h}), (RectF{38, 40, 44, 20}));
}

TEST(CheckBox, DisabledTakesDisabledColoursAndNoRegion) {
    WidgetFrames frames;
    Ui ui = frames.begin(0, kButton, kButton);
    check_box(ui, 0, 20, kButton, true, "Tags", false);
    EXPECT_TRUE(ui.hit_regions.empty());
    const auto rects = commands_of<DrawCommand::Rect>(ui.draw_list);
    // Disabled and checked from the first frame, so the check fill is already present.
    ASSERT_EQ(rects.size(), 2u) << "background and check fill; the outline is faded out";
    EXPECT_EQ(rects[0].fill, ui.palette[ui::Slot::control_fill_disabled]);
    EXPECT_EQ(rects[1].fill, ui.palette[ui::Slot::accent_fill_disabled]);
    const auto paths = commands_of<DrawCommand::Path>(ui.draw_list);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths[0].stroke.colour, ui.palette[ui::Slot::disabled_text]);
    EXPECT_EQ(commands_of<DrawCommand::Text>(ui.draw_list).at(0).colour, ui.palette[ui::Slot::disabled_text]);
}

TEST(RadioOption, DotRingAndRegion) {
    struct Case {
        const char* why;
        bool selected, hovered, pressed;
        float want_dot;  // diameter; 0 for none
        bool want_ring;
    };
    const Case cases[] = {
        {"not selected: ring, no dot", false, false, false, 0, true},
        {"selected: an 8-DIP dot, the ring gone", true, false, false, 8, false},
        {"selected and hovered: 9 DIPs", true, true, false, 9, false},
        {"selected and pressed: 7 DIPs", true, true, true, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WidgetFrames frames;
        const WidgetId hovered = c.hovered ? kButton : kOther;
        const std::optional<WidgetId> pressed = c.pressed ? std::optional(kButton) : std::nullopt;
        Ui ui = frames.begin(0, hovered, pressed);
        radio_option(ui, 10, 50, kButton, c.selected, "Auto");
        frames.end();
        EXPECT_TRUE(layers_balanced(ui.draw_list));
        const auto ellipses = commands_of<DrawCommand::Ellipse>(ui.draw_list);
        ASSERT_FALSE(ellipses.empty());
        // The first ellipse is the 20-DIP background circle centred on (20, 50).
        EXPECT_EQ((RectF{ellipses[0].x, ellipses[0].y, ellipses[0].w, ellipses[0].h}),
                  (RectF{10, 40, 20, 20}));
        // A ring is a second ellipse with a solid stroke.
        const bool ring = ellipses.size() > 1 && ellipses[1].stroke.kind == StrokeKind::solid;
        EXPECT_EQ(ring, c.want_ring);
        if (c.want_dot > 0) {
            const auto& dot = ellipses.back();
            // The dot is the last ellipse, centred on (20, 50); at 9 DIPs it spans (15.5, 45.5, 9,
            // 9).
            EXPECT_EQ((RectF{dot.x, dot.y, dot.w, dot.h}),
                      (RectF{20 - c.want_dot / 2, 50 - c.want_dot / 2, c.want_dot, c.want_dot}));
            EXPECT_EQ(dot.fill, ui.palette[ui::Slot::on_accent]);
        }
        ASSERT_EQ(ui.hit_regions.size(), 1u);
        // The same 72 x 24 region as the check box at the same position.
        EXPECT_EQ(ui.hit_regions[0].rect, (RectF{10, 38, 72, 24}));
    }
}

}  // namespace
}  // namespace kestrune::ui
