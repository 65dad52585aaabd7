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
//
// The same byte says whether the user chose the factor on this row in this run (a tempo button), as
// against the 1 a new row starts with or a factor taken from the saved list: a row added while the
// list is read may turn out to be a listed file, and then only the user's own choice on the row
// outweighs the one the list recorded for the file, a chosen 1 as much as a 2.
class TempoFactor {
   public:
    constexpr TempoFactor() = default;
    // `factor` must be 0.5, 1 or 2.
    constexpr TempoFactor(double factor)  // NOLINT: stands for the number
        : code_(factor == 0.5 ? kHalf : factor == 2.0 ? kDouble : kOne) {
        assert((factor == 0.5 || factor == 1.0 || factor == 2.0) && "a factor the list offers");
    }
    // The factor as the user chose it on the row.
    static constexpr TempoFactor chosen(double factor) {
        TempoFactor made(factor);
        made.code_ = static_cast<std::uint8_t>(made.code_ | kChosen);
        return made;
    }
    constexpr operator double() const {  // NOLINT: stands for the number
        const int code = code_ & ~kChosen;
        return code == kHalf ? 0.5 : code == kDouble ? 2.0 : 1.0;
    }
    constexpr bool is_chosen() const { return (code_ & kChosen) != 0; }

   private:
    enum Code : std::uint8_t { kOne = 0, kHalf = 1, kDouble = 2, kChosen = 4 };
    std::uint8_t code_ = kOne;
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
