// True-peak meter: polyphase oversampling of each channel, largest magnitude of the samples and of
// the interpolated values.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/loudness.hpp"
#include "engine/sample_peak.hpp"
#include "engine/stream_stages.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kTapsPerPhase = 32;
constexpr std::size_t kLeadIn = kTapsPerPhase / 2;  // samples of the block before the first output
constexpr std::size_t kBlockFrames = 65536;         // bounds the work buffer whatever the file's length
// Outputs computed together: their accumulators stay in vector registers across the 32 taps.
constexpr std::size_t kChunk = 64;
constexpr double kKaiserBeta = 8.0;

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int m = 1;; ++m) {
        const double q = x / (2.0 * m);
        term = term * (q * q);
        sum = sum + term;
        if (!(term > sum * 1e-12)) break;
    }
    return sum;
}

struct Phases {
    std::size_t factor = 1;
    // Phase p holds every factor-th tap of the prototype from p on, last tap first, so that output
    // m of a phase is the dot product of window[m ... m + 31] with it.
    std::array<std::array<float, kTapsPerPhase>, 4> taps{};
    // The phases summed together, the two of a pair being mirror images with the same sum of
    // |tap|: (1, 2) and (0, 3) for 4x, (0, 1) for 2x.
    std::array<std::array<std::size_t, 2>, 2> pairs{};
    // Each pair's larger sum of |tap|, widened for rounding: no output of the pair whose window's
    // samples are all at most M in magnitude comes out above M * pair_gain + kBoundFloor.
    std::array<double, 2> pair_gain{};
};

// Each output is 32 products added one by one in single precision: rounded, it lies within
// 32 u / (1 - 32 u) (u = 2^-24, about 1.9e-6) of the exact sum relative to the sum of the products'
// magnitudes, plus at most 32 half-steps of the smallest subnormal where those underflow. The
// margins here are several times both.
constexpr double kBoundMargin = 1.0 + 1e-5;
constexpr double kBoundFloor = 1e-38;

Phases make_phases(std::size_t factor) {
    Phases ph;
    ph.factor = factor;
    const std::size_t n = kTapsPerPhase * factor;
    const double centre = (static_cast<double>(n) - 1.0) / 2.0;
    const double l = static_cast<double>(factor);
    const double norm = bessel_i0(kKaiserBeta);
    std::vector<double> h(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) - centre;
        const double u = t / l;
        const double arg = u * std::numbers::pi;
        // The centre lies half-way between two taps, so u is never 0.
        const double sinc = u != 0.0 ? std::sin(arg) / arg : 1.0;
        const double r = t / centre;
        const double k = bessel_i0(kKaiserBeta * std::sqrt(std::max(1.0 - r * r, 0.0)));
        h[i] = (sinc * k) / norm;
    }
    for (std::size_t p = 0; p < factor; ++p)
        for (std::size_t k = 0; k < kTapsPerPhase; ++k)
            ph.taps[p][k] = static_cast<float>(h[p + (kTapsPerPhase - 1 - k) * factor]);
    ph.pairs = factor == 4 ? decltype(ph.pairs){{{1, 2}, {0, 3}}} : decltype(ph.pairs){{{0, 1}, {0, 1}}};
    for (std::size_t q = 0; q < factor / 2; ++q) {
        for (const std::size_t p : ph.pairs[q]) {
            double gain = 0.0;
            for (const float t : ph.taps[p]) gain += std::fabs(static_cast<double>(t));
            ph.pair_gain[q] = std::max(ph.pair_gain[q], gain * kBoundMargin);
        }
    }
    return ph;
}

// Vectors of single-precision lanes: 16 with AVX-512, 8 with AVX2, 4 (SSE2, every x86-64) otherwise.
typedef float Lanes16 __attribute__((vector_size(64)));
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes4 __attribute__((vector_size(16)));
// Accumulators per phase: two phases summed together fill the registers the window loads leave.
constexpr std::size_t kVectors = 4;

// Largest interpolated magnitude of one block: for every phase p and output m < count, the sum
// over k = 0 ... 31, in that order and in single precision, of window[m + k] * taps[p][k].
// `window` must be readable (and initialised) up to count rounded up to kChunk, plus 31.
//
// The peak is a maximum, and `reached` is a magnitude the channel's peak already has (its samples,
// or outputs found before): a pair of phases of a chunk of outputs whose samples are too small for
// any of their outputs to pass it (by those phases' taps) cannot change the peak, and is not summed
// at all. Those that are summed are summed exactly as before, each output's sum in its own lane,
// so the largest of them is the same; it is returned only when it passes `reached` (otherwise
// something at most `reached` is). The two phases of a pair read the same samples, loaded once.
template <class V, std::size_t W>
[[gnu::always_inline]] inline float block_peak_lanes(const float* window, std::size_t count,
                                                     const Phases& ph, float reached) {
    constexpr std::size_t chunk = kVectors * W;
    static_assert(chunk <= kChunk);
    // The samples a chunk's outputs read, in whole vectors: chunk + 31 of them, and one more.
    constexpr std::size_t kReadVectors = (chunk + kTapsPerPhase) / W;
    const std::size_t pairs = ph.factor / 2;
    V lane_peak = {};
    float tail_peak = 0.0f;
    for (std::size_t m0 = 0; m0 < count; m0 += chunk) {
        const float* w0 = window + m0;
        const std::size_t valid = std::min(chunk, count - m0);
        float m = 0.0f;  // the largest magnitude the chunk's outputs read
        {
            V most = {};
            for (std::size_t v = 0; v < kReadVectors; ++v) {
                V w;
                __builtin_memcpy(&w, w0 + W * v, sizeof w);
                const V a = w < 0.0f ? -w : w;
                most = a > most ? a : most;  // a NaN sample is passed over: its outputs never count
            }
            for (std::size_t j = 0; j < W; ++j) m = most[j] > m ? most[j] : m;
            // All zeros (or NaN) give outputs of zero (or NaN), which never raise the peak.
            if (m == 0.0f) continue;
        }
        V chunk_peak = {};
        for (std::size_t q = 0; q < pairs; ++q) {
            if (static_cast<double>(m) * ph.pair_gain[q] + kBoundFloor < static_cast<double>(reached)) continue;
            const float* ga = ph.taps[ph.pairs[q][0]].data();
            const float* gb = ph.taps[ph.pairs[q][1]].data();
            V acc_a[kVectors] = {};
            V acc_b[kVectors] = {};
#pragma GCC unroll 4
            for (std::size_t k = 0; k < kTapsPerPhase; ++k) {
                const float a = ga[k];
                const float b = gb[k];
                for (std::size_t v = 0; v < kVectors; ++v) {
                    V w;
                    __builtin_memcpy(&w, w0 + k + W * v, sizeof w);
                    acc_a[v] = acc_a[v] + w * a;
                    acc_b[v] = acc_b[v] + w * b;
                }
            }
            if (valid == chunk) {
                for (std::size_t v = 0; v < kVectors; ++v) {
                    const V a = acc_a[v] < 0.0f ? -acc_a[v] : acc_a[v];
                    const V b = acc_b[v] < 0.0f ? -acc_b[v] : acc_b[v];
                    // A NaN compares false and leaves the lane as it was.
                    chunk_peak = a > chunk_peak ? a : chunk_peak;
                    chunk_peak = b > chunk_peak ? b : chunk_peak;
                }
            } else {
                for (std::size_t j = 0; j < valid; ++j) {
                    const float a = std::fabs(acc_a[j / W][j % W]);
                    const float b = std::fabs(acc_b[j / W][j % W]);
                    tail_peak = a > tail_peak ? a : tail_peak;
                    tail_peak = b > tail_peak ? b : tail_peak;
                }
            }
        }
        lane_peak = chunk_peak > lane_peak ? chunk_peak : lane_peak;
        for (std::size_t j = 0; j < W; ++j) reached = chunk_peak[j] > reached ? chunk_peak[j] : reached;
    }
    float best = tail_peak;
    for (std::size_t j = 0; j < W; ++j) best = lane_peak[j] > best ? lane_peak[j] : best;
    return best;
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) float block_peak_avx512(const float* window, std::size_t count,
                                                           const Phases& ph, float reached) {
    return block_peak_lanes<Lanes16, 16>(window, count, ph, reached);
}

__attribute__((target("avx2"))) float block_peak_avx2(const float* window, std::size_t count,
                                                      const Phases& ph, float reached) {
    return block_peak_lanes<Lanes8, 8>(window, count, ph, reached);
}
#endif

float block_peak(const float* window, std::size_t count, const Phases& ph, float reached) {
#if defined(__x86_64__)
    static const int width = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 4;
    if (width == 16) return block_peak_avx512(window, count, ph, reached);
    if (width == 8) return block_peak_avx2(window, count, ph, reached);
#endif
    return block_peak_lanes<Lanes4, 4>(window, count, ph, reached);
}

float channel_true_peak(std::span<const float> x, const Phases& ph, std::vector<float>& window) {
    const std::size_t len = x.size();
    float peak = largest_magnitude(x.data(), len);
    for (std::size_t s = 0; s < len; s += kBlockFrames) {
        const std::size_t count = std::min(kBlockFrames, len - s);
        // window[d] = x[s - 16 + d] for d = 0 ... count + 30, zero outside the channel; the rest
        // of the buffer is zero so that the last chunk reads defined values.
        const std::size_t want = count + kTapsPerPhase - 1;
        const std::size_t d0 = s >= kLeadIn ? 0 : kLeadIn - s;
        const std::size_t d1 = std::min(want, len + kLeadIn - s);
        std::fill(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(d0), 0.0f);
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(s + d0 - kLeadIn),
                  x.begin() + static_cast<std::ptrdiff_t>(s + d1 - kLeadIn),
                  window.begin() + static_cast<std::ptrdiff_t>(d0));
        std::fill(window.begin() + static_cast<std::ptrdiff_t>(d1), window.end(), 0.0f);
        const float p = block_peak(window.data(), count, ph, peak);
        peak = p > peak ? p : peak;
    }
    return peak;
}

}  // namespace

double measure_true_peak(std::span<const SampleBuffer> channels, double rate_hz) {
    float peak = 0.0f;
    if (rate_hz >= 176400.0) {
        // The rate already resolves the peaks between samples closely enough.
        for (const auto& ch : channels) {
            const float p = largest_magnitude(ch.data(), ch.size());
            peak = p > peak ? p : peak;
        }
    } else {
        // A rate that is not a number takes the largest factor.
        const Phases ph = make_phases(rate_hz >= 88200.0 ? 2 : 4);
        // Channels are measured independently, a long recording's on threads of their own (up to
        // four), and their peaks taken together in channel order as before.
        constexpr std::size_t kThreadsFrom = std::size_t{1} << 21;  // about 45 s at 44.1 kHz
        const std::size_t n = channels.size();
        const std::size_t lanes =
            n > 1 && channels[0].size() >= kThreadsFrom ? std::min<std::size_t>(n, 4) : std::size_t{1};
        std::vector<float> peaks(n, 0.0f);
        const auto measure_lane = [&](std::size_t lane) {
            std::vector<float> window(kBlockFrames + kTapsPerPhase + kChunk, 0.0f);
            for (std::size_t c = lane; c < n; c += lanes) {
                if (!channels[c].empty()) peaks[c] = channel_true_peak(channels[c], ph, window);
            }
        };
        std::vector<std::exception_ptr> failures(lanes);
        {
            std::vector<std::jthread> threads;
            std::vector<std::size_t> here{0};
            for (std::size_t lane = 1; lane < lanes; ++lane) {
                try {
                    threads.emplace_back([&, lane] {
                        try {
                            measure_lane(lane);
                        } catch (...) {
                            failures[lane] = std::current_exception();
                        }
                    });
                } catch (const std::system_error&) {
                    here.push_back(lane);  // no thread to be had: this thread measures those too
                }
            }
            for (const std::size_t lane : here) {
                try {
                    measure_lane(lane);
                } catch (...) {
                    failures[lane] = std::current_exception();
                }
            }
        }
        for (const auto& failure : failures) {
            if (failure) std::rethrow_exception(failure);
        }
        for (std::size_t c = 0; c < n; ++c) {
            if (channels[c].empty()) continue;
            peak = peaks[c] > peak ? peaks[c] : peak;
        }
    }
    if (peak > 0.0f) return 20.0 * std::log10(static_cast<double>(peak));
    return -std::numeric_limits<double>::infinity();
}

}  // namespace kestrune

namespace kestrune {

// ---- One channel a block at a time ----
//
// Output m of the oversampler reads x[m - 16 ... m + 15]: the channel's samples from 16 before the
// next output on are kept until 15 after an output have come, and the outputs are computed in
// stretches of at most a block, each exactly as over the whole channel (every output's sum runs
// over the same 32 taps in the same order, and the largest of them is the same whatever the order).
struct ChannelTruePeak::State {
    // Zeros kept after the samples: the oversampler reads the history in place, up to a chunk and
    // the taps past the last output it sums, and after the channel's end it reads zeros.
    static constexpr std::size_t kPad = kChunk + kTapsPerPhase;

    bool oversample = true;
    Phases ph;
    // The samples from next_output - 16 on (zeros before the channel), then kPad zeros.
    std::vector<float> history;
    std::size_t have = 0;  // samples in the history
    float peak = 0.0f;

    void run(std::size_t outputs) {
        std::size_t done = 0;
        while (done < outputs) {
            const std::size_t count = std::min(kBlockFrames, outputs - done);
            const float p = block_peak(history.data() + done, count, ph, peak);
            peak = p > peak ? p : peak;
            done += count;
        }
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(outputs));
        have -= outputs;
    }
};

ChannelTruePeak::ChannelTruePeak(double rate_hz) : s_(std::make_unique<State>()) {
    s_->oversample = !(rate_hz >= 176400.0);
    if (s_->oversample) {
        // A rate that is not a number takes the largest factor.
        s_->ph = make_phases(rate_hz >= 88200.0 ? 2 : 4);
        s_->have = kLeadIn;
        s_->history.assign(kLeadIn + State::kPad, 0.0f);
    }
}
ChannelTruePeak::~ChannelTruePeak() = default;
ChannelTruePeak::ChannelTruePeak(ChannelTruePeak&&) noexcept = default;
ChannelTruePeak& ChannelTruePeak::operator=(ChannelTruePeak&&) noexcept = default;

void ChannelTruePeak::feed(const float* samples, std::size_t count) {
    State& st = *s_;
    const float p = largest_magnitude(samples, count);
    st.peak = p > st.peak ? p : st.peak;
    if (!st.oversample) return;
    // The new samples go in before the zeros, which move up behind them.
    st.history.insert(st.history.begin() + static_cast<std::ptrdiff_t>(st.have), samples, samples + count);
    st.have += count;
    // Outputs whose last sample has come: history holds next_output - 16 ... so output k of the
    // history needs entries up to k + 31.
    if (st.have >= kBlockFrames + kTapsPerPhase - 1) st.run(st.have - (kTapsPerPhase - 1));
}

float ChannelTruePeak::finish() {
    State& st = *s_;
    // The outputs up to the channel's end, reading the zeros after it.
    if (st.oversample && st.have > kLeadIn) st.run(st.have - kLeadIn);
    return st.peak;
}

double true_peak_dbtp(std::span<const float> channel_peaks) {
    float peak = 0.0f;
    for (const float p : channel_peaks) peak = p > peak ? p : peak;
    if (peak > 0.0f) return 20.0 * std::log10(static_cast<double>(peak));
    return -std::numeric_limits<double>::infinity();
}

}  // namespace kestrune
