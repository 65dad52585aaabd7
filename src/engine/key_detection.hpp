#pragma once
// Key detection: the tuning offset against A = 440 Hz, per-frame chroma over the whole note range
// and over the bass, and the key reading (key, confidence, alternative, key sections) read from
// them by correlation with a major and a minor key profile.
//
// Everything works on the analyzer's decimated mono signal at its analysis rate (about 20 kHz).
// Frames are 8192 samples long with a hop of 4096, so a frame index f lies at f * 4096 / rate s.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/sample_buffer.hpp"
#include "engine/records.hpp"

namespace kestrune {

// How strongly each pitch class sounds, indexed by pitch class (0 = C, 9 = A, 11 = B).
using FrameChroma = std::array<float, 12>;
// A chroma summed over a range of frames; only ever compared by correlation, so unscaled.
using ChromaVector = std::array<double, 12>;

// One entry per analysis frame in each list; both lists have the same length, 0 for a signal
// shorter than one frame. `chroma` folds all 64 notes A1 ... C7, `bass` only A1 ... G3.
struct ChromaSequences {
    std::vector<FrameChroma> chroma;
    std::vector<FrameChroma> bass;
};

struct ChromaExtraction {
    double tuning_cents = 0.0;  // -50 ... +50, positive when sharp of A = 440 Hz
    ChromaSequences sequences;
};

// Each analysis frame's magnitudes over the note band, as a TuningMeter measured them: the notes are
// measured from them once the tuning is known, rather than from the signal with a second transform of
// every frame. Some 1.5 bytes per sample of the signal, where the signal itself takes 4.
struct BandSpectra {
    SampleBuffer magnitudes;  // `frames` rows of `width` values, frame after frame
    std::size_t width = 0;
    std::size_t frames = 0;
};

// Tuning offset and chroma sequences of a mono signal at `rate_hz`. Never fails: a signal shorter
// than 8192 samples or a rate without a usable band gives 0 cents and empty sequences; silence
// gives 0 cents and all-zero entries. The first form picks its threads by stage_parts; the second
// shares the frames out over `parts` threads (the calling one included, see run_indexed) and gives
// the same values, bit for bit, for every `parts`.
ChromaExtraction extract_chroma(std::span<const float> signal, double rate_hz);
ChromaExtraction extract_chroma(std::span<const float> signal, double rate_hz, unsigned parts);
// The same with the tuning already measured (by a TuningMeter fed the same signal): the chroma is
// measured at `tuning_cents`, which the result repeats (0 where the signal gives no chroma).
ChromaExtraction extract_chroma(std::span<const float> signal, double rate_hz, double tuning_cents,
                                unsigned parts);
// The same from the band spectra a TuningMeter kept of the signal, and the tuning it measured: the
// same bits as from the signal.
ChromaExtraction extract_chroma(const BandSpectra& spectra, double rate_hz, double tuning_cents, unsigned parts);

// The tuning offset of a signal handed over piece by piece as it is made (by a decoder, say): the
// same value, bit for bit, as extract_chroma measures over the whole signal, whatever the pieces.
// Each frame is measured as soon as its samples are in, on the thread that appends; only the
// samples of the frame not yet complete are held. Measuring the tuning is about half the chroma's
// work: the notes need the tuning and are measured afterwards from the whole signal.
class TuningMeter {
   public:
    explicit TuningMeter(double rate_hz);
    // Also keeps every frame's band spectrum for the notes, with room set aside for a signal of
    // `expected_samples` (it grows past that when the signal is longer).
    TuningMeter(double rate_hz, std::uint64_t expected_samples);
    ~TuningMeter();
    TuningMeter(TuningMeter&&) noexcept;
    TuningMeter& operator=(TuningMeter&&) noexcept;

    // The next samples of the signal.
    void append(std::span<const float> samples);
    // Frames measured so far.
    std::size_t frames() const;
    // The tuning of the frames so far, -50 ... +50 cents.
    double cents() const;
    // The band spectra kept so far (none unless asked for), handed over: the meter keeps no more.
    BandSpectra take_spectra();

   private:
    struct State;
    std::unique_ptr<State> state_;
};

// The harmonic mask's median over frequency: out[i] is the median of bins[i - 8 ... i + 8] (the upper
// middle value of an even count), the window cut at both ends, for i < min(bins.size(), out.size()).
void neighbourhood_medians(std::span<const float> bins, std::span<float> out);

// Energy-weighted sum of chroma entries: each entry counts with its pitch-class shares, weighted
// by the square root of its total; entries without a positive total are skipped.
ChromaVector accumulate_chroma(std::span<const FrameChroma> entries);

// Chroma of the frames start ... end - 1, the range clamped to the sequences (an empty or inverted
// range gives twelve zeros). Whole-range chroma and bass chroma are each normalised to a unit sum
// and added, so the bass line counts as much as everything else.
ChromaVector section_chroma(const ChromaSequences& sequences, std::uint64_t start, std::uint64_t end);

// Pearson correlation of two 12-value vectors; 0 when either has no variance.
double pearson_correlation_12(const ChromaVector& a, const ChromaVector& b);

struct KeyScore {
    std::int32_t tonic = 0;  // 0 = C ... 11 = B
    KeyMode mode = KeyMode::major;
    double score = 0.0;
    MusicalKey key() const { return {tonic, mode}; }
};

// Correlation of a chroma with the key's profile.
double key_score(const MusicalKey& key, const ChromaVector& chroma);

// All 24 keys, best first. Ties keep the order C major ... B major, C minor ... B minor.
std::array<KeyScore, 24> rank_keys(const ChromaVector& chroma);

// A stretch of frames start ... end - 1 in one key. Lists are in time order without gaps.
struct FrameSection {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    MusicalKey key;
    bool operator==(const FrameSection&) const = default;
};

// Each section takes its best key, or the song's key where that scores within 0.05 of the best;
// neighbours that end up in one key are merged.
void rekey_sections(const ChromaSequences& sequences, const MusicalKey& song_key,
                    std::vector<FrameSection>& sections);

// Hands every section shorter than `min_len` frames, shortest (then earliest) first, to the
// neighbour whose key fits its chroma better (the previous one on a tie), merging as it goes.
void absorb_short_sections(std::uint64_t min_len, const ChromaSequences& sequences,
                           std::vector<FrameSection>& sections);

// Runs of adjacent sections in one key become one section.
std::vector<FrameSection> merge_equal_sections(const std::vector<FrameSection>& sections);

struct KeyDetection {
    double tuning_cents = 0.0;
    std::optional<KeyReading> reading;  // none for silence or a signal shorter than one frame
};

// Tuning offset and key reading of the decimated mono signal. Never fails.
KeyDetection detect_key(std::span<const float> signal, double rate_hz);
// The same with the tuning already measured by a TuningMeter fed the same signal: the same bits.
KeyDetection detect_key(std::span<const float> signal, double rate_hz, double tuning_cents);
// The same from the band spectra and the tuning a TuningMeter kept of the signal: the same bits.
KeyDetection detect_key(const BandSpectra& spectra, double rate_hz, double tuning_cents);

// Body of the analyzer's key stage thread; an exception leaves it for the analyzer to report.
KeyDetection key_stage_main(std::span<const float> decimated, double rate_hz);

}  // namespace kestrune
