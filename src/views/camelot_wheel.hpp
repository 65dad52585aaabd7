#pragma once
// The Camelot wheel: two rings of twelve segments (outer B = major, inner A = minor), numbered 1 to
// 12 clockwise with 12 at the top. The given key's segment lights up in the accent colour, its three
// mixing neighbours (one step either way on its ring, and its relative) are tinted, and its code
// stands in the middle; a hovered segment shows its own code and key name there instead. Every
// segment records a hover-only `WheelSegment` region over its hit box with the key's full name.
#include <cstdint>

#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

// The tonic (pitch class, 0 = C) of the key at Camelot number 1..12 on the major or minor ring.
std::int32_t camelot_tonic(int number, bool major);

// The wheel in the square of side min(w, h) centred in rect, lighting up number n (1..12) on the
// major ring when `major`, else the minor ring. `outline` is drawn between the segments: the
// colour of what the wheel is drawn on.
void draw_camelot_wheel(ui::Ui& ui, const ui::RectF& rect, int n, bool major, const ui::Rgba& outline);

}  // namespace kestrune::views
