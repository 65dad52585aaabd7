#pragma once
// One file from its path to its readings in one pass over the decoder: the full-rate stages
// (loudness, true peak, the signal report, the waveform and the preparation of the analysis signal)
// take the decoded audio a block at a time as the decoder produces it, on threads of their own, so
// that a long recording's decoded samples are never held whole. Nor is the analysis signal: tempo
// keeps the onset curves measured from it and key the band spectra its tuning measured. The readings
// are those that `analyze` gives for the decoded file, to the bit.
#include <atomic>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/result.hpp"
#include "engine/decode.hpp"
#include "engine/records.hpp"

namespace kestrune {

// What analyze_file did beside the readings, for the tools and the tests.
struct FileAnalysisNotes {
    bool streamed = false;  // the built-in decoder streamed the file (else the second decoder read it whole)
    // The file's real length differed from the length its container states (or it states none), so
    // the waveform, whose bins depend on the length, took a second pass over the file (beside
    // tempo and key).
    bool waveform_second_pass = false;
    std::uint64_t stated_frames = 0;  // 0: none stated
    // Where the time went: processor time of each stage thread during the stream (loudness with
    // the signal report and the waveform, the decimation, the onset curves with the tuning, the
    // true peak of each channel or pair), then the wall time of the stream and of tempo and key
    // (with the waveform's second pass, if any) after it.
    std::vector<double> stage_cpu_seconds;
    double stream_seconds = 0.0;
    double tempo_key_seconds = 0.0;
};

// Told of every block a stream hands to the stages (frames so far); tests use it to act mid-stream.
using BlockWatcher = std::function<void(std::uint64_t frames_so_far)>;

// Decodes and analyses the file at `path`, tempo candidates bounded by [low_bpm, high_bpm].
// `before` is told the job's memory estimate before decoding (see BeforeDecoding). A file that only
// the registered second decoder reads is analysed whole by `analyze`. Fails with the decoder's
// failure kind, or `cancelled` when `cancel` is set before the end (the stage threads have then
// ended and everything the job held is freed). Throws AnalysisStopped when a stage fails and
// std::bad_alloc when memory runs out, in the decoder or in any stage.
Result<AnalysisResult, FailureKind> analyze_file(const std::filesystem::path& path, double low_bpm, double high_bpm,
                                                 const BeforeDecoding& before, const std::atomic<bool>* cancel,
                                                 FileAnalysisNotes* notes = nullptr,
                                                 const BlockWatcher& watcher = nullptr);

}  // namespace kestrune
