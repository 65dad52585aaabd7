#pragma once
// The theme colours: 58 slots and a dark flag. Widgets and views address colours by the slot's role
// (`Slot`), so a theme change is one new Palette value and nothing caches colours across frames.
// The frame's clear colour is `Slot::window_background`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ui/draw_list.hpp"

namespace kestrune::ui {

inline constexpr std::size_t kPaletteSlots = 58;

// Each slot named for the role it plays; the values are the slots' fixed numbers.
enum class Slot : std::uint8_t {
    accent_ramp_0 = 0,  // the seven accent blues, as given
    accent_ramp_1 = 1,
    accent_ramp_2 = 2,
    accent_ramp_3 = 3,
    accent_ramp_4 = 4,
    accent_ramp_5 = 5,
    accent_ramp_6 = 6,
    window_background = 7,  // the frame's clear colour
    second_background = 8,  // the same colour as window_background; not read by the toolkit
    faint_tint = 9,
    pane_background = 10,  // sidebar and inset panes
    card_fill = 11,
    surface_edge = 12,  // 1-DIP borders of cards and hover fills
    popover_fill = 13,  // popovers and tooltips
    popover_edge = 14,
    dialog_backdrop = 15,
    primary_text = 16,    // also icons
    secondary_text = 17,  // also idle icons
    tertiary_text = 18,   // also the idle scroll thumb
    disabled_text = 19,
    icon_hover_fill = 20,
    icon_pressed_fill = 21,
    control_fill = 22,  // neutral controls and chips
    control_fill_hovered = 23,
    control_fill_pressed = 24,
    control_fill_disabled = 25,
    control_border = 26,  // transparent in both palettes
    transparent = 27,
    control_outline = 28,  // radio options, check boxes
    field_fill_focused = 29,
    separator = 30,
    accent_fill = 31,  // also progress fill, switch on-track, solid badge
    accent_fill_hovered = 32,
    accent_fill_pressed = 33,
    accent_fill_disabled = 34,
    accent_text = 35,  // links, tinted badges
    on_accent = 36,    // text and marks on an accent fill
    on_accent_pressed = 37,
    chart_marks = 38,  // chart marks and grid, section captions
    success_text = 39,
    warning_text = 40,
    error_text = 41,
    success_fill = 42,
    warning_fill = 43,
    error_fill = 44,
    progress_track = 45,
    shadow = 46,
    field_fill_idle = 47,
    overlay_shade = 48,  // dialog footer band
    switch_track_off = 49,
    switch_knob = 50,
    white_surface = 51,
    hover_fill_base = 52,   // top-bar icon buttons and search field
    faint_tint_spare = 53,  // not read by the toolkit
    list_row_hover = 54,    // sidebar and settings rows
    table_surface = 55,
    pane_surface = 56,  // top bar, table header
    selected_table_row = 57,
};

constexpr std::size_t slot_index(Slot s) { return static_cast<std::size_t>(s); }

struct Palette {
    std::array<Rgba, kPaletteSlots> colours{};
    std::uint8_t dark = 0;  // 1 in the dark palette, 0 in the light one

    const Rgba& operator[](Slot slot) const { return colours[slot_index(slot)]; }
    Rgba& operator[](Slot slot) { return colours[slot_index(slot)]; }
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

// The light or dark palette: every slot a constant except those taken from the ramp (the ramp slots,
// the accent fills and the accent text — and in the dark palette the disabled accent fill).
Palette build_palette(bool dark, std::span<const Rgba, 7> ramp = ACCENT_RAMP);

}  // namespace kestrune::ui
