/*
 * Tests how SDL input becomes the app's events. It checks which keycodes become key classes the
 * controller takes and how committed text splits into characters. It also checks how wheel motion
 * scales, how click counts fold to single or double, and how a drop gathers paths until it
 * completes.
 */
#include "platform/window/window_input.hpp"

#include <gtest/gtest.h>

using namespace kestrune;
using namespace kestrune::platform;
using app::KeyClass;
using Kind = app::KeyClass::Kind;

TEST(WindowInput, KeysTheControllerTakes) {
    struct Case {
        const char* why;
        SDL_Keycode key;
        bool alt;
        std::optional<KeyClass> want;
    };
    // With Alt held, Space and F4 are not taken so the desktop keeps them, yet F10 is taken with
    // or without Alt. Only F1 to F12 map to fn, and the keypad, Insert, semicolon and modifiers
    // map to nothing.
    const Case cases[] = {
        {"letters come lower case", SDLK_a, false, KeyClass::character(U'a')},
        {"last letter", SDLK_z, false, KeyClass::character(U'z')},
        {"digits", SDLK_7, false, KeyClass::character(U'7')},
        {"comma", SDLK_COMMA, false, KeyClass::character(U',')},
        {"slash", SDLK_SLASH, false, KeyClass::character(U'/')},
        {"enter", SDLK_RETURN, false, KeyClass::of(Kind::Enter)},
        {"space", SDLK_SPACE, false, KeyClass::of(Kind::Space)},
        {"Alt+Space keeps its desktop meaning", SDLK_SPACE, true, std::nullopt},
        {"F1", SDLK_F1, false, KeyClass::fn(1)},
        {"F12", SDLK_F12, false, KeyClass::fn(12)},
        {"F4", SDLK_F4, false, KeyClass::fn(4)},
        {"Alt+F4 keeps its desktop meaning", SDLK_F4, true, std::nullopt},
        {"F10 with Alt is still F10", SDLK_F10, true, KeyClass::fn(10)},
        {"page down", SDLK_PAGEDOWN, false, KeyClass::of(Kind::PageDown)},
        {"the keypad is not taken", SDLK_KP_ENTER, false, std::nullopt},
        {"nor is Insert", SDLK_INSERT, false, std::nullopt},
        {"nor other punctuation", SDLK_SEMICOLON, false, std::nullopt},
        {"nor a modifier", SDLK_LSHIFT, false, std::nullopt},
        {"F13 is beyond the range", SDLK_F13, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(key_class_for(c.key, c.alt), c.want);
    }
}

TEST(WindowInput, TypedTextIsCharactersWithoutControls) {
    struct Case {
        const char* why;
        std::string text;
        bool ctrl;
        std::vector<std::string> want;
    };
    // Text splits into one string per code point, four-byte sequences included. C0, C1 and DEL
    // controls, truncated sequences and encoded surrogates are dropped, and with Ctrl held nothing
    // is typed.
    const Case cases[] = {
        {"one letter", "A", false, {"A"}},
        {"an input method commits several", "日本", false, {"日", "本"}},
        {"outside the basic plane, one character", "\xF0\x9F\x8E\xB5", false, {"\xF0\x9F\x8E\xB5"}},
        {"controls are left out", "a\tb\x7f", false, {"a", "b"}},
        {"C1 controls too", "\xC2\x85x", false, {"x"}},
        {"nothing while Ctrl is held", "a", true, {}},
        {"a broken sequence is dropped", "\xE6\x97z", false, {"z"}},
        {"an encoded surrogate is no character", "\xED\xA0\x80y", false, {"y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(typed_characters(c.text, c.ctrl), c.want);
    }
}

TEST(WindowInput, WheelClicksAndDrops) {
    // A notch is 60 units and the vertical sign is inverted, so a forward notch gives dy −60.
    // Fractional notches scale linearly, and a flipped wheel undoes the inversion.
    EXPECT_EQ(wheel_event(0, 1, false, 5, 6), (app::event::Wheel{0, -60, 5, 6})) << "one notch forward";
    EXPECT_EQ(wheel_event(0, 0.5f, false, 0, 0).dy, -30.0f) << "half a notch of a precise wheel";
    EXPECT_EQ(wheel_event(0, 1, true, 0, 0).dy, 60.0f) << "a flipped wheel turned back";
    // The horizontal axis keeps its sign, so 1 gives dx +60.
    EXPECT_EQ(wheel_event(1, 0, false, 0, 0).dx, 60.0f) << "the horizontal wheel";

    EXPECT_EQ(click_count(1), 1u);
    EXPECT_EQ(click_count(2), 2u);
    // Counts alternate between 1 and 2, consistent with odd counts becoming 1 and even counts 2.
    EXPECT_EQ(click_count(3), 1u) << "a third click starts again";
    EXPECT_EQ(click_count(4), 2u);

    DropCollector drop;
    drop.begin();
    drop.add("/music/b.wav");
    drop.add("");
    drop.add(nullptr);
    drop.add("/music/a folder");
    // Empty and null paths are skipped without ending the drop, and complete reports the kept
    // paths in the order they arrived.
    EXPECT_EQ(drop.complete(), app::UiEvent(app::event::FilesDropped{{"/music/b.wav", "/music/a folder"}}))
        << "in the order they came, folders included";
    drop.begin();
    EXPECT_EQ(drop.complete(), app::UiEvent(app::event::DragLeft{}))
        << "a drop without files is a drag that left";
}
