// The start-up road of a 1,000-file list through the readings cache: 1,000 files are stamped and
// their entries written (each a full reading with a 1,200-point waveform); then every file is
// stamped again and its entry looked up, once on one thread and once split over 8 threads as the
// parallel lookup does. The entries are in the page cache, as after a recent run.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/cache.hpp"

using namespace kestrune;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 1000;
constexpr TempoRange kRange{60.0, 200.0};

AnalysisResult reading() {
    AnalysisResult r;
    r.duration = 240.0;
    r.sampleRate = 44100.0;
    r.channelCount = 2;
    r.tempo = TempoReading{128.0, {ConfidenceLevel::high, 11, 12}, 64.0, TempoRelation::halfTime, 0.37};
    r.key = KeyReading{{9, KeyMode::minor}, {ConfidenceLevel::high, 10, 12}, std::nullopt, {}};
    r.tuningCents = -4.0;
    r.loudness = -9.0;
    r.truePeak = -0.2;
    LoudnessProfile p{-9.0, -13.0, -7.0, -5.0, -6.0, {}};
    for (int i = 0; i < 240; ++i) p.shortTerm.push_back(-9.0f + static_cast<float>(std::sin(i)));
    r.loudnessProfile = p;
    r.signal = SignalReport{-0.3, 0, 0.01, 1.2, 0.9};
    r.format = SourceFormat{"FLAC", 16, false, true};
    for (int i = 0; i < 1200; ++i) {
        r.waveform.peaks.push_back(static_cast<float>(std::fabs(std::sin(i * 0.05))));
        r.waveform.rms.push_back(static_cast<float>(0.6 * std::fabs(std::sin(i * 0.05))));
    }
    r.analysisTime = 1.5;
    return r;
}

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Stamps each file and reads its entry; returns how many answered with a reading.
int look_up(const std::vector<fs::path>& files, std::size_t from, std::size_t to, const fs::path& cache) {
    int hits = 0;
    for (std::size_t i = from; i < to; ++i) {
        const auto stamp = file_stamp(files[i]);
        if (stamp && std::holds_alternative<CacheReading>(read_cache_entry(cache, *stamp, kRange))) ++hits;
    }
    return hits;
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-cache-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    const fs::path music = root / "music";
    const fs::path cache = root / "Cache";
    fs::create_directories(music);

    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(music / ("track " + std::to_string(i) + ".flac"));
        std::ofstream(files.back(), std::ios::binary) << "audio " << i;
    }

    const AnalysisResult r = reading();
    auto start = Clock::now();
    for (const auto& f : files) write_cache_entry(cache, reading_entry(r), *file_stamp(f), kRange);
    const double write_us = us_since(start);

    start = Clock::now();
    const int hits = look_up(files, 0, files.size(), cache);
    const double one_us = us_since(start);

    start = Clock::now();
    std::vector<std::thread> threads;
    std::vector<int> part_hits(8, 0);
    for (std::size_t t = 0; t < 8; ++t) {
        threads.emplace_back(
            [&, t] { part_hits[t] = look_up(files, t * kFiles / 8, (t + 1) * kFiles / 8, cache); });
    }
    for (auto& t : threads) t.join();
    const double eight_us = us_since(start);
    int hits8 = 0;
    for (int h : part_hits) hits8 += h;

    std::printf(
        "entry size: %ju bytes\n",
        static_cast<std::uintmax_t>(fs::file_size(cache / cache_entry_name(*file_stamp(files[0]), kRange))));
    std::printf("write: %d entries, %.1f us per entry\n", kFiles, write_us / kFiles);
    std::printf("lookup, 1 thread: %d of %d found, %.1f us per lookup (stamp + read + parse)\n", hits, kFiles,
                one_us / kFiles);
    std::printf("lookup, 8 threads: %d of %d found, %.1f ms for the list, %.1f us per lookup\n", hits8,
                kFiles, eight_us / 1000.0, eight_us / kFiles);

    std::error_code ec;
    fs::remove_all(root, ec);
    return hits == kFiles && hits8 == kFiles ? 0 : 1;
}
