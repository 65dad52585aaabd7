// Writes real readings-cache entries into the folder given as the only argument: readings with and
// without their optional parts, every stored failure kind, and the entry shapes that only a reader
// meets (both members, none, unknown members, white space).
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/cache.hpp"

using namespace kestrune;

namespace {

// Fills in the optional parts of a reading: a half-time tempo with two tempo sections, a key with
// a second key and two key sections, a loudness profile with short-term values, a signal report, a
// source format and a 1,200-point waveform, so the entry made from it carries those members.
AnalysisResult rich_reading() {
    AnalysisResult r;
    r.duration = 184.5;
    r.sampleRate = 48000.0;
    r.channelCount = 2;
    r.tempo = TempoReading{124.0, {ConfidenceLevel::high, 9, 10}, 62.0, TempoRelation::halfTime, 0.21};
    r.tempoSections = {{0.0, 90.0, 123.98}, {90.0, 184.5, 126.0}};
    r.key = KeyReading{{7, KeyMode::major},
                       {ConfidenceLevel::medium, 5, 8},
                       MusicalKey{4, KeyMode::minor},
                       {{0.0, 60.0, {7, KeyMode::major}}, {60.0, 184.5, {2, KeyMode::major}}}};
    r.tuningCents = 3.5;
    r.loudness = -8.25;
    r.truePeak = 0.4;
    r.loudnessProfile = LoudnessProfile{-8.25, -12.0, -6.5, -4.0, -5.5, {-70.0f, -20.5f, -8.0f, -7.75f}};
    r.signal = SignalReport{-0.1, 3, 0.0, 2.25, 0.93};
    r.format = SourceFormat{"FLAC", 16, false, true};
    for (int i = 0; i < 1200; ++i) {
        r.waveform.peaks.push_back(static_cast<float>(std::fabs(std::sin(i * 0.1))));
        r.waveform.rms.push_back(static_cast<float>(0.5 * std::fabs(std::sin(i * 0.1))));
    }
    r.analysisTime = 0.8;
    return r;
}

// Leaves tempo and key unset and uses values JSON has no literal for, a true peak of minus
// infinity and a NaN as the first signal figure, beside an empty loudness profile and a five-point
// all-zero waveform.
AnalysisResult silent_reading() {
    AnalysisResult r;
    r.duration = 1.0;
    r.sampleRate = 44100.0;
    r.channelCount = 1;
    r.truePeak = -std::numeric_limits<double>::infinity();
    r.loudnessProfile = LoudnessProfile{};
    r.signal = SignalReport{std::numeric_limits<double>::quiet_NaN(), 0, 1.0, 1.0, std::nullopt};
    r.format = SourceFormat{"WAV", 24, false, true};
    r.waveform.peaks.assign(5, 0.0f);
    r.waveform.rms.assign(5, 0.0f);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    std::vector<std::string> seeds;
    // The third reading is a default-constructed AnalysisResult, so the seeds also hold an entry
    // with nothing set.
    for (const Entry& e :
         {reading_entry(rich_reading()), reading_entry(silent_reading()), reading_entry(AnalysisResult{})}) {
        seeds.push_back(serialize_cache_entry(e).value());
    }
    // Casts each value from 0 to 7 to FailureKind and stores a failure-only entry for each.
    for (int k = 0; k <= 7; ++k)
        seeds.push_back(serialize_cache_entry(failure_entry(static_cast<FailureKind>(k))).value());
    // Sets a failure on an entry that already holds a reading, so the seed carries both members.
    Entry both = reading_entry(silent_reading());
    both.failure = FailureKind::damaged;
    seeds.push_back(serialize_cache_entry(both).value());
    // Hand-written texts: peaks and rms as empty strings, an empty object, and one wrapped in
    // spaces and a newline with an unknown member holding a nested "result", explicit nulls, and
    // an escaped CR LF inside the rms string.
    seeds.push_back(R"({"peaks":"","rms":""})");
    seeds.push_back("{}");
    seeds.push_back(
        " {\"x\":[{\"result\":1}],\"failure\":null,\"result\":null,\"rms\":\"AAD/\\r\\n/w==\"} \n");

    // Files are named seed0.json, seed1.json and so on in the order the seeds were pushed; binary
    // mode keeps their bytes unchanged.
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream(dir / ("seed" + std::to_string(i) + ".json"), std::ios::binary) << seeds[i];
    }
    return 0;
}
