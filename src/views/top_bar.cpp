// The top bar. Sections: positions; the caption buttons; the toolbar group; the mode switch; the
// app-menu button and the channel badge; the bar.
#include "views/top_bar.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "model/update_channel.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/icons.hpp"
#include "ui/widget_draw.hpp"
#include "views/banners.hpp"
#include "views/paint.hpp"

namespace kestrune::views {

using ui::Curve;
using ui::Icon;
using ui::Ui;
using ui::WidgetId;
using ui::WidgetKind;

namespace {

const TextStyle kNameStyle = text_style(13, 3);
const TextStyle kSearchStyle = text_style(13, 0);
const TextStyle kBadgeStyle = text_style(9, 3, false, 0.8f);

// Slot 20 with its alpha scaled by `amount` (at least 0, the product at most 1).
Rgba hover_colour(const Ui& ui, float amount) {
    const Rgba& c = slot(ui, Slot::icon_hover_fill);
    return with_alpha(c, std::min(std::max(amount, 0.0f) * c.a, 1.0f));
}

// ---- The caption buttons ----

void caption_buttons(Ui& ui, const TopBarView& v) {
    // Three 46-DIP cells fill the last 138 DIPs of the window; each sub, 1 to 3, is also cast to
    // the CaptionKind stored with the cell in caption_regions.
    const float w = v.window_w;
    struct Button {
        std::uint8_t sub;
        float x;
        Icon icon;
    };
    const std::array<Button, 3> buttons = {{{1, w - 138, Icon::minimise},
                                            {2, w - 92, v.window_maximised ? Icon::restore : Icon::maximise},
                                            {3, w - 46, Icon::close}}};
    for (const Button& b : buttons) {
        const WidgetId id = WidgetId::with_sub(WidgetKind::WindowButton, b.sub);
        const float h = ui::hover_fade(ui, id, ui::is_hovered(ui, id));
        const bool pressed = ui::is_pressed(ui, id);
        const RectF cell{b.x, 0, 46, kTopBarHeight};
        const bool close = b.sub == 3;
        // The close cell's fill has its alpha follow the hover fade, and 0.9 while pressed; the
        // others use the pressed fill or the hover colour.
        if (close)
            fill_rect(ui, cell, 0, {0.7686f, 0.1686f, 0.1098f, pressed ? 0.9f : ui::clamp01(h)});
        else
            fill_rect(ui, cell, 0, pressed ? slot(ui, Slot::icon_pressed_fill) : hover_colour(ui, h));
        // The close icon turns white once its fade is past half or it is pressed; every other icon
        // is dimmed while the window is inactive.
        const Rgba icon = close && (h > 0.5f || pressed) ? Rgba{1, 1, 1, 1}
                          : v.window_active              ? slot(ui, Slot::primary_text)
                                                         : slot(ui, Slot::tertiary_text);
        ui::draw_icon(ui.draw_list, {b.x, 16, 46, 20}, b.icon, 12, icon, false);
        ui::add_hit_region(ui, cell, id, ui::CursorShape::Arrow);
        ui.caption_regions.push_back({cell, static_cast<ui::CaptionKind>(b.sub)});
    }
}

// ---- The toolbar group ----

void toolbar_group(Ui& ui, const TopBarView& v, float g) {
    // The 110.5-DIP pill holds three 36.5-DIP buttons starting 0.5 DIP in: button i begins at g +
    // 0.5 + 36.5·i, so the third spans g + 73.5 to g + 110.
    const RectF group{g, 8, 110.5f, 36};
    ui::draw_hover_fill(ui, group, 18, 0);
    ui::add_hit_region(ui, group, WidgetId::of(WidgetKind::Inert), ui::CursorShape::Arrow);
    struct Button {
        Icon icon;
        float size;
        bool enabled;
        std::string_view tooltip;
    };
    const std::array<Button, 3> buttons = {{
        {Icon::add, 21, true, "Add files or a folder (Ctrl+O)"},
        {Icon::tag, 19, v.any_analysed, "Write key and tempo into file names (Ctrl+Shift+T)"},
        {Icon::export_, 18, v.any_analysed, "Export: CSV to Downloads (Ctrl+Shift+E) or CSV\u2026 (Ctrl+E)"},
    }};
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const Button& b = buttons[i];
        const WidgetId id = WidgetId::with_sub(WidgetKind::TopBarButton, static_cast<std::uint8_t>(i));
        const float x = g + 0.5f + 36.5f * static_cast<float>(i);
        // A disabled button never hovers or presses, and it records no hit region, so it has no
        // tooltip.
        const bool pressed = b.enabled && ui::is_pressed(ui, id);
        const float h = ui::hover_fade(ui, id, b.enabled && ui::is_hovered(ui, id));
        // The spring drives p toward 1 while pressed, and the button shrinks by up to 8% around
        // its centre (x + 18.25, 26); pop_layer below ends this scale.
        const float p = ui::animate(*ui.animations, ui::widget_anim_id("press-spring", id),
                                    pressed ? 1.0f : 0.0f, 0.3f, 0, Curve::spring, 0.4f);
        ui::push_scale(ui, 1 - 0.08f * p, x + 18.25f, 26);
        // The round backdrop is recorded only while it is visible.
        if (h > 0.001f || pressed)
            fill_rect(ui, {x + 3.25f, 11, 30, 30}, 15,
                      pressed ? slot(ui, Slot::icon_pressed_fill) : hover_colour(ui, h));
        const RectF rect{x, 8, 36.5f, 36};
        ui::draw_icon(ui.draw_list, rect, b.icon, b.size,
                      slot(ui, b.enabled ? Slot::primary_text : Slot::disabled_text), false);
        ui::pop_layer(ui);
        if (b.enabled) ui::add_hit_region(ui, rect, id, ui::CursorShape::Arrow, std::string(b.tooltip));
    }
}

// ---- The mode switch ----

void mode_switch(Ui& ui, const TopBarView& v, float m) {
    // Two 36.75-DIP segments start at m + 4; the highlight's x is m + 4 + 36.75·k, so it slides
    // from the first segment to the second as k goes from 0 to 1.
    const RectF whole{m, 8, 81.5f, 36};
    ui::add_hit_region(ui, whole, WidgetId::of(WidgetKind::Inert), ui::CursorShape::Arrow);
    ui::draw_hover_fill(ui, whole, 18, 0);
    const bool whole_list = v.view_mode == ViewMode::WholeList;
    const float k = ui::animate(*ui.animations, ui::anim_id("mode-switch"), whole_list ? 1.0f : 0.0f, 0.3f, 0,
                                Curve::spring, 0.12f);
    fill_rect(ui, {m + 4 + 36.75f * k, 12, 36.75f, 28}, 14,
              ui.palette.dark ? Rgba{1, 1, 1, 0.1f} : Rgba{0, 0, 0, 0.07f});
    struct Segment {
        ViewMode mode;
        Icon icon;
        float size;
        std::string_view tooltip;
    };
    const std::array<Segment, 2> segments = {{
        {ViewMode::OneFile, Icon::waveform, 18, "One file (Ctrl+1 \u00B7 Ctrl+Tab switches)"},
        {ViewMode::WholeList, Icon::table, 20, "The whole list (Ctrl+2 \u00B7 Ctrl+Tab switches)"},
    }};
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        const WidgetId id = WidgetId::with_sub(WidgetKind::SetViewMode, static_cast<std::uint8_t>(i));
        const RectF rect{m + 4 + 36.75f * static_cast<float>(i), 12, 36.75f, 28};
        // Only the segment that is not current gets a hover fill, and only while there are rows.
        if (v.has_rows && s.mode != v.view_mode) {
            const float h = ui::hover_fade(ui, id, ui::is_hovered(ui, id));
            if (h > 0) fill_rect(ui, rect, 14, hover_colour(ui, 0.6f * h));
        }
        // Without rows the whole-list icon is faint and neither segment records a hit region, so
        // the switch cannot be used.
        const bool faint = s.mode == ViewMode::WholeList && !v.has_rows;
        ui::draw_icon(ui.draw_list, {rect.x + (rect.w - 24) / 2, 14, 24, 24}, s.icon, s.size,
                      slot(ui, faint ? Slot::disabled_text : Slot::primary_text), false);
        if (v.has_rows) ui::add_hit_region(ui, rect, id, ui::CursorShape::Arrow, std::string(s.tooltip));
    }
}

// ---- The app-menu button and the channel badge ----

void app_menu(Ui& ui, const TopBarView& v, float a, float limit) {
    // The button is recorded only if the name plus its 8-DIP padding on each side ends by limit;
    // the negated form also skips it when a value is NaN.
    const float n = ui.text_measure->text_width("Kestrune", kNameStyle);
    if (!(a + n + 16 <= limit)) return;
    const WidgetId id = WidgetId::with_sub(WidgetKind::TopBarButton, 3);
    const float h = ui::hover_fade(ui, id, ui::is_hovered(ui, id));
    const bool pressed = ui::is_pressed(ui, id);
    const RectF button{a - 8, 12, n + 16, 28};
    fill_rect(ui, button, 14, pressed ? slot(ui, Slot::icon_pressed_fill) : hover_colour(ui, 0.8f * h));
    ui::record_label(ui, {a, 12, n + 2, 28}, "Kestrune", kNameStyle,
                     slot(ui, v.window_active ? Slot::primary_text : Slot::tertiary_text), TextAlign::start);
    ui::add_hit_region(ui, button, id, ui::CursorShape::Arrow, "Menu (F10)");

    const std::optional<std::string> badge = views::channel_badge_text(v.channel);
    // No badge is drawn when there is no badge text, or when the channel is "beta".
    if (!badge || v.channel == "beta") return;
    const float b = ui.text_measure->text_width(*badge, kBadgeStyle) + 12;
    // The badge is added only if it also fits before limit, after a 12-DIP gap.
    if (!(a + n + 12 + b + 16 <= limit)) return;
    // An inactive window dims the badge's fill and text to 60%.
    const float f = v.window_active ? 1.0f : 0.6f;
    const RectF pill{a + n + 12, 18, b, 16};
    fill_rect(ui, pill, 8, with_alpha(slot(ui, Slot::warning_fill), std::min(0.18f * f, 1.0f)));
    ui::record_label(
        ui, pill, *badge, kBadgeStyle,
        with_alpha(slot(ui, Slot::warning_text), std::min(slot(ui, Slot::warning_text).a * f, 1.0f)),
        TextAlign::centre);
    ui::add_hit_region(ui, pill, WidgetId::of(WidgetKind::Inert), ui::CursorShape::Arrow,
                       channel_display_name(v.channel) + " \u00B7 version " + std::string(v.version_text));
}

}  // namespace

void draw_top_bar(Ui& ui, const TopBarView& v) {
    const float w = v.window_w;
    // Open is v.sw / v.tw clamped to 0..1, or 1 when tw is 0; e.g. sw 120 and tw 240 give c 0.5,
    // so the backdrop shows at half its alpha and the bottom line at a quarter.
    const float open = v.tw > 0 ? std::clamp(v.sw / v.tw, 0.0f, 1.0f) : 1.0f;
    const float c = 1 - open;
    if (c > 0.001f) {
        const Rgba& fill = slot(ui, Slot::pane_surface);
        fill_rect(ui, {0, 0, w, kTopBarHeight}, 0, with_alpha(fill, std::min(c * fill.a, 1.0f)));
        const Rgba& line = slot(ui, Slot::separator);
        fill_rect(ui, {0, 51.5f, w, 0.5f}, 0,
                  with_alpha(line, std::min(std::max(0.5f * c, 0.0f) * line.a, 1.0f)));
    }

    // Where the app menu starts: 59 when the back button is shown, otherwise max(sw + 15, x +
    // 51.5); e.g. sw 300 gives x 255.5 and a 315, and sw 0 gives x 8 and a 59.5.
    float a = 59;
    if (v.settings_open) {
        views::toolbar_icon_button(ui, {8, 8, 36, 36}, WidgetId::of(WidgetKind::CloseSubview), Icon::back, true,
                                "Back (Esc)");
    } else {
        const float x = std::max(8.0f, v.sw - 44.5f);
        views::toolbar_icon_button(ui, {x, 8, 36, 36}, WidgetId::of(WidgetKind::ToggleFileList), Icon::menu,
                                v.has_rows,
                                v.list_shown ? "Hide the file list (Ctrl+L)" : "Show the file list (Ctrl+L)");
        a = std::max(v.sw + 15, x + 51.5f);
    }

    if (v.draws_caption_buttons) caption_buttons(ui, v);
    // Outer is the right edge that the rest of the bar may use, stopping before the caption
    // buttons.
    const float outer = v.draws_caption_buttons ? w - 138 : w;

    // While settings are open, the bar holds only the back button, the app menu and the caption
    // buttons.
    if (v.settings_open) {
        app_menu(ui, v, a, outer);
        return;
    }
    const float r = outer - 8;
    // The search field takes the room right of sw minus 589 DIPs, held to 150..324; e.g. outer
    // 1200 and sw 300 give s 311, g 762.5 and m 673, which leaves 8-DIP gaps between the mode
    // switch, the group and the field.
    const float s = std::clamp(r + 8 - v.sw - 589, 150.0f, 324.0f);
    const float g = r - s - 118.5f;
    const float m = g - 89.5f;

    const bool toolbar_style = ui.toolbar_style;
    // The toolbar style is switched on for the search field alone and restored straight after, so
    // later widgets keep the caller's style.
    ui.toolbar_style = true;
    ui::text_field(ui, {r - s, 8, s, 36}, 0, v.search, "Name, key, Camelot or BPM", kSearchStyle,
                   Icon::search, true);
    ui.toolbar_style = toolbar_style;

    toolbar_group(ui, v, g);
    mode_switch(ui, v, m);
    // The app menu is limited by m, so the name and badge are dropped rather than overlap the mode
    // switch.
    app_menu(ui, v, a, m);
}

}  // namespace kestrune::views
