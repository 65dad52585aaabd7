// Decodes a 4-minute stereo 44.1 kHz FLAC and MP3 with decode_file and with `ffmpeg -i F -f null -`,
// best of three runs each, and prints both times. Exits with 1 when ours is slower than 1.2 times
// ffmpeg's on either file. Needs the ffmpeg command line to make and to time the files.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/decode.hpp"
#include "support/run_program.hpp"

namespace {

using kestrune::testing::ErrorOutput;
using kestrune::testing::run_program;

constexpr std::uint32_t kRate = 44100;
// 240 s at 44,100 Hz gives 10,584,000 frames per channel.
constexpr std::size_t kFrames = 240 * kRate;  // 4 minutes
constexpr int kRuns = 3;
// The largest allowed ratio of our best decode time to ffmpeg's best; anything above it makes main
// return 1.
constexpr double kAllowedRatio = 1.2;

// Music-like material: a few partials that move, and a little noise, so neither codec idles.
void write_source_wav(const std::filesystem::path& path) {
    // Interleaved left and right samples, so two values per frame.
    std::vector<std::int16_t> pcm(kFrames * 2);
    std::uint32_t lcg = 12345;
    constexpr double kTwoPi = 6.283185307179586;
    for (std::size_t i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Steps the pitch one semitone every half second and wraps after twelve steps: at t = 3.2
        // s, t * 2 = 6.4 floors to 6, so f = 110 * 2^(6/12), about 155.6 Hz; the pattern repeats
        // every 6 s.
        const double f = 110.0 * std::pow(2.0, std::floor(std::fmod(t * 2.0, 12.0)) / 12.0);
        double l = 0.0, r = 0.0;
        for (int h = 1; h <= 4; ++h) {
            l += 0.12 / h * std::sin(kTwoPi * f * h * t);
            // The right channel plays the same partials at 1.5 times the left's frequency.
            r += 0.12 / h * std::sin(kTwoPi * f * h * 1.5 * t);
        }
        // A fixed seed gives the same noise on every run; the top 24 bits divided by 2^24 fall in
        // [0, 1), then are centred and scaled to plus or minus 0.01.
        lcg = lcg * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 0.02;
        // The partials peak at 0.12 * (1 + 1/2 + 1/3 + 1/4) = 0.25, plus 0.01 of noise, so the
        // scaled value stays far inside the 16-bit range.
        pcm[2 * i] = static_cast<std::int16_t>(std::lround((l + noise) * 32767.0));
        // Subtracting the noise here keeps the two channels from carrying identical noise.
        pcm[2 * i + 1] = static_cast<std::int16_t>(std::lround((r - noise) * 32767.0));
    }
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Four bytes per frame: 10,584,000 * 4 = 42,336,000, which fits the 32-bit size fields.
    const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size counts everything after its own field: 36 header bytes plus the sample data.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    // A 16-byte fmt chunk: format 1 (PCM), 2 channels, the rate, a byte rate of rate * 4, a block
    // of 4 bytes and 16 bits per sample.
    u32(16);
    u16(1);
    u16(2);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// Returns the shortest of kRuns timings of f, or -1 as soon as any run returns false.
template <class F>
double best_seconds(F f) {
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!f()) return -1.0;
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    const std::filesystem::path dir = pattern;
    // Its destructor removes the temporary folder on every return from main below, the early
    // failure returns included.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};

    write_source_wav(dir / "source.wav");
    struct File {
        const char* label;
        const char* name;
        std::vector<std::string> codec;
    };
    const File files[] = {
        {"FLAC", "bench.flac", {"-c:a", "flac"}},
        {"MP3", "bench.mp3", {"-c:a", "libmp3lame", "-b:a", "256k"}},
    };
    bool slow = false;
    std::printf("decoding 4 min stereo 44.1 kHz, best of %d\n", kRuns);
    for (const File& f : files) {
        const auto path = dir / f.name;
        // Both files are encoded from the same source WAV; -nostdin keeps ffmpeg from reading the
        // terminal.
        std::vector<std::string> enc = {
            "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (dir / "source.wav").string()};
        enc.insert(enc.end(), f.codec.begin(), f.codec.end());
        enc.push_back(path.string());
        if (!run_program(enc, ErrorOutput::shown)) {
            std::fprintf(stderr, "ffmpeg could not make the %s file\n", f.label);
            return 2;
        }
        std::size_t frames = 0;
        // frames keeps the per-channel length from the last successful decode and is printed
        // beside the time.
        const double ours = best_seconds([&] {
            auto got = kestrune::decode_file(path);
            if (!got.ok()) return false;
            frames = got.value().channels.front().size();
            return true;
        });
        const double theirs = best_seconds([&] {
            // Timed from outside, so ffmpeg's figure also includes starting the process.
            return run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"},
                               ErrorOutput::shown);
        });
        if (ours < 0 || theirs < 0) {
            std::fprintf(stderr, "%s: a decode failed\n", f.label);
            return 2;
        }
        // For example, 0.30 s against 0.25 s gives 1.20, which still passes; 0.31 s would give
        // 1.24 and fail.
        const double ratio = ours / theirs;
        const bool ok = ratio <= kAllowedRatio;
        // A slow file only marks the result, so the loop still times and prints both files.
        slow = slow || !ok;
        std::printf("%-5s decode_file %.3f s (%zu frames)   ffmpeg -f null %.3f s   ratio %.2f %s\n", f.label,
                    ours, frames, theirs, ratio, ok ? "ok" : "SLOWER THAN 1.2x");
    }
    return slow ? 1 : 0;
}
