#pragma once
// Damage: where a frame can differ from the one before it. A hover, a caret blink or a progress
// tick changes a few commands of a list of hundreds; only the pixels those commands may touch, in
// the old frame and in the new, need drawing again, and only they need uploading to the window.
//
// The lists are compared command by command from both ends: what lies between their common start
// and their common end has changed, and the damage is every device pixel those commands (and the
// whole content of a changed layer) may touch, each under the transforms of the layers around it.
// Everything outside sees the same commands in the same order and so keeps its pixels. What a fully
// transparent layer holds draws nothing, changed or not.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "render/renderer.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render {

// Above this many rectangles the damage is taken as their bounding box.
inline constexpr std::size_t kMaxDamageRects = 16;

// The rectangles of a target of `size` pixels at `scale` device pixels per DIP where `now` may draw
// otherwise than `before`, cut to the target: empty when the lists are equal, std::nullopt when the
// whole target should be drawn (more than half of it changed, or a changed command has no bounded
// extent, such as one with a non-finite coordinate or an unusable transform around it).
std::optional<std::vector<DeviceRect>> damage_between(std::span<const ui::DrawCommand> before,
                                                      std::span<const ui::DrawCommand> now, PixelSize size,
                                                      double scale);

}  // namespace kestrune::render
