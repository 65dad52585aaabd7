// Decodes and analyses synthesised 1-hour and 2-hour stereo 44.1 kHz FLAC files the way one
// analysis worker does (analyze_file: one pass over the decoder) and prints, for each, the wall time
// and peak resident memory beside `ffmpeg -threads 1 -i F -f null -` on the same file, with the
// aims (time <= 1.2x ffmpeg, peak <= 0.35x the decoded samples), and our decoder's own time with
// its blocks dropped, which tells where the rest goes. With --four it also runs four workers at
// once on four 2-hour files beside four ffmpeg decodes side by side and prints their peak memory
// together (aims: <= 3 GB, <= 1.3x). Every run is a child process of its own, so each peak is its
// own. Needs the ffmpeg command line to make the files and for the comparison. On a loaded machine
// the times say more about the load than about the program: the tool prints the load average.
//
// Each comparison is the best of --runs runs (3 unless told), ours and ffmpeg's taken in turn, because
// on a shared machine single runs vary by a factor of two. "ours" is the worker's job itself, from
// the start of decoding to the readings; the process's start and exit are left out of it.
//
// Usage: long_bench [--hours H]... [--four] [--runs N] [--keep DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/analyze_file.hpp"
#include "engine/decode.hpp"
#include "engine/readings_json.hpp"
#include "common/fingerprint.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ChildRun {
    bool ok = false;
    double seconds = 0.0;
    double cpu_seconds = 0.0;  // user and system time of all its threads: less swayed by load
    double peak_mib = 0.0;
};

// Runs `body` in a child process (or execs `argv` when it is not empty) and measures its wall time
// and peak resident memory. The child's own report, if any, comes back through `report`.
template <class Body>
ChildRun in_child(Body body, const std::vector<std::string>& argv, std::string* report) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (!argv.empty()) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        const std::string text = body();
        [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], text.data(), text.size());
        ::_exit(text.empty() ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return {};
    ChildRun run;
    run.seconds = seconds_since(start);
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    run.cpu_seconds = tv(usage.ru_utime) + tv(usage.ru_stime);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (report) *report = got;
    return run;
}

bool run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return in_child([] { return std::string(); }, argv, nullptr).ok;
}

// Music-like and hard to compress: pink noise per channel over a steady tone, so FLAC works as
// it does on a real mix.
bool synthesise(const fs::path& path, int hours) {
    const std::string d = std::to_string(hours * 3600);
    return run_ffmpeg(
        {"-f", "lavfi", "-i", "anoisesrc=c=pink:r=44100:a=0.3:s=1:d=" + d, "-f", "lavfi", "-i",
         "anoisesrc=c=pink:r=44100:a=0.3:s=2:d=" + d, "-f", "lavfi", "-i", "sine=f=220:r=44100:d=" + d,
         "-filter_complex",
         "[0][2]amix=inputs=2[l];[1][2]amix=inputs=2[r];[l][r]join=inputs=2:channel_layout=stereo", "-c:a",
         "flac", "-sample_fmt", "s16", path.string()});
}

// Takes the decoded blocks and does nothing with them: our decoder's own time.
class NullSink final : public kestrune::media::BlockSink {
   public:
    void start(double, std::size_t, std::optional<std::uint64_t>) override {}
    void block(std::span<const float* const>, std::size_t) override {}
};

// The readings without the time they took, as a 64-bit FNV-1a hash of their cache text: two builds
// whose hashes agree gave the same readings to the bit.
std::uint64_t readings_fingerprint(kestrune::AnalysisResult r) {
    r.analysisTime = 0.0;
    std::string text;
    kestrune::serialize_analysis_result(text, r);
    kestrune::bench::Fingerprint f;
    f.text(text);
    return f.h;
}

// One worker's job on one file (analyze_file, as the workers run it), as one line of text: frames,
// channels, the job's time, then notes.
std::string analyse_one(const fs::path& path) {
    const auto t0 = Clock::now();
    kestrune::FileAnalysisNotes notes;
    auto result = kestrune::analyze_file(path, 60.0, 200.0, nullptr, nullptr, &notes);
    if (!result) return {};
    const double job_s = seconds_since(t0);
    const auto& r = result.value();
    const auto frames = static_cast<std::size_t>(std::llround(r.duration * r.sampleRate));
    std::string lanes;
    for (const double s : notes.stage_cpu_seconds) {
        char one[32];
        std::snprintf(one, sizeof one, "%s%.2f", lanes.empty() ? "" : " ", s);
        lanes += one;
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "%zu %u %.3f stream %.2f s, stage threads' CPU [loudness+report+waveform, decimation, onsets+tuning, true peak...] %s "
                  "s, then tempo and key %.2f s; %s%.2f BPM, readings %016llx\n",
                  frames, r.channelCount, job_s, notes.stream_seconds, lanes.c_str(), notes.tempo_key_seconds,
                  notes.waveform_second_pass ? "second pass for the waveform; " : "", r.tempo ? r.tempo->bpm : 0.0,
                  static_cast<unsigned long long>(readings_fingerprint(r)));
    return line;
}

// Our decoder alone over the file, its blocks dropped: what the job's time cannot go below.
std::string decode_only(const fs::path& path) {
    const auto t0 = Clock::now();
    NullSink sink;
    auto run = kestrune::stream_for_analysis(path, nullptr, sink);
    if (!run) return {};
    char line[64];
    std::snprintf(line, sizeof line, "%.3f\n", seconds_since(t0));
    return line;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> hours;
    bool four = false;
    int runs = 3;
    std::optional<fs::path> keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hours" && i + 1 < argc) {
            hours.push_back(std::atoi(argv[++i]));
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--four") {
            four = true;
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fputs("Usage: long_bench [--hours H]... [--four] [--runs N] [--keep DIR]\n", stderr);
            return 2;
        }
    }
    if (hours.empty()) hours = {1, 2};

    fs::path dir;
    if (keep) {
        dir = *keep;
        fs::create_directories(dir);
    } else {
        std::string pattern = (fs::temp_directory_path() / "kestrune-long-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return 2;
        dir = pattern;
    }
    struct Cleanup {
        fs::path dir;
        bool remove;
        ~Cleanup() {
            std::error_code ec;
            if (remove) fs::remove_all(dir, ec);
        }
    } cleanup{dir, !keep};

    std::printf("stereo 44.1 kHz 16-bit FLAC, one worker; load average %s on %u processors\n",
                load_average().c_str(), std::thread::hardware_concurrency());
    for (const int h : hours) {
        const fs::path file = dir / ("long-" + std::to_string(h) + "h.flac");
        if (!fs::exists(file) && !synthesise(file, h)) {
            std::fprintf(stderr, "ffmpeg could not make the %d-hour file\n", h);
            return 2;
        }
        // The best run of each, the runs taken in turn so that a busy spell weighs on both.
        std::optional<ChildRun> ours, theirs;
        std::size_t frames = 0, channels = 0;
        double job_s = 0, decoder_s = 0;
        char rest[400] = {};
        for (int run = 0; run < runs; ++run) {
            std::string report, decoded;
            const ChildRun mine = in_child([&] { return analyse_one(file); }, {}, &report);
            const ChildRun ffmpeg = in_child([] { return std::string(); },
                                             {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i",
                                              file.string(), "-f", "null", "-"},
                                             nullptr);
            const ChildRun bare = in_child([&] { return decode_only(file); }, {}, &decoded);
            if (!mine.ok || !ffmpeg.ok || !bare.ok) {
                std::fprintf(stderr, "%d h: a run failed\n", h);
                return 2;
            }
            std::size_t f = 0, c = 0;
            double j = 0;
            char r[400] = {};
            std::sscanf(report.c_str(), "%zu %zu %lf %399[^\n]", &f, &c, &j, r);
            if (!ours || j < job_s) {
                ours = mine;
                frames = f;
                channels = c;
                job_s = j;
                std::memcpy(rest, r, sizeof rest);
            }
            const double d = std::strtod(decoded.c_str(), nullptr);
            if (decoder_s == 0 || d < decoder_s) decoder_s = d;
            if (!theirs || ffmpeg.seconds < theirs->seconds) theirs = ffmpeg;
        }
        const double samples_mib = static_cast<double>(frames * channels * sizeof(float)) / (1024.0 * 1024.0);
        const double time_ratio = job_s / theirs->seconds;
        const double peak_ratio = ours->peak_mib / samples_mib;
        std::printf(
            "%d h, best of %d: ours %.2f s (process CPU %.2f s), %.0f MiB peak | ffmpeg %.2f s (CPU %.2f s), "
            "%.0f MiB | time %.2fx ffmpeg (aim <= 1.2: %s), peak %.2fx the %.0f MiB of samples (aim <= 0.35: %s)\n",
            h, runs, job_s, ours->cpu_seconds, ours->peak_mib, theirs->seconds, theirs->cpu_seconds,
            theirs->peak_mib, time_ratio, time_ratio <= 1.2 ? "met" : "missed", peak_ratio, samples_mib,
            peak_ratio <= 0.35 ? "met" : "missed");
        std::printf("      our decoder alone %.2f s (%.2fx ffmpeg); the stages and tempo/key add %.2f s (%s)\n",
                    decoder_s, decoder_s / theirs->seconds, job_s - decoder_s, rest);
    }

    if (four) {
        // Four workers on four 2-hour files, beside four ffmpeg decodes of them side by side.
        const fs::path file = dir / "long-2h.flac";
        if (!fs::exists(file) && !synthesise(file, 2)) return 2;
        std::vector<fs::path> copies;
        for (int i = 0; i < 4; ++i) {
            copies.push_back(dir / ("four-" + std::to_string(i) + ".flac"));
            std::error_code ec;
            fs::remove(copies.back(), ec);
            fs::create_hard_link(file, copies.back(), ec);
            if (ec) return 2;
        }
        std::optional<ChildRun> ours;
        double theirs = 0;
        for (int run = 0; run < runs; ++run) {
            const ChildRun all = in_child(
                [&] {
                    std::vector<std::thread> workers;
                    std::atomic<int> done{0};
                    for (const auto& c : copies)
                        workers.emplace_back([&, c] { done += analyse_one(c).empty() ? 0 : 1; });
                    for (auto& w : workers) w.join();
                    return done == 4 ? std::string("ok") : std::string();
                },
                {}, nullptr);
            if (!all.ok) {
                std::fprintf(stderr, "four workers: a run failed\n");
                return 2;
            }
            const auto t0 = Clock::now();
            std::vector<std::thread> decodes;
            std::atomic<int> decoded{0};
            for (const auto& c : copies) {
                decodes.emplace_back([&, c] {
                    decoded += in_child([] { return std::string(); },
                                        {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", c.string(),
                                         "-f", "null", "-"},
                                        nullptr)
                                   .ok;
                });
            }
            for (auto& d : decodes) d.join();
            const double side_by_side = seconds_since(t0);
            if (decoded != 4) return 2;
            if (!ours || all.seconds < ours->seconds) ours = all;
            if (theirs == 0 || side_by_side < theirs) theirs = side_by_side;
        }
        const double ratio = ours->seconds / theirs;
        std::printf("four workers, four 2-hour files, best of %d: %.2f s, %.0f MiB peak together (aim <= 3 GB: %s) | "
                    "four ffmpeg decodes side by side %.2f s | %.2fx (aim <= 1.3: %s)\n",
                    runs, ours->seconds, ours->peak_mib, ours->peak_mib * 1024 * 1024 <= 3e9 ? "met" : "missed",
                    theirs, ratio, ratio <= 1.3 ? "met" : "missed");
        for (const auto& c : copies) {
            std::error_code ec;
            fs::remove(c, ec);
        }
    }
    std::printf("load average afterwards %s\n", load_average().c_str());
    return 0;
}
