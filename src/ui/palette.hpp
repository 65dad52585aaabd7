#pragma once
// The theme colours: 58 numbered slots and a dark flag. Widgets and views address colours by slot
// number only, so a theme change is one new Palette value and nothing caches colours across frames.
// The frame's clear colour is slot 7.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ui/draw_list.hpp"

namespace kestrune::ui {

inline constexpr std::size_t kPaletteSlots = 58;

struct Palette {
    std::array<Rgba, kPaletteSlots> colours{};
    std::uint8_t dark = 0;  // 1 in the dark palette, 0 in the light one

    const Rgba& operator[](std::size_t slot) const { return colours[slot]; }
    bool operator==(const Palette&) const = default;
};

// An opaque colour from 0xRRGGBB with the given alpha; every channel is a multiple of 1/255.
constexpr Rgba rgba_hex(std::uint32_t rgb, float alpha = 1.0f) {
    return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f, static_cast<float>((rgb >> 8) & 0xff) / 255.0f,
            static_cast<float>(rgb & 0xff) / 255.0f, alpha};
}

// The seven accent blues both palettes are built from.
inline constexpr std::array<Rgba, 7> ACCENT_RAMP = {
    rgba_hex(0x0a84ff), rgba_hex(0x3395ff), rgba_hex(0x0a84ff), rgba_hex(0xa3d1ff),
    rgba_hex(0x007aff), rgba_hex(0x0066d6), rgba_hex(0x004fa3),
};

// The light or dark palette: every slot a constant except those taken from the ramp (0-6, 33, and
// 31, 32, 35 — and in the dark palette 34).
Palette build_palette(bool dark, std::span<const Rgba, 7> ramp = ACCENT_RAMP);

}  // namespace kestrune::ui
