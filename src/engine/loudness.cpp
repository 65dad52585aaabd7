// Loudness after ITU-R BS.1770 / EBU R128.
//
// Sections: K-weighting filter and sub-block energies; blocks and gates; the measurement.
#include "engine/loudness.hpp"
#include "engine/stream_stages.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

#include "base/numeric.hpp"

namespace kestrune {
namespace {

// The published BS.1770 K-weighting design values; the two frequencies enter multiplied by pi.
constexpr double kShelfFreqPi = 5284.078578647628;
constexpr double kShelfVh = 1.5848647011308556;
constexpr double kShelfVb = 1.2587209302325617;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kHighPassFreqPi = 119.8061151453059;
constexpr double kHighPassQ = 0.5003270373238773;

constexpr double kLoudnessOffset = -0.691;  // L = 10 log10(power) - 0.691
constexpr std::uint64_t kMomentarySubblocks = 4;   // 400 ms, hop 100 ms (75 % overlap)
constexpr std::uint64_t kShortTermSubblocks = 30;  // 3 s, hop 100 ms
constexpr double kIntegratedGateLu = -10.0;
constexpr double kRangeGateLu = -20.0;
constexpr std::size_t kProfileStep = 10;  // one short-term value a second
constexpr double kProfileFloorPower = 1e-12;
constexpr double kProfileFloorLufs = -70.0;

double to_lufs(double power) { return 10.0 * std::log10(power) + kLoudnessOffset; }

// ---- K-weighting filter and sub-block energies ----

struct KWeighting {
    double b0, b1, b2, a1, a2;  // shelf stage, normalised by its a0
    double ha1, ha2;            // high-pass stage; its numerator is 1, -2, 1
};

KWeighting k_weighting(double fs) {
    KWeighting c{};
    {
        const double k = std::tan(kShelfFreqPi / fs);
        const double a0 = 1.0 + k / kShelfQ + k * k;
        c.b0 = (kShelfVh + kShelfVb * k / kShelfQ + k * k) / a0;
        c.b1 = 2.0 * (k * k - kShelfVh) / a0;
        c.b2 = (kShelfVh - kShelfVb * k / kShelfQ + k * k) / a0;
        c.a1 = 2.0 * (k * k - 1.0) / a0;
        c.a2 = (1.0 - k / kShelfQ + k * k) / a0;
    }
    {
        const double k = std::tan(kHighPassFreqPi / fs);
        const double a0 = 1.0 + k / kHighPassQ + k * k;
        c.ha1 = 2.0 * (k * k - 1.0) / a0;
        c.ha2 = (1.0 - k / kHighPassQ + k * k) / a0;
    }
    return c;
}

// Direct form I state of both stages, kept in double precision.
struct FilterState {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // shelf input and output history
    double z1 = 0, z2 = 0;                  // high-pass output history
};

// Filters x[begin, end) and adds the squared outputs to `sum`, each output rounded to single
// precision and squared and added in single precision, in sample order.
float filtered_energy(const float* x, std::size_t begin, std::size_t end, const KWeighting& c, FilterState& st,
                      float sum) {
    double x1 = st.x1, x2 = st.x2, y1 = st.y1, y2 = st.y2, z1 = st.z1, z2 = st.z2;
    for (std::size_t n = begin; n < end; ++n) {
        const double x0 = static_cast<double>(x[n]);
        const double y0 = c.b0 * x0 + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        const double z0 = y0 - 2.0 * y1 + y2 - c.ha1 * z1 - c.ha2 * z2;
        const float out = static_cast<float>(z0);
        sum = sum + out * out;
        x2 = x1;
        x1 = x0;
        y2 = y1;
        y1 = y0;
        z2 = z1;
        z1 = z0;
    }
    st = {x1, x2, y1, y2, z1, z2};
    return sum;
}

// N channels filtered side by side, one per lane: every lane does exactly the operations of
// filtered_energy, so the sums are the same to the bit; the recursions only overlap in time.
// Inlined into each caller, so the four-lane form takes its caller's AVX2 registers.
template <std::size_t N>
struct Lanes;
template <>
struct Lanes<2> {
    typedef double Double __attribute__((vector_size(16)));
    typedef float Float __attribute__((vector_size(8)));
};
template <>
struct Lanes<4> {
    typedef double Double __attribute__((vector_size(32)));
    typedef float Float __attribute__((vector_size(16)));
};

template <std::size_t N>
[[gnu::always_inline]] inline void filtered_energy_lanes(const float* const* x, std::size_t begin, std::size_t end,
                                                         const KWeighting& c, FilterState* const* st,
                                                         float* const* sums) {
    using DoubleN = typename Lanes<N>::Double;
    using FloatN = typename Lanes<N>::Float;
    DoubleN x1, x2, y1, y2, z1, z2;
    FloatN sum;
    for (std::size_t j = 0; j < N; ++j) {
        x1[j] = st[j]->x1;
        x2[j] = st[j]->x2;
        y1[j] = st[j]->y1;
        y2[j] = st[j]->y2;
        z1[j] = st[j]->z1;
        z2[j] = st[j]->z2;
        sum[j] = *sums[j];
    }
    for (std::size_t n = begin; n < end; ++n) {
        DoubleN x0;
        for (std::size_t j = 0; j < N; ++j) x0[j] = static_cast<double>(x[j][n]);
        const DoubleN y0 = c.b0 * x0 + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        const DoubleN z0 = y0 - 2.0 * y1 + y2 - c.ha1 * z1 - c.ha2 * z2;
        const FloatN out = __builtin_convertvector(z0, FloatN);
        sum = sum + out * out;
        x2 = x1;
        x1 = x0;
        y2 = y1;
        y1 = y0;
        z2 = z1;
        z1 = z0;
    }
    for (std::size_t j = 0; j < N; ++j) {
        *st[j] = {x1[j], x2[j], y1[j], y2[j], z1[j], z2[j]};
        *sums[j] = sum[j];
    }
}

void filtered_energy_pair(const float* xa, const float* xb, std::size_t begin, std::size_t end, const KWeighting& c,
                          FilterState& sa, FilterState& sb, float& sum_a, float& sum_b) {
    const float* const x[2] = {xa, xb};
    FilterState* const st[2] = {&sa, &sb};
    float* const sums[2] = {&sum_a, &sum_b};
    filtered_energy_lanes<2>(x, begin, end, c, st, sums);
}

// Four channels at once where AVX2 holds four doubles in a register: a surround file's filters
// then take two recursions' time per frame rather than three.
bool four_lanes() {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

#if defined(__x86_64__)
__attribute__((target("avx2")))
#endif
void filtered_energy_four(const float* const* x, std::size_t begin, std::size_t end, const KWeighting& c,
                          FilterState* st, float* sums) {
    FilterState* const states[4] = {&st[0], &st[1], &st[2], &st[3]};
    float* const lane_sums[4] = {&sums[0], &sums[1], &sums[2], &sums[3]};
    filtered_energy_lanes<4>(x, begin, end, c, states, lane_sums);
}

// Adds each sub-block's K-weighted energy of one or two channels to `energy` (one slot per
// sub-block), the first channel's before the second's. Slots that start at or beyond a channel's
// end receive nothing from it; a slot cut by the channel's end sums what there is.
void add_channel_energy(const SampleBuffer* a, const SampleBuffer* b, std::uint64_t subblock,
                        const KWeighting& c, std::vector<double>& energy) {
    FilterState sa, sb;
    const std::size_t len_a = a->size(), len_b = b ? b->size() : 0;
    for (std::size_t k = 0; k < energy.size(); ++k) {
        const std::size_t begin = k * subblock;
        if (begin >= len_a && begin >= len_b) break;
        const std::size_t end_a = begin < len_a ? std::min<std::size_t>(len_a, begin + subblock) : begin;
        const std::size_t end_b = begin < len_b ? std::min<std::size_t>(len_b, begin + subblock) : begin;
        const std::size_t both = std::min(end_a, end_b);
        float sum_a = 0.0f, sum_b = 0.0f;
        std::size_t done = begin;
        if (b) {
            filtered_energy_pair(a->data(), b->data(), begin, both, c, sa, sb, sum_a, sum_b);
            done = both;
            // The longer channel of the pair goes on alone to the slot's end.
            if (end_b > both) sum_b = filtered_energy(b->data(), both, end_b, c, sb, sum_b);
        }
        if (end_a > done) sum_a = filtered_energy(a->data(), done, end_a, c, sa, sum_a);
        if (begin < len_a) energy[k] += static_cast<double>(sum_a);
        if (b && begin < len_b) energy[k] += static_cast<double>(sum_b);
    }
}

// Largest value, NaNs passed over, starting from -infinity.
double largest(std::span<const double> v) {
    double best = -std::numeric_limits<double>::infinity();
    for (double x : v) best = max_skip_nan(best, x);
    return best;
}

}  // namespace

// ---- Blocks and gates ----

std::vector<double> loudness_blocks(std::span<const double> prefix, std::uint64_t window_subblocks,
                                    std::uint64_t subblock_frames, std::uint64_t first, std::uint64_t last) {
    std::vector<double> out;
    if (last < first) return out;
    out.reserve(last - first + 1);
    const double divisor = static_cast<double>(window_subblocks * subblock_frames);
    for (std::uint64_t i = first; i <= last; ++i) out.push_back((prefix[i + window_subblocks] - prefix[i]) / divisor);
    return out;
}

std::vector<double> gated_mean_loudness(std::span<const double> powers, double absolute_gate_power,
                                        double relative_lu) {
    std::vector<double> kept;
    for (double p : powers)
        if (p > absolute_gate_power) kept.push_back(p);
    if (kept.empty()) return kept;
    double sum = 0.0;
    for (double p : kept) sum += p;
    const double mean_lufs = to_lufs(sum / static_cast<double>(kept.size()));
    const double relative_gate = std::pow(10.0, (relative_lu + mean_lufs + 0.691) / 10.0);
    std::vector<double> out;
    for (double p : kept)
        if (p > relative_gate) out.push_back(p);
    return out;
}

std::vector<double> sort_loudness_values(std::vector<double> values) {
    // The total order of doubles: -0 before +0, NaN by sign at the ends.
    auto key = [](double v) {
        const auto bits = std::bit_cast<std::int64_t>(v);
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    std::stable_sort(values.begin(), values.end(), [&](double a, double b) { return key(a) < key(b); });
    return values;
}

// ---- The measurement ----

namespace {

// The measurement from the sub-block energies: `g` whole sub-blocks of `s` frames in a signal of
// `n0` frames (one slot holding the whole signal when it is shorter than a sub-block).
LoudnessProfile profile_from_energy(const std::vector<double>& energy, std::uint64_t g, std::uint64_t s,
                                    std::uint64_t n0) {
    LoudnessProfile out;
    const std::uint64_t slots = energy.size();
    std::vector<double> prefix(slots + 1, 0.0);
    for (std::uint64_t k = 0; k < slots; ++k) prefix[k + 1] = prefix[k] + energy[k];
    std::vector<double> momentary;
    if (g >= kMomentarySubblocks) {
        momentary = loudness_blocks(prefix, kMomentarySubblocks, s, 0, g - kMomentarySubblocks);
    } else {
        // Shorter than one momentary block: the whole file is the block.
        momentary.push_back(prefix[slots] / static_cast<double>(n0));
    }
    std::vector<double> short_term;
    if (g >= kShortTermSubblocks) short_term = loudness_blocks(prefix, kShortTermSubblocks, s, 0, g - kShortTermSubblocks);

    const std::vector<double> gated = gated_mean_loudness(momentary, kAbsoluteGatePower, kIntegratedGateLu);
    if (!gated.empty()) {
        double sum = 0.0;
        for (double p : gated) sum += p;
        out.integrated = to_lufs(sum / static_cast<double>(gated.size()));
    }

    std::vector<double> range = gated_mean_loudness(short_term, kAbsoluteGatePower, kRangeGateLu);
    if (range.size() >= 2) {
        for (double& v : range) v = to_lufs(v);
        range = sort_loudness_values(std::move(range));
        const std::uint64_t top = range.size() - 1;
        const auto point = [&](double fraction) {
            return std::min(top, saturating_u64(round_half_away(fraction * static_cast<double>(top))));
        };
        out.rangeLow = range[point(0.1)];
        out.rangeHigh = range[point(0.95)];
    }

    const double m_max = largest(momentary);
    if (m_max > kAbsoluteGatePower) out.momentaryMax = to_lufs(m_max);
    if (!short_term.empty()) {
        const double s_max = largest(short_term);
        if (s_max > kAbsoluteGatePower) out.shortTermMax = to_lufs(s_max);
    }

    if (!short_term.empty()) {
        const std::size_t count = (short_term.size() - 1) / kProfileStep + 1;
        out.shortTerm.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            // A NaN power reads as the floor, like silence.
            const double power = max_skip_nan(short_term[k * kProfileStep], kProfileFloorPower);
            out.shortTerm.push_back(static_cast<float>(max_skip_nan(to_lufs(power), kProfileFloorLufs)));
        }
    }
    return out;
}

}  // namespace

LoudnessProfile analyze_loudness(const DecodedAudio& audio) {
    const auto& channels = audio.channels;
    const double fs = audio.sampleRate;
    const std::uint64_t s = saturating_u64(round_half_away(0.1 * fs));  // frames per 100 ms
    if (channels.empty() || s == 0 || channels[0].empty()) return {};

    const std::uint64_t n0 = channels[0].size();
    const std::uint64_t g = n0 / s;  // whole sub-blocks
    const std::uint64_t slots = std::max<std::uint64_t>(g, 1);

    std::vector<double> energy(slots, 0.0);
    const KWeighting coeffs = k_weighting(fs);
    for (std::size_t i = 0; i < channels.size(); i += 2)
        add_channel_energy(&channels[i], i + 1 < channels.size() ? &channels[i + 1] : nullptr, s, coeffs, energy);
    return profile_from_energy(energy, g, s, n0);
}

// ---- The measurement a block at a time ----

struct LoudnessMeter::State {
    KWeighting coeffs{};
    std::uint64_t subblock = 0;        // frames per 100 ms, 0: nothing can be measured
    std::vector<FilterState> filters;  // one per channel
    std::vector<float> sums;           // each channel's energy in the sub-block under way
    std::uint64_t in_subblock = 0;     // frames of the sub-block under way
    std::vector<double> energy;        // the whole sub-blocks so far
    std::uint64_t frames = 0;
};

LoudnessMeter::LoudnessMeter(double rate_hz, std::size_t channels) : s_(std::make_unique<State>()) {
    s_->subblock = saturating_u64(round_half_away(0.1 * rate_hz));
    if (channels == 0) s_->subblock = 0;
    if (s_->subblock > 0) s_->coeffs = k_weighting(rate_hz);
    s_->filters.resize(channels);
    s_->sums.assign(channels, 0.0f);
}
LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;

void LoudnessMeter::feed(std::span<const float* const> channels, std::size_t frames) {
    State& st = *s_;
    if (st.subblock == 0) {
        st.frames += frames;
        return;
    }
    const std::size_t n = st.filters.size();
    std::size_t done = 0;
    while (done < frames) {
        // Each sub-block's sums run on across blocks, in the same sample order as over the whole signal.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(frames - done, st.subblock - st.in_subblock));
        std::size_t first = 0;
        for (; four_lanes() && first + 4 <= n; first += 4)
            filtered_energy_four(&channels[first], done, done + take, st.coeffs, &st.filters[first], &st.sums[first]);
        for (std::size_t i = first; i < n; i += 2) {
            if (i + 1 < n) {
                filtered_energy_pair(channels[i], channels[i + 1], done, done + take, st.coeffs, st.filters[i],
                                     st.filters[i + 1], st.sums[i], st.sums[i + 1]);
            } else {
                st.sums[i] = filtered_energy(channels[i], done, done + take, st.coeffs, st.filters[i], st.sums[i]);
            }
        }
        done += take;
        st.frames += take;
        st.in_subblock += take;
        if (st.in_subblock == st.subblock) {
            double e = 0.0;
            for (const float v : st.sums) e += static_cast<double>(v);
            st.energy.push_back(e);
            std::fill(st.sums.begin(), st.sums.end(), 0.0f);
            st.in_subblock = 0;
        }
    }
}

LoudnessProfile LoudnessMeter::finish() {
    State& st = *s_;
    if (st.subblock == 0 || st.frames == 0) return {};
    const std::uint64_t g = st.energy.size();
    if (g == 0) {
        // Shorter than a sub-block: the one slot holds what there is.
        double e = 0.0;
        for (const float v : st.sums) e += static_cast<double>(v);
        st.energy.push_back(e);
    }
    return profile_from_energy(st.energy, g, st.subblock, st.frames);
}

LoudnessProfile loudness_stage_main(const DecodedAudio& audio) { return analyze_loudness(audio); }

}  // namespace kestrune
