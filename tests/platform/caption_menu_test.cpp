/*
 * Tests the window caption's menu and its double-click detection. caption_menu builds seven items
 * together with a commands vector that runs index for index beside them, and greys entries by
 * whether the window is maximised and whether it can be moved and sized. open_popup_menu,
 * menu_key, menu_pointer_moved and menu_button_up then turn a chosen row into a MenuStep that
 * carries its WindowCommand. CaptionClicks remembers a first press and judges a later press as a
 * second one by its tick count and its distance on each axis.
 */
#include "platform/window/caption_menu.hpp"

#include <gtest/gtest.h>

#include "platform/fixed_measure.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using Kind = app::KeyClass::Kind;

using kestrune::testing::FixedMeasure;

TEST(CaptionMenu, EntriesAndWhichAreGreyed) {
    using C = WindowCommand;
    // Index 5 is nullopt because that item is the separator, so a row's index looks up its command
    // directly.
    const std::vector<std::optional<C>> commands{C::Restore,  C::Move,      C::Size, C::Minimise,
                                                 C::Maximise, std::nullopt, C::Close};
    struct Case {
        const char* why;
        bool maximised, move_size;
        // Only the six labelled entries are listed, because the loop below skips the separator.
        std::vector<bool> enabled;  // Restore, Move, Size, Minimise, Maximise, Close
    };
    // Restore is greyed unless the window is maximised; maximised greys Move, Size and Maximise;
    // move_size false greys Move and Size only.
    const Case cases[] = {
        {"a normal window", false, true, {false, true, true, true, true, true}},
        {"a maximised window can only be restored, minimised or closed",
         true,
         true,
         {true, false, false, true, false, true}},
        {"no window manager to move or size it", false, false, {false, false, false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const CaptionMenu menu = caption_menu(c.maximised, c.move_size);
        ASSERT_EQ(menu.items.size(), 7u);
        EXPECT_EQ(menu.commands, commands);
        std::vector<std::string> labels;
        std::vector<bool> enabled;
        for (const app::MenuItem& item : menu.items) {
            // No item carries an action: a choice comes back through menu.commands instead.
            EXPECT_FALSE(item.action) << "the controller never hears of this menu";
            if (item.separator) continue;
            labels.push_back(item.label);
            enabled.push_back(item.enabled);
        }
        EXPECT_TRUE(menu.items[5].separator);
        EXPECT_EQ(labels,
                  (std::vector<std::string>{"Restore", "Move", "Size", "Minimise", "Maximise", "Close"}));
        EXPECT_EQ(menu.items[6].shortcut, std::optional<std::string>("Alt+F4"));
        EXPECT_EQ(enabled, c.enabled);
    }
}

TEST(CaptionMenu, ItsItemsAnswerWithTheirCommandsAndSkipGreyedOnes) {
    FixedMeasure measure;
    // With (false, false), Restore, Move and Size are greyed, so the first enabled row is Minimise
    // at index 3.
    CaptionMenu entries = caption_menu(false, false);
    // Passing entries.commands makes the chosen row answer with its WindowCommand in the
    // MenuStep's third field.
    PopupMenu menu = open_popup_menu(entries.items, 0, 0, 800, 600, measure, entries.commands);
    // From the top, Down passes the greyed Restore, Move and Size.
    EXPECT_EQ(menu_key(menu, app::KeyClass::of(Kind::Down), 800, 600, measure), MenuStep{});
    EXPECT_EQ(menu.levels[0].highlighted, 3u);
    EXPECT_EQ(menu_key(menu, app::KeyClass::of(Kind::Enter), 800, 600, measure),
              (MenuStep{true, std::nullopt, WindowCommand::Minimise}));

    // Reopened so that the highlight left by the keyboard choice does not carry over.
    menu = open_popup_menu(entries.items, 0, 0, 800, 600, measure, entries.commands);
    const ui::RectF close = menu.levels[0].rows[6];
    // The centre of row 6, which is Close, so the pointer lands inside it.
    const float x = close.x + close.w / 2, y = close.y + close.h / 2;
    menu_pointer_moved(menu, x, y, 800, 600, measure);
    EXPECT_EQ(menu.levels[0].highlighted, 6u);
    EXPECT_EQ(menu_button_up(menu, x, y, 800, 600, measure),
              (MenuStep{true, std::nullopt, WindowCommand::Close}));

    // Restore is greyed in this menu, so releasing on it gives an empty MenuStep.
    const ui::RectF restore = menu.levels[0].rows[0];
    EXPECT_EQ(menu_button_up(menu, restore.x + 4, restore.y + 4, 800, 600, measure), MenuStep{})
        << "a greyed entry is not chosen";

    // Drawn as entries: the same labels in a menu without commands would be headers.
    ui::DrawList drawn;
    // Because the menu has commands, its rows are drawn as entries: "Minimise" is found among the
    // text commands, and its size must be 13.
    draw_popup_menu(menu, ui::build_palette(false), drawn);
    float minimise_size = 0;
    for (const auto& command : drawn)
        if (const auto* text = std::get_if<ui::DrawCommand::Text>(&command.value);
            text && text->text == "Minimise")
            minimise_size = text->style.size;
    EXPECT_EQ(minimise_size, 13.0f);
}

TEST(CaptionMenu, SecondPressOfADoubleClick) {
    struct Case {
        const char* why;
        CaptionPress second;
        bool expected;
    };
    // Each second press is {ticks, x, y} against a first press at {1000, 300, 200}. 1500 is 500
    // ticks later and still counts; 1501 does not. 304 and 196 are each 4 away and count; 305 and
    // 205 are 5 away and do not. Each axis is checked on its own.
    const Case cases[] = {
        {"soon and on the spot", {1400, 300, 200}, true},
        {"at the end of the double-click time", {1500, 300, 200}, true},
        {"too late", {1501, 300, 200}, false},
        {"a little aside", {1200, 304, 196}, true},
        {"too far across", {1200, 305, 200}, false},
        {"too far down", {1200, 300, 205}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The arguments are 500 ticks and 4 pixels, the limits the cases above probe. A fresh
        // object is made per case so that no earlier press remains.
        CaptionClicks clicks(500, 4);
        EXPECT_FALSE(clicks.is_second(c.second)) << "no first press yet";
        clicks.pressed({1000, 300, 200});
        EXPECT_EQ(clicks.is_second(c.second), c.expected);
        // forget drops the remembered press, so the same second press no longer matches.
        clicks.forget();
        EXPECT_FALSE(clicks.is_second(c.second));
    }
    CaptionClicks wrapped(500, 4);
    // From 0xFFFFFF00 to 0x10, the unsigned difference is 0x110, which is 272 ticks and within
    // 500. 0xFFFFFE00 lies 0x100 before the first press, so its unsigned difference wraps to
    // nearly 2^32 and is rejected.
    wrapped.pressed({0xFFFFFF00u, 10, 10});
    EXPECT_TRUE(wrapped.is_second({0x00000010u, 10, 10})) << "across the wrap of the tick count";
    EXPECT_FALSE(wrapped.is_second({0xFFFFFE00u, 10, 10})) << "a press before the first is no second";
}
