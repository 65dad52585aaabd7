#pragma once
// The thin loudness meter under the reading cards: on a fixed scale from -36 to 0 it shows the
// loudness range as a band, the integrated loudness as an upright marker, the true peak as a small
// triangle, the last decibel below 0 as a tinted ceiling zone, and labelled ticks (-14 emphasised).
// While the file has no readings it is a pulsing placeholder. Hover-only regions carry the figures.
#include "engine/records.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

// The x fraction of a level on the scale: -36 and below at 0, 0 and above at 1.
float loudness_scale_fraction(double level);

// The strip from x to x + width, its content starting at top (the track lies 13 DIP lower and the
// tick labels end 37 DIP below top). `readings` is null while the file is queued or analysing.
void draw_loudness_scale(ui::Ui& ui, float x, float top, float width, const AnalysisResult* readings);

}  // namespace kestrune::views
