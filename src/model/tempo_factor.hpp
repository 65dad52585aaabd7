#pragma once
// A row's tempo factor (0.5, 1 or 2) applied to the tempo it shows. Every view, the sort, the
// player's beat grid and the exported record read the tempo through these, so they agree.
#include <cassert>
#include <cstdint>

#include "base/numeric.hpp"

namespace kestrune {

// The factor as a row keeps it: one of the three the list offers (the saved list's reading turns
// any other into 1, and the tempo buttons give only these), in one byte in place of a double's
// eight. Reads as the number it stands for, exactly.
class TempoFactor {
   public:
    constexpr TempoFactor() = default;
    // `factor` must be 0.5, 1 or 2.
    constexpr TempoFactor(double factor)  // NOLINT: stands for the number
        : code_(factor == 0.5 ? kHalf : factor == 2.0 ? kDouble : kOne) {
        assert((factor == 0.5 || factor == 1.0 || factor == 2.0) && "a factor the list offers");
    }
    constexpr operator double() const {  // NOLINT: stands for the number
        return code_ == kHalf ? 0.5 : code_ == kDouble ? 2.0 : 1.0;
    }

   private:
    enum Code : std::uint8_t { kOne = 0, kHalf = 1, kDouble = 2 };
    Code code_ = kOne;
};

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
