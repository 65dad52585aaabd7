// The start of a long saved list, measured beside an empty start. Makes a list of N short WAV
// files in nested folders with their readings already cached (and their file-identity tokens, as
// the program saves them), then starts the program's application state in a fresh process for each
// run and prints, as the median of the runs: the time from exec to the first frame, to every row
// filled (no row waiting or analysing), the memory held at the first frame and at the end, and the
// files analysed again (cache entries written during the run).
//   --files N    files in the list (10000)
//   --missing K  of them deleted before the runs (0): they are searched for through their tokens
//   --slow MS    the files on a share (a FUSE file system) that delays each operation by MS ms;
//                the list then holds 40 files unless --files says otherwise. Needs /dev/fuse,
//                fusermount and the Python fusepy module, and is skipped with a message without them
//   --add K      once the rows are filled, K more files are dropped as a folder on the share (0),
//                which then answers in --add-slow MS ms (as --slow); prints the UI thread's longest
//                step (event and frame) and its time in steps over a frame (16.7 ms) meanwhile
//   --away K     the folders holding the first K files (whole crates of 1000) are moved away after
//                one start that found them, as a drive unplugged or a share not mounted: prints the
//                cache entries of listed files the starts without them pruned (the aim is none)
//   --readd 1    once the rows are filled, the music folder is dropped again (every row covered):
//                prints the memory held 1 s after its answer beside the empty start's (aim 1.5x), the
//                memory per row before and after, and the UI thread's longest step (the drop, then
//                each wake-up and frame) by its own processor time (aim: under 100 ms at 200,000)
//   --analyse K  instead of the above: K new files (at most 500, what one drop adds) analysed from a dropped
//   folder, the launcher's
//                progress sent at every update as the window does, once without a session bus
//                (DISPLAY set, a dbus-launch that takes 100 ms as an X11 autolaunch does) and once
//                with a bus of its own (needs dbus-daemon): files per second and processor time
//   --close MS   also a run of the list whose window is closed MS ms after its first frame (-1: none):
//                prints the UI thread's longest step (a wake-up and a frame) until then, how long
//                the close took to act (the window asked to go: hidden, or destroyed after the
//                saving where the close saves first), how many of the list's entries the saved list
//                then holds and how long the saving took once the window was hidden
//   --undo K     instead of the above: K of the list's files (the rest listed only) tagged by the
//                program's own Tag Filenames run, then Ctrl+Z: prints the UI thread's longest step
//                (the key, each wake-up and frame until the files are back, and the answer) by its
//                own processor time and by the clock (aim: under 100 ms at 200,000 rows)
//   --export-tag 1  instead of the above: Tag Filenames with every row selected and the CSV export
//                of a list of --files rows (200,000), as the window drives them: the UI thread's
//                longest step and the time until each answer is shown (export_tag.cpp)
//   --owed 1     instead of the above: a start that recovered a Tag Filenames run of --files renames
//                (200,000) from its journal, beside the same start without it: the frames and the looks
//                at what the run owes its rows while their restore is held, while it moves them to
//                their new names, and when one look gives every record or lets every rename go
//                (owed_records.cpp)
//   --runs R     runs of each start (3)
//   --saves N    alone: the saves of a list of N rows after a change and after a relink (see below)
//   --actions N  alone (--runs R after it): the list's actions at N rows, each as the window drives
//                it, with the UI thread's longest step (see list_actions.cpp)
//   --window-saves N  alone: the same as the window does them, over a list its own load brought back
// LIBRARY_BENCH_STEPS set: the close run prints each new longest UI step (=MS, a number over 0: every
// step over MS ms) with its wake-up and frame, wall and processor time, and where the rest went: the
// time the UI thread waited for a processor, how often it slept (a lock, a wait) or was preempted,
// and the pages it faulted; and how many text styles the UI thread had laid out first itself (their
// fonts loaded there), and whether those of the list's rows were laid out ahead by then; the re-add
// run prints each new longest step by processor time (=MS: every step over MS ms of it), with what
// it was. LIBRARY_BENCH_KEEP set: the
// made files are kept and their folder printed, to start one child again by hand (e.g. under perf).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/dialog_flow.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "base/data_folder.hpp"
#include "base/threads.hpp"
#include "bench_shared.hpp"
#include "engine/cache.hpp"
#include "model/audio_output.hpp"
#include "model/library_messages.hpp"
#include "model/player_shared.hpp"
#include "model/saved_list.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/session_bus.hpp"
#include "platform/start/file_token_search.hpp"
#include "platform/start/list_fonts_ahead.hpp"
#include "platform/start/platform_hooks_linux.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"
#include "support/slow_share.hpp"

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

// With LIBRARY_BENCH_MALLOC set: what the C library's allocator holds, arena by arena, on standard
// error, to tell the heap from the rest of what the process holds, and where the resident pages
// are. LIBRARY_BENCH_TRIM also gives free pages back first, to tell what a trim could return from
// what is held among blocks in use.
void allocator_figures(const char* when) {
    if (std::getenv("LIBRARY_BENCH_MALLOC") == nullptr) return;
    if (std::getenv("LIBRARY_BENCH_TRIM") != nullptr) ::malloc_trim(0);
    const struct mallinfo2 m = ::mallinfo2();
    std::fprintf(stderr, "%s: RSS %.1f MB; heap %.1f MB in use, %.1f MB free in the arenas, %.1f MB mapped alone\n",
                 when, rss_mb("VmRSS:"), static_cast<double>(m.uordblks) / 1048576.0,
                 static_cast<double>(m.fordblks) / 1048576.0, static_cast<double>(m.hblkhd) / 1048576.0);
    ::malloc_stats();
    // =2: each arena's free blocks by size as well, to tell pages held by scattered live blocks.
    if (std::string(std::getenv("LIBRARY_BENCH_MALLOC")) == "2") ::malloc_info(0, stderr);
    // Where the resident pages are: the main arena ([heap]), other anonymous mappings (thread
    // arenas, stacks, blocks mapped alone) and files (code, fonts).
    std::ifstream smaps("/proc/self/smaps");
    std::string line, name, range;
    double heap_kb = 0, anon_kb = 0, file_kb = 0;
    std::vector<std::pair<double, std::string>> anon;  // the anonymous mappings, resident KB and range
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            std::istringstream fields(line);
            std::string perms, offset, dev, inode;
            fields >> range >> perms >> offset >> dev >> inode;
            // An anonymous mapping has no name: the one before it must not lend it its own.
            name.clear();
            std::getline(fields >> std::ws, name);
        } else if (line.rfind("Rss:", 0) == 0) {
            const double kb = std::strtod(line.c_str() + 4, nullptr);
            (name == "[heap]" ? heap_kb : name.empty() || name[0] == '[' ? anon_kb : file_kb) += kb;
            if (name != "[heap]" && (name.empty() || name[0] == '[')) anon.emplace_back(kb, range + " " + name);
        }
    }
    // The largest of the others, to tell thread arenas (64 MiB reserved each) from stacks.
    std::sort(anon.rbegin(), anon.rend());
    for (std::size_t i = 0; i < anon.size() && i < 6 && anon[i].first >= 256; ++i)
        std::fprintf(stderr, "%s:   %.1f MB resident in %s\n", when, anon[i].first / 1024, anon[i].second.c_str());
    std::fprintf(stderr, "%s: resident %.1f MB in the main arena, %.1f MB other anonymous, %.1f MB files\n", when,
                 heap_kb / 1024, anon_kb / 1024, file_kb / 1024);
}

struct Figures {
    double first_frame_ms = 0, filled_ms = 0, mb_first = 0, mb_end = 0, mb_settled = 0;
    double add_longest_ms = 0, add_blocked_ms = 0, add_filled_ms = 0;  // with --add
    double mb_readd = 0;                                               // with --readd
    double readd_longest_cpu_ms = 0, readd_longest_ms = 0;             // its longest UI step
    double analyse_s = 0, analyse_cpu_s = 0;                           // with --analyse
    double close_longest_ms = 0, close_ms = 0, close_saved = 0;           // with --close
    double close_saved_ms = 0;  // the saving once the window is hidden
    long reanalysed = 0;
};

double thread_cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Where a UI step's wall time went besides its own processor time: waiting for a processor (the
// thread's run-queue delay), sleeping (voluntary switches: a lock, a wait) and page faults.
struct ThreadWaits {
    double run_delay_ms = 0;
    long sleeps = 0, preempted = 0, faults = 0;
    static ThreadWaits now() {
        ThreadWaits w;
        if (std::ifstream in("/proc/thread-self/schedstat"); in) {
            double on_cpu_ns = 0, waited_ns = 0;
            in >> on_cpu_ns >> waited_ns;
            w.run_delay_ms = waited_ns / 1e6;
        }
        rusage u{};
        ::getrusage(RUSAGE_THREAD, &u);
        w.sleeps = u.ru_nvcsw;
        w.preempted = u.ru_nivcsw;
        w.faults = u.ru_minflt + u.ru_majflt;
        return w;
    }
    std::string since(const ThreadWaits& before) const {
        char text[160];
        std::snprintf(text, sizeof text, "%.1f ms waiting for a processor, %ld sleeps, %ld preempted, %ld faults",
                      run_delay_ms - before.run_delay_ms, sleeps - before.sleeps, preempted - before.preempted,
                      faults - before.faults);
        return text;
    }
};

double process_cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What a start adds once its rows are filled: the folder dropped, how many files it holds and the
// share's delay meanwhile (written to its control folder).
struct AddStep {
    fs::path folder;
    long files = 0;
    fs::path share_control;
    long share_ms = 0;
    fs::path readd;  // dropped again once the rows are filled (--readd)
    bool analyse = false;  // --analyse: the folder's files are analysed, the launcher told the progress
    long close_ms = -1;  // the close's time after the first frame; -1: no close
};

long saved_entries(const fs::path& data) {
    std::ifstream in(library_path(data));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool whole = true;
    const auto saved = saved_library_from_json_lenient(text, whole);
    return saved ? static_cast<long>(saved->files.size()) : 0;
}

// The application state's configuration as the window makes it, over a data folder of the bench's
// own, with the machine's figures; nothing when no text measurer can be made.
std::optional<app::AppConfig> bench_config(const fs::path& data) {
    install_platform_hooks();
    auto measurer = render::create_text_measurer();
    if (!measurer.ok()) return std::nullopt;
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
    return config;
}

// ---- The child: one start of the application state ----

int child(const fs::path& data, double exec_at, const fs::path& report, const AddStep& add) {
    std::optional<app::AppConfig> config = bench_config(data);
    if (!config) return 3;
    // Kept by the state, which lives until the child ends.
    auto& measure = static_cast<render::TextMeasurer&>(*config->text_measure);
    const double before_state = mono_s();
    std::optional<app::App> app(std::in_place, app::create_app_state(std::move(*config)));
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
    // As the window does: the list's text styles laid out ahead, off the UI thread, once the first
    // frame is drawn.
    lay_out_list_styles_ahead(measure);
    if (add.close_ms >= 0) {
        // The UI thread as the window drives it: a wake-up and a frame, each timed, until the close.
        const double first_frame_at = mono_s();
        const double close_at = first_frame_at + static_cast<double>(add.close_ms) / 1000;
        const bool steps = std::getenv("LIBRARY_BENCH_STEPS") != nullptr;
        // LIBRARY_BENCH_STEPS=MS (a number over 0): every step over MS ms, not only each new longest.
        const double steps_over = steps ? std::strtod(std::getenv("LIBRARY_BENCH_STEPS"), nullptr) : 0.0;
        while (mono_s() < close_at) {
            ::usleep(2000);
            const ThreadWaits waits_at = steps ? ThreadWaits::now() : ThreadWaits{};
            const double at = mono_s(), cpu_at = thread_cpu_s();
            app::handle_event(*app, app::UiEvent{app::event::Wake{}}, now += 0.002);
            const double woken = mono_s(), cpu_woken = thread_cpu_s();
            app::run_frame(*app, metrics, now);
            const double done = mono_s(), cpu_done = thread_cpu_s();
            const double ms = (done - at) * 1000;
            if (steps && (steps_over > 0 ? ms > steps_over : ms > f.close_longest_ms)) {
                std::fprintf(stderr, "step at %.0f ms: %.1f ms (wake-up %.1f ms, %.1f ms of processor time; frame %.1f ms, %.1f ms of processor time; %s; text styles first laid out on this thread %zu, %s)\n",
                             (at - first_frame_at) * 1000, ms, (woken - at) * 1000, (cpu_woken - cpu_at) * 1000,
                             (done - woken) * 1000, (cpu_done - cpu_woken) * 1000,
                             ThreadWaits::now().since(waits_at).c_str(), measure.styles_first_laid_out_here(),
                             measure.laid_out_ahead() ? "the list's laid out ahead" : "the list's not yet laid out ahead");
            }
            f.close_longest_ms = std::max(f.close_longest_ms, ms);
        }
        const double at = mono_s();
        const double cpu_at = thread_cpu_s();
        app::handle_event(*app, app::UiEvent{app::event::CloseRequested{}}, now += 0.002);
        f.close_ms = (mono_s() - at) * 1000;
        if (steps) std::fprintf(stderr, "close: %.1f ms, %.1f ms of processor time\n", f.close_ms, (thread_cpu_s() - cpu_at) * 1000);
        const auto queued = [&app](auto kind) {
            return std::any_of(app->effects.begin(), app->effects.end(), [](const app::Effect& e) {
                return std::holds_alternative<decltype(kind)>(e);
            });
        };
        // As the window does: hidden at once, then the saving, which ends with the window's end.
        if (queued(app::HideForClose{})) {
            app->effects.clear();
            const double hidden_at = mono_s(), cpu_hidden = thread_cpu_s();
            app::handle_event(*app, app::UiEvent{app::event::HiddenForClose{}}, now += 0.002);
            f.close_saved_ms = (mono_s() - hidden_at) * 1000;
            if (steps)
                std::fprintf(stderr, "saved once hidden: %.1f ms, %.1f ms of processor time\n", f.close_saved_ms,
                             (thread_cpu_s() - cpu_hidden) * 1000);
        }
        const bool acted = queued(app::DestroyWindow{});
        f.close_saved = acted ? static_cast<double>(saved_entries(data)) : -1;
        std::ofstream(report) << f.first_frame_ms << " 0 " << f.mb_first << " 0 0 0 0 0 0 0 0 " << f.close_longest_ms
                              << ' ' << f.close_ms << ' ' << f.close_saved << ' ' << f.close_saved_ms << " 0 0\n";
        std::fflush(nullptr);
        ::_exit(0);
    }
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
    allocator_figures("settled");
    if (add.analyse) {
        // As the window does: every progress effect goes to the launcher over the session bus.
        SessionBus bus;
        bus.prepare();
        const std::size_t want = app->library.rows.size() + static_cast<std::size_t>(add.files);
        const double at = mono_s(), cpu_at = process_cpu_s();
        auto drain = [&] {
            for (auto& effect : app->effects) {
                if (auto* progress = std::get_if<app::SetTaskbarProgress>(&effect))
                    set_launcher_progress(bus, progress->progress);
            }
            app->effects.clear();
        };
        app::handle_event(*app, app::UiEvent{app::event::FilesDropped{{add.folder}}}, now += 0.002);
        drain();
        while ((app->library.rows.size() < want || waiting()) && mono_s() < limit) {
            ::usleep(2000);
            app::handle_event(*app, app::UiEvent{app::event::Wake{}}, now += 0.002);
            drain();
        }
        f.analyse_s = mono_s() - at;
        f.analyse_cpu_s = process_cpu_s() - cpu_at;
    } else if (!add.readd.empty()) {
        // The folder that holds every row, dropped again: its answer looks at each row once more.
        const std::uint64_t version = app->library.rows_version;
        // Each step timed by the UI thread's own processor time, and by the clock: the drop, then
        // each wake-up with its frame, as the window drives them.
        const bool steps = std::getenv("LIBRARY_BENCH_STEPS") != nullptr;
        const double steps_over = steps ? std::strtod(std::getenv("LIBRARY_BENCH_STEPS"), nullptr) : 0.0;
        const double dropped_at = mono_s();
        auto step = [&f, steps, steps_over, dropped_at](const char* what, auto&& work) {
            const double at = mono_s(), cpu_at = thread_cpu_s();
            work();
            const double cpu_ms = (thread_cpu_s() - cpu_at) * 1000, ms = (mono_s() - at) * 1000;
            if (steps && (steps_over > 0 ? cpu_ms > steps_over : cpu_ms > f.readd_longest_cpu_ms))
                std::fprintf(stderr, "re-add step at %.0f ms (%s): %.1f ms of processor time, %.1f ms\n",
                             (at - dropped_at) * 1000, what, cpu_ms, ms);
            f.readd_longest_cpu_ms = std::max(f.readd_longest_cpu_ms, cpu_ms);
            f.readd_longest_ms = std::max(f.readd_longest_ms, ms);
        };
        step("drop", [&] { app::handle_event(*app, app::UiEvent{app::event::FilesDropped{{add.readd}}}, now += 0.002); });
        step("frame", [&] { app::run_frame(*app, metrics, now); });
        // Its answer comes in parts: the last one ends the scan.
        while ((app->library.rows_version == version || !app->library.scans_running.empty() || waiting()) &&
               mono_s() < limit) {
            ::usleep(2000);
            step("wake-up", [&] { app::handle_event(*app, app::UiEvent{app::event::Wake{}}, now += 0.002); });
            step("frame", [&] { app::run_frame(*app, metrics, now); });
        }
        // The frames after the answer draw what it changed.
        for (int i = 0; i < 5; ++i) step("frame", [&] { app::run_frame(*app, metrics, now); });
        for (int i = 0; i < 500; ++i) {
            ::usleep(2000);
            app::handle_event(*app, app::UiEvent{app::event::Wake{}}, now += 0.002);
        }
        f.mb_readd = rss_mb("VmRSS:");
        allocator_figures("after the re-add");
    } else if (add.files > 0) {
        // A folder dropped from the share: every step of the UI thread timed until its files are in.
        std::ofstream(add.share_control / "delay_ms") << add.share_ms;
        const std::size_t want = app->library.rows.size() + static_cast<std::size_t>(add.files);
        const double added_at = mono_s();
        auto step = [&f](auto&& work) {
            const double at = mono_s();
            work();
            const double ms = (mono_s() - at) * 1000;
            f.add_longest_ms = std::max(f.add_longest_ms, ms);
            if (ms > 1000.0 / 60) f.add_blocked_ms += ms;
        };
        step([&] { app::handle_event(*app, app::UiEvent{app::event::FilesDropped{{add.folder}}}, now += 0.002); });
        while ((app->library.rows.size() < want || waiting()) && mono_s() < limit) {
            ::usleep(2000);
            step([&] { app::handle_event(*app, app::UiEvent{app::event::Wake{}}, now += 0.002); });
            step([&] { app::run_frame(*app, metrics, now); });
        }
        f.add_filled_ms = (mono_s() - added_at) * 1000;
    }
    std::ofstream(report) << f.first_frame_ms << ' ' << f.filled_ms << ' ' << f.mb_first << ' ' << f.mb_end << ' '
                          << f.mb_settled << ' ' << f.add_longest_ms << ' ' << f.add_blocked_ms << ' '
                          << f.add_filled_ms << ' ' << f.mb_readd << ' ' << f.analyse_s << ' ' << f.analyse_cpu_s
                          << " 0 0 0 0 " << f.readd_longest_cpu_ms << ' ' << f.readd_longest_ms << '\n';
    std::fflush(nullptr);
    ::_exit(0);  // as the program ends: no thread is joined
}

// ---- The parent ----

std::optional<Figures> run_once(const char* self, const fs::path& data, const fs::path& cache,
                                const AddStep& add = {}) {
    const fs::path report = data.parent_path() / "report.txt";
    fs::remove(report);
    const auto started = fs::file_time_type::clock::now();
    const std::string at = std::to_string(mono_s());
    const std::string files = std::to_string(add.files), share_ms = std::to_string(add.share_ms),
                      close_ms = std::to_string(add.close_ms);
    const std::string mode = add.analyse ? "analyse" : "-";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self, self, "--child", data.c_str(), at.c_str(), report.c_str(), add.folder.c_str(), files.c_str(),
                add.share_control.c_str(), share_ms.c_str(), add.readd.c_str(), mode.c_str(), close_ms.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(report);
    Figures f;
    if (!(in >> f.first_frame_ms >> f.filled_ms >> f.mb_first >> f.mb_end >> f.mb_settled >> f.add_longest_ms >>
          f.add_blocked_ms >> f.add_filled_ms >> f.mb_readd >> f.analyse_s >> f.analyse_cpu_s >> f.close_longest_ms >>
          f.close_ms >> f.close_saved >> f.close_saved_ms >> f.readd_longest_cpu_ms >> f.readd_longest_ms)) {
        return std::nullopt;
    }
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

void print_add(long files, long share_ms, const std::vector<Figures>& runs) {
    std::vector<double> longest, blocked, filled;
    for (const Figures& f : runs) {
        longest.push_back(f.add_longest_ms);
        blocked.push_back(f.add_blocked_ms);
        filled.push_back(f.add_filled_ms);
    }
    std::printf("adding %ld files from a %ld ms share: all in %9.1f ms; the UI thread's longest step %7.1f ms, "
                "%7.1f ms in steps over 16.7 ms\n",
                files, share_ms, median(filled), median(longest), median(blocked));
}

// Sets or unsets variables for the children started meanwhile; the old values come back at the end.
class ChildEnvironment {
   public:
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ChildEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

   private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// --analyse K: the same analysis without a session bus and with one, each in fresh processes.
int analyse_beside_a_bus(const char* self, long files, long runs) {
    char tmpl[] = "/tmp/library-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    const fs::path folder = root / "new";
    fs::create_directories(folder);
    for (long i = 0; i < files; ++i)
        std::ofstream(folder / ("new " + std::to_string(i) + ".wav"), std::ios::binary) << wav_bytes(static_cast<int>(i));
    // Where X11 autolaunching is set up, GLib asks dbus-launch for a bus; it takes about 100 ms to
    // say there is none. The stand-in does the same.
    const fs::path shims = root / "bin";
    fs::create_directories(shims);
    std::ofstream(shims / "dbus-launch") << "#!/bin/sh\nsleep 0.1\nexit 1\n";
    fs::permissions(shims / "dbus-launch", fs::perms::owner_all);
    fs::create_directories(root / "runtime");
    std::string bus_address;
    long bus_pid = 0;
    if (FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r")) {
        char line[512] = {};
        if (std::fgets(line, sizeof line, daemon) != nullptr) bus_address = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, daemon) != nullptr) bus_pid = std::strtol(line, nullptr, 10);
        ::pclose(daemon);
    }
    std::vector<Figures> without, with;
    for (long r = 0; r < runs; ++r) {
        for (const bool bus : {false, true}) {
            if (bus && bus_address.empty()) continue;
            ChildEnvironment env;
            env.set("DBUS_SESSION_BUS_ADDRESS", bus ? std::optional<std::string>(bus_address) : std::nullopt);
            env.set("XDG_RUNTIME_DIR", (root / "runtime").string());
            env.set("DISPLAY", std::string(":97"));
            const char* path = std::getenv("PATH");
            env.set("PATH", shims.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
            const fs::path data = root / ("run" + std::to_string(r) + (bus ? "-bus" : "-none")) / "data";
            fs::create_directories(data);
            AddStep add;
            add.folder = folder;
            add.files = files;
            add.analyse = true;
            if (auto f = run_once(self, data, cache_dir(data), add)) (bus ? with : without).push_back(*f);
        }
    }
    if (bus_pid > 0) ::kill(static_cast<pid_t>(bus_pid), SIGTERM);
    auto line = [files](const char* name, const std::vector<Figures>& v) {
        std::vector<double> wall, cpu;
        for (const Figures& f : v) {
            wall.push_back(f.analyse_s);
            cpu.push_back(f.analyse_cpu_s);
        }
        const double w = median(wall);
        std::printf("%-16s %ld files analysed in %7.2f s (%6.1f files/s), %7.2f s of processor time\n", name, files,
                    w, w > 0 ? static_cast<double>(files) / w : 0.0, median(cpu));
        return w;
    };
    std::printf("median of %ld runs; the launcher's progress sent at every update\n", runs);
    const double none = line("no session bus", without);
    if (bus_address.empty()) {
        std::printf("with a bus: skipped (no dbus-daemon)\n");
    } else {
        const double bus = line("with a bus", with);
        std::printf("no bus / with a bus: %.2fx (aim: within 1.1x)\n", bus > 0 ? none / bus : 0.0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

void print_close(const char* name, long close_ms, const std::vector<Figures>& runs) {
    std::vector<double> longest, took, saved, saving;
    for (const Figures& f : runs) {
        longest.push_back(f.close_longest_ms);
        took.push_back(f.close_ms);
        saved.push_back(f.close_saved);
        saving.push_back(f.close_saved_ms);
    }
    std::printf("%-22s closed %ld ms after its first frame: the UI thread's longest step before %7.1f ms, "
                "the close acted in %7.1f ms, %8.0f entries saved (%.1f ms of saving once the window was hidden)\n",
                name, close_ms, median(longest), median(took), median(saved), median(saving));
}

std::string read_all_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- --undo K: Ctrl+Z of a Tag Filenames run ----

// One Ctrl+Z of K renames in a list of `files` rows (only the K files are on disk), as the window
// drives it: the key, then wake-ups and frames while the renames are done on a thread, then the
// answer and the frames after it. Each step timed by the UI thread's own processor time.
struct UndoFigures {
    double longest_cpu_ms = 0, longest_ms = 0, total_ms = 0;
    long back = 0;  // files under their former names afterwards
};

std::optional<UndoFigures> undo_renames_once(long files, long renames) {
    char tmpl[] = "/tmp/library-bench-undo-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
    const fs::path root = tmpl, music = root / "music", data = root / "data";
    fs::create_directories(music);
    std::optional<app::AppConfig> config = bench_config(data);
    if (!config) return std::nullopt;
    app::App app = app::create_app_state(std::move(*config));
    app.effects.clear();
    const app::WindowMetrics metrics{1280, 800, false, true};
    double now = 0;
    // The renamed files spread over the list; every other row is listed only.
    const long every = std::max(1L, files / std::max(1L, renames));
    std::vector<fs::path> originals;
    for (long i = 0; i < files; ++i) {
        const fs::path folder = music / ("crate" + std::to_string(i / 1000));
        const fs::path path = folder / ("track " + std::to_string(i) + ".wav");
        const bool on_disk = i % every == 0 && static_cast<long>(originals.size()) < renames;
        if (on_disk) {
            fs::create_directories(folder);
            std::ofstream(path, std::ios::binary) << "RIFF" << i;
            originals.push_back(path);
        }
        const std::uint64_t id = append_row(app.library, path, FileState::analysed(cached_reading(static_cast<int>(i))), 100);
        if (on_disk) app.library.selection.insert(id);
    }
    ++app.library.rows_version;
    app::run_frame(app, metrics, now);
    // The program's own run makes the undo step.
    app::perform_action(app, app::action::TagFilenames{});
    app::complete_tag_work(app);
    app::confirm_dialog(app);
    app::complete_tag_work(app);
    app.effects.clear();
    app::run_frame(app, metrics, now);
    if (app.undo.empty()) return std::nullopt;

    UndoFigures f;
    auto step = [&f](auto&& work) {
        const double at = mono_s(), cpu_at = thread_cpu_s();
        work();
        f.longest_cpu_ms = std::max(f.longest_cpu_ms, (thread_cpu_s() - cpu_at) * 1000);
        f.longest_ms = std::max(f.longest_ms, (mono_s() - at) * 1000);
    };
    const double started = mono_s();
    step([&] { app::perform_action(app, app::action::Undo{}); });
    step([&] { app::run_frame(app, metrics, now += 0.016); });
    // The renames on a thread, as the window's task does; the UI thread meanwhile keeps drawing.
    std::vector<app::Effect> effects = std::move(app.effects);
    app.effects.clear();
    for (app::Effect& effect : effects) {
        auto* move = std::get_if<app::MoveTagRenames>(&effect);
        if (move == nullptr) continue;
        std::optional<app::event::TagRenamesMoved> answer;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            answer = app::event::TagRenamesMoved{
                move->ticket, move_tag_renames(move->renames, move->way, move->cache, move->journal), {}};
            done = true;
        });
        while (!done) {
            ::usleep(2000);
            step([&] { app::handle_event(app, app::UiEvent{app::event::Wake{}}, now += 0.002); });
            step([&] { app::run_frame(app, metrics, now); });
        }
        worker.join();
        step([&] { app::handle_event(app, app::UiEvent{std::move(*answer)}, now += 0.002); });
    }
    for (int i = 0; i < 5; ++i) step([&] { app::run_frame(app, metrics, now += 0.016); });
    f.total_ms = (mono_s() - started) * 1000;
    for (const fs::path& p : originals) f.back += fs::exists(p) ? 1 : 0;
    std::error_code ec;
    fs::remove_all(root, ec);
    return f;
}

int undo_renames_bench(long files, long renames, long runs) {
    std::vector<double> cpu, wall, total;
    long back = 0;
    for (long r = 0; r < runs; ++r) {
        const std::optional<UndoFigures> f = undo_renames_once(files, renames);
        if (!f) return 1;
        cpu.push_back(f->longest_cpu_ms);
        wall.push_back(f->longest_ms);
        total.push_back(f->total_ms);
        back = f->back;
    }
    std::printf("Ctrl+Z of %ld renames in a list of %ld files (median of %ld runs): the UI thread's longest step "
                "%.1f ms of its own processor time (%.1f ms by the clock; aim: under 100 ms), all %ld back in %.1f ms "
                "(%ld are)\n",
                renames, files, runs, median(cpu), median(wall), renames, median(total), back);
    return 0;
}

// ---- The saves of a big list: --saves N ----

// A list of N rows made in place (their files need not exist: only the saved list is written),
// then, as the window drives the UI thread: a key that moves the selection (a change the list is
// saved after) and a relink of one missing file (Locate…) whose neighbour is found in the same
// folder. Each step (the event, then every wake-up and frame until the saves are over) is timed by
// the UI thread's own processor time; prints the longest, what it was, and how many times the
// saved list was written after each.
struct SaveSteps {
    double longest_cpu_ms = 0, longest_ms = 0;
    std::string longest_what;
    int writes = 0;
};

std::uint64_t list_file_identity(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_mtim.tv_nsec) << 20) ^
           static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

SaveSteps drive_until_saved(app::App& app, const app::WindowMetrics& metrics, double t0, const char* first_what,
                            const std::function<void()>& first, double seconds) {
    SaveSteps out;
    const fs::path list = library_path(app.data_folder);
    std::uint64_t identity = list_file_identity(list);
    const bool verbose = std::getenv("LIBRARY_BENCH_STEPS") != nullptr;
    auto step = [&](const char* what, auto&& work) {
        const double at = mono_s(), cpu_at = thread_cpu_s();
        work();
        const double cpu_ms = (thread_cpu_s() - cpu_at) * 1000, ms = (mono_s() - at) * 1000;
        if (verbose && cpu_ms > 5) std::fprintf(stderr, "  %s: %.1f ms of processor time, %.1f ms\n", what, cpu_ms, ms);
        if (cpu_ms > out.longest_cpu_ms) {
            out.longest_cpu_ms = cpu_ms;
            out.longest_what = what;
        }
        out.longest_ms = std::max(out.longest_ms, ms);
        const std::uint64_t now_identity = list_file_identity(list);
        if (now_identity != identity) ++out.writes;
        identity = now_identity;
    };
    app.now = mono_s() - t0;
    step(first_what, first);
    const double until = mono_s() + seconds;
    while (mono_s() < until) {
        ::usleep(4000);
        step("wake-up", [&] { app::handle_event(app, app::UiEvent{app::event::Wake{}}, mono_s() - t0); });
        step("frame", [&] { app::run_frame(app, metrics, mono_s() - t0); });
    }
    return out;
}

int saves_of_a_big_list(long files) {
    char tmpl[] = "/tmp/library-bench-saves-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    std::optional<app::AppConfig> config = bench_config(root / "data");
    if (!config) return 3;
    app::App app = app::create_app_state(std::move(*config));
    app.effects.clear();
    // The rows as a restore leaves them: analysed, each with a token in the program's own form.
    const fs::path music = root / "music";
    const fs::path moved = root / "moved";
    fs::create_directories(moved);
    std::printf("making a list of %ld rows in %s ...\n", files, root.c_str());
    std::fflush(stdout);
    app.library.rows.reserve(static_cast<std::size_t>(files));
    for (long i = 0; i < files; ++i) {
        const fs::path p = music / ("crate " + std::to_string(i / 1000)) / ("set " + std::to_string(i / 100 % 10)) /
                           ("track " + std::to_string(i) + ".wav");
        char token[80];
        std::snprintf(token, sizeof token, "/|%016llx|%016llx%016llx", 0x803ULL,
                      static_cast<unsigned long long>(1000 + i), static_cast<unsigned long long>(i * 7919));
        append_row(app.library, p, FileState::analysed(cached_reading(static_cast<int>(i))), 1000,
                   std::string(token));
    }
    // Two files gone from the list's folders, found in another.
    const std::uint64_t lost = app.library.rows[static_cast<std::size_t>(files / 2)].id;
    for (const long i : {files / 2, files / 2 + 1}) {
        LibraryFile& row = app.library.rows[static_cast<std::size_t>(i)];
        row.state = FileState::missing();
        std::ofstream(moved / row.path.filename(), std::ios::binary) << wav_bytes(static_cast<int>(i));
    }
    ++app.library.rows_version;
    select_only(app.library, app.library.rows.front().id);
    const app::WindowMetrics metrics{1280, 800, false, true};
    const double t0 = mono_s();
    app.now = 0;
    app::run_frame(app, metrics, 0);
    // The list as it stands written once, untimed.
    app::save_list(app, SaveWhy::update_restart);
    for (int i = 0; i < 20; ++i) app::run_frame(app, metrics, mono_s() - t0);

    const SaveSteps key = drive_until_saved(app, metrics, t0, "the key", [&] {
        app::handle_event(app, app::UiEvent{app::event::KeyDown{false, false, false, app::KeyClass::of(app::KeyClass::Kind::Down)}},
                          mono_s() - t0);
    }, 6.0);
    std::printf("a key that moves the selection in %ld rows: the UI thread's longest step %.1f ms of its own (%s), "
                "%.1f ms; the list written %d times\n",
                files, key.longest_cpu_ms, key.longest_what.c_str(), key.longest_ms, key.writes);
    // The key's save over before the relink's steps begin, so that each counts its own writes.
    wait_for_library_save(app.library);
    take_library_save_result(app.library);
    std::printf(
        "the saver's write of %ld rows (its text, the file and the flush), off the UI thread: %.0f ms\n",
        files, app.library.list_write_seconds * 1000);
    app::run_frame(app, metrics, mono_s() - t0);
    const fs::path picked = moved / find_row(app.library, lost)->path.filename();
    const SaveSteps relink = drive_until_saved(app, metrics, t0, "the answer", [&] {
        app::handle_event(app, app::UiEvent{app::event::LocatePicked{lost, picked}}, mono_s() - t0);
    }, 6.0);
    std::printf("a relink of one missing file in %ld rows: the UI thread's longest step %.1f ms of its own (%s), "
                "%.1f ms; the list written %d times\n",
                files, relink.longest_cpu_ms, relink.longest_what.c_str(), relink.longest_ms, relink.writes);
    // The close's save, written on the closing thread as before every save was: what a save held
    // the UI thread for.
    wait_for_library_save(app.library);
    select_only(app.library, app.library.rows[1].id);
    const double close_at = mono_s(), close_cpu_at = thread_cpu_s();
    app::save_list(app, SaveWhy::close);
    std::printf("the close's own save of %ld rows, on its thread: %.1f ms of its own, %.1f ms\n", files,
                (thread_cpu_s() - close_cpu_at) * 1000, (mono_s() - close_at) * 1000);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

}  // namespace

AnalysisResult library_bench::made_reading(int n) { return cached_reading(n); }
std::optional<app::AppConfig> library_bench::made_config(const fs::path& data) { return bench_config(data); }
int list_actions_bench(long files, long runs);
// --window-saves N: window_saves.cpp.
int window_saves_of_a_big_list(long files);

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--saves") return saves_of_a_big_list(std::strtol(argv[2], nullptr, 10));
    if ((argc == 3 || (argc == 5 && std::string(argv[3]) == "--runs")) && std::string(argv[1]) == "--actions")
        return list_actions_bench(std::strtol(argv[2], nullptr, 10), argc == 5 ? std::strtol(argv[4], nullptr, 10) : 1);
    if (argc == 3 && std::string(argv[1]) == "--window-saves")
        return window_saves_of_a_big_list(std::strtol(argv[2], nullptr, 10));
    if (argc == 12 && std::string(argv[1]) == "--child") {
        const AddStep add{argv[5],
                          std::strtol(argv[6], nullptr, 10),
                          argv[7],
                          std::strtol(argv[8], nullptr, 10),
                          argv[9],
                          std::string(argv[10]) == "analyse",
                          std::strtol(argv[11], nullptr, 10)};
        return child(argv[2], std::strtod(argv[3], nullptr), argv[4], add);
    }
    long files = -1, missing = 0, slow_ms = 0, runs = 3, add_files = 0, add_ms = -1, away = 0, readd = 0,
         analyse = 0, close_ms = -1, undo = 0, export_tag = 0, owed = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (arg == "--files") files = value;
        else if (arg == "--missing") missing = value;
        else if (arg == "--slow") slow_ms = value;
        else if (arg == "--add") add_files = value;
        else if (arg == "--add-slow") add_ms = value;
        else if (arg == "--runs") runs = value;
        else if (arg == "--away") away = value;
        else if (arg == "--readd") readd = value;
        else if (arg == "--analyse") analyse = value;
        else if (arg == "--close") close_ms = value;
        else if (arg == "--undo") undo = value;
        else if (arg == "--export-tag")
            export_tag = value;
        else if (arg == "--owed")
            owed = value;
        else {
            std::fprintf(stderr, "library_bench [--files N] [--missing K] [--slow MS] [--add K] [--add-slow MS] "
                                 "[--away K] [--readd 1] [--analyse K] [--close MS] [--undo K] [--export-tag 1] "
                                 "[--owed 1] [--runs R] | "
                                 "--saves N | --window-saves N | --actions N [--runs R]\n");
            return 2;
        }
    }
    // One dropped folder adds at most kMaxNewRowsPerScan rows.
    if (analyse > 0) return analyse_beside_a_bus(argv[0], std::min<long>(analyse, kMaxNewRowsPerScan), runs);
    if (undo > 0) return undo_renames_bench(files < 0 ? 200000 : files, undo, runs);
    if (export_tag > 0) return library_bench::export_tag_bench(files < 0 ? 200000 : files, runs);
    if (owed > 0) return library_bench::owed_records_bench(files < 0 ? 200000 : files, runs);
    const bool on_share = slow_ms > 0 || add_files > 0;
    if (files < 0) files = on_share ? 40 : 10000;
    if (add_ms < 0) add_ms = slow_ms;

    char tmpl[] = "/tmp/library-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    // On a share the files are written beside it and seen through it.
    const fs::path music = on_share ? root / "share" : root / "music";
    const fs::path written = on_share ? root / "store" : root / "music";
    fs::create_directories(written);
    std::optional<kestrune::testing::SlowShare> share;
    if (on_share) {
        share.emplace(fs::path(KESTRUNE_SOURCE_DIR) / "tests/support/slow_share.py", written, music,
                      root / "share-control");
        if (!share->mounted()) {
            std::printf("--slow %ld: no delaying file system: %s; skipped\n", slow_ms, share->why_not.c_str());
            share.reset();
            std::error_code ec;
            fs::remove_all(root, ec);
            return 0;
        }
    }
    const fs::path data = root / "full/data";
    const fs::path cache = cache_dir(data);
    const TempoRange range = tempo_bounds(Prefs{}.tempoRange);
    std::printf("making %ld files with cached readings in %s ...\n", files, root.c_str());
    std::fflush(stdout);
    install_platform_hooks();
    SavedLibrary saved;
    std::vector<std::string> entry_names;  // the cache entry of every listed file
    for (long i = 0; i < files; ++i) {
        const fs::path folder = fs::path("crate" + std::to_string(i / 1000)) / ("set" + std::to_string(i / 100 % 10));
        const std::string name = "track " + std::to_string(i) + ".wav";
        fs::create_directories(written / folder);
        std::ofstream(written / folder / name, std::ios::binary) << wav_bytes(static_cast<int>(i));
        // Stamped and tokened where the program sees the file.
        const fs::path p = music / folder / name;
        write_cache_entry(cache, reading_entry(cached_reading(static_cast<int>(i))), file_stamp(p).value(), range);
        entry_names.push_back(cache_entry_name(file_stamp(p).value(), range));
        saved.files.push_back({p.native(), make_file_bookmark(p), 1.0, i == 0});
    }
    std::ofstream(library_path(data)) << saved_library_to_json(saved);
    for (long i = 0; i < missing && i < files; ++i) {
        fs::remove(written / fs::path(saved.files[static_cast<std::size_t>(i * files / missing)].path).lexically_relative(music));
    }
    AddStep add;
    if (add_files > 0) {
        add.folder = music / "added";
        add.files = add_files;
        add.share_control = root / "share-control";
        add.share_ms = add_ms;
        fs::create_directories(written / "added");
        for (long i = 0; i < add_files; ++i) {
            std::ofstream(written / "added" / ("new " + std::to_string(i) + ".wav"), std::ios::binary)
                << wav_bytes(static_cast<int>(files + i));
        }
    }
    if (readd > 0) add.readd = music;
    // A drive that is away: one start finds every file, then the crates holding the first files go.
    // They go to another file system (as a drive would be unplugged), where no token finds them,
    // and come back with their times, so that their stamps are the same.
    std::vector<std::string> away_crates;
    char away_tmpl[] = "/dev/shm/library-bench-away-XXXXXX";
    const fs::path unplugged = away > 0 && ::mkdtemp(away_tmpl) != nullptr ? fs::path(away_tmpl) : fs::path();
    const auto copy_tree = [](const fs::path& from, const fs::path& to) {
        const std::string command = "cp -a '" + from.string() + "' '" + to.string() + "'";
        return std::system(command.c_str()) == 0;
    };
    if (!unplugged.empty()) {
        (void)run_once(argv[0], data, cache);
        for (long c = 0; c < (away + 999) / 1000 && c * 1000 < files; ++c) {
            away_crates.push_back("crate" + std::to_string(c));
            if (copy_tree(written / away_crates.back(), unplugged)) fs::remove_all(written / away_crates.back());
        }
    }
    if (share) share->set_delay_ms(slow_ms);
    const fs::path empty = root / "empty/data";
    fs::create_directories(empty);

    std::vector<Figures> empty_runs, full_runs, close_runs, empty_close_runs;
    for (long r = 0; r < runs; ++r) {
        if (close_ms >= 0) {
            // The close runs first, on the list as it was made: its save rewrites the list.
            const std::string kept = read_all_text(library_path(data));
            AddStep closing;
            closing.close_ms = close_ms;
            if (auto f = run_once(argv[0], empty, cache_dir(empty), closing)) empty_close_runs.push_back(*f);
            if (auto f = run_once(argv[0], data, cache, closing)) close_runs.push_back(*f);
            std::ofstream(library_path(data), std::ios::binary | std::ios::trunc) << kept;
            fs::remove(library_path(empty));
        }
        if (share) share->set_delay_ms(slow_ms);
        if (auto f = run_once(argv[0], empty, cache_dir(empty))) empty_runs.push_back(*f);
        if (auto f = run_once(argv[0], data, cache, add)) {
            f->reanalysed = std::max(0L, f->reanalysed - add_files);  // the added files are new
            full_runs.push_back(*f);
        }
        // The added files' readings go, so that each run analyses them as new.
        std::error_code ec;
        for (long i = 0; i < add_files; ++i) {
            const fs::path p = music / "added" / ("new " + std::to_string(i) + ".wav");
            if (share) share->set_delay_ms(0);
            if (const auto stamp = file_stamp(p)) fs::remove(cache / cache_entry_name(*stamp, range), ec);
        }
    }
    long pruned_listed = 0;
    for (const std::string& name : entry_names) pruned_listed += fs::exists(cache / name) ? 0 : 1;
    long analysed_on_return = 0;
    if (!away_crates.empty()) {
        for (const std::string& crate : away_crates) (void)copy_tree(unplugged / crate, written);
        if (auto f = run_once(argv[0], data, cache)) analysed_on_return = f->reanalysed;
        std::error_code ec;
        fs::remove_all(unplugged, ec);
    }
    std::printf("median of %ld runs; %ld files, %ld of them deleted", runs, files, missing);
    if (on_share) std::printf("; on a share that answers in %ld ms", slow_ms);
    std::printf("\n");
    print_start("empty start", empty_runs);
    const std::string name = std::to_string(files) + " files";
    print_start(name.c_str(), full_runs);
    if (add_files > 0) print_add(add_files, add_ms, full_runs);
    if (!away_crates.empty()) {
        std::printf("with %ld files away: %ld cache entries of listed files pruned (aim: none); analysed again "
                    "when they are back: %ld\n",
                    std::min<long>(static_cast<long>(away_crates.size()) * 1000, files), pruned_listed,
                    analysed_on_return);
    }
    if (readd > 0) {
        std::vector<double> before, after, empty_mb;
        for (const Figures& f : full_runs) {
            before.push_back(f.mb_settled);
            after.push_back(f.mb_readd);
        }
        for (const Figures& f : empty_runs) empty_mb.push_back(f.mb_settled);
        const double e = median(empty_mb), b = median(before), a = median(after);
        std::printf("re-adding the folder that holds every row: %.1f MB held 1 s after its answer, %.1f MB before "
                    "(%.2fx), an empty start %.1f MB (%.2fx)\n",
                    a, b, b > 0 ? a / b : 0.0, e, e > 0 ? a / e : 0.0);
        std::vector<double> cpu, wall;
        for (const Figures& f : full_runs) {
            cpu.push_back(f.readd_longest_cpu_ms);
            wall.push_back(f.readd_longest_ms);
        }
        const double per_row = 1024.0 / static_cast<double>(std::max(files, 1L));
        std::printf("memory per row beside the empty start: %.3f KB before the re-add, %.3f KB after\n",
                    (b - e) * per_row, (a - e) * per_row);
        std::printf("re-adding the folder that holds every row: the UI thread's longest step %.1f ms of its own "
                    "processor time (%.1f ms by the clock; aim: under 100 ms)\n",
                    median(cpu), median(wall));
    }
    if (close_ms >= 0) {
        print_close("empty start", close_ms, empty_close_runs);
        print_close(name.c_str(), close_ms, close_runs);
    }
    share.reset();
    if (std::getenv("LIBRARY_BENCH_KEEP") != nullptr) {
        // To start one child again by hand (under perf): --child DATA 0 REPORT - 0 - 0 - - CLOSE_MS.
        std::printf("kept %s (the list: %s)\n", root.c_str(), library_path(data).c_str());
        return 0;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
