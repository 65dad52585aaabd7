// Times the tempo and key stages alone on a long, music-like analysis signal (chords, a bass line,
// a kick and hats, the tempo changing halfway), each on its own and both at once as a worker runs
// them after its pass over the decoder, and prints a fingerprint of every reading so that two
// builds can be compared bit for bit; between the onsets and tempo, the onsets' logarithms alone.
// Usage: stage_bench [--minutes M] [--runs N] [--rate HZ] [--parts P] [--full-rate 1]
// The signal is kept as /tmp/stage_bench-<seconds>s-<rate>.f32 for the next run. With --full-rate 1
// it times the full-rate stages instead, on a stereo pair made from the signal (--rate 44100 for
// what a CD's pass over the decoder does).
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp.hpp"
#include "engine/key_detection.hpp"
#include "engine/natural_log.hpp"
#include "engine/tempo.hpp"
#include "common/fingerprint.hpp"
#include "full_rate.hpp"

using namespace kestrune;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using kestrune::bench::Fingerprint;

// A deterministic, music-like signal: four-bar chords cycling through keys, a bass note, a kick on
// every beat, a noisy hat on the off-beats; 124 BPM for the first half, 131 BPM after.
std::vector<float> music(double seconds, double rate) {
    const std::size_t n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n);
    std::uint32_t noise = 12345;
    const int chords[4][3] = {{0, 4, 7}, {5, 9, 12}, {7, 11, 14}, {-3, 0, 4}};
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double bpm = t < seconds / 2 ? 124.0 : 131.0;
        const double t0 = t < seconds / 2 ? t : t - seconds / 2;
        const double beat = t0 * bpm / 60.0;
        const double in_beat = (beat - std::floor(beat)) * 60.0 / bpm;
        const long bar = static_cast<long>(beat / 4.0);
        const int key = static_cast<int>((bar / 32) % 5) * 2;  // a new key every 32 bars
        const auto& chord = chords[bar % 4];
        double v = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double f = 261.63 * std::pow(2.0, (chord[k] + key) / 12.0);
            v += 0.12 * std::sin(2.0 * std::numbers::pi * f * t) + 0.04 * std::sin(4.0 * std::numbers::pi * f * t);
        }
        const double fb = 65.41 * std::pow(2.0, (chord[0] + key) / 12.0);
        v += 0.2 * std::sin(2.0 * std::numbers::pi * fb * t);
        v += 0.6 * std::exp(-in_beat * 30.0) * std::sin(2.0 * std::numbers::pi * 55.0 * in_beat);
        noise = noise * 1664525u + 1013904223u;
        const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        const double off = std::fmod(beat + 0.5, 1.0) * 60.0 / bpm;
        v += 0.15 * white * std::exp(-off * 60.0);
        out[i] = static_cast<float>(v);
    }
    return out;
}

std::uint64_t tempo_print(const TempoStageResult& r) {
    Fingerprint f;
    if (r.first) {
        f.f64(r.first->bpm);
        f.f64(r.first->alternative.value_or(-1.0));
        f.f64(static_cast<double>(r.first->confidence.agreeing));
        f.f64(static_cast<double>(r.first->confidence.total));
        f.f64(r.first->firstBeat.value_or(-1.0));
    }
    for (const TempoSection& s : r.second) {
        f.f64(s.start);
        f.f64(s.end);
        f.f64(s.bpm);
    }
    return f.h;
}

std::uint64_t key_print(const KeyDetection& k) {
    Fingerprint f;
    f.f64(k.tuning_cents);
    if (k.reading) {
        f.f64(k.reading->key.tonic);
        f.f64(static_cast<double>(k.reading->key.mode));
        f.f64(static_cast<double>(k.reading->confidence.agreeing));
        f.f64(static_cast<double>(k.reading->confidence.total));
        for (const auto& s : k.reading->sections) {
            f.f64(s.start);
            f.f64(s.end);
            f.f64(s.key.tonic);
        }
    }
    return f.h;
}

// Processor time of every thread of the process, user and system: on a shared machine it says
// more about the work than the wall time does.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
    double wall = 1e300;
    double cpu = 1e300;
};

// The best wall time and the least processor time of `runs` runs.
template <class Body>
Timing best_of(int runs, Body body) {
    Timing best;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        const double cpu = cpu_seconds();
        body();
        best.wall = std::min(best.wall, seconds_since(start));
        best.cpu = std::min(best.cpu, cpu_seconds() - cpu);
    }
    return best;
}

void line(const char* what, Timing t, std::uint64_t bits, const std::string& note) {
    std::printf("%-20s %7.3f s wall %7.3f s CPU  bits %016llx  %s\n", what, t.wall, t.cpu,
                static_cast<unsigned long long>(bits), note.c_str());
}

// The onsets' logarithms alone: as many as the onset envelopes take of the signal (a frame every
// 256 samples, the bins from 30 Hz to 9 kHz), a frame's bins to a call, of values like theirs
// (1 + 1000 sqrt(power)), by std::log one at a time and by natural_logs on each path the processor
// runs; the fingerprints of the logarithms must agree.
void logarithms(const std::vector<float>& signal, double rate, int runs) {
    const std::size_t bins = static_cast<std::size_t>(9000.0 / (rate / 1024.0)) - 1;
    const std::size_t frames = signal.size() / 256;
    // One frame's worth of values per 256 samples, cycled through a buffer of 1,024 frames.
    constexpr std::size_t kFrames = 1024;
    std::vector<float> x(kFrames * bins), y(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        const float s = signal[(k * 97) % signal.size()];
        x[k] = 1.0f + 1000.0f * std::sqrt(s * s * static_cast<float>(k % bins + 1));
    }
    const auto run = [&](const char* what, const char* note, auto take) {
        Fingerprint f;
        const Timing t = best_of(runs, [&] {
            for (std::size_t i = 0; i < frames; ++i) {
                const std::size_t at = (i % kFrames) * bins;
                take(std::span<const float>(x).subspan(at, bins), std::span<float>(y).subspan(at, bins));
            }
        });
        f.bytes(y.data(), y.size() * sizeof(float));
        line(what, t, f.h, note);
    };
    std::printf("logarithms: %zu frames of %zu bins (%.0f million)\n", frames, bins,
                static_cast<double>(frames * bins) / 1e6);
    run("  std::log", "", [](std::span<const float> in, std::span<float> out) {
        for (std::size_t k = 0; k < in.size(); ++k) out[k] = std::log(in[k]);
    });
    const auto path = natural_logs_path();
    const struct {
        LogfPath path;
        const char* name;
    } paths[] = {{LogfPath::fused_avx512, "  fused, AVX-512"},
                 {LogfPath::fused_avx2, "  fused, AVX2"},
                 {LogfPath::plain_sse2, "  plain, SSE2"}};
    for (const auto& p : paths) {
        if (!logf_path_runs_here(p.path)) continue;
        run(p.name, path == p.path ? "natural_logs takes this one here" : "",
            [&](std::span<const float> in, std::span<float> out) { natural_logs(in, out, p.path); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 60.0, rate = 22050.0;
    int runs = 3;
    unsigned parts = 0;  // 0: as the stages pick
    bool full_rate = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--minutes") minutes = std::atof(argv[i + 1]);
        else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--rate") rate = std::atof(argv[i + 1]);
        else if (a == "--parts") parts = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (a == "--full-rate") full_rate = std::atoi(argv[i + 1]) != 0;
        else {
            std::fprintf(stderr, "usage: stage_bench [--minutes M] [--runs N] [--rate HZ] [--parts P] [--full-rate 1]\n");
            return 2;
        }
    }
    const auto made = Clock::now();
    std::vector<float> signal;
    // Making the signal takes longer than the stages: it is kept in the temporary folder.
    const std::string cached = "/tmp/stage_bench-" + std::to_string(static_cast<long>(minutes * 60.0)) + "s-" +
                               std::to_string(static_cast<long>(rate)) + ".f32";
    if (std::FILE* f = std::fopen(cached.c_str(), "rb")) {
        signal.resize(static_cast<std::size_t>(minutes * 60.0 * rate));
        if (std::fread(signal.data(), sizeof(float), signal.size(), f) != signal.size()) signal.clear();
        std::fclose(f);
    }
    if (signal.empty()) {
        signal = music(minutes * 60.0, rate);
        if (std::FILE* f = std::fopen(cached.c_str(), "wb")) {
            std::fwrite(signal.data(), sizeof(float), signal.size(), f);
            std::fclose(f);
        }
    }
    std::printf("signal: %.0f min at %.0f Hz (%.0f MiB), made in %.1f s; best of %d\n", minutes, rate,
                static_cast<double>(signal.size()) * 4.0 / 1048576.0, seconds_since(made), runs);
    if (full_rate) {
        bench::full_rate_stages(signal, rate, runs);
        return 0;
    }
    const unsigned p = parts ? parts : stage_parts(signal.size());

    OnsetEnvelopes env;
    const Timing t_onsets = best_of(runs, [&] { env = onset_envelopes(signal, rate, p); });
    Fingerprint fo;
    for (const auto& b : env.bands) fo.bytes(b.data(), b.size() * sizeof(float));
    line("onset envelopes", t_onsets, fo.h, "");

    // As the pass over the decoder would feed them: blocks of 16,384 source frames, halved.
    OnsetEnvelopes grown;
    const Timing t_grown = best_of(runs, [&] {
        OnsetEnvelopeBuilder builder(rate);
        for (std::size_t at = 0; at < signal.size(); at += 8'192)
            builder.append(std::span<const float>(signal).subspan(at, std::min<std::size_t>(8'192, signal.size() - at)));
        grown = builder.finish(p);
    });
    line("onsets, as it grows", t_grown, fo.h, grown.bands == env.bands ? "same curves" : "CURVES DIFFER");

    logarithms(signal, rate, runs);

    TempoStageResult tempo;
    const Timing t_tempo = best_of(runs, [&] { tempo = detect_tempo(signal, rate, 60.0, 200.0, p); });
    char note[96];
    std::snprintf(note, sizeof note, "%.2f BPM, %zu sections", tempo.first ? tempo.first->bpm : 0.0,
                  tempo.second.size());
    line("tempo stage", t_tempo, tempo_print(tempo), note);

    ChromaExtraction chroma;
    const Timing t_chroma = best_of(runs, [&] { chroma = extract_chroma(signal, rate, p); });
    Fingerprint fc;
    fc.f64(chroma.tuning_cents);
    for (const auto& c : chroma.sequences.chroma) fc.bytes(c.data(), sizeof c);
    for (const auto& c : chroma.sequences.bass) fc.bytes(c.data(), sizeof c);
    line("chroma", t_chroma, fc.h, "");

    double cents = 0.0;
    const Timing t_tuning = best_of(runs, [&] {
        TuningMeter meter(rate);
        for (std::size_t at = 0; at < signal.size(); at += 8'192)
            meter.append(std::span<const float>(signal).subspan(at, std::min<std::size_t>(8'192, signal.size() - at)));
        cents = meter.cents();
    });
    line("tuning, as it grows", t_tuning, 0, cents == chroma.tuning_cents ? "same tuning" : "TUNING DIFFERS");

    KeyDetection key;
    const Timing t_key = best_of(runs, [&] { key = detect_key(signal, rate); });
    std::snprintf(note, sizeof note, "%zu sections (threads as the stage picks)",
                  key.reading ? key.reading->sections.size() : 0);
    line("key stage", t_key, key_print(key), note);

    KeyDetection key_tuned;
    const Timing t_key_tuned = best_of(runs, [&] { key_tuned = detect_key(signal, rate, cents); });
    line("key, tuning known", t_key_tuned, key_print(key_tuned),
         key_print(key_tuned) == key_print(key) ? "same reading" : "READING DIFFERS");

    // What is left after a pass that measured the onsets and the tuning while decoding.
    TempoStageResult tempo3;
    KeyDetection key3;
    const Timing t_rest = best_of(runs, [&] {
        std::jthread t([&] { tempo3 = detect_tempo(grown, 60.0, 200.0, tempo_parts(signal.size())); });
        key3 = detect_key(signal, rate, cents);
    });
    line("the rest at once", t_rest, tempo_print(tempo3) ^ key_print(key3),
         tempo_print(tempo3) == tempo_print(tempo) && key_print(key3) == key_print(key) ? "same readings"
                                                                                        : "READINGS DIFFER");

    // As a worker runs them: tempo on a thread of its own, key on the calling one.
    TempoStageResult tempo2;
    KeyDetection key2;
    const Timing t_both = best_of(runs, [&] {
        std::jthread t([&] { tempo2 = detect_tempo(signal, rate, 60.0, 200.0); });
        key2 = detect_key(signal, rate);
    });
    line("tempo + key at once", t_both, tempo_print(tempo2) ^ key_print(key2),
         tempo_print(tempo2) == tempo_print(tempo) && key_print(key2) == key_print(key) ? "same readings"
                                                                                        : "READINGS DIFFER");
    double load = 0.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0.0;
        std::fclose(f);
    }
    std::printf("load average %.2f on %u processors, %u threads per stage\n", load,
                std::thread::hardware_concurrency(), p);
    return 0;
}
