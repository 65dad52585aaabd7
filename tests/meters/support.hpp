#pragma once
// Test signals for the meters.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <numbers>
#include <vector>

#include "engine/decoded_audio.hpp"

namespace kestrune::meter_signals {

// A sine of peak level `dbfs` (0 dBFS = amplitude 1), computed in double precision.
inline std::vector<float> sine(double hz, double dbfs, double rate, double seconds, double phase_deg = 0.0) {
    const std::size_t n = static_cast<std::size_t>(std::llround(seconds * rate));
    const double amp = std::pow(10.0, dbfs / 20.0);
    const double phase = phase_deg * std::numbers::pi / 180.0;
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(
            amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
    return x;
}

inline std::vector<float> silence(double rate, double seconds) {
    return std::vector<float>(static_cast<std::size_t>(std::llround(seconds * rate)), 0.0f);
}

struct Segment {
    double seconds;
    double dbfs;  // below -200: silence
};

// Consecutive 1 kHz tone segments, the phase running on across segment borders.
inline std::vector<float> tone_sequence(const std::vector<Segment>& segments, double rate,
                                        double hz = 1000.0) {
    std::vector<float> x;
    for (const Segment& s : segments) {
        const std::size_t start = x.size();
        const std::size_t n = static_cast<std::size_t>(std::llround(s.seconds * rate));
        const double amp = s.dbfs < -200.0 ? 0.0 : std::pow(10.0, s.dbfs / 20.0);
        for (std::size_t i = 0; i < n; ++i)
            x.push_back(static_cast<float>(
                amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(start + i) / rate)));
    }
    return x;
}

// Fades both ends linearly over `seconds`.
inline void taper(std::vector<float>& x, double rate, double seconds) {
    const std::size_t n = std::min(x.size() / 2, static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < n; ++i) {
        const float g = static_cast<float>(static_cast<double>(i) / static_cast<double>(n));
        x[i] *= g;
        x[x.size() - 1 - i] *= g;
    }
}

inline DecodedAudio audio_of(std::vector<SampleBuffer> channels, double rate) {
    DecodedAudio a;
    a.channels = std::move(channels);
    a.sampleRate = rate;
    return a;
}

// Channels held as vectors; a template so that a braced list still picks the form above.
template <class Channels>
requires std::same_as<Channels, std::vector<std::vector<float>>> DecodedAudio
audio_of(const Channels& channels, double rate) {
    return audio_of(std::vector<SampleBuffer>(channels.begin(), channels.end()), rate);
}

inline DecodedAudio stereo(const std::vector<float>& x, double rate) { return audio_of({x, x}, rate); }

}  // namespace kestrune::meter_signals
