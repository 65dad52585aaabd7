#pragma once
// The largest magnitude of a run of samples, as the meters that start from the samples' own peak
// need it, a block at a time.
#include <cmath>
#include <cstddef>

namespace kestrune {

// Largest |x[i]| for i < n, starting from 0; a NaN never wins the comparison. The maximum of
// magnitudes does not depend on the order it is taken in, so vector lanes give the same value.
inline float largest_magnitude(const float* x, std::size_t n) {
    typedef float Lanes __attribute__((vector_size(16)));
    constexpr std::size_t kWidth = 4;
    constexpr std::size_t kVectors = 4;  // independent maxima, so the loads are not held up
    Lanes most[kVectors] = {};
    std::size_t i = 0;
    for (; i + kWidth * kVectors <= n; i += kWidth * kVectors) {
        for (std::size_t v = 0; v < kVectors; ++v) {
            Lanes w;
            __builtin_memcpy(&w, x + i + kWidth * v, sizeof w);
            const Lanes a = w < 0.0f ? -w : w;
            most[v] = a > most[v] ? a : most[v];
        }
    }
    float best = 0.0f;
    for (; i < n; ++i) {
        const float a = std::fabs(x[i]);
        best = a > best ? a : best;
    }
    for (std::size_t v = 0; v < kVectors; ++v)
        for (std::size_t j = 0; j < kWidth; ++j) best = most[v][j] > best ? most[v][j] : best;
    return best;
}

}  // namespace kestrune
