#pragma once
// Test signals for the meters and a reader for the EBU conformance files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/decoded_audio.hpp"

extern char** environ;

namespace kestrune::meter_signals {

// A sine of peak level `dbfs` (0 dBFS = amplitude 1), computed in double precision.
inline std::vector<float> sine(double hz, double dbfs, double rate, double seconds, double phase_deg = 0.0) {
    const std::size_t n = static_cast<std::size_t>(std::llround(seconds * rate));
    const double amp = std::pow(10.0, dbfs / 20.0);
    const double phase = phase_deg * std::numbers::pi / 180.0;
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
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
inline std::vector<float> tone_sequence(const std::vector<Segment>& segments, double rate, double hz = 1000.0) {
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

inline DecodedAudio audio_of(std::vector<std::vector<float>> channels, double rate) {
    DecodedAudio a;
    a.channels = std::move(channels);
    a.sampleRate = rate;
    return a;
}

inline DecodedAudio stereo(const std::vector<float>& x, double rate) { return audio_of({x, x}, rate); }

// Decodes a FLAC file with the reference `flac` command into float channels (WAV on its standard
// output, parsed here). Nothing when the command is missing or the output is not understood.
inline std::optional<DecodedAudio> decode_flac(const std::filesystem::path& file) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string path = file.string();
    char arg0[] = "flac", arg1[] = "-d", arg2[] = "-c", arg3[] = "-s";
    char* argv[] = {arg0, arg1, arg2, arg3, path.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "flac", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::vector<std::uint8_t> bytes;
    if (rc == 0) {
        std::uint8_t buf[1 << 16];
        for (;;) {
            const ssize_t got = read(fds[0], buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            bytes.insert(bytes.end(), buf, buf + got);
        }
    }
    close(fds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

    auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0)
        return std::nullopt;
    std::uint32_t channels = 0, rate = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = u32(at + 4);
        const std::size_t body = at + 8;
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
            channels = u16(body + 2);
            rate = u32(body + 4);
            bits = u16(body + 14);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            if (channels == 0 || (bits != 16 && bits != 24)) return std::nullopt;
            const std::size_t width = bits / 8;
            const std::size_t frames = std::min<std::size_t>(size, bytes.size() - body) / (width * channels);
            DecodedAudio a;
            a.sampleRate = rate;
            a.channels.assign(channels, std::vector<float>(frames));
            const double scale = bits == 16 ? 32768.0 : 8388608.0;
            for (std::size_t f = 0; f < frames; ++f) {
                for (std::size_t c = 0; c < channels; ++c) {
                    const std::size_t p = body + (f * channels + c) * width;
                    const std::uint32_t raw = bits == 16 ? u16(p) << 16 : (u16(p) | bytes[p + 2] << 16) << 8;
                    const std::int32_t v = static_cast<std::int32_t>(raw) >> (bits == 16 ? 16 : 8);
                    a.channels[c][f] = static_cast<float>(v / scale);
                }
            }
            return a;
        }
        at = body + size + (size & 1u);
    }
    return std::nullopt;
}

}  // namespace kestrune::meter_signals
