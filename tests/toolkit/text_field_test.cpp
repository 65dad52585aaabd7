// Text fields: the editing operations as tables over small fields, the caret under the pointer
// against hand-countable widths, and what the widget records frame by frame.
#include "ui/text_field.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "toolkit/widget_frames.hpp"
#include "ui/widget_draw.hpp"

namespace kestrune::ui {
namespace {

// Builds a field from its text, caret (cursor) and selection anchor, in that order; both positions
// count code points, not bytes.
TextField field_of(std::string text, std::size_t cursor, std::size_t anchor) {
    return TextField{std::move(text), cursor, anchor};
}

TEST(TextFieldEdit, InsertTable) {
    struct Case {
        const char* why;
        TextField before;
        std::string typed;
        TextField want;
    };
    // Typed text is filtered before it goes in: tabs, line breaks, DEL and C1 controls are
    // dropped, and ill-formed bytes become U+FFFD. The selection is replaced whichever way it was
    // made. In "one two three" with cursor 4 and anchor 7, "two" becomes "2" and the caret ends at
    // 4 + 1 = 5.
    const Case cases[] = {
        {"a tab and a line break between two words: the words joined", field_of("", 0, 0), "Key\tTempo\r\n",
         field_of("KeyTempo", 8, 8)},
        {"DEL and C1 controls dropped, U+00A0 kept", field_of("", 0, 0), "a\x7f\u0085\u009f\u00a0b",
         field_of("a\u00a0b", 3, 3)},
        {"replaces the selection, caret after the insertion", field_of("one two three", 4, 7), "2",
         field_of("one 2 three", 5, 5)},
        {"a selection made leftwards is replaced too", field_of("one two three", 7, 4), "22",
         field_of("one 22 three", 6, 6)},
        {"positions count characters, not bytes", field_of("\u00e9\U0001F3B5x", 2, 2), "ab",
         field_of("\u00e9\U0001F3B5abx", 4, 4)},
        {"an ill-formed byte becomes one U+FFFD", field_of("", 0, 0), "a\xffz", field_of("a\uFFFDz", 3, 3)},
        {"only controls: the selection is still removed", field_of("abc", 0, 3), "\n", field_of("", 0, 0)},
        {"a caret beyond the end types at the end", field_of("ab", 9, 9), "c", field_of("abc", 3, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TextField f = c.before;
        text_field_insert(f, c.typed);
        EXPECT_EQ(f, c.want);
    }
}

TEST(TextFieldEdit, SelectionAndWholeTextOperations) {
    // The selection spans code points 1 to 4, whichever end the caret is at: b, the four-byte clef
    // and c.
    TextField f = field_of("ab\U0001D11Ecd", 4, 1);
    EXPECT_EQ(text_field_selected_text(f), "b\U0001D11Ec");

    TextField empty_sel = field_of("abc", 2, 2);
    // An empty selection deletes nothing and reports false, leaving the field as it was.
    EXPECT_FALSE(text_field_delete_selection(empty_sel));
    EXPECT_EQ(empty_sel, field_of("abc", 2, 2));

    EXPECT_TRUE(text_field_delete_selection(f));
    // Removing "b𝄞c" leaves "ad", with the caret and anchor at the selection's lower end.
    EXPECT_EQ(f, field_of("ad", 1, 1));

    TextField past = field_of("abc", 1, 7);  // a caller that broke the invariant
    // An anchor past the end is clamped to the text's length of 3, so the selection reads "bc".
    EXPECT_EQ(text_field_selected_text(past), "bc");
    EXPECT_TRUE(text_field_delete_selection(past));
    EXPECT_EQ(past, field_of("a", 1, 1));

    // Setting the text also replaces the ill-formed byte with U+FFFD and puts the caret and anchor
    // at the end, 4 code points in.
    text_field_set_text(f, "\U0001F3B5 x\xff");
    EXPECT_EQ(f, field_of("\U0001F3B5 x\uFFFD", 4, 4));
    // Select all puts the anchor at 0 and the caret at the end, so the selection is the whole
    // text.
    text_field_select_all(f);
    EXPECT_EQ(f.anchor, 0u);
    EXPECT_EQ(f.cursor, 4u);
    EXPECT_EQ(text_field_selected_text(f), f.text);

    text_field_clear(f);
    EXPECT_EQ(f, field_of("", 0, 0));
}

TEST(TextFieldEdit, WordBoundaries) {
    struct Case {
        const char* why;
        std::string text;
        std::size_t cursor;
        std::size_t want_start_before, want_end_after;
    };
    // Word start steps back over white space and then over the word before it. Word end steps
    // forward over the rest of a word and then over the white space after it. In "alpha beta" from
    // 0 that passes "alpha" and its space to reach 6; back from 6, the space and "alpha" lead to
    // 0.
    const Case cases[] = {
        {"at the start", "alpha beta", 0, 0, 6},
        {"after two words and two spaces", "alpha beta  ", 12, 6, 12},
        {"spaces only", "   ", 3, 0, 3},
        {"spaces only, from the start", "   ", 0, 0, 3},
        {"inside the first of two words", "alpha beta", 2, 0, 6},
        {"inside the second word", "alpha beta", 8, 6, 10},
        {"at a word's start", "alpha beta", 6, 0, 10},
        {"several spaces are stepped over", "alpha   beta", 5, 0, 8},
        {"Unicode white space separates words", "ab\u3000cd\u00a0ef", 5, 3, 6},
        {"characters beyond the BMP count one each", "\U0001F3B5\U0001F3B6 x", 2, 0, 3},
        {"a cursor beyond the end counts as the end", "ab cd", 99, 3, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(text_field_word_start_before(c.text, c.cursor), c.want_start_before);
        EXPECT_EQ(text_field_word_end_after(c.text, c.cursor), c.want_end_after);
    }
}

// FakeMeasure: 10 DIPs per character, 4 per space, none for a combining acute accent. The field's left edge
// is at 100, its text area ends 200 DIPs right of it and its text starts 15 in, at x = 115.
TEST(TextFieldEdit, IndexAtPointer) {
    struct Case {
        const char* why;
        TextField field;
        float pointer_x;
        std::size_t want;
    };
    // Boundaries sit at 115, 125, 135 and so on, so 130 is a tie between 125 and 135 that goes to
    // index 1, while 134 is nearer 135. In "a bc" they are 115, 125, 129 and 139, so 128 picks 2.
    // The scrolled field's 300 DIPs of text end 2 inside the edge at 300, so the text starts at
    // -2, and pointer 115 lands 117 in, nearest boundary 12. With the zero-width accent,
    // boundaries 1 and 2 coincide and the lower is taken.
    const Case cases[] = {
        {"left of the text", field_of("abcd", 0, 0), 50, 0},
        {"right of the text", field_of("abcd", 0, 0), 500, 4},
        {"exactly between two characters: the lower index", field_of("abcd", 0, 0), 130, 1},
        {"nearer the later boundary", field_of("abcd", 0, 0), 134, 2},
        {"a space is narrower", field_of("a bc", 0, 0), 128, 2},
        {"characters beyond the BMP", field_of("\U0001F3B5\U0001F3B5\U0001F3B5", 0, 0), 131, 2},
        {"a scrolled field: its start is 117 DIPs out of view", field_of(std::string(30, 'x'), 30, 30), 115,
         12},
        {"an empty field", field_of("", 0, 0), 300, 0},
        {"a combining accent adds no width: the caret lands before it", field_of("e\u0301bc", 0, 0), 127, 1},
        {"past an accent the boundary after it counts", field_of("e\u0301bc", 0, 0), 134, 3},
        {"an accent at the end: the caret before it", field_of("ab\u0301", 0, 0), 300, 2},
    };
    FakeMeasure m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(text_field_index_at_x(c.field, c.pointer_x, 100, 200, 15, m, {}), c.want);
    }
}

TEST(TextFieldEdit, IndexAtPointerInAHugeTextMeasuresOnlyAFewPrefixes) {
    // A click after a huge paste must not measure every prefix of the text (quadratic in its length).
    FakeMeasure m;
    // At 10 DIPs a character, a pointer 12345 DIPs into the text is midway between boundaries 1234
    // and 1235, and the tie goes to the lower; one DIP more picks 1235. Fewer than 100 width calls
    // over 20000 characters show that the prefixes are searched, not scanned.
    const TextField field = field_of(std::string(20000, 'x'), 0, 0);
    EXPECT_EQ(text_field_index_at_x(field, 100 + 15 + 12345, 100, 200, 15, m, {}), 1234u);  // a tie: lower
    EXPECT_EQ(text_field_index_at_x(field, 100 + 15 + 12346, 100, 200, 15, m, {}), 1235u);
    EXPECT_LT(m.width_calls, 100);
}

// ---- The widget ----

constexpr std::uint8_t kSearch = 0;
// The field and its clear button share the field number kSearch, which draw_field also uses to
// mark the field as focused.
const WidgetId kFieldId = WidgetId::with_sub(WidgetKind::TextField, kSearch);
const WidgetId kClearId = WidgetId::with_sub(WidgetKind::ClearTextField, kSearch);
constexpr RectF kRect{0, 0, 200, 30};  // text area from x 15 to 190 without icon or clear button

// One frame's Ui together with the Rect and Text commands drawn from its draw list, in recorded
// order.
struct FieldFrame {
    Ui ui;
    std::vector<DrawCommand::Rect> rects;
    std::vector<DrawCommand::Text> texts;
};

// The defaults draw a focused, enabled field in the normal look, without an icon, at a time when
// the caret is showing.
struct FieldInput {
    double now = 0.1;  // the caret's first half-blink
    bool focused = true;
    bool toolbar = false;
    std::optional<Icon> icon = std::nullopt;
    bool enabled = true;
    TextStyle style = {};
};

// Runs one frame through the shared WidgetFrames, so animation state such as the focus ring
// carries over between calls made with the same frames. Every frame must push and pop its layers
// in pairs.
FieldFrame draw_field(WidgetFrames& frames, const TextField& field, const FieldInput& in) {
    FieldFrame out{frames.begin(in.now), {}, {}};
    out.ui.window_focused = true;
    out.ui.focused_field = in.focused ? kSearch : kNoFocusedField;
    out.ui.toolbar_style = in.toolbar;
    text_field(out.ui, kRect, kSearch, field, "Search", in.style, in.icon, in.enabled);
    frames.end();
    EXPECT_TRUE(layers_balanced(out.ui.draw_list));
    out.rects = commands_of<DrawCommand::Rect>(out.ui.draw_list);
    out.texts = commands_of<DrawCommand::Text>(out.ui.draw_list);
    return out;
}

// The caret: the only filled rectangle 1.5 DIPs wide.
std::optional<DrawCommand::Rect> caret_of(const FieldFrame& f) {
    for (const auto& r : f.rects)
        if (r.fill && r.w == 1.5f) return r;
    return std::nullopt;
}

TEST(TextFieldWidget, LongTextScrollsToKeepTheCaretInside) {
    WidgetFrames frames;
    for (const bool focused : {false, true}) {
        SCOPED_TRACE(focused ? "focused: the clear button narrows the text area" : "not focused");
        // Thirty 'x' with the caret at the end make 300 DIPs of text, wider than the text area, so
        // the text scrolls until its end sits 2 DIPs inside the right edge. The clip reaches one
        // DIP past the text area on each side, from 14 to right + 1.
        const FieldFrame f = draw_field(frames, field_of(std::string(30, 'x'), 30, 30), {.focused = focused});
        const float right = focused ? 162 : 190;  // 28 DIPs go to the clear button
        // The field's own hit region is the last one recorded, coming after the clear button's
        // when the field is focused.
        const HitRegion& field_region = f.ui.hit_regions.back();
        EXPECT_EQ(field_region.id, kFieldId);
        EXPECT_EQ(field_region.rect, (RectF{0, 0, right, 30}));
        EXPECT_EQ(field_region.cursor, CursorShape::IBeam);
        ASSERT_EQ(f.texts.size(), 1u);
        // The text ends (300 DIPs on) 2 DIPs inside the text area's right end.
        EXPECT_FLOAT_EQ(f.texts[0].x + 300, right - 2);
        const auto clip = commands_of<DrawCommand::PushLayer>(f.ui.draw_list).back().clip;
        ASSERT_TRUE(clip);
        EXPECT_FLOAT_EQ(clip->x, 14);
        EXPECT_FLOAT_EQ(clip->x + clip->w, right + 1);
        if (focused) {
            const auto caret = caret_of(f);
            ASSERT_TRUE(caret);
            // The 1.5-DIP caret starts 0.25 DIPs left of the boundary it marks.
            EXPECT_FLOAT_EQ(caret->x + 0.25f, right - 2);
        }
    }
}

TEST(TextFieldWidget, EmptyFocusedFieldShowsPlaceholderAndCaretWithoutClearButton) {
    WidgetFrames frames;
    // With no text there is no clear button, so the field keeps all 190 DIPs. The placeholder
    // fills the text area from 15 to 190 in the secondary text colour, and the caret sits at the
    // text's start.
    const FieldFrame f = draw_field(frames, field_of("", 0, 0), {.now = 0.1});
    ASSERT_EQ(f.ui.hit_regions.size(), 1u) << "no clear button";
    EXPECT_EQ(f.ui.hit_regions[0].rect, (RectF{0, 0, 190, 30}));
    ASSERT_EQ(f.texts.size(), 1u);
    EXPECT_EQ(f.texts[0].text, "Search");
    EXPECT_EQ((RectF{f.texts[0].x, f.texts[0].y, f.texts[0].w, f.texts[0].h}), (RectF{15, 0, 175, 30}));
    EXPECT_EQ(f.texts[0].colour, f.ui.palette[ui::Slot::secondary_text]);
    const auto caret = caret_of(f);
    ASSERT_TRUE(caret);
    EXPECT_FLOAT_EQ(caret->x, 15 - 0.25f);
    EXPECT_FLOAT_EQ(caret->y, 15 - 7);  // line height 16 less 2, centred
    EXPECT_EQ(caret->fill, f.ui.palette[ui::Slot::accent_fill]);
}

TEST(TextFieldWidget, CaretBlinksWithTheClock) {
    struct Case {
        const char* why;
        double now;
        bool focused;
        bool dark;
        bool want_caret;
        std::optional<double> want_wake;
    };
    // Each blink phase lasts 0.53 s: the caret shows in the first, hides in the second and shows
    // again in the third. wake_at asks for a frame at the end of the current phase (0.53, 1.06,
    // 1.59). Without focus nothing blinks, and no wake is asked for.
    const Case cases[] = {
        {"first half of a blink", 0.1, true, false, true, 0.53},
        {"second half: hidden", 0.6, true, false, false, 1.06},
        {"the third phase shows again", 1.07, true, false, true, 1.59},
        {"the dark caret is the accent text colour", 0.1, true, true, true, 0.53},
        {"not focused: no caret and no wake", 0.1, false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WidgetFrames frames;
        frames.dark = c.dark;
        const FieldFrame f = draw_field(frames, field_of("ab", 1, 1), {.now = c.now, .focused = c.focused});
        const auto caret = caret_of(f);
        EXPECT_EQ(caret.has_value(), c.want_caret);
        if (caret) {
            // The caret after "a" sits at 15 + 10, less the 0.25 offset.
            EXPECT_FLOAT_EQ(caret->x, 15 + 10 - 0.25f);
            EXPECT_EQ(caret->fill, f.ui.palette.colours[c.dark ? 35 : 31]);
        }
        ASSERT_EQ(f.ui.wake_at.has_value(), c.want_wake.has_value());
        if (c.want_wake) {
            EXPECT_NEAR(*f.ui.wake_at, *c.want_wake, 1e-9);
        }
    }
}

TEST(TextFieldWidget, SelectionAndClearButtonWhileFocused) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        WidgetFrames frames;
        frames.dark = dark;
        // A selection from 1 to 3 in "abcd" covers "bc": x is 15 + 10 and width 20, with the line
        // height of 16 centred in 30 at y 7. The selection is found as the rectangle with corner
        // radius 3.
        const FieldFrame f = draw_field(frames, field_of("abcd", 1, 3), {});
        const DrawCommand::Rect* selection = nullptr;
        for (const auto& r : f.rects)
            if (r.radius == 3) selection = &r;
        ASSERT_NE(selection, nullptr);
        EXPECT_EQ((RectF{selection->x, selection->y, selection->w, selection->h}),
                  (RectF{15 + 10, 7, 20, 16}));
        EXPECT_EQ(selection->fill, with_alpha(f.ui.palette[ui::Slot::accent_fill], dark ? 0.5f : 0.24f));

        // Focused and with text, the field records the clear button's region first, which narrows
        // the field's own region to 162.
        ASSERT_EQ(f.ui.hit_regions.size(), 2u);
        EXPECT_EQ(f.ui.hit_regions[0].id, kClearId);
        EXPECT_EQ(f.ui.hit_regions[0].rect, (RectF{166, 4, 24, 22}));
        EXPECT_EQ(f.ui.hit_regions[0].tooltip, "Clear");
        EXPECT_EQ(f.ui.hit_regions[1].rect, (RectF{0, 0, 162, 30}));
    }
    WidgetFrames frames;
    // Without focus, neither the selection nor the clear button is recorded.
    const FieldFrame unfocused = draw_field(frames, field_of("abcd", 1, 3), {.focused = false});
    for (const auto& r : unfocused.rects) EXPECT_NE(r.radius, 3) << "no selection drawn without focus";
    EXPECT_EQ(unfocused.ui.hit_regions.size(), 1u);
}

TEST(TextFieldWidget, LooksAndIcons) {
    struct Case {
        const char* why;
        FieldInput in;
        float want_text_x, want_region_w;
        std::size_t want_background_slot;  // the first filled rectangle
    };
    // A trailing icon takes 28 DIPs from the field's region, the same as the clear button. In the
    // toolbar look the icon leads instead and moves the text from 15 to 35. Path commands appear
    // only when an icon is drawn.
    const Case cases[] = {
        {"normal look", {.focused = false}, 15, 190, 47},
        {"normal look with a trailing icon", {.focused = false, .icon = Icon::search}, 15, 162, 47},
        {"toolbar look with a leading icon",
         {.focused = false, .toolbar = true, .icon = Icon::search},
         35,
         190,
         52},
        {"disabled", {.focused = false, .enabled = false}, 15, 190, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WidgetFrames frames;
        const FieldFrame f = draw_field(frames, field_of("ab", 0, 0), c.in);
        ASSERT_EQ(f.texts.size(), 1u);
        EXPECT_EQ(f.texts[0].x, c.want_text_x);
        EXPECT_EQ(f.texts[0].colour, f.ui.palette.colours[c.in.enabled ? 16 : 19]);
        EXPECT_EQ(f.ui.hit_regions.back().rect.w, c.want_region_w);
        ASSERT_FALSE(f.rects.empty());
        EXPECT_EQ(f.rects[0].fill, f.ui.palette.colours[c.want_background_slot]);
        EXPECT_EQ(commands_of<DrawCommand::Path>(f.ui.draw_list).empty(), !c.in.icon);
    }
}

TEST(TextFieldWidget, FocusRingFadesInAndTheFillTurnsToTheFocusedColour) {
    WidgetFrames frames;
    // The unfocused frame at time 1.0 lets the focus change be seen at the same instant, so the
    // ring's 0.2 s animation starts from zero.
    draw_field(frames, field_of("", 0, 0), {.now = 1.0, .focused = false});
    const FieldFrame start = draw_field(frames, field_of("", 0, 0), {.now = 1.0, .focused = true});
    EXPECT_EQ(start.rects[0].fill, start.ui.palette[ui::Slot::field_fill_idle])
        << "the ring starts from nothing";
    const FieldFrame mid = draw_field(frames, field_of("", 0, 0), {.now = 1.1, .focused = true});
    const float ring = 1 - std::pow(0.5f, 3.0f);  // ease-out halfway through 0.2 s
    // Rect 0 is the fill, rect 1 the halo with its 3-DIP stroke, and rect 2 the ring.
    ASSERT_GE(mid.rects.size(), 3u);
    EXPECT_NEAR(mid.rects[0].fill->r,
                mix_rgba(mid.ui.palette[ui::Slot::field_fill_idle],
                         mid.ui.palette[ui::Slot::field_fill_focused], ring)
                    .r,
                1e-5);
    EXPECT_NEAR(mid.rects[1].stroke.colour.a, 0.3f * ring, 1e-5) << "halo";
    EXPECT_EQ(mid.rects[1].stroke.width, 3);
    EXPECT_NEAR(mid.rects[2].stroke.colour.a, ring, 1e-5) << "ring";
    // By 1.3 the 0.2 s animation that began at 1.0 has finished, so the fill is fully the focused
    // colour.
    const FieldFrame done = draw_field(frames, field_of("", 0, 0), {.now = 1.3, .focused = true});
    EXPECT_EQ(done.rects[0].fill, done.ui.palette[ui::Slot::field_fill_focused]);
}

TEST(TextFieldWidget, MonoPlaceholderIsSetInTheTextFace) {
    struct Case {
        const char* why;
        TextStyle style, want;
    };
    // A mono style is set in the text family one size smaller, but not under 13, and loses its
    // letter spacing, weight and tabular figures. A text-family style passes through as given,
    // even at size 12.
    const Case cases[] = {
        {"mono becomes text, a step smaller",
         {.size = 16, .letter_spacing = 1, .weight = 2, .family = FontFamily::mono, .tabular = true},
         {.size = 15, .letter_spacing = 0, .weight = 0, .family = FontFamily::text, .tabular = false}},
        {"never below 13 DIPs", {.size = 13, .family = FontFamily::mono}, {.size = 13}},
        {"a text style is kept", {.size = 12, .weight = 1}, {.size = 12, .weight = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WidgetFrames frames;
        const FieldFrame f = draw_field(frames, field_of("", 0, 0), {.focused = false, .style = c.style});
        ASSERT_EQ(f.texts.size(), 1u);
        EXPECT_EQ(f.texts[0].style, c.want);
    }
}

}  // namespace
}  // namespace kestrune::ui
