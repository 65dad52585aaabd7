#pragma once
// The window's arithmetic, free of SDL handles so that it can be checked alone: which part of the
// self-drawn frame a point is over, the first placement and whether a saved one is usable, the
// window's DPI, its least size, and the delay of the frame timer.
#include <cstdint>
#include <optional>
#include <span>

#include "model/settings.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::platform {

// ---- the custom frame ----

// What a client point is over, by the last frame's regions.
enum class CaptionHit : std::uint8_t {
    Drag = 0,
    Minimise = 1,
    Maximise = 2,
    Close = 3,
    Client = 4,
    NoAnswer = 5
};

// Caption buttons first (last recorded wins), then any widget other than a window button makes the
// point client, then the first drag area that holds it. Without caption regions the whole window is
// client. Points are DIPs; a rectangle holds its left and top edges but not its right and bottom.
CaptionHit classify_caption_point(std::span<const ui::CaptionRegion> captions,
                                  std::span<const ui::HitRegion> hits, float x, float y);

// What the window manager is told about a point of the borderless window.
enum class FrameHit : std::uint8_t {
    Client,
    Caption,  // drag to move
    ResizeTopLeft,
    ResizeTop,
    ResizeTopRight,
    ResizeRight,
    ResizeBottomRight,
    ResizeBottom,
    ResizeBottomLeft,
    ResizeLeft,
};

struct FrameSize {
    int width = 1, height = 1;  // the client area in window coordinates
    int inset = 8;              // the top resize band, and the reach of a top corner along the edge
    int border = 4;             // the side and bottom resize bands
    bool maximised = false;     // a maximised window has no resize bands
};

// Sides and bottom (with their corners) first, then the top band (only 2 units high over a caption
// button, so the buttons stay clickable right up to the edge), then the caption classification:
// the drag area moves the window; buttons, widgets and the rest are client.
FrameHit frame_hit_test(const FrameSize& frame, int x, int y, CaptionHit caption);

// The frame's bands for a DPI: 8 and 4 DIPs, at least one unit each.
FrameSize frame_bands(int width, int height, float dpi, bool maximised);

// ---- placement ----

struct IntRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const IntRect&) const = default;
};

// The first placement on a work area: 1100 x 720 DIPs at `dpi` (DPI below 97 counts as 96), at most
// the work area less 32 each way, centred across and centred (never above the top) down.
IntRect initial_placement(const IntRect& work_area, float dpi);

// A saved placement is used when it is more than 200 units wide and high and overlaps a display.
bool placement_usable(const std::optional<WindowPlacement>& saved, std::span<const IntRect> displays);

// A usable saved placement made to fit the first display it overlaps: no wider or higher than that
// display, moved inside it. A saved 65535 x 65535 window would otherwise be restored, and saved again.
WindowPlacement fit_placement(WindowPlacement saved, std::span<const IntRect> displays);

// ---- scale ----

// The window's DPI: 96 times the ratio of the drawable's pixels to the window's units where that
// ratio scales (a Wayland desktop scaled by 2), else the desktop's own DPI (an X11 desktop's
// Xft.dpi, whose windows are sized in pixels), else 96; never below 96.
float window_dpi(int drawable_width, int window_width, std::optional<float> desktop_dpi = std::nullopt);

// The least window size, 820 x 560 DIPs, in pixels at `dpi` (below 96 counts as 96), truncated.
IntRect min_window_size(float dpi);

// The least size to ask of the window manager: `least` (window units), no larger than the usable
// area of the window's display, so that a large scale on a small screen leaves the bottom edge
// reachable and the window able to shrink to the screen. An empty or unknown area changes nothing.
IntRect clamp_least_size(const IntRect& least, const std::optional<IntRect>& usable_area);

// ---- the frame timer ----

// The earliest of the deadlines that exist (UI seconds).
std::optional<double> earliest_deadline(std::span<const std::optional<double>> deadlines);

// The same of those still ahead of `now`: a deadline that has passed was met by the frame just
// drawn, and a timer armed for it would draw the same frame again every 10 ms for as long as it
// stays (a tooltip long shown, say).
std::optional<double> earliest_deadline_after(std::span<const std::optional<double>> deadlines, double now);

// The timer's delay for a deadline: (deadline - now) in whole milliseconds, from 10 ms up to
// 60 s, so a deadline in the past fires soon and none waits more than a minute.
int frame_timer_delay_ms(double deadline, double now);

}  // namespace kestrune::platform
