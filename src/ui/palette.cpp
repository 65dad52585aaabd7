// Building the light and dark palettes from their colour ramps.
#include "ui/palette.hpp"

namespace kestrune::ui {
namespace {

using Slots = std::array<Rgba, kPaletteSlots>;

// Slots 0-6, 31-33 and 35 are overwritten from the ramp; their entries here only keep the tables
// readable slot by slot.
constexpr Slots kLight = {
    rgba_hex(0x0a84ff),        rgba_hex(0x3395ff), rgba_hex(0x0a84ff), rgba_hex(0xa3d1ff),  // 0-3 accent ramp
    rgba_hex(0x007aff),        rgba_hex(0x0066d6), rgba_hex(0x004fa3),                      // 4-6
    rgba_hex(0xfbfbfb),         // 7 window background, the clear colour
    rgba_hex(0xfbfbfb),         // 8 second background
    rgba_hex(0x000000, 0.06f),  // 9 faint tint
    rgba_hex(0xf0eff0),         // 10 sidebar and inset panes
    rgba_hex(0xf2f2f2),         // 11 card fill
    rgba_hex(0x000000, 0.06f),  // 12 surface edge
    rgba_hex(0xffffff),         // 13 popover and tooltip fill
    rgba_hex(0x000000, 0.1f),   // 14 popover and tooltip edge
    rgba_hex(0x000000, 0.2f),   // 15 dialog backdrop
    rgba_hex(0x000000, 0.85f),  // 16 primary text
    rgba_hex(0x000000, 0.58f),  // 17 secondary text: 4.5:1 on every surface and selected row
    rgba_hex(0x000000, 0.43f),  // 18 tertiary text: hints and footers, 3:1 on every surface
    rgba_hex(0x000000, 0.25f),  // 19 disabled text
    rgba_hex(0x000000, 0.06f),  // 20 icon-button hover fill
    rgba_hex(0x000000, 0.1f),   // 21 icon-button pressed fill
    rgba_hex(0x000000, 0.05f),  // 22 neutral control fill
    rgba_hex(0x000000, 0.08f),  // 23 ... hovered
    rgba_hex(0x000000, 0.12f),  // 24 ... pressed
    rgba_hex(0x000000, 0.03f),  // 25 ... disabled
    rgba_hex(0x000000, 0.0f),   // 26 neutral control border
    rgba_hex(0x000000, 0.0f),   // 27 transparent
    rgba_hex(0x000000, 0.26f),  // 28 control outline
    rgba_hex(0xffffff),         // 29 text field fill, focused
    rgba_hex(0x000000, 0.1f),   // 30 separator lines
    rgba_hex(0x007aff),         // 31 accent fill
    rgba_hex(0x1283ff),         // 32 accent fill, hovered
    rgba_hex(0x0066d6),         // 33 accent fill, pressed
    rgba_hex(0x000000, 0.1f),   // 34 accent fill, disabled
    rgba_hex(0x007aff),         // 35 accent text
    rgba_hex(0xffffff),         // 36 text on accent
    rgba_hex(0xffffff, 0.85f),  // 37 text on accent, pressed
    rgba_hex(0x000000, 0.45f),  // 38 chart marks and grid
    rgba_hex(0x1b6e31),         // 39 success text: 4.5:1 on its own tint over a card and on a selected row
    rgba_hex(0x984a00),         // 40 warning text: 4.5:1 on a selected row too
    rgba_hex(0xc20013),         // 41 error text: 4.5:1 on a selected row too (in dark as well)
    rgba_hex(0x34c759),         // 42 success fill
    rgba_hex(0xff9500),         // 43 warning fill
    rgba_hex(0xff3b30),         // 44 error fill
    rgba_hex(0x000000, 0.08f),  // 45 progress track
    rgba_hex(0x000000, 0.14f),  // 46 shadow
    rgba_hex(0xe9e9ea),         // 47 text field fill, idle
    rgba_hex(0x000000, 0.03f),  // 48 overlay shade
    rgba_hex(0x000000, 0.09f),  // 49 switch track, off
    rgba_hex(0xffffff),         // 50 switch knob
    rgba_hex(0xffffff),         // 51 white surface
    rgba_hex(0xeaeaea),         // 52 hover-fill base
    rgba_hex(0x000000, 0.06f),  // 53 faint tint
    rgba_hex(0xdcdcdd),         // 54 list row hover
    rgba_hex(0xf4f4f5),         // 55 table surface
    rgba_hex(0xf7f7f7),         // 56 pane surface
    rgba_hex(0xdcdcdc),         // 57 selected table row
};

constexpr Slots kDark = {
    rgba_hex(0x0a84ff),        rgba_hex(0x3395ff), rgba_hex(0x0a84ff), rgba_hex(0xa3d1ff),  // 0-3 accent ramp
    rgba_hex(0x007aff),        rgba_hex(0x0066d6), rgba_hex(0x004fa3),                      // 4-6
    rgba_hex(0x201f20),                                                                     // 7
    rgba_hex(0x201f20),                                                                     // 8
    rgba_hex(0xffffff, 0.08f),                                                              // 9
    rgba_hex(0x272628),                                                                     // 10
    rgba_hex(0x3a393a),                                                                     // 11
    rgba_hex(0xffffff, 0.1f),                                                               // 12
    rgba_hex(0x323132),                                                                     // 13
    rgba_hex(0xffffff, 0.12f),                                                              // 14
    rgba_hex(0x000000, 0.45f),                                                              // 15
    rgba_hex(0xffffff, 0.85f),                                                              // 16
    rgba_hex(0xffffff, 0.6f),                                                               // 17
    rgba_hex(0xffffff, 0.37f),                                                              // 18
    rgba_hex(0xffffff, 0.25f),                                                              // 19
    rgba_hex(0xffffff, 0.1f),                                                               // 20
    rgba_hex(0xffffff, 0.06f),                                                              // 21
    rgba_hex(0xffffff, 0.06f),                                                              // 22
    rgba_hex(0xffffff, 0.1f),                                                               // 23
    rgba_hex(0xffffff, 0.12f),                                                              // 24
    rgba_hex(0xffffff, 0.03f),                                                              // 25
    rgba_hex(0xffffff, 0.0f),                                                               // 26
    rgba_hex(0xffffff, 0.0f),                                                               // 27
    rgba_hex(0xffffff, 0.32f),                                                              // 28
    rgba_hex(0x403f40),                                                                     // 29
    rgba_hex(0xffffff, 0.1f),                                                               // 30
    rgba_hex(0x0a84ff),                                                                     // 31
    rgba_hex(0x3395ff),                                                                     // 32
    rgba_hex(0x0066d6),                                                                     // 33
    rgba_hex(0xffffff, 0.12f),                                                              // 34
    rgba_hex(0x0a84ff),                                                                     // 35
    rgba_hex(0xffffff),                                                                     // 36
    rgba_hex(0xffffff, 0.8f),                                                               // 37
    rgba_hex(0xffffff, 0.4f),                                                               // 38
    rgba_hex(0x30d158),                                                                     // 39
    rgba_hex(0xff9f0a),                                                                     // 40
    rgba_hex(0xff9a94),                                                                     // 41
    rgba_hex(0x30d158),                                                                     // 42
    rgba_hex(0xff9f0a),                                                                     // 43
    rgba_hex(0xff453a),                                                                     // 44
    rgba_hex(0xffffff, 0.08f),                                                              // 45
    rgba_hex(0x000000, 0.6f),                                                               // 46
    rgba_hex(0x403f40),                                                                     // 47
    rgba_hex(0x000000, 0.15f),                                                              // 48
    rgba_hex(0xffffff, 0.16f),                                                              // 49
    rgba_hex(0xffffff),                                                                     // 50
    rgba_hex(0xffffff, 0.14f),                                                              // 51
    rgba_hex(0x403f40),                                                                     // 52
    rgba_hex(0xffffff, 0.08f),                                                              // 53
    rgba_hex(0x454446),                                                                     // 54
    rgba_hex(0x2b2a2b),                                                                     // 55
    rgba_hex(0x282829),                                                                     // 56
    rgba_hex(0x464646),                                                                     // 57
};

// a + t (b - a), channel by channel.
Rgba mix(const Rgba& a, const Rgba& b, float t) {
    return {a.r + t * (b.r - a.r), a.g + t * (b.g - a.g), a.b + t * (b.b - a.b), a.a + t * (b.a - a.a)};
}

}  // namespace

Palette build_palette(bool dark, std::span<const Rgba, 7> ramp) {
    Palette p;
    p.colours = dark ? kDark : kLight;
    for (std::size_t i = 0; i < ramp.size(); ++i) p.colours[i] = ramp[i];
    p[Slot::accent_fill_pressed] = ramp[5];
    if (dark) {
        p[Slot::accent_fill] = ramp[0];
        p[Slot::accent_fill_hovered] = ramp[1];
        // Lifted toward the pale blue, so links read at 4.5:1 on cards as well.
        p[Slot::accent_text] = mix(ramp[2], ramp[3], 0.45f);
        p[Slot::accent_fill_disabled] = rgba_hex(0xffffff, 0.12f);
    } else {
        p[Slot::accent_fill] = ramp[4];
        // A little of the lighter blue, so the hovered fill reads lighter than the resting one.
        p[Slot::accent_fill_hovered] = mix(ramp[4], ramp[1], 0.35f);
        // Deepened toward the darkest blue, so links read at 4.5:1 on every light surface.
        p[Slot::accent_text] = mix(ramp[4], ramp[6], 0.4f);
    }
    p.dark = dark ? 1 : 0;
    return p;
}

}  // namespace kestrune::ui
