#pragma once
// Loudness after ITU-R BS.1770 / EBU R128 and the true-peak meter.
//
// Every channel of the decoded file carries weight 1.0: there is no surround weighting and no
// channel is left out, because the decoded audio carries no channel layout.
#include <cstdint>
#include <span>
#include <vector>

#include "engine/decoded_audio.hpp"
#include "engine/records.hpp"

namespace kestrune {

// True peak of all channels, in dBTP: the largest magnitude at and between the samples, by 4x
// oversampling below 88.2 kHz, 2x below 176.4 kHz and none from there up (32 taps per phase,
// Kaiser-windowed sinc, single precision). NaN samples are passed over. No channel, empty channels
// or silence give -infinity; an infinite sample gives +infinity (callers that show or judge the
// value must tell the two apart).
double measure_true_peak(std::span<const SampleBuffer> channels, double rate_hz);

// Integrated loudness, range bounds, momentary and short-term maxima and the once-a-second
// short-term profile of all channels at the source rate. Never fails: what cannot be measured
// (too short, silent, no channel) is absent. Values are not rounded.
LoudnessProfile analyze_loudness(const DecodedAudio& audio);

// The loudness stage thread's body: the profile of the shared decoded audio.
LoudnessProfile loudness_stage_main(const DecodedAudio& audio);

// Mean-square block powers from running sums of sub-block energies: for i = first ... last,
// (prefix[i + window] - prefix[i]) / (window * subblock_frames).
std::vector<double> loudness_blocks(std::span<const double> prefix, std::uint64_t window_subblocks,
                                    std::uint64_t subblock_frames, std::uint64_t first, std::uint64_t last);

// The block powers strictly above the absolute gate power and strictly above the relative gate
// (the mean loudness of the blocks above the absolute gate, plus `relative_lu`), in input order.
std::vector<double> gated_mean_loudness(std::span<const double> powers, double absolute_gate_power,
                                        double relative_lu);

// Ascending order (stable, total order of doubles).
std::vector<double> sort_loudness_values(std::vector<double> values);

// Absolute gate, as a mean-square power: -70 LUFS.
inline constexpr double kAbsoluteGatePower = 1.1724653045822981e-7;

}  // namespace kestrune
