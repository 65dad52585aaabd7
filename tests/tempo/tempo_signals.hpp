#pragma once
// Test signals for the tempo stage: drum grooves at known tempi.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

namespace kestrune::test {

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
