// Scroll areas: the clipped, shifted viewport and its overlay scroll bar.
#include "ui/scroll_area.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace kestrune::ui {
namespace {

constexpr double kWakeAfterScroll_s = 1.25;  // just past the linger, so the fade-out gets a frame
constexpr float kShowFade_s = 0.3f;
constexpr float kWidenFade_s = 0.15f;
constexpr float kMinThumb = 24.0f;
constexpr float kBarInset = 2.0f;  // the track and thumb keep 2 DIPs from the viewport's ends
constexpr float kThumbHitWidth = 12.0f;

ScrollState& state_of(Ui& ui, std::uint8_t area) {
    assert(ui.scroll_states && "a frame with scroll areas borrows the App's scroll map");
    return (*ui.scroll_states)[area];  // inserted zeroed on first use
}

AnimationStore& store_of(Ui& ui) {
    assert(ui.animations && "a frame that animates borrows the App's animation store");
    return *ui.animations;
}

// The drawn offset: both functions ask with the same id, target, duration and curve, so the second
// ask in a frame gets the same value.
float eased_offset(Ui& ui, std::uint8_t area, float target) {
    return animate(store_of(ui), anim_id_u64("scroll", area), target, kScrollEase_s, 0.0f, Curve::ease_out);
}

// fmin/fmax so that a NaN height or offset falls back to the other bound instead of spreading.
float clamp_offset(float value, float max_offset) { return std::fmin(max_offset, std::fmax(value, 0.0f)); }

// Exact at both ends: t = 1 gives b itself.
Rgba blend(const Rgba& a, const Rgba& b, float t) {
    const float u = 1 - t;
    return {a.r * u + b.r * t, a.g * u + b.g * t, a.b * u + b.b * t, a.a * u + b.a * t};
}

void fill_rect(Ui& ui, float x, float y, float w, float h, float radius, Rgba colour) {
    ui.draw_list.emplace_back(DrawCommand::Rect{
        .x = x, .y = y, .w = w, .h = h, .radius = radius, .stroke = Stroke{}, .fill = colour});
}

}  // namespace

float max_scroll_offset(const ScrollState& state) {
    return std::fmax(state.content_height - state.viewport_height, 0.0f);
}

void apply_scroll_input(ScrollState& state, float offset, double now) {
    state.offset = clamp_offset(offset, max_scroll_offset(state));
    state.last_scrolled = now;
}

float scroll_area(Ui& ui, std::uint8_t area, const RectF& viewport, float content_height) {
    ScrollState& state = state_of(ui, area);
    state.content_height = content_height;
    state.viewport_height = viewport.h;
    const float max_offset = max_scroll_offset(state);
    state.offset = clamp_offset(state.offset, max_offset);
    const float drawn = eased_offset(ui, area, state.offset);
    ui.scroll_regions.push_back(ScrollRegion{viewport, area});
    push_clip(ui, viewport, 0.0f);
    return clamp_offset(drawn, max_offset);
}

void draw_scroll_bar(Ui& ui, std::uint8_t area, const RectF& viewport) {
    pop_clip(ui);
    assert(ui.scroll_states && "a frame with scroll areas borrows the App's scroll map");
    const auto found = ui.scroll_states->find(area);
    if (found == ui.scroll_states->end()) return;
    const ScrollState& state = found->second;
    // Written so that NaN heights draw nothing either.
    if (!(state.content_height > state.viewport_height + 0.5f)) return;

    const float x = viewport.x, y = viewport.y, h = viewport.h;
    const float right = x + viewport.w;
    AnimationStore& store = store_of(ui);

    const float drawn = eased_offset(ui, area, state.offset);
    const WidgetId thumb_id = WidgetId::with_sub(WidgetKind::ScrollBar, area);
    const bool engaged = is_engaged(ui, thumb_id);
    const bool recent = ui.now - state.last_scrolled < kScrollBarLinger_s;
    const bool pointer_over = ui.pointer.inside && ui.pointer.x >= x && ui.pointer.x < right &&
                              ui.pointer.y >= y && ui.pointer.y < y + h;
    const float show =
        animate(store, anim_id_u64("scrollshow", area), (recent || engaged || pointer_over) ? 1.0f : 0.0f,
                kShowFade_s, 0.0f, Curve::ease_out);
    const float wide = animate(store, anim_id_u64("scrollwide", area), engaged ? 1.0f : 0.0f, kWidenFade_s,
                               0.0f, Curve::ease_out);
    if (recent) request_wake(ui, state.last_scrolled + kWakeAfterScroll_s);

    if (wide > 0.01f) {
        const float alpha = wide * (ui.palette.dark ? 0.06f : 0.04f);
        if (h - 2 * kBarInset > 0 && alpha > 0.001f) {
            Rgba colour = ui.palette[Slot::primary_text];
            colour.a = alpha;
            fill_rect(ui, right - 11, y + kBarInset, 10, h - 2 * kBarInset, 6, colour);
        }
    }

    const float max_offset = max_scroll_offset(state);
    const float track = std::fmax(state.viewport_height - 2 * kBarInset, 0.0f);
    const float thumb_len = std::fmin(
        std::fmax(state.viewport_height * track / std::fmax(state.content_height, 1.0f), kMinThumb), track);
    const float fraction = clamp_offset(drawn, max_offset) / std::fmax(max_offset, 1.0f);
    const float top = y + kBarInset + (h - 2 * kBarInset - thumb_len) * fraction;
    const float width = 2 + 4 * wide;  // 2 DIPs idle, 6 engaged

    if (thumb_len > 0 && width > 0) {
        Rgba colour = blend(ui.palette[Slot::tertiary_text], ui.palette[Slot::secondary_text],
                            std::clamp(wide, 0.0f, 1.0f));
        colour.a = std::min(colour.a * std::max(show, 0.0f), 1.0f);
        if (colour.a > 0.001f) fill_rect(ui, right - 3 - width, top, width, thumb_len, width / 2, colour);
    }

    add_hit_region(ui, {right - kThumbHitWidth, top, kThumbHitWidth, thumb_len}, thumb_id,
                   CursorShape::Arrow);
}

}  // namespace kestrune::ui
