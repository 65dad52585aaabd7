#pragma once
// Tempo detection over the analyzer's mono, decimated signal.
//
// Sections of this header:
//   1. Measuring: band onset envelopes, periodicity spectra, comb scores, BPM candidates.
//   2. Tempo sections: stretches of steady tempo when the tempo changes.
//   3. The tempo reading: BPM, confidence, alternative, first beat.
//   4. Sharing the work out over threads.
//
// Nothing outlives one call of `detect_tempo`. Arithmetic follows a fixed order and precision (f32
// where noted) because it decides which of two near candidates wins; only work that no sum spans
// (frames of the onset curves, bands, windows, sections) is shared out over threads, so the
// readings are the same on any number of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "engine/dsp.hpp"
#include "engine/records.hpp"

namespace kestrune {

// ---- 1. Measuring ----------------------------------------------------------------------------

// How strongly new energy arises in each frequency band, frame by frame (1024-sample frames,
// 256-sample hop). One curve per band that has bins at the rate and is not flat, lowest band
// first, so bands[0] is not necessarily the 30-150 Hz band. Each curve is scaled to a population
// standard deviation of 1 but not centred.
struct OnsetEnvelopes {
    std::vector<std::vector<float>> bands;  // all of one length n (frames)
    double frame_rate = 0.0;                // frames per second = rate / 256
};

// Sum over the bands of the DFT magnitudes of a mean-free, zero-padded stretch of each curve.
// Value k belongs to the modulation frequency k * bin_width.
struct PeriodicitySpectrum {
    std::vector<float> magnitudes;  // transform size / 2 values
    double bin_width = 0.0;         // Hz per bin = frame_rate / transform size
    // periodicity_spectrum's bookkeeping: the magnitudes from here on are zeros it wrote, so that
    // the next spectrum into this one clears only what it must. Whoever else writes the magnitudes
    // sets it back to SIZE_MAX (nothing known to be zero), or to where its own zeros begin.
    std::size_t zeros_from = SIZE_MAX;
};

struct TempoCandidate {
    double bpm = 0.0;
    double raw_score = 0.0;  // comb_score at bpm
    double score = 0.0;      // tempo_prior(bpm) * raw_score
};

// Half-open spectrum bin ranges [lo, hi) of the five onset bands (30, 150, 400, 1000, 3000,
// 9000 Hz edges) of a 1024-point spectrum at `rate_hz`; a band without bins at that rate is
// left out. The index says which of the five bands a range belongs to.
struct OnsetBand {
    std::size_t index = 0;
    std::size_t lo = 0;
    std::size_t hi = 0;
    bool operator==(const OnsetBand&) const = default;
};
std::vector<OnsetBand> onset_band_bins(double rate_hz);

// One band's flux levelled as the envelopes level it: the mean of the frames within `half_width`
// of each (fewer at the ends), from f64 prefix sums, taken away and what falls below 0 set to 0,
// then the curve scaled to a population standard deviation of 1. False, the curve levelled but not
// scaled, when it is flat.
bool level_onset_curve(std::vector<float>& curve, std::size_t half_width);

// The onset envelopes of a mono signal at `rate_hz`. With fewer than 1024 samples, with silence
// or with a rate that gives no band, `bands` is empty. The second form shares the frames and then
// the bands out over `parts` threads (see run_indexed); the curves are the same for every `parts`.
OnsetEnvelopes onset_envelopes(std::span<const float> signal, double rate_hz);
OnsetEnvelopes onset_envelopes(std::span<const float> signal, double rate_hz, unsigned parts);

// The onset envelopes of a signal handed over piece by piece as it is made (by a decoder, say): the
// same curves, bit for bit, as onset_envelopes over the whole signal, whatever the pieces. Frames
// are measured as soon as their samples are in, on the thread that appends; only the samples of
// the frame not yet complete are held besides the curves. finish ends it.
class OnsetEnvelopeBuilder {
   public:
    explicit OnsetEnvelopeBuilder(double rate_hz);
    ~OnsetEnvelopeBuilder();
    OnsetEnvelopeBuilder(OnsetEnvelopeBuilder&&) noexcept;
    OnsetEnvelopeBuilder& operator=(OnsetEnvelopeBuilder&&) noexcept;

    // The next samples of the signal.
    void append(std::span<const float> samples);
    // Frames measured so far.
    std::size_t frames() const;
    // The envelopes of everything appended, the bands levelled on `parts` threads; the builder is
    // empty afterwards (further appends are ignored).
    OnsetEnvelopes finish(unsigned parts = 1);

   private:
    struct State;
    double rate_hz_ = 0.0;
    std::unique_ptr<State> state_;
};

// Keeps the spectrum analysers and buffers of the periodicity transforms of one detection, so
// that repeated spectra of one size plan once and allocate nothing. One per thread.
class PeriodicityWorkspace {
   public:
    // The rectangular-window analyser of `size` (a power of two), made on first use.
    SpectrumAnalyzer& analyser(std::size_t size);
    std::vector<float> input;    // the mean-free stretch of one band
    std::vector<float> power;    // one band's power values
    std::vector<double> scores;  // grid scores of score_bpm_grid
    std::vector<float> sums;     // each band's sum over the stretch

   private:
    std::map<std::size_t, SpectrumAnalyzer> analysers_;
};

// Largest periodicity transform: bounds memory and time for very long tracks.
inline constexpr std::size_t kMaxPeriodicitySize = std::size_t{1} << 22;

// Periodicity of frames [start, end) of every band, with a transform of the smallest power of two
// not below max(4 (end - start), min_size), capped at kMaxPeriodicitySize; a longer range uses
// only its first frames. `end` must not exceed the curves' length. An empty range gives zeros.
PeriodicitySpectrum periodicity_spectrum(const OnsetEnvelopes& envelopes, std::size_t start, std::size_t end,
                                         std::size_t min_size);
void periodicity_spectrum(const OnsetEnvelopes& envelopes, std::size_t start, std::size_t end,
                          std::size_t min_size, PeriodicityWorkspace& workspace, PeriodicitySpectrum& out);

// The same spectrum for scoring tempos up to `fastest_bpm` only: the values comb_score reads for
// such tempos are the same bits as above, every value above them is 0. Most of a spectrum lies
// above four times the fastest beat rate, so this skips most of the magnitudes' square roots.
void periodicity_spectrum(const OnsetEnvelopes& envelopes, std::size_t start, std::size_t end,
                          std::size_t min_size, double fastest_bpm, PeriodicityWorkspace& workspace,
                          PeriodicitySpectrum& out);

// Harmonic score of one tempo: the beat rate counts 1, its double 0.5, its quadruple 0.25 and
// its half 0.5, each read from the spectrum by linear interpolation (0 outside it).
double comb_score(const PeriodicitySpectrum& spectrum, double bpm);

// Weight of a tempo: 1 from 78 to 152 BPM, falling off as a Gaussian in octaves outside.
double tempo_prior(double bpm);

// Candidates at the local maxima of a 0.25-BPM grid from low - 0.25 to high + 0.25, refined in
// 0.005-BPM steps and snapped to a whole or half BPM when that keeps 99.7 % of the score; ordered
// by score, highest first, ties in ascending tempo. A candidate may lie up to 0.31 BPM outside
// [low, high]. Empty for a flat or zero spectrum.
std::vector<TempoCandidate> score_bpm_grid(const PeriodicitySpectrum& spectrum, double low, double high);
std::vector<TempoCandidate> score_bpm_grid(const PeriodicitySpectrum& spectrum, double low, double high,
                                           std::vector<double>& scratch);

// What a window reads of score_bpm_grid's list: the list without the candidates that can be neither
// its first nor, with `strong_share`, among those whose raw score reaches that share of the list's
// largest. The candidates left are the same bits in the same order, the first and the largest raw
// score among them. A grid peak is refined only when bounds on the scores within its reach say it
// could matter: most of the work of a window's many small peaks is saved.
std::vector<TempoCandidate> leading_bpm_candidates(const PeriodicitySpectrum& spectrum, double low, double high,
                                                   std::optional<double> strong_share, std::vector<double>& scratch);

// The tempo of first, first + 0.005, first + 0.010, ... (up to last) with the highest comb score,
// the earliest of equal scores, snapped to the nearest whole or else half BPM when that lies
// within 0.06 BPM and keeps 99.7 % of the score. Shared by the grid peaks and the sections.
double refine_and_snap(const PeriodicitySpectrum& spectrum, double first, double last);

// The fastest tempo whose comb score the candidates of a search up to `high` BPM read: the grid
// goes a quarter BPM beyond it, refining a quarter more and snapping 0.06 more; a whole BPM covers
// all three.
inline double scored_tempo_limit(double high) { return high + 1.0; }

// ---- 2. Tempo sections -----------------------------------------------------------------------

// Of x / 2, x and 2 x the one nearest to `reference` in octaves; ties keep x over x / 2 and the
// earlier choice over 2 x.
double fold_octave(double x, double reference);

// Consecutive 8-second windows on one tempo level.
struct SectionRun {
    std::size_t first_window = 0;
    std::size_t last_window = 0;  // inclusive
    std::size_t level_index = 0;
    bool operator==(const SectionRun&) const = default;
};

// The level of each window along the cheapest path through `costs` (window-major: the cost of
// window w on level j at w * levels + j), where every change of level costs 2.5. Ties go to the
// lowest level index.
std::vector<std::size_t> cheapest_level_path(std::span<const double> costs, std::size_t levels);

// Merges runs in time order: a run of at most three windows is absorbed by the entry before it
// whatever its level, a run on the entry's own level extends it, any other run starts a new
// entry; afterwards a first entry of at most three windows joins the one after it.
std::vector<SectionRun> merge_section_runs(std::span<const SectionRun> runs);

// The stretches of steady tempo of a track whose tempo changes: empty, or at least two sections
// that cover 0 to n / frame_rate without gaps. `bpm` is the track's rounded tempo; low and high
// bound the octave choice of each section. The second form measures the windows and the sections
// on `parts` threads, with the same result.
std::vector<TempoSection> tempo_sections(const OnsetEnvelopes& envelopes, double bpm, double low,
                                         double high);
std::vector<TempoSection> tempo_sections(const OnsetEnvelopes& envelopes, double bpm, double low, double high,
                                         unsigned parts);

// The sections' 8-second windows (2 s apart) can be measured before the track's tempo is known, and
// so beside the track's own spectrum; the tempo only folds them afterwards.
struct SectionWindow {
    bool valid = false;          // a candidate with a positive score
    double top_bpm = 0.0;        // the best candidate, unfolded
    std::vector<double> strong;  // candidates within 70 % of the largest raw score, in candidate order
};
// How many windows the sections read: 0 for envelopes too short to hold sections.
std::size_t section_window_count(const OnsetEnvelopes& envelopes);
// Window i of section_window_count(envelopes), with candidates bounded by [low, high] BPM.
SectionWindow measure_section_window(const OnsetEnvelopes& envelopes, std::size_t i, double low, double high,
                                     PeriodicityWorkspace& workspace, PeriodicitySpectrum& spectrum);
// The sections from windows measured already (all of them, in order): the same as the forms above.
std::vector<TempoSection> tempo_sections(const OnsetEnvelopes& envelopes, std::span<const SectionWindow> windows,
                                         double bpm, double low, double high, unsigned parts);
// One thread's workspace and spectrum, handed from one sharing of a detection to the next so that
// the buffers the windows grew serve the sections too.
struct PeriodicityScratch {
    PeriodicityWorkspace workspace;
    PeriodicitySpectrum spectrum;
};
// The same on scratch.size() threads (at least one), part p using scratch[p].
std::vector<TempoSection> tempo_sections(const OnsetEnvelopes& envelopes,
                                         std::span<const SectionWindow> windows, double bpm, double low,
                                         double high, std::span<PeriodicityScratch> scratch);

// ---- 3. The tempo reading --------------------------------------------------------------------

// The runner-up among whole-track candidates (ordered best first): the first one that is not the
// best's own tempo (within 3 %) and reaches 55 % of its score, or, at half or double the tempo,
// 50 % of its raw score. Nothing with fewer than two candidates or when none passes.
std::optional<std::size_t> pick_alternative(std::span<const TempoCandidate> candidates);

// How a (rounded) alternative relates to a (rounded) tempo, within 3 %.
TempoRelation tempo_relation(double alternative, double bpm);

// The confidence level from agreeing / total windows and the alternative's score share (0 with
// no alternative); without windows the share alone decides between medium and unsure.
ConfidenceLevel confidence_level(std::uint32_t agreeing, std::uint32_t total, double share);

// Seconds from the start to the first beat, in [0, 60 / bpm): the phase of the beat grid at `bpm`
// where the weighted onset curve is strongest. Nothing when a beat is shorter than two frames.
std::optional<double> first_beat(const OnsetEnvelopes& envelopes, double bpm);

// Every tempo the detector reports lies within the widest tempo range an analysis uses, 60 to 200
// BPM, or at most 0.31 BPM outside it (its candidates' margin), rounded to hundredths.
inline constexpr double kSlowestReportedBpm = 59.69;
inline constexpr double kFastestReportedBpm = 200.31;

using TempoStageResult = std::pair<std::optional<TempoReading>, std::vector<TempoSection>>;

// The tempo reading and sections of a mono signal at `rate_hz`, with candidates bounded by the
// tempo range [low, high] BPM. No reading (and no sections) for fewer than 1024 samples, silence,
// under 2 s of frames or no candidate. The first form picks its threads by tempo_parts; the second
// uses `parts` threads (the calling one included) and gives the same result for every `parts`.
TempoStageResult detect_tempo(std::span<const float> signal, double rate_hz, double low, double high);
TempoStageResult detect_tempo(std::span<const float> signal, double rate_hz, double low, double high,
                              unsigned parts);
// The same reading from envelopes already measured (onset_envelopes, or an OnsetEnvelopeBuilder fed
// the same signal): the same bits as the forms above.
TempoStageResult detect_tempo(const OnsetEnvelopes& envelopes, double low, double high, unsigned parts);

// Body of the analyzer's tempo stage thread; an exception leaves it for the analyzer to report.
TempoStageResult tempo_stage_main(std::span<const float> decimated, double rate_hz, double low, double high);

// ---- 4. Threads ------------------------------------------------------------------------------

// Threads for the tempo of a signal of `samples` samples: one where stage_parts gives one, else as
// many as the machine has processors, up to four, as the key takes. More ended one long job a
// little sooner, but each holds its own workspace, and four workers on long recordings each
// running eight held about 45 MiB more together for no gain in their time. The work is shared out
// by run_indexed.
inline unsigned tempo_parts(std::size_t samples) {
    return stage_parts(samples) > 1 ? std::clamp(std::thread::hardware_concurrency(), 1u, 4u) : 1u;
}

}  // namespace kestrune
