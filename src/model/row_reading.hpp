#pragma once
// What a row of the file list keeps of its reading: the figures the table, its sorting and filters,
// the export, the tagger, the player and the one-file page's layout read, packed, without the parts
// only the one-file page draws (the waveform, the loudness series, the alternative tempo), which it
// fetches whole from the readings cache. The confidence counts stay: the page shows them from its
// first frame, before the whole reading arrives, and a count that changed under the user's eyes
// would restart its bar. A list of 50,000 files keeps
// 50,000 of these, so each is one block of about 176 bytes: numbers in place of optional wrappers,
// presence as bits, the codec's name shared by every row with that codec, and the sections (rare)
// in a block of their own only when there are any.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/records.hpp"

namespace kestrune {

// The figures of one reading, packed: what a row's reading holds, never changed once made.
class PackedReading {
   public:
    PackedReading() = default;
    explicit PackedReading(const AnalysisResult& reading);
    PackedReading(const PackedReading& other);
    PackedReading& operator=(const PackedReading& other);
    PackedReading(PackedReading&&) noexcept = default;
    PackedReading& operator=(PackedReading&&) noexcept = default;
    ~PackedReading() = default;

    // The reading made again from what is kept: what the row was made from, less the parts named
    // above (absent, empty or zero); the loudness profile's integrated value is the loudness.
    AnalysisResult whole() const;

    double duration() const { return duration_; }
    double sample_rate() const { return sample_rate_; }
    std::uint32_t channel_count() const { return channel_count_; }
    double tuning_cents() const { return tuning_cents_; }
    double true_peak() const { return true_peak_; }
    std::optional<double> loudness() const { return opt(kLoudness, loudness_); }
    // Nothing without a tempo reading.
    std::optional<double> bpm() const { return opt(kTempo, bpm_); }
    std::optional<double> first_beat() const { return opt(kFirstBeat, first_beat_); }
    std::optional<ConfidenceLevel> tempo_confidence() const {
        return has(kTempo) ? std::optional(tempo_level_) : std::nullopt;
    }
    // Nothing without a key reading.
    std::optional<MusicalKey> key() const {
        return has(kKey) ? std::optional(MusicalKey{key_tonic_, key_mode_}) : std::nullopt;
    }
    std::optional<ConfidenceLevel> key_confidence() const {
        return has(kKey) ? std::optional(key_level_) : std::nullopt;
    }
    // The loudness range's high minus its low; nothing when either is unknown.
    std::optional<double> loudness_range() const {
        return has(kRangeLow) && has(kRangeHigh) ? std::optional(range_high_ - range_low_) : std::nullopt;
    }
    // The codec and bit depth; nothing without a source format.
    const std::string* codec() const { return codec_; }
    std::optional<std::uint32_t> bit_depth() const { return has(kBitDepth) ? std::optional(bit_depth_) : std::nullopt; }

    friend bool operator==(const PackedReading& a, const PackedReading& b);

   private:
    enum Flag : std::uint16_t {
        kTempo = 1 << 0,
        kFirstBeat = 1 << 1,
        kKey = 1 << 2,
        kKeyAlternative = 1 << 3,
        kLoudness = 1 << 4,
        kProfile = 1 << 5,
        kRangeLow = 1 << 6,
        kRangeHigh = 1 << 7,
        kMomentaryMax = 1 << 8,
        kShortTermMax = 1 << 9,
        kSignal = 1 << 10,
        kCorrelation = 1 << 11,
        kBitDepth = 1 << 12,
        kFloat = 1 << 13,
        kLossless = 1 << 14,
    };
    struct Sections {
        std::vector<TempoSection> tempo;
        std::vector<KeySection> key;
        bool operator==(const Sections&) const = default;
    };

    bool has(Flag flag) const { return (flags_ & flag) != 0; }
    std::optional<double> opt(Flag flag, double value) const {
        return has(flag) ? std::optional(value) : std::nullopt;
    }

    double duration_ = 0.0;
    double sample_rate_ = 0.0;
    double tuning_cents_ = 0.0;
    double true_peak_ = 0.0;
    double bpm_ = 0.0;
    double first_beat_ = 0.0;
    double loudness_ = 0.0;
    double range_low_ = 0.0;
    double range_high_ = 0.0;
    double momentary_max_ = 0.0;
    double short_term_max_ = 0.0;
    double sample_peak_ = 0.0;
    double leading_silence_ = 0.0;
    double trailing_silence_ = 0.0;
    double correlation_ = 0.0;
    const std::string* codec_ = nullptr;  // null without a source format; never freed
    std::unique_ptr<const Sections> sections_;  // null when both lists are empty
    std::uint32_t channel_count_ = 0;
    std::uint32_t clipped_runs_ = 0;
    std::uint32_t bit_depth_ = 0;
    std::uint32_t tempo_agreeing_ = 0;
    std::uint32_t tempo_windows_ = 0;
    std::uint32_t key_agreeing_ = 0;
    std::uint32_t key_windows_ = 0;
    std::int32_t key_tonic_ = 0;
    std::uint16_t flags_ = 0;
    KeyMode key_mode_ = KeyMode::major;
    ConfidenceLevel key_level_ = ConfidenceLevel::unsure;
    ConfidenceLevel tempo_level_ = ConfidenceLevel::unsure;
    std::int8_t alternative_tonic_ = 0;
    KeyMode alternative_mode_ = KeyMode::major;
};

// What a row keeps of its reading: one pointer to its packed figures, which never change once made
// and are shared by every copy under a count of their holders (kept atomically): taking the
// readings of 200,000 rows for the export's thread copies pointers, not 35 MB of figures, and that
// thread may drop its copies while the list changes its rows. An empty reading (a row's state
// that is not analysed) holds no block and answers as an empty `PackedReading`.
class RowReading {
   public:
    RowReading() = default;
    explicit RowReading(const AnalysisResult& reading);
    RowReading(const RowReading& other) noexcept : block_(share(other.block_)) {}
    RowReading(RowReading&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    RowReading& operator=(const RowReading& other) noexcept {
        Block* block = share(other.block_);
        release(block_);
        block_ = block;
        return *this;
    }
    RowReading& operator=(RowReading&& other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~RowReading() { release(block_); }

    AnalysisResult whole() const { return packed().whole(); }
    double duration() const { return packed().duration(); }
    double sample_rate() const { return packed().sample_rate(); }
    std::uint32_t channel_count() const { return packed().channel_count(); }
    double tuning_cents() const { return packed().tuning_cents(); }
    double true_peak() const { return packed().true_peak(); }
    std::optional<double> loudness() const { return packed().loudness(); }
    std::optional<double> bpm() const { return packed().bpm(); }
    std::optional<double> first_beat() const { return packed().first_beat(); }
    std::optional<ConfidenceLevel> tempo_confidence() const { return packed().tempo_confidence(); }
    std::optional<MusicalKey> key() const { return packed().key(); }
    std::optional<ConfidenceLevel> key_confidence() const { return packed().key_confidence(); }
    std::optional<double> loudness_range() const { return packed().loudness_range(); }
    const std::string* codec() const { return packed().codec(); }
    std::optional<std::uint32_t> bit_depth() const { return packed().bit_depth(); }

    // The figures themselves; an empty reading's are all empty.
    const PackedReading& packed() const;
    // Whether both share one block (a copy of the other).
    bool shares_with(const RowReading& other) const { return block_ != nullptr && block_ == other.block_; }

    // By the figures, as the packed readings compare (a figure that is not a number equals nothing).
    friend bool operator==(const RowReading& a, const RowReading& b) { return a.packed() == b.packed(); }

   private:
    struct Block;
    static Block* share(Block* block) noexcept;
    static void release(Block* block) noexcept;

    Block* block_ = nullptr;
};

// What a row of 50,000 may cost in place; its packed figures (`kPackedReadingBytes`) and their
// sections, when it has any, come besides.
inline constexpr std::size_t kRowReadingBytes = 8;
inline constexpr std::size_t kPackedReadingBytes = 176;

}  // namespace kestrune
