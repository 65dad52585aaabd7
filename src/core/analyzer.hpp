#pragma once
// The analyzer: one decoded file in, its complete readings out. Mixes the channels to mono,
// reduces the mono signal to an analysis rate of about 20 kHz for tempo and key, and builds the
// waveform from the full-rate mono signal.
#include <cstdint>
#include <span>
#include <vector>

#include "core/records.hpp"

namespace kestrune {

// The mean of the channels, as long as the first channel: a shorter channel adds nothing beyond
// its end, a longer one is cut. Summed in channel order and scaled by the float reciprocal of the
// channel count. No channel gives an empty signal.
std::vector<float> mix_to_mono(std::span<const std::vector<float>> channels);

// floor(rate / 20000), 0 for a rate that is not positive; below 2 there is no decimation.
std::uint64_t decimation_factor(double rate_hz);

// The 16 Z + 1 taps of the Blackman-windowed sinc low-pass (cut-off 0.45 / Z of the source rate)
// for factor Z >= 2. Not rescaled to a unit sum.
std::vector<float> decimation_taps(std::uint64_t factor);

struct Decimated {
    std::vector<float> samples;
    std::uint64_t factor = 1;  // 1 when the signal kept its rate
    double rate_hz = 0.0;      // the analysis rate: the source rate / factor
};

// Low-passes and keeps every Z-th sample of the mono signal; a copy at the source rate when the
// factor is below 2, and an empty signal when there are fewer samples than the factor.
Decimated decimate(std::span<const float> mono, double rate_hz);

// Peak and RMS of at most 1200 equal stretches of the mono signal, divided by the largest peak
// (or by 1e-6 for silence), so the largest peak is 1. RMS values are capped at 1.
Waveform build_waveform(std::span<const float> mono);

}  // namespace kestrune
