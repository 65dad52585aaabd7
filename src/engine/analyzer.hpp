#pragma once
// The analyzer: one decoded file in, its complete readings out. Mixes the channels to mono,
// reduces the mono signal to an analysis rate of about 20 kHz for tempo and key, runs the tempo,
// key, loudness and signal stages on four threads of their own while the calling thread measures
// the true peak, and builds the waveform from the full-rate mono signal.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/decoded_audio.hpp"
#include "engine/key_detection.hpp"
#include "engine/records.hpp"

namespace kestrune {

// The mean of the channels, as long as the first channel: a shorter channel adds nothing beyond
// its end, a longer one is cut. Summed in channel order and scaled by the float reciprocal of the
// channel count. No channel gives an empty signal.
std::vector<float> mix_to_mono(std::span<const SampleBuffer> channels);

// floor(rate / 20000), 0 for a rate that is not positive; below 2 there is no decimation.
std::uint64_t decimation_factor(double rate_hz);

// The 16 Z + 1 taps of the Blackman-windowed sinc low-pass (cut-off 0.45 / Z of the source rate)
// for factor Z >= 2. Not rescaled to a unit sum.
std::vector<float> decimation_taps(std::uint64_t factor);

struct Decimated {
    SampleBuffer samples;
    std::uint64_t factor = 1;  // 1 when the signal kept its rate
    double rate_hz = 0.0;      // the analysis rate: the source rate / factor
};

// Low-passes and keeps every Z-th sample of the mono signal; a copy at the source rate when the
// factor is below 2, and an empty signal when there are fewer samples than the factor.
Decimated decimate(std::span<const float> mono, double rate_hz);

// Peak and RMS of at most 1200 equal stretches of the mono signal, divided by the largest peak
// (or by 1e-6 for silence), so the largest peak is 1. RMS values are capped at 1.
Waveform build_waveform(std::span<const float> mono);

struct PreparedSignal {
    Decimated decimated;
    Waveform waveform;
};

// decimate(mix_to_mono(channels), rate) and build_waveform(mix_to_mono(channels)), exactly, in one
// pass that mixes the mono signal a block at a time instead of holding a full-length copy.
PreparedSignal prepare_signal(std::span<const SampleBuffer> channels, double rate_hz);
// The same with the decimation split into `parts` ranges, each on a thread of its own (the first
// on the calling thread), and the waveform built on one more thread when `parts` is above 1; the
// result is the same for every `parts`. The form above splits a signal that decimates to 2^21
// samples or more into up to four parts.
PreparedSignal prepare_signal(std::span<const SampleBuffer> channels, double rate_hz, unsigned parts);

// A stage failed (it threw, or its thread could not be started). what() is the failed stage's fixed
// text, "tempo stage panicked", "key stage panicked", "loudness stage panicked" or "signal stage
// panicked"; with several failures, the first in the order tempo, key, loudness, signal.
class AnalysisStopped : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// The work `analyze` hands out: one function per stage thread, and the true peak that the calling
// thread measures meanwhile. Tests put in their own to reach the failure paths.
struct AnalysisStages {
    // decimated mono, analysis rate, low and high BPM -> tempo reading and tempo sections
    std::function<std::pair<std::optional<TempoReading>, std::vector<TempoSection>>(std::span<const float>,
                                                                                    double, double, double)>
        tempo;
    // decimated mono, analysis rate -> tuning offset and key reading
    std::function<KeyDetection(std::span<const float>, double)> key;
    std::function<LoudnessProfile(const DecodedAudio&)> loudness;
    std::function<SignalReport(const DecodedAudio&)> signal;
    // all channels at the source rate -> dBTP
    std::function<double(std::span<const SampleBuffer>, double)> true_peak;
};

// The program's own stages.
AnalysisStages analysis_stages();

// The readings of one decoded file, with tempo candidates bounded by [low_bpm, high_bpm]. Every
// stage thread has ended when it returns or throws. Throws AnalysisStopped when a stage failed, and
// std::bad_alloc when memory ran out in any of them; no partial result is produced. Degenerate input (no channel, no samples, a rate that is not
// positive) gives empty signals to the stages, a duration of 0 and an empty waveform.
AnalysisResult analyze(const DecodedAudio& audio, double low_bpm, double high_bpm);
AnalysisResult analyze(const DecodedAudio& audio, double low_bpm, double high_bpm,
                       const AnalysisStages& stages);

}  // namespace kestrune
