// The analyzer's run of one file: signal preparation, the four stage threads and the true peak,
// the joins in a fixed order, and the assembly of the result.
#include "engine/analyzer.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

namespace kestrune {
namespace {

// What one stage thread hands back: its value, or that it failed.
template <class T>
struct StageSlot {
    std::optional<T> value;
    bool failed = false;
};

// Starts `body` on `thread`, its answer going to `slot`. A stage that throws marks its slot
// failed instead of ending the process. False when the thread could not be started, which fails
// the stage all the same.
template <class T, class Body>
bool start_stage(std::jthread& thread, StageSlot<T>& slot, Body body) {
    try {
        thread = std::jthread([&slot, body]() {
            try {
                slot.value.emplace(body());
            } catch (...) {
                slot.failed = true;
            }
        });
        return true;
    } catch (...) {
        slot.failed = true;
        return false;
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

AnalysisResult analyze(const DecodedAudio& audio, double low_bpm, double high_bpm,
                       const AnalysisStages& stages) {
    const auto start = std::chrono::steady_clock::now();
    using TempoAnswer = std::pair<std::optional<TempoReading>, std::vector<TempoSection>>;
    StageSlot<TempoAnswer> tempo;
    StageSlot<KeyDetection> key;
    StageSlot<LoudnessProfile> loudness;
    StageSlot<SignalReport> signal;
    double true_peak = -std::numeric_limits<double>::infinity();
    std::exception_ptr true_peak_failure;
    std::optional<PreparedSignal> prepared;
    std::span<const float> dec;  // the analysis signal, once prepared
    double rate = 0.0;
    {
        // Declared after the slots: leaving this block by any path, a throw included, joins every
        // started thread before the slots they write go away.
        std::array<std::jthread, 5> threads;
        // The stages that read the source samples start at once and run beside the preparation of
        // the analysis signal, which the tempo and key stages then wait for.
        const bool loudness_started =
            start_stage(threads[0], loudness, [&] { return stages.loudness(audio); });
        const bool signal_started = start_stage(threads[1], signal, [&] { return stages.signal(audio); });
        if (loudness_started && signal_started) {
            const auto measure_true_peak = [&] {
                try {
                    true_peak = stages.true_peak(audio.channels, audio.sampleRate);
                } catch (...) {
                    true_peak_failure = std::current_exception();
                }
            };
            bool true_peak_on_thread = true;
            try {
                threads[2] = std::jthread(measure_true_peak);
            } catch (...) {
                true_peak_on_thread = false;  // measured here once the other stages are under way
            }
            // The waveform comes out of the same pass as the decimated signal; the analyzer never
            // holds a full-length mono copy.
            prepared.emplace(prepare_signal(audio.channels, audio.sampleRate));
            dec = prepared->decimated.samples;
            rate = prepared->decimated.rate_hz;
            if (start_stage(threads[3], tempo, [&] { return stages.tempo(dec, rate, low_bpm, high_bpm); }))
                start_stage(threads[4], key, [&] { return stages.key(dec, rate); });
            if (!true_peak_on_thread) measure_true_peak();
        }
        for (std::jthread& t : threads) {
            if (t.joinable()) t.join();
        }
    }
    // The true peak's own failure (running out of memory, say) is passed on as it is.
    if (true_peak_failure) std::rethrow_exception(true_peak_failure);
    // A stage whose thread could not start counts as failed, and the stages after it in the start
    // order (loudness, signal, tempo, key) were never started.
    if (tempo.failed || !tempo.value) throw AnalysisStopped("tempo stage panicked");
    if (key.failed || !key.value) throw AnalysisStopped("key stage panicked");
    if (loudness.failed || !loudness.value) throw AnalysisStopped("loudness stage panicked");
    if (signal.failed || !signal.value) throw AnalysisStopped("signal stage panicked");

    AnalysisResult result;
    const std::size_t frames = audio.channels.empty() ? 0 : audio.channels[0].size();
    result.duration = audio.sampleRate > 0.0 ? static_cast<double>(frames) / audio.sampleRate : 0.0;
    result.sampleRate = audio.sampleRate;
    result.channelCount = static_cast<std::uint32_t>(
        std::min<std::size_t>(audio.channels.size(), std::numeric_limits<std::uint32_t>::max()));
    result.tempo = std::move(tempo.value->first);
    result.tempoSections = std::move(tempo.value->second);
    result.key = std::move(key.value->reading);
    result.tuningCents = key.value->tuning_cents;
    result.loudness = loudness.value->integrated;
    result.truePeak = true_peak;
    result.loudnessProfile = std::move(*loudness.value);
    result.signal = *signal.value;
    result.format = audio.format;
    result.waveform = std::move(prepared->waveform);
    result.analysisTime = seconds_since(start);
    return result;
}

}  // namespace kestrune
