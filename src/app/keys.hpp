#pragma once
// A key press as the controller receives it: which key, and the modifiers held.
#include <cstdint>

namespace kestrune::ui {

enum class KeyTag : std::uint8_t {
    Char = 0,  // a letter, digit, "," or "/", by its lower-case character
    Enter = 1,
    Escape = 2,
    Tab = 3,
    Space = 4,
    Backspace = 5,
    Delete = 6,
    Left = 7,
    Right = 8,
    Up = 9,
    Down = 10,
    Home = 11,
    End = 12,
    PageUp = 13,
    PageDown = 14,
    Function = 15,  // F1 to F12
};

struct KeyClass {
    KeyTag tag = KeyTag::Escape;
    std::uint32_t code = 0;  // Char: the lower-case Unicode scalar value; Function: 1 to 12

    static constexpr KeyClass of(KeyTag tag) { return {tag, 0}; }
    static constexpr KeyClass character(char32_t lower) {
        return {KeyTag::Char, static_cast<std::uint32_t>(lower)};
    }
    static constexpr KeyClass function(std::uint8_t n) { return {KeyTag::Function, n}; }
    bool is_char(char32_t lower) const {
        return tag == KeyTag::Char && code == static_cast<std::uint32_t>(lower);
    }
    bool operator==(const KeyClass&) const = default;
};

// The modifiers held with a key. Packed, they are one word: bit 0 Ctrl, bit 8 Shift, bit 16 Alt.
struct KeyModifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;

    static constexpr KeyModifiers from_bits(std::uint32_t bits) {
        return {(bits & 1u) != 0, (bits & (1u << 8)) != 0, (bits & (1u << 16)) != 0};
    }
    constexpr std::uint32_t bits() const {
        return (ctrl ? 1u : 0u) | (shift ? 1u << 8 : 0u) | (alt ? 1u << 16 : 0u);
    }
    bool operator==(const KeyModifiers&) const = default;
};

}  // namespace kestrune::ui
