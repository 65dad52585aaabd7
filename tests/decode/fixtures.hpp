/*
 * Builds the inputs the decode tests read. There are plain byte writers and readers, an ffmpeg
 * call that reports whether the encode worked, a builder for canonical 44-byte little-endian WAV
 * files, and a 16-bit stereo sine generator. Tests usually make stereo_sines, wrap it with
 * wav_pcm16, write it with write_file, and then hand that file to ffmpeg_encode for every other
 * format.
 */
#pragma once
// Test files made at test time in a temporary folder: hand-built PCM files and ffmpeg encodes.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    // std::ofstream truncates an existing file by default, and binary mode writes the bytes with
    // no newline translation.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void write_file(const std::filesystem::path& p, const std::string& text) {
    // std::string carries its own length, so embedded NUL bytes reach the file unchanged.
    write_file(p, std::vector<std::uint8_t>(text.begin(), text.end()));
}
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file. A file that cannot be opened gives an empty vector, since both
    // iterators are then at end.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ffmpeg -i in [args...] out, quiet and without questions.
inline bool ffmpeg_encode(const std::filesystem::path& in, const std::vector<std::string>& args,
                          const std::filesystem::path& out) {
    // -nostdin keeps ffmpeg from waiting on terminal input, and -y overwrites an existing output.
    // The extra arguments go after the input so they apply to the output.
    std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in.string()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back(out.string());
    return run_program(cmd);
}

// Little-endian PCM WAV: `format_tag` 1 (integer) or 3 (float), interleaved sample bytes as given.
inline std::vector<std::uint8_t> wav_bytes(std::uint16_t format_tag, std::uint16_t channels,
                                           std::uint32_t rate, std::uint16_t bits,
                                           const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    // Bytes per frame. For example, stereo 24-bit gives 2 * 24 / 8 = 6.
    const std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
    tag("RIFF");
    // The RIFF size counts everything after this field: "WAVE" (4), the fmt chunk (8 + 16) and the
    // data chunk header (8), giving 36 plus the data.
    u32(static_cast<std::uint32_t>(36 + data.size()));
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(format_tag);
    u16(channels);
    u32(rate);
    // Byte rate, for example 44100 * 6 = 264600 for stereo 24-bit.
    u32(rate * block);
    u16(block);
    u16(bits);
    tag("data");
    // The data size is written as given. An odd size gets no pad byte.
    u32(static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A stereo 16-bit signal: sines of 440 Hz (left) and 660 Hz (right) at half scale.
inline std::vector<std::int16_t> stereo_sines(std::uint32_t rate, std::size_t frames) {
    // Interleaved: left at 2i, right at 2i + 1.
    std::vector<std::int16_t> s(frames * 2);
    constexpr double kTwoPi = 6.283185307179586;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // 16384 is half of the 32768 full scale. lround rounds to the nearest integer before the
        // narrowing cast.
        s[2 * i] = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(kTwoPi * 440.0 * t)));
        s[2 * i + 1] = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(kTwoPi * 660.0 * t)));
    }
    return s;
}

inline std::vector<std::uint8_t> wav_pcm16(std::uint32_t rate, const std::vector<std::int16_t>& interleaved) {
    std::vector<std::uint8_t> data(interleaved.size() * 2);
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
        // Going through uint16 keeps the two's-complement bits, so -1 is written as 0xFF 0xFF, low
        // byte first.
        const auto v = static_cast<std::uint16_t>(interleaved[i]);
        data[2 * i] = static_cast<std::uint8_t>(v);
        data[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return wav_bytes(1, 2, rate, 16, data);
}

}  // namespace kestrune::testing
