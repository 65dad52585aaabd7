// The plain signal facts of one decoded file: peak, clipping, silence, stereo correlation.
#include "engine/signal_report.hpp"
#include "engine/stream_stages.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/numeric.hpp"
#include "engine/sample_peak.hpp"

namespace kestrune {
namespace {

constexpr float kClipLevel = 0.9999f;
constexpr float kSilenceLevel = 0.001f;
// Independent partial results, so that the loops vectorise without reordering a fixed sum.
constexpr std::size_t kLanes = 16;

bool at_clip(float x) { return std::fabs(x) >= kClipLevel; }  // false for NaN
bool audible(float x) { return std::fabs(x) > kSilenceLevel; }  // false for NaN

struct ChannelFacts {
    float peak = 0.0f;
    std::uint64_t runs = 0;
};

// Peak (NaNs passed over) and the number of runs of 3 or more samples at the clip level, in one
// pass. A run is counted at its start: a clipped sample whose predecessor is not clipped and whose
// next two samples are.
ChannelFacts scan_channel(const float* x, std::size_t n) {
    ChannelFacts f;
    float lane_peak[kLanes] = {};
    std::uint32_t lane_runs[kLanes] = {};
    auto fold_peak = [](float a, float best) { return a > best ? a : best; };

    std::size_t i = 0;
    if (n >= 3 && at_clip(x[0]) && at_clip(x[1]) && at_clip(x[2])) f.runs = 1;
    // Interior starts: 1 <= i < n - 2, reading x[i - 1 ... i + 2].
    if (n >= 3) {
        i = 1;
        const std::size_t end = n - 2;
        while (i + kLanes <= end) {
            // Flush the 32-bit lane counters before they could overflow.
            const std::size_t stop = std::min(end, i + kLanes * (std::size_t{1} << 28));
            for (; i + kLanes <= stop; i += kLanes) {
                for (std::size_t j = 0; j < kLanes; ++j) {
                    const float a = std::fabs(x[i + j]);
                    lane_peak[j] = a > lane_peak[j] ? a : lane_peak[j];
                    // Bitwise, not short-circuit, so that the lanes need no branch.
                    const std::uint32_t before = std::fabs(x[i + j - 1]) >= kClipLevel;
                    const std::uint32_t here = a >= kClipLevel;
                    const std::uint32_t next = std::fabs(x[i + j + 1]) >= kClipLevel;
                    const std::uint32_t after = std::fabs(x[i + j + 2]) >= kClipLevel;
                    lane_runs[j] += (before ^ 1u) & here & next & after;
                }
            }
            for (std::size_t j = 0; j < kLanes; ++j) {
                f.runs += lane_runs[j];
                lane_runs[j] = 0;
            }
        }
        for (; i < end; ++i) {
            f.peak = fold_peak(std::fabs(x[i]), f.peak);
            if (!at_clip(x[i - 1]) && at_clip(x[i]) && at_clip(x[i + 1]) && at_clip(x[i + 2])) ++f.runs;
        }
        f.peak = fold_peak(std::fabs(x[0]), f.peak);
        f.peak = fold_peak(std::fabs(x[n - 2]), f.peak);
        f.peak = fold_peak(std::fabs(x[n - 1]), f.peak);
    } else {
        for (; i < n; ++i) f.peak = fold_peak(std::fabs(x[i]), f.peak);
    }
    for (float v : lane_peak) f.peak = fold_peak(v, f.peak);
    return f;
}

// Zero-lag correlation of two channels over their common length. The three sums run in single
// precision in index order: that order defines the reading, and summing in vector lanes instead
// moves it in the third decimal on long files.
std::optional<double> correlation(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return std::nullopt;
    float sxy = 0.0f, sxx = 0.0f, syy = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = a[i], y = b[i];
        sxy = sxy + x * y;
        sxx = sxx + x * x;
        syy = syy + y * y;
    }
    if (!(sxx > 0.0f) || !(syy > 0.0f)) return std::nullopt;
    const double r = static_cast<double>(sxy) / std::sqrt(static_cast<double>(sxx) * static_cast<double>(syy));
    // An infinite sample makes the quotient meaningless; say nothing rather than store NaN.
    if (!std::isfinite(r)) return std::nullopt;
    return r;
}

// The runs of a block that reach their third clipped sample in it, given `carried`, the clipped
// samples just before the block (at most 3), which it updates. Sample k is a run's third when it
// and the two before it are clipped and the one before those is not (or there is none).
std::uint64_t runs_reaching_three(const float* x, std::size_t frames, std::uint32_t& carried) {
    std::uint64_t runs = 0;
    // The first three samples complete a run carried in, or one of their own from the block's start.
    bool clipped_so_far = true;
    for (std::size_t k = 0; k < std::min<std::size_t>(frames, 3); ++k) {
        clipped_so_far = clipped_so_far && at_clip(x[k]);
        if (clipped_so_far && carried == 2 - k) ++runs;
    }
    if (frames > 3) {
        std::uint32_t lane_runs[kLanes] = {};
        std::size_t k = 3;
        while (k + kLanes <= frames) {
            // Flush the 32-bit lane counters before they could overflow.
            const std::size_t stop = std::min(frames, k + kLanes * (std::size_t{1} << 28));
            for (; k + kLanes <= stop; k += kLanes) {
                for (std::size_t j = 0; j < kLanes; ++j) {
                    // Bitwise, not short-circuit, so that the lanes need no branch.
                    const std::uint32_t first = std::fabs(x[k + j - 3]) >= kClipLevel;
                    const std::uint32_t second = std::fabs(x[k + j - 2]) >= kClipLevel;
                    const std::uint32_t third = std::fabs(x[k + j - 1]) >= kClipLevel;
                    const std::uint32_t here = std::fabs(x[k + j]) >= kClipLevel;
                    lane_runs[j] += (first ^ 1u) & second & third & here;
                }
            }
            for (std::size_t j = 0; j < kLanes; ++j) {
                runs += lane_runs[j];
                lane_runs[j] = 0;
            }
        }
        for (; k < frames; ++k)
            runs += !at_clip(x[k - 3]) && at_clip(x[k - 2]) && at_clip(x[k - 1]) && at_clip(x[k]);
    }
    // The clipped samples at the block's end, at most 3, with those before it if all of it is.
    std::uint32_t trailing = 0;
    while (trailing < 3 && trailing < frames && at_clip(x[frames - 1 - trailing])) ++trailing;
    carried = trailing == frames ? std::min<std::uint32_t>(3, carried + trailing) : trailing;
    return runs;
}

}  // namespace

SignalReport analyze_signal(const DecodedAudio& audio) {
    SignalReport out;
    const auto& channels = audio.channels;
    const double fs = audio.sampleRate;
    const std::size_t n0 = channels.empty() ? 0 : channels[0].size();

    float peak = 0.0f;
    std::uint64_t runs = 0;
    std::size_t first = n0;
    std::optional<std::size_t> last;
    for (const auto& ch : channels) {
        const ChannelFacts f = scan_channel(ch.data(), ch.size());
        peak = f.peak > peak ? f.peak : peak;
        runs = std::max(runs, f.runs);
        const auto front = std::find_if(ch.begin(), ch.end(), audible);
        if (front == ch.end()) continue;
        first = std::min(first, static_cast<std::size_t>(front - ch.begin()));
        const auto back = std::find_if(ch.rbegin(), ch.rend(), audible);
        const std::size_t idx = static_cast<std::size_t>(ch.rend() - back) - 1;
        last = std::max(last.value_or(0), idx);
    }

    out.samplePeak = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak))
                                 : -std::numeric_limits<double>::infinity();
    out.clippedRuns = static_cast<std::uint32_t>(std::min<std::uint64_t>(runs, std::numeric_limits<std::uint32_t>::max()));

    if (last) {
        const double r = std::isnan(fs) ? 1.0 : std::max(fs, 1.0);
        out.leadingSilence = static_cast<double>(first) / r;
        // Sound in a channel longer than the first may end after the first channel does: no
        // silence then, rather than a negative one.
        out.trailingSilence = *last + 1 >= n0 ? 0.0 : static_cast<double>(n0 - *last - 1) / r;
    } else if (fs > 0.0) {
        out.leadingSilence = static_cast<double>(n0) / fs;
        out.trailingSilence = out.leadingSilence;
    }

    if (channels.size() == 2 && !channels[0].empty()) out.correlation = correlation(channels[0], channels[1]);
    return out;
}

SignalReport signal_stage_main(const DecodedAudio& audio) { return analyze_signal(audio); }

}  // namespace kestrune

namespace kestrune {

// ---- A block at a time ----
//
// A run of clipped samples is counted where it reaches its third sample, which counts each run of
// three or more once, as counting at its start does; the correlation's sums run on in index order.
struct SignalScanner::State {
    double rate = 0.0;
    std::vector<float> peaks;
    std::vector<std::uint64_t> runs;
    std::vector<std::uint32_t> run_length;  // clipped samples just before the block, at most 3
    std::uint64_t frames = 0;
    std::optional<std::uint64_t> first, last;  // first and last audible frame of any channel
    float sxy = 0.0f, sxx = 0.0f, syy = 0.0f;
};

SignalScanner::SignalScanner(double rate_hz, std::size_t channels) : s_(std::make_unique<State>()) {
    s_->rate = rate_hz;
    s_->peaks.assign(channels, 0.0f);
    s_->runs.assign(channels, 0);
    s_->run_length.assign(channels, 0);
}
SignalScanner::~SignalScanner() = default;
SignalScanner::SignalScanner(SignalScanner&&) noexcept = default;
SignalScanner& SignalScanner::operator=(SignalScanner&&) noexcept = default;

void SignalScanner::feed(ChannelBlock channels, std::size_t frames) {
    State& st = *s_;
    if (frames == 0) return;
    for (std::size_t c = 0; c < st.peaks.size(); ++c) {
        const float* x = channels[c];
        const float block_peak = largest_magnitude(x, frames);
        st.peaks[c] = block_peak > st.peaks[c] ? block_peak : st.peaks[c];

        if (block_peak < kClipLevel) {
            // No sample of the block is at the clip level: any run ends before it.
            st.run_length[c] = 0;
        } else {
            st.runs[c] += runs_reaching_three(x, frames, st.run_length[c]);
        }

        const float* front = std::find_if(x, x + frames, audible);
        if (front != x + frames) {
            const std::uint64_t at = st.frames + static_cast<std::uint64_t>(front - x);
            if (!st.first || at < *st.first) st.first = at;
            std::size_t back = frames;
            while (!audible(x[back - 1])) --back;
            const std::uint64_t end = st.frames + back - 1;
            if (!st.last || end > *st.last) st.last = end;
        }
    }
    if (st.peaks.size() == 2) {
        float sxy = st.sxy, sxx = st.sxx, syy = st.syy;
        const float* a = channels[0];
        const float* b = channels[1];
        for (std::size_t i = 0; i < frames; ++i) {
            const float x = a[i], y = b[i];
            sxy = sxy + x * y;
            sxx = sxx + x * x;
            syy = syy + y * y;
        }
        st.sxy = sxy;
        st.sxx = sxx;
        st.syy = syy;
    }
    st.frames += frames;
}

SignalReport SignalScanner::finish() {
    const State& st = *s_;
    SignalReport out;
    float peak = 0.0f;
    std::uint64_t runs = 0;
    for (std::size_t c = 0; c < st.peaks.size(); ++c) {
        peak = st.peaks[c] > peak ? st.peaks[c] : peak;
        runs = std::max(runs, st.runs[c]);
    }
    out.samplePeak = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak))
                                 : -std::numeric_limits<double>::infinity();
    out.clippedRuns = static_cast<std::uint32_t>(std::min<std::uint64_t>(runs, std::numeric_limits<std::uint32_t>::max()));
    const double fs = st.rate;
    const std::uint64_t n0 = st.peaks.empty() ? 0 : st.frames;
    if (st.last) {
        const double r = std::isnan(fs) ? 1.0 : std::max(fs, 1.0);
        out.leadingSilence = static_cast<double>(*st.first) / r;
        out.trailingSilence = *st.last + 1 >= n0 ? 0.0 : static_cast<double>(n0 - *st.last - 1) / r;
    } else if (fs > 0.0) {
        out.leadingSilence = static_cast<double>(n0) / fs;
        out.trailingSilence = out.leadingSilence;
    }
    if (st.peaks.size() == 2 && st.frames > 0) {
        if (st.sxx > 0.0f && st.syy > 0.0f) {
            const double r = static_cast<double>(st.sxy) /
                             std::sqrt(static_cast<double>(st.sxx) * static_cast<double>(st.syy));
            if (std::isfinite(r)) out.correlation = r;
        }
    }
    return out;
}

}  // namespace kestrune
