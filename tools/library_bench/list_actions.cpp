// --actions N: what the window's list actions cost the UI thread at N rows (200,000 by default).
// A list of N files with cached readings (empty files on disk, so that a re-add finds them as they
// were when their readings were made), shown as the table, with the saved list written once and
// its write armed as the program arms it. Then, as the window drives the App (an event with the
// frame that follows it, then wake-ups and frames for as long as the action's aftermath lasts,
// the saved list's write included):
//   Ctrl+A; Delete of 10,000 selected rows (every 20th row); Ctrl+Z of that removal; typing a
//   search word letter by letter, then Escape; a click on the Key, BPM and Name columns' titles in
//   turn; dropping the music folder again.
// Prints for each the UI thread's longest step by its own processor time (CLOCK_THREAD_CPUTIME_ID)
// and by the clock, and what that step was; the median of R runs (--runs R, 1). LIBRARY_BENCH_STEPS
// set: every step over 5 ms of processor time on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "bench_shared.hpp"
#include "model/audio_output.hpp"
#include "model/player_shared.hpp"
#include "model/saved_list.hpp"
#include "platform/start/platform_hooks_linux.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"
#include "ui/widget_id.hpp"

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

double clock_s(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double mono_s() { return clock_s(CLOCK_MONOTONIC); }
double thread_cpu_s() { return clock_s(CLOCK_THREAD_CPUTIME_ID); }

// A reading as the other modes cache it, without its heavy parts (a row keeps none of them).
AnalysisResult listed_reading(long n) {
    AnalysisResult r;
    r.duration = 0.25;
    r.sampleRate = 8000.0;
    r.channelCount = 1;
    r.tempo = TempoReading{120.0 + static_cast<double>(n % 40),
                           {ConfidenceLevel::high, 9, 10},
                           60.0,
                           TempoRelation::halfTime,
                           0.01};
    r.key = KeyReading{{static_cast<int>(n % 12), n % 3 == 0 ? KeyMode::minor : KeyMode::major},
                       {ConfidenceLevel::medium, 5, 8},
                       std::nullopt,
                       {}};
    r.loudness = -20.0 + static_cast<double>(n % 17) / 4;
    r.truePeak = -10.0;
    r.loudnessProfile = LoudnessProfile{-20.0, -21.0, -19.0, -18.0, -19.0, {}};
    r.signal = SignalReport{-10.3, 0, 0.0, 0.0, std::nullopt};
    r.format = SourceFormat{"WAV", 16, false, true};
    r.analysisTime = 0.1;
    return r;
}

// The window's configuration with fixed machine figures, so that runs on two machines plan alike.
std::optional<app::AppConfig> config_for(const fs::path& data) {
    std::optional<app::AppConfig> config = library_bench::made_config(data);
    if (config) {
        config->cpu_count = 8;
        config->memory_gib = 16;
    }
    return config;
}

fs::path track_path(const fs::path& music, long i) {
    return music / ("crate " + std::to_string(i / 1000)) / ("track " + std::to_string(i) + ".wav");
}

struct Longest {
    double cpu_ms = 0, wall_ms = 0;
    std::string what;
    // The longest step that handed no write of the saved list over to its thread: the snapshot that
    // hand-over takes is the saving's own cost, measured apart.
    double unsaved_cpu_ms = 0;
    std::string unsaved_what;
};

// Drives the App as the window does and keeps the longest step.
struct Driver {
    explicit Driver(app::App& driven) : app(driven) {}
    app::App& app;
    app::WindowMetrics metrics{1280, 800, false, true};
    double t0 = mono_s();
    bool verbose = std::getenv("LIBRARY_BENCH_STEPS") != nullptr;
    Longest longest;
    const char* action = "";

    double now() const { return mono_s() - t0; }

    void step(std::string what, const std::function<void()>& work) {
        const std::uint64_t saves = app.library.list_save_asked;
        const double at = mono_s(), cpu_at = thread_cpu_s();
        work();
        const double cpu_ms = (thread_cpu_s() - cpu_at) * 1000, ms = (mono_s() - at) * 1000;
        const bool saved = app.library.list_save_asked != saves;
        if (saved) what += " (the saved list's write handed over)";
        if (!saved && cpu_ms > longest.unsaved_cpu_ms) {
            longest.unsaved_cpu_ms = cpu_ms;
            longest.unsaved_what = what;
        }
        // The window layer carries the effects out; none of them is this bench's business.
        app.effects.clear();
        if (verbose && cpu_ms > 5)
            std::fprintf(stderr, "  %s, %s: %.1f ms of processor time, %.1f ms\n", action, what.c_str(),
                         cpu_ms, ms);
        if (cpu_ms > longest.cpu_ms) {
            longest.cpu_ms = cpu_ms;
            longest.what = what;
        }
        longest.wall_ms = std::max(longest.wall_ms, ms);
    }

    // An event and the frame painted after it, in one frame gap.
    void event(const std::string& what, app::UiEvent e) {
        step(what, [&] {
            app::handle_event(app, std::move(e), now());
            app::run_frame(app, metrics, now());
        });
    }

    // Wake-ups and frames, a frame gap apart, for `seconds` and then for as long as `busy` says.
    void settle(double seconds, const std::function<bool()>& busy = nullptr) {
        const double until = mono_s() + seconds;
        const double limit = mono_s() + 600;
        while ((mono_s() < until || (busy && busy())) && mono_s() < limit) {
            ::usleep(4000);
            event("wake-up and frame", app::UiEvent{app::event::Wake{}});
        }
    }

    Longest take() { return std::exchange(longest, Longest{}); }
};

app::UiEvent key(char32_t c, bool ctrl) {
    return app::UiEvent{app::event::KeyDown{ctrl, false, false, app::KeyClass::character(c)}};
}
app::UiEvent key(app::KeyClass::Kind kind) {
    return app::UiEvent{app::event::KeyDown{false, false, false, app::KeyClass::of(kind)}};
}

// Long enough for the saved list's write (armed 1 s after a change) to start and be taken.
constexpr double kAftermath_s = 1.6;

constexpr const char* kActions[] = {"Ctrl+A",
                                    "Delete of 10,000 rows",
                                    "Ctrl+Z of that removal",
                                    "typing a search word",
                                    "Escape (the search cleared)",
                                    "sort by key",
                                    "sort by BPM",
                                    "sort by name",
                                    "re-add the folder"};
constexpr std::size_t kActionCount = std::size(kActions);

std::optional<std::vector<Longest>> run_actions(const fs::path& root, long files) {
    const fs::path music = root / "music";
    const fs::path data = root / "data";
    fs::remove_all(data);
    std::optional<app::AppConfig> config = config_for(data);
    if (!config) return std::nullopt;
    app::App app = app::create_app_state(std::move(*config));
    app.effects.clear();
    app.library.rows.reserve(static_cast<std::size_t>(files));
    for (long i = 0; i < files; ++i) {
        const fs::path p = track_path(music, i);
        const std::optional<FileStamp> stamp = file_stamp(p);
        char token[80];
        std::snprintf(token, sizeof token, "/|%016llx|%016llx%016llx", 0x803ULL,
                      static_cast<unsigned long long>(1000 + i), static_cast<unsigned long long>(i * 7919));
        append_row(app.library, p, FileState::analysed(listed_reading(i), stamp), 0, std::string(token));
    }
    ++app.library.rows_version;
    select_only(app.library, app.library.rows.front().id);

    Driver drive(app);
    drive.action = "start";
    app::perform_action(app, app::action::ShowWholeList{});
    for (int i = 0; i < 3; ++i) drive.step("frame", [&] { app::run_frame(app, drive.metrics, drive.now()); });
    app::save_list(app, SaveWhy::update_restart);
    wait_for_library_save(app.library);
    drive.settle(0.3);
    drive.take();

    std::vector<Longest> out;
    drive.action = kActions[out.size()];
    drive.event("Ctrl+A", key(U'a', true));
    drive.settle(kAftermath_s);
    out.push_back(drive.take());

    // 10,000 rows spread over the list, as Ctrl+clicks would select them.
    std::vector<std::uint64_t> chosen;
    const std::size_t every = std::max<std::size_t>(1, app.library.rows.size() / 10000);
    for (std::size_t i = 0; i < app.library.rows.size() && chosen.size() < 10000; i += every)
        chosen.push_back(app.library.rows[i].id);
    set_selection(app.library, chosen);
    select_only(app.library, chosen.front());
    set_selection(app.library, chosen);
    app::arm_library_save(app);
    drive.settle(kAftermath_s);
    drive.take();
    drive.action = kActions[out.size()];
    drive.event("Delete", key(app::KeyClass::Kind::Delete));
    drive.settle(kAftermath_s);
    out.push_back(drive.take());
    const std::size_t after_removal = app.library.rows.size();

    drive.action = kActions[out.size()];
    drive.event("Ctrl+Z", key(U'z', true));
    drive.settle(kAftermath_s, [&] { return app.library.rows.size() == after_removal; });
    out.push_back(drive.take());
    if (app.library.rows.size() != static_cast<std::size_t>(files)) {
        std::fprintf(stderr, "Ctrl+Z left %zu rows of %ld\n", app.library.rows.size(), files);
        return std::nullopt;
    }

    drive.action = kActions[out.size()];
    for (const char letter : std::string("track 19")) {
        drive.event(std::string("typing '") + letter + "'",
                    app::UiEvent{app::event::TextInput{std::string(1, letter)}});
        drive.settle(0.1);
    }
    drive.settle(kAftermath_s);
    out.push_back(drive.take());
    drive.action = kActions[out.size()];
    drive.event("Escape", key(app::KeyClass::Kind::Escape));
    drive.settle(kAftermath_s);
    out.push_back(drive.take());

    // A click on a column's title, as the pointer makes it.
    const auto sort_by = [&](TableColumn column) {
        drive.action = kActions[out.size()];
        const auto title =
            std::find_if(app.hit_regions.begin(), app.hit_regions.end(), [column](const ui::HitRegion& r) {
                return r.id ==
                       ui::WidgetId::with_sub(ui::WidgetKind::SortColumn, static_cast<std::uint8_t>(column));
            });
        if (title == app.hit_regions.end()) {
            std::fprintf(stderr, "no title drawn: %s\n", drive.action);
            return false;
        }
        const float x = title->rect.x + title->rect.w / 2, y = title->rect.y + title->rect.h / 2;
        drive.event("pointer over the title", app::UiEvent{app::event::PointerMoved{x, y}});
        drive.event("press", app::UiEvent{app::event::ButtonDown{app::PointerButton::Left, false, false,
                                                                 false, x, y}});
        drive.event("release (the click)",
                    app::UiEvent{app::event::ButtonUp{app::PointerButton::Left, false, false, false, x, y}});
        drive.settle(kAftermath_s);
        out.push_back(drive.take());
        if (!app.table_sort || app.table_sort->column != column) {
            std::fprintf(stderr, "the click did not sort: %s\n", drive.action);
            return false;
        }
        return true;
    };
    if (!sort_by(TableColumn::Key) || !sort_by(TableColumn::Bpm) || !sort_by(TableColumn::Name))
        return std::nullopt;

    drive.action = kActions[out.size()];
    drive.event("drop", app::UiEvent{app::event::FilesDropped{{music}}});
    drive.settle(kAftermath_s, [&] { return !app.library.scans_running.empty(); });
    out.push_back(drive.take());
    wait_for_library_save(app.library);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int list_actions_bench(long files, long runs) {
    char tmpl[] = "/tmp/library-bench-actions-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    std::printf("making %ld empty files in %s ...\n", files, root.c_str());
    std::fflush(stdout);
    for (long i = 0; i < files; ++i) {
        const fs::path p = track_path(root / "music", i);
        if (i % 1000 == 0) fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary);
    }
    std::vector<std::vector<Longest>> all;
    for (long r = 0; r < runs; ++r) {
        std::optional<std::vector<Longest>> one = run_actions(root, files);
        if (!one) return 1;
        all.push_back(std::move(*one));
    }
    std::printf(
        "%ld rows with cached readings, the table shown (median of %ld runs): the UI thread's longest step\n",
        files, runs);
    for (std::size_t a = 0; a < kActionCount; ++a) {
        std::vector<double> cpu, wall;
        for (const auto& run : all) {
            cpu.push_back(run[a].cpu_ms);
            wall.push_back(run[a].wall_ms);
        }
        std::vector<double> unsaved;
        for (const auto& run : all) unsaved.push_back(run[a].unsaved_cpu_ms);
        std::printf(
            "  %-28s %8.1f ms of its own processor time, %8.1f ms by the clock (the last run's: %s); "
            "apart from the saved list's hand-over %.1f ms (%s)\n",
            kActions[a], median(cpu), median(wall), all.back()[a].what.c_str(), median(unsaved),
            all.back()[a].unsaved_what.c_str());
    }
    std::printf("  aim: at most 50 ms, never over 100 ms\n");
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
