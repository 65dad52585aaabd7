// Wall time of one file's analysis, stage by stage and whole, beside the time to decode it.
//
// The music is the test song, looped to 4 minutes and resampled to 44.1 kHz stereo by the ffmpeg
// command-line encoder, once as 16-bit WAV and once as 320 kbit/s MP3, in a temporary folder.
// "alone" lines time a step by itself, as a full-length buffer of its own; analyze runs mix,
// decimation and waveform as the one-pass preparation. On a busy machine compare the cpu column:
// the stages run in parallel only when there are free cores.
// Usage: analyze_bench [runs]   (default 3; each figure is the median of the runs)
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/analyzer.hpp"
#include "engine/decode.hpp"
#include "engine/loudness.hpp"
#include "engine/signal_report.hpp"
#include "engine/tempo.hpp"
#include "engine/test_song.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
    double wall_ms = 0.0;
    double cpu_ms = 0.0;  // all threads of the process
};

// Median wall time and median processor time of `runs` calls.
Timing median_ms(int runs, const std::function<void()>& body) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const double c0 = cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        body();
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        cpu.push_back(cpu_ms() - c0);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void print(const char* what, const Timing& t) {
    std::printf("%-22s %8.1f ms wall %8.1f ms cpu\n", what, t.wall_ms, t.cpu_ms);
}

DecodedAudio decode_or_exit(const fs::path& path) {
    auto r = decode_file(path);
    if (!r) {
        std::fprintf(stderr, "cannot decode %s: %s\n", path.c_str(),
                     std::string(failure_kind_name(r.error())).c_str());
        std::exit(1);
    }
    return std::move(r).value();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char tmpl[] = "/tmp/analyze_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    const fs::path song = dir / "song.wav", wav = dir / "music.wav", mp3 = dir / "music.mp3";
    {
        const auto [left, right] = render_test_song();
        const std::vector<std::uint8_t> bytes = encode_wav_pcm16(left, right);
        std::ofstream(song, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::vector<std::string> loop = {"ffmpeg",      "-v", "error", "-y",  "-stream_loop", "7",   "-i",
                                           song.string(), "-t", "240",   "-ar", "44100",        "-ac", "2"};
    std::vector<std::string> to_wav = loop, to_mp3 = loop;
    to_wav.insert(to_wav.end(), {"-c:a", "pcm_s16le", wav.string()});
    to_mp3.insert(to_mp3.end(), {"-c:a", "libmp3lame", "-b:a", "320k", mp3.string()});
    if (!run(to_wav) || !run(to_mp3)) {
        std::fprintf(stderr, "ffmpeg failed\n");
        fs::remove_all(dir);
        return 1;
    }

    const Timing decode_mp3 = median_ms(runs, [&] { decode_or_exit(mp3); });
    const Timing decode_wav = median_ms(runs, [&] { decode_or_exit(wav); });
    const DecodedAudio audio = decode_or_exit(mp3);
    const double seconds = static_cast<double>(audio.channels[0].size()) / audio.sampleRate;

    std::vector<float> mono;
    Decimated dec;
    const Timing t_mix = median_ms(runs, [&] { mono = mix_to_mono(audio.channels); });
    const Timing t_dec = median_ms(runs, [&] { dec = decimate(mono, audio.sampleRate); });
    const Timing t_tempo = median_ms(runs, [&] { tempo_stage_main(dec.samples, dec.rate_hz, 60.0, 200.0); });
    const Timing t_key = median_ms(runs, [&] { key_stage_main(dec.samples, dec.rate_hz); });
    const Timing t_loud = median_ms(runs, [&] { loudness_stage_main(audio); });
    const Timing t_signal = median_ms(runs, [&] { signal_stage_main(audio); });
    const Timing t_peak = median_ms(runs, [&] { measure_true_peak(audio.channels, audio.sampleRate); });
    const Timing t_wave = median_ms(runs, [&] { build_waveform(mono); });
    const Timing t_prep = median_ms(runs, [&] { prepare_signal(audio.channels, audio.sampleRate); });
    AnalysisResult result;
    const Timing t_all = median_ms(runs, [&] { result = analyze(audio, 60.0, 200.0); });

    std::printf("file: %.1f s, %u channels, %.0f Hz; analysis rate %.0f Hz; median of %d runs\n", seconds,
                static_cast<unsigned>(audio.channels.size()), audio.sampleRate, dec.rate_hz, runs);
    print("decode MP3 320k", decode_mp3);
    print("decode WAV 16-bit", decode_wav);
    print("mono mix (alone)", t_mix);
    print("decimation (alone)", t_dec);
    print("one-pass preparation", t_prep);
    print("tempo stage", t_tempo);
    print("key stage", t_key);
    print("loudness stage", t_loud);
    print("signal stage", t_signal);
    print("true peak", t_peak);
    print("waveform (alone)", t_wave);
    print("analyze (whole)", t_all);
    std::printf("analyze / MP3 decode: %.2f wall\n", t_all.wall_ms / decode_mp3.wall_ms);
    std::printf("reading: %s BPM, key tonic %d %s, tuning %.1f cents, %.1f LUFS\n",
                result.tempo ? std::to_string(result.tempo->bpm).c_str() : "none",
                result.key ? result.key->key.tonic : -1,
                result.key ? (result.key->key.mode == KeyMode::minor ? "minor" : "major") : "",
                result.tuningCents, result.loudness.value_or(-999.0));
    fs::remove_all(dir);
    return 0;
}
