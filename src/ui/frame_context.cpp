// The frame context's recording: hit regions, clips, wake-ups and entrance animations.
#include "ui/frame_context.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace kestrune::ui {

// Left and top take the larger edge, right and bottom the smaller; (0,0,10,10) with (5,5,10,10)
// gives (5,5,5,5), and disjoint rectangles clamp to a zero size that add_hit_region then drops.
RectF intersect_rects(const RectF& a, const RectF& b) {
    const float left = std::max(a.x, b.x);
    const float top = std::max(a.y, b.y);
    const float right = std::min(a.x + a.w, b.x + b.w);
    const float bottom = std::min(a.y + a.h, b.y + b.h);
    return {left, top, std::max(right - left, 0.0f), std::max(bottom - top, 0.0f)};
}

void add_hit_region(Ui& ui, const RectF& rect, const WidgetId& id, CursorShape cursor,
                    std::optional<std::string> tooltip) {
    // Only the top of the stack is needed, since each entry already holds the intersection of
    // every clip below it.
    const RectF clipped = ui.clip_stack.empty() ? rect : intersect_rects(rect, ui.clip_stack.back());
    // Written so that a NaN size drops the region too: it could never contain a point.
    if (!(clipped.w > 0.0f && clipped.h > 0.0f)) return;
    ui.hit_regions.push_back(HitRegion{std::move(tooltip), id, clipped, cursor});
}

void push_clip(Ui& ui, const RectF& rect, float radius) {
    // The stack keeps the intersected rectangle for hit tests while the layer gets rect and radius
    // as given, so hit regions ignore rounded corners.
    ui.clip_stack.push_back(ui.clip_stack.empty() ? rect : intersect_rects(rect, ui.clip_stack.back()));
    ui.draw_list.emplace_back(
        DrawCommand::PushLayer{.clip = LayerClip{rect.x, rect.y, rect.w, rect.h, radius},
                               .transform = std::nullopt,
                               .opacity = 1.0f});
}

void pop_clip(Ui& ui) {
    if (!ui.clip_stack.empty()) ui.clip_stack.pop_back();
    // The PopLayer is appended even with an empty stack, so pushes and pops must pair up to keep
    // the draw list's layers matched.
    ui.draw_list.emplace_back(DrawCommand::PopLayer{});
}

// The first request sets the time; later ones keep the minimum, so wakes at 2.0 then 1.5 leave
// 1.5.
void request_wake(Ui& ui, double at) { ui.wake_at = ui.wake_at ? std::min(*ui.wake_at, at) : at; }

float entrance_anim(Ui& ui, std::uint64_t index) {
    // Passing this frame's needs_frame lets a running entrance ask for another frame.
    assert(ui.animations && "a frame that animates borrows the App's animation store");
    return entrance_anim(*ui.animations, ui.needs_frame, index);
}

bool fade_in_row(Ui& ui, float progress, std::size_t row_index) {
    return fade_in_row(ui.draw_list, ui.needs_frame, progress, row_index);
}

const HitRegion* topmost_region_at(std::span<const HitRegion> regions, float x, float y) {
    // Walking backwards returns the last-recorded, topmost region first.
    for (auto it = regions.rbegin(); it != regions.rend(); ++it)
        if (it->rect.contains(x, y)) return &*it;
    return nullptr;
}

std::optional<WidgetId> completed_click(const std::optional<WidgetId>& pressed,
                                        std::span<const HitRegion> regions, const PointerState& pointer) {
    if (!pressed || !pointer.inside) return std::nullopt;
    const HitRegion* top = topmost_region_at(regions, pointer.x, pointer.y);
    // An id-equal region under the release is required; landing on another widget or on no region
    // yields no click.
    if (!top || !widget_id_eq(top->id, *pressed)) return std::nullopt;
    return top->id;
}

bool resolve_hover(WidgetId& hovered, double& hover_since, std::span<const HitRegion> regions,
                   const PointerState& pointer, double now) {
    if (!pointer.inside) return false;
    const HitRegion* top = topmost_region_at(regions, pointer.x, pointer.y);
    const WidgetId id = top ? top->id : WidgetId::none();
    if (widget_id_eq(id, hovered)) return false;
    hovered = id;
    hover_since = now;
    return true;
}

CursorShape region_cursor_at(std::span<const HitRegion> regions, const PointerState& pointer) {
    if (!pointer.inside) return CursorShape::Arrow;
    const HitRegion* top = topmost_region_at(regions, pointer.x, pointer.y);
    return top ? top->cursor : CursorShape::Arrow;
}

std::optional<TooltipToDraw> tooltip_to_draw(const Ui& ui, bool drag_in_progress, double hover_since) {
    if (!ui.pointer.inside || drag_in_progress || ui.pressed) return std::nullopt;
    const HitRegion* top = topmost_region_at(ui.hit_regions, ui.pointer.x, ui.pointer.y);
    if (!top || !top->tooltip || !widget_id_eq(top->id, ui.hovered)) return std::nullopt;
    const double elapsed = ui.now - hover_since;
    // Written negated so that a NaN elapsed time shows no tooltip.
    if (!(elapsed >= kTooltipDelay_s)) return std::nullopt;
    // Elapsed 0.66 s gives (0.66 - 0.6) / 0.12 = 0.5; from 0.72 s it stays at 1.
    const double opacity = std::min((elapsed - kTooltipDelay_s) / kTooltipFade_s, 1.0);
    return TooltipToDraw{*top->tooltip, static_cast<float>(opacity)};
}

std::string char_prefix(std::string_view text, std::size_t n) {
    // A character begins at every byte that is not a continuation byte (10xxxxxx); cutting only
    // there keeps a multi-byte character whole, and stray bytes of broken UTF-8 count one each.
    if (n == 0) return {};
    std::size_t end = 0, count = 0;
    while (end < text.size()) {
        // For "éa" with n 1: the lead byte of é counts 1, its continuation byte is skipped, and
        // 'a' stops the loop at end 2, returning "é".
        if ((static_cast<unsigned char>(text[end]) & 0xc0) != 0x80) {
            if (count == n) break;
            ++count;
        }
        ++end;
    }
    return std::string(text.substr(0, end));
}

}  // namespace kestrune::ui
