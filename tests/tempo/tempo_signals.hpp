#pragma once
// Test signals for the tempo stage: drum grooves at known tempi and the analyzer's mono mix and
// decimation, so that a decoded file can be fed to the stage as the analyzer will feed it.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

namespace kestrune::test {

// The analyzer's preparation of a decoded file for the tempo stage: the mean of the channels
// (f32, as long as the first channel), then, from 40 kHz up, a Blackman-windowed sinc low-pass
// of 16 Z + 1 taps and every Z-th sample, Z = floor(rate / 20000). Returns the signal and its rate.
inline std::pair<std::vector<float>, double> analysis_input(const std::vector<std::vector<float>>& channels,
                                                            double rate) {
    std::vector<float> mono;
    if (!channels.empty()) {
        const std::size_t length = channels[0].size();
        if (channels.size() == 1) {
            mono = channels[0];
        } else {
            mono.assign(length, 0.0f);
            for (const auto& ch : channels) {
                const std::size_t m = std::min(ch.size(), length);
                for (std::size_t i = 0; i < m; ++i) mono[i] += ch[i];
            }
            const float scale = 1.0f / static_cast<float>(channels.size());
            for (float& v : mono) v *= scale;
        }
    }
    const double q = rate / 20000.0;
    const std::uint64_t z = q > 0.0 ? static_cast<std::uint64_t>(q) : 0;
    if (z < 2) return {mono, rate};

    const std::size_t taps = 16 * z;  // n; the filter has n + 1 taps
    std::vector<float> h(taps + 1);
    const double fc = 0.45 / static_cast<double>(z);
    for (std::size_t i = 0; i <= taps; ++i) {
        const double m = static_cast<double>(i) - static_cast<double>(taps / 2);
        const double s =
            m != 0.0 ? std::sin((2.0 * std::numbers::pi * fc) * m) / (m * std::numbers::pi) : fc + fc;
        const double qq = static_cast<double>(i) / static_cast<double>(taps);
        const double w = (0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * qq)) +
                         0.08 * std::cos(4.0 * std::numbers::pi * qq);
        h[i] = static_cast<float>(w * s);
    }
    const std::size_t length = mono.size();
    std::vector<float> out;
    if (length < z) return {out, rate / static_cast<double>(z)};
    // Samples outside the signal count as zeros.
    std::vector<float> padded(taps / 2, 0.0f);
    padded.insert(padded.end(), mono.begin(), mono.end());
    padded.resize(length + taps + 1, 0.0f);
    out.resize(length / z);
    for (std::size_t k = 0; k < out.size(); ++k) {
        float acc = 0.0f;
        for (std::size_t j = 0; j <= taps; ++j) acc += h[j] * padded[z * k + j];
        out[k] = acc;
    }
    return {out, rate / static_cast<double>(z)};
}

// A stretch of steady tempo in a groove: `bpm` from the previous stretch's end up to `until_s`.
struct TempoStretch {
    double bpm;
    double until_s;
};

struct Groove {
    double first_beat_s = 0.0;
    bool hats = true;
    double hat_at = 0.5;             // position of the hat within the beat: 0.5 straight, 2/3 swung
    bool chords = false;             // a chord change every bar of four beats
    bool kick_on_every_beat = true;  // otherwise only on beats 1 and 3 of a bar, snare-like on 2 and 4
};

inline double note_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// A drum groove (kick on the beat, noise hat between beats, optional chords) at `rate`, `seconds`
// long, following the tempo stretches (the last one lasts to the end).
inline std::vector<float> render_groove(double rate, double seconds, const std::vector<TempoStretch>& tempo,
                                        const Groove& groove = {}) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(frames, 0.0f);
    std::uint32_t noise = 0x2468ace1u;
    auto next_noise = [&] {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return static_cast<double>(noise) / 4294967295.0 * 2.0 - 1.0;
    };
    auto add_kick = [&](double at, double gain) {
        const auto s0 = static_cast<std::size_t>(std::llround(at * rate));
        for (std::size_t i = s0; i < frames && i < s0 + static_cast<std::size_t>(0.15 * rate); ++i) {
            const double d = static_cast<double>(i - s0) / rate;
            out[i] += static_cast<float>(
                std::sin((70.0 * std::exp(-40.0 * d) + 50.0) * 2.0 * std::numbers::pi * d) *
                std::exp(-30.0 * d) * gain);
        }
    };
    auto add_noise = [&](double at, double decay, double length, double gain) {
        const auto s0 = static_cast<std::size_t>(std::llround(at * rate));
        for (std::size_t i = s0; i < frames && i < s0 + static_cast<std::size_t>(length * rate); ++i) {
            const double d = static_cast<double>(i - s0) / rate;
            out[i] += static_cast<float>(std::exp(-decay * d) * next_noise() * gain);
        }
    };
    const int chords[4][3] = {{57, 60, 64}, {53, 57, 60}, {50, 53, 57}, {52, 56, 59}};
    auto add_chord = [&](double from, double to, int which) {
        const auto s0 = static_cast<std::size_t>(std::llround(from * rate));
        const auto s1 = std::min(frames, static_cast<std::size_t>(std::llround(to * rate)));
        for (std::size_t i = s0; i < s1; ++i) {
            const double d = static_cast<double>(i - s0) / rate;
            const double t = static_cast<double>(i) / rate;
            double v = 0.0;
            for (int note : chords[which % 4]) v += std::sin(2.0 * std::numbers::pi * note_hz(note) * t);
            out[i] += static_cast<float>(v * 0.04 * (0.5 * std::exp(-3.0 * d) + 0.5));
        }
    };

    std::size_t stretch = 0;
    std::size_t beat = 0;
    for (double t = groove.first_beat_s; t < seconds; ++beat) {
        while (stretch + 1 < tempo.size() && t >= tempo[stretch].until_s) ++stretch;
        const double period = 60.0 / tempo[stretch].bpm;
        if (groove.kick_on_every_beat || beat % 2 == 0) {
            add_kick(t, 0.5);
        } else {
            add_noise(t, 25.0, 0.12, 0.25);  // a snare-like burst on the off-kick beats
        }
        if (groove.hats) add_noise(t + groove.hat_at * period, 120.0, 0.04, 0.08);
        if (groove.chords && beat % 4 == 0) add_chord(t, t + 4.0 * period, static_cast<int>(beat / 4));
        t += period;
    }
    return out;
}

}  // namespace kestrune::test
