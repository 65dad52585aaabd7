// Keys and typed text: the dialog takes every key first, then the focused field, the Ctrl
// shortcuts and the plain keys; typing with no field focused starts a search.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/handle_event.hpp"
#include "input_fixture.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::InputFixture;

namespace {

using K = KeyClass::Kind;

// Builds a key press from a classified key. The fields go in the order Ctrl, Shift, Alt, then the
// key, and every modifier is up unless asked for.
event::KeyDown key(K k, bool ctrl = false, bool shift = false, bool alt = false) {
    return {ctrl, shift, alt, KeyClass::of(k)};
}
// Builds a Ctrl+character press, the form the letter and digit shortcuts take. Ctrl is always
// held, and Shift and Alt are optional.
event::KeyDown ctrl_char(char32_t c, bool shift = false, bool alt = false) {
    return {true, shift, alt, KeyClass::character(c)};
}

// A list of three analysed files, shown in the table.
struct ListFixture : InputFixture {
    // The three rows are added in declaration order, after the base's `app` exists, so a, b and c
    // land in that app's library in that order. Each `add` also bumps `rows_version`.
    std::uint64_t a = add_analysed("a.wav"), b = add_analysed("b.wav"), c = add_analysed("c.wav");
};

}  // namespace

// Each case gets a fresh ListFixture, runs its setup and sends one key at time 1.0. It then
// compares handle_event's result (whether a repaint is asked for) with `repaint` and runs the
// case's checks.
TEST(Keys, WhatEachKeyDoesAndWhetherItRepaints) {
    struct Case {
        const char* name;
        std::function<void(ListFixture&)> setup;
        event::KeyDown down;
        bool repaint;
        std::function<void(ListFixture&)> check;
    };
    const Case cases[] = {
        {"a dialog swallows Delete", [](ListFixture& f) { f.app.dialog = AboutDialog{}; }, key(K::Delete),
         true,
         [](ListFixture& f) {
             // With a dialog open, Delete removes no row and leaves the dialog in place.
             EXPECT_EQ(f.app.library.rows.size(), 3u);
             EXPECT_TRUE(f.app.dialog.has_value());
         }},
        {"a dialog swallows Ctrl+Z", [](ListFixture& f) { f.app.dialog = AboutDialog{}; }, ctrl_char(U'z'),
         true, [](ListFixture& f) { EXPECT_TRUE(f.app.effects.empty()); }},
        {"Escape closes a dialog", [](ListFixture& f) { f.app.dialog = KeyboardShortcutsDialog{}; },
         key(K::Escape), true, [](ListFixture& f) { EXPECT_FALSE(f.app.dialog.has_value()); }},
        {"Space does not scroll a dialog",
         [](ListFixture& f) {
             f.app.dialog = KeyboardShortcutsDialog{};
             // Scroll area 6 is the one these dialog cases use: offset 0, content 1000, viewport
             // 300. Space must leave it at 0.
             f.app.scroll[6] = ScrollState{0, 0, 1000, 300};
         },
         key(K::Space), true, [](ListFixture& f) { EXPECT_EQ(f.app.scroll[6].offset, 0); }},
        {"PageDown scrolls the shortcuts",
         [](ListFixture& f) {
             f.app.dialog = KeyboardShortcutsDialog{};
             // A page here is the viewport less 48 DIPs: 300 − 48 = 252. The settings page cases
             // below follow the same rule.
             f.app.scroll[6] = ScrollState{0, 0, 1000, 300};
         },
         key(K::PageDown), true, [](ListFixture& f) { EXPECT_EQ(f.app.scroll[6].offset, 252); }},
        {"Down in a dialog never drawn scrolls nothing",
         [](ListFixture& f) {
             // No scroll state is set up for this dialog, so Down has nothing to move and the case
             // expects no repaint.
             f.app.dialog = WhatsNewDialog{"3.7.0", {{.list_item = 0, .heading = 0, .text = "x"}}};
         },
         key(K::Down), false, [](ListFixture&) {}},
        {"Right turns the tour's page", [](ListFixture& f) { f.app.dialog = TourDialog{1}; }, key(K::Right),
         true, [](ListFixture& f) { EXPECT_EQ(f.app.dialog, Dialog(TourDialog{2})); }},
        {"Left turns it back", [](ListFixture& f) { f.app.dialog = TourDialog{1}; }, key(K::Left), true,
         [](ListFixture& f) { EXPECT_EQ(f.app.dialog, Dialog(TourDialog{0})); }},
        {"Enter without a rename in the plan",
         [](ListFixture& f) {
             // The only plan entry maps a.wav to itself with NothingToAdd. Enter must leave the
             // dialog open rather than run an empty rename.
             f.app.dialog = TagFilenamesDialog{
                 {{f.music("a.wav"), f.music("a.wav"), TagPlanStatus::NothingToAdd}}, std::nullopt, 1};
         },
         key(K::Enter), true, [](ListFixture& f) { EXPECT_TRUE(f.app.dialog.has_value()); }},
        {"Ctrl+P alone does nothing", [](ListFixture&) {}, ctrl_char(U'p'), true,
         [](ListFixture& f) { EXPECT_TRUE(f.app.effects.empty()); }},
        {"Ctrl+Tab switches to the table", [](ListFixture&) {}, key(K::Tab, true), true,
         [](ListFixture& f) { EXPECT_EQ(f.app.view_mode, ViewMode::WholeList); }},
        {"Ctrl+Tab with the settings open", [](ListFixture& f) { f.app.settings_open = true; },
         key(K::Tab, true), true, [](ListFixture& f) { EXPECT_EQ(f.app.view_mode, ViewMode::OneFile); }},
        {"Ctrl+L hides the list", [](ListFixture&) {}, ctrl_char(U'l'), true,
         [](ListFixture& f) { EXPECT_FALSE(f.app.file_list_shown); }},
        {"Ctrl+L from the table shows the list in the one-file view",
         [](ListFixture& f) {
             // Starting from the table with the list hidden checks that Ctrl+L both switches view
             // and shows the list.
             f.app.view_mode = ViewMode::WholeList;
             f.app.file_list_shown = false;
         },
         ctrl_char(U'l'), true,
         [](ListFixture& f) {
             EXPECT_EQ(f.app.view_mode, ViewMode::OneFile);
             EXPECT_TRUE(f.app.file_list_shown);
         }},
        {"Ctrl+A selects every shown row", [](ListFixture&) {}, ctrl_char(U'a'), true,
         [](ListFixture& f) {
             // Selecting does not mark the library dirty. A save is instead scheduled for one
             // second after the event's time of 1.0.
             EXPECT_EQ(f.app.library.selection.size(), 3u);
             EXPECT_FALSE(f.app.library.dirty);
             EXPECT_EQ(f.app.library_save_at, 1.0 + 1.0);
         }},
        {"Ctrl+F focuses the search with its text selected",
         [](ListFixture& f) { f.app.text_fields[0].text = "abc"; }, ctrl_char(U'f'), true,
         [](ListFixture& f) {
             // Focus goes to field 0 with the whole text selected: anchor 0, cursor at the length
             // of "abc", which is 3.
             EXPECT_EQ(f.app.focused_field, 0);
             EXPECT_EQ(f.app.text_fields[0].anchor, 0u);
             EXPECT_EQ(f.app.text_fields[0].cursor, 3u);
         }},
        {"Escape first closes the settings",
         [](ListFixture& f) {
             // The settings page comes first: Escape closes it and the search text "abc" survives.
             // The next case shows a second Escape clearing it.
             f.app.settings_open = true;
             f.app.text_fields[0].text = "abc";
         },
         key(K::Escape), true,
         [](ListFixture& f) {
             EXPECT_FALSE(f.app.settings_open);
             EXPECT_EQ(f.app.text_fields[0].text, "abc");
         }},
        {"then clears the search", [](ListFixture& f) { f.app.text_fields[0].text = "abc"; }, key(K::Escape),
         true, [](ListFixture& f) { EXPECT_EQ(f.app.text_fields[0].text, ""); }},
        {"Up scrolls the settings page 48 DIPs",
         [](ListFixture& f) {
             f.app.settings_open = true;
             // Area 3 is the settings page: offset 100, content 2000, viewport 600. Up moves one
             // 48-DIP step: 100 − 48 = 52.
             f.app.scroll[3] = ScrollState{0, 100, 2000, 600};
         },
         key(K::Up), true, [](ListFixture& f) { EXPECT_EQ(f.app.scroll[3].offset, 52); }},
        {"Space pages the settings page",
         [](ListFixture& f) {
             f.app.settings_open = true;
             // A page is the viewport less 48: 100 + (600 − 48) = 652.
             f.app.scroll[3] = ScrollState{0, 100, 2000, 600};
         },
         key(K::Space), true, [](ListFixture& f) { EXPECT_EQ(f.app.scroll[3].offset, 652); }},
        {"End stops at the page's end",
         [](ListFixture& f) {
             f.app.settings_open = true;
             // The end is content minus viewport: 2000 − 600 = 1400.
             f.app.scroll[3] = ScrollState{0, 100, 2000, 600};
         },
         key(K::End), true, [](ListFixture& f) { EXPECT_EQ(f.app.scroll[3].offset, 1400); }},
        {"Delete on the settings page removes nothing",
         [](ListFixture& f) {
             f.app.settings_open = true;
             f.app.scroll[3] = ScrollState{0, 100, 2000, 600};
             // A row is selected, yet Delete on the settings page leaves all three rows and asks
             // for no repaint.
             f.app.library.selection = {f.a};
         },
         key(K::Delete), false, [](ListFixture& f) { EXPECT_EQ(f.app.library.rows.size(), 3u); }},
        {"Enter in the one-file view", [](ListFixture& f) { f.app.library.selection = {f.b}; }, key(K::Enter),
         false, [](ListFixture&) {}},
        {"Enter in the table opens the selected file",
         [](ListFixture& f) {
             // Enter in the table opens the selected row, which switches to the one-file view.
             f.app.view_mode = ViewMode::WholeList;
             f.app.library.selection = {f.b};
         },
         key(K::Enter), true, [](ListFixture& f) { EXPECT_EQ(f.app.view_mode, ViewMode::OneFile); }},
        {"a letter key does nothing by itself",
         [](ListFixture&) {},
         {false, false, false, KeyClass::character(U'k')},
         false,
         [](ListFixture&) {}},
        {"F10 opens the app menu at its button",
         [](ListFixture& f) {
             // The app menu's button is TopBarButton 3, at x 1200, with its bottom at 8 + 30 = 38.
             // The menu opens at its left edge and two DIPs below: y 40.
             f.region(WidgetId::with_sub(WidgetKind::TopBarButton, 3), {1200, 8, 30, 30});
         },
         {false, false, false, KeyClass::fn(10)},
         true,
         [](ListFixture& f) {
             // The F10 menu carries 26 items, the same count the test fixes for the app menu.
             ASSERT_EQ(f.app.effects.size(), 1u);
             const auto& menu = std::get<ShowContextMenu>(f.app.effects[0]);
             EXPECT_EQ(menu.x, 1200);
             EXPECT_EQ(menu.y, 40);
             EXPECT_EQ(menu.items.size(), 26u);
         }},
        {"F10 without the button's region opens under the window's corner",
         [](ListFixture&) {},
         {false, false, false, KeyClass::fn(10)},
         true,
         [](ListFixture& f) {
             // Without the button's region, the menu falls back to 240 DIPs in from the fixture's
             // 1280-DIP window width (x 1040) and y 52.
             const auto& menu = std::get<ShowContextMenu>(f.app.effects.at(0));
             EXPECT_EQ(menu.x, 1280 - 240);
             EXPECT_EQ(menu.y, 52);
         }},
        {"F1 shows the shortcuts",
         [](ListFixture&) {},
         {false, false, false, KeyClass::fn(1)},
         true,
         [](ListFixture& f) { EXPECT_EQ(f.app.dialog, Dialog(KeyboardShortcutsDialog{})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListFixture f;
        c.setup(f);
        // Every key is sent at time 1.0, which the Ctrl+A case's expected save time of 1.0 + 1.0
        // depends on.
        EXPECT_EQ(handle_event(f.app, c.down, 1.0), c.repaint);
        c.check(f);
    }
}

// With field 0 focused, Ctrl+A selects the field's text instead of the library's rows. The caret
// at 1 becomes anchor 0 and cursor 3, and the row selection stays empty.
TEST(Keys, TheSearchFieldTakesCtrlAFirst) {
    ListFixture f;
    f.app.focused_field = 0;
    f.app.text_fields[0] = TextField{"abc", 1, 1};
    handle_event(f.app, ctrl_char(U'a'), 1.0);
    EXPECT_EQ(f.app.text_fields[0].anchor, 0u);
    EXPECT_EQ(f.app.text_fields[0].cursor, 3u);
    EXPECT_TRUE(f.app.library.selection.empty());
}

// Twenty rows are set up. The expected PageDown moves equal the whole rows that fit in the
// viewport, less one, and never less than one. In the table, 300 / 30 gives 10 rows, so the move
// is 9; 50 / 30 gives 1 row, so the move is 1. In the sidebar, 300 / 47 gives 6 rows, so the move
// is 5.
TEST(KeySelection, ArrowsAndPagesMoveThroughTheShownRows) {
    struct Case {
        const char* name;
        ViewMode view;
        float viewport;           // of the list's scroll area; 0: never drawn
        std::vector<int> before;  // selected rows (also anchor and current: the first)
        bool keep_position;       // false: current and anchor point at no shown row
        event::KeyDown down;
        std::vector<int> after;
    };
    const Case cases[] = {
        {"Down steps", ViewMode::OneFile, 0, {3}, true, key(K::Down), {4}},
        {"Up at the top stays", ViewMode::OneFile, 0, {0}, true, key(K::Up), {0}},
        {"Down with no position takes the first row", ViewMode::OneFile, 0, {}, false, key(K::Down), {0}},
        {"Up with no position takes the last row", ViewMode::OneFile, 0, {}, false, key(K::Up), {19}},
        {"End", ViewMode::OneFile, 0, {3}, true, key(K::End), {19}},
        {"PageDown in the table moves 9 rows of 30 in 300",
         ViewMode::WholeList,
         300,
         {2},
         true,
         key(K::PageDown),
         {11}},
        {"PageDown under two rows moves 1", ViewMode::WholeList, 50, {2}, true, key(K::PageDown), {3}},
        {"PageDown in the sidebar counts 47 DIP rows",
         ViewMode::OneFile,
         300,
         {0},
         true,
         key(K::PageDown),
         {5}},
        {"Shift+Down extends in the table",
         ViewMode::WholeList,
         300,
         {2},
         true,
         key(K::Down, false, true),
         {2, 3}},
        {"Shift+Down only moves in the sidebar",
         ViewMode::OneFile,
         300,
         {2},
         true,
         key(K::Down, false, true),
         {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < 20; ++i) ids.push_back(f.add_analysed("song " + std::to_string(i) + ".wav"));
        f.app.view_mode = c.view;
        // The table's scroll area is 2 and the sidebar's is 0. A viewport of 0 leaves the area
        // without any scroll state.
        const std::uint8_t area = c.view == ViewMode::WholeList ? 2 : 0;
        // Content is 20 rows of 47 DIPs whichever view is shown. Only the viewport differs between
        // cases.
        if (c.viewport > 0) f.app.scroll[area] = ScrollState{0, 0, 20 * 47.0f, c.viewport};
        for (int i : c.before) f.app.library.selection.insert(ids[i]);
        // The first selected row also becomes current and anchor, which is where arrows and
        // Shift+Down start from.
        if (c.keep_position && !c.before.empty())
            f.app.library.current = f.app.library.anchor = ids[c.before[0]];
        // With keep_position false, both are set to 999, which the cases treat as no shown row.
        // Down then takes the first row (0) and Up the last (19).
        if (!c.keep_position) f.app.library.current = f.app.library.anchor = 999;
        // Every movement case asks for a repaint, and the moved-to row must end up current.
        EXPECT_TRUE(handle_event(f.app, c.down, 1.0));
        IdSet want;
        for (int i : c.after) want.insert(ids[i]);
        EXPECT_EQ(f.app.library.selection, want);
        EXPECT_EQ(f.app.library.current, ids[c.after.back()]);
    }
}

// Field 0 starts as "old" with the caret at 3. Starting a search replaces the text: a "k" gives
// "k" and focuses field 0. A paste into the focused field inserts at the caret: each CR and each
// LF of "two\r\nwords" becomes one space, so the result is "oldtwo  words".
TEST(TypedText, GoesToTheFocusedFieldOrStartsASearch) {
    struct Case {
        const char* name;
        bool focused;
        bool with_rows;
        std::string typed;
        std::string want_text;
        std::uint8_t want_focus;
    };
    const Case cases[] = {
        {"a letter starts a search", false, true, "k", "k", 0},
        {"a space does not", false, true, " ", "old", kNoFocusedField},
        {"a control character does not", false, true, "\x7f", "old", kNoFocusedField},
        {"nor a letter with an empty list", false, false, "k", "old", kNoFocusedField},
        {"a paste over two lines", true, true, "two\r\nwords", "oldtwo  words", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        if (c.with_rows) f.add_analysed("a.wav");
        f.app.text_fields[0] = TextField{"old", 3, 3};
        if (c.focused) f.app.focused_field = 0;
        EXPECT_TRUE(handle_event(f.app, event::TextInput{c.typed}, 1.0));
        EXPECT_EQ(f.app.text_fields[0].text, c.want_text);
        EXPECT_EQ(f.app.focused_field, c.want_focus);
    }
    // After the table, an open dialog must swallow typing. This holds even while field 0 keeps its
    // focus behind the dialog.
    InputFixture f;
    f.add_analysed("a.wav");
    f.app.dialog = AboutDialog{};
    handle_event(f.app, event::TextInput{"k"}, 1.0);
    EXPECT_EQ(f.app.text_fields[0].text, "") << "a dialog takes typing too";
    f.app.focused_field = 0;  // F1 opens the shortcuts with the search still focused
    handle_event(f.app, event::TextInput{"k"}, 2.0);
    EXPECT_EQ(f.app.text_fields[0].text, "") << "nor does a field hidden behind the dialog";
    // Each CR and each LF becomes one space on its own, so a CRLF pair turns into two spaces.
    EXPECT_EQ(newlines_to_spaces("a\rb\nc\r\n"), "a b c  ");
}
