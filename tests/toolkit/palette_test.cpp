#include "ui/palette.hpp"

#include <gtest/gtest.h>

#include "ui/surfaces.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace kestrune::ui {
namespace {

void expect_colour(const Rgba& got, const Rgba& want, float tolerance = 1e-6f) {
    EXPECT_NEAR(got.r, want.r, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.b, want.b, tolerance);
    EXPECT_NEAR(got.a, want.a, tolerance);
}

TEST(Palette, ThemeInvariantsHoldInBothPalettes) {
    const Palette light = build_palette(false);
    const Palette dark = build_palette(true);
    EXPECT_EQ(light.dark, 0);
    EXPECT_EQ(dark.dark, 1);
    for (const Palette* p : {&light, &dark}) {
        SCOPED_TRACE(p->dark ? "dark" : "light");
        // The transparent slots draw nothing whatever widget uses them.
        EXPECT_EQ((*p).colours[26].a, 0.0f);
        EXPECT_EQ((*p).colours[27].a, 0.0f);
        EXPECT_EQ((*p).colours[7], (*p).colours[8]);
        EXPECT_EQ((*p).colours[36], rgba_hex(0xffffff));
        EXPECT_EQ((*p).colours[50], rgba_hex(0xffffff));
        for (std::size_t i = 0; i < kPaletteSlots; ++i) {
            EXPECT_GE((*p).colours[i].a, 0.0f) << "slot " << i;
            EXPECT_LE((*p).colours[i].a, 1.0f) << "slot " << i;
        }
    }
    // The accent ramp and the pressed accent are the same in both themes.
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 33})
        EXPECT_EQ(light.colours[i], dark.colours[i]) << "slot " << i;
    EXPECT_NE(light.colours[7], dark.colours[7]);
}

TEST(Palette, ClearColoursAreTheWindowBackgrounds) {
    expect_colour(build_palette(false).colours[7], {251 / 255.0f, 251 / 255.0f, 251 / 255.0f, 1});
    expect_colour(build_palette(true).colours[7], {32 / 255.0f, 31 / 255.0f, 32 / 255.0f, 1});
}

TEST(Palette, LightHoveredAccentLiesBetweenRampFourAndOne) {
    // 35 % of the way from #007aff toward #3395ff.
    expect_colour(build_palette(false).colours[32], {0.07f, 0.515490f, 1.0f, 1.0f}, 1e-6f);
}

TEST(Palette, AccentSlotsFollowTheRampTheyAreGiven) {
    std::array<Rgba, 7> ramp{};
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = {0.1f * static_cast<float>(i), 0.5f, 0.0f, 1.0f};

    const Palette light = build_palette(false, ramp);
    const Palette dark = build_palette(true, ramp);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        EXPECT_EQ(light.colours[i], ramp[i]);
        EXPECT_EQ(dark.colours[i], ramp[i]);
    }
    EXPECT_EQ(light.colours[33], ramp[5]);
    EXPECT_EQ(dark.colours[33], ramp[5]);

    EXPECT_EQ(light.colours[31], ramp[4]);
    expect_colour(light.colours[35], {0.4f + 0.4f * (0.6f - 0.4f), 0.5f, 0.0f, 1.0f});
    expect_colour(light.colours[32], {0.4f + 0.35f * (0.1f - 0.4f), 0.5f, 0.0f, 1.0f});

    EXPECT_EQ(dark.colours[31], ramp[0]);
    EXPECT_EQ(dark.colours[32], ramp[1]);
    expect_colour(dark.colours[35], {0.2f + 0.45f * (0.3f - 0.2f), 0.5f, 0.0f, 1.0f});
    EXPECT_EQ(dark.colours[34], rgba_hex(0xffffff, 0.12f));
}

TEST(Palette, ConstantSlotsComeFromTheirTheme) {
    struct Case {
        const char* name;
        bool dark;
        std::size_t slot;
        Rgba want;
    };
    const Case cases[] = {
        {"primary text is dark ink on light", false, 16, rgba_hex(0x000000, 0.85f)},
        {"primary text is light ink on dark", true, 16, rgba_hex(0xffffff, 0.85f)},
        {"light accent disabled stays a black tint", false, 34, rgba_hex(0x000000, 0.1f)},
        {"dark shadow is much denser", true, 46, rgba_hex(0x000000, 0.6f)},
        {"dark white surface is translucent", true, 51, rgba_hex(0xffffff, 0.14f)},
        {"last slot, light", false, 57, rgba_hex(0xdcdcdc)},
        {"last slot, dark", true, 57, rgba_hex(0x464646)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_palette(c.dark).colours[c.slot], c.want);
    }
}

// WCAG's relative luminance of an opaque colour.
double luminance(const Rgba& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

Rgba over(const Rgba& top, const Rgba& below) {
    const float a = top.a;
    return {top.r * a + below.r * (1 - a), top.g * a + below.g * (1 - a), top.b * a + below.b * (1 - a), 1};
}

double contrast(const Rgba& a, const Rgba& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every text role against every surface it is drawn on, in both themes: body text at least 4.5:1,
// hints, footers, captions and chart labels at least 3:1 (WCAG's levels). Translucent surfaces and
// inks are laid over the window's background as the renderer lays them.
TEST(Palette, EveryTextRoleReadsOnItsSurfaces) {
    const Slot surfaces[] = {Slot::window_background, Slot::pane_background, Slot::card_fill,
                             Slot::popover_fill,      Slot::table_surface,   Slot::pane_surface};
    struct Role {
        const char* name;
        Slot ink;
        double least;
    };
    const Role roles[] = {
        {"primary", Slot::primary_text, 4.5},        {"secondary", Slot::secondary_text, 4.5},
        {"tertiary (hints, footers)", Slot::tertiary_text, 3.0},
        {"links", Slot::accent_text, 4.5},           {"captions and chart labels", Slot::chart_marks, 3.0},
        {"success", Slot::success_text, 4.5},        {"warning", Slot::warning_text, 4.5},
        {"error", Slot::error_text, 4.5},
    };
    for (const bool dark : {false, true}) {
        const Palette p = build_palette(dark);
        const Rgba window = p[Slot::window_background];
        for (const Role& role : roles) {
            for (const Slot surface : surfaces) {
                const Rgba below = over(p[surface], window);
                const double ratio = contrast(over(p[role.ink], below), below);
                EXPECT_GE(ratio, role.least) << (dark ? "dark " : "light ") << role.name << " on slot "
                                             << static_cast<int>(surface);
            }
        }
        // White text on the accent fill (buttons, solid badges) is body text too.
        EXPECT_GE(contrast(p[Slot::on_accent], p[Slot::accent_fill]), 3.0) << (dark ? "dark" : "light");
    }
}

// Text on the fills laid over a surface: a selected row's second line, the delivery verdict on its
// own tint, the tempo choices not taken on their track. Body text, 4.5:1 in both themes.
TEST(Palette, TextOnSelectedRowsPillsAndChoicesReads) {
    struct Layer {
        Slot slot;
        float alpha;  // multiplies the slot's own
    };
    struct Case {
        const char* name;
        Slot ink;
        std::vector<Layer> below;  // from the bottom up
    };
    const Case cases[] = {
        {"secondary on the selected sidebar row", Slot::secondary_text,
         {{Slot::pane_background, 1}, {Slot::list_row_hover, 1}}},
        {"secondary on the selected table row", Slot::secondary_text,
         {{Slot::table_surface, 1}, {Slot::selected_table_row, 1}}},
        {"the Passes pill", Slot::success_text, {{Slot::card_fill, 1}, {Slot::success_text, 0.13f}}},
        {"a tempo choice not taken", Slot::secondary_text,
         {{Slot::card_fill, 1}, {Slot::primary_text, 0.06f}}},
    };
    for (const bool dark : {false, true}) {
        const Palette p = build_palette(dark);
        for (const Case& c : cases) {
            Rgba below = p[Slot::window_background];
            for (const Layer& layer : c.below) {
                Rgba fill = p[layer.slot];
                fill.a *= layer.alpha;
                below = over(fill, below);
            }
            EXPECT_GE(contrast(over(p[c.ink], below), below), 4.5) << (dark ? "dark " : "light ") << c.name;
        }
    }
}

// The small texts of a file's row and of the key's card: the Camelot pill (code, and the captions of
// the mixing pills), the delivery verdict, a true peak over the ceiling, and the true-peak card's
// pill. Body text, 4.5:1, on every row they sit on: plain, alternate, hovered and selected.
TEST(Palette, PillsAndVerdictsReadOnEveryRowTheySitOn) {
    struct Layer {
        Slot slot;
        float alpha;  // multiplies the slot's own
    };
    struct Surface {
        const char* name;
        std::vector<Layer> layers;  // over the window's background, from the bottom up
    };
    const Surface rows[] = {
        {"table row", {}},
        {"alternate table row", {{Slot::table_surface, 1}}},
        {"hovered table row", {{Slot::primary_text, 0.04f}}},
        {"hovered alternate table row", {{Slot::table_surface, 1}, {Slot::primary_text, 0.04f}}},
        {"selected table row", {{Slot::selected_table_row, 1}}},
        {"selected alternate table row", {{Slot::table_surface, 1}, {Slot::selected_table_row, 1}}},
        {"sidebar row", {{Slot::pane_background, 1}}},
        {"hovered sidebar row", {{Slot::pane_background, 1}, {Slot::primary_text, 0.05f}}},
        {"selected sidebar row", {{Slot::pane_background, 1}, {Slot::list_row_hover, 1}}},
    };
    const Surface card = {"card", {{Slot::card_fill, 1}}};
    for (const bool dark : {false, true}) {
        const Palette p = build_palette(dark);
        const auto lay = [&](const Surface& surface) {
            Rgba below = p[Slot::window_background];
            for (const Layer& layer : surface.layers) {
                Rgba fill = p[layer.slot];
                fill.a *= layer.alpha;
                below = over(fill, below);
            }
            return below;
        };
        const auto expect_reads = [&](const Rgba& ink, const Rgba& fill, const Surface& surface, const char* what) {
            const Rgba below = over(fill, lay(surface));
            EXPECT_GE(contrast(over(ink, below), below), 4.5)
                << (dark ? "dark " : "light ") << what << " on a " << surface.name;
        };
        const BadgeColours pill = badge_colours(p, false);
        const Rgba none{0, 0, 0, 0};
        for (const Surface& row : rows) {
            expect_reads(pill.code, pill.fill, row, "Camelot code");
            if (std::string_view(row.name).find("table") == std::string_view::npos) continue;
            expect_reads(p[Slot::success_text], none, row, "\"Passes\"");
            expect_reads(p[Slot::warning_text], none, row, "issue count");
            expect_reads(p[Slot::error_text], none, row, "true peak over the ceiling");
        }
        expect_reads(pill.code, pill.fill, card, "Camelot code");
        expect_reads(pill.caption, pill.fill, card, "mixing pill's caption");
        for (const Slot verdict : {Slot::error_text, Slot::warning_text}) {
            Rgba tint = p[verdict];
            tint.a = dark ? 0.1f : 0.12f;
            expect_reads(p[verdict], tint, card, "true-peak pill");
        }
        const BadgeColours solid = badge_colours(p, true);
        expect_reads(solid.code, solid.fill, card, "solid pill's code");
        expect_reads(solid.caption, solid.fill, card, "solid pill's caption");
    }
}

}  // namespace
}  // namespace kestrune::ui
