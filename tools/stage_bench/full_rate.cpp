// The full-rate stages alone, fed as the pass over the decoder feeds them (blocks of 16,384
// frames): loudness, the true peak of each channel, the signal report, the analysis signal and the
// waveform, each with the processor time it takes and a fingerprint of its reading.
#include "full_rate.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/memory_budget.hpp"
#include "engine/stream_stages.hpp"
#include "common/fingerprint.hpp"

namespace kestrune::bench {
namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The best wall and processor time of `runs` runs of `body`, which is handed every block in turn.
template <class Make, class Finish>
void timed(const char* what, int runs, const std::vector<SampleBuffer>& ch, Make make, Finish finish) {
    double wall = 1e300, cpu = 1e300;
    std::uint64_t bits = 0;
    std::string note;
    const std::size_t frames = ch.empty() ? 0 : ch[0].size();
    std::vector<const float*> p(ch.size());
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        const double c0 = cpu_seconds();
        auto stage = make();
        for (std::size_t at = 0; at < frames; at += kStreamBlockFrames) {
            const std::size_t n = std::min(kStreamBlockFrames, frames - at);
            for (std::size_t c = 0; c < ch.size(); ++c) p[c] = ch[c].data() + at;
            stage.feed(ChannelBlock(p.data(), p.size()), n);
        }
        bits = finish(stage, note);
        wall = std::min(wall, std::chrono::duration<double>(Clock::now() - start).count());
        cpu = std::min(cpu, cpu_seconds() - c0);
    }
    std::printf("%-20s %7.3f s wall %7.3f s CPU  bits %016llx  %s\n", what, wall, cpu,
                static_cast<unsigned long long>(bits), note.c_str());
}

// The meters of every channel as one stage, as the pass runs them one thread per channel.
struct PeakStage {
    std::vector<ChannelTruePeak> meters;
    void feed(ChannelBlock b, std::size_t n) {
        for (std::size_t c = 0; c < b.size(); ++c) meters[c].feed(b[c], n);
    }
};

}  // namespace

void full_rate_stages(const std::vector<float>& music, double rate, int runs) {
    // A stereo pair from the music: the right channel an echo of the left, with a quiet stretch
    // (a tenth of the length at -30 dB) and a fade-out, as real recordings have.
    const std::size_t n = music.size();
    std::vector<SampleBuffer> ch(2, SampleBuffer(n));
    const std::size_t echo = static_cast<std::size_t>(rate * 0.01);
    for (std::size_t i = 0; i < n; ++i) {
        float gain = 1.0f;
        if (i > n / 2 && i < n / 2 + n / 10) gain = 0.0316f;
        if (i > n - n / 20) gain = static_cast<float>(n - i) / static_cast<float>(n / 20);
        ch[0][i] = music[i] * gain;
        ch[1][i] = (0.7f * music[i] + 0.3f * (i >= echo ? music[i - echo] : 0.0f)) * gain;
    }
    std::printf("full-rate stages: stereo at %.0f Hz, %.1f min, blocks of %zu frames\n", rate,
                static_cast<double>(n) / rate / 60.0, kStreamBlockFrames);

    timed("loudness", runs, ch, [&] { return LoudnessMeter(rate, 2); },
          [](LoudnessMeter& m, std::string& note) {
              const LoudnessProfile l = m.finish();
              Fingerprint f;
              f.opt(l.integrated);
              f.opt(l.rangeLow);
              f.opt(l.rangeHigh);
              f.opt(l.momentaryMax);
              f.opt(l.shortTermMax);
              f.bytes(l.shortTerm.data(), l.shortTerm.size() * sizeof(float));
              char s[64];
              std::snprintf(s, sizeof s, "%.2f LUFS", l.integrated.value_or(0.0));
              note = s;
              return f.h;
          });
    timed("true peak", runs, ch,
          [&] {
              PeakStage s;
              for (int c = 0; c < 2; ++c) s.meters.emplace_back(rate);
              return s;
          },
          [](PeakStage& s, std::string& note) {
              Fingerprint f;
              std::vector<float> peaks;
              for (auto& m : s.meters) peaks.push_back(m.finish());
              f.bytes(peaks.data(), peaks.size() * sizeof(float));
              char t[64];
              std::snprintf(t, sizeof t, "%.3f dBTP", true_peak_dbtp(peaks));
              note = t;
              return f.h;
          });
    timed("signal report", runs, ch, [&] { return SignalScanner(rate, 2); },
          [](SignalScanner& s, std::string&) {
              const SignalReport r = s.finish();
              Fingerprint f;
              f.f64(r.samplePeak);
              f.f64(static_cast<double>(r.clippedRuns));
              f.f64(r.leadingSilence);
              f.f64(r.trailingSilence);
              f.opt(r.correlation);
              return f.h;
          });
    timed("analysis signal", runs, ch, [&] { return SignalPreparer(rate, 2, std::nullopt, true); },
          [](SignalPreparer& s, std::string& note) {
              const PreparedStream p = s.finish();
              Fingerprint f;
              f.bytes(p.decimated.samples.data(), p.decimated.samples.size() * sizeof(float));
              note = std::to_string(p.decimated.samples.size()) + " samples";
              return f.h;
          });
    timed("waveform", runs, ch, [&] { return SignalPreparer(rate, 2, n, false); },
          [](SignalPreparer& s, std::string&) {
              const PreparedStream p = s.finish();
              Fingerprint f;
              if (p.waveform) {
                  f.bytes(p.waveform->peaks.data(), p.waveform->peaks.size() * sizeof(float));
                  f.bytes(p.waveform->rms.data(), p.waveform->rms.size() * sizeof(float));
              }
              return f.h;
          });
}

}  // namespace kestrune::bench
