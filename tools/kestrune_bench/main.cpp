// Analyses every audio and video file under the given files and folders through the analysis
// worker pool (the same workers and cache writes the program uses, no cache reads) and prints one
// JSON line per file and a summary line. It measures the engine on a music folder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/analysis_workers.hpp"
#include "engine/decode.hpp"
#include "base/natural_order.hpp"
#include "engine/readings_json.hpp"
#include "base/threads.hpp"
#include "platform/start/platform_hooks_linux.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::platform;
using Clock = std::chrono::steady_clock;

namespace {

void usage() {
    std::fputs("Usage: kestrune-bench [--workers N] [--cache DIR] PATH...\n"
               "Analyses every audio file under PATH through the analysis workers and prints one JSON\n"
               "line per file, then a summary line. Cache entries go to a temporary folder unless\n"
               "--cache DIR is given.\n",
               stderr);
}

// Files found while walking a folder are kept only when their lowercased extension is an audio or
// video one.
bool accepted(const fs::path& p) {
    const auto ext = lowercase_extension(p);
    return ext && (is_audio_extension(*ext) || is_video_extension(*ext));
}

// Appends one root's files; the whole walk for a folder is sorted in natural order before the next
// root is added, so roots keep their command-line order.
void collect(const fs::path& root, std::vector<fs::path>& out) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
        std::vector<fs::path> found;
        // An error from opening or advancing the iterator ends the walk, keeping the files found
        // up to then; folders denied by permissions are skipped.
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            // A separate error code means a failed type check drops only that entry instead of
            // ending the walk.
            if (it->is_regular_file(type_ec) && accepted(it->path())) found.push_back(it->path());
        }
        std::stable_sort(found.begin(), found.end(), compare_paths_natural);
        out.insert(out.end(), found.begin(), found.end());
    } else {
        out.push_back(root);  // a named file is analysed whatever its extension
    }
}

}  // namespace

int main(int argc, char** argv) {
    install_platform_hooks();  // the same second decoder and worker priority as the program
    // A --workers value that is not a number parses as 0, which leads to the usage text and exit
    // code 2.
    std::uint32_t workers = analysis_worker_count(read_machine_figures());
    std::optional<fs::path> cache_arg;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--workers" && i + 1 < argc) {
            workers = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--cache" && i + 1 < argc) {
            cache_arg = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else {
            // Any other argument, an unknown option or a trailing --workers or --cache included,
            // is taken as a path.
            collect(arg, files);
        }
    }
    if (files.empty() || workers == 0) {
        usage();
        return 2;
    }

    fs::path cache_dir;
    bool temporary_cache = false;
    if (cache_arg) {
        cache_dir = *cache_arg;
    } else {
        char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("kestrune-bench: temporary cache folder");
            return 1;
        }
        cache_dir = tmpl;
        temporary_cache = true;
    }

    // A job's time runs from the moment a worker takes it (its stamp is the first step).
    std::mutex started_lock;
    std::map<std::uint64_t, Clock::time_point> started;
    std::map<std::string, std::uint64_t> id_of_path;
    // A path named twice keeps its first id here, so both of its jobs record their start in the
    // same slot.
    for (std::uint64_t id = 0; id < files.size(); ++id) id_of_path.emplace(files[id].native(), id);

    WorkerSteps steps = default_worker_steps();
    auto real_stamp = steps.stamp;
    // Workers call stamp on their own threads, hence the lock around the shared map; real_stamp is
    // captured by value so the original step still runs.
    steps.stamp = [&, real_stamp](const fs::path& p) {
        {
            std::lock_guard lock(started_lock);
            started[id_of_path[p.native()]] = Clock::now();
        }
        return real_stamp(p);
    };

    auto jobs = std::make_shared<SharedJobReceiver>();
    auto [job_tx, job_rx] = make_channel<AnalysisJob>();
    jobs->receiver = std::move(job_rx);
    auto [result_tx, result_rx] = make_channel<LibraryMessage>();
    const auto wall_start = Clock::now();
    start_analysis_workers(workers, jobs, result_tx, cache_dir, nullptr, steps);
    result_tx = Sender<LibraryMessage>();
    for (std::uint64_t id = 0; id < files.size(); ++id) {
        // Each file's index is passed in both id slots; answers carry it back as file_id, which
        // indexes files and started.
        job_tx.send(AnalysisJob{files[id], std::make_shared<std::atomic<bool>>(false), id, id, {60.0, 200.0}});
    }
    job_tx = Sender<AnalysisJob>();

    double audio_seconds = 0.0;
    std::size_t answered = 0;
    // Stops once every file has answered or recv returns nothing; messages that are neither
    // Analysed nor Failed do not count.
    while (answered < files.size()) {
        auto message = result_rx.recv();
        if (!message) break;
        // Only the workers send on this channel: each message is an Analysed or a Failed answer.
        const auto* analysed = std::get_if<Analysed>(&*message);
        const auto* failed = std::get_if<Failed>(&*message);
        if (analysed == nullptr && failed == nullptr) continue;
        ++answered;
        const std::uint64_t id = analysed != nullptr ? analysed->file_id : failed->file_id;
        double seconds = 0.0;
        {
            std::lock_guard lock(started_lock);
            // Measured when main receives the answer, so the time also includes the wait in the
            // result channel.
            seconds = std::chrono::duration<double>(Clock::now() - started[id]).count();
        }
        std::string line = "{\"path\": ";
        append_json_string(line, utf8_lossy(files[id].native()));
        line += ", \"seconds\": ";
        // Rounded to milliseconds, for example 1.23456 s prints as 1.235.
        append_json_f64(line, std::round(seconds * 1000.0) / 1000.0);
        if (analysed != nullptr) {
            AnalysisResult stored = analysed->result;
            // The waveform is dropped from the printed copy to keep each line short.
            stored.waveform = {};
            audio_seconds += stored.duration;
            line += ", \"reading\": ";
            serialize_analysis_result(line, stored);
        } else {
            line += ", \"failure\": ";
            append_json_string(line, failure_kind_name(failed->kind));
        }
        line += "}\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();

    std::string summary = "{\"files\": " + std::to_string(answered) + ", \"audioHours\": ";
    append_json_f64(summary, std::round(audio_seconds / 3600.0 * 1000.0) / 1000.0);
    summary += ", \"wallSeconds\": ";
    append_json_f64(summary, std::round(wall * 1000.0) / 1000.0);
    summary += ", \"filesPerSecond\": ";
    // For example, 3,600 s of audio in 120 s of wall time gives 0.25 files per second per file
    // count and a real-time factor of 30.0.
    append_json_f64(summary, std::round(answered / wall * 100.0) / 100.0);
    summary += ", \"realTimeFactor\": ";
    append_json_f64(summary, std::round(audio_seconds / wall * 10.0) / 10.0);
    summary += ", \"workers\": " + std::to_string(workers) + "}\n";
    std::fputs(summary.c_str(), stdout);

    // Only a cache folder this run created is removed; a folder given with --cache keeps its
    // entries.
    if (temporary_cache) {
        std::error_code ec;
        fs::remove_all(cache_dir, ec);
    }
    return 0;
}
