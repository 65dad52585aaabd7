// The program's own stages, as `analyze` runs them.
#include "engine/analyzer.hpp"
#include "engine/key_detection.hpp"
#include "engine/loudness.hpp"
#include "engine/signal_report.hpp"
#include "engine/tempo.hpp"

namespace kestrune {

// Fills an AnalysisStages with the program's own stage functions, which the three-argument analyze
// below passes on.
AnalysisStages analysis_stages() {
    AnalysisStages s;
    s.tempo = tempo_stage_main;
    s.key = key_stage_main;
    s.loudness = loudness_stage_main;
    s.signal = signal_stage_main;
    s.true_peak = measure_true_peak;
    return s;
}

// Runs the four-argument analyze with the stages from analysis_stages(), so a caller that supplies
// no stages of its own gets these.
AnalysisResult analyze(const DecodedAudio& audio, double low_bpm, double high_bpm) {
    return analyze(audio, low_bpm, high_bpm, analysis_stages());
}

}  // namespace kestrune
