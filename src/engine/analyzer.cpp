// The analyzer's run of one file: signal preparation, the four stage threads and the true peak,
// the joins in a fixed order, and the assembly of the result.
#include "engine/analyzer.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <thread>

namespace kestrune {
namespace {

// What one stage thread hands back: its value, or that it failed.
template <class T>
struct StageSlot {
    std::optional<T> value;
    bool failed = false;
    bool out_of_memory = false;  // failed for want of memory, which says nothing about the file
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
            } catch (const std::bad_alloc&) {
                slot.failed = true;
                slot.out_of_memory = true;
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
    // The waveform comes out of the same pass as the decimated signal; it is identical to one built
    // after the joins, and the analyzer never holds a full-length mono copy.
    PreparedSignal prepared = prepare_signal(audio.channels, audio.sampleRate);
    const Decimated& decimated = prepared.decimated;

    using TempoAnswer = std::pair<std::optional<TempoReading>, std::vector<TempoSection>>;
    StageSlot<TempoAnswer> tempo;
    StageSlot<KeyDetection> key;
    StageSlot<LoudnessProfile> loudness;
    StageSlot<SignalReport> signal;
    double true_peak = -std::numeric_limits<double>::infinity();
    {
        // Declared after the slots: leaving this block by any path, a throw included, joins every
        // started thread before the slots they write go away.
        std::array<std::jthread, 4> threads;
        const std::span<const float> dec(decimated.samples);
        const double rate = decimated.rate_hz;
        const bool all_started =
            start_stage(threads[0], tempo, [&] { return stages.tempo(dec, rate, low_bpm, high_bpm); }) &&
            start_stage(threads[1], key, [&] { return stages.key(dec, rate); }) &&
            start_stage(threads[2], loudness, [&] { return stages.loudness(audio); }) &&
            start_stage(threads[3], signal, [&] { return stages.signal(audio); });
        // The true peak reads every source sample, like loudness: it runs here, beside the stages,
        // rather than waiting for a fifth thread.
        if (all_started) true_peak = stages.true_peak(audio.channels, audio.sampleRate);
        for (std::jthread& t : threads) {
            if (t.joinable()) t.join();
        }
    }
    // A stage that ran out of memory may well succeed once memory is free: that is told before any
    // other stage's failure, which a later run would then meet again.
    if (tempo.out_of_memory || key.out_of_memory || loudness.out_of_memory || signal.out_of_memory)
        throw std::bad_alloc();
    // Stages after one that could not start were never started; the earlier failure is reported.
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
    result.waveform = std::move(prepared.waveform);
    result.analysisTime = seconds_since(start);
    return result;
}

}  // namespace kestrune
