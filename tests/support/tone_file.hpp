#pragma once
// A second of a stereo sine tone as a 16-bit WAV file: a song the program under test can open.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/test_song.hpp"

namespace kestrune::testing {

inline void write_tone(const std::filesystem::path& path, float hz) {
    std::vector<float> left(48000), right(48000);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = right[i] = 0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / 48000.0f);
    const auto bytes = kestrune::encode_wav_pcm16(left, right);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kestrune::testing
