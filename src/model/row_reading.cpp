// A row's packed reading.
#include "model/row_reading.hpp"

#include <atomic>
#include <mutex>
#include <set>

namespace kestrune {
namespace {

// The codec names met so far, each kept once for the program's life: a handful of names shared by
// every row.
const std::string* shared_codec(const std::string& name) {
    // The lock serialises every call, so rows filled on different threads insert into the one set
    // without racing. A pointer handed out stays valid for the program's life, because nodes of a
    // std::set never move when later names are inserted.
    static std::mutex lock;
    static std::set<std::string, std::less<>> names;
    const std::scoped_lock hold(lock);
    // insert leaves the set unchanged when the name is already there and returns the stored
    // element, so equal names always yield one pointer; operator== compares codecs by that
    // pointer.
    return &*names.insert(name).first;
}

}  // namespace

// The fields every reading has are copied as they are. Each optional part that is present sets its
// flag bit and stores its values; the fields of an absent part keep their defaults, and whole()
// reads the flags to tell them apart.
PackedReading::PackedReading(const AnalysisResult& r)
    : duration_(r.duration),
      sample_rate_(r.sampleRate),
      tuning_cents_(r.tuningCents),
      true_peak_(r.truePeak),
      channel_count_(r.channelCount) {
    // The bits are gathered here and stored once, after every part has been looked at.
    std::uint16_t flags = 0;
    if (r.tempo) {
        flags |= kTempo;
        bpm_ = r.tempo->bpm;
        tempo_level_ = r.tempo->confidence.level;
        tempo_agreeing_ = r.tempo->confidence.agreeing;
        tempo_windows_ = r.tempo->confidence.total;
        // A first beat is kept only inside a tempo reading: without a tempo there is nowhere for
        // it to go.
        if (r.tempo->firstBeat) {
            flags |= kFirstBeat;
            first_beat_ = *r.tempo->firstBeat;
        }
    }
    if (r.key) {
        flags |= kKey;
        key_tonic_ = r.key->key.tonic;
        key_mode_ = r.key->key.mode;
        key_level_ = r.key->confidence.level;
        key_agreeing_ = r.key->confidence.agreeing;
        key_windows_ = r.key->confidence.total;
        if (r.key->alternative) {
            flags |= kKeyAlternative;
            // The tonic is narrowed to int8 to fit the packed layout, so it must fit in -128..127.
            alternative_tonic_ = static_cast<std::int8_t>(r.key->alternative->tonic);
            alternative_mode_ = r.key->alternative->mode;
        }
    }
    // Key sections count only when there is a key. The block is made when either list is
    // non-empty, so most rows carry no allocation; with tempo sections but no key sections, the
    // key list is stored empty.
    const bool key_sections = r.key && !r.key->sections.empty();
    if (!r.tempoSections.empty() || key_sections) {
        sections_ = std::make_unique<const Sections>(
            Sections{r.tempoSections, key_sections ? r.key->sections : std::vector<KeySection>{}});
    }
    if (r.loudness) {
        flags |= kLoudness;
        loudness_ = *r.loudness;
    }
    // kProfile marks that a profile exists even when all four values are absent. Each value also
    // gets its own bit, so a missing one comes back as nullopt. For example, a profile with only
    // rangeLow stores kProfile | kRangeLow, and whole() gives rangeLow set and the other three
    // empty.
    if (const auto& p = r.loudnessProfile) {
        flags |= kProfile;
        const auto take = [&flags](const std::optional<double>& value, Flag flag, double& into) {
            if (!value) return;
            flags |= flag;
            into = *value;
        };
        take(p->rangeLow, kRangeLow, range_low_);
        take(p->rangeHigh, kRangeHigh, range_high_);
        take(p->momentaryMax, kMomentaryMax, momentary_max_);
        take(p->shortTermMax, kShortTermMax, short_term_max_);
    }
    if (const auto& s = r.signal) {
        flags |= kSignal;
        sample_peak_ = s->samplePeak;
        clipped_runs_ = s->clippedRuns;
        leading_silence_ = s->leadingSilence;
        trailing_silence_ = s->trailingSilence;
        if (s->correlation) {
            flags |= kCorrelation;
            correlation_ = *s->correlation;
        }
    }
    // The format has no flag of its own: a non-null codec pointer marks it as present.
    if (const auto& f = r.format) {
        codec_ = shared_codec(f->codec);
        if (f->bitDepth) {
            flags |= kBitDepth;
            bit_depth_ = *f->bitDepth;
        }
        if (f->isFloat) flags |= kFloat;
        if (f->isLossless) flags |= kLossless;
    }
    flags_ = flags;
}

// Every field is copied member by member. Only the sections are deep-copied, so the copy owns its
// own block. The codec pointer is shared, since it points into the set of codec names, which
// nobody frees.
PackedReading::PackedReading(const PackedReading& other)
    : duration_(other.duration_),
      sample_rate_(other.sample_rate_),
      tuning_cents_(other.tuning_cents_),
      true_peak_(other.true_peak_),
      bpm_(other.bpm_),
      first_beat_(other.first_beat_),
      loudness_(other.loudness_),
      range_low_(other.range_low_),
      range_high_(other.range_high_),
      momentary_max_(other.momentary_max_),
      short_term_max_(other.short_term_max_),
      sample_peak_(other.sample_peak_),
      leading_silence_(other.leading_silence_),
      trailing_silence_(other.trailing_silence_),
      correlation_(other.correlation_),
      codec_(other.codec_),
      sections_(other.sections_ ? std::make_unique<const Sections>(*other.sections_) : nullptr),
      channel_count_(other.channel_count_),
      clipped_runs_(other.clipped_runs_),
      bit_depth_(other.bit_depth_),
      tempo_agreeing_(other.tempo_agreeing_),
      tempo_windows_(other.tempo_windows_),
      key_agreeing_(other.key_agreeing_),
      key_windows_(other.key_windows_),
      key_tonic_(other.key_tonic_),
      flags_(other.flags_),
      key_mode_(other.key_mode_),
      key_level_(other.key_level_),
      tempo_level_(other.tempo_level_),
      alternative_tonic_(other.alternative_tonic_),
      alternative_mode_(other.alternative_mode_) {}

PackedReading& PackedReading::operator=(const PackedReading& other) {
    if (this != &other) *this = PackedReading(other);
    return *this;
}

// The packed form is turned back into the full reading, part by part, by the flags. Tuning and
// true peak are always set, and the profile's integrated value is taken from the reading's
// loudness rather than stored twice.
AnalysisResult PackedReading::whole() const {
    AnalysisResult r;
    r.duration = duration_;
    r.sampleRate = sample_rate_;
    r.channelCount = channel_count_;
    if (has(kTempo)) {
        r.tempo = TempoReading{};
        r.tempo->bpm = bpm_;
        r.tempo->confidence = Confidence{tempo_level_, tempo_agreeing_, tempo_windows_};
        if (has(kFirstBeat)) r.tempo->firstBeat = first_beat_;
    }
    // The tempo sections come back whether or not there is a tempo reading, matching the
    // constructor, which stores them regardless.
    if (sections_) r.tempoSections = sections_->tempo;
    if (has(kKey)) {
        r.key = KeyReading{};
        r.key->key = MusicalKey{key_tonic_, key_mode_};
        r.key->confidence = Confidence{key_level_, key_agreeing_, key_windows_};
        if (has(kKeyAlternative)) r.key->alternative = MusicalKey{alternative_tonic_, alternative_mode_};
        if (sections_) r.key->sections = sections_->key;
    }
    r.tuningCents = tuning_cents_;
    r.loudness = loudness();
    r.truePeak = true_peak_;
    if (has(kProfile)) {
        r.loudnessProfile = LoudnessProfile{};
        r.loudnessProfile->integrated = r.loudness;
        r.loudnessProfile->rangeLow = opt(kRangeLow, range_low_);
        r.loudnessProfile->rangeHigh = opt(kRangeHigh, range_high_);
        r.loudnessProfile->momentaryMax = opt(kMomentaryMax, momentary_max_);
        r.loudnessProfile->shortTermMax = opt(kShortTermMax, short_term_max_);
    }
    if (has(kSignal)) {
        r.signal = SignalReport{sample_peak_, clipped_runs_, leading_silence_, trailing_silence_,
                                opt(kCorrelation, correlation_)};
    }
    if (codec_ != nullptr) {
        r.format = SourceFormat{*codec_, bit_depth(), has(kFloat), has(kLossless)};
    }
    return r;
}

bool operator==(const PackedReading& a, const PackedReading& b) {
    // When either side has no sections, they match only if both have none. Otherwise the two
    // sections are compared by content, not by pointer.
    const bool same_sections = a.sections_ == nullptr || b.sections_ == nullptr
                                   ? a.sections_ == b.sections_
                                   : *a.sections_ == *b.sections_;
    // The codec names are shared, so equal names are one pointer.
    return same_sections && a.codec_ == b.codec_ && a.flags_ == b.flags_ && a.duration_ == b.duration_ &&
           a.sample_rate_ == b.sample_rate_ && a.tuning_cents_ == b.tuning_cents_ && a.true_peak_ == b.true_peak_ &&
           a.bpm_ == b.bpm_ && a.first_beat_ == b.first_beat_ && a.loudness_ == b.loudness_ &&
           a.range_low_ == b.range_low_ && a.range_high_ == b.range_high_ && a.momentary_max_ == b.momentary_max_ &&
           a.short_term_max_ == b.short_term_max_ && a.sample_peak_ == b.sample_peak_ &&
           a.leading_silence_ == b.leading_silence_ && a.trailing_silence_ == b.trailing_silence_ &&
           a.correlation_ == b.correlation_ && a.channel_count_ == b.channel_count_ &&
           a.clipped_runs_ == b.clipped_runs_ && a.bit_depth_ == b.bit_depth_ &&
           a.tempo_agreeing_ == b.tempo_agreeing_ && a.tempo_windows_ == b.tempo_windows_ &&
           a.key_agreeing_ == b.key_agreeing_ && a.key_windows_ == b.key_windows_ && a.key_tonic_ == b.key_tonic_ &&
           a.key_mode_ == b.key_mode_ && a.key_level_ == b.key_level_ && a.tempo_level_ == b.tempo_level_ &&
           a.alternative_tonic_ == b.alternative_tonic_ && a.alternative_mode_ == b.alternative_mode_;
}

// A reading shared by several rows is held in one block. holders starts at 1 for the RowReading
// that creates the block.
struct RowReading::Block {
    explicit Block(const AnalysisResult& reading) : packed(reading) {}
    std::atomic<std::uint64_t> holders{1};
    const PackedReading packed;
};

RowReading::RowReading(const AnalysisResult& reading) : block_(new Block(reading)) {}

// A RowReading with no block reads a shared static empty PackedReading instead, so callers never
// have to check for null.
const PackedReading& RowReading::packed() const {
    static const PackedReading empty;
    return block_ != nullptr ? block_->packed : empty;
}

RowReading::Block* RowReading::share(Block* block) noexcept {
    // A new holder comes from one that holds the block already: no order is needed to count it.
    if (block != nullptr) block->holders.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void RowReading::release(Block* block) noexcept {
    // The last holder frees the block after every other holder's last read of it.
    if (block != nullptr && block->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
}

}  // namespace kestrune
