// Times the tempo stage alone on a 4-minute track (the test song looped, mixed to mono and
// decimated as the analyzer does) and prints the time as a share of the track's length, and a
// fingerprint of the whole reading so that two builds can be compared bit for bit; then the reading
// from onset curves measured already, as after a pass over the decoder, in processor time.
// Usage: tempo_bench [minutes] [runs]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/fingerprint.hpp"
#include "engine/analyzer.hpp"
#include "engine/tempo.hpp"
#include "engine/test_song.hpp"

using namespace kestrune;

namespace {

using kestrune::bench::Fingerprint;

std::uint64_t fingerprint(const TempoStageResult& r) {
    Fingerprint f;
    if (r.first) {
        const TempoReading& t = *r.first;
        f.f64(t.bpm);
        f.f64(static_cast<double>(t.confidence.level));
        f.f64(t.confidence.agreeing);
        f.f64(t.confidence.total);
        f.f64(t.alternative.value_or(-1.0));
        f.f64(t.alternativeRelation ? static_cast<double>(*t.alternativeRelation) : -1.0);
        f.f64(t.firstBeat.value_or(-1.0));
    }
    for (const TempoSection& s : r.second) {
        f.f64(s.start);
        f.f64(s.end);
        f.f64(s.bpm);
    }
    return f.h;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 4.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    const auto [left, right] = render_test_song();
    const auto frames = static_cast<std::size_t>(minutes * 60.0 * kTestSongRate);
    std::vector<kestrune::SampleBuffer> channels(2, kestrune::SampleBuffer(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        channels[0][i] = left[i % left.size()];
        channels[1][i] = right[i % right.size()];
    }
    const Decimated input = decimate(mix_to_mono(channels), kTestSongRate);
    const double track_s = static_cast<double>(frames) / kTestSongRate;

    std::vector<double> times;
    TempoStageResult result;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        result = detect_tempo(input.samples, input.rate_hz, 60.0, 200.0);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf(
        "tempo stage: %.1f s track at %.0f Hz, %d runs, median %.3f s (min %.3f s) = %.3f %% of the track\n",
        track_s, input.rate_hz, runs, median, times.front(), 100.0 * median / track_s);

    // What is left after a pass over the decoder that measured the onsets on the way: the reading
    // from the onset curves, on the threads the stage takes. Processor time of the whole process
    // (every thread, user and system), the least of the runs: on a shared machine it says more
    // about the work than the wall time.
    const OnsetEnvelopes envelopes =
        onset_envelopes(input.samples, input.rate_hz, tempo_parts(input.samples.size()));
    double least_cpu = 1e300, least_wall = 1e300;
    TempoStageResult after;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        after = detect_tempo(envelopes, 60.0, 200.0, tempo_parts(input.samples.size()));
        least_cpu = std::min(least_cpu, cpu_seconds() - cpu);
        least_wall = std::min(
            least_wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("from the onsets: %u threads, least %.3f s CPU, %.3f s wall, bits %016llx (%s)\n",
                tempo_parts(input.samples.size()), least_cpu, least_wall,
                static_cast<unsigned long long>(fingerprint(after)),
                fingerprint(after) == fingerprint(result) ? "same reading" : "READING DIFFERS");
    if (result.first) {
        std::printf("reading: %.2f BPM, %u of %u windows agree, %zu sections, bits %016llx\n", result.first->bpm,
                    result.first->confidence.agreeing, result.first->confidence.total, result.second.size(),
                    static_cast<unsigned long long>(fingerprint(result)));
    } else {
        std::printf("reading: none\n");
    }
    return 0;
}
