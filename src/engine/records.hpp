#pragma once
// The readings of one file and why a file has none. Plain values: they own their lists and texts,
// are built whole by the analysis and never changed afterwards. Field names are the JSON keys of
// the readings cache, and the declaration order is the order in which the JSON writer emits them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

enum class ConfidenceLevel : std::uint8_t { unsure = 0, medium = 1, high = 2 };

// How far a reading is borne out over time windows. `agreeing` never exceeds `total`; `total` is 0
// when no window gave a reading.
struct Confidence {
    ConfidenceLevel level = ConfidenceLevel::unsure;
    std::uint32_t agreeing = 0;
    std::uint32_t total = 0;
    bool operator==(const Confidence&) const = default;
};

// How the alternative tempo relates to the tempo (relative tolerance 0.03).
enum class TempoRelation : std::uint8_t {
    halfTime = 0,
    doubleTime = 1,
    threeOverTwo = 2,
    twoOverThree = 3,
    other = 4,
};

struct TempoReading {
    double bpm = 0.0;  // rounded to hundredths
    Confidence confidence;
    std::optional<double> alternative;  // rounded to hundredths
    std::optional<TempoRelation> alternativeRelation;  // present exactly when `alternative` is
    std::optional<double> firstBeat;  // seconds, 0 <= firstBeat < 60 / bpm
    bool operator==(const TempoReading&) const = default;
};

// A stretch of steady tempo; the first starts at 0 and each further one where the one before ends.
struct TempoSection {
    double start = 0.0;  // s
    double end = 0.0;    // s
    double bpm = 0.0;    // rounded to hundredths
    bool operator==(const TempoSection&) const = default;
};

enum class KeyMode : std::uint8_t { major = 0, minor = 1 };

struct MusicalKey {
    std::int32_t tonic = 0;  // pitch class, 0 = C ... 11 = B
    KeyMode mode = KeyMode::major;
    bool operator==(const MusicalKey&) const = default;
};

// A stretch in one key; neighbouring sections differ in key.
struct KeySection {
    double start = 0.0;  // s
    double end = 0.0;    // s
    MusicalKey key;
    bool operator==(const KeySection&) const = default;
};

struct KeyReading {
    MusicalKey key;
    Confidence confidence;
    std::optional<MusicalKey> alternative;
    std::vector<KeySection> sections;  // empty unless the key changes, otherwise at least two
    bool operator==(const KeyReading&) const = default;
};

// Loudness after ITU-R BS.1770 / EBU R128, in LUFS.
struct LoudnessProfile {
    std::optional<double> integrated;
    std::optional<double> rangeLow;
    std::optional<double> rangeHigh;
    std::optional<double> momentaryMax;
    std::optional<double> shortTermMax;
    std::vector<float> shortTerm;  // one value a second, each at least -70.0
    bool operator==(const LoudnessProfile&) const = default;
};

struct SignalReport {
    double samplePeak = 0.0;  // dBFS; -infinity for digital silence
    std::uint32_t clippedRuns = 0;
    double leadingSilence = 0.0;   // s
    double trailingSilence = 0.0;  // s
    std::optional<double> correlation;  // only for exactly two channels
    bool operator==(const SignalReport&) const = default;
};

struct SourceFormat {
    std::string codec;  // "WAV", "AIFF", "CAF", "PCM", "MP3", "MPEG audio", "AAC", "Vorbis", ...
    std::optional<std::uint32_t> bitDepth;
    bool isFloat = false;
    bool isLossless = false;
    bool operator==(const SourceFormat&) const = default;
};

// Overview series for drawing: at most 1200 points, 0 to 1, both lists of one length.
struct Waveform {
    std::vector<float> peaks;
    std::vector<float> rms;
    bool operator==(const Waveform&) const = default;
};

// The readings of one file.
struct AnalysisResult {
    double duration = 0.0;    // s
    double sampleRate = 0.0;  // Hz, of the decoded source
    std::uint32_t channelCount = 0;
    std::optional<TempoReading> tempo;
    std::vector<TempoSection> tempoSections;
    std::optional<KeyReading> key;
    double tuningCents = 0.0;  // -50 ... +50 against A = 440 Hz
    std::optional<double> loudness;  // LUFS, equals loudnessProfile.integrated
    double truePeak = 0.0;  // dBTP; -infinity when no sample is above zero
    std::optional<LoudnessProfile> loudnessProfile;
    std::optional<SignalReport> signal;
    std::optional<SourceFormat> format;
    Waveform waveform;
    double analysisTime = 0.0;  // s, monotonic
    bool operator==(const AnalysisResult&) const = default;
};

// Why a file has no reading. Values 0 to 7 are stored in the cache and shown; `cancelled` exists
// only in memory.
enum class FailureKind : std::uint8_t {
    unreadable = 0,
    notAudio = 1,
    unsupported = 2,
    damaged = 3,
    protected_ = 4,  // "protected" is a C++ keyword
    noAudioTrack = 5,
    empty = 6,
    missing = 7,
    cancelled = 8,
};

// The name of a failure kind as stored and exchanged: "unreadable", "notAudio", ..., "cancelled".
std::string_view failure_kind_name(FailureKind kind);

}  // namespace kestrune
