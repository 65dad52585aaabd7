#pragma once
// A short synthesised song in A minor at 120 BPM that the user can save as a WAV file: three
// harmonic voices, a bass, an arpeggio, a kick on every beat and a noise hat on every off-beat.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrune {

inline constexpr std::uint32_t kTestSongRate = 48000;
inline constexpr std::size_t kTestSongFrames = 1'536'000;  // 32 s at 48 kHz

// Left and right channel; every call gives the same samples.
std::pair<std::vector<float>, std::vector<float>> render_test_song();

// The complete image of a 16-bit stereo 48 kHz WAV file: a 44-byte header and interleaved frames.
// The frame count is the left channel's length, or the right one's where that is shorter.
std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> left, std::span<const float> right);

}  // namespace kestrune
