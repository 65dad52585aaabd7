// Times loudness and true peak over a 4-minute stereo 44.1 kHz signal and FFmpeg's
// `ebur128=peak=true` filter over the same samples written as a 16-bit WAV file.
//
// Usage: meter_bench [runs]   (the `ffmpeg` command must be on the PATH for the comparison)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/decoded_audio.hpp"
#include "engine/loudness.hpp"
#include "engine/signal_report.hpp"

// posix_spawnp is handed this process's environment, so ffmpeg is found and runs with the same
// PATH and variables as the bench.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 44100;
constexpr double kSeconds = 240;

// Something like a mix: a chord with a slow swell, a bass line, noise bursts, different in the
// two channels, quantised to 16 bits as the WAV file will hold it.
std::vector<kestrune::SampleBuffer> make_signal() {
    // 44100 × 240 gives 10,584,000 frames per channel.
    const std::size_t n = static_cast<std::size_t>(kRate * kSeconds);
    std::vector<kestrune::SampleBuffer> ch(2, kestrune::SampleBuffer(n));
    // The fixed seed makes every run produce the same samples, so timings and readings compare
    // across runs.
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 0.05);
    const double freqs[] = {220.0, 277.18, 329.63, 440.0};
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The swell has a 20 s period and moves between 0.1 and 0.9.
        const double swell = 0.5 + 0.4 * std::sin(2 * std::numbers::pi * 0.05 * t);
        double chord = 0;
        for (double f : freqs) chord += std::sin(2 * std::numbers::pi * f * t);
        // The bass frequency steps once a second through 55, 65, 75 and 85 Hz, then repeats every
        // 4 s.
        const double bass = std::sin(2 * std::numbers::pi * (55.0 + 10.0 * std::floor(std::fmod(t, 4.0))) * t);
        // This gives a 20 ms burst of noise (standard deviation 0.1) four times a second. It is
        // added on the left and subtracted on the right.
        const double hat = std::fmod(t, 0.25) < 0.02 ? noise(rng) * 2 : 0.0;
        const double l = 0.08 * swell * chord + 0.2 * bass + hat;
        const double r = 0.06 * swell * chord + 0.2 * bass - hat;
        // Clamping to [-1, 32767/32768] keeps the scaled value within int16 range. Rounding and
        // dividing back leaves exactly the value the WAV stores, e.g. 0.5 becomes 16384 and then
        // 0.5 again.
        ch[0][i] = static_cast<float>(std::lround(std::clamp(l, -1.0, 32767.0 / 32768) * 32768) / 32768.0);
        ch[1][i] = static_cast<float>(std::lround(std::clamp(r, -1.0, 32767.0 / 32768) * 32768) / 32768.0);
    }
    return ch;
}

bool write_wav(const std::filesystem::path& path, const std::vector<kestrune::SampleBuffer>& ch) {
    const std::uint32_t frames = static_cast<std::uint32_t>(ch[0].size());
    // Each frame is 4 bytes, two channels of 2 bytes. For 10,584,000 frames that is 42,336,000
    // bytes, which fits in 32 bits.
    const std::uint32_t data = frames * 4, rate = static_cast<std::uint32_t>(kRate);
    std::vector<std::uint8_t> b;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* s) { b.insert(b.end(), s, s + 4); };
    // The RIFF size of 36 plus data counts "WAVE" (4 bytes), the fmt chunk (8 + 16) and the data
    // header (8). The fmt chunk records PCM (1), 2 channels and the rate.
    tag("RIFF"), put(36 + data, 4), tag("WAVE"), tag("fmt "), put(16, 4), put(1, 2), put(2, 2), put(rate, 4);
    // The byte rate is rate × 4 and the block alignment is 4, at 16 bits per sample.
    put(rate * 4, 4), put(4, 2), put(16, 2), tag("data"), put(data, 4);
    // Frames are written interleaved, left then right, little-endian. Scaling back by 32768
    // recovers the exact integers, since the samples were quantised in make_signal.
    for (std::uint32_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(ch[c][i] * 32768.0f))), 2);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

// Runs ffmpeg on the file; returns the wall time and the summary lines it printed.
std::optional<std::pair<double, std::string>> run_ffmpeg(const std::filesystem::path& file) {
    int fds[2];
    // Close-on-exec keeps the read end out of ffmpeg. The descriptor made by dup2 onto stderr does
    // not inherit the flag, so only that copy of the write end survives in the child.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The ebur128 summary arrives on ffmpeg's stderr.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = file.string();
    std::vector<std::string> args = {"ffmpeg", "-nostats", "-hide_banner", "-i", path,
                                     "-af", "ebur128=peak=true", "-f", "null", "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The clock starts before the spawn, so process start-up counts in ffmpeg's time.
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed or read never reaches end-of-file. If the spawn
    // failed, this makes the loop end at once.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // Reading continues until end-of-file, retrying on EINTR; any other error stops it with what
    // was read so far.
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    // The spawn result is checked only after both pipe ends are closed, so a failed spawn leaks no
    // descriptor.
    if (rc != 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // A signal or a nonzero exit counts as not run, so main prints no comparison.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    // Everything from "Summary:" to the end is kept, or an empty string if it is absent.
    const auto summary = text.find("Summary:");
    return std::make_pair(secs, summary == std::string::npos ? std::string() : text.substr(summary));
}

template <class F>
double best_of(int runs, F&& f) {
    // With runs of 0 the result stays 1e300; main always passes at least 1.
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 from atoi, which becomes 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    kestrune::DecodedAudio audio;
    audio.channels = make_signal();
    audio.sampleRate = kRate;

    kestrune::LoudnessProfile profile;
    double true_peak = 0;
    // Each run overwrites profile, so the figures printed come from the last run.
    const double t_loud = best_of(runs, [&] { profile = kestrune::analyze_loudness(audio); });
    const double t_peak = best_of(runs, [&] { true_peak = kestrune::measure_true_peak(audio.channels, kRate); });
    // As the analyzer runs them: loudness on a stage thread, true peak on the calling thread.
    const double t_both = best_of(runs, [&] {
        std::thread stage([&] { profile = kestrune::analyze_loudness(audio); });
        true_peak = kestrune::measure_true_peak(audio.channels, kRate);
        stage.join();
    });
    kestrune::SignalReport report;
    const double t_signal = best_of(runs, [&] { report = kestrune::analyze_signal(audio); });
    std::printf("signal: 240 s stereo 44.1 kHz, 16-bit values; best of %d runs\n", runs);
    std::printf("ours: loudness %.3f s, true peak %.3f s, one after the other %.3f s, side by side %.3f s\n",
                t_loud, t_peak, t_loud + t_peak, t_both);
    std::printf("ours: signal report %.3f s (sample peak %.1f dBFS)\n", t_signal, report.samplePeak);
    // A missing integrated value prints as -inf. LRA is the high bound minus the low bound, each
    // defaulting to 0.
    std::printf("ours: I = %.1f LUFS, LRA = %.1f LU, true peak = %.1f dBTP\n", profile.integrated.value_or(-INFINITY),
                profile.rangeHigh.value_or(0) - profile.rangeLow.value_or(0), true_peak);

    // mkdtemp rewrites the Xs in place, so the template must be a writable array.
    char dir_template[] = "/tmp/meter_bench.XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir(dir_template), wav = dir / "bench.wav";
    int rc = 0;
    if (!write_wav(wav, audio.channels)) {
        std::fprintf(stderr, "could not write %s\n", wav.c_str());
        rc = 1;
    } else {
        // Like best_of, this keeps the shortest time. The summary is taken from the last run.
        double t_ffmpeg = 1e300;
        std::string summary;
        for (int i = 0; i < runs; ++i) {
            const auto r = run_ffmpeg(wav);
            if (!r) {
                std::fprintf(stderr, "ffmpeg did not run; no comparison\n");
                rc = 1;
                break;
            }
            t_ffmpeg = std::min(t_ffmpeg, r->first);
            summary = r->second;
        }
        if (rc == 0) {
            std::printf("ffmpeg -af ebur128=peak=true: %.3f s (whole process, WAV decoding included)\n", t_ffmpeg);
            std::printf("%s", summary.c_str());
            // This compares against the two measurements timed one after the other, not side by
            // side. For example, ffmpeg at 3.0 s against 0.5 + 0.25 s prints 4.0x.
            std::printf("ours one after the other is %.1fx faster\n", t_ffmpeg / (t_loud + t_peak));
        }
    }
    // The directory is removed whether or not the WAV write or ffmpeg succeeded.
    std::filesystem::remove_all(dir);
    return rc;
}
