// The start of a long saved list, measured beside an empty start. Makes a list of N short WAV
// files in nested folders with their readings already cached (and their file-identity tokens, as
// the program saves them), then starts the program's application state in a fresh process for each
// run and prints, as the median of the runs: the time from exec to the first frame, to every row
// filled (no row waiting or analysing), the memory held at the first frame and at the end, and the
// files analysed again (cache entries written during the run).
//   --files N    files in the list (10000)
//   --missing K  of them deleted before the runs (0): they are searched for through their tokens
//   --slow MS    the files on a file system that delays each operation by MS ms; needs fusermount
//                and the Python fusepy module, and is skipped with a message without them
//   --runs R     runs of each start (3)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/data_folder.hpp"
#include "base/threads.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "engine/cache.hpp"
#include "model/audio_output.hpp"
#include "model/player_shared.hpp"
#include "model/saved_list.hpp"
#include "platform/start/file_token_search.hpp"
#include "platform/start/platform_hooks_linux.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::platform;

namespace {

double mono_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double rss_mb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
    }
    return 0;
}

// A 0.25 s mono 16-bit WAV of a quiet tone, told apart by its pitch so that no two files are alike.
std::string wav_bytes(int n) {
    const int rate = 8000, frames = rate / 4;
    std::string pcm;
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * (200 + n % 500) * i / rate));
        pcm.push_back(static_cast<char>(v & 0xff));
        pcm.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    auto u32 = [](std::uint32_t x) { return std::string{char(x), char(x >> 8), char(x >> 16), char(x >> 24)}; };
    auto u16 = [](std::uint16_t x) { return std::string{char(x), char(x >> 8)}; };
    return "RIFF" + u32(static_cast<std::uint32_t>(36 + pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
           u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" + u32(static_cast<std::uint32_t>(pcm.size())) + pcm;
}

AnalysisResult cached_reading(int n) {
    AnalysisResult r;
    r.duration = 0.25;
    r.sampleRate = 8000.0;
    r.channelCount = 1;
    r.tempo = TempoReading{120.0 + n % 40, {ConfidenceLevel::high, 9, 10}, 60.0, TempoRelation::halfTime, 0.01};
    r.key = KeyReading{{n % 12, KeyMode::major}, {ConfidenceLevel::medium, 5, 8}, std::nullopt, {}};
    r.loudness = -20.0;
    r.truePeak = -10.0;
    r.loudnessProfile = LoudnessProfile{-20.0, -21.0, -19.0, -18.0, -19.0, {-20.0f}};
    r.signal = SignalReport{-10.3, 0, 0.0, 0.0, std::nullopt};
    r.format = SourceFormat{"WAV", 16, false, true};
    for (int i = 0; i < 1200; ++i) {
        r.waveform.peaks.push_back(0.1f);
        r.waveform.rms.push_back(0.07f);
    }
    r.analysisTime = 0.1;
    return r;
}

struct Figures {
    double first_frame_ms = 0, filled_ms = 0, mb_first = 0, mb_end = 0, mb_settled = 0;
    long reanalysed = 0;
};

// ---- The child: one start of the application state ----

int child(const fs::path& data, double exec_at, const fs::path& report) {
    install_platform_hooks();
    auto measurer = render::create_text_measurer();
    if (!measurer.ok()) return 3;
    app::AppConfig config;
    config.data_folder = data;
    config.app_version = "0";
    config.build_number = "0";
    config.ui_waker = [] {};
    config.player_shared = make_player_shared();
    config.audio_output = std::make_unique<NullAudioOutput>();
    config.text_measure = std::make_shared<render::TextMeasurer>(std::move(measurer.value()));
    const MachineFigures machine = read_machine_figures();
    config.cpu_count = machine.cpu_count;
    config.memory_gib = machine.ram_gib;
    config.window_size = {1280, 800};
    config.palette = ui::build_palette(false);
    const double before_state = mono_s();
    std::optional<app::App> app(std::in_place, app::create_app_state(std::move(config)));
    const double state_built = mono_s();
    app->effects.clear();
    const app::WindowMetrics metrics{1280, 800, false, true};
    double now = 0;
    app::run_frame(*app, metrics, now);
    Figures f;
    f.first_frame_ms = (mono_s() - exec_at) * 1000;
    if (std::getenv("LIBRARY_BENCH_STEPS") != nullptr) {
        std::fprintf(stderr, "exec to state %.1f ms, state %.1f ms, first frame %.1f ms\n",
                     (before_state - exec_at) * 1000, (state_built - before_state) * 1000,
                     (mono_s() - state_built) * 1000);
    }
    f.mb_first = rss_mb("VmRSS:");
    const double limit = mono_s() + 900;
    // Rows waiting for the restore show as queued; the list itself arrives after the first frame.
    auto waiting = [&app] {
        return app->library.list_loading || std::any_of(app->library.rows.begin(), app->library.rows.end(), [](const LibraryFile& r) {
            return r.state.is(FileStateKind::Queued) || r.state.is(FileStateKind::Analysing);
        });
    };
    while (waiting() && mono_s() < limit) {
        ::usleep(2000);
        app::handle_event(*app, app::UiEvent{app::event::Wake{}}, now += 0.002);
    }
    app::run_frame(*app, metrics, now);
    f.filled_ms = (mono_s() - exec_at) * 1000;
    f.mb_end = rss_mb("VmRSS:");
    // What stays held once the start's background work (pruning, giving memory back) is over.
    for (int i = 0; i < 500; ++i) {
        ::usleep(2000);
        app::handle_event(*app, app::UiEvent{app::event::Wake{}}, now += 0.002);
    }
    f.mb_settled = rss_mb("VmRSS:");
    std::ofstream(report) << f.first_frame_ms << ' ' << f.filled_ms << ' ' << f.mb_first << ' ' << f.mb_end << ' '
                          << f.mb_settled << '\n';
    std::fflush(nullptr);
    ::_exit(0);  // as the program ends: no thread is joined
}

// ---- The parent ----

std::optional<Figures> run_once(const char* self, const fs::path& data, const fs::path& cache) {
    const fs::path report = data.parent_path() / "report.txt";
    fs::remove(report);
    const auto started = fs::file_time_type::clock::now();
    const std::string at = std::to_string(mono_s());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self, self, "--child", data.c_str(), at.c_str(), report.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(report);
    Figures f;
    if (!(in >> f.first_frame_ms >> f.filled_ms >> f.mb_first >> f.mb_end >> f.mb_settled)) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator it(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".json" && it->last_write_time(ec) >= started) ++f.reanalysed;
    }
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void print_start(const char* name, const std::vector<Figures>& runs) {
    auto pick = [&runs](auto field) {
        std::vector<double> v;
        for (const Figures& f : runs) v.push_back(field(f));
        return median(v);
    };
    std::printf("%-22s first frame %8.1f ms   all rows filled %9.1f ms   memory %6.1f MB at first frame, "
                "%6.1f MB at the end, %6.1f MB 1 s later   analysed again %6.0f\n",
                name, pick([](const Figures& f) { return f.first_frame_ms; }),
                pick([](const Figures& f) { return f.filled_ms; }), pick([](const Figures& f) { return f.mb_first; }),
                pick([](const Figures& f) { return f.mb_end; }), pick([](const Figures& f) { return f.mb_settled; }),
                pick([](const Figures& f) { return static_cast<double>(f.reanalysed); }));
}

bool on_path(const char* name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string all = path;
    std::size_t start = 0;
    while (start <= all.size()) {
        const std::size_t end = std::min(all.find(':', start), all.size());
        if (::access((all.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], std::strtod(argv[3], nullptr), argv[4]);
    long files = 10000, missing = 0, slow_ms = 0, runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (arg == "--files") files = value;
        else if (arg == "--missing") missing = value;
        else if (arg == "--slow") slow_ms = value;
        else if (arg == "--runs") runs = value;
        else {
            std::fprintf(stderr, "library_bench [--files N] [--missing K] [--slow MS] [--runs R]\n");
            return 2;
        }
    }
    if (slow_ms > 0) {
        if (!on_path("fusermount") && !on_path("fusermount3")) {
            std::printf("--slow %ld: fusermount is not installed, so no delaying file system can be mounted; "
                        "skipped\n", slow_ms);
            return 0;
        }
        std::printf("--slow %ld: a delaying file system is not built into this bench yet; skipped\n", slow_ms);
        return 0;
    }

    char tmpl[] = "/tmp/library-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    const fs::path data = root / "full/data";
    const fs::path cache = cache_dir(data);
    const TempoRange range = tempo_bounds(Prefs{}.tempoRange);
    std::printf("making %ld files with cached readings in %s ...\n", files, root.c_str());
    std::fflush(stdout);
    install_platform_hooks();
    SavedLibrary saved;
    for (long i = 0; i < files; ++i) {
        const fs::path p = root / "music" / ("crate" + std::to_string(i / 1000)) /
                           ("set" + std::to_string(i / 100 % 10)) / ("track " + std::to_string(i) + ".wav");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << wav_bytes(static_cast<int>(i));
        write_cache_entry(cache, reading_entry(cached_reading(static_cast<int>(i))), file_stamp(p).value(), range);
        saved.files.push_back({p.native(), make_file_bookmark(p), 1.0, i == 0});
    }
    std::ofstream(library_path(data)) << saved_library_to_json(saved);
    for (long i = 0; i < missing && i < files; ++i) fs::remove(saved.files[static_cast<std::size_t>(i * files / missing)].path);
    const fs::path empty = root / "empty/data";
    fs::create_directories(empty);

    std::vector<Figures> empty_runs, full_runs;
    for (long r = 0; r < runs; ++r) {
        if (auto f = run_once(argv[0], empty, cache_dir(empty))) empty_runs.push_back(*f);
        if (auto f = run_once(argv[0], data, cache)) full_runs.push_back(*f);
    }
    std::printf("median of %ld runs; %ld files, %ld of them deleted\n", runs, files, missing);
    print_start("empty start", empty_runs);
    const std::string name = std::to_string(files) + " files";
    print_start(name.c_str(), full_runs);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
