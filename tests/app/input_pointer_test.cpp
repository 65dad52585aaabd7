// Pointer, button and wheel events against hand-made regions of a "last frame".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/handle_event.hpp"
#include "input_fixture.hpp"
#include "model/settings.hpp"
#include "ui/text_field.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::InputFixture;

namespace {

// Every character is 10 DIPs wide.
class TenDipMeasure : public TextMeasure {
   public:
    // Layout width comes from text_width, while the height-like metrics are fixed. This makes
    // caret positions predictable: a caret index is the offset from the text's start divided by
    // 10.
    TextMetrics measure_text_layout(std::string_view text, const TextStyle& style, bool, float) override {
        return {text_width(text, style), 16, 12, 1};
    }
    float text_width(std::string_view text, const TextStyle&) override {
        // The width counts characters through char_count, not bytes, at 10 DIPs each.
        return 10.0f * static_cast<float>(char_count(text));
    }
    float line_height(const TextStyle&) override { return 16; }
};

// Reduces the effects to their kind numbers so that a case can compare the whole list in one go.
std::vector<std::uint8_t> effect_kinds(const App& app) {
    std::vector<std::uint8_t> kinds;
    for (const Effect& e : app.effects) kinds.push_back(effect_kind(e));
    return kinds;
}

// Builds a button press. By default it is a single left click with no modifiers and Alt always up.
// `clicks` of 2 makes a double click.
event::ButtonDown press(float x, float y, bool ctrl = false, bool shift = false, std::uint32_t clicks = 1,
                        PointerButton button = PointerButton::Left) {
    return {button, ctrl, shift, false, x, y, clicks};
}
// A left release with no modifiers. A release carries no click count.
event::ButtonUp release(float x, float y) { return {PointerButton::Left, false, false, false, x, y}; }

constexpr std::uint8_t kMinimize = Minimize::kKind, kShowMenu = ShowContextMenu::kKind;

}  // namespace

// A click needs both press and release on the same widget. The minimise button is WindowButton 1
// at {0, 0, 40, 30}. Rows a and b sit at y 200–247 and 247–294, so the last case presses a and
// releases over b. Every case expects both events to ask for a repaint and the press to be cleared
// after the release.
TEST(PointerClicks, AReleaseOverThePressedIdIsTheOnlyClick) {
    struct Case {
        const char* name;
        float down_x, down_y, up_x, up_y;
        std::vector<std::uint8_t> effects;
    };
    const Case cases[] = {
        {"press and release on the button", 10, 10, 30, 20, {kMinimize}},
        {"released outside the button", 10, 10, 400, 400, {}},
        {"pressed outside, released on it", 400, 400, 10, 10, {}},
        {"pressed on one row, released on another", 10, 210, 10, 260, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        const std::uint64_t a = f.add_analysed("a.wav"), b = f.add_analysed("b.wav");
        f.region(WidgetId::with_sub(WidgetKind::WindowButton, 1), {0, 0, 40, 30});
        f.region(WidgetId::with_row(WidgetKind::SidebarRow, a), {0, 200, 200, 47});
        f.region(WidgetId::with_row(WidgetKind::SidebarRow, b), {0, 247, 200, 47});
        EXPECT_TRUE(handle_event(f.app, press(c.down_x, c.down_y), 1.0));
        EXPECT_TRUE(handle_event(f.app, release(c.up_x, c.up_y), 1.1));
        EXPECT_EQ(effect_kinds(f.app), c.effects);
        EXPECT_FALSE(f.app.pressed.has_value());
    }
}

// The button spans y 100 to 130. The menu opens at its left edge (500) and two DIPs below its
// bottom: 130 + 2 = 132.
TEST(PointerClicks, AMenuOpensTwoDipsBelowItsWidget) {
    InputFixture f;
    f.region(WidgetId::with_sub(WidgetKind::TopBarButton, 2), {500, 100, 80, 30});
    handle_event(f.app, press(510, 110), 1.0);
    handle_event(f.app, release(520, 120), 1.1);
    ASSERT_EQ(f.app.effects.size(), 1u);
    const auto& menu = std::get<ShowContextMenu>(f.app.effects[0]);
    EXPECT_EQ(menu.x, 500);
    EXPECT_EQ(menu.y, 132);
    ASSERT_EQ(menu.items.size(), 2u);
    EXPECT_EQ(menu.items[0].label, "CSV to Downloads");
}

// The splitter's region straddles the starting width of 250. The width is held between 200 and
// 380: a move to 50 gives 200, a move to 900 gives 380, and 330 is kept as is. The settings file
// only gets the width on the release.
TEST(PointerDrags, TheSidebarEdgeIsHeldWithinItsBoundsAndStoredOnce) {
    InputFixture f;
    f.region(WidgetId::of(WidgetKind::Splitter), {246, 0, 8, 800});
    f.app.prefs.sidebarWidth = 250;
    handle_event(f.app, press(250, 400), 1.0);
    handle_event(f.app, event::PointerMoved{50, 400}, 1.1);
    EXPECT_EQ(f.app.prefs.sidebarWidth, 200);
    handle_event(f.app, event::PointerMoved{900, 400}, 1.2);
    EXPECT_EQ(f.app.prefs.sidebarWidth, 380);
    handle_event(f.app, event::PointerMoved{330, 400}, 1.3);
    EXPECT_EQ(f.app.prefs.sidebarWidth, 330);
    // While the drag is still going, the settings file must not yet hold 330.
    EXPECT_NE(read_settings(f.settings_file()).sidebarWidth, 330) << "written before the release";
    handle_event(f.app, release(330, 400), 1.4);
    EXPECT_EQ(read_settings(f.settings_file()).sidebarWidth, 330);
    EXPECT_FALSE(f.app.drag.has_value());
}

// Losing activation mid-drag drops both the drag and the press. The later release then has nothing
// to end, so 300 is never written.
TEST(PointerDrags, LeavingTheWindowForAnotherEndsADragWithoutStoringIt) {
    InputFixture f;
    f.region(WidgetId::of(WidgetKind::Splitter), {246, 0, 8, 800});
    f.app.prefs.sidebarWidth = 250;
    handle_event(f.app, press(250, 400), 1.0);
    handle_event(f.app, event::PointerMoved{300, 400}, 1.1);
    handle_event(f.app, event::WindowActivated{false}, 1.2);
    EXPECT_FALSE(f.app.drag.has_value());
    EXPECT_FALSE(f.app.pressed.has_value());
    handle_event(f.app, release(300, 400), 1.3);
    EXPECT_NE(read_settings(f.settings_file()).sidebarWidth, 300);
}

TEST(PointerDrags, TheThumbMovesTheOffsetByTheTracksRatio) {
    struct Case {
        const char* name;
        float content, viewport, start, dy, want;
    };
    const Case cases[] = {
        // track 96, thumb max(9.6, 24) = 24, free 72, ratio 900 / 72 = 12.5
        {"long content", 1000, 100, 0, 10, 125},
        {"held at the end", 1000, 100, 850, 10, 900},
        {"held at the top", 1000, 100, 100, -50, 0},
        {"content that fits", 80, 100, 0, 40, 0},
        // track 96, thumb 95.9, free 0.1: too little track to drag through
        {"a hair of free track", 100.1f, 100, 0, 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        f.region(WidgetId::with_sub(WidgetKind::ScrollBar, 2), {600, 0, 10, 100});
        f.app.scroll[2] = ScrollState{0, c.start, c.content, c.viewport};
        // The press lands inside the scroll bar's track region {600, 0, 10, 100}, which starts the
        // thumb drag for area 2.
        handle_event(f.app, press(605, 50), 1.0);
        handle_event(f.app, event::PointerMoved{605, 50 + c.dy}, 2.0);
        // The offset stays within 0 and content − viewport. With 1000 and 100, the top is 900: 850
        // + 125 = 975 is held at 900, and 100 − 625 is held at 0. Content shorter than the
        // viewport never moves.
        EXPECT_FLOAT_EQ(f.app.scroll[2].offset, c.want);
        // The drag records the time of the move, 2.0, as the area's last scroll.
        EXPECT_EQ(f.app.scroll[2].last_scrolled, 2.0);
    }
}

// Area 0 covers {0, 0, 200, 500} with content 900 and viewport 500, so the offset runs from 0 to
// 400. Vertical wheel DIPs move it directly: 100 + 60 = 160 and 380 + 60 is held at 400. A
// horizontal-only wheel and a pointer at x 900 leave it unchanged.
TEST(PointerWheel, TheAreaUnderThePointerMovesByTheWheelsDips) {
    struct Case {
        const char* name;
        float x, dx, dy, start, want;
    };
    const Case cases[] = {
        {"one notch down", 50, 0, 60, 100, 160},      {"held at the end", 50, 0, 60, 380, 400},
        {"held at the top", 50, 0, -60, 30, 0},       {"a horizontal wheel", 50, 60, 0, 100, 100},
        {"outside every area", 900, 0, 60, 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        f.scroll_area(0, {0, 0, 200, 500}, c.start, 900, 500);
        // Every case asks for a repaint, even the one with the pointer outside every area.
        EXPECT_TRUE(handle_event(f.app, event::Wheel{c.dx, c.dy, c.x, 100}, 7.0));
        EXPECT_FLOAT_EQ(f.app.scroll[0].offset, c.want);
        // The wheel resets the hover time to the event's time, 7.0.
        EXPECT_EQ(f.app.hover_since, 7.0) << "no tooltip while the wheel turns";
    }
}

TEST(PointerRows, PressesSelectAndDoubleClicksOpen) {
    struct Case {
        const char* name;
        event::ButtonDown down;  // on row c, or row a for the right presses
        std::vector<int> before;
        std::vector<int> after;
        ViewMode view;
    };
    // Rows a, b, c at y = 0, 30, 60 in the table.
    const Case cases[] = {
        {"plain press", press(10, 65), {0}, {2}, ViewMode::WholeList},
        {"ctrl adds", press(10, 65, true), {0}, {0, 2}, ViewMode::WholeList},
        {"ctrl removes", press(10, 65, true), {0, 2}, {0}, ViewMode::WholeList},
        {"shift extends from the anchor", press(10, 65, false, true), {0}, {0, 1, 2}, ViewMode::WholeList},
        {"double click with ctrl opens the row alone",
         press(10, 65, true, false, 2),
         {0, 1},
         {2},
         ViewMode::OneFile},
        {"right press outside the selection",
         press(10, 5, false, false, 1, PointerButton::Right),
         {1, 2},
         {0},
         ViewMode::WholeList},
        {"right press inside the selection",
         press(10, 35, false, false, 1, PointerButton::Right),
         {1, 2},
         {1, 2},
         ViewMode::WholeList},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        const std::uint64_t ids[] = {f.add_analysed("a.wav"), f.add_analysed("b.wav"),
                                     f.add_analysed("c.wav")};
        f.app.view_mode = ViewMode::WholeList;
        for (int i = 0; i < 3; ++i)
            f.region(WidgetId::with_row(WidgetKind::TableRow, ids[i]), {0, 30.0f * i, 600, 30});
        for (int i : c.before) f.app.library.selection.insert(ids[i]);
        // The anchor is the first row of `before`, which is where a Shift press extends from.
        f.app.library.anchor = ids[c.before.front()];
        // Every case presses in the table. Only the double click is expected to switch to the
        // one-file view.
        handle_event(f.app, c.down, 1.0);
        IdSet want;
        for (int i : c.after) want.insert(ids[i]);
        EXPECT_EQ(f.app.library.selection, want);
        EXPECT_EQ(f.app.view_mode, c.view);
        if (c.down.button == PointerButton::Right) {
            // A right press shows one context menu at the pointer. Its first item copies the
            // readings of the rows now selected, in row order.
            ASSERT_EQ(effect_kinds(f.app), std::vector<std::uint8_t>{kShowMenu});
            const auto& menu = std::get<ShowContextMenu>(f.app.effects[0]);
            EXPECT_EQ(menu.x, c.down.x);  // at the pointer
            EXPECT_EQ(menu.y, c.down.y);
            std::vector<std::uint64_t> in_order;
            for (int i : c.after) in_order.push_back(ids[i]);
            EXPECT_EQ(menu.items[0].action, AppAction(action::CopyReadings{in_order}));
        }
    }
}

// The field is {100, 10, 300, 30} and its text starts at x 135. A press at 165 lands at (165 −
// 135) / 10 = 3, and one at 145 lands at 1. Dragging past the end puts the cursor at 11, the
// length of "hello world". A double click selects the whole text, from 0 to 11.
TEST(PointerText, ThePressPlacesTheCaretAndADragSelects) {
    InputFixture f;
    f.app.measure = std::make_shared<TenDipMeasure>();
    f.app.text_fields[0].text = "hello world";
    // The text starts 35 DIPs into the field.
    f.region(WidgetId::with_sub(WidgetKind::TextField, 0), {100, 10, 300, 30});
    // Pressing the clear button beside the field does not take the focus away from field 0.
    f.region(WidgetId::with_sub(WidgetKind::ClearTextField, 0), {400, 10, 24, 30});
    // A minimise button outside the field, used at the end to show that another widget's press
    // drops the field's focus.
    f.region(WidgetId::with_sub(WidgetKind::WindowButton, 1), {0, 0, 40, 8});

    handle_event(f.app, press(165, 20), 1.0);
    EXPECT_EQ(f.app.focused_field, 0);
    EXPECT_EQ(f.app.text_fields[0].cursor, 3u);
    EXPECT_EQ(f.app.text_fields[0].anchor, 3u);
    handle_event(f.app, event::PointerMoved{185, 20}, 1.1);
    handle_event(f.app, event::PointerMoved{999, 500}, 1.2);  // past the end: the end
    EXPECT_EQ(f.app.text_fields[0].cursor, 11u);
    EXPECT_EQ(f.app.text_fields[0].anchor, 3u);
    handle_event(f.app, release(999, 500), 1.3);

    handle_event(f.app, press(145, 20, false, true), 2.0);  // shift keeps the anchor
    EXPECT_EQ(f.app.text_fields[0].cursor, 1u);
    EXPECT_EQ(f.app.text_fields[0].anchor, 3u);
    handle_event(f.app, release(145, 20), 2.1);

    handle_event(f.app, press(145, 20, false, false, 2), 3.0);
    EXPECT_EQ(f.app.text_fields[0].anchor, 0u);
    EXPECT_EQ(f.app.text_fields[0].cursor, 11u);
    handle_event(f.app, release(145, 20), 3.1);

    handle_event(f.app, press(410, 20), 4.0);  // the clear button keeps the focus
    EXPECT_EQ(f.app.focused_field, 0);
    handle_event(f.app, press(10, 4), 5.0);  // another button takes it
    EXPECT_EQ(f.app.focused_field, kNoFocusedField);
}

// The regions overlap from 50 to 100. At (60, 60) the later-added Inert region is the one hovered.
// The hover time only changes when the hovered widget does.
TEST(PointerHover, MovesTrackTheTopmostRegionAndLeavingClearsIt) {
    InputFixture f;
    f.region(WidgetId::of(WidgetKind::HearKey), {0, 0, 100, 100});
    f.region(WidgetId::of(WidgetKind::Inert), {50, 50, 100, 100});
    handle_event(f.app, event::PointerMoved{10, 10}, 1.0);
    EXPECT_EQ(f.app.hovered, WidgetId::of(WidgetKind::HearKey));
    EXPECT_EQ(f.app.hover_since, 1.0);
    handle_event(f.app, event::PointerMoved{20, 20}, 2.0);
    EXPECT_EQ(f.app.hover_since, 1.0) << "the same widget keeps its hover time";
    handle_event(f.app, event::PointerMoved{60, 60}, 3.0);
    EXPECT_EQ(f.app.hovered, WidgetId::of(WidgetKind::Inert));
    EXPECT_EQ(f.app.hover_since, 3.0);
    // Leaving the window asks for a repaint and clears both the hover and the pointer position.
    EXPECT_TRUE(handle_event(f.app, event::PointerLeft{}, 4.0));
    EXPECT_EQ(f.app.hovered, WidgetId::none());
    EXPECT_FALSE(f.app.pointer.has_value());
}

// A file opened from the table is the sidebar's row in view when the one-file view opens, whether
// the sidebar was drawn before or not.
TEST(PointerRows, OpeningARowFromTheTableScrollsTheSidebarToIt) {
    for (const bool drawn_before : {true, false}) {
        SCOPED_TRACE(drawn_before ? "sidebar drawn before" : "sidebar never drawn");
        InputFixture f;
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < 30; ++i) ids.push_back(f.add_analysed("song " + std::to_string(i) + ".wav"));
        f.app.view_mode = ViewMode::WholeList;
        // Thirty rows of 47 DIPs plus 8 gives 1418 DIPs of sidebar content with a 300-DIP
        // viewport. When the sidebar was never drawn, area 0 has no state before the open.
        if (drawn_before) f.app.scroll[0] = ui::ScrollState{0, 0, 30 * 47 + 8, 300};
        f.region(WidgetId::with_row(WidgetKind::TableRow, ids[25]), {0, 0, 600, 30});
        // A double click on row 25's table region opens it. The sidebar's area 0 must then exist
        // and hold that row in view.
        handle_event(f.app, press(10, 5, false, false, 2), 1.0);
        ASSERT_EQ(f.app.view_mode, ViewMode::OneFile);
        ASSERT_TRUE(f.app.scroll.contains(0));
        const float offset = f.app.scroll[0].offset;
        // Row 25 spans 1175 to 1222 DIPs of the list; a 300-DIP viewport at the offset holds it.
        EXPECT_LE(offset, 25 * 47.0f);
        EXPECT_GE(offset + 300, 26 * 47.0f);
    }
}
