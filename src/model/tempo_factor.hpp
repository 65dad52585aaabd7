#pragma once
// A row's tempo factor (0.5, 1 or 2) applied to the tempo it shows. Every view, the sort, the
// player's beat grid and the exported record read the tempo through these, so they agree.
#include "base/numeric.hpp"

namespace kestrune {

// The tempo as the user reads it: at exactly 1 the analysed bpm untouched, at any other factor
// bpm x factor rounded to hundredths (halves away from zero).
inline double bpm_at_factor(double bpm, double tempo_factor) {
    return tempo_factor == 1.0 ? bpm : round_hundredths(bpm * tempo_factor);
}

// A tempo section's bpm at the factor: scaled, not rounded (its texts round it themselves).
inline double section_bpm_at_factor(double section_bpm, double tempo_factor) {
    return section_bpm * tempo_factor;
}

}  // namespace kestrune
