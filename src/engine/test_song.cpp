// The built-in test song, synthesised and written as a WAV file.
#include "engine/test_song.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

namespace kestrune {
namespace {

// Each row is one chord as MIDI note numbers: column 0 is the bass root, and columns 1 to 3 are
// the three voices and the arpeggio's notes.
constexpr int kChords[4][4] = {
    {45, 57, 60, 64},  // A minor
    {41, 53, 57, 60},  // F major
    {38, 50, 53, 57},  // D minor
    {40, 52, 56, 59},  // E major
};

// Equal temperament with note 69 at 440 Hz, e.g. note 45 gives 440 * 2^(-24/12) = 110 Hz.
double note_hz(int n) { return 440.0 * std::pow(2.0, (n - 69) / 12.0); }

// Five harmonics of amplitude 1/h^2.
double tone(int note, double t, double amp) {
    // The harmonics' amplitudes sum to 1 + 1/4 + 1/9 + 1/16 + 1/25, about 1.46, so the result
    // never exceeds about 1.46 * amp in magnitude.
    const double w = 2.0 * std::numbers::pi * note_hz(note);
    return (std::sin(w * t) + std::sin(2.0 * w * t) / 4.0 + std::sin(3.0 * w * t) / 9.0 +
            std::sin(4.0 * w * t) / 16.0 + std::sin(5.0 * w * t) / 25.0) *
           amp;
}

// Writes v little-endian, as WAV requires: byte k gets bits 8k to 8k+7, so 36 becomes 24 00 00 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// NaN becomes silence, and infinities clamp to ±32767; 0.5 scales to 16383.5 and truncates to
// 16383, and -32768 is never produced.
std::int16_t to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    double s = sample;
    s = s < -1.0 ? -1.0 : (s > 1.0 ? 1.0 : s);
    s *= 32767.0;  // not 32768: full scale stays symmetric
    s = s < -32768.0 ? -32768.0 : (s > 32767.0 ? 32767.0 : s);
    return static_cast<std::int16_t>(s);  // truncation towards zero
}

}  // namespace

std::pair<std::vector<float>, std::vector<float>> render_test_song() {
    std::vector<float> left(kTestSongFrames, 0.0f), right(kTestSongFrames, 0.0f);
    // A fixed non-zero seed makes the hat noise, and so every call's samples, the same; xorshift
    // from zero would stay zero.
    std::uint32_t x = 0x12345678;  // hat noise generator
    constexpr double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i < kTestSongFrames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double c = 2.0 * t;                      // beats at 120 BPM
        // For t = 1.3 s, c = 2.6 beats and d = 0.6 * 0.5 = 0.3 s.
        const double d = (c - std::trunc(c)) * 0.5;    // seconds since the last beat
        // Four beats per bar, cycling through the four chords: t = 2.5 s gives c = 5, floor(1.25)
        // = 1, so F major; 32 s holds 16 bars, so the progression plays four times.
        const int k = static_cast<int>(std::fmod(std::floor(c * 0.25), 4.0));
        const int* chord = kChords[k];

        // The envelope falls from 0.06 at each beat towards 0.033.
        const double env = (0.45 * std::exp(-3.0 * d) + 0.55) * 0.06;
        const double voice1 = tone(chord[1], t, env);
        const double voice2 = tone(chord[2], t, env) * 0.5;
        const double voice3 = tone(chord[3], t, env);

        const double f0 = note_hz(chord[0]);
        const double bass = (std::sin(two_pi * f0 * t) + 0.4 * std::sin(2.0 * two_pi * f0 * t)) *
                            std::exp(-4.0 * d) * 0.22;

        const double q = 2.0 * c;  // eighth notes
        // The eighth-note index modulo 3 steps through chord columns 1, 2 and 3 in turn.
        const int arp_note = chord[1 + static_cast<int>(std::fmod(std::floor(q), 3.0))];
        // The reference here is 57, not 69, so the arpeggio sounds an octave above note_hz of the
        // same note.
        const double arp_hz = 440.0 * std::pow(2.0, (arp_note - 57) / 12.0);
        const double arp = std::sin(two_pi * arp_hz * t) * std::exp(-2.0 * (q - std::trunc(q)));

        // Voice 1 leans left and voice 3 right, while voice 2 and the bass are centred.
        double l = 0.65 * voice1;
        l += voice2;
        l += 0.35 * voice3;
        l += bass;
        l += 0.07 * arp;
        double r = 0.35 * voice1;
        r += voice2;
        r += 0.65 * voice3;
        r += bass;
        r += 0.09 * arp;

        // The kick lasts 0.12 s from each beat, its pitch falling from 120 Hz towards 50 Hz.
        if (d < 0.12) {
            const double kick = std::sin((70.0 * std::exp(-40.0 * d) + 50.0) * two_pi * d) *
                                std::exp(-30.0 * d) * 0.35;
            l += kick;
            r += kick;
        }
        // A half-beat offset makes h time since the off-beat: c = 2.6 gives cc = 3.1 and h = 0.05
        // s.
        const double cc = c + 0.5;
        const double h = (cc - std::floor(cc)) * 0.5;  // seconds since the last off-beat
        if (h < 0.04) {
            // Xorshift steps only inside the 40 ms hat bursts, so the noise depends only on how
            // many hat frames came before.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Maps the 32-bit state onto the range -1 to 1.
            const double n = static_cast<double>(x) / 4294967295.0 * 2.0 - 1.0;
            const double e = std::exp(-120.0 * h);
            l += e * n * 0.05;
            r += e * n * 0.06;
        }
        left[i] = static_cast<float>(l);
        right[i] = static_cast<float>(r);
    }
    return {std::move(left), std::move(right)};
}

std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> left, std::span<const float> right) {
    // A right channel shorter than the left shortens the file instead of being read past its end.
    const std::size_t frames = right.size() < left.size() ? right.size() : left.size();
    // Four bytes per frame, two channels of two bytes, so the test song's 1,536,000 frames make
    // 6,144,000 bytes.
    const std::uint32_t data_len = static_cast<std::uint32_t>(frames * 4);
    std::vector<std::uint8_t> out(44 + static_cast<std::size_t>(data_len));
    std::uint8_t* h = out.data();
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts everything after its own eight bytes: the data plus the 36 remaining
    // header bytes.
    put_u32(h + 4, data_len + 36);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    // The fmt chunk: 16 bytes long, format 1 (PCM), 2 channels, 48000 Hz whatever the input, 48000
    // * 4 = 192000 bytes per second, 4-byte frames and 16 bits per sample.
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 2);
    put_u32(h + 24, 48000);
    put_u32(h + 28, 192000);
    put_u16(h + 32, 4);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_len);
    std::uint8_t* p = h + 44;
    for (std::size_t i = 0; i < frames; ++i) {
        // The frames are interleaved left then right, and the cast keeps the two's-complement
        // bits.
        put_u16(p, static_cast<std::uint16_t>(to_pcm16(left[i])));
        put_u16(p + 2, static_cast<std::uint16_t>(to_pcm16(right[i])));
        p += 4;
    }
    return out;
}

}  // namespace kestrune
