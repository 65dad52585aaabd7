/*
 * Tests that drive handle_text_field_key on the search field of a fixture App and check what each
 * key leaves behind. The first test runs a table of cases. Each case sets the field's text, caret
 * and anchor, focuses the field and puts nonzero offsets on scroll areas 0 and 2. It then checks
 * the return value, the resulting field, the focus, the queued effects, and whether both offsets
 * went back to zero, which marks an edit. The second test fills the fixture with forty entries,
 * sets a current row and anchor, presses Backspace, and checks where the scroll area of the shown
 * view ends up. Field and Clip let the case tables be plain aggregates of literals that are turned
 * into TextField values and expected effect lists.
 */
#include "app/text_editing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/fixture.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::AppFixture;

namespace {

// Modifier masks for the tables; kCtrlShift sets both bits, so the cases can show where adding
// Shift changes what a Ctrl key does.
constexpr KeyModifiers kNone = 0;
constexpr KeyModifiers kCtrl = kModCtrl;
constexpr KeyModifiers kShift = kModShift;
constexpr KeyModifiers kCtrlShift = kModCtrl | kModShift;

// ch builds a character key and press builds a key of a named kind such as Enter or Backspace,
// keeping each table row short.
KeyClass ch(char32_t c) { return KeyClass::character(c); }
KeyClass press(KeyClass::Kind t) { return KeyClass::of(t); }

// Plain-pointer forms keep the case tables free of owning members.
struct Field {
    const char* text;
    std::size_t cursor, anchor;
    // Builds the same TextField type for both the starting state and the expected state, so the
    // check after the key is a single equality.
    TextField make() const { return {text, cursor, anchor}; }
};
// What a key asks of the clipboard: nothing, a copy of the text, or a paste.
struct Clip {
    const char* copied = nullptr;
    bool paste = false;
    // Gives the exact effect list the key must queue: one CopyText when copied is set (checked
    // before paste), one PasteText when paste is set, else an empty list.
    std::vector<Effect> effects() const {
        if (copied) return {CopyText{copied}};
        if (paste) return {PasteText{}};
        return {};
    }
};
// kNoClip and a bare {} in the table mean the same thing: the key must queue no effect at all.
constexpr Clip kNoClip{};
// Expects exactly one CopyText carrying this text, e.g. copies("bc") for Ctrl+X on {"abc", 1, 3}.
Clip copies(const char* text) { return {text, false}; }
constexpr Clip kPaste{nullptr, true};

}  // namespace

// The search field's keys: what each does to the text, caret and anchor, the focus, the clipboard
// effects, and whether it counts as an edit (the lists then go back to their top).
TEST(TextFieldKeys, Table) {
    struct Case {
        const char* why;
        Field before;
        KeyClass key;
        KeyModifiers mods;
        Field after;
        // The handler's return value; false means the key is left to other handlers such as the
        // shortcuts, and in every such case the field is unchanged.
        bool used;
        // False where the key must move focus to kNoFocusedField, as Enter, Tab and Escape on an
        // empty text do.
        bool keeps_focus;
        Clip clip;
        // True where both scroll offsets must be reset, including keys that change nothing, such
        // as Backspace at the start or Delete at the end.
        bool edited;
    };
    // Cases are independent; each one gets a fresh fixture below, so their order does not matter.
    const Case cases[] = {
        {"Ctrl+A selects all", {"abc", 1, 1}, ch('a'), kCtrl, {"abc", 3, 0}, true, true, kNoClip, false},
        {"Ctrl+Shift+A is left to the shortcuts",
         {"abc", 1, 1},
         ch('a'),
         kCtrlShift,
         {"abc", 1, 1},
         false,
         true,
         {},
         false},
        {"Ctrl+C copies the selection",
         {"abc", 3, 1},
         ch('c'),
         kCtrl,
         {"abc", 3, 1},
         true,
         true,
         copies("bc"),
         false},
        {"Ctrl+C without a selection copies nothing",
         {"abc", 1, 1},
         ch('c'),
         kCtrl,
         {"abc", 1, 1},
         true,
         true,
         {},
         false},
        {"Ctrl+Shift+C reaches the copy-readings shortcut",
         {"abc", 3, 1},
         ch('c'),
         kCtrlShift,
         {"abc", 3, 1},
         false,
         true,
         kNoClip,
         false},
        {"Ctrl+X cuts", {"abc", 1, 3}, ch('x'), kCtrl, {"a", 1, 1}, true, true, copies("bc"), true},
        {"Ctrl+Shift+X cuts too",
         {"abc", 0, 1},
         ch('x'),
         kCtrlShift,
         {"bc", 0, 0},
         true,
         true,
         copies("a"),
         true},
        {"Ctrl+X without a selection is no edit",
         {"abc", 2, 2},
         ch('x'),
         kCtrl,
         {"abc", 2, 2},
         true,
         true,
         kNoClip,
         false},
        {"Ctrl+V asks for the clipboard",
         {"abc", 1, 1},
         ch('v'),
         kCtrl,
         {"abc", 1, 1},
         true,
         true,
         kPaste,
         false},
        {"Ctrl+E is left to the shortcuts",
         {"abc", 1, 1},
         ch('e'),
         kCtrl,
         {"abc", 1, 1},
         false,
         true,
         kNoClip,
         false},
        {"a plain letter arrives as text",
         {"abc", 1, 1},
         ch('q'),
         kNone,
         {"abc", 1, 1},
         true,
         true,
         kNoClip,
         false},
        {"Space arrives as text",
         {"abc", 1, 1},
         press(KeyClass::Kind::Space),
         kNone,
         {"abc", 1, 1},
         true,
         true,
         kNoClip,
         false},
        {"Ctrl+Space is not the field's",
         {"abc", 1, 1},
         press(KeyClass::Kind::Space),
         kCtrl,
         {"abc", 1, 1},
         false,
         true,
         {},
         false},
        {"Enter leaves the field",
         {"abc", 1, 1},
         press(KeyClass::Kind::Enter),
         kNone,
         {"abc", 1, 1},
         true,
         false,
         kNoClip,
         false},
        {"Tab leaves the field",
         {"abc", 1, 1},
         press(KeyClass::Kind::Tab),
         kShift,
         {"abc", 1, 1},
         true,
         false,
         kNoClip,
         false},
        {"Escape empties the text and keeps the focus",
         {"abc", 1, 1},
         press(KeyClass::Kind::Escape),
         kNone,
         {"", 0, 0},
         true,
         true,
         kNoClip,
         true},
        {"Escape on an empty text leaves the field",
         {"", 0, 0},
         press(KeyClass::Kind::Escape),
         kNone,
         {"", 0, 0},
         true,
         false,
         kNoClip,
         false},
        {"Backspace removes one character, not one byte",
         {"ab\u266F", 3, 3},
         press(KeyClass::Kind::Backspace),
         kNone,
         {"ab", 2, 2},
         true,
         true,
         kNoClip,
         true},
        {"Backspace removes the selection alone",
         {"abcd", 1, 3},
         press(KeyClass::Kind::Backspace),
         kNone,
         {"ad", 1, 1},
         true,
         true,
         kNoClip,
         true},
        {"Backspace at the start still resets the lists",
         {"abc", 0, 0},
         press(KeyClass::Kind::Backspace),
         kNone,
         {"abc", 0, 0},
         true,
         true,
         kNoClip,
         true},
        {"Ctrl+Backspace removes the word before",
         {"hello world", 11, 11},
         press(KeyClass::Kind::Backspace),
         kCtrl,
         {"hello ", 6, 6},
         true,
         true,
         kNoClip,
         true},
        {"Ctrl+Shift+Backspace removes the word and goes no further",
         {"hello world", 11, 11},
         press(KeyClass::Kind::Backspace),
         kCtrlShift,
         {"hello ", 6, 6},
         true,
         true,
         kNoClip,
         true},
        {"Delete removes the character after",
         {"a\u266Fb", 1, 1},
         press(KeyClass::Kind::Delete),
         kNone,
         {"ab", 1, 1},
         true,
         true,
         kNoClip,
         true},
        {"Ctrl+Delete removes the word and its space",
         {"one two", 0, 0},
         press(KeyClass::Kind::Delete),
         kCtrl,
         {"two", 0, 0},
         true,
         true,
         kNoClip,
         true},
        {"Delete at the end changes nothing but counts",
         {"ab", 2, 2},
         press(KeyClass::Kind::Delete),
         kNone,
         {"ab", 2, 2},
         true,
         true,
         kNoClip,
         true},
        {"Shift+Delete reaches the clear-list shortcut",
         {"abc", 1, 1},
         press(KeyClass::Kind::Delete),
         kCtrlShift,
         {"abc", 1, 1},
         false,
         true,
         kNoClip,
         false},
        {"Left collapses a selection to its start, Ctrl or not",
         {"abcd", 3, 1},
         press(KeyClass::Kind::Left),
         kCtrl,
         {"abcd", 1, 1},
         true,
         true,
         kNoClip,
         false},
        {"Shift+Left moves the caret and keeps the anchor",
         {"abcd", 3, 1},
         press(KeyClass::Kind::Left),
         kShift,
         {"abcd", 2, 1},
         true,
         true,
         kNoClip,
         false},
        {"Left at the start stays",
         {"ab", 0, 0},
         press(KeyClass::Kind::Left),
         kNone,
         {"ab", 0, 0},
         true,
         true,
         kNoClip,
         false},
        {"Ctrl+Left goes to the word start",
         {"one two", 6, 6},
         press(KeyClass::Kind::Left),
         kCtrl,
         {"one two", 4, 4},
         true,
         true,
         kNoClip,
         false},
        {"Right collapses a selection to its end",
         {"abcd", 1, 3},
         press(KeyClass::Kind::Right),
         kNone,
         {"abcd", 3, 3},
         true,
         true,
         kNoClip,
         false},
        {"Right at the end stays",
         {"ab", 2, 2},
         press(KeyClass::Kind::Right),
         kNone,
         {"ab", 2, 2},
         true,
         true,
         kNoClip,
         false},
        {"Right steps over a whole character",
         {"\u266Fb", 0, 0},
         press(KeyClass::Kind::Right),
         kNone,
         {"\u266Fb", 1, 1},
         true,
         true,
         kNoClip,
         false},
        {"Ctrl+Right goes past the word and its space",
         {"one two", 0, 0},
         press(KeyClass::Kind::Right),
         kCtrl,
         {"one two", 4, 4},
         true,
         true,
         kNoClip,
         false},
        {"Shift+Home selects to the start",
         {"abc", 2, 2},
         press(KeyClass::Kind::Home),
         kShift,
         {"abc", 0, 2},
         true,
         true,
         {},
         false},
        {"End moves and collapses",
         {"abc", 0, 1},
         press(KeyClass::Kind::End),
         kNone,
         {"abc", 3, 3},
         true,
         true,
         kNoClip,
         false},
        {"Up is not the field's",
         {"abc", 1, 1},
         press(KeyClass::Kind::Up),
         kNone,
         {"abc", 1, 1},
         false,
         true,
         kNoClip,
         false},
        {"PageDown is not the field's",
         {"abc", 1, 1},
         press(KeyClass::Kind::PageDown),
         kNone,
         {"abc", 1, 1},
         false,
         true,
         {},
         false},
        {"F1 is not the field's",
         {"abc", 1, 1},
         KeyClass::fn(1),
         kNone,
         {"abc", 1, 1},
         false,
         true,
         kNoClip,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh fixture per case keeps effects and scroll offsets from one case out of the next.
        AppFixture f;
        App& app = f.app;
        app.text_fields[kSearchField] = c.before.make();
        app.focused_field = kSearchField;
        // Nonzero offsets on both areas, so a reset to zero by an edit can be seen.
        app.scroll[0].offset = 120;
        app.scroll[2].offset = 60;

        EXPECT_EQ(handle_text_field_key(app, kSearchField, c.key, c.mods), c.used);
        EXPECT_EQ(app.text_fields[kSearchField], c.after.make());
        // A key that gives up the focus must leave no field focused, not just a different one.
        EXPECT_EQ(app.focused_field, c.keeps_focus ? kSearchField : kNoFocusedField);
        EXPECT_EQ(app.effects, c.clip.effects());
        // An edit is seen only when both offsets are zero; resetting just one of them fails an
        // edited case and passes for none.
        EXPECT_EQ(app.scroll[0].offset == 0 && app.scroll[2].offset == 0, c.edited);
    }
}

// Clearing the search brings the row the user was on back into view, in the list of the view shown.
TEST(TextFieldKeys, ClearedSearchScrollsToTheCurrentRow) {
    struct Case {
        const char* why;
        ViewMode view;
        // With -1, current is set to the id 999 rather than to one taken from the fixture's list.
        int current;  // position in the list, -1 for none or a removed id
        int anchor;
        const char* after_text;  // what the search reads after the key
        // When want_shown is -1, the offset of the shown area must stay at zero.
        int want_shown;          // the position that must be in view; -1: the lists stay at the top
    };
    // Each case presses Backspace on after_text plus "x", so the key leaves after_text; only the
    // empty result clears the search.
    const Case cases[] = {
        {"the current row, in the sidebar list", ViewMode::OneFile, 30, 5, "", 30},
        {"the current row, in the table", ViewMode::WholeList, 30, 5, "", 30},
        {"the anchor when no current row is listed", ViewMode::OneFile, -1, 25, "", 25},
        {"neither: the lists stay at the top", ViewMode::OneFile, -1, -1, "", -1},
        {"a search still typed: the top, nothing more", ViewMode::OneFile, 30, 5, "track", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        App& app = f.app;
        // Forty entries, so positions 25 and 30 lie well below the first screen of either list.
        for (int i = 0; i < 40; ++i) f.add("track" + std::to_string(100 + i) + ".wav");
        const auto ids = f.ids();
        app.library.current =
            c.current >= 0 ? std::optional(ids[c.current]) : std::optional<std::uint64_t>(999);
        if (c.anchor >= 0) app.library.anchor = ids[c.anchor];
        app.view_mode = c.view;
        // Area 0 holds the sidebar list for OneFile, with 47-unit rows and no padding; area 2
        // holds the table, with 30-unit rows and 4 units of top padding.
        const std::uint8_t area = c.view == ViewMode::OneFile ? 0 : 2;
        const float row_h = c.view == ViewMode::OneFile ? 47 : 30;
        const float pad = c.view == ViewMode::OneFile ? 0 : 4;
        app.scroll[area] = ScrollState{0, 500, 2000, 300};
        // The caret sits at the end of typed, so Backspace removes exactly the trailing "x"; typed
        // is ASCII, so its byte size equals its character count.
        const std::string typed = std::string(c.after_text) + "x";
        app.text_fields[kSearchField] = {typed, typed.size(), typed.size()};
        app.focused_field = kSearchField;

        // ASSERT stops the case here, because the scroll checks mean nothing if the key was not
        // taken.
        ASSERT_TRUE(handle_text_field_key(app, kSearchField, press(KeyClass::Kind::Backspace), kNone));
        const ScrollState& s = app.scroll[area];
        if (c.want_shown < 0) {
            EXPECT_EQ(s.offset, 0);
        } else {
            // Top edge of the wanted row: for position 25 in OneFile it is 0 + 25 * 47 = 1175, so
            // the offset must be at most 1175 and the view must reach 1222.
            const float top = pad + c.want_shown * row_h;
            EXPECT_LE(s.offset, top) << "the row's top is in view";
            EXPECT_GE(s.offset + s.viewport_height, top + row_h) << "and so is its bottom";
            // The scroll must be stamped with the app's current time, which is what makes the
            // scroll bar show.
            EXPECT_EQ(s.last_scrolled, app.now) << "the scroll bar shows";
        }
    }
}
