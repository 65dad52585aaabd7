// Decodes and analyses synthesised 1-hour and 2-hour stereo 44.1 kHz FLAC files the way one
// analysis worker does (decode_file, then analyze) and prints, for each, the wall time and peak
// resident memory beside `ffmpeg -threads 1 -i F -f null -` on the same file, the size of the
// decoded samples, and where the time went (decoding, the analyzer's preparation, the slowest
// stage). With --four it also runs four such workers at once on four one-hour files and prints
// their peak memory together. Every run is a child process of its own, so each peak is its own.
// Needs the ffmpeg command line to make the files and for the comparison. On a loaded machine the
// times say more about the load than about the program: the tool prints the load average with them.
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

#include "engine/analyzer.hpp"
#include "engine/decode.hpp"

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

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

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

// The process's peak resident memory so far, in MiB.
double peak_so_far_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0.0;
}

// One worker's job on one file, with the time of each step, as one line of text.
std::string analyse_one(const fs::path& path) {
    const auto t0 = Clock::now();
    const double cpu0 = thread_cpu_seconds();
    auto decoded = kestrune::decode_file(path);
    if (!decoded) return {};
    const double decode_s = seconds_since(t0);
    const double decode_cpu_s = thread_cpu_seconds() - cpu0;
    const double decode_peak = peak_so_far_mib();
    const auto& audio = decoded.value();
    const std::size_t frames = audio.channels.empty() ? 0 : audio.channels[0].size();

    // The program's own stages, each timed.
    kestrune::AnalysisStages stages = kestrune::analysis_stages();
    std::atomic<double> tempo_s{0}, key_s{0}, loudness_s{0}, signal_s{0}, peak_s{0};
    const auto timed = [](auto inner, std::atomic<double>& slot) {
        // The stage's own processor time: on a loaded machine its wall time mostly measures waiting.
        return [inner, &slot](auto&&... args) {
            const double s = thread_cpu_seconds();
            auto out = inner(std::forward<decltype(args)>(args)...);
            slot = thread_cpu_seconds() - s;
            return out;
        };
    };
    stages.tempo = timed(stages.tempo, tempo_s);
    stages.key = timed(stages.key, key_s);
    stages.loudness = timed(stages.loudness, loudness_s);
    stages.signal = timed(stages.signal, signal_s);
    stages.true_peak = timed(stages.true_peak, peak_s);
    const auto t1 = Clock::now();
    const auto result = kestrune::analyze(audio, 60.0, 200.0, stages);
    const double analyse_s = seconds_since(t1);
    // The mono mix, decimation and waveform, which the tempo and key stages wait for: timed once
    // more on their own, after the worker's job is done.
    const auto prep0 = Clock::now();
    (void)kestrune::prepare_signal(audio.channels, audio.sampleRate);
    const double prepare_s = seconds_since(prep0);
    char line[512];
    std::snprintf(line, sizeof line,
                  "%zu %zu %.3f %.3f decoding %.2f s of CPU, peak after decoding %.0f MiB; preparing %.2f s "
                  "(wall); stages (CPU): tempo "
                  "%.2f s, key %.2f s, loudness %.2f s, "
                  "signal %.2f s, true peak %.2f s; %.2f BPM\n",
                  frames, audio.channels.size(), decode_s, analyse_s, decode_cpu_s, decode_peak, prepare_s,
                  tempo_s.load(), key_s.load(), loudness_s.load(), signal_s.load(), peak_s.load(),
                  result.tempo ? result.tempo->bpm : 0.0);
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
        double decode_s = 0, analyse_s = 0;
        char rest[400] = {};
        for (int run = 0; run < runs; ++run) {
            std::string report;
            const ChildRun mine = in_child([&] { return analyse_one(file); }, {}, &report);
            const ChildRun ffmpeg = in_child([] { return std::string(); },
                                             {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i",
                                              file.string(), "-f", "null", "-"},
                                             nullptr);
            if (!mine.ok || !ffmpeg.ok) {
                std::fprintf(stderr, "%d h: a run failed\n", h);
                return 2;
            }
            std::size_t f = 0, c = 0;
            double d = 0, a = 0;
            char r[400] = {};
            std::sscanf(report.c_str(), "%zu %zu %lf %lf %399[^\n]", &f, &c, &d, &a, r);
            if (!ours || d + a < decode_s + analyse_s) {
                ours = mine;
                frames = f;
                channels = c;
                decode_s = d;
                analyse_s = a;
                std::memcpy(rest, r, sizeof rest);
            }
            if (!theirs || ffmpeg.seconds < theirs->seconds) theirs = ffmpeg;
        }
        const double job_s = decode_s + analyse_s;
        const double samples_mib = static_cast<double>(frames * channels * sizeof(float)) / (1024.0 * 1024.0);
        std::printf(
            "%d h, best of %d: ours %.2f s (process CPU %.2f s), %.0f MiB peak | ffmpeg %.2f s (CPU %.2f s), "
            "%.0f MiB | time %.2fx ffmpeg, peak %.2fx the %.0f MiB of samples\n",
            h, runs, job_s, ours->cpu_seconds, ours->peak_mib, theirs->seconds, theirs->cpu_seconds,
            theirs->peak_mib, job_s / theirs->seconds, ours->peak_mib / samples_mib, samples_mib);
        std::printf("      decode %.2f s, analyse %.2f s (%s)\n", decode_s, analyse_s, rest);
    }

    if (four) {
        const fs::path file = dir / "long-1h.flac";
        if (!fs::exists(file) && !synthesise(file, 1)) return 2;
        std::vector<fs::path> copies;
        for (int i = 0; i < 4; ++i) {
            copies.push_back(dir / ("four-" + std::to_string(i) + ".flac"));
            std::error_code ec;
            fs::remove(copies.back(), ec);
            fs::create_hard_link(file, copies.back(), ec);
            if (ec) return 2;
        }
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
        std::printf("four workers, four 1-hour files: %.2f s, %.0f MiB peak together%s\n", all.seconds,
                    all.peak_mib, all.ok ? "" : " (a run failed)");
    }
    std::printf("load average afterwards %s\n", load_average().c_str());
    return 0;
}
