#pragma once
// Numeric helpers shared by the analysis stages and the reading texts.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

namespace kestrune {

// Fixed notation with `decimals` digits after the point (0 to 20), rounded to nearest from the
// stored value (ties to even), ASCII "-", never an exponent: "128.00", "-0.5". A value that rounds
// to zero reads without a sign ("0.0" for -0.04), as a reader expects. Non-finite values read
// "inf", "-inf", "nan".
inline std::string fixed_text(double value, int decimals) {
    std::array<char, 352> buf;  // the largest double in fixed notation needs 309 digits
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                                   std::clamp(decimals, 0, 20));
    if (res.ec != std::errc()) return std::string();
    const char* first = buf.data();
    if (*first == '-' && std::isfinite(value) &&
        std::all_of(first + 1, static_cast<const char*>(res.ptr), [](char c) { return c == '0' || c == '.'; }))
        ++first;
    return std::string(first, static_cast<const char*>(res.ptr));
}

// Rounds to the nearest integer value, halves away from zero (2.5 -> 3, -2.5 -> -3).
inline double round_half_away(double x) { return std::round(x); }

// Rounds to hundredths, halves away from zero, as reported BPM values are.
inline double round_hundredths(double x) { return std::round(x * 100.0) / 100.0; }

// Rounds to tenths, halves away from zero (of the value times ten, as displayed readings compare).
inline double round_tenths(double x) { return std::round(x * 10.0) / 10.0; }

// Converts to u64 the way a saturating cast does: NaN and negatives give 0, values beyond the
// range give the largest u64; the fraction is dropped.
inline std::uint64_t saturating_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// Same, into u32.
inline std::uint32_t saturating_u32(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
}

// Same, into a signed size for indices: NaN gives 0, values beyond the range saturate.
inline std::int64_t saturating_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// The larger of two values where a NaN never wins: max_skip_nan(NaN, 1) == 1, max_skip_nan(1, NaN) == 1.
inline double max_skip_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}
inline float max_skip_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

// Largest value of a series, NaNs skipped; `empty` when no value is a number.
template <class T>
T max_skip_nan(std::span<const T> values, T empty) {
    T best = std::numeric_limits<T>::quiet_NaN();
    for (T v : values) best = max_skip_nan(best, v);
    return std::isnan(best) ? empty : best;
}

}  // namespace kestrune
