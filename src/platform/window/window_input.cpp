// SDL's keys, text, wheel and drops turned into the controller's terms.
#include "platform/window/window_input.hpp"

#include <cmath>

namespace kestrune::platform {

using app::KeyClass;
using Kind = app::KeyClass::Kind;

std::optional<KeyClass> key_class_for(SDL_Keycode key, bool alt) {
    switch (key) {
        case SDLK_BACKSPACE: return KeyClass::of(Kind::Backspace);
        case SDLK_TAB: return KeyClass::of(Kind::Tab);
        case SDLK_RETURN: return KeyClass::of(Kind::Enter);
        case SDLK_ESCAPE: return KeyClass::of(Kind::Escape);
        // Alt+Space gives nothing so the desktop's window menu gets it.
        case SDLK_SPACE: return alt ? std::nullopt : std::optional(KeyClass::of(Kind::Space));
        case SDLK_PAGEUP: return KeyClass::of(Kind::PageUp);
        case SDLK_PAGEDOWN: return KeyClass::of(Kind::PageDown);
        case SDLK_END: return KeyClass::of(Kind::End);
        case SDLK_HOME: return KeyClass::of(Kind::Home);
        case SDLK_LEFT: return KeyClass::of(Kind::Left);
        case SDLK_UP: return KeyClass::of(Kind::Up);
        case SDLK_RIGHT: return KeyClass::of(Kind::Right);
        case SDLK_DOWN: return KeyClass::of(Kind::Down);
        case SDLK_DELETE: return KeyClass::of(Kind::Delete);
        // Comma and slash are the only punctuation taken.
        case SDLK_COMMA: return KeyClass::character(U',');
        case SDLK_SLASH: return KeyClass::character(U'/');
        default: break;
    }
    // SDL's digit and letter keycodes equal their ASCII codes, so the cast is the character
    // itself; letter keycodes are lower case.
    if (key >= SDLK_0 && key <= SDLK_9) return KeyClass::character(static_cast<char32_t>(key));
    if (key >= SDLK_a && key <= SDLK_z) return KeyClass::character(static_cast<char32_t>(key));
    if (key >= SDLK_F1 && key <= SDLK_F12) {
        if (alt && key == SDLK_F4) return std::nullopt;
        // The F-key keycodes run consecutively, so F1 gives 1 and F12 gives 12.
        return KeyClass::fn(static_cast<std::uint8_t>(key - SDLK_F1 + 1));
    }
    return std::nullopt;
}

namespace {

// The length of the UTF-8 sequence starting at `s[i]` and its scalar value, or 0 when broken.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    char32_t value = 0, least = 0;
    // A lead byte below 0x80 is a whole character on its own.
    if (b0 < 0x80) return out = b0, 1;
    // The lead byte sets the length, its payload bits and the least value that length may encode.
    // For example, C0 80 decodes to 0, which is below 0x80 and so is refused as overlong.
    if ((b0 & 0xE0) == 0xC0)
        len = 2, value = b0 & 0x1F, least = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
        len = 3, value = b0 & 0x0F, least = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
        len = 4, value = b0 & 0x07, least = 0x10000;
    else
        return 0;
    // A sequence cut off by the end of the text is broken.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Surrogates and values past U+10FFFF are refused as well.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return len;
}

}  // namespace

std::vector<std::string> typed_characters(std::string_view utf8, bool shortcut) {
    std::vector<std::string> characters;
    if (shortcut) return characters;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = 0;
        const std::size_t len = decode_utf8(utf8, i, c);
        // Skipping only one byte lets decoding resume at the next lead byte, so "a", a stray 0x80
        // and "b" still yield "a" and "b".
        if (len == 0) {
            ++i;  // skip one byte of a broken sequence
            continue;
        }
        // A tab or newline is dropped, so "a\tb" yields "a" and "b".
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (!control) characters.emplace_back(utf8.substr(i, len));
        i += len;
    }
    return characters;
}

app::event::Wheel wheel_event(float notches_x, float notches_y, bool flipped, float x, float y) {
    const float sign = flipped ? -1.0f : 1.0f;
    // One notch forward (y 1) unflipped gives dy -60; flipped gives +60. Half a notch across gives
    // dx 30.
    return app::event::Wheel{60.0f * notches_x * sign, -60.0f * notches_y * sign, x, y};
}

// Clicks 2, 4, 6 become double clicks; 1, 3, 5 stay single, so a triple click counts as one.
std::uint32_t click_count(std::uint8_t sdl_clicks) { return sdl_clicks >= 2 && sdl_clicks % 2 == 0 ? 2 : 1; }

app::UiEvent DropCollector::complete() {
    // The exchange leaves the list empty, so a later drop starts clean even without `begin`.
    if (paths_.empty()) return app::event::DragLeft{};
    return app::event::FilesDropped{std::exchange(paths_, {})};
}

}  // namespace kestrune::platform
