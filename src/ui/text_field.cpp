// The one-line text field: its editing operations and its widget.
#include "ui/text_field.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

#include "base/natural_order.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"

namespace kestrune::ui {
namespace {

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD, and, when `drop_controls`, the
// control characters (below U+0020, and U+007F to U+009F) left out. Counts what it kept.
std::string clean_text(std::string_view text, bool drop_controls, std::size_t& kept) {
    std::string out;
    out.reserve(text.size());
    kept = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (drop_controls && (c < 0x20 || (c >= 0x7f && c <= 0x9f))) continue;
        append_utf8(out, c);
        ++kept;
    }
    return out;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
    return out;
}

// The first n characters, without copying.
std::string_view prefix(std::string_view text, std::size_t n) {
    return text.substr(0, char_byte_offset(text, n));
}

}  // namespace

// ---- 1. The record and its editing operations ----------------------------------------------

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
    return n;
}

std::size_t char_byte_offset(std::string_view text, std::size_t index) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < index && i < text.size(); ++k) next_code_point(text, i);
    return i;
}

void text_field_select_all(TextField& field) {
    field.anchor = 0;
    field.cursor = char_count(field.text);
}

std::string text_field_selected_text(const TextField& field) {
    const std::size_t from = char_byte_offset(field.text, std::min(field.anchor, field.cursor));
    const std::size_t to = char_byte_offset(field.text, std::max(field.anchor, field.cursor));
    return field.text.substr(from, to - from);
}

void text_field_set_text(TextField& field, std::string_view text) {
    std::size_t n = 0;
    field.text = clean_text(text, false, n);
    field.cursor = field.anchor = n;
}

void text_field_clear(TextField& field) {
    std::string().swap(field.text);
    field.cursor = field.anchor = 0;
}

bool text_field_delete_selection(TextField& field) {
    if (field.anchor == field.cursor) return false;
    const std::size_t first = std::min(field.anchor, field.cursor);
    const std::size_t from = char_byte_offset(field.text, first);
    const std::size_t to = char_byte_offset(field.text, std::max(field.anchor, field.cursor));
    field.text.erase(from, to - from);
    // A selection that began past the end (a caller broke the invariant) leaves the caret at the end.
    field.cursor = field.anchor = std::min(first, char_count(field.text));
    return true;
}

void text_field_insert(TextField& field, std::string_view text) {
    std::size_t inserted = 0;
    const std::string filtered = clean_text(text, true, inserted);
    text_field_delete_selection(field);
    const std::size_t at = std::min(field.cursor, char_count(field.text));
    field.text.insert(char_byte_offset(field.text, at), filtered);
    field.cursor = field.anchor = at + inserted;
}

// ---- 2. Word boundaries and the caret under the pointer ------------------------------------

std::size_t text_field_word_start_before(std::string_view text, std::size_t cursor) {
    const std::vector<char32_t> c = code_points(text);
    std::size_t i = std::min(cursor, c.size());
    while (i > 0 && is_white_space(c[i - 1])) --i;
    while (i > 0 && !is_white_space(c[i - 1])) --i;
    return i;
}

std::size_t text_field_word_end_after(std::string_view text, std::size_t cursor) {
    const std::vector<char32_t> c = code_points(text);
    std::size_t a = std::min(cursor, c.size());
    while (a < c.size() && !is_white_space(c[a])) ++a;
    while (a < c.size() && is_white_space(c[a])) ++a;
    return a;
}

std::size_t text_field_index_at_x(const TextField& field, float pointer_x, float left, float right_limit,
                                  float inset, TextMeasure& measure, const TextStyle& style) {
    const std::string_view text = field.text;
    const float visible = right_limit - inset;
    const float scroll = std::max(0.0f, measure.text_width(prefix(text, field.cursor), style) - visible + 2);
    const float target = pointer_x - left - inset + scroll;
    // The byte offset of every character boundary, so a prefix costs no walk through the text.
    std::vector<std::size_t> ends{0};
    for (std::size_t i = 0; i < text.size();) {
        next_code_point(text, i);
        ends.push_back(i);
    }
    auto width = [&](std::size_t index) { return measure.text_width(text.substr(0, ends[index]), style); };
    // The first index whose prefix is at least `at` wide; ends.size() when none is. A prefix never
    // narrows as it grows, so two binary searches find the boundary nearest the pointer with a few
    // dozen measurements, where measuring every prefix would grow with the square of a long text.
    auto first_reaching = [&](float at) {
        std::size_t lo = 0, hi = ends.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (width(mid) >= at)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    const std::size_t after = first_reaching(target);
    if (after == 0) return 0;
    // The boundary before the pointer, taken at its lowest index (zero-width characters share it).
    const float before_width = width(after - 1);
    const std::size_t before = first_reaching(before_width);
    if (after == ends.size()) return before;
    // Equally near: the lower index wins.
    return target - before_width <= width(after) - target ? before : after;
}

// ---- 3. The widget -------------------------------------------------------------------------

namespace {

// A Mono placeholder is set in the text face, a step smaller but never below 13 DIPs.
TextStyle placeholder_style(TextStyle style) {
    if (style.family != FontFamily::mono) return style;
    return TextStyle{.size = std::max(style.size - 1, 13.0f),
                     .letter_spacing = 0,
                     .weight = 0,
                     .family = FontFamily::text,
                     .tabular = false};
}

}  // namespace

void text_field(Ui& ui, const RectF& rect, std::uint8_t index, const TextField& field,
                std::string_view placeholder, const TextStyle& style, std::optional<Icon> icon,
                bool enabled) {
    assert(ui.animations && "a frame that animates borrows the App's animation store");
    assert(ui.text_measure && "the frame context needs its text measurer");
    AnimationStore& store = *ui.animations;
    TextMeasure& measure = *ui.text_measure;
    const Palette& pal = ui.palette;
    const WidgetId id = WidgetId::with_sub(WidgetKind::TextField, index);
    const float x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    const float r = std::min(w, h) / 2;

    const float hover = enabled ? animate(store, widget_anim_id("hover", id),
                                          is_hovered(ui, id) ? 1.0f : 0.0f, 0.12f, 0, Curve::ease_out)
                                : 0.0f;
    const bool focused = ui.window_focused && ui.focused_field == index;
    const float ring =
        animate(store, anim_id_u64("field-ring", index), focused ? 1.0f : 0.0f, 0.2f, 0, Curve::ease_out);

    // Background.
    if (ui.toolbar_style) {
        draw_hover_fill(ui, rect, r, 0.4f * ring + 0.6f * hover);
    } else {
        const Rgba idle = enabled ? mix_rgba(pal[Slot::field_fill_idle], pal[Slot::control_fill_hovered],
                                             clamp01(0.35f * hover))
                                  : pal[Slot::control_fill_disabled];
        fill_rect(ui, rect, r, mix_rgba(idle, pal[Slot::field_fill_focused], clamp01(ring)));
        const Rgba& border = pal[Slot::control_border];
        const InsetRect in = inset_half(rect, r);
        stroke_rect(
            ui, in.rect, in.radius, 1,
            with_alpha(border, std::min(1.0f, border.a * std::max(0.0f, (1 - ring) * (1 + 0.5f * hover)))));
    }

    // Focus ring: a soft halo outside, a crisp ring inside.
    if (ring > 0.001f) {
        const Rgba& accent = pal[Slot::accent_fill];
        stroke_rect(ui, {x - 1.5f, y - 1.5f, w + 3, h + 3}, r + 1.5f, 3, with_alpha(accent, 0.3f * ring));
        stroke_rect(ui, {x + 0.75f, y + 0.75f, std::max(w - 1.5f, 0.0f), std::max(h - 1.5f, 0.0f)},
                    std::max(r - 0.75f, 0.0f), 1.5f, with_alpha(accent, std::min(1.0f, accent.a * ring)));
    }

    // Text area, narrowed by a trailing icon and the clear button.
    float inset = kTextInset;
    float right = x + w - 10;
    if (icon) {
        if (ui.toolbar_style) {
            draw_icon(ui.draw_list, {x + 6, y, 20, h}, *icon, 19, pal[Slot::secondary_text], false);
            inset = kTextInsetWithIcon;
        } else {
            draw_icon(ui.draw_list, {right - 24, y, 24, h}, *icon, 15.5f, pal[Slot::secondary_text], false);
            right -= 28;
        }
    }
    if (focused && !field.text.empty()) {
        icon_button(ui, {right - 24, y + 4, 24, h - 8}, WidgetId::with_sub(WidgetKind::ClearTextField, index),
                    Icon::cancel, 10, "Clear");
        right -= 28;
    }
    const float text_left = x + inset;
    const float avail = std::max(right - text_left, 0.0f);
    add_hit_region(ui, {x, y, std::max(right - x, 0.0f), std::max(h, 0.0f)}, id, CursorShape::IBeam);

    // The clip is appended directly: the frame's clip stack does not take part.
    ui.draw_list.emplace_back(DrawCommand::PushLayer{
        .clip = LayerClip{text_left - 1, y, std::max(avail + 2, 0.0f), std::max(h, 0.0f), 0},
        .transform = std::nullopt,
        .opacity = 1});

    const float caret_offset = measure.text_width(prefix(field.text, field.cursor), style);
    const float scroll = std::max(0.0f, caret_offset - avail + 2);
    const float text_x = text_left - scroll;
    if (ui.typing_field == index) {
        const float lh = std::max(measure.line_height(style), 1.0f);
        ui.typing_caret = RectF{text_x + caret_offset, y + h / 2 - lh / 2, 1, lh};
    }

    if (!field.text.empty()) {
        if (focused && field.anchor != field.cursor) {
            const float x0 =
                measure.text_width(prefix(field.text, std::min(field.anchor, field.cursor)), style);
            const float x1 =
                measure.text_width(prefix(field.text, std::max(field.anchor, field.cursor)), style);
            const float lh = measure.line_height(style);
            if (x1 - x0 > 0 && lh > 0) {
                fill_rect(ui, {text_x + x0, y + h / 2 - lh / 2, x1 - x0, lh}, 3,
                          with_alpha(pal[Slot::accent_fill], pal.dark ? 0.5f : 0.24f));
            }
        }
        record_label(ui, {text_x, y, scroll + avail + 200, h}, field.text, style,
                     pal[enabled ? Slot::primary_text : Slot::disabled_text], TextAlign::start);
    } else {
        // A narrow field shortens its placeholder with an ellipsis rather than cutting it mid-letter.
        const TextStyle hint = placeholder_style(style);
        const std::string fitted = ui.text_measure ? fit_text_end(*ui.text_measure, placeholder, hint, avail)
                                                   : std::string(placeholder);
        record_label(ui, {text_left, y, avail, h}, fitted, hint, pal[Slot::secondary_text], TextAlign::start);
    }

    // The caret blinks with the clock, not with typing; a frame comes at each change.
    if (focused) {
        const double phase = std::floor(ui.now / kCaretBlink_s);
        request_wake(ui, (phase + 1) * kCaretBlink_s);
        if (std::fmod(phase, 2.0) == 0) {
            const float lh = measure.line_height(style) - 2;
            if (lh > 0) {
                fill_rect(ui, {text_x + caret_offset - 0.25f, y + h / 2 - lh / 2, 1.5f, lh}, 0.75f,
                          pal[pal.dark ? Slot::accent_text : Slot::accent_fill]);
            }
        }
    }
    pop_layer(ui);
}

}  // namespace kestrune::ui
