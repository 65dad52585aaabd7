// --window-saves N: the saves of a list of N rows as the window does them. The list is written as a
// saved list and brought back by a fresh application state's own load (its rows, their paths and
// tokens made by the list's reading thread, as in the window), then driven as the window drives
// the UI thread: the real frame, the real wake-ups, the real save and its saver's thread. Two
// actions: a key that moves the selection (the list is saved after it) and a relink of one missing
// file (Locate…). Each step is timed by the UI thread's processor time as the kernel counts it
// (/proc/self/task/<tid>/schedstat, page faults included); prints the longest step of each action,
// and its longest frame with what the frames made anew over every row meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "base/data_folder.hpp"
#include "base/threads.hpp"
#include "bench_shared.hpp"
#include "model/audio_output.hpp"
#include "model/player_shared.hpp"
#include "model/saved_list.hpp"
#include "platform/start/platform_hooks_linux.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

double mono_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The UI thread's processor time so far, in ms, as the scheduler counts it.
double ui_thread_cpu_ms(const std::string& schedstat) {
    std::ifstream in(schedstat);
    double ns = 0;
    in >> ns;
    return ns / 1e6;
}

std::uint64_t file_identity(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino) ^ static_cast<std::uint64_t>(st.st_mtim.tv_nsec) ^
           (static_cast<std::uint64_t>(st.st_mtim.tv_sec) << 30);
}

struct Longest {
    double cpu_ms = 0;
    std::string what;
    int writes = 0;
    double frame_ms = 0;  // the longest frame (build_main_frame and the rest of run_frame)
};

// The action, then the window's wake-ups and frames (every 4 ms) for `seconds`.
Longest drive(app::App& app, const app::WindowMetrics& metrics, double t0, const std::string& schedstat,
              const char* first_what, const std::function<void()>& first, double seconds) {
    Longest out;
    const fs::path list = library_path(app.data_folder);
    std::uint64_t identity = file_identity(list);
    auto step = [&](const char* what, auto&& work) {
        const double at = ui_thread_cpu_ms(schedstat);
        work();
        const double ms = ui_thread_cpu_ms(schedstat) - at;
        if (std::string_view(what) == "frame") out.frame_ms = std::max(out.frame_ms, ms);
        if (ms > out.cpu_ms) {
            out.cpu_ms = ms;
            out.what = what;
        }
        if (const std::uint64_t now = file_identity(list); now != identity) {
            ++out.writes;
            identity = now;
        }
    };
    step(first_what, first);
    const double until = mono_s() + seconds;
    while (mono_s() < until) {
        ::usleep(4000);
        step("wake-up", [&] { app::handle_event(app, app::UiEvent{app::event::Wake{}}, mono_s() - t0); });
        step("frame", [&] { app::run_frame(app, metrics, mono_s() - t0); });
    }
    return out;
}

}  // namespace

int window_saves_of_a_big_list(long files) {
    char tmpl[] = "/tmp/library-bench-window-saves-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    const fs::path data = root / "data", music = root / "music", moved = root / "moved";
    fs::create_directories(data);
    fs::create_directories(moved);
    // The saved list as the program writes it: every row with a token in the program's own form.
    // Its files are not there; one of them is found again in another folder (the relink).
    SavedLibrary saved;
    saved.files.reserve(static_cast<std::size_t>(files));
    for (long i = 0; i < files; ++i) {
        char token[80];
        std::snprintf(token, sizeof token, "/|%016llx|%016llx%016llx", 0x803ULL,
                      static_cast<unsigned long long>(1000 + i), static_cast<unsigned long long>(i * 7919));
        saved.files.push_back(
            {(music / ("crate " + std::to_string(i / 1000)) / ("set " + std::to_string(i / 100 % 10)) /
              ("track " + std::to_string(i) + ".wav"))
                 .string(),
             std::string(token), 1.0, i == 0});
    }
    if (write_file_atomic(library_path(data), saved_library_to_json(saved))) return 2;
    const fs::path lost_path = saved.files[static_cast<std::size_t>(files / 2)].path;
    saved = {};
    std::ofstream(moved / fs::path(lost_path).filename(), std::ios::binary) << "RIFF";

    std::optional<app::AppConfig> config = library_bench::made_config(data);
    if (!config) return 3;
    const std::string schedstat = "/proc/self/task/" + std::to_string(::gettid()) + "/schedstat";
    const double t0 = mono_s();
    app::App app = app::create_app_state(std::move(*config));
    app.effects.clear();
    const app::WindowMetrics metrics{1280, 800, false, true};
    std::printf("bringing back a list of %ld rows ...\n", files);
    std::fflush(stdout);
    // The list read and its files looked for, as the window's first seconds go.
    for (int i = 0; i < 30000 && (app.library.list_loading || !app.library.restoring.empty()); ++i) {
        ::usleep(2000);
        app::handle_event(app, app::UiEvent{app::event::Wake{}}, mono_s() - t0);
        app::run_frame(app, metrics, mono_s() - t0);
    }
    if (app.library.rows.size() != static_cast<std::size_t>(files)) {
        std::printf("the list came back with %zu rows\n", app.library.rows.size());
        return 4;
    }
    std::printf("brought back in %.1f s\n", mono_s() - t0);
    for (int i = 0; i < 100; ++i) app::run_frame(app, metrics, mono_s() - t0);
    wait_for_library_save(app.library);

    const std::uint64_t walks_before_key = app.library.analysed_memo.walks;
    const Longest key = drive(
        app, metrics, t0, schedstat, "the key",
        [&] {
            app::handle_event(app,
                              app::UiEvent{app::event::KeyDown{false, false, false,
                                                               app::KeyClass::of(app::KeyClass::Kind::Down)}},
                              mono_s() - t0);
        },
        4.0);
    std::printf(
        "a key that moves the selection in %ld rows, as the window does it: the UI thread's longest step "
        "%.1f ms of processor time (%s); the list written %d times (before: 84-115 ms in the window, "
        "13.7 ms by --saves, which missed the snapshot's cost)\n",
        files, key.cpu_ms, key.what.c_str(), key.writes);
    std::printf(
        "  its longest frame after the selection changed: %.1f ms of processor time (before: 29-56 ms "
        "loaded, the frame walking every row for an analysed one); rows walked for one %llu times\n",
        key.frame_ms, static_cast<unsigned long long>(app.library.analysed_memo.walks - walks_before_key));
    wait_for_library_save(app.library);
    take_library_save_result(app.library);
    std::printf(
        "the saver's write of %ld rows (its text, the file and the flush), off the UI thread: %.0f ms\n",
        files, app.library.list_write_seconds * 1000);
    app::run_frame(app, metrics, mono_s() - t0);
    std::uint64_t lost = 0;
    for (const LibraryFile& row : app.library.rows)
        if (row.path == fs::path(lost_path)) lost = row.id;
    const std::uint64_t walks_before_relink = app.library.analysed_memo.walks;
    const std::uint64_t names_before = app.rows_memos.repeated_names_made,
                        orders_before = app.rows_memos.visible_rows_made;
    const Longest relink = drive(
        app, metrics, t0, schedstat, "the answer",
        [&] {
            app::handle_event(
                app, app::UiEvent{app::event::LocatePicked{lost, moved / fs::path(lost_path).filename()}},
                mono_s() - t0);
        },
        4.0);
    std::printf(
        "a relink of one missing file in %ld rows, as the window does it: the UI thread's longest step "
        "%.1f ms of processor time (%s); the list written %d times (before: 107-116 ms in the window)\n",
        files, relink.cpu_ms, relink.what.c_str(), relink.writes);
    std::printf(
        "  its longest frame: %.1f ms of processor time; rows walked for an analysed one %llu times, "
        "repeated names made anew %llu times, a list's order %llu times\n",
        relink.frame_ms,
        static_cast<unsigned long long>(app.library.analysed_memo.walks - walks_before_relink),
        static_cast<unsigned long long>(app.rows_memos.repeated_names_made - names_before),
        static_cast<unsigned long long>(app.rows_memos.visible_rows_made - orders_before));
    wait_for_library_save(app.library);
    const double close_at = mono_s();
    app::save_list(app, SaveWhy::close);
    std::printf("a close's save of %ld rows (snapshot and write, waited for): %.0f ms\n", files,
                (mono_s() - close_at) * 1000);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
