#pragma once
// Shared fixtures of the readings-store tests: a scratch folder and a reading that fills every
// member the JSON form has.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "engine/records.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {

using kestrune::testing::TempDir;

inline void write_text(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's last-write time in seconds and nanoseconds since 1970 (a link is not followed).
inline bool set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    return ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

inline timespec mtime_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mtim;
}

// Every member present, minus-infinity true peak, absent optional values, key and tempo
// sections, and a 1,200-point waveform.
inline AnalysisResult full_reading() {
    AnalysisResult r;
    r.duration = 241.37;
    r.sampleRate = 44100.0;
    r.channelCount = 2;
    r.tempo = TempoReading{128.0, {ConfidenceLevel::high, 11, 12}, 64.0, TempoRelation::halfTime, 0.372};
    r.tempoSections = {{0.0, 120.5, 127.98}, {120.5, 241.37, 132.01}};
    KeyReading key;
    key.key = {9, KeyMode::minor};
    key.confidence = {ConfidenceLevel::medium, 7, 10};
    key.alternative = std::nullopt;
    key.sections = {{0.0, 100.25, {9, KeyMode::minor}}, {100.25, 241.37, {0, KeyMode::major}}};
    r.key = key;
    r.tuningCents = -13.7;
    r.loudness = -9.8;
    r.truePeak = -std::numeric_limits<double>::infinity();
    LoudnessProfile profile;
    profile.integrated = -9.8;
    profile.rangeLow = -14.2;
    profile.rangeHigh = std::nullopt;
    profile.momentaryMax = -5.1;
    profile.shortTermMax = -6.3;
    profile.shortTerm = {-70.0f, -12.4f, -9.9f, 0.1f};
    r.loudnessProfile = profile;
    r.signal = SignalReport{-0.3, 4, 0.012, 1.5, std::nullopt};
    r.format = SourceFormat{"WAV", 24, false, true};
    for (int i = 0; i < 1200; ++i) {
        const float x = static_cast<float>(0.5 + 0.5 * std::sin(i * 0.05));
        r.waveform.peaks.push_back(x);
        r.waveform.rms.push_back(x * 0.7f);
    }
    r.analysisTime = 1.234;
    return r;
}

}  // namespace kestrune::test
