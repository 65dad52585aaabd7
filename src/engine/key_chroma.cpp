// Tuning and chroma of the key stage.
//
//   1. Band and frame constants
//   2. Column medians by a selection network (harmonic mask)
//   3. Spectra and tuning peaks
//   4. Note kernels at the measured tuning
//   5. Harmonic mask and projections, one frame at a time
//   6. Multiplicative non-negative least squares and folding
//   7. Sharing the frames out over threads
//   8. Range chroma
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/numeric.hpp"
#include "engine/dsp.hpp"
#include "engine/key_detection.hpp"

// The two hot loops (mask medians, refinement) run in wider vectors where the processor has them;
// min, max, products and sums are exact IEEE operations in every width, so the results do not
// depend on the processor.
#define KESTRUNE_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

namespace kestrune {
namespace {

// ---- 1. Band and frame constants ------------------------------------------------------------

constexpr std::size_t kFrameLength = 8192;  // about 0.37 s at 22 kHz: resolves semitones at 55 Hz
constexpr std::size_t kHop = 4096;          // half a frame
constexpr std::size_t kPowerBins = kFrameLength / 2;
constexpr double kBandLowHz = 55.0;     // A1, the lowest filterbank note
constexpr double kBandHighHz = 4200.0;  // a little above C7, the highest
constexpr std::uint64_t kSmallestFirstBin = 2;
constexpr std::uint64_t kLargestLastBin = 4094;  // leaves bin 4095 as the peak test's right neighbour
constexpr float kPeakThreshold = 0.1f;           // of the frame's largest magnitude
constexpr double kLogFloor = 1e-12;              // keeps the logarithm of an empty bin finite
constexpr double kReferenceA = 440.0;
constexpr std::size_t kTimeHalfWidth = 4;  // frames either side in the harmonic mask
constexpr std::size_t kBinHalfWidth = 8;   // bins either side in the harmonic mask
constexpr std::size_t kNotes = 64;         // A1 ... C7
constexpr int kNotesBelowA4 = 36;          // note 0 is A1
constexpr int kHarmonics = 10;
constexpr double kHarmonicDecay = 0.9;  // harmonic h weighs 1 / h^0.9
constexpr double kLobeHalfWidth = 2.0;  // bins of a harmonic's raised-cosine lobe
constexpr float kSmallestNorm = 1e-9f;
constexpr float kDivisorGuard = 1e-9f;
constexpr float kStartFloor = 1e-6f;  // keeps every activation able to grow
constexpr int kIterations = 40;
constexpr float kFoldThreshold = 0.12f;  // of the frame's largest activation
constexpr std::size_t kBassNotes = 23;   // A1 ... G3
// Frames one thread measures for the tuning at a time, and frames whose peak terms are held until
// they are added up in frame order (some 17 MB of terms for the noisiest signal).
constexpr std::size_t kTuningRange = 32;
constexpr std::size_t kTuningBlock = 2048;
// Most frames one thread projects at a time: each range measures the kTimeHalfWidth frames either
// side of it once more for the harmonic mask.
constexpr std::size_t kLargestProjectionRange = 256;

struct Band {
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::size_t width() const { return hi - lo + 1; }
};

// ---- 2. Column medians by a selection network ----------------------------------------------

// Compare-exchange pairs (a < b; a takes the smaller value) after which wire `rank` holds the value
// of that rank among `count` inputs. Built from Batcher's odd-even merge sort, keeping only the
// comparators that the chosen wire depends on, so it selects rather than sorts. Comparing whole
// columns at once lets the compiler vectorise the harmonic mask's 2.5 million medians per file.
struct SelectionNetwork {
    std::size_t count = 0;
    std::size_t rank = 0;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;
};

// The comparators of Batcher's network for `count` wires that the wires marked in `needed` depend on.
std::vector<std::pair<std::uint8_t, std::uint8_t>> pruned_network(std::size_t count, std::vector<bool> needed) {
    std::size_t padded = 1;
    while (padded < count) padded *= 2;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> all;
    for (std::size_t p = 1; p < padded; p += p) {
        for (std::size_t k = p; k > 0; k /= 2) {
            for (std::size_t j = k % p; j + k < padded; j += k + k) {
                for (std::size_t i = 0; i < k && i + j + k < padded; ++i) {
                    if ((i + j) / (p + p) != (i + j + k) / (p + p)) continue;
                    const std::size_t a = i + j, b = i + j + k;
                    // Padding wires hold +infinity and never move: comparators touching them do nothing.
                    if (b >= count) continue;
                    all.emplace_back(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
                }
            }
        }
    }
    std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (needed[it->first] || needed[it->second]) {
            needed[it->first] = needed[it->second] = true;
            pairs.push_back(*it);
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

SelectionNetwork make_selection_network(std::size_t count) {
    SelectionNetwork net;
    net.count = count;
    net.rank = count / 2;  // an even count takes the upper middle value
    std::vector<bool> needed(count, false);
    needed[net.rank] = true;
    net.pairs = pruned_network(count, std::move(needed));
    return net;
}

// Whether any of x[0 ... m - 1] is not a number.
bool any_nan(const float* x, std::size_t m) {
    bool nan = false;
    for (std::size_t k = 0; k < m; ++k) nan |= x[k] != x[k];
    return nan;
}

// One compare-exchange of a selection network, for n columns at once: afterwards p holds the
// smaller and q the larger of each pair. Inlined into each vector clone of its callers, so every
// clone keeps its own register width.
[[gnu::always_inline]] inline void order_rows(float* p, float* q, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        const float lo = std::min(p[k], q[k]);
        const float hi = std::max(p[k], q[k]);
        p[k] = lo;
        q[k] = hi;
    }
}

// Networks for every window size the mask uses (1 ... 17 values), made once per call.
struct MedianKit {
    std::vector<SelectionNetwork> networks;  // index = count
    std::vector<std::pair<std::uint8_t, std::uint8_t>> middle_two;  // ranks 7 and 8 of 16 wires
    std::vector<std::pair<std::uint8_t, std::uint8_t>> middle_of_eight;  // ranks 3 and 4 of 8 wires
    std::vector<float> scratch;              // count rows of kBlock columns
    std::vector<float> even, odd;            // one frame's bins, deinterleaved

    static constexpr std::size_t kBlock = 256;
    static constexpr std::size_t kMaxCount = 2 * kBinHalfWidth + 1;

    MedianKit() : scratch(kMaxCount * kBlock) {
        networks.reserve(kMaxCount + 1);
        networks.emplace_back();
        for (std::size_t c = 1; c <= kMaxCount; ++c) networks.push_back(make_selection_network(c));
        std::vector<bool> needed(kMaxCount - 1, false);
        needed[kBinHalfWidth - 1] = needed[kBinHalfWidth] = true;
        middle_two = pruned_network(kMaxCount - 1, std::move(needed));
        std::vector<bool> middle(2 * kTimeHalfWidth, false);
        middle[kTimeHalfWidth - 1] = middle[kTimeHalfWidth] = true;
        middle_of_eight = pruned_network(2 * kTimeHalfWidth, std::move(middle));
    }

    // The time medians of two neighbouring frames at once: out0[k] is the median of column k of
    // `before` and the eight `shared` rows, out1[k] that of the shared rows and `after`, for k <
    // len; no value is NaN. As over frequency, each is its own extra value clamped between the
    // middle two of the shared ones.
    KESTRUNE_VECTOR_CLONES void paired_column_medians(const float* const* shared, const float* before,
                                                      const float* after, std::size_t len, float* out0,
                                                      float* out1) {
        constexpr std::size_t kShared = 2 * kTimeHalfWidth;
        float* s = scratch.data();
        for (std::size_t k0 = 0; k0 < len; k0 += kBlock) {
            const std::size_t nb = std::min(kBlock, len - k0);
            for (std::size_t r = 0; r < kShared; ++r) std::memcpy(s + r * kBlock, shared[r] + k0, nb * sizeof(float));
            for (const auto& [a, b] : middle_of_eight) order_rows(s + a * kBlock, s + b * kBlock, nb);
            const float* lo = s + (kTimeHalfWidth - 1) * kBlock;
            const float* hi = s + kTimeHalfWidth * kBlock;
            for (std::size_t k = 0; k < nb; ++k) {
                out0[k0 + k] = std::max(lo[k], std::min(before[k0 + k], hi[k]));
                out1[k0 + k] = std::max(lo[k], std::min(after[k0 + k], hi[k]));
            }
        }
    }

    // out[k] = median of rows[0][k] ... rows[count - 1][k], for k < len.
    KESTRUNE_VECTOR_CLONES void column_medians(const float* const* rows, std::size_t count, std::size_t len,
                                               float* out) {
        const SelectionNetwork& net = networks[count];
        float* s = scratch.data();
        for (std::size_t k0 = 0; k0 < len; k0 += kBlock) {
            const std::size_t nb = std::min(kBlock, len - k0);
            for (std::size_t r = 0; r < count; ++r)
                std::memcpy(s + r * kBlock, rows[r] + k0, nb * sizeof(float));
            for (const auto& [a, b] : net.pairs) order_rows(s + a * kBlock, s + b * kBlock, nb);
            std::memcpy(out + k0, s + net.rank * kBlock, nb * sizeof(float));
        }
    }

    // out[i] = median of x[i ... i + 16], for i < 2 pairs; x holds 2 pairs + 16 values, none of them
    // NaN. Neighbouring windows share 16 values: the median of 17 is the 17th value clamped between
    // the middle two of the 16, so one network serves two windows. The median is the same value
    // whichever way it is found (but for the sign of a zero, which the mask squares away).
    KESTRUNE_VECTOR_CLONES void paired_medians(const float* x, std::size_t pairs, float* out) {
        constexpr std::size_t kShared = kMaxCount - 1;
        constexpr std::size_t kHalf = kShared / 2;
        even.resize(pairs + kHalf);
        odd.resize(pairs + kHalf);
        for (std::size_t j = 0; j < pairs + kHalf; ++j) {
            even[j] = x[2 * j];
            odd[j] = x[2 * j + 1];
        }
        float* s = scratch.data();
        for (std::size_t j0 = 0; j0 < pairs; j0 += kBlock) {
            const std::size_t nb = std::min(kBlock, pairs - j0);
            // Row r - 1 holds x[2 j + r] for the pairs j0 ... j0 + nb - 1, r = 1 ... 16.
            for (std::size_t r = 1; r <= kShared; ++r) {
                const float* from = r % 2 ? odd.data() + j0 + (r - 1) / 2 : even.data() + j0 + r / 2;
                std::memcpy(s + (r - 1) * kBlock, from, nb * sizeof(float));
            }
            for (const auto& [a, b] : middle_two) order_rows(s + a * kBlock, s + b * kBlock, nb);
            const float* lo = s + (kHalf - 1) * kBlock;
            const float* hi = s + kHalf * kBlock;
            const float* first = even.data() + j0;        // x[2 j]
            const float* last = odd.data() + j0 + kHalf;  // x[2 j + 17]
            float* o = out + 2 * j0;
            for (std::size_t k = 0; k < nb; ++k) {
                o[2 * k] = std::max(lo[k], std::min(first[k], hi[k]));
                o[2 * k + 1] = std::max(lo[k], std::min(last[k], hi[k]));
            }
        }
    }

    // Median of values[0 ... count - 1] (which it reorders).
    static float median(float* values, std::size_t count) {
        std::nth_element(values, values + count / 2, values + count);
        return values[count / 2];
    }
};

// Median of each bin over its frequency neighbourhood (±8 bins, shrinking at the band edges).
void frequency_medians(MedianKit& kit, const float* x, std::size_t m, float* out) {
    const std::size_t w = kBinHalfWidth;
    float window[2 * kBinHalfWidth + 1];
    auto edge = [&](std::size_t i) {
        const std::size_t s = i >= w ? i - w : 0;
        const std::size_t e = std::min(i + w, m - 1);
        std::copy(x + s, x + e + 1, window);
        out[i] = MedianKit::median(window, e - s + 1);
    };
    if (m < 2 * w + 1) {
        for (std::size_t i = 0; i < m; ++i) edge(i);
        return;
    }
    if (any_nan(x, m)) {
        // Which value comes out of a network or a selection holding a NaN depends on the order of
        // its comparisons: a frame with a broken sample keeps the one order it always had.
        const float* rows[2 * kBinHalfWidth + 1];
        for (std::size_t r = 0; r < 2 * w + 1; ++r) rows[r] = x + r;
        kit.column_medians(rows, 2 * w + 1, m - 2 * w, out + w);
        for (std::size_t i = 0; i < w; ++i) edge(i);
        for (std::size_t i = m - w; i < m; ++i) edge(i);
        return;
    }
    const std::size_t inner = m - 2 * w;
    kit.paired_medians(x, inner / 2, out + w);
    if (inner % 2) edge(m - w - 1);
    // The windows at the edges grow by one bin from one to the next: one sorted insertion each.
    std::size_t count = 0;
    auto insert = [&](float v) {
        std::size_t k = count++;
        for (; k > 0 && window[k - 1] > v; --k) window[k] = window[k - 1];
        window[k] = v;
    };
    for (std::size_t i = 0; i <= w; ++i) insert(x[i]);
    out[0] = window[count / 2];
    for (std::size_t i = 1; i < w; ++i) {
        insert(x[i + w]);
        out[i] = window[count / 2];
    }
    count = 0;
    for (std::size_t i = m - 1 - w; i < m; ++i) insert(x[i]);
    out[m - 1] = window[count / 2];
    for (std::size_t i = m - 1; i-- > m - w;) {
        insert(x[i - w]);
        out[i] = window[count / 2];
    }
}

}  // namespace

void neighbourhood_medians(std::span<const float> bins, std::span<float> out) {
    MedianKit kit;
    frequency_medians(kit, bins.data(), std::min(bins.size(), out.size()), out.data());
}

namespace {

// ---- 3. Spectra and tuning peaks ------------------------------------------------------------

// Each frame's band magnitudes are needed twice: once for the tuning and once more for the notes,
// whose kernels depend on the tuning. A signal held whole has its frames measured again when they
// are needed, which costs a second transform per frame rather than some 115 MB an hour. A streamed
// signal is not held: its TuningMeter keeps the magnitudes instead (BandSpectra), which take less
// than half the signal's size.
class BandFrames {
   public:
    BandFrames(std::span<const float> signal, const Band& band)
        : signal_(signal), band_(band), analyzer_(kFrameLength, true), power_(kPowerBins), mag_(kPowerBins) {}

    // The magnitudes of frame t: bins band.lo - 1 ... band.hi + 1 are valid (the peak test reads
    // one bin either side of the band).
    const float* measure(std::size_t t) { return measure_frame(signal_.subspan(t * kHop, kFrameLength)); }

    // The same for the kFrameLength samples of one frame.
    const float* measure_frame(std::span<const float> frame) {
        std::size_t k = band_.lo - 1;
        const std::size_t end = band_.hi + 2;
        analyzer_.power_spectrum(frame, power_, k, end);
        // Square roots are correctly rounded whether taken one or four at a time; std::sqrt's errno
        // check alone keeps the compiler from taking them four at a time itself.
#if defined(__SSE2__)
        for (; k + 4 <= end; k += 4)
            _mm_storeu_ps(mag_.data() + k, _mm_sqrt_ps(_mm_loadu_ps(power_.data() + k)));
#endif
        for (; k < end; ++k) mag_[k] = std::sqrt(power_[k]);
        return mag_.data();
    }

   private:
    std::span<const float> signal_;
    Band band_;
    SpectrumAnalyzer analyzer_;
    std::vector<float> power_, mag_;
};

// The vote of one spectral peak, mag * (sin, cos) of its deviation angle.
struct PeakTerm {
    double sin_part = 0.0;
    double cos_part = 0.0;
};

// Appends the votes of the peaks of one frame's magnitudes, lowest bin first.
void peak_terms(const float* mag, const Band& band, double bin_hz, std::vector<PeakTerm>& out) {
    float mx = 0.0f;
    for (std::size_t k = band.lo; k <= band.hi; ++k) mx = mag[k] > mx ? mag[k] : mx;
    if (!(mx > 0.0f)) return;
    const float threshold = kPeakThreshold * mx;
    for (std::size_t k = band.lo; k <= band.hi; ++k) {
        if (!(mag[k] > threshold && mag[k] > mag[k - 1] && mag[k] >= mag[k + 1])) continue;
        // Parabolic interpolation of the log magnitude places the peak between bins.
        const double a = std::log(static_cast<double>(mag[k - 1]) + kLogFloor);
        const double b = std::log(static_cast<double>(mag[k]) + kLogFloor);
        const double c = std::log(static_cast<double>(mag[k + 1]) + kLogFloor);
        const double d = a - 2.0 * b + c;
        const double delta = d != 0.0 ? 0.5 * (a - c) / d : 0.0;
        const double f = (static_cast<double>(k) + delta) * bin_hz;
        const double semis = 12.0 * std::log2(f / kReferenceA);
        const double phase = 2.0 * std::numbers::pi * (semis - round_half_away(semis));
        out.push_back(
            {static_cast<double>(mag[k]) * std::sin(phase), static_cast<double>(mag[k]) * std::cos(phase)});
    }
}

// The semitone-circle angle of the votes, in cents; 0 without any vote.
double tuning_of(double sin_sum, double cos_sum) {
    // Each peak votes with its deviation from the nearest equal-tempered pitch, as an angle on the
    // semitone circle, so deviations just below and above a half semitone do not cancel wrongly.
    if (sin_sum != 0.0 || cos_sum != 0.0)
        return std::atan2(sin_sum, cos_sum) / (2.0 * std::numbers::pi) * 100.0;
    return 0.0;
}

// The band of the note filters at `rate_hz`: none at a rate where it holds no bins.
std::optional<Band> band_at(double rate_hz) {
    const double bin_hz = rate_hz / static_cast<double>(kFrameLength);
    Band band;
    band.lo = static_cast<std::size_t>(
        std::max(saturating_u64(std::floor(kBandLowHz / bin_hz)), kSmallestFirstBin));
    band.hi =
        static_cast<std::size_t>(std::min(saturating_u64(std::floor(kBandHighHz / bin_hz)), kLargestLastBin));
    if (band.hi <= band.lo) return std::nullopt;
    return band;
}

// The frames are measured a range at a time on any thread, but their votes are added up on the
// calling thread in frame order: a sum in any other order could round differently and move the
// tuning, and with it every chroma value, by a bit.
double measure_tuning(std::span<const float> signal, double rate_hz, const Band& band, std::size_t frames,
                      unsigned parts) {
    const double bin_hz = rate_hz / static_cast<double>(kFrameLength);
    std::vector<std::optional<BandFrames>> sources(parts);
    std::vector<std::vector<PeakTerm>> terms(kTuningBlock / kTuningRange);
    double sin_sum = 0.0, cos_sum = 0.0;
    for (std::size_t block = 0; block < frames; block += kTuningBlock) {
        const std::size_t block_end = std::min(frames, block + kTuningBlock);
        const std::size_t ranges = (block_end - block + kTuningRange - 1) / kTuningRange;
        run_indexed(parts, ranges, [&](unsigned part, std::size_t r) {
            std::optional<BandFrames>& source = sources[part];
            if (!source) source.emplace(signal, band);
            std::vector<PeakTerm>& out = terms[r];
            out.clear();
            const std::size_t first = block + r * kTuningRange;
            const std::size_t end = std::min(block_end, first + kTuningRange);
            for (std::size_t t = first; t < end; ++t) peak_terms(source->measure(t), band, bin_hz, out);
        });
        for (std::size_t r = 0; r < ranges; ++r) {
            for (const PeakTerm& term : terms[r]) {
                sin_sum += term.sin_part;
                cos_sum += term.cos_part;
            }
        }
    }
    return tuning_of(sin_sum, cos_sum);
}

// ---- 4. Note kernels ------------------------------------------------------------------------

struct Kernels {
    std::vector<std::uint32_t> offsets;  // kNotes + 1; note q holds pairs offsets[q] ... offsets[q+1]-1
    std::vector<std::uint32_t> bins;
    std::vector<float> weights;
    std::vector<float> gram;  // kNotes x kNotes
};

Kernels note_kernels(double tuning_cents, double bin_hz, const Band& band) {
    const std::size_t m = band.width();
    const double a_hz = kReferenceA * std::pow(2.0, tuning_cents / 1200.0);
    std::vector<float> dense(kNotes * m, 0.0f);
    for (std::size_t q = 0; q < kNotes; ++q) {
        float* kernel = dense.data() + q * m;
        const double f0 = std::pow(2.0, (static_cast<double>(q) - kNotesBelowA4) / 12.0) * a_hz;
        for (int h = 1; h <= kHarmonics; ++h) {
            const double p = f0 * h / bin_hz - static_cast<double>(band.lo);
            if (p > static_cast<double>(m - 1)) break;
            const float w = static_cast<float>(1.0 / std::pow(static_cast<double>(h), kHarmonicDecay));
            const std::int64_t whole = saturating_i64(std::trunc(p));
            const std::int64_t s = std::max<std::int64_t>(whole - 2, 0);
            const std::int64_t e = std::min<std::int64_t>(whole + 3, static_cast<std::int64_t>(m - 1));
            for (std::int64_t v = s; v <= e; ++v) {
                const double delta = static_cast<double>(v) - p;
                if (!(std::abs(delta) < kLobeHalfWidth)) continue;
                const double c = std::cos(delta * std::numbers::pi * 0.25);
                kernel[v] += w * static_cast<float>(c * c);
            }
        }
        float sq = 0.0f;
        for (std::size_t v = 0; v < m; ++v) sq += kernel[v] * kernel[v];
        float norm = std::sqrt(sq);
        if (norm < kSmallestNorm) norm = kSmallestNorm;
        for (std::size_t v = 0; v < m; ++v) kernel[v] /= norm;
    }

    Kernels k;
    k.offsets.reserve(kNotes + 1);
    k.offsets.push_back(0);
    for (std::size_t q = 0; q < kNotes; ++q) {
        const float* kernel = dense.data() + q * m;
        for (std::size_t v = 0; v < m; ++v) {
            if (kernel[v] != 0.0f) {
                k.bins.push_back(static_cast<std::uint32_t>(v));
                k.weights.push_back(kernel[v]);
            }
        }
        k.offsets.push_back(static_cast<std::uint32_t>(k.bins.size()));
    }
    k.gram.assign(kNotes * kNotes, 0.0f);
    for (std::size_t q = 0; q < kNotes; ++q) {
        for (std::size_t r = 0; r < kNotes; ++r) {
            const float* other = dense.data() + r * m;
            float sum = 0.0f;
            for (std::uint32_t i = k.offsets[q]; i < k.offsets[q + 1]; ++i)
                sum += k.weights[i] * other[k.bins[i]];
            k.gram[q * kNotes + r] = sum;
        }
    }
    return k;
}

// ---- 5. Harmonic mask and projections -------------------------------------------------------

// Where a frame's band magnitudes come from: transformed from the signal, or as a TuningMeter kept them.
struct FrameSource {
    std::span<const float> signal;
    const BandSpectra* kept = nullptr;
};

// One thread's buffers for projecting frames.
struct ProjectionWorkspace {
    ProjectionWorkspace(const FrameSource& from, const Band& band)
        : kept(from.kept),
          ring(kRing * band.width()),
          masked(band.width()),
          over_time(band.width()),
          next_time(band.width()),
          over_bins(band.width()) {
        if (!kept) source.emplace(from.signal, band);
    }

    // The frames one time median reads, and one more for the next frame's.
    static constexpr std::size_t kRing = 2 * kTimeHalfWidth + 2;
    const BandSpectra* kept;
    std::optional<BandFrames> source;  // without kept spectra
    MedianKit kit;
    std::vector<float> ring;  // the unmasked band magnitudes of kRing frames, frame u in row u % kRing
    std::array<bool, kRing> nan{};  // whether a frame in the ring holds a NaN
    std::vector<float> masked, over_time, next_time, over_bins;
};

// Projections of frames first ... end - 1 of n on the note kernels, into proj (frames x kNotes).
// With three or more frames each spectrum is first weighted by its harmonic mask: bins that stay
// steady over time (the time median) keep their value, bins that belong to a broadband burst (the
// frequency median) are damped. The masks come from the unmasked spectra, so frames are masked
// one by one; only the frames the time median of the current one reaches are held, in a ring,
// which starts with the frames before `first` that the first frame's median reaches back to.
void project_frames(const Band& band, std::size_t n, const Kernels& k, std::size_t first, std::size_t end,
                    ProjectionWorkspace& w, std::vector<float>& proj) {
    constexpr std::size_t kRing = ProjectionWorkspace::kRing;
    const std::size_t m = band.width();
    const auto row = [&](std::size_t u) { return w.ring.data() + (u % kRing) * m; };
    // Frames from the first one the range reads up to measured - 1 have been in the ring.
    std::size_t measured = first >= kTimeHalfWidth ? first - kTimeHalfWidth : 0;
    const float* rows[kRing];
    const bool use_mask = n >= 3;
    bool have_next = false;  // w.next_time holds frame t's time medians, found with frame t - 1's
    for (std::size_t t = first; t < end; ++t) {
        // Two whole windows of frames in the range, the second measured ahead: one network for both.
        const bool pair = use_mask && !have_next && t >= kTimeHalfWidth && t + 1 < end &&
                          t + kTimeHalfWidth + 1 < n;
        // Frame t + kTimeHalfWidth (+ 1 for a pair) takes the place of one no longer read.
        for (const std::size_t last = std::min(t + kTimeHalfWidth + (pair ? 1 : 0), n - 1); measured <= last;
             ++measured) {
            const float* mag = w.kept ? w.kept->magnitudes.data() + measured * m : w.source->measure(measured) + band.lo;
            std::copy(mag, mag + m, row(measured));
            w.nan[measured % kRing] = any_nan(row(measured), m);
        }
        const float* x = row(t);
        const float* spectrum = x;
        if (use_mask) {
            const std::size_t u0 = t >= kTimeHalfWidth ? t - kTimeHalfWidth : 0;
            const std::size_t u1 = std::min(t + kTimeHalfWidth, n - 1);
            bool clean = pair;
            for (std::size_t u = u0; clean && u <= u1 + 1; ++u) clean = !w.nan[u % kRing];
            if (have_next) {
                std::swap(w.over_time, w.next_time);
                have_next = false;
            } else if (clean) {
                // A NaN would make the value depend on the order of comparisons: such frames keep
                // the network they always had.
                for (std::size_t u = u0 + 1; u <= u1; ++u) rows[u - u0 - 1] = row(u);
                w.kit.paired_column_medians(rows, row(u0), row(u1 + 1), m, w.over_time.data(),
                                            w.next_time.data());
                have_next = true;
            } else {
                for (std::size_t u = u0; u <= u1; ++u) rows[u - u0] = row(u);
                w.kit.column_medians(rows, u1 - u0 + 1, m, w.over_time.data());
            }
            frequency_medians(w.kit, x, m, w.over_bins.data());
            for (std::size_t i = 0; i < m; ++i) {
                const float h2 = w.over_time[i] * w.over_time[i];
                const float q2 = w.over_bins[i] * w.over_bins[i];
                const float den = h2 + q2;
                const float mask = den > 0.0f ? h2 / den : 0.0f;
                w.masked[i] = x[i] * mask;
            }
            spectrum = w.masked.data();
        }
        float* out = proj.data() + t * kNotes;
        for (std::size_t q = 0; q < kNotes; ++q) {
            float sum = 0.0f;
            for (std::uint32_t i = k.offsets[q]; i < k.offsets[q + 1]; ++i)
                sum += k.weights[i] * spectrum[k.bins[i]];
            out[q] = sum;
        }
    }
}

// ---- 6. Non-negative least squares and folding ----------------------------------------------

// Multiplicative updates towards activations A >= 0 with A G ≈ projections, run per frame: a
// frame's update reads only its own activations, so running all 40 iterations of one frame before
// the next gives the same values as iterating over all frames in lock step, and keeps the frame's
// 64 activations in cache.
// Refines frames first ... end - 1; `act` holds a place for every frame.
KESTRUNE_VECTOR_CLONES void refine_activations(const std::vector<float>& proj, const std::vector<float>& gram,
                                               std::size_t first, std::size_t end, std::vector<float>& act) {
    alignas(64) float target[kNotes];
    alignas(64) float a[kNotes];
    alignas(64) float d[kNotes];
    const float* g = gram.data();
    for (std::size_t t = first; t < end; ++t) {
        const float* p = proj.data() + t * kNotes;
        for (std::size_t q = 0; q < kNotes; ++q) {
            target[q] = std::max(p[q], 0.0f);
            a[q] = target[q] + kStartFloor;
        }
        for (int it = 0; it < kIterations; ++it) {
            for (std::size_t r = 0; r < kNotes; ++r) d[r] = 0.0f;
            for (std::size_t q = 0; q < kNotes; ++q) {
                const float aq = a[q];
                const float* gq = g + q * kNotes;
                for (std::size_t r = 0; r < kNotes; ++r) d[r] += aq * gq[r];
            }
            for (std::size_t q = 0; q < kNotes; ++q) a[q] = (target[q] / (d[q] + kDivisorGuard)) * a[q];
        }
        std::copy(a, a + kNotes, act.begin() + static_cast<std::ptrdiff_t>(t * kNotes));
    }
}

// Adds every clearly sounding note of a frame to its pitch class; note 0 is an A.
void fold_notes(const std::vector<float>& act, std::size_t frames, ChromaSequences& out) {
    out.chroma.assign(frames, FrameChroma{});
    out.bass.assign(frames, FrameChroma{});
    for (std::size_t t = 0; t < frames; ++t) {
        const float* a = act.data() + t * kNotes;
        float ma = 0.0f;
        for (std::size_t q = 0; q < kNotes; ++q) ma = a[q] > ma ? a[q] : ma;
        const float threshold = kFoldThreshold * ma;
        for (std::size_t q = 0; q < kNotes; ++q) {
            if (!(a[q] > threshold)) continue;
            const std::size_t pc = (q + 9) % 12;
            out.chroma[t][pc] += a[q];
            if (q < kBassNotes) out.bass[t][pc] += a[q];
        }
    }
}

// ---- 7. Sharing the frames out over threads --------------------------------------------------

// Projects and refines every frame. A frame's projection reads only the signal around it and its
// refinement only its own projection, so ranges of frames run on any thread in any order.
std::vector<float> frame_activations(const FrameSource& from, const Band& band, std::size_t n, const Kernels& k,
                                     unsigned parts) {
    std::vector<float> proj, act;
    assign_in_huge_pages(proj, n * kNotes, 0.0f);
    assign_in_huge_pages(act, n * kNotes, 0.0f);
    // One range on one thread; more ranges than threads otherwise, so that a thread held up by
    // others on the machine leaves its share to the rest.
    const std::size_t range =
        parts <= 1 ? n
                   : std::clamp<std::size_t>((n + 4 * parts - 1) / (4 * parts), 1, kLargestProjectionRange);
    std::vector<std::optional<ProjectionWorkspace>> workspaces(parts);
    run_indexed(parts, (n + range - 1) / range, [&](unsigned part, std::size_t r) {
        std::optional<ProjectionWorkspace>& w = workspaces[part];
        if (!w) w.emplace(from, band);
        const std::size_t first = r * range, end = std::min(n, first + range);
        project_frames(band, n, k, first, end, *w, proj);
        refine_activations(proj, k.gram, first, end, act);
    });
    return act;
}

}  // namespace

ChromaExtraction extract_chroma(std::span<const float> signal, double rate_hz) {
    return extract_chroma(signal, rate_hz, stage_parts(signal.size()));
}

namespace {

// The chroma of the frames at a tuning measured on them, or measured here when none is given (which
// takes the signal).
ChromaExtraction chroma_at(const FrameSource& from, double rate_hz, std::optional<double> tuning_cents,
                           unsigned parts) {
    ChromaExtraction result;
    const double bin_hz = rate_hz / static_cast<double>(kFrameLength);
    const std::optional<Band> band = band_at(rate_hz);
    if (!band) return result;
    std::size_t frames = 0;
    if (from.kept) {
        frames = from.kept->frames;
        if (frames > 0 && (from.kept->width != band->width() || from.kept->magnitudes.size() < frames * from.kept->width))
            throw std::logic_error("band spectra kept at another rate");
    } else if (from.signal.size() >= kFrameLength) {
        frames = (from.signal.size() - kFrameLength) / kHop + 1;
    }
    if (frames == 0) return result;
    parts = std::max(1u, parts);

    result.tuning_cents =
        tuning_cents ? *tuning_cents : measure_tuning(from.signal, rate_hz, *band, frames, parts);
    const Kernels kernels = note_kernels(result.tuning_cents, bin_hz, *band);
    const std::vector<float> act = frame_activations(from, *band, frames, kernels, parts);
    fold_notes(act, frames, result.sequences);
    return result;
}

}  // namespace

ChromaExtraction extract_chroma(std::span<const float> signal, double rate_hz, unsigned parts) {
    return chroma_at({signal}, rate_hz, std::nullopt, parts);
}

ChromaExtraction extract_chroma(std::span<const float> signal, double rate_hz, double tuning_cents,
                                unsigned parts) {
    return chroma_at({signal}, rate_hz, tuning_cents, parts);
}

ChromaExtraction extract_chroma(const BandSpectra& spectra, double rate_hz, double tuning_cents, unsigned parts) {
    return chroma_at({{}, &spectra}, rate_hz, tuning_cents, parts);
}

// ---- 7b. The tuning as the signal grows -------------------------------------------------------

struct TuningMeter::State {
    State(const Band& b, double rate_hz)
        : band(b), bin_hz(rate_hz / static_cast<double>(kFrameLength)), source({}, b) {}
    Band band;
    double bin_hz;
    BandFrames source;
    std::vector<PeakTerm> terms;  // of one frame
    std::vector<float> pending;   // the signal from some samples before the next frame on
    std::size_t next = 0;         // where the next frame starts in `pending`
    std::size_t frames = 0;
    double sin_sum = 0.0, cos_sum = 0.0;
    bool keep = false;
    BandSpectra kept;
};

TuningMeter::TuningMeter(double rate_hz) {
    if (const std::optional<Band> band = band_at(rate_hz)) state_ = std::make_unique<State>(*band, rate_hz);
}

TuningMeter::TuningMeter(double rate_hz, std::uint64_t expected_samples) : TuningMeter(rate_hz) {
    if (!state_) return;
    state_->keep = true;
    state_->kept.width = state_->band.width();
    const std::uint64_t frames = expected_samples >= kFrameLength ? (expected_samples - kFrameLength) / kHop + 1 : 0;
    // A length the system will not even set address space aside for is not believed.
    if (frames > 0 && frames <= std::numeric_limits<std::size_t>::max() / state_->kept.width &&
        !state_->kept.magnitudes.try_reserve(static_cast<std::size_t>(frames) * state_->kept.width))
        state_->kept.magnitudes.release();
}

TuningMeter::~TuningMeter() = default;
TuningMeter::TuningMeter(TuningMeter&&) noexcept = default;
TuningMeter& TuningMeter::operator=(TuningMeter&&) noexcept = default;

void TuningMeter::append(std::span<const float> samples) {
    if (!state_) return;
    State& st = *state_;
    st.pending.insert(st.pending.end(), samples.begin(), samples.end());
    std::size_t offset = st.next;
    for (; offset + kFrameLength <= st.pending.size(); offset += kHop) {
        st.terms.clear();
        const float* mag = st.source.measure_frame(std::span<const float>(st.pending).subspan(offset, kFrameLength));
        if (st.keep) {
            st.kept.magnitudes.append(mag + st.band.lo, st.kept.width);
            ++st.kept.frames;
        }
        peak_terms(mag, st.band, st.bin_hz, st.terms);
        // In frame order, lowest bin first: the order of the whole-signal sums.
        for (const PeakTerm& term : st.terms) {
            st.sin_sum += term.sin_part;
            st.cos_sum += term.cos_part;
        }
        ++st.frames;
    }
    // What the frames have passed goes once it is no less than what is left, so that the samples
    // moved never outnumber the samples appended, however small the pieces.
    st.next = offset;
    if (st.next >= st.pending.size() - st.next) {
        st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<std::ptrdiff_t>(st.next));
        st.next = 0;
    }
}

std::size_t TuningMeter::frames() const { return state_ ? state_->frames : 0; }

double TuningMeter::cents() const { return state_ ? tuning_of(state_->sin_sum, state_->cos_sum) : 0.0; }

BandSpectra TuningMeter::take_spectra() {
    if (!state_) return {};
    BandSpectra out = std::move(state_->kept);
    state_->kept = {};
    state_->keep = false;
    return out;
}

// ---- 8. Range chroma ------------------------------------------------------------------------

ChromaVector accumulate_chroma(std::span<const FrameChroma> entries) {
    ChromaVector sum{};
    for (const FrameChroma& e : entries) {
        float s = 0.0f;
        for (float x : e) s += x;
        if (s <= 0.0f) continue;
        const double weight = std::sqrt(static_cast<double>(s));
        for (std::size_t k = 0; k < 12; ++k) sum[k] += static_cast<double>(e[k] / s) * weight;
    }
    return sum;
}

ChromaVector section_chroma(const ChromaSequences& sequences, std::uint64_t start, std::uint64_t end) {
    const std::size_t n = sequences.chroma.size();
    const std::size_t e = static_cast<std::size_t>(std::min<std::uint64_t>(end, n));
    const std::size_t s0 = static_cast<std::size_t>(std::min<std::uint64_t>(start, e));
    const std::span<const FrameChroma> all(sequences.chroma);
    const ChromaVector a = accumulate_chroma(all.subspan(s0, e - s0));
    if (sequences.bass.size() != n) return a;
    const std::span<const FrameChroma> low(sequences.bass);
    const ChromaVector b = accumulate_chroma(low.subspan(s0, e - s0));
    double sum_a = 0.0, sum_b = 0.0;
    for (std::size_t k = 0; k < 12; ++k) {
        sum_a += a[k];
        sum_b += b[k];
    }
    if (!(sum_a > 0.0)) return a;
    ChromaVector out{};
    for (std::size_t k = 0; k < 12; ++k) out[k] = a[k] / sum_a + (sum_b > 0.0 ? b[k] / sum_b : 0.0);
    return out;
}

}  // namespace kestrune
