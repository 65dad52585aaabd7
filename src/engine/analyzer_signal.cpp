// The analyzer's signal preparation: mono mix, decimation to the analysis rate, waveform.
#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <system_error>
#include <thread>

#include "base/numeric.hpp"
#include "engine/analyzer.hpp"
#include "engine/sample_peak.hpp"
#include "engine/stream_stages.hpp"

namespace kestrune {
namespace {

constexpr double kAnalysisTargetHz = 20000.0;  // tempo and key need nothing above 10 kHz
constexpr std::uint64_t kTapsPerFactor = 16;   // 16 Z + 1 taps
constexpr double kCutoff = 0.45;               // of the reduced rate: 90 % of its Nyquist frequency
constexpr std::size_t kWaveformPoints = 1200;
constexpr float kWaveformFloor = 1e-6f;     // divisor of an all-zero waveform
constexpr std::size_t kOutputBlock = 2048;  // decimated samples summed together, kept in L1

}  // namespace

namespace {

// The mean of the channels into `mono`, which takes the first channel's length.
template <class Samples>
void mix_into(std::span<const SampleBuffer> channels, Samples& mono) {
    if (channels.empty()) return;
    const std::size_t len = channels[0].size();
    if (channels.size() == 1) {
        mono.assign(channels[0].begin(), channels[0].end());
        return;
    }
    mono.assign(len, 0.0f);
    for (const SampleBuffer& ch : channels) {
        const std::size_t n = std::min(ch.size(), len);
        for (std::size_t i = 0; i < n; ++i) mono[i] += ch[i];
    }
    const float scale = 1.0f / static_cast<float>(channels.size());
    for (float& x : mono) x *= scale;
}

// SampleBuffer's counterpart of std::vector's assign, for mix_into.
struct BufferAssign {
    SampleBuffer& out;
    void assign(const float* first, const float* last) {
        out.clear();
        out.append(first, static_cast<std::size_t>(last - first));
    }
    void assign(std::size_t count, float value) {
        out.clear();
        out.resize(count);
        if (value != 0.0f) std::fill(out.begin(), out.end(), value);
    }
    float& operator[](std::size_t i) { return out[i]; }
    float* begin() { return out.begin(); }
    float* end() { return out.end(); }
};

}  // namespace

std::vector<float> mix_to_mono(std::span<const SampleBuffer> channels) {
    std::vector<float> mono;
    mix_into(channels, mono);
    return mono;
}

std::uint64_t decimation_factor(double rate_hz) {
    return saturating_u64(std::floor(rate_hz / kAnalysisTargetHz));
}

std::vector<float> decimation_taps(std::uint64_t factor) {
    const std::uint64_t n = kTapsPerFactor * factor;
    const double fc = kCutoff / static_cast<double>(factor);
    std::vector<float> taps(n + 1);
    for (std::uint64_t i = 0; i <= n; ++i) {
        const double m = static_cast<double>(i) - static_cast<double>(n / 2);
        const double sinc =
            m != 0.0 ? std::sin((2.0 * std::numbers::pi * fc) * m) / (m * std::numbers::pi) : fc + fc;
        const double q = static_cast<double>(i) / static_cast<double>(n);
        const double window =
            (0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * q)) + 0.08 * std::cos(4.0 * std::numbers::pi * q);
        // Left at the windowed sinc's own gain: the stages only compare levels within one signal.
        taps[i] = static_cast<float>(window * sinc);
    }
    return taps;
}

namespace {

// Peak and sum of squares per waveform bin, fed the mono samples in order. Bin i covers the
// samples floor(i L / B) up to floor((i + 1) L / B); with B <= L every bin holds at least one.
class WaveformBuilder {
   public:
    explicit WaveformBuilder(std::uint64_t len)
        : len_(len), bins_(std::min<std::uint64_t>(len, kWaveformPoints)), peaks_(bins_), sums_(bins_) {
        next_edge_ = bins_ > 0 ? edge(1) : 0;
    }

    void feed(const float* x, std::size_t count) {
        while (count > 0) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, next_edge_ - pos_));
            // The peak in vector lanes (a NaN never wins either way), the sum of squares in
            // sample order.
            const float peak = largest_magnitude(x, take);
            float sum = sums_[bin_];
            for (std::size_t k = 0; k < take; ++k) sum += x[k] * x[k];
            peaks_[bin_] = peak > peaks_[bin_] ? peak : peaks_[bin_];
            sums_[bin_] = sum;
            x += take;
            count -= take;
            pos_ += take;
            if (pos_ == next_edge_ && bin_ + 1 < bins_) {
                ++bin_;
                next_edge_ = edge(bin_ + 1);
            }
        }
    }

    Waveform finish() const {
        Waveform wf;
        wf.peaks.resize(bins_);
        wf.rms.resize(bins_);
        float largest = 0.0f;
        for (std::uint64_t i = 0; i < bins_; ++i) largest = max_skip_nan(largest, peaks_[i]);
        const float divisor = std::max(largest, kWaveformFloor);
        for (std::uint64_t i = 0; i < bins_; ++i) {
            const float rms = std::sqrt(sums_[i] / static_cast<float>(edge(i + 1) - edge(i)));
            // An infinite sample makes its bin inf / inf: it is drawn at full scale, not as NaN.
            const float p = peaks_[i] / divisor;
            wf.peaks[i] = std::isnan(p) ? 1.0f : p;
            const float r = rms / divisor;
            wf.rms[i] = std::isnan(r) ? 1.0f : std::min(r, 1.0f);
        }
        return wf;
    }

   private:
    std::uint64_t edge(std::uint64_t i) const { return i * len_ / bins_; }

    std::uint64_t len_, bins_;
    std::vector<float> peaks_, sums_;
    std::uint64_t bin_ = 0, pos_ = 0, next_edge_ = 0;
};

// The mono signal, produced in order a stretch at a time: either read from a ready signal, or
// mixed from the channels on the spot (and shown to a waveform builder as it goes), so that the
// analyzer never holds a full-length mono copy.
class MonoSource {
   public:
    explicit MonoSource(std::span<const float> mono) : ready_(mono), len_(mono.size()) {}
    MonoSource(std::span<const SampleBuffer> channels, WaveformBuilder* waveform)
        : channels_(channels), waveform_(waveform), len_(channels.empty() ? 0 : channels[0].size()) {
        if (channels.size() > 1) scale_ = 1.0f / static_cast<float>(channels.size());
    }

    std::uint64_t size() const { return len_; }
    std::uint64_t produced() const { return pos_; }
    // Starts producing at mono sample `pos`; only for a source that feeds no waveform.
    void seek(std::uint64_t pos) { pos_ = std::min(pos, len_); }

    // Writes the next `count` mono samples to out.
    void produce(float* out, std::size_t count) {
        if (channels_.empty()) {
            std::copy_n(ready_.data() + pos_, count, out);
        } else if (channels_.size() == 1) {
            std::copy_n(channels_[0].data() + pos_, count, out);
        } else {
            std::fill_n(out, count, 0.0f);
            for (const SampleBuffer& ch : channels_) {
                const std::size_t have =
                    ch.size() > pos_ ? std::min<std::size_t>(ch.size() - pos_, count) : 0;
                const float* x = ch.data() + pos_;
                for (std::size_t i = 0; i < have; ++i) out[i] += x[i];
            }
            for (std::size_t i = 0; i < count; ++i) out[i] *= scale_;
        }
        if (waveform_) waveform_->feed(out, count);
        pos_ += count;
    }

    // Produces and drops what is left, so the waveform sees every sample.
    void drain() {
        float scratch[1024];
        while (pos_ < len_)
            produce(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(len_ - pos_, 1024)));
    }

   private:
    std::span<const float> ready_;
    std::span<const SampleBuffer> channels_;
    WaveformBuilder* waveform_ = nullptr;
    std::uint64_t len_ = 0, pos_ = 0;
    float scale_ = 1.0f;
};

// Decimation by z >= 2 of the source: the outputs k_begin ... k_end - 1 of the floor(L / z) that
// the whole source gives, handed to `emit` a block at a time, in order. The source is moved to the
// first mono sample those outputs need.
//
// Output k needs padded[z k + j] for the taps j = 0 ... n, padded being mono with n / 2 zeros in
// front and zeros behind. Split into z phases (phase p holds padded[z i + p]) the tap j reads phase
// j mod z at i = k + j / z: contiguous in k, so the fixed tap-by-tap order of each output's sum is
// kept while a block of outputs is summed side by side. Wider vectors only sum more outputs at
// once, so every processor gives the same samples; and since no output's sum depends on the
// others, any split of the outputs into ranges gives them all the same too. Mono arrives a block at
// a time into a window that keeps only the stretch the next block's taps reach.
using EmitBlock = void (*)(void* context, const float* block, std::size_t count);

// Vectors of single-precision lanes: 16 with AVX-512, 8 with AVX2, 4 (SSE2, every x86-64) otherwise.
typedef float Floats16 __attribute__((vector_size(64)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats4 __attribute__((vector_size(16)));
constexpr std::size_t kSumVectors = 8;  // outputs summed side by side, kept in registers over all taps

// Outputs 0 ... nb - 1 of the block from the phase rows: each output's sum starts at zero and adds
// taps[j] * its phase sample for j = 0 ... n in that order, in single precision, in a lane of its
// own. Groups of kSumVectors * W outputs stay in registers across the taps; the group cut by the
// block's end goes output by output.
template <class V, std::size_t W>
[[gnu::always_inline]] inline void sum_outputs(const float* phases, std::size_t span_len, std::uint64_t z,
                                               const std::vector<float>& taps, std::size_t nb, float* sums) {
    constexpr std::size_t group = kSumVectors * W;
    const std::size_t n = taps.size() - 1;
    std::size_t k0 = 0;
    for (; k0 + group <= nb; k0 += group) {
        V acc[kSumVectors] = {};
        for (std::size_t j = 0; j <= n; ++j) {
            const float h = taps[j];
            const float* x = phases + (j % z) * span_len + j / z + k0;
            for (std::size_t v = 0; v < kSumVectors; ++v) {
                V xv;
                __builtin_memcpy(&xv, x + W * v, sizeof xv);
                acc[v] = acc[v] + h * xv;
            }
        }
        __builtin_memcpy(sums + k0, acc, sizeof acc);
    }
    for (std::size_t k = k0; k < nb; ++k) {
        float acc = 0.0f;
        for (std::size_t j = 0; j <= n; ++j) acc = acc + taps[j] * phases[(j % z) * span_len + j / z + k];
        sums[k] = acc;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void sum_outputs_avx512(const float* phases, std::size_t span_len,
                                                           std::uint64_t z, const std::vector<float>& taps,
                                                           std::size_t nb, float* sums) {
    sum_outputs<Floats16, 16>(phases, span_len, z, taps, nb, sums);
}
__attribute__((target("avx2"))) void sum_outputs_avx2(const float* phases, std::size_t span_len, std::uint64_t z,
                                                      const std::vector<float>& taps, std::size_t nb, float* sums) {
    sum_outputs<Floats8, 8>(phases, span_len, z, taps, nb, sums);
}
#endif

// Outputs first_output ... first_output + nb - 1 into `sums`, from the mono samples in `window`
// (mono index window_start on) and zeros outside [0, last). `phases` holds z rows of span_len.
void decimate_outputs(const float* window, std::int64_t window_start, std::int64_t last, std::size_t first_output,
                      std::size_t nb, std::uint64_t z, const std::vector<float>& taps, float* phases,
                      std::size_t span_len, float* sums) {
    const std::size_t n = taps.size() - 1;
    const std::size_t used = nb + n / z + 1;
    const std::int64_t half = static_cast<std::int64_t>(n / 2);
    const auto zi = static_cast<std::int64_t>(z);
    const std::int64_t first = static_cast<std::int64_t>(z * first_output) - half;
    for (std::size_t p = 0; p < z; ++p) {
        float* ph = phases + p * span_len;
        const std::int64_t at = first + static_cast<std::int64_t>(p);
        // Row entry i is mono at + z i: zeros before the signal's start and from `last` on.
        const auto used_i = static_cast<std::int64_t>(used);
        const std::int64_t lo = std::min(at >= 0 ? std::int64_t{0} : (-at + zi - 1) / zi, used_i);
        const std::int64_t hi = std::max(std::min(last > at ? (last - at + zi - 1) / zi : 0, used_i), lo);
        std::fill(ph, ph + lo, 0.0f);
        const float* from = window + (at + zi * lo - window_start);
        float* to = ph + lo;
        const auto count = static_cast<std::size_t>(hi - lo);
        if (z == 2) {
            for (std::size_t i = 0; i < count; ++i) to[i] = from[2 * i];
        } else {
            for (std::size_t i = 0; i < count; ++i) to[i] = from[z * i];
        }
        std::fill(ph + hi, ph + used, 0.0f);
    }
#if defined(__x86_64__)
    static const int width = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 4;
    if (width == 16) return sum_outputs_avx512(phases, span_len, z, taps, nb, sums);
    if (width == 8) return sum_outputs_avx2(phases, span_len, z, taps, nb, sums);
#endif
    sum_outputs<Floats4, 4>(phases, span_len, z, taps, nb, sums);
}

void decimate_range(MonoSource& src, std::uint64_t z, std::size_t k_begin, std::size_t k_end, EmitBlock emit,
                    void* context) {
    const std::uint64_t len = src.size();
    const std::size_t outputs = k_end - k_begin;
    if (outputs == 0) return;
    const std::vector<float> taps = decimation_taps(z);
    const std::size_t n = taps.size() - 1;
    // Blocks are no longer than the output, so a huge factor (a file claiming an absurd rate) cannot
    // make the phase buffers larger than a small multiple of the signal.
    const std::size_t block = std::min(kOutputBlock, outputs);
    const std::size_t span_len = block + n / z + 1;
    std::vector<float> phases(z * span_len);
    std::vector<float> window(z * span_len + z);
    const std::int64_t half = static_cast<std::int64_t>(n / 2);
    std::int64_t window_start =
        std::max<std::int64_t>(static_cast<std::int64_t>(z * k_begin) - half, 0);  // mono index of window[0]
    std::size_t window_count = 0;
    src.seek(static_cast<std::uint64_t>(window_start));
    // Each block of outputs is summed here, where it stays in cache, and then appended: the whole
    // output is written once rather than zero-filled first and summed into afterwards.
    std::vector<float> sums(block);

    const std::int64_t last = static_cast<std::int64_t>(len);
    const auto zi = static_cast<std::int64_t>(z);
    for (std::size_t k0 = k_begin; k0 < k_end; k0 += block) {
        const std::size_t nb = std::min(block, k_end - k0);
        const std::size_t used = nb + n / z + 1;
        // Mono indices first ... first + z * used - 1 feed this block.
        const std::int64_t first = static_cast<std::int64_t>(z * k0) - half;
        const std::int64_t keep_from = std::max<std::int64_t>(first, 0);
        const std::int64_t need_to =
            std::min<std::int64_t>(first + zi * static_cast<std::int64_t>(used), last);
        const std::size_t drop = static_cast<std::size_t>(keep_from - window_start);
        if (drop > 0) {
            std::copy(window.begin() + static_cast<std::ptrdiff_t>(drop),
                      window.begin() + static_cast<std::ptrdiff_t>(window_count), window.begin());
            window_count -= drop;
            window_start = keep_from;
        }
        const std::int64_t have_to = window_start + static_cast<std::int64_t>(window_count);
        if (need_to > have_to) {
            const std::size_t more = static_cast<std::size_t>(need_to - have_to);
            src.produce(window.data() + window_count, more);
            window_count += more;
        }
        decimate_outputs(window.data(), window_start, last, k0, nb, z, taps, phases.data(), span_len, sums.data());
        emit(context, sums.data(), nb);
    }
}

// The whole decimation appended to `out`, which is emptied first and written once.
void decimate_stream(MonoSource& src, std::uint64_t z, SampleBuffer& out) {
    const std::size_t outputs = static_cast<std::size_t>(src.size() / z);
    out.clear();
    if (outputs == 0) return;
    out.reserve(outputs);
    decimate_range(
        src, z, 0, outputs,
        [](void* context, const float* block, std::size_t count) {
            static_cast<SampleBuffer*>(context)->append(block, count);
        },
        &out);
}

}  // namespace

Decimated decimate(std::span<const float> mono, double rate_hz) {
    Decimated out;
    const std::uint64_t z = decimation_factor(rate_hz);
    if (z < 2) {
        out.samples = SampleBuffer(mono);
        out.rate_hz = rate_hz;
        return out;
    }
    out.factor = z;
    out.rate_hz = rate_hz / static_cast<double>(z);
    MonoSource src(mono);
    decimate_stream(src, z, out.samples);
    return out;
}

Waveform build_waveform(std::span<const float> mono) {
    WaveformBuilder builder(mono.size());
    builder.feed(mono.data(), mono.size());
    return builder.finish();
}

PreparedSignal prepare_signal(std::span<const SampleBuffer> channels, double rate_hz, unsigned parts) {
    PreparedSignal out;
    const std::uint64_t z = decimation_factor(rate_hz);
    if (z < 2) {
        // The analysis signal is the mono signal itself: one buffer serves both.
        BufferAssign mono{out.decimated.samples};
        mix_into(channels, mono);
        out.decimated.rate_hz = rate_hz;
        out.waveform = build_waveform(out.decimated.samples);
        return out;
    }
    out.decimated.factor = z;
    out.decimated.rate_hz = rate_hz / static_cast<double>(z);
    const std::uint64_t len = channels.empty() ? 0 : channels[0].size();
    const std::size_t outputs = static_cast<std::size_t>(len / z);
    WaveformBuilder waveform(len);
    if (parts <= 1 || outputs < parts) {
        MonoSource src(channels, &waveform);
        decimate_stream(src, z, out.decimated.samples);
        src.drain();
        out.waveform = waveform.finish();
        return out;
    }

    // A long recording: the waveform is built from its own pass over the mono signal, and the
    // decimation is split into ranges of outputs, each mixing the mono stretch it needs. The
    // output is sized at once so that every range writes its own part of it in place.
    SampleBuffer& samples = out.decimated.samples;
    samples.resize_for_overwrite(outputs);
    struct Slice {
        float* at;
    };
    const auto run_range = [&](unsigned part) {
        const std::size_t k_begin = outputs * part / parts;
        const std::size_t k_end = outputs * (part + 1) / parts;
        Slice slice{samples.data() + k_begin};
        MonoSource src(channels, nullptr);
        decimate_range(
            src, z, k_begin, k_end,
            [](void* context, const float* block, std::size_t count) {
                auto& s = *static_cast<Slice*>(context);
                s.at = std::copy_n(block, count, s.at);
            },
            &slice);
    };
    std::vector<std::exception_ptr> failures(parts + 1);
    {
        std::vector<std::jthread> threads;
        const auto guarded = [&failures](unsigned slot, auto body) {
            try {
                body();
            } catch (...) {
                failures[slot] = std::current_exception();
            }
        };
        std::vector<unsigned> inline_parts;
        for (unsigned part = 1; part < parts; ++part) {
            try {
                threads.emplace_back([&, part] { guarded(part, [&] { run_range(part); }); });
            } catch (const std::system_error&) {
                inline_parts.push_back(part);  // no thread to be had: this thread does that range too
            }
        }
        bool waveform_on_thread = true;
        try {
            threads.emplace_back([&] {
                guarded(parts, [&] {
                    MonoSource whole(channels, &waveform);
                    whole.drain();
                });
            });
        } catch (const std::system_error&) {
            waveform_on_thread = false;
        }
        guarded(0, [&] { run_range(0); });
        for (const unsigned part : inline_parts) guarded(part, [&] { run_range(part); });
        if (!waveform_on_thread) {
            guarded(parts, [&] {
                MonoSource whole(channels, &waveform);
                whole.drain();
            });
        }
    }
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    out.waveform = waveform.finish();
    return out;
}

PreparedSignal prepare_signal(std::span<const SampleBuffer> channels, double rate_hz) {
    // Below about a minute and a half of analysis signal the threads cost more than they save.
    constexpr std::size_t kSplitFrom = std::size_t{1} << 21;
    const std::uint64_t z = decimation_factor(rate_hz);
    const std::uint64_t len = channels.empty() ? 0 : channels[0].size();
    const bool long_signal = z >= 2 && len / z >= kSplitFrom;
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return prepare_signal(channels, rate_hz, long_signal ? std::min(4u, processors) : 1u);
}

}  // namespace kestrune

namespace kestrune {

// ---- The preparation a block at a time ----
//
// The mono mix is made a block at a time, exactly as over the whole signal. Output k of the
// decimation reads mono z k - n / 2 ... z k + n / 2: the outputs are summed a block of them at a
// time once their last sample has come, those left over at the end with zeros after the signal.

namespace {

// The mean of two or more channels, each mono sample worked out exactly as mix_into does: zero,
// plus each channel in turn, times the scale. A stereo block takes one pass; wider ones go a piece
// that stays in the first-level cache at a time.
void mix_block(ChannelBlock channels, std::size_t frames, float scale, float* out) {
    if (channels.size() == 2) {
        const float* a = channels[0];
        const float* b = channels[1];
        for (std::size_t i = 0; i < frames; ++i) out[i] = ((0.0f + a[i]) + b[i]) * scale;
        return;
    }
    constexpr std::size_t kPiece = 2048;
    for (std::size_t at = 0; at < frames; at += kPiece) {
        const std::size_t n = std::min(kPiece, frames - at);
        float* m = out + at;
        const float* first = channels[0] + at;
        for (std::size_t i = 0; i < n; ++i) m[i] = 0.0f + first[i];
        for (std::size_t c = 1; c + 1 < channels.size(); ++c) {
            const float* x = channels[c] + at;
            for (std::size_t i = 0; i < n; ++i) m[i] += x[i];
        }
        const float* last = channels[channels.size() - 1] + at;
        for (std::size_t i = 0; i < n; ++i) m[i] = (m[i] + last[i]) * scale;
    }
}

}  // namespace
struct SignalPreparer::State {
    std::size_t channels = 0;
    float scale = 1.0f;
    std::vector<float> mono;  // one block's mix
    std::uint64_t frames = 0;

    std::optional<std::uint64_t> stated;
    std::optional<WaveformBuilder> waveform;
    bool length_differs = false;

    bool decimating = true;
    std::uint64_t z = 1;
    std::vector<float> taps;
    std::size_t span_len = 0;
    std::vector<float> phases, sums;
    std::vector<float> window;       // mono from window_start on, from window[offset]
    std::size_t offset = 0;
    std::int64_t window_start = 0;
    std::size_t next_output = 0;
    Decimated out;

    // Sums the outputs whose samples have all come (every output left, at the end).
    void decimate_ready(bool at_end) {
        const std::size_t n = taps.size() - 1;
        const auto half = static_cast<std::int64_t>(n / 2);
        const auto received = static_cast<std::int64_t>(frames);
        // Output k is ready once mono z k + n / 2 has come.
        const std::size_t ready =
            at_end ? static_cast<std::size_t>(frames / z)
                   : (received > half ? static_cast<std::size_t>((received - 1 - half) / static_cast<std::int64_t>(z)) + 1
                                      : 0);
        while (next_output < ready) {
            const std::size_t nb = std::min(kOutputBlock, ready - next_output);
            if (!at_end && nb < kOutputBlock) break;  // wait for a whole block
            decimate_outputs(window.data() + offset, window_start, received, next_output, nb, z, taps, phases.data(),
                             span_len, sums.data());
            out.samples.append(sums.data(), nb);
            next_output += nb;
            const std::int64_t keep_from =
                std::max<std::int64_t>(static_cast<std::int64_t>(z * next_output) - half, 0);
            if (keep_from > window_start) {
                // Dropped from the front once per block fed, not once per block of outputs.
                const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(
                    keep_from - window_start, static_cast<std::int64_t>(window.size() - offset)));
                offset += drop;
                window_start += static_cast<std::int64_t>(drop);
            }
        }
    }
};

SignalPreparer::SignalPreparer(double rate_hz, std::size_t channels, std::optional<std::uint64_t> stated_frames,
                               bool decimate)
    : s_(std::make_unique<State>()) {
    State& st = *s_;
    st.channels = channels;
    if (channels > 1) st.scale = 1.0f / static_cast<float>(channels);
    st.stated = stated_frames;
    if (stated_frames) st.waveform.emplace(*stated_frames);
    st.decimating = decimate;
    if (!decimate) return;
    const std::uint64_t z = decimation_factor(rate_hz);
    st.out.rate_hz = rate_hz;
    if (z >= 2) {
        st.z = z;
        st.out.factor = z;
        st.out.rate_hz = rate_hz / static_cast<double>(z);
        st.taps = decimation_taps(z);
        const std::size_t n = st.taps.size() - 1;
        st.span_len = kOutputBlock + n / z + 1;
        st.phases.resize(z * st.span_len);
        st.sums.resize(kOutputBlock);
    }
}
SignalPreparer::~SignalPreparer() = default;
SignalPreparer::SignalPreparer(SignalPreparer&&) noexcept = default;
SignalPreparer& SignalPreparer::operator=(SignalPreparer&&) noexcept = default;

void SignalPreparer::feed(ChannelBlock channels, std::size_t frames) {
    State& st = *s_;
    if (st.channels == 0 || frames == 0) return;
    const float* mono = channels[0];
    if (st.channels > 1) {
        if (st.mono.size() < frames) st.mono.resize(frames);
        mix_block(channels.first(st.channels), frames, st.scale, st.mono.data());
        mono = st.mono.data();
    }
    if (st.waveform && !st.length_differs) {
        if (st.frames + frames > *st.stated) {
            st.length_differs = true;
        } else {
            st.waveform->feed(mono, frames);
        }
    }
    st.frames += frames;
    if (!st.decimating) return;
    if (st.z < 2) {
        st.out.samples.append(mono, frames);
        return;
    }
    st.window.erase(st.window.begin(), st.window.begin() + static_cast<std::ptrdiff_t>(st.offset));
    st.offset = 0;
    st.window.insert(st.window.end(), mono, mono + frames);
    st.decimate_ready(false);
}

const Decimated& SignalPreparer::decimated() const { return s_->out; }

void SignalPreparer::drop_decimated() noexcept { s_->out.samples.clear(); }

PreparedStream SignalPreparer::finish() {
    State& st = *s_;
    const std::uint64_t frames = st.channels == 0 ? 0 : st.frames;
    PreparedStream result;
    if (st.decimating && st.z >= 2) st.decimate_ready(true);
    result.decimated = std::move(st.out);
    result.frames = frames;
    if (st.waveform && !st.length_differs && frames == *st.stated) {
        result.waveform = st.waveform->finish();
    } else if (frames == 0 && (!st.stated || *st.stated == 0)) {
        result.waveform = Waveform{};
    }
    return result;
}

}  // namespace kestrune
