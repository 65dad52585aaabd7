#pragma once
// Synthetic music for the key tests: harmonic tones, triads over a bass line, sines.
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kestrune::testing {

inline double midi_hz(double note, double cents = 0.0) {
    return 440.0 * std::pow(2.0, (note - 69.0 + cents / 100.0) / 12.0);
}

// Adds a tone with four harmonics of amplitude amp / h to out[first ... first + count - 1], using a
// rotating phasor per harmonic (exact enough for seconds of audio and far cheaper than sin()).
inline void add_tone(std::vector<float>& out, std::size_t first, std::size_t count, double hz, double rate,
                     double amp) {
    for (int h = 1; h <= 4; ++h) {
        const double f = hz * h;
        if (f >= rate / 2) break;
        const std::complex<double> step = std::polar(1.0, 2.0 * std::numbers::pi * f / rate);
        std::complex<double> z =
            std::polar(1.0, 2.0 * std::numbers::pi * f * static_cast<double>(first) / rate);
        const double a = amp / h;
        for (std::size_t i = first; i < first + count && i < out.size(); ++i) {
            out[i] += static_cast<float>(a * z.imag());
            z *= step;
        }
    }
}

// One chord: a triad on `root` (MIDI note) with the given third, played in two octaves, over its
// root as a bass note two octaves below.
struct Chord {
    int root;
    bool minor;
};

// Chords of `seconds_each`, one after the other, into a mono signal at `rate`.
inline std::vector<float> chord_sequence(const std::vector<Chord>& chords, double seconds_each, double rate,
                                         double cents = 0.0) {
    const auto per_chord = static_cast<std::size_t>(seconds_each * rate);
    std::vector<float> out(per_chord * chords.size(), 0.0f);
    for (std::size_t c = 0; c < chords.size(); ++c) {
        const Chord& ch = chords[c];
        const std::size_t first = c * per_chord;
        const int third = ch.minor ? 3 : 4;
        for (int octave = 0; octave < 2; ++octave) {
            for (int interval : {0, third, 7})
                add_tone(out, first, per_chord, midi_hz(ch.root + 12 * octave + interval, cents), rate, 0.05);
        }
        add_tone(out, first, per_chord, midi_hz(ch.root - 24, cents), rate, 0.12);
    }
    return out;
}

// The cadence I IV V I of a major key or i iv V i of a minor key (with the major dominant), on
// tonic pitch class `tonic`, the chord roots placed between G3 and F#4.
inline std::vector<Chord> cadence(int tonic, bool minor) {
    const int root = 55 + ((tonic - 7) % 12 + 12) % 12;
    return {{root, minor}, {root + 5, minor}, {root + 7, false}, {root, minor}};
}

inline std::vector<float> sine(double hz, double rate, std::size_t count, double amp) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] =
            static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return out;
}

}  // namespace kestrune::testing
