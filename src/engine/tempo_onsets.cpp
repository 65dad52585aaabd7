// Measuring half of tempo detection.
//
//   1. Onset band bins and envelopes (spectral flux per band, local mean removed, scaled).
//   2. Periodicity spectra of a stretch of the envelopes.
//   3. Comb score, tempo prior and the BPM candidates of a spectrum.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/numeric.hpp"
#include "engine/natural_log.hpp"
#include "engine/tempo.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kFrameLength = 1024;
constexpr std::size_t kHop = 256;
constexpr std::size_t kFrameBins = kFrameLength / 2;
constexpr double kBandEdgesHz[] = {30.0, 150.0, 400.0, 1000.0, 3000.0, 9000.0};
constexpr float kInfinity = std::numeric_limits<float>::infinity();

constexpr double kGridStepBpm = 0.25;
constexpr double kRefineStepBpm = 0.005;
constexpr double kSnapDistanceBpm = 0.06;
constexpr double kSnapScoreShare = 0.997;

// Square roots are correctly rounded whether taken one or four at a time, so the loops below give
// exactly what std::sqrt gives value by value; std::sqrt's errno check alone keeps the compiler from
// taking them four at a time itself.

// mag[k] = sqrt(p[k]) for every k < count: the same bits as adding them to zeros, since 0 + x is
// x for every square root (never -0, and a NaN passes through the sum unchanged).
void set_square_roots(float* mag, const float* p, std::size_t count) {
    std::size_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= count; k += 4) _mm_storeu_ps(mag + k, _mm_sqrt_ps(_mm_loadu_ps(p + k)));
#endif
    for (; k < count; ++k) mag[k] = std::sqrt(p[k]);
}

// mag[k] += sqrt(p[k]) for every k < count.
void add_square_roots(float* mag, const float* p, std::size_t count) {
    std::size_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= count; k += 4) {
        _mm_storeu_ps(mag + k, _mm_add_ps(_mm_loadu_ps(mag + k), _mm_sqrt_ps(_mm_loadu_ps(p + k))));
    }
#endif
    for (; k < count; ++k) mag[k] += std::sqrt(p[k]);
}

// sums[b + j] = x_{b+j}[start] + x_{b+j}[start + 1] + ... + x_{b+j}[start + c - 1], left to right,
// for j < G: G bands at once.
template <std::size_t G>
void sum_stretches(const std::vector<std::vector<float>>& bands, std::size_t b, std::size_t start,
                   std::size_t c, std::vector<float>& sums) {
    if (sums.size() < b + G) sums.resize(b + G);
    const float* x[G];
    float s[G];
    for (std::size_t j = 0; j < G; ++j) {
        x[j] = bands[b + j].data() + start;
        s[j] = 0.0f;
    }
    for (std::size_t k = 0; k < c; ++k) {
        for (std::size_t j = 0; j < G; ++j) s[j] += x[j][k];
    }
    for (std::size_t j = 0; j < G; ++j) sums[b + j] = s[j];
}

// p[k] = 1 + 1000 sqrt(p[k]) for every k in [begin, end): what the onset flux takes the log of.
void compress_magnitudes(float* p, std::size_t begin, std::size_t end) {
    std::size_t k = begin;
#if defined(__SSE2__)
    const __m128 one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(1000.0f);
    for (; k + 4 <= end; k += 4) {
        _mm_storeu_ps(p + k, _mm_add_ps(one, _mm_mul_ps(scale, _mm_sqrt_ps(_mm_loadu_ps(p + k)))));
    }
#endif
    for (; k < end; ++k) p[k] = 1.0f + 1000.0f * std::sqrt(p[k]);
}

}  // namespace

// ---- 1. Onset envelopes ------------------------------------------------------------------------

std::vector<OnsetBand> onset_band_bins(double rate_hz) {
    const double bin_hz = rate_hz * 0.0009765625;  // rate / 1024
    std::vector<OnsetBand> bands;
    for (std::size_t b = 0; b + 1 < std::size(kBandEdgesHz); ++b) {
        const std::size_t lo =
            std::max<std::uint64_t>(1, saturating_u64(std::floor(kBandEdgesHz[b] / bin_hz)));
        const std::size_t hi =
            std::min<std::uint64_t>(kFrameBins, saturating_u64(std::floor(kBandEdgesHz[b + 1] / bin_hz)));
        if (lo < hi) bands.push_back({b, lo, hi});
    }
    return bands;
}

namespace {

// Frames of one piece of the flux work: small enough that four threads share a long track evenly,
// large enough that the frame measured twice at the start of each piece costs nothing.
constexpr std::size_t kFramesPerPiece = 4096;

// One worker's analyser and buffers for the flux.
struct FluxScratch {
    SpectrumAnalyzer analyser{kFrameLength, true};
    std::vector<float> power = std::vector<float>(kFrameBins);
    std::vector<float> current = std::vector<float>(kFrameBins, 0.0f);
    std::vector<float> previous = std::vector<float>(kFrameBins, 0.0f);
};

// The logarithms of one frame's compressed magnitudes, for the bins inside some band.
void measure_frame(FluxScratch& s, std::span<const float> frame, const std::vector<OnsetBand>& bins,
                   std::vector<float>& out) {
    const std::size_t first_bin = bins.front().lo, end_bin = bins.back().hi;
    // A frame of digital silence transforms to zeros, and log(1 + 1000 sqrt(0)) is 0 exactly: the
    // silence at the ends of a track costs no transform and no logarithms.
    if (std::all_of(frame.begin(), frame.end(), [](float v) { return v == 0.0f; })) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(first_bin), out.begin() + static_cast<std::ptrdiff_t>(end_bin),
                  0.0f);
        return;
    }
    s.analyser.power_spectrum(frame, s.power, first_bin, end_bin);
    compress_magnitudes(s.power.data(), first_bin, end_bin);
    natural_logs(std::span<const float>(s.power).subspan(first_bin, end_bin - first_bin),
                 std::span<float>(out).subspan(first_bin, end_bin - first_bin));
}

// The flux of frame i from s.current (frame i) and s.previous (frame i - 1), into each band's curve.
void frame_flux(const FluxScratch& s, const std::vector<OnsetBand>& bins, std::size_t i,
                std::vector<std::vector<float>>& flux) {
    for (std::size_t b = 0; b < bins.size(); ++b) {
        float sum = 0.0f;
        for (std::size_t k = bins[b].lo; k < bins[b].hi; ++k) {
            const float d = s.current[k] - s.previous[k];
            // A NaN or infinite difference (a broken or overflowing sample in one of the two
            // frames) adds nothing: an infinity here would turn the f64 prefix sums of the local
            // mean into NaN and erase every later onset of the band.
            sum += d > 0.0f && d < kInfinity ? d : 0.0f;
        }
        flux[b][i] = sum / static_cast<float>(bins[b].hi - bins[b].lo);
    }
}

// Local mean over a centred quarter second removed, from f64 prefix sums (the window shrinks at both
// ends of the track), and the curve scaled to a standard deviation of 1. False for a flat curve,
// which is left as it is. The prefix sums are made as the window's front reaches them and kept only
// while its back may still read them, in a ring: the same sums, without a second curve of doubles.
bool level_curve(std::vector<float>& curve, std::size_t half_width, std::vector<double>& prefix) {
    const std::size_t n = curve.size();
    // The window's prefix sums, back to front, in a ring of a power of two: a mask, not a division.
    std::size_t ring = 1;
    while (ring < 2 * half_width + 2) ring *= 2;
    const std::size_t wrap = ring - 1;
    prefix.assign(ring, 0.0);
    double lead = 0.0;       // prefix sum up to `front`
    std::size_t front = 0;   // sums made: prefix[0 ... front]
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t a = k > half_width ? k - half_width : 0;
        const std::size_t b = std::min(n, k + half_width + 1);
        // Values from k on are still the curve's own; the sums reach at most half a window past k.
        for (; front < b; ++front) {
            lead += static_cast<double>(curve[front]);
            prefix[(front + 1) & wrap] = lead;
        }
        const float mean = static_cast<float>((prefix[b & wrap] - prefix[a & wrap]) / static_cast<double>(b - a));
        const float above = curve[k] - mean;
        curve[k] = above > 0.0f ? above : 0.0f;
    }

    double sum = 0.0;
    for (float v : curve) sum += static_cast<double>(v);
    const double mu = sum / static_cast<double>(n);
    double squares = 0.0;
    for (float v : curve) {
        const double d = static_cast<double>(v) - mu;
        squares += d * d;
    }
    const float sigma = static_cast<float>(std::sqrt(squares / static_cast<double>(n)));
    if (sigma <= 1e-9f) return false;  // a flat band carries no onsets
    const float scale = 1.0f / sigma;
    for (float& v : curve) v *= scale;
    return true;
}

// Appends a 0 to a curve that grows frame by frame. A long track's curves run to megabytes: each
// doubling takes storage advised into huge pages before the values move over.
void push_zero(std::vector<float>& curve) {
    if (curve.size() == curve.capacity()) {
        std::vector<float> bigger;
        bigger.reserve(std::max<std::size_t>(2 * curve.capacity(), 4096));
        advise_huge_pages(bigger.data(), bigger.capacity() * sizeof(float));
        bigger.assign(curve.begin(), curve.end());
        curve.swap(bigger);
    }
    curve.push_back(0.0f);
}

// Levels every band's flux (the bands shared out over `parts` threads) and keeps the ones that are
// not flat, in band order.
void level_bands(std::vector<std::vector<float>>& flux, unsigned parts, OnsetEnvelopes& env) {
    const std::size_t half_width =
        std::max<std::uint64_t>(1, saturating_u64(std::floor(env.frame_rate * 0.25)));
    std::vector<std::vector<double>> prefixes(parts);
    std::vector<char> kept(flux.size(), 0);
    run_indexed(parts, flux.size(), [&](unsigned part, std::size_t b) {
        kept[b] = level_curve(flux[b], half_width, prefixes[part]) ? 1 : 0;
    });
    for (std::size_t b = 0; b < flux.size(); ++b) {
        if (kept[b]) env.bands.push_back(std::move(flux[b]));
    }
}

}  // namespace

bool level_onset_curve(std::vector<float>& curve, std::size_t half_width) {
    std::vector<double> ring;
    return level_curve(curve, half_width, ring);
}

OnsetEnvelopes onset_envelopes(std::span<const float> signal, double rate_hz) {
    return onset_envelopes(signal, rate_hz, 1);
}

OnsetEnvelopes onset_envelopes(std::span<const float> signal, double rate_hz, unsigned parts) {
    OnsetEnvelopes env;
    env.frame_rate = rate_hz * 0.00390625;  // rate / 256
    if (signal.size() < kFrameLength) return env;
    const std::vector<OnsetBand> bins = onset_band_bins(rate_hz);
    if (bins.empty()) return env;
    parts = std::max(1u, parts);

    const std::size_t n = (signal.size() - kFrameLength) / kHop + 1;
    std::vector<std::vector<float>> flux(bins.size());
    for (auto& curve : flux) assign_in_huge_pages(curve, n, 0.0f);

    // Each frame's flux depends only on its own and the previous frame, so the frames are measured
    // in pieces, each starting from the frame before it, measured again.
    std::vector<FluxScratch> scratch(parts);
    const std::size_t piece = parts == 1 ? n : kFramesPerPiece;
    run_indexed(parts, (n + piece - 1) / piece, [&](unsigned part, std::size_t p) {
        FluxScratch& s = scratch[part];
        const std::size_t begin = p * piece, end = std::min(n, begin + piece);
        if (begin > 0) measure_frame(s, signal.subspan((begin - 1) * kHop, kFrameLength), bins, s.previous);
        for (std::size_t i = begin; i < end; ++i) {
            measure_frame(s, signal.subspan(i * kHop, kFrameLength), bins, s.current);
            if (i > 0) frame_flux(s, bins, i, flux);
            std::swap(s.current, s.previous);
        }
    });
    level_bands(flux, parts, env);
    return env;
}

// ---- 1b. Onset envelopes as the signal grows -----------------------------------------------------

struct OnsetEnvelopeBuilder::State {
    std::vector<OnsetBand> bins;
    FluxScratch scratch;
    std::vector<std::vector<float>> flux;  // one curve per band, one value per measured frame
    std::vector<float> pending;            // the signal from some samples before the next frame on
    std::size_t next = 0;                  // where the next frame starts in `pending`
    std::size_t frames = 0;                // frames measured
};

OnsetEnvelopeBuilder::OnsetEnvelopeBuilder(double rate_hz) : rate_hz_(rate_hz) {
    std::vector<OnsetBand> bins = onset_band_bins(rate_hz);
    if (bins.empty()) return;  // nothing to measure at this rate
    state_ = std::make_unique<State>();
    state_->flux.resize(bins.size());
    state_->bins = std::move(bins);
}

OnsetEnvelopeBuilder::~OnsetEnvelopeBuilder() = default;
OnsetEnvelopeBuilder::OnsetEnvelopeBuilder(OnsetEnvelopeBuilder&&) noexcept = default;
OnsetEnvelopeBuilder& OnsetEnvelopeBuilder::operator=(OnsetEnvelopeBuilder&&) noexcept = default;

void OnsetEnvelopeBuilder::append(std::span<const float> samples) {
    if (!state_) return;
    State& st = *state_;
    st.pending.insert(st.pending.end(), samples.begin(), samples.end());
    std::size_t offset = st.next;
    for (; offset + kFrameLength <= st.pending.size(); offset += kHop) {
        measure_frame(st.scratch, std::span<const float>(st.pending).subspan(offset, kFrameLength), st.bins,
                      st.scratch.current);
        for (auto& curve : st.flux) push_zero(curve);
        if (st.frames > 0) frame_flux(st.scratch, st.bins, st.frames, st.flux);
        std::swap(st.scratch.current, st.scratch.previous);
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

std::size_t OnsetEnvelopeBuilder::frames() const { return state_ ? state_->frames : 0; }

OnsetEnvelopes OnsetEnvelopeBuilder::finish(unsigned parts) {
    OnsetEnvelopes env;
    env.frame_rate = rate_hz_ * 0.00390625;  // rate / 256
    if (!state_) return env;
    std::unique_ptr<State> st = std::move(state_);
    if (st->frames == 0) return env;
    st->pending = {};
    level_bands(st->flux, std::max(1u, parts), env);
    return env;
}

// ---- 2. Periodicity spectra --------------------------------------------------------------------

SpectrumAnalyzer& PeriodicityWorkspace::analyser(std::size_t size) {
    auto it = analysers_.find(size);
    if (it == analysers_.end()) it = analysers_.emplace(size, SpectrumAnalyzer(size, false)).first;
    return it->second;
}

void periodicity_spectrum(const OnsetEnvelopes& envelopes, std::size_t start, std::size_t end,
                          std::size_t min_size, PeriodicityWorkspace& workspace, PeriodicitySpectrum& out) {
    periodicity_spectrum(envelopes, start, end, min_size, std::numeric_limits<double>::infinity(), workspace, out);
}

void periodicity_spectrum(const OnsetEnvelopes& envelopes, std::size_t start, std::size_t end,
                          std::size_t min_size, double fastest_bpm, PeriodicityWorkspace& workspace,
                          PeriodicitySpectrum& out) {
    const std::size_t m = end > start ? end - start : 0;
    assert((envelopes.bands.empty() || end <= envelopes.bands[0].size()) && "range beyond the envelopes");
    // Smallest power of two not below max(4 m, min_size), capped. Comparing m against the cap
    // first keeps 4 m from overflowing.
    const std::size_t want = m >= kMaxPeriodicitySize ? kMaxPeriodicitySize : std::max(4 * m, min_size);
    std::size_t size = 1;
    while (size < want && size < kMaxPeriodicitySize) size <<= 1;
    const std::size_t c = std::min(m, size);
    const std::size_t half = size / 2;

    out.bin_width = envelopes.frame_rate / static_cast<double>(size);
    const bool silent = c == 0 || envelopes.bands.empty();  // zeros transform to zeros

    // comb_score reads at most the bin after four times the beat rate; the quotient grows with the
    // tempo in floating point as well, so no faster tempo reads further. Two bins of margin.
    std::size_t scored = half;
    const double top = 4.0 * (fastest_bpm / 60.0) / out.bin_width;
    if (top < static_cast<double>(half)) scored = std::min<std::size_t>(half, saturating_u64(std::floor(top)) + 3);
    if (silent) scored = 0;

    // The values below `scored` are written whole by the first band, so only what an earlier
    // spectrum left above them is cleared: a window's spectrum is mostly zeros, and filling it anew
    // for each of a track's thousands of windows cost more than the sums.
    std::vector<float>& mags = out.magnitudes;
    std::size_t dirty_end = std::min(out.zeros_from, mags.size());
    if (mags.capacity() < half) {
        assign_in_huge_pages(mags, half, 0.0f);
        dirty_end = 0;
    } else {
        mags.resize(half);  // new values are zeros
    }
    if (scored < dirty_end)
        std::fill(mags.begin() + static_cast<std::ptrdiff_t>(scored),
                  mags.begin() + static_cast<std::ptrdiff_t>(dirty_end), 0.0f);
    out.zeros_from = scored;
    if (silent) return;

    SpectrumAnalyzer& analyser = workspace.analyser(size);
    // Both are written whole below before they are read.
    resize_in_huge_pages(workspace.input, c);
    resize_in_huge_pages(workspace.power, scored);
    // Every band's sum, each in the order of its frames; the bands side by side, so that one
    // band's additions need not wait for one another.
    std::size_t b = 0;
    const std::size_t bands = envelopes.bands.size();
    for (; b + 4 <= bands; b += 4) sum_stretches<4>(envelopes.bands, b, start, c, workspace.sums);
    if (bands - b == 3) sum_stretches<3>(envelopes.bands, b, start, c, workspace.sums);
    if (bands - b == 2) sum_stretches<2>(envelopes.bands, b, start, c, workspace.sums);
    if (bands - b == 1) sum_stretches<1>(envelopes.bands, b, start, c, workspace.sums);
    bool first = true;
    for (std::size_t i = 0; i < bands; ++i) {
        const float* x = envelopes.bands[i].data() + start;
        const float mean = workspace.sums[i] / static_cast<float>(c);
        for (std::size_t k = 0; k < c; ++k) workspace.input[k] = x[k] - mean;
        // The analyser zero-pads the stretch to the transform size.
        analyser.power_spectrum(workspace.input, workspace.power, 0, scored);
        if (first) {
            set_square_roots(mags.data(), workspace.power.data(), scored);
        } else {
            add_square_roots(mags.data(), workspace.power.data(), scored);
        }
        first = false;
    }
}

PeriodicitySpectrum periodicity_spectrum(const OnsetEnvelopes& envelopes, std::size_t start, std::size_t end,
                                         std::size_t min_size) {
    PeriodicityWorkspace workspace;
    PeriodicitySpectrum out;
    periodicity_spectrum(envelopes, start, end, min_size, workspace, out);
    return out;
}

// ---- 3. Scores and candidates ------------------------------------------------------------------

namespace {

// The spectrum at a fractional bin position, by linear interpolation in f32; 0 before the first
// bin and from the last bin on.
double magnitude_at(std::span<const float> m, double x) {
    if (x < 0.0) return 0.0;
    // Below 2^53 the conversion truncates, which for a value not below 0 is its floor, without the
    // long sequence floor takes on a processor without a rounding instruction; NaN and larger values
    // take the general path.
    const std::uint64_t i =
        x < 9007199254740992.0 ? static_cast<std::uint64_t>(x) : saturating_u64(std::floor(x));
    if (m.empty() || i >= m.size() - 1) return 0.0;
    const float t = static_cast<float>(x - static_cast<double>(i));
    return static_cast<double>((1.0f - t) * m[i] + t * m[i + 1]);
}

}  // namespace

double comb_score(const PeriodicitySpectrum& spectrum, double bpm) {
    const std::span<const float> m = spectrum.magnitudes;
    const double f = bpm / 60.0;
    const double w = spectrum.bin_width;
    const double x = f / w;
    // Scaling by a power of two commutes with rounding while nothing overflows or turns subnormal,
    // so (2 f) / w is exactly 2 (f / w): one division instead of four, on every candidate tempo.
    constexpr double kSafe = 1e-300;
    if (f > kSafe && f < 1.0 / kSafe && x > kSafe && x < 1.0 / kSafe) {
        double score = magnitude_at(m, x);
        score += 0.5 * magnitude_at(m, 2.0 * x);
        score += 0.25 * magnitude_at(m, 4.0 * x);
        score += 0.5 * magnitude_at(m, 0.5 * x);
        return score;
    }
    double score = magnitude_at(m, x);
    score += 0.5 * magnitude_at(m, 2.0 * f / w);
    score += 0.25 * magnitude_at(m, 4.0 * f / w);
    score += 0.5 * magnitude_at(m, 0.5 * f / w);
    return score;
}

double tempo_prior(double bpm) {
    double d = 0.0;
    if (bpm < 78.0) {
        d = std::log2(78.0 / bpm);
    } else if (bpm > 152.0) {
        d = std::log2(bpm / 152.0);
    }
    const double z = d / 0.12;
    return std::exp(-0.5 * (z * z));
}

double refine_and_snap(const PeriodicitySpectrum& spectrum, double first, double last) {
    double best = 0.0;
    double r = first;
    for (std::size_t k = 0;; ++k) {
        // By multiplication: repeated addition would drift off the 0.005 grid.
        const double t = first + kRefineStepBpm * static_cast<double>(k);
        if (!(t <= last)) break;
        const double s = comb_score(spectrum, t);
        if (k == 0 || s > best) {
            best = s;
            r = t;
        }
    }
    const double threshold = kSnapScoreShare * best;
    const double whole = std::round(r);
    if (std::fabs(whole - r) < kSnapDistanceBpm && comb_score(spectrum, whole) >= threshold) return whole;
    const double half = std::round(2.0 * r) / 2.0;
    if (std::fabs(half - r) < kSnapDistanceBpm && comb_score(spectrum, half) >= threshold) return half;
    return r;
}

namespace {

// Highest score first; equal scores keep ascending tempo. A score that is not a number (only from a
// signal that holds infinities) goes last instead of breaking the ordering.
void order_candidates(std::vector<TempoCandidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const TempoCandidate& a, const TempoCandidate& b) {
        const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
        if (a_nan || b_nan) return !a_nan && b_nan;
        return a.score > b.score;
    });
}

// The grid's scores into `s` and the indices of its local maxima, in grid order.
double grid_peaks(const PeriodicitySpectrum& spectrum, double low, double high, std::vector<double>& s,
                  std::vector<std::size_t>& peaks) {
    assert(std::isfinite(low) && std::isfinite(high) && "tempo limits must be finite");
    const double origin = low - kGridStepBpm;
    const std::size_t count =
        saturating_u64(std::floor((high + kGridStepBpm - origin) * 4.0 + 1e-9)) + 1;  // 4 points per BPM
    s.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        s[i] = comb_score(spectrum, origin + kGridStepBpm * static_cast<double>(i));
    }
    peaks.clear();
    for (std::size_t i = 1; i + 1 < count; ++i) {
        // On a flat top the last point of the plateau is the peak.
        if (s[i] >= s[i - 1] && s[i] > s[i + 1]) peaks.push_back(i);
    }
    return origin;
}

// The candidate of the grid peak at `g` BPM.
TempoCandidate refine_peak(const PeriodicitySpectrum& spectrum, double g) {
    const double v = refine_and_snap(spectrum, g - kGridStepBpm, g + kGridStepBpm);
    const double raw = comb_score(spectrum, v);
    return {v, raw, tempo_prior(v) * raw};
}

// Bounds from above the raw score, and the score, of any tempo in [lo, hi] BPM: each harmonic reads
// no more than the largest magnitude among the bins its interpolation can reach, with a bin to
// spare either side for rounding, and the prior is largest where the range comes nearest to its
// flat middle. A small relative margin covers the rounding of the interpolation and of the sums.
std::pair<double, double> score_bounds(std::span<const float> m, double bin_width, double lo, double hi) {
    const double x_lo = lo / 60.0 / bin_width, x_hi = hi / 60.0 / bin_width;
    double raw = 0.0;
    for (const auto& [factor, weight] : {std::pair{1.0, 1.0}, {2.0, 0.5}, {4.0, 0.25}, {0.5, 0.5}}) {
        const double first = std::floor(factor * x_lo) - 1.0, last = std::floor(factor * x_hi) + 2.0;
        const std::size_t a = first > 0.0 ? saturating_u64(first) : 0;
        const std::size_t b = std::min<std::uint64_t>(m.size(), saturating_u64(last) + 1);
        float top = 0.0f;
        for (std::size_t k = a; k < b; ++k) top = std::max(top, m[k]);
        raw += weight * static_cast<double>(top);
    }
    raw *= 1.0 + 1e-6;
    // The prior is 1 from 78 to 152 BPM and falls away on both sides.
    const double nearest = hi < 78.0 ? hi : (lo > 152.0 ? lo : 115.0);
    return {raw, raw * tempo_prior(nearest) * (1.0 + 1e-6)};
}

}  // namespace

std::vector<TempoCandidate> score_bpm_grid(const PeriodicitySpectrum& spectrum, double low, double high,
                                           std::vector<double>& scratch) {
    std::vector<std::size_t> peaks;
    const double origin = grid_peaks(spectrum, low, high, scratch, peaks);
    std::vector<TempoCandidate> candidates;
    for (const std::size_t i : peaks) candidates.push_back(refine_peak(spectrum, origin + kGridStepBpm * static_cast<double>(i)));
    order_candidates(candidates);
    return candidates;
}

std::vector<TempoCandidate> leading_bpm_candidates(const PeriodicitySpectrum& spectrum, double low, double high,
                                                   std::optional<double> strong_share, std::vector<double>& scratch) {
    std::vector<std::size_t> peaks;
    const double origin = grid_peaks(spectrum, low, high, scratch, peaks);
    const std::span<const float> m = spectrum.magnitudes;
    // A refined candidate lies within a quarter BPM of its grid peak, or its snap 0.06 further.
    constexpr double kReach = kGridStepBpm + kSnapDistanceBpm + 0.01;
    // Only finite magnitudes give finite bounds (and scores that order without NaN); nothing here
    // reads past four times the fastest rate within reach.
    bool finite = spectrum.bin_width > 0.0 && std::isfinite(spectrum.bin_width);
    if (finite) {
        const double reach = 4.0 * ((high + kGridStepBpm + kReach) / 60.0) / spectrum.bin_width + 3.0;
        const std::size_t read = reach < static_cast<double>(m.size()) ? saturating_u64(reach) : m.size();
        bool bad = false;
        for (std::size_t k = 0; k < read; ++k) bad |= !(m[k] <= std::numeric_limits<float>::max());
        finite = !bad;
    }
    std::vector<TempoCandidate> candidates;
    if (!finite) {
        for (const std::size_t i : peaks)
            candidates.push_back(refine_peak(spectrum, origin + kGridStepBpm * static_cast<double>(i)));
        order_candidates(candidates);
        return candidates;
    }
    struct Peak {
        std::size_t index;
        double raw_bound, score_bound;
    };
    std::vector<Peak> order;
    order.reserve(peaks.size());
    for (const std::size_t i : peaks) {
        const double g = origin + kGridStepBpm * static_cast<double>(i);
        const auto [raw, score] = score_bounds(m, spectrum.bin_width, g - kReach, g + kReach);
        order.push_back({i, raw, score});
    }
    // The most promising first, so that the rest meet high marks early.
    std::stable_sort(order.begin(), order.end(),
                     [](const Peak& a, const Peak& b) { return a.score_bound > b.score_bound; });
    std::vector<std::pair<std::size_t, TempoCandidate>> kept;  // by grid index, for the grid's order
    double best_score = -std::numeric_limits<double>::infinity(), best_raw = 0.0;
    for (const Peak& p : order) {
        // Cannot be the best (strictly below a score met), nor strong (below the share of a raw
        // score met, and so of the largest): such a candidate changes nothing a caller reads.
        const bool below_best = p.score_bound < best_score;
        const bool weak = !strong_share || p.raw_bound < *strong_share * best_raw;
        if (below_best && weak) continue;
        const TempoCandidate c = refine_peak(spectrum, origin + kGridStepBpm * static_cast<double>(p.index));
        best_score = std::max(best_score, c.score);
        best_raw = std::max(best_raw, c.raw_score);
        kept.emplace_back(p.index, c);
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    candidates.reserve(kept.size());
    for (const auto& [index, c] : kept) candidates.push_back(c);
    order_candidates(candidates);
    return candidates;
}

std::vector<TempoCandidate> score_bpm_grid(const PeriodicitySpectrum& spectrum, double low, double high) {
    std::vector<double> scratch;
    return score_bpm_grid(spectrum, low, high, scratch);
}

}  // namespace kestrune
