// Key reading: profile correlation, ranking, confidence windows and key sections.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/dsp.hpp"
#include "engine/key_detection.hpp"
#include "base/numeric.hpp"

namespace kestrune {
namespace {

// Key profiles, index = semitones above the tonic.
constexpr std::array<double, 12> kMajorProfile = {7, 3, 4, 3, 5.5, 5, 3, 6, 3, 4.5, 3, 4};
// Each profile gives a weight per interval above the tonic; the minor profile moves the major's
// third, sixth and seventh weights one semitone down, so a chroma correlating with one tends to
// correlate less with the other.
constexpr std::array<double, 12> kMinorProfile = {7, 3, 4, 5.5, 3, 5, 3, 6, 4.5, 3, 4.5, 3};

// Frame indices become seconds by dividing by fps = rate / 4096; at 20480 Hz that is 5 frames per
// second, the rate used in the examples below.
constexpr std::size_t kHop = 4096;           // samples between analysis frames
// At 5 fps, 15 s is 75 frames; a 600-frame track gets windows of max(75, 600 / 6) = 100 frames.
constexpr double kConfidenceWindowS = 15.0;  // or a sixth of the track, whichever is longer
constexpr double kHighAgreement = 0.75;
constexpr double kHighRunnerUpRatio = 0.9;
constexpr double kMediumAgreement = 0.5;
constexpr double kMediumRatioWithoutWindows = 0.6;
// The runner-up is offered as the alternative when it scores above 0.8 of the best key's score.
constexpr double kAlternativeRatio = 0.8;
// At 5 fps a section window is 80 frames with a hop of 20, so key sections need at least 160
// frames.
constexpr double kSectionWindowS = 16.0;  // also the reach of the boundary search
constexpr double kSectionHopS = 4.0;
constexpr std::size_t kFewestWindowKeys = 3;
// Refinement stops early once a pass leaves the section list unchanged.
constexpr int kRefinementPasses = 8;
constexpr double kSongKeyTolerance = 0.05;

// Guards every ranking: an all-zero chroma correlates 0 with every profile, so rank_keys would put
// C major first by its tie order.
bool has_positive(const ChromaVector& c) {
    return std::any_of(c.begin(), c.end(), [](double v) { return v > 0.0; });
}

// Rotates the table so pitch class k gets the weight of its interval above the tonic; for tonic A
// (9) and k = 0 (C), ((0 - 9) % 12 + 12) % 12 = 3, the minor-third weight.
ChromaVector profile_of(const MusicalKey& key) {
    const auto& table = key.mode == KeyMode::major ? kMajorProfile : kMinorProfile;
    ChromaVector p{};
    for (int k = 0; k < 12; ++k)
        p[static_cast<std::size_t>(k)] = table[static_cast<std::size_t>(((k - key.tonic) % 12 + 12) % 12)];
    return p;
}

MusicalKey best_key(const ChromaVector& c) { return rank_keys(c)[0].key(); }

// Zero for an inverted section, so length comparisons cannot wrap around.
std::uint64_t length_of(const FrameSection& s) { return s.end > s.start ? s.end - s.start : 0; }

struct WindowKey {
    std::uint64_t centre = 0;
    MusicalKey key;
};

// Moves every inner boundary, first to last, to the frame that best splits the frames around it
// between the two keys: frames before it should favour the earlier key, frames after it the later.
void move_boundaries(const ChromaSequences& seq, std::uint64_t reach, std::vector<FrameSection>& list) {
    // Holds, per frame in the search range, how much more that frame favours the earlier key than
    // the later.
    std::vector<double> d;
    for (std::size_t b = 0; b + 1 < list.size(); ++b) {
        FrameSection& prev = list[b];
        FrameSection& next = list[b + 1];
        // The range reaches `reach` frames either side of the boundary but never past the start of
        // prev or the end of next; the test before subtracting avoids unsigned wrap-around.
        const std::uint64_t lower = std::max(next.start >= reach ? next.start - reach : 0, prev.start);
        const std::uint64_t upper = std::min(next.start + reach, next.end);
        // With fewer than three frames in the range there is no real choice of boundary, so it
        // stays.
        if (!(upper > lower + 2)) continue;
        d.clear();
        double total = 0.0;
        for (std::uint64_t f = lower; f < upper; ++f) {
            const ChromaVector c = section_chroma(seq, f, f + 1);
            d.push_back(key_score(prev.key, c) - key_score(next.key, c));
            total += d.back();
        }
        double prefix = 0.0;
        double best = -std::numeric_limits<double>::infinity();
        std::size_t best_t = 0;
        for (std::size_t t = 0; t < d.size(); ++t) {
            prefix += d[t];
            // Frames before the split add their d and frames after subtract theirs; for d = {+1,
            // +1, -1} the scores are 1, 3, 1, so best_t = 1 and the first two frames go to prev.
            const double score = prefix - (total - prefix);
            // Strict comparison keeps the earliest of equal scores.
            if (score > best) {
                best = score;
                best_t = t;
            }
        }
        // Boundaries move left to right, so the next boundary's range starts from this updated
        // prev.start.
        prev.end = next.start = lower + 1 + best_t;
    }
}

// Key sections in frames, or an empty list when the track does not clearly change key.
std::vector<FrameSection> frame_sections(const ChromaSequences& seq, const MusicalKey& song_key, double fps) {
    const std::uint64_t n = seq.chroma.size();
    const std::uint64_t w = saturating_u64(kSectionWindowS * fps);
    const std::uint64_t hop = std::max<std::uint64_t>(saturating_u64(kSectionHopS * fps), 1);
    // Fewer than two section windows of frames gives no sections.
    if (w == 0 || n < 2 * w) return {};

    std::vector<WindowKey> raw;
    // With n = 160, w = 80 and hop 20, windows start at 0, 20, 40, 60 and 80, five in all.
    for (std::uint64_t start = 0; start + w <= n; start += hop) {
        const ChromaVector c = section_chroma(seq, start, start + w);
        // Silent windows are dropped, so neighbouring entries may be more than one hop apart.
        if (has_positive(c)) raw.push_back({start + w / 2, best_key(c)});
    }
    if (raw.size() < kFewestWindowKeys) return {};

    // A single window that differs from two equal neighbours is a blip, judged on the unsmoothed keys.
    std::vector<WindowKey> smooth = raw;
    // Reading from raw rather than smooth keeps one correction from feeding the next: keys A B A
    // make the middle A, while A B B A changes nothing.
    for (std::size_t i = 2; i < raw.size(); ++i) {
        if (raw[i - 2].key == raw[i].key) smooth[i - 1].key = raw[i].key;
    }

    std::vector<FrameSection> list;
    for (const WindowKey& wk : smooth) {
        if (list.empty() || !(list.back().key == wk.key)) {
            list.push_back({wk.centre, wk.centre, wk.key});
        } else {
            list.back().end = wk.centre;
        }
    }
    // Sections first span window centres; the ends are stretched to the whole track and each gap
    // is split at its midpoint, so sections ending at centre 90 and starting at 110 meet at 100.
    list.front().start = 0;
    list.back().end = n;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        const std::uint64_t mid = (list[i].end + list[i + 1].start) / 2;
        list[i].end = list[i + 1].start = mid;
    }

    // A tenth of the track; 60 frames for a 600-frame track.
    const std::uint64_t min_len = n / 10;
    for (int pass = 0; pass < kRefinementPasses; ++pass) {
        const std::vector<FrameSection> before = list;
        rekey_sections(seq, song_key, list);
        absorb_short_sections(min_len, seq, list);
        if (list.size() >= 2) move_boundaries(seq, w, list);
        if (list == before) break;
    }
    // Runs once more so the boundaries the last pass moved get their keys and short sections
    // rechecked.
    rekey_sections(seq, song_key, list);
    absorb_short_sections(min_len, seq, list);

    // Report sections only when at least two long stretches disagree on the key.
    const std::uint64_t long_len = n / 5;
    std::vector<MusicalKey> long_keys;
    for (const FrameSection& s : list) {
        if (length_of(s) < long_len) continue;
        if (std::find(long_keys.begin(), long_keys.end(), s.key) == long_keys.end())
            long_keys.push_back(s.key);
    }
    if (long_keys.size() < 2) return {};
    return list;
}

}  // namespace

double pearson_correlation_12(const ChromaVector& a, const ChromaVector& b) {
    double sa = 0.0, sb = 0.0;
    for (std::size_t k = 0; k < 12; ++k) {
        sa += a[k];
        sb += b[k];
    }
    const double ma = sa / 12.0, mb = sb / 12.0;
    double cov = 0.0, va = 0.0, vb = 0.0;
    for (std::size_t k = 0; k < 12; ++k) {
        const double da = a[k] - ma, db = b[k] - mb;
        cov += da * db;
        va += da * da;
        vb += db * db;
    }
    // A constant vector, such as an all-equal chroma, has no variance and scores 0 against
    // everything.
    return va > 0.0 && vb > 0.0 ? cov / std::sqrt(va * vb) : 0.0;
}

double key_score(const MusicalKey& key, const ChromaVector& chroma) {
    return pearson_correlation_12(chroma, profile_of(key));
}

std::array<KeyScore, 24> rank_keys(const ChromaVector& chroma) {
    std::array<KeyScore, 24> keys;
    // Indices 0 ... 11 are the majors and 12 ... 23 the minors, which the stable sort keeps as the
    // order of ties.
    for (std::int32_t i = 0; i < 24; ++i) {
        const MusicalKey key{i % 12, i < 12 ? KeyMode::major : KeyMode::minor};
        keys[static_cast<std::size_t>(i)] = {key.tonic, key.mode, key_score(key, chroma)};
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const KeyScore& a, const KeyScore& b) { return a.score > b.score; });
    return keys;
}

std::vector<FrameSection> merge_equal_sections(const std::vector<FrameSection>& sections) {
    std::vector<FrameSection> out;
    out.reserve(sections.size());
    for (const FrameSection& s : sections) {
        if (!out.empty() && out.back().key == s.key) {
            // Takes the later section's end, since adjacent sections meet without gaps.
            out.back().end = s.end;
        } else {
            out.push_back(s);
        }
    }
    return out;
}

void rekey_sections(const ChromaSequences& sequences, const MusicalKey& song_key,
                    std::vector<FrameSection>& sections) {
    for (FrameSection& s : sections) {
        const ChromaVector c = section_chroma(sequences, s.start, s.end);
        // A silent section keeps its current key.
        if (!has_positive(c)) continue;
        const KeyScore best = rank_keys(c)[0];
        // The song's key wins a near tie, so a section only leaves it when another key is clearly better.
        s.key = key_score(song_key, c) >= best.score - kSongKeyTolerance ? song_key : best.key();
    }
    // Rekeyed neighbours may now share a key.
    sections = merge_equal_sections(sections);
}

void absorb_short_sections(std::uint64_t min_len, const ChromaSequences& sequences,
                           std::vector<FrameSection>& sections) {
    while (sections.size() > 1) {
        std::size_t victim = sections.size();
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const std::uint64_t len = length_of(sections[i]);
            // Strict comparison makes the earliest of equally short sections the victim.
            if (len < min_len && (victim == sections.size() || len < length_of(sections[victim]))) victim = i;
        }
        if (victim == sections.size()) return;
        const FrameSection s = sections[victim];
        const ChromaVector c = section_chroma(sequences, s.start, s.end);
        const double inf = std::numeric_limits<double>::infinity();
        // A missing neighbour scores minus infinity so the other one takes the section; the loop
        // condition ensures at least one neighbour exists.
        const double p = victim > 0 ? key_score(sections[victim - 1].key, c) : -inf;
        const double q = victim + 1 < sections.size() ? key_score(sections[victim + 1].key, c) : -inf;
        if (p >= q) {
            sections[victim - 1].end = s.end;
        } else {
            sections[victim + 1].start = s.start;
        }
        sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(victim));
        // The neighbour that grew may now touch one in the same key.
        sections = merge_equal_sections(sections);
    }
}

namespace {

KeyDetection key_of(const ChromaExtraction& ex, double rate_hz) {
    KeyDetection out;
    out.tuning_cents = ex.tuning_cents;
    const ChromaSequences& seq = ex.sequences;
    const std::uint64_t n = seq.chroma.size();
    const double fps = rate_hz / static_cast<double>(kHop);

    // Silence or a signal shorter than one frame gives twelve zeros here and so no reading.
    const ChromaVector song = section_chroma(seq, 0, n);
    if (!has_positive(song)) return out;
    const std::array<KeyScore, 24> ranking = rank_keys(song);
    const MusicalKey song_key = ranking[0].key();
    const double s1 = ranking[0].score, s2 = ranking[1].score;
    // Runner-up clamped at 0 and divided by the best; a best score of 0 or below gives 1, no
    // margin. With 0.8 and 0.7 the ratio is 0.875: still below the 0.9 that high confidence needs,
    // yet above the 0.8 that adds an alternative.
    const double ratio = s1 > 0.0 ? std::max(s2, 0.0) / s1 : 1.0;

    // Confidence: how many time windows read the song's key on their own.
    std::uint32_t agreeing = 0, total = 0;
    // For 600 frames at 5 fps: window 100, hop 50, starts 0 ... 500, eleven windows.
    const std::uint64_t window = std::max(saturating_u64(kConfidenceWindowS * fps), n / 6);
    if (window > 0 && n >= 2 * window) {
        const std::uint64_t hop = std::max<std::uint64_t>(window / 2, 1);
        for (std::uint64_t start = 0; start + window <= n; start += hop) {
            const ChromaVector c = section_chroma(seq, start, start + window);
            if (!has_positive(c)) continue;
            ++total;
            if (best_key(c) == song_key) ++agreeing;
        }
    }
    ConfidenceLevel level = ConfidenceLevel::unsure;
    // No windows means a short track or only silent windows; only a clear margin (ratio below 0.6)
    // then earns medium.
    if (total == 0) {
        if (ratio < kMediumRatioWithoutWindows) level = ConfidenceLevel::medium;
    } else {
        const double a = static_cast<double>(agreeing) / static_cast<double>(total);
        if (a >= kHighAgreement && ratio < kHighRunnerUpRatio) {
            level = ConfidenceLevel::high;
        } else if (a >= kMediumAgreement) {
            level = ConfidenceLevel::medium;
        }
    }

    KeyReading reading;
    reading.key = song_key;
    reading.confidence = {level, agreeing, total};
    if (ratio > kAlternativeRatio) reading.alternative = ranking[1].key();
    // Frames become seconds by dividing by fps; frame 100 at 5 fps starts at 20 s.
    for (const FrameSection& s : frame_sections(seq, song_key, fps)) {
        reading.sections.push_back(
            {static_cast<double>(s.start) / fps, static_cast<double>(s.end) / fps, s.key});
    }
    out.reading = std::move(reading);
    return out;
}

}  // namespace

KeyDetection detect_key(std::span<const float> signal, double rate_hz) {
    return key_of(extract_chroma(signal, rate_hz), rate_hz);
}

KeyDetection detect_key(std::span<const float> signal, double rate_hz, double tuning_cents) {
    // stage_parts picks the thread count from the signal length; the chroma's values do not depend
    // on it.
    return key_of(extract_chroma(signal, rate_hz, tuning_cents, stage_parts(signal.size())), rate_hz);
}

KeyDetection detect_key(const BandSpectra& spectra, double rate_hz, double tuning_cents) {
    // The threads the signal the spectra were kept of would take (a frame is two hops long).
    const std::size_t samples = spectra.frames == 0 ? 0 : (spectra.frames + 1) * kHop;
    return key_of(extract_chroma(spectra, rate_hz, tuning_cents, stage_parts(samples)), rate_hz);
}

// Any exception from the detection leaves this function for the analyzer.
KeyDetection key_stage_main(std::span<const float> decimated, double rate_hz) {
    return detect_key(decimated, rate_hz);
}

}  // namespace kestrune
