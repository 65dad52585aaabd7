// The toolkit's clickable controls, drawn and recorded each frame.
#include "ui/buttons.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

#include "ui/animation.hpp"
#include "ui/surfaces.hpp"
#include "ui/widget_draw.hpp"

namespace kestrune::ui {
namespace {

// Common motions: a hover fades in over 0.12 s; a press is a spring of 0.3 s with bounce 0.4.
constexpr float kHoverFade_s = 0.12f;
constexpr float kPressSpring_s = 0.3f;
constexpr float kPressBounce = 0.4f;
// The text size of every label built by label_style below, so pill, dropdown, radio and check-box
// labels all share it.
constexpr float kLabelSize = 13;

// The hover grey the top bar's fills turn to (#e2e2e2 light, #4a494a dark).
constexpr Rgba kHoverGreyLight{0.886275f, 0.886275f, 0.886275f, 1};
constexpr Rgba kHoverGreyDark{0.290196f, 0.286275f, 0.290196f, 1};

// Every animated control reaches its store through here, so all motions of a frame land in the one
// store that Ui points at; the assert checks this only in builds without NDEBUG.
AnimationStore& store_of(Ui& ui) {
    assert(ui.animations && "a frame that animates borrows the App's animation store");
    return *ui.animations;
}

TextMeasure& measure_of(Ui& ui) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    return *ui.text_measure;
}

// Animates toward 1 while `on` holds, else toward 0, with no delay, under an id made from `name`
// and the widget, so one widget can run several independent springs. The spring can pass its ends,
// so callers clamp the result where the value must stay within 0..1.
float spring_anim(Ui& ui, std::string_view name, const WidgetId& id, bool on, float duration_s,
                  float bounce) {
    return animate(store_of(ui), widget_anim_id(name, id), on ? 1.0f : 0.0f, duration_s, 0, Curve::spring,
                   bounce);
}

// The hover and press state of a control at the start of its frame; a disabled control is neither.
struct Interaction {
    // The hover fade, from 0 (not hovered) to 1 (fully hovered).
    float hov = 0;
    bool pressed = false;
};
// A disabled control never asks hover_fade, so its hover id goes unused and the store drops it at
// frame end; when the control is enabled again, the hover starts afresh and shows its target at
// once.
Interaction interaction(Ui& ui, const WidgetId& id, bool enabled) {
    if (!enabled) return {};
    return {hover_fade(ui, id, is_hovered(ui, id)), is_pressed(ui, id)};
}

// Weight 1 is used only for accent pill labels; every other label passes 0.
constexpr TextStyle label_style(std::uint8_t weight) {
    return TextStyle{.size = kLabelSize,
                     .letter_spacing = 0,
                     .weight = weight,
                     .family = FontFamily::text,
                     .tabular = false};
}

// The resting neutral control fill turning to its hovered slot, or the pressed slot.
Rgba neutral_control_colour(const Palette& pal, float hov, bool pressed) {
    // Pressed wins over any hover. The hover amount is clamped to 0..1 before mixing the resting
    // and hovered slots.
    return pressed ? pal[Slot::control_fill_pressed]
                   : mix_rgba(pal[Slot::control_fill], pal[Slot::control_fill_hovered], clamp01(hov));
}

// A colour at its own alpha times `factor`, capped at 1 (a negative factor counts as 0).
Rgba scaled_alpha(const Rgba& c, float factor) {
    // For example, alpha 0.5 with factor 1.35 gives 0.675, factor 3 gives 1, and factor -0.2 gives
    // 0.
    return with_alpha(c, std::min(c.a * std::max(factor, 0.0f), 1.0f));
}

// For example, centre (10, 10) and size 18 × 18 give the rect {1, 1, 18, 18}.
RectF centred_rect(float cx, float cy, float w, float h) { return {cx - w / 2, cy - h / 2, w, h}; }

// Steps shared by the pill buttons: interaction, the press spring's scale layer and the fill.
// Returns the interaction; the caller draws the label and closes the layer.
Interaction open_pill(Ui& ui, const RectF& rect, const WidgetId& id, bool enabled, bool accent) {
    const Interaction in = interaction(ui, id, enabled);
    const float p = spring_anim(ui, "press-spring", id, in.pressed, kPressSpring_s, kPressBounce);
    // The scale layer is pushed before the fill, so the fill and the caller's label shrink
    // together, by up to 3% about the centre while the press spring is at 1.
    push_scale(ui, 1 - 0.03f * p, rect.x + rect.w / 2, rect.y + rect.h / 2);
    // Half the shorter side gives rounded ends: a 120 × 32 pill gets radius 16.
    const float radius = std::min(rect.w, rect.h) / 2;
    if (accent) {
        accent_fill(ui, rect, radius, in.hov, in.pressed, enabled);
    } else {
        neutral_fill(ui, rect, radius, in.hov, in.pressed, enabled);
    }
    return in;
}

void pill_button(Ui& ui, const RectF& rect, const WidgetId& id, std::string_view label, bool enabled,
                 bool accent) {
    const Interaction in = open_pill(ui, rect, id, enabled, accent);
    const Palette& pal = ui.palette;
    Rgba colour;
    if (!enabled) {
        colour = pal[Slot::disabled_text];
    } else if (accent) {
        colour = in.pressed ? pal[Slot::on_accent_pressed] : pal[Slot::on_accent];
    } else {
        colour = in.pressed ? pal[Slot::secondary_text] : pal[Slot::primary_text];
    }
    record_label(ui, rect, label, label_style(accent ? 1 : 0), colour, TextAlign::centre);
    // Closes the scale layer opened in open_pill; it must come after the label so the label
    // shrinks with the fill.
    pop_layer(ui);
    // A disabled pill records no hit region.
    if (enabled) add_hit_region(ui, rect, id, CursorShape::Arrow);
}

// The label beside a radio option or check box, in a 20-DIP box 28 DIPs right of x.
void row_label(Ui& ui, float x, float cy, float width, std::string_view label, const Rgba& colour) {
    // The label box is 4 DIPs wider than the measured text, centred on cy.
    record_label(ui, {x + 28, cy - 10, width + 4, 20}, label, label_style(0), colour, TextAlign::start);
}

}  // namespace

float hover_fade(Ui& ui, const WidgetId& id, bool hovered) {
    // An ease_out tween of 0.12 s under the widget's "hover" id, toward 1 while hovered and toward
    // 0 otherwise.
    return animate(store_of(ui), widget_anim_id("hover", id), hovered ? 1.0f : 0.0f, kHoverFade_s, 0,
                   Curve::ease_out);
}

void draw_hover_fill(Ui& ui, const RectF& rect, float radius, float amount) {
    const float t = clamp01(amount);
    const Rgba& base = ui.palette[Slot::hover_fill_base];
    const Rgba grey = ui.palette.dark ? kHoverGreyDark : kHoverGreyLight;
    // The alpha rises from the base alpha to 1 as t goes 0 → 1; for example, base alpha 0.2 at t =
    // 0.5 gives 0.6. The colour moves from the base toward the palette's hover grey at the same
    // rate.
    const float alpha = base.a + (1 - base.a) * t;
    fill_rect(ui, rect, radius, with_alpha(mix_rgba(base, grey, t), alpha));
    draw_surface_edge(ui, rect, radius, 0.8f);
}

void accent_fill(Ui& ui, const RectF& rect, float radius, float hover, bool pressed, bool enabled) {
    const Palette& pal = ui.palette;
    // Precedence: disabled, then pressed, then the hover mix.
    const Rgba colour =
        !enabled  ? pal[Slot::accent_fill_disabled]
        : pressed ? pal[Slot::accent_fill_pressed]
                  : mix_rgba(pal[Slot::accent_fill], pal[Slot::accent_fill_hovered], clamp01(hover));
    fill_rect(ui, rect, radius, colour);
}

void neutral_fill(Ui& ui, const RectF& rect, float radius, float hover, bool pressed, bool enabled) {
    const Palette& pal = ui.palette;
    const Rgba& border = pal[Slot::control_border];
    const InsetRect in = inset_half(rect, radius);
    if (enabled) {
        fill_rect(ui, rect, radius, neutral_control_colour(pal, hover, pressed));
        stroke_rect(ui, in.rect, in.radius, 1, border);
    } else {
        fill_rect(ui, rect, radius, pal[Slot::control_fill_disabled]);
        // A disabled border keeps 60% of its own alpha.
        stroke_rect(ui, in.rect, in.radius, 1, with_alpha(border, 0.6f * border.a));
    }
}

void icon_button(Ui& ui, const RectF& rect, const WidgetId& id, Icon icon, float icon_size,
                 std::string_view tooltip) {
    // An icon button is always enabled, so its hover and press are always read.
    const Interaction in = interaction(ui, id, true);
    const float p = spring_anim(ui, "icon-press", id, in.pressed, kPressSpring_s, kPressBounce);
    const float cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2;
    // The whole button shrinks by up to 10% about its centre while the press spring is at 1.
    push_scale(ui, 1 - 0.1f * p, cx, cy);

    // Nearly square buttons are round; the background grows into place as the hover fades in.
    const bool round = std::abs(rect.w - rect.h) <= 8;
    const float shorter = std::min(rect.w, rect.h);
    const float bw = round ? shorter - 2 : rect.w;
    const float bh = round ? shorter - 2 : rect.h;
    const float radius = round ? bh / 2 : std::min(shorter / 2, 12.0f);
    // The background grows from 84% of its size at rest to full size at full hover, and is full
    // size while pressed.
    const float k = in.pressed ? 1 : 0.84f + 0.16f * in.hov;
    const Palette& pal = ui.palette;
    const Rgba background =
        in.pressed ? pal[Slot::icon_pressed_fill] : scaled_alpha(pal[Slot::icon_hover_fill], in.hov);
    fill_rect(ui, centred_rect(cx, cy, bw * k, bh * k), radius * k, background);

    const Rgba ink =
        mix_rgba(pal[Slot::secondary_text], pal[Slot::primary_text], clamp01(std::max(p, in.hov)));
    draw_icon(ui.draw_list, rect, icon, 1.2f * icon_size, ink, false);
    pop_layer(ui);
    // The hit region is recorded after the layer is popped and uses the unscaled rect; an empty
    // tooltip passes no tooltip at all.
    add_hit_region(ui, rect, id, CursorShape::Arrow,
                   tooltip.empty() ? std::nullopt : std::optional<std::string>(tooltip));
}

void accent_button(Ui& ui, const RectF& rect, const WidgetId& id, std::string_view label, bool enabled) {
    pill_button(ui, rect, id, label, enabled, true);
}

void neutral_button(Ui& ui, const RectF& rect, const WidgetId& id, std::string_view label, bool enabled) {
    pill_button(ui, rect, id, label, enabled, false);
}

void dropdown_button(Ui& ui, const RectF& rect, const WidgetId& id, std::string_view label) {
    const Interaction in = open_pill(ui, rect, id, true, false);
    const Palette& pal = ui.palette;
    // The label starts 15 DIPs in, and its width is cut by 49 to leave room for the chevron, whose
    // 24-wide box starts 36 DIPs from the right edge; very narrow buttons get a width of 0.
    record_label(ui, {rect.x + 15, rect.y, std::max(rect.w - 49, 0.0f), rect.h}, label, label_style(0),
                 pal[Slot::primary_text], TextAlign::start);
    // The chevron sinks by up to 2 DIPs as the hover fades in.
    draw_icon(ui.draw_list, {rect.x + rect.w - 36, rect.y + 2 * in.hov, 24, rect.h}, Icon::chevron_down,
              14.5f, mix_rgba(pal[Slot::secondary_text], pal[Slot::primary_text], clamp01(in.hov)), false);
    pop_layer(ui);
    add_hit_region(ui, rect, id, CursorShape::Arrow);
}

// Nothing here animates: colour changes take effect on the frame the hover or press changes. `y`
// is the text's vertical centre, and the returned width lets the caller lay out what follows.
float text_link(Ui& ui, float x, float y, const WidgetId& id, std::string_view label,
                const TextStyle& style) {
    TextMeasure& measure = measure_of(ui);
    const float width = measure.text_width(label, style);
    const float lh = measure.line_height(style);
    const bool hovered = is_hovered(ui, id);
    const bool pressed = is_pressed(ui, id);
    const Rgba& link = ui.palette[Slot::accent_text];
    Rgba colour = link;
    if (pressed) {
        // A pressed link keeps its colour at 70% of its alpha.
        colour = with_alpha(link, std::min(0.7f * link.a, 1.0f));
    } else if (hovered) {
        // The dark palette keeps the link colour, a quarter of the way to white.
        colour = ui.palette.dark ? Rgba{link.r + 0.25f * (1 - link.r), link.g + 0.25f * (1 - link.g),
                                        link.b + 0.25f * (1 - link.b), link.a}
                                 : ui.palette[Slot::accent_fill_hovered];
    }
    record_label(ui, {x - 1, y - lh / 2, std::max(width + 2, 0.0f), std::max(lh, 0.0f)}, label, style, colour,
                 TextAlign::centre, hovered);
    // The hit region pads the text by 2 DIPs on each side, one more than the label box.
    add_hit_region(ui, {x - 2, y - lh / 2 - 2, std::max(width + 4, 0.0f), std::max(lh + 4, 0.0f)}, id,
                   CursorShape::Hand);
    return width;
}

void toggle_switch(Ui& ui, const RectF& rect, const WidgetId& id, bool on, bool enabled) {
    constexpr float kTrackW = 46, kTrackH = 26, kTrackRadius = 13;
    // The 46 × 26 track is centred in `rect`, whatever the rect's size.
    const float tx = rect.x + rect.w / 2 - kTrackW / 2;
    const float ty = rect.y + rect.h / 2 - kTrackH / 2;
    const Interaction in = interaction(ui, id, enabled);
    AnimationStore& store = store_of(ui);
    const float q = animate(store, widget_anim_id("switch-press", id), in.pressed ? 1.0f : 0.0f, 0.18f, 0,
                            Curve::ease_out);
    const float s = spring_anim(ui, "switch", id, on, 0.42f, 0.32f);
    // A disabled switch draws under a 0.45 opacity layer, which is closed at the end of this
    // function.
    if (!enabled) push_opacity(ui, 0.45f);

    const Palette& pal = ui.palette;
    fill_rect(ui, {tx, ty, kTrackW, kTrackH}, kTrackRadius,
              scaled_alpha(pal[Slot::switch_track_off], 1 + 0.35f * in.hov));

    // The knob is 20 + hover tall; it widens by 5 while pressed and by up to 9 halfway through its
    // travel, and follows the raw spring value, so it overshoots its end.
    const float u = 20 + in.hov;
    const float t = clamp01(s);
    // Worked example: at rest off, s = 0, u = 20, v = 20 and the knob's x is tx + 3. Fully on, s =
    // 1 and x is tx + 23, so its right edge sits 3 DIPs inside the track. Halfway, t = 0.5, 4t(1 -
    // t) = 1 and v = 29, so x is tx + 3 + (40 - 29) × 0.5 = tx + 8.5.
    const float v = u + 5 * q + 9 * std::max(4 * t * (1 - t), 0.0f);
    const float inset = (kTrackH - u) / 2;
    const RectF knob{tx + inset + (kTrackW - 2 * inset - v) * s, ty + kTrackH / 2 - u / 2, v, u};

    // The on fill grows from the track's left edge to the knob's right edge under opacity t,
    // capped at the track's end so an overshooting knob does not spill it.
    if (t > 0.001f) {
        push_opacity(ui, t);
        const float on_right = std::min(knob.x + knob.w, tx + kTrackW);
        fill_rect(ui, {tx, ty, on_right - tx, kTrackH}, kTrackRadius,
                  mix_rgba(pal[Slot::accent_fill], pal[Slot::accent_fill_hovered], clamp01(in.hov)));
        pop_layer(ui);
    }
    // The shadow goes straight onto the draw list before the knob's fill, and is darker on the
    // dark palette (alpha 0.32 against 0.2).
    ui.draw_list.emplace_back(DrawCommand::Shadow{.knockout = true,
                                                  .x = knob.x,
                                                  .y = knob.y,
                                                  .w = knob.w,
                                                  .h = knob.h,
                                                  .radius = u / 2,
                                                  .dx = 0,
                                                  .dy = 1,
                                                  .spread = 0,
                                                  .blur = 3.5f,
                                                  .colour = Rgba{0, 0, 0, ui.palette.dark ? 0.32f : 0.2f}});
    fill_rect(ui, knob, u / 2, pal[Slot::switch_knob]);

    if (enabled) {
        add_hit_region(ui, rect, id, CursorShape::Arrow);
    } else {
        // Closes the opacity layer pushed for a disabled switch; an enabled switch pushed none.
        pop_layer(ui);
    }
}

void radio_option(Ui& ui, float x, float cy, const WidgetId& id, bool selected, std::string_view label) {
    const Interaction in = interaction(ui, id, true);
    const float s = spring_anim(ui, "radio", id, selected, 0.34f, 0.35f);
    const float g = clamp01(s);
    const Palette& pal = ui.palette;
    const RectF circle{x, cy - 10, 20, 20};

    fill_ellipse(ui, circle, neutral_control_colour(pal, in.hov, in.pressed));
    // The ring fades out as the option becomes selected.
    stroke_ellipse(ui, {x + 0.5f, cy - 9.5f, 19, 19}, 1,
                   scaled_alpha(pal[Slot::control_outline], (1 - g) * (0.75f + 0.25f * in.hov)));
    if (g > 0.001f) {
        push_opacity(ui, g);
        accent_fill(ui, circle, 10, in.hov, in.pressed, true);
        pop_layer(ui);
        // The radius is 3.5 while pressed, else 4 to 4.5 with hover, times the raw spring, so the
        // dot overshoots with it; the max keeps a spring dipping below 0 from giving a negative
        // radius.
        const float dot_radius = std::max((in.pressed ? 3.5f : 4 + 0.5f * in.hov) * s, 0.0f);
        fill_ellipse(ui, centred_rect(x + 10, cy, 2 * dot_radius, 2 * dot_radius), pal[Slot::on_accent]);
    }
    const float width = measure_of(ui).text_width(label, label_style(0));
    row_label(ui, x, cy, width, label, pal[Slot::primary_text]);
    // The hit region covers the 20-DIP circle, the gap and the label: the text width plus 32 wide
    // and 24 tall.
    add_hit_region(ui, {x, cy - 12, width + 32, 24}, id, CursorShape::Arrow);
}

void check_box(Ui& ui, float x, float cy, const WidgetId& id, bool checked, std::string_view label,
               bool enabled) {
    const Interaction in = interaction(ui, id, enabled);
    const float c = spring_anim(ui, "check", id, checked, 0.34f, 0.4f);
    const float a = clamp01(c);
    const Palette& pal = ui.palette;
    const RectF box{x, cy - 10, 20, 20};

    fill_rect(ui, box, 6,
              enabled ? neutral_control_colour(pal, in.hov, in.pressed) : pal[Slot::control_fill_disabled]);
    // The outline returns as the check fades: its alpha follows 1 - A.
    const Rgba outline =
        enabled ? scaled_alpha(pal[Slot::control_outline], 0.75f + 0.25f * in.hov) : pal[Slot::disabled_text];
    // At a = 1 the outline is fully transparent.
    stroke_rect(ui, {x + 0.5f, cy - 9.5f, 19, 19}, 5.5f, 1, scaled_alpha(outline, 1 - a));
    if (a > 0.001f) {
        push_opacity(ui, a);
        if (enabled) {
            accent_fill(ui, box, 6, in.hov, in.pressed, enabled);
        } else {
            fill_rect(ui, box, 6, pal[Slot::accent_fill_disabled]);
        }
        pop_layer(ui);
        // The check grows from 40% to 100% about the box centre, following the raw spring so it
        // overshoots. It is outside the opacity layer, so its ink alpha is scaled by `a` directly.
        push_scale(ui, 0.4f + 0.6f * c, x + 10, cy);
        draw_icon(ui.draw_list, box, Icon::check, 14.5f,
                  scaled_alpha(pal[enabled ? Slot::on_accent : Slot::disabled_text], a), false);
        pop_layer(ui);
    }
    const float width = measure_of(ui).text_width(label, label_style(0));
    row_label(ui, x, cy, width, label, pal[enabled ? Slot::primary_text : Slot::disabled_text]);
    // A disabled check box records no hit region.
    if (enabled) add_hit_region(ui, {x, cy - 12, width + 32, 24}, id, CursorShape::Arrow);
}

}  // namespace kestrune::ui
