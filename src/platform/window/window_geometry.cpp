// The window's arithmetic: frame hit testing, placement, least size and frame timer.
#include "platform/window/window_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/widget_id.hpp"

namespace kestrune::platform {

namespace {

// The rectangle is half open: with x 0 and w 10 it holds x from 0 up to but not including 10, so
// two rectangles that share an edge never both hold a point.
bool holds(const ui::RectF& r, float x, float y) {
    return r.x <= x && x < r.x + r.w && r.y <= y && y < r.y + r.h;  // a NaN never holds
}

// NaN becomes 0 and values beyond int's range stick at its ends; anything else truncates toward
// zero, so 1100 * 1.5 gives 1650 and 2.7 gives 2.
int saturate(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// DPI values from 96 up to just under 97 count as 96, so the scale is exactly 1 there rather than
// a hair above it.
float at_least_96(float dpi) { return dpi < 97.0f || std::isnan(dpi) ? 96.0f : dpi; }

}  // namespace

CaptionHit classify_caption_point(std::span<const ui::CaptionRegion> captions,
                                  std::span<const ui::HitRegion> hits, float x, float y) {
    // Walks backwards so the last recorded caption button wins, and skips drag areas so a button
    // over a drag area is never taken for drag.
    for (auto it = captions.rbegin(); it != captions.rend(); ++it) {
        if (it->kind != ui::CaptionKind::DragArea && holds(it->rect, x, y))
            return static_cast<CaptionHit>(it->kind);
    }
    // With no caption regions at all, even a point over a window button widget is client.
    if (captions.empty()) return CaptionHit::Client;
    // Only the topmost hit region holding the point decides. Any widget other than a window button
    // makes the point client, while a window button, or no widget at all, falls through to the
    // drag areas.
    for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
        if (!holds(it->rect, x, y)) continue;
        if (it->id.kind != static_cast<std::uint8_t>(ui::WidgetKind::WindowButton)) return CaptionHit::Client;
        break;
    }
    // Unlike the button loop, this one goes forward, so the first recorded drag area holding the
    // point answers.
    for (const ui::CaptionRegion& region : captions) {
        if (region.kind == ui::CaptionKind::DragArea && holds(region.rect, x, y)) return CaptionHit::Drag;
    }
    return CaptionHit::Client;
}

// A maximised frame skips every band and answers only caption or client.
FrameHit frame_hit_test(const FrameSize& f, int x, int y, CaptionHit caption) {
    if (!f.maximised) {
        const bool left = x < f.border, right = x >= f.width - f.border;
        const bool bottom = y >= f.height - f.border;
        if (bottom) {
            // Corners reach twice the inset along the edge: with inset 8, x below 16 on the bottom
            // band is the bottom-left corner.
            if (x < 2 * f.inset) return FrameHit::ResizeBottomLeft;
            if (x >= f.width - 2 * f.inset) return FrameHit::ResizeBottomRight;
            return FrameHit::ResizeBottom;
        }
        const bool over_button = caption == CaptionHit::Minimise || caption == CaptionHit::Maximise ||
                                 caption == CaptionHit::Close;
        // The top band is tested after the bottom one, so a window shorter than both bands
        // resolves to the bottom.
        const int top_band = over_button ? 2 : f.inset;
        if (y < top_band) {
            if (x < 2 * f.inset) return FrameHit::ResizeTopLeft;
            if (x > f.width - 2 * f.inset) return FrameHit::ResizeTopRight;
            return FrameHit::ResizeTop;
        }
        if (left) return FrameHit::ResizeLeft;
        // The close button reaches the right edge; its own widget answers there.
        if (right && !over_button) return FrameHit::ResizeRight;
    }
    return caption == CaptionHit::Drag ? FrameHit::Caption : FrameHit::Client;
}

// At DPI 144 the scale is 1.5, which gives inset lround(12) = 12 and border lround(6) = 6. Width
// and height are floored at 1.
FrameSize frame_bands(int width, int height, float dpi, bool maximised) {
    const float scale = at_least_96(dpi) / 96.0f;
    return FrameSize{std::max(width, 1), std::max(height, 1), std::max(1, saturate(std::lround(8 * scale))),
                     std::max(1, saturate(std::lround(4 * scale))), maximised};
}

IntRect initial_placement(const IntRect& work, float dpi) {
    const double scale = at_least_96(dpi) / 96.0;
    // At DPI 144 on a 1920 x 1040 work area: w = min(1650, 1888) = 1650 and h = min(1080, 1008) =
    // 1008, placed 135 across and 16 down from the work area's corner.
    const int w = std::min(saturate(1100 * scale), work.w - 32);
    const int h = std::min(saturate(720 * scale), work.h - 32);
    return IntRect{work.x + (work.w - w) / 2, work.y + std::max((work.h - h) / 2, 0), w, h};
}

bool placement_usable(const std::optional<WindowPlacement>& saved, std::span<const IntRect> displays) {
    // The bounds are strict, so a saved 200-wide window is refused.
    if (!saved || saved->width <= 200 || saved->height <= 200) return false;
    // The sums are taken in 64 bits, so x + width cannot overflow int.
    const std::int64_t left = saved->x, top = saved->y;
    const std::int64_t right = left + saved->width, bottom = top + saved->height;
    return std::any_of(displays.begin(), displays.end(), [&](const IntRect& d) {
        // The overlap is strict: a window that only touches a display's edge does not overlap it.
        return left < std::int64_t{d.x} + d.w && std::int64_t{d.x} < right && top < std::int64_t{d.y} + d.h &&
               std::int64_t{d.y} < bottom;
    });
}

WindowPlacement fit_placement(WindowPlacement saved, std::span<const IntRect> displays) {
    const std::int64_t left = saved.x, top = saved.y;
    const std::int64_t right = left + saved.width, bottom = top + saved.height;
    for (const IntRect& d : displays) {
        if (!(left < std::int64_t{d.x} + d.w && std::int64_t{d.x} < right && top < std::int64_t{d.y} + d.h &&
              std::int64_t{d.y} < bottom))
            continue;
        // Flooring the display at 1 keeps a zero-sized display from making the window zero-sized.
        saved.width = std::min(saved.width, std::max(d.w, 1));
        saved.height = std::min(saved.height, std::max(d.h, 1));
        // The clamp keeps the window's far edge inside the display. On a 1920-wide display at x 0,
        // a 400-wide window saved at x 1800 moves to 1520.
        saved.x = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(saved.x, d.x, std::int64_t{d.x} + d.w - saved.width));
        saved.y = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(saved.y, d.y, std::int64_t{d.y} + d.h - saved.height));
        break;
    }
    // A placement that overlaps no display comes back unchanged.
    return saved;
}

float window_dpi(int drawable_width, int window_width, std::optional<float> desktop_dpi) {
    // A 2560-pixel drawable in a 1280-unit window gives 192.
    if (drawable_width > 0 && window_width > 0 && drawable_width > window_width)
        return 96.0f * static_cast<float>(drawable_width) / static_cast<float>(window_width);
    if (desktop_dpi && *desktop_dpi > 96.0f) return *desktop_dpi;  // a NaN is not above 96
    return 96.0f;
}

IntRect min_window_size(float dpi) {
    // At DPI 144 this gives 1230 x 560 * 1.5 = 840.
    const double scale = (std::isnan(dpi) || dpi < 96.0f ? 96.0 : dpi) / 96.0;
    return IntRect{0, 0, saturate(820 * scale), saturate(560 * scale)};
}

IntRect clamp_least_size(const IntRect& least, const std::optional<IntRect>& usable_area) {
    IntRect out{0, 0, std::max(1, least.w), std::max(1, least.h)};
    if (!usable_area || usable_area->w <= 0 || usable_area->h <= 0) return out;
    out.w = std::min(out.w, usable_area->w);
    out.h = std::min(out.h, usable_area->h);
    return out;
}

std::optional<double> earliest_deadline(std::span<const std::optional<double>> deadlines) {
    std::optional<double> earliest;
    for (const auto& d : deadlines) {
        // Ties keep the first deadline; an empty span or all-empty deadlines give nothing.
        if (d && (!earliest || *d < *earliest)) earliest = d;
    }
    return earliest;
}

std::optional<double> earliest_deadline_after(std::span<const std::optional<double>> deadlines, double now) {
    std::optional<double> earliest;
    for (const auto& d : deadlines) {
        // A deadline equal to `now` counts as passed.
        if (d && *d > now && (!earliest || *d < *earliest)) earliest = d;
    }
    return earliest;
}

int frame_timer_delay_ms(double deadline, double now) {
    // 2.5 ms ahead gives 10, 0.5 s gives 500, 120 s gives 60000, and 123.9 ms truncates to 123.
    double ms = (deadline - now) * 1000.0;
    ms = std::max(10.0, ms);
    ms = std::min(60000.0, ms);
    ms = std::max(0.0, ms);
    return static_cast<int>(ms);
}

}  // namespace kestrune::platform
