// The analyzer's signal preparation: mono mix, decimation to the analysis rate, waveform.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/analyzer.hpp"
#include "core/numeric.hpp"

namespace kestrune {
namespace {

constexpr double kAnalysisTargetHz = 20000.0;  // tempo and key need nothing above 10 kHz
constexpr std::uint64_t kTapsPerFactor = 16;   // 16 Z + 1 taps
constexpr double kCutoff = 0.45;               // of the reduced rate: 90 % of its Nyquist frequency
constexpr std::size_t kWaveformPoints = 1200;
constexpr float kWaveformFloor = 1e-6f;     // divisor of an all-zero waveform
constexpr std::size_t kOutputBlock = 2048;  // decimated samples summed together, kept in L1

}  // namespace

std::vector<float> mix_to_mono(std::span<const std::vector<float>> channels) {
    if (channels.empty()) return {};
    if (channels.size() == 1) return channels[0];
    const std::size_t len = channels[0].size();
    std::vector<float> mono(len, 0.0f);
    for (const std::vector<float>& ch : channels) {
        const std::size_t n = std::min(ch.size(), len);
        for (std::size_t i = 0; i < n; ++i) mono[i] += ch[i];
    }
    const float scale = 1.0f / static_cast<float>(channels.size());
    for (float& x : mono) x *= scale;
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

Decimated decimate(std::span<const float> mono, double rate_hz) {
    Decimated out;
    const std::uint64_t z = decimation_factor(rate_hz);
    if (z < 2) {
        out.samples.assign(mono.begin(), mono.end());
        out.factor = 1;
        out.rate_hz = rate_hz;
        return out;
    }
    out.factor = z;
    out.rate_hz = rate_hz / static_cast<double>(z);
    const std::size_t len = mono.size();
    if (len < z) return out;

    const std::vector<float> taps = decimation_taps(z);
    const std::size_t n = taps.size() - 1;
    const std::size_t outputs = len / z;

    // Output k needs padded[z k + j] for the taps j = 0 ... n, padded being mono with n / 2 zeros
    // in front and zeros behind. Split into z phases (phase p holds padded[z i + p]) the tap j
    // reads phase j mod z at i = k + j / z: contiguous in k, so the fixed tap-by-tap order of each
    // output's sum is kept while a block of outputs is summed side by side. The phases are cut per
    // block, so the working set stays in cache and no copy of the whole signal is made.
    const std::size_t span_len = kOutputBlock + n / z + 1;
    std::vector<float> phases(z * span_len);
    out.samples.assign(outputs, 0.0f);
    float* y = out.samples.data();
    const std::int64_t half = static_cast<std::int64_t>(n / 2);
    const std::int64_t last = static_cast<std::int64_t>(len);
    for (std::size_t k0 = 0; k0 < outputs; k0 += kOutputBlock) {
        const std::size_t nb = std::min(kOutputBlock, outputs - k0);
        const std::size_t used = nb + n / z + 1;
        for (std::size_t p = 0; p < z; ++p) {
            float* ph = phases.data() + p * span_len;
            std::int64_t at = static_cast<std::int64_t>(z * k0 + p) - half;
            for (std::size_t i = 0; i < used; ++i, at += static_cast<std::int64_t>(z)) {
                ph[i] = at >= 0 && at < last ? mono[static_cast<std::size_t>(at)] : 0.0f;
            }
        }
        for (std::size_t j = 0; j <= n; ++j) {
            const float h = taps[j];
            const float* x = phases.data() + (j % z) * span_len + j / z;
            float* yb = y + k0;
            for (std::size_t k = 0; k < nb; ++k) yb[k] += h * x[k];
        }
    }
    return out;
}

Waveform build_waveform(std::span<const float> mono) {
    Waveform wf;
    const std::uint64_t len = mono.size();
    if (len == 0) return wf;
    const std::uint64_t bins = std::min<std::uint64_t>(len, kWaveformPoints);
    std::vector<float> peaks(bins), rms(bins);
    float largest = 0.0f;
    for (std::uint64_t i = 0; i < bins; ++i) {
        const std::uint64_t s = i * len / bins;
        const std::uint64_t e = std::max((i + 1) * len / bins, s + 1);
        float peak = 0.0f, sum = 0.0f;
        for (std::uint64_t k = s; k < e; ++k) {
            const float x = mono[k];
            peak = max_skip_nan(peak, std::abs(x));
            sum += x * x;
        }
        peaks[i] = peak;
        rms[i] = std::sqrt(sum / static_cast<float>(e - s));
        largest = max_skip_nan(largest, peak);
    }
    const float divisor = std::max(largest, kWaveformFloor);
    wf.peaks.resize(bins);
    wf.rms.resize(bins);
    for (std::uint64_t i = 0; i < bins; ++i) {
        // An infinite sample makes its bin inf / inf: it is drawn at full scale, not as NaN.
        const float p = peaks[i] / divisor;
        wf.peaks[i] = std::isnan(p) ? 1.0f : p;
        const float r = rms[i] / divisor;
        wf.rms[i] = std::isnan(r) ? 1.0f : std::min(r, 1.0f);
    }
    return wf;
}

}  // namespace kestrune
