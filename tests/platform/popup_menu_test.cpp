/*
 * Tests the popup menu's keyboard walk, pointer handling and placement inside an 800 by 600
 * window, with text sizes from a fixed measure. Each test opens a fresh menu from the same item
 * list and drives it through menu_key, menu_pointer_moved, menu_button_down and menu_button_up.
 * After each call it checks the returned MenuStep, how many levels are open and which row of the
 * deepest level is highlighted.
 */
#include "platform/window/popup_menu.hpp"

#include <gtest/gtest.h>

#include "platform/fixed_measure.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using app::KeyClass;
using Kind = app::KeyClass::Kind;

namespace {

using kestrune::testing::FixedMeasure;

// Builds a selectable entry; it is enabled unless told otherwise.
app::MenuItem item(const char* label, app::AppAction action, bool enabled = true) {
    app::MenuItem i;
    i.label = label;
    i.action = action;
    i.enabled = enabled;
    return i;
}
// Only the separator flag is set, with no label or action.
app::MenuItem separator() {
    app::MenuItem i;
    i.separator = true;
    return i;
}

const app::AppAction kUndo = app::action::Undo{}, kRedo = app::action::Redo{}, kCopy = app::action::Copy{},
                    kPaste = app::action::Paste{}, kAbout = app::action::ShowAbout{};

// A header, Undo, a separator, Redo (disabled), "Edit" with Copy and Paste, About.
std::vector<app::MenuItem> sample() {
    // A label with no action and no submenu acts as a header at index 0, which the cases show is
    // never highlighted. The other indices are Undo 1, separator 2, Redo 3, Edit 4 and About 5.
    app::MenuItem header;
    header.label = "History";
    app::MenuItem edit;
    edit.label = "Edit";
    edit.submenu = {item("Copy", kCopy), item("Paste", kPaste)};
    return {header, item("Undo", kUndo),  separator(), item("Redo", kRedo, false),
            edit,   item("About", kAbout)};
}

// One key press and the state expected after it. `levels` is 1 with only the top menu open and 2
// with the Edit submenu open.
struct Step {
    KeyClass key;
    std::optional<std::size_t> lit;  // highlighted item of the deepest level afterwards
    std::size_t levels;
    MenuStep result;
};

}  // namespace

TEST(PopupMenu, KeyboardWalksSelectableItemsAndSubmenus) {
    FixedMeasure measure;
    struct Case {
        const char* why;
        std::vector<Step> steps;
    };
    // A default MenuStep means the menu stays open with nothing chosen. MenuStep{true, action,
    // nullopt} ends it with that action, or with none for a dismissal.
    const MenuStep open{};
    // Trace of the first case: from nothing, Down lands on 1 and the next Down skips 2 and 3 to
    // reach 4. Then it reaches 5 and wraps back to 1.
    const Case cases[] = {
        {"down skips the header, the separator and the disabled item",
         {{KeyClass::of(Kind::Down), 1, 1, open},
          {KeyClass::of(Kind::Down), 4, 1, open},
          {KeyClass::of(Kind::Down), 5, 1, open},
          {KeyClass::of(Kind::Down), 1, 1, open}}},
        {"up from nothing starts at the end", {{KeyClass::of(Kind::Up), 5, 1, open}}},
        {"right opens the submenu at its first item; enter chooses there",
         {{KeyClass::of(Kind::End), 5, 1, open},
          {KeyClass::of(Kind::Up), 4, 1, open},
          {KeyClass::of(Kind::Right), 0, 2, open},
          {KeyClass::of(Kind::Down), 1, 2, open},
          {KeyClass::of(Kind::Enter), 1, 2, MenuStep{true, kPaste, std::nullopt}}}},
        {"left and escape close only the submenu; escape at the top dismisses",
         {{KeyClass::of(Kind::End), 5, 1, open},
          {KeyClass::of(Kind::Up), 4, 1, open},
          {KeyClass::of(Kind::Enter), 0, 2, open},
          {KeyClass::of(Kind::Left), 4, 1, open},
          {KeyClass::of(Kind::Right), 0, 2, open},
          {KeyClass::of(Kind::Escape), 4, 1, open},
          {KeyClass::of(Kind::Escape), 4, 1, MenuStep{true, std::nullopt, std::nullopt}}}},
        {"enter with nothing highlighted does nothing", {{KeyClass::of(Kind::Enter), std::nullopt, 1, open}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Every case starts from a new menu, so no highlight or open submenu carries over between
        // cases.
        PopupMenu menu = open_popup_menu(sample(), 10, 10, 800, 600, measure);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            EXPECT_EQ(menu_key(menu, s.key, 800, 600, measure), s.result);
            // ASSERT stops the case when the level count is wrong, before back() reads the wrong
            // level.
            ASSERT_EQ(menu.levels.size(), s.levels);
            EXPECT_EQ(menu.levels.back().highlighted, s.lit);
        }
    }
}

TEST(PopupMenu, PointerHighlightsOpensAndChooses) {
    FixedMeasure measure;
    PopupMenu menu = open_popup_menu(sample(), 10, 10, 800, 600, measure);
    // Rows are indexed like the items, headers and separators included, so index 3 is Redo.
    const auto centre = [&](std::size_t level, std::size_t i) {
        const ui::RectF r = menu.levels[level].rows[i];
        return std::pair{r.x + r.w / 2, r.y + r.h / 2};
    };
    auto [ux, uy] = centre(0, 1);
    menu_pointer_moved(menu, ux, uy, 800, 600, measure);
    EXPECT_EQ(menu.levels[0].highlighted, 1u);

    auto [dx, dy] = centre(0, 3);  // the disabled Redo
    menu_pointer_moved(menu, dx, dy, 800, 600, measure);
    EXPECT_FALSE(menu.levels[0].highlighted.has_value());
    EXPECT_EQ(menu_button_up(menu, dx, dy, 800, 600, measure), MenuStep{}) << "a disabled item is not chosen";

    auto [ex, ey] = centre(0, 4);
    menu_pointer_moved(menu, ex, ey, 800, 600, measure);
    ASSERT_EQ(menu.levels.size(), 2u) << "resting on Edit opens its submenu";
    // The submenu opens to the right of its parent, overlapping it by at most 2 units.
    EXPECT_GE(menu.levels[1].panel.x, menu.levels[0].panel.x + menu.levels[0].panel.w - 2);
    auto [cx, cy] = centre(1, 0);
    // A press inside the submenu chooses nothing; the choice is made on release.
    EXPECT_EQ(menu_button_down(menu, cx, cy), MenuStep{});
    EXPECT_EQ(menu_button_up(menu, cx, cy, 800, 600, measure), (MenuStep{true, kCopy, std::nullopt}));

    menu_pointer_moved(menu, ux, uy, 800, 600, measure);
    EXPECT_EQ(menu.levels.size(), 1u) << "another item of the top level closes the submenu";
    EXPECT_EQ(menu_button_down(menu, 700, 500), (MenuStep{true, std::nullopt, std::nullopt}))
        << "a press outside dismisses";
}

TEST(PopupMenu, StaysInsideTheWindow) {
    FixedMeasure measure;
    // Opened near the bottom-right corner, the panel is moved back so that it fits the window.
    const PopupMenu low_right = open_popup_menu(sample(), 790, 590, 800, 600, measure);
    const ui::RectF& p = low_right.levels[0].panel;
    EXPECT_LE(p.x + p.w, 800.0f);
    EXPECT_LE(p.y + p.h, 600.0f);
    EXPECT_GE(p.x, 0.0f);

    PopupMenu menu = open_popup_menu(sample(), 700, 10, 800, 600, measure);
    // End then Up highlights Edit (5, then 4), and Right opens its submenu near the window's right
    // edge.
    menu_key(menu, KeyClass::of(Kind::End), 800, 600, measure);
    menu_key(menu, KeyClass::of(Kind::Up), 800, 600, measure);
    menu_key(menu, KeyClass::of(Kind::Right), 800, 600, measure);
    ASSERT_EQ(menu.levels.size(), 2u);
    EXPECT_LE(menu.levels[1].panel.x + menu.levels[1].panel.w, menu.levels[0].panel.x + 2)
        << "a submenu without room on the right opens on the left";
}
