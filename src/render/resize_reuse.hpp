#pragma once
// Reusing the last frame at a new window size. A live resize changes the size a few pixels a step,
// and most of the page only stays put (the sidebar) or moves as a whole (a centred column, buttons
// anchored to the right): their pixels are in the back buffer already, at another place. Where the
// new list draws exactly what the old one drew there, moved by a whole number of device pixels,
// those pixels are moved instead of drawn again; only the rest is drawn.
//
// Each command moved by whole device pixels (or left where it was), and each plain filled rectangle
// that only grew or shrank (a background), proposes the pixels it reaches; of those, the new frame
// takes the old frame's pixels from where they were wherever every command reaching them (with its
// margin for antialiasing) is either the old list's command at the same index moved by the same
// amount, or draws the same thing across the whole proposal in both frames: a plain filled
// rectangle, a straight line or a rectangular clip whose every edge moved with them or lies beyond
// them (a background that grew, a divider that got longer). What any other command reaches is drawn.
// Both lists must hold the same kinds of commands in the same order, without transformed layers;
// otherwise nothing is reused.
#include <cairo.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "render/renderer.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render {

// The pixels of `to` (in the new frame) come from `to` moved back by (dx, dy).
struct PixelMove {
    DeviceRect to;
    int dx = 0, dy = 0;
    bool operator==(const PixelMove&) const = default;
};

// In the order given, the moves leave each moved rectangle as the old frame had it at its source
// (no move overwrites what a later one reads); `redraw` is the rest of the new frame, to be drawn.
struct ResizeReuse {
    std::vector<PixelMove> moves;
    std::vector<DeviceRect> redraw;
};

// What a frame of `now` at `now_size` can take from the frame of `before` at `before_size` still in
// the same memory, at `scale` device pixels per DIP. A kept layer gives the same pixels whether a
// frame copied it from its image or drew it afresh, so either may be moved. std::nullopt when
// nothing can be reused.
std::optional<ResizeReuse> reuse_after_resize(std::span<const ui::DrawCommand> before, PixelSize before_size,
                                              std::span<const ui::DrawCommand> now, PixelSize now_size,
                                              double scale);

// Carries out `moves` in an ARGB32 image (which must hold every source and destination).
void apply_moves(cairo_surface_t* image, std::span<const PixelMove> moves);

}  // namespace kestrune::render
