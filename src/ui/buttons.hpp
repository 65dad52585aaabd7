#pragma once
// The toolkit's clickable controls: the three fills they share, an icon button, accent (primary)
// and neutral (secondary) pill buttons, a dropdown button, a text link, a switch, a radio option
// and a check box.
//
// Each is called every frame with the current state, draws itself into the frame's draw list and
// records its hit region last (none while disabled). None changes state or reports a click: the
// controller acts on the recorded id when a press and a release land on the same region. Every
// motion (hover fade, press spring, knob travel, check) is an animation keyed by its name and the
// control's id, so a control keeps no state of its own. Colours are slots of the frame's palette;
// labels are measured with its text measurer.
#include <string_view>

#include "ui/frame_context.hpp"
#include "ui/icons.hpp"

namespace kestrune::ui {

// The hover fade every control shares, keyed by its id: toward 1 while `hovered`, toward 0 after,
// over 0.12 s, easing out.
float hover_fade(Ui& ui, const WidgetId& id, bool hovered);

// ---- Fills ----

// The top bar's look for fields and controls: the hover-fill base turning to the hover grey as `amount` goes
// from 0 to 1, with a surface edge at strength 0.8.
void draw_hover_fill(Ui& ui, const RectF& rect, float radius, float amount);

// The accent fill: `accent_fill` turning to `accent_fill_hovered` with `hover`, `accent_fill_pressed`
// pressed, `accent_fill_disabled` disabled.
void accent_fill(Ui& ui, const RectF& rect, float radius, float hover, bool pressed, bool enabled);

// The neutral fill: `control_fill` turning to `control_fill_hovered` with `hover`,
// `control_fill_pressed` pressed, `control_fill_disabled` disabled, outlined in `control_border`
// (transparent in both palettes).
void neutral_fill(Ui& ui, const RectF& rect, float radius, float hover, bool pressed, bool enabled);

// ---- Buttons ----

// A round (when nearly square) or rounded background that grows in with the hover, the icon at 1.2 x
// `icon_size`, and a press that shrinks the whole button to 90 %. An empty tooltip records none.
void icon_button(Ui& ui, const RectF& rect, const WidgetId& id, Icon icon, float icon_size,
                 std::string_view tooltip);

// Pills (radius half the shorter side) with a centred 13-DIP label that shrink to 97 % while
// pressed. Disabled, they record no region and keep their press spring at rest.
void accent_button(Ui& ui, const RectF& rect, const WidgetId& id, std::string_view label, bool enabled);
void neutral_button(Ui& ui, const RectF& rect, const WidgetId& id, std::string_view label, bool enabled);

// A neutral pill with its label at the left and a chevron at the right that sinks 2 DIPs on hover.
// What its click opens is the controller's business.
void dropdown_button(Ui& ui, const RectF& rect, const WidgetId& id, std::string_view label);

// A link in the accent text colour starting at x on the line whose vertical centre is y, underlined
// while hovered, with a hand cursor. Returns the label's width.
float text_link(Ui& ui, float x, float y, const WidgetId& id, std::string_view label, const TextStyle& style);

// ---- Toggles ----

// A 46 x 26 switch centred in `rect`. Its knob travels on a spring (overshooting its end), stretches
// while pressed and in mid-travel; the on-track fades in behind it. Disabled: drawn at 0.45
// opacity with no region.
void toggle_switch(Ui& ui, const RectF& rect, const WidgetId& id, bool on, bool enabled);

// A 20-DIP round option whose left edge is x on a 24-DIP row centred at cy, its label 28 DIPs right.
void radio_option(Ui& ui, float x, float cy, const WidgetId& id, bool selected, std::string_view label);

// A 20-DIP box (radius 6) whose left edge is x on a 24-DIP row centred at cy, its label 28 DIPs
// right; the check scales in on a spring while the outline fades out. Disabled: no region.
void check_box(Ui& ui, float x, float cy, const WidgetId& id, bool checked, std::string_view label,
               bool enabled);

}  // namespace kestrune::ui
