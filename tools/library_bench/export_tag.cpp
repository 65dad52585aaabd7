// --export-tag N: the whole-list commands of a list of N rows (200,000) whose readings are cached,
// as the window drives the UI thread: the real App through its event handler and frame driver, and
// every effect through the real executor (its threads answer through an event queue, as the
// window's). Each step (an event with the effects it queued, or a frame) is timed by the UI thread's
// own processor time and by the clock; between frames the loop sleeps 2 ms, as a window waits for
// its next frame. Per command it prints the longest step, what it was, and the time until the
// command's answer was on screen:
//   Ctrl+A, then Ctrl+Shift+T: Tag Filenames with every row selected, until its plan is shown;
//   Escape: the dialog closed;
//   Ctrl+Shift+E: the CSV export to the Downloads folder (HOME is a folder of the bench's own), until
//   the file is written and the notice says so;
//   the export to a picked path: the save dialog's answer, until the file is written and said;
//   Ctrl+Shift+T again, then Enter: the dialog's Rename over the plan of every row, until the files
//   are renamed on disk, the dialog is closed and the notice says so; then the frames until the
//   saved list that the renames changed is on disk.
// Both files are compared with the export's bytes as the controller makes them directly. The list is
// remembered only for the renames (before them no saved list is written: those saves are measured
// by --saves). After each run the files get their names back, outside the measured steps.
// LIBRARY_BENCH_STEPS set: every step over that many ms of processor time (1 when not a number) is
// printed with what it was.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/export_commands.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "bench_shared.hpp"
#include "engine/cache.hpp"
#include "platform/effects/effect_executor.hpp"

namespace fs = std::filesystem;
using namespace kestrune;

namespace library_bench {

namespace {

double mono_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The executor's host as the window is one: results delivered at once, the threads' answers queued
// for the loop to deliver between frames.
class BenchHost final : public platform::EffectHost {
   public:
    BenchHost(app::App& app, const double& now) : app_(app), now_(now) {}
    app::App* app() override { return &app_; }
    bool deliver(app::UiEvent event) override {
        app::handle_event(app_, std::move(event), now_);
        return true;
    }
    std::function<void(app::UiEvent)> event_sink() override {
        return [queue = queue_](app::UiEvent event) {
            std::lock_guard lock(queue->mutex);
            queue->events.push_back(std::move(event));
        };
    }
    void run_window_effect(app::Effect) override {}
    void request_close() override {}
    platform::UpdaterHandle* updater() override { return nullptr; }
    bool set_clipboard_text(const std::string&) override { return true; }
    std::optional<std::string> clipboard_text() override { return std::nullopt; }
    void flash() override {}

    std::optional<app::UiEvent> next_event() {
        std::lock_guard lock(queue_->mutex);
        if (queue_->events.empty()) return std::nullopt;
        app::UiEvent event = std::move(queue_->events.front());
        queue_->events.pop_front();
        return event;
    }

   private:
    struct Queue {
        std::mutex mutex;
        std::deque<app::UiEvent> events;
    };
    app::App& app_;
    const double& now_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

// The longest step of one command and the time until its answer.
struct Phase {
    double longest_cpu_ms = 0, longest_ms = 0, answer_ms = 0;
    std::string longest_what;
};

class Driver {
   public:
    Driver(app::App& app) : app_(app), host_(app, now_) {}

    // One step: the work, then the effects it queued, carried out as the window drains them.
    template <class Work>
    void step(Phase& phase, const char* what, Work&& work) {
        const double at = mono_s(), cpu_at = thread_cpu_s();
        now_ = at - t0_;
        work();
        for (std::vector<app::Effect> effects; !(effects = std::exchange(app_.effects, {})).empty();)
            for (app::Effect& effect : effects) platform::execute_effect(executor_, host_, std::move(effect));
        const double cpu_ms = (thread_cpu_s() - cpu_at) * 1000, ms = (mono_s() - at) * 1000;
        if (cpu_ms > phase.longest_cpu_ms) {
            phase.longest_cpu_ms = cpu_ms;
            phase.longest_what = what;
        }
        phase.longest_ms = std::max(phase.longest_ms, ms);
        if (const char* steps = std::getenv("LIBRARY_BENCH_STEPS"); steps != nullptr) {
            const double over = std::strtod(steps, nullptr);
            if (cpu_ms > (over > 0 ? over : 1.0))
                std::fprintf(stderr, "  %s: %.1f ms of processor time, %.1f ms\n", what, cpu_ms, ms);
        }
    }
    void event(Phase& phase, const char* what, app::UiEvent e) {
        step(phase, what, [&] { app::handle_event(app_, std::move(e), now_); });
    }
    void key(Phase& phase, const char* what, bool ctrl, bool shift, app::KeyClass key) {
        event(phase, what, app::event::KeyDown{ctrl, shift, false, key});
    }
    void frame(Phase& phase) {
        step(phase, "frame", [&] { app::run_frame(app_, metrics_, now_); });
    }
    // One gap between frames: the threads' answers, a wake-up, then the frame.
    void gap(Phase& phase) {
        ::usleep(2000);
        while (auto e = host_.next_event()) event(phase, "an answer", std::move(*e));
        event(phase, "wake-up", app::event::Wake{});
        frame(phase);
    }
    // Gaps until `done` (at most 600 s), then the answer's time and five frames more.
    template <class Done>
    bool until(Phase& phase, double started, Done&& done) {
        const double limit = mono_s() + 600;
        while (!done() && mono_s() < limit) gap(phase);
        phase.answer_ms = (mono_s() - started) * 1000;
        for (int i = 0; i < 5; ++i) gap(phase);
        return done();
    }

   private:
    app::App& app_;
    double now_ = 0;
    const double t0_ = mono_s();
    const app::WindowMetrics metrics_{1280, 800, false, true};
    platform::EffectExecutor executor_;
    BenchHost host_;
};

struct Run {
    Phase select_all, tag, close, downloads, picked, rename, rename_saved;
    bool downloads_same = false, picked_same = false, renamed_on_disk = false;
    std::size_t planned = 0, renamed = 0;
};

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool notice_starts(const app::App& app, const char* text) {
    return app.notice && app.notice->rfind(text, 0) == 0;
}

std::optional<Run> failed(const app::App& app, const char* what) {
    std::fprintf(stderr, "%s did not come to its end; the notice: %s\n", what,
                 app.notice ? app.notice->c_str() : "none");
    return std::nullopt;
}

std::optional<Run> run_once(const std::vector<fs::path>& files, const fs::path& root) {
    const fs::path downloads = root / "home" / "Downloads";
    // A data folder of its own: the list the last run's renames saved would be read back into this
    // one's rows, which the bench lists itself.
    std::error_code gone;
    fs::remove_all(root / "data", gone);
    std::optional<app::AppConfig> config = made_config(root / "data");
    if (!config) return std::nullopt;
    app::App app = app::create_app_state(std::move(*config));
    app.effects.clear();
    app.prefs.remembersFiles = false;
    app.library.rows.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Each with a token in the program's own form, as a remembered list's rows have: the saves
        // after the renames ask for none.
        char token[80];
        std::snprintf(token, sizeof token, "/|%016llx|%016llx%016llx", 0x803ULL,
                      static_cast<unsigned long long>(1000 + i), static_cast<unsigned long long>(i * 7919));
        append_row(app.library, files[i],
                   FileState::analysed(made_reading(static_cast<int>(i)), file_stamp(files[i])), 100,
                   std::string(token));
    }
    ++app.library.rows_version;
    select_only(app.library, app.library.rows.front().id);

    Run run;
    Driver d(app);
    Phase warm;
    d.key(warm, "Ctrl+2", true, false, app::KeyClass::character(U'2'));
    for (int i = 0; i < 3; ++i) d.gap(warm);

    d.key(run.select_all, "Ctrl+A", true, false, app::KeyClass::character(U'a'));
    for (int i = 0; i < 3; ++i) d.gap(run.select_all);

    const auto tagging = [&app]() -> const app::TagFilenamesDialog* {
        return app.dialog ? std::get_if<app::TagFilenamesDialog>(&*app.dialog) : nullptr;
    };
    double started = mono_s();
    d.key(run.tag, "Ctrl+Shift+T", true, true, app::KeyClass::character(U't'));
    if (!d.until(run.tag, started, [&] {
            return tagging() != nullptr && tagging()->work == app::TagFilenamesDialog::Work::none;
        }))
        return failed(app, "Tag Filenames");
    run.planned = tagging()->plan.size();
    started = mono_s();
    d.key(run.close, "Escape", false, false, app::KeyClass::of(app::KeyClass::Kind::Escape));
    d.until(run.close, started, [&] { return !app.dialog; });

    const fs::path saved = downloads / app::kExportFileName;
    fs::remove(saved);
    app.notice.reset();
    started = mono_s();
    d.key(run.downloads, "Ctrl+Shift+E", true, true, app::KeyClass::character(U'e'));
    if (!d.until(run.downloads, started,
                 [&] { return notice_starts(app, "Saved ") || notice_starts(app, "Couldn\u2019t"); }))
        return failed(app, "The export to Downloads");

    const fs::path picked = root / "picked.csv";
    fs::remove(picked);
    app.notice.reset();
    started = mono_s();
    // What the save dialog's answer delivers.
    d.event(run.picked, "the picked path", app::event::ExportPathPicked{picked});
    if (!d.until(run.picked, started,
                 [&] { return notice_starts(app, "Exported ") || notice_starts(app, "Couldn\u2019t"); }))
        return failed(app, "The export to a picked path");

    const std::string want = app::export_csv_text(app);
    run.downloads_same = read_bytes(saved) == want;
    run.picked_same = read_bytes(picked) == want;
    fs::remove(saved);
    fs::remove(picked);

    // The renames change the list, and a remembered list is saved a second later by the frame.
    app.prefs.remembersFiles = true;
    Phase again;
    started = mono_s();
    d.key(again, "Ctrl+Shift+T", true, true, app::KeyClass::character(U't'));
    if (!d.until(again, started, [&] {
            return tagging() != nullptr && tagging()->work == app::TagFilenamesDialog::Work::none;
        }))
        return failed(app, "Tag Filenames again");
    app.notice.reset();
    started = mono_s();
    d.key(run.rename, "Enter (Rename)", false, false, app::KeyClass::of(app::KeyClass::Kind::Enter));
    if (!d.until(run.rename, started, [&] { return !app.dialog && notice_starts(app, "Renamed "); }))
        return failed(app, "Rename");
    started = mono_s();
    if (!d.until(run.rename_saved, started,
                 [&] { return !app.library_save_at && !app.library.dirty && app.library.list_on_disk; }))
        return failed(app, "The saved list after the renames");
    const auto* record = app.undo.empty() ? nullptr : std::get_if<app::RenamedFiles>(&app.undo.back());
    if (record != nullptr) {
        run.renamed = record->renames.size();
        run.renamed_on_disk = true;
        for (const RenameEntry& e : record->renames) {
            std::error_code ec;
            run.renamed_on_disk = run.renamed_on_disk && fs::exists(e.after, ec) && !fs::exists(e.before, ec);
            // The next run starts from the names the files were made with.
            fs::rename(e.after, e.before, ec);
        }
    }
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int export_tag_bench(long count, long runs) {
    // In memory where it can be: 200,000 files made and deleted on a shared disk take minutes.
    char shm[] = "/dev/shm/library-bench-export-XXXXXX";
    char tmp[] = "/tmp/library-bench-export-XXXXXX";
    char* tmpl = ::mkdtemp(shm) != nullptr ? shm : ::mkdtemp(tmp);
    if (tmpl == nullptr) return 1;
    const fs::path root = tmpl;
    // The Downloads folder of a home of the bench's own.
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(root / "home" / "Downloads");
    std::printf("making %ld files in %s ...\n", count, root.c_str());
    std::fflush(stdout);
    std::vector<fs::path> files;
    files.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        const fs::path folder = root / "music" / ("crate " + std::to_string(i / 1000));
        if (i % 1000 == 0) fs::create_directories(folder);
        files.push_back(folder / ("track " + std::to_string(i) + ".wav"));
        std::ofstream(files.back(), std::ios::binary) << "RIFF" << i;
    }

    std::vector<Run> done;
    for (long r = 0; r < runs; ++r) {
        if (auto run = run_once(files, root)) done.push_back(std::move(*run));
    }
    const auto clean = [&root] {
        std::fflush(stdout);
        std::error_code ec;
        fs::remove_all(root, ec);
    };
    if (done.empty()) {
        std::printf("no run came to its end\n");
        clean();
        return 1;
    }
    const auto line = [&done](const char* name, Phase Run::*phase) {
        std::vector<double> cpu, wall, answer;
        for (const Run& r : done) {
            cpu.push_back((r.*phase).longest_cpu_ms);
            wall.push_back((r.*phase).longest_ms);
            answer.push_back((r.*phase).answer_ms);
        }
        // What the median run's longest step was.
        std::vector<std::pair<double, std::string>> whats;
        for (const Run& r : done) whats.emplace_back((r.*phase).longest_cpu_ms, (r.*phase).longest_what);
        std::sort(whats.begin(), whats.end());
        std::printf(
            "%-34s longest UI step %8.1f ms of its own processor time (%s), %8.1f ms by the clock; "
            "answer on screen after %8.1f ms\n",
            name, median(cpu), whats[whats.size() / 2].second.c_str(), median(wall), median(answer));
    };
    std::printf(
        "%ld rows with cached readings, median of %zu runs (aim: every step under 50 ms of processor time, "
        "never over 100 ms)\n",
        count, done.size());
    line("Ctrl+A", &Run::select_all);
    line("Tag Filenames, all selected", &Run::tag);
    line("its dialog closed", &Run::close);
    line("CSV export to Downloads", &Run::downloads);
    line("CSV export to a picked path", &Run::picked);
    line("Rename (Enter) over the whole plan", &Run::rename);
    line("then until the saved list is on disk", &Run::rename_saved);
    const Run& last = done.back();
    std::printf("plan rows %zu; the exported files %s the export's bytes; %zu files renamed, %s on disk\n",
                last.planned, last.downloads_same && last.picked_same ? "hold" : "DO NOT hold", last.renamed,
                last.renamed_on_disk ? "all" : "NOT all");
    clean();
    return 0;
}

}  // namespace library_bench
