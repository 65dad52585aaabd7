// --owed N: a start that recovered a tagging run of N renames (200,000) from its journal, as the
// window drives the UI thread, beside the same start without the run. The list's rows are read
// under their former names, as the list was saved before the run, and wait for the restore; the
// journal answers (timed); then, in turn:
//   held: the restore of the run's rows held (a share that stopped answering) while 20,000 other
//     rows of the list are restored where they were, a run of 64 rows at each frame;
//   moving: the restore's answers come as fast as the list takes them (runs of 64 rows), each row
//     found under its new name;
//   every record: the restore's answers all taken before the next frame, so that one look finds
//     every row under its new name;
//   every let go: the same, each file found under its former name (the run undone meanwhile), so
//     that one look finds no row will come to a new name.
// Each is driven three times: with the run's renames and without them, frames as the window has
// them (a wake-up, then the frame, 2 ms apart), and once more with the run's renames, each frame's
// look alone (what the frame driver calls for them, without the drawing). Prints the frames' median
// and longest by the clock (and the longest by the UI thread's processor time) with the run and
// without it (ratios), the longest look and all of them together, and the time from the last answer
// until nothing is owed.
// Nothing is read from disk: the journal's answer and the restore's are made here, as their
// threads would make them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "app/renames/journal_recovery.hpp"
#include "bench_shared.hpp"
#include "model/library_messages.hpp"

namespace fs = std::filesystem;
using namespace kestrune;

namespace library_bench {

namespace {

double clock_s(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

enum class Scene { held, moving, every_record, every_let_go };
enum class Drive { frames, looks };

// Rows of the list besides the run's, restored where they were while the run's are held.
constexpr long kOtherRows = 20000;

struct Figures {
    double journal_ms = 0;      // the journal's answer, by the clock
    double median_ms = 0;       // the frames' (or looks') while the rows change, by the clock
    double longest_ms = 0;      // ... the longest by the clock
    double longest_cpu_ms = 0;  // ... the longest by the UI thread's processor time
    double total_ms = 0;        // the frames' (or looks') in all
    double settled_ms = -1;     // from the last answer taken until nothing is owed; -1: never
    std::size_t steps = 0;      // frames or looks
    std::size_t owed_left = 0;  // renames still owed at the end
    std::size_t recorded = 0;   // rows that record the run's tag at the end
};

const WrittenTag& run_tag() {
    static const WrittenTag tag = WrittenTag::of("8A 128", TagPlace::after).with_extension_after(true);
    return tag;
}

std::size_t owed_count(const app::App& app) {
    std::size_t n = 0;
    for (const auto& step : app.owed_records.steps) n += step.renames.size();
    return n;
}

RestoredFiles restored(std::uint64_t first_id, const std::vector<fs::path>& paths, long first, long end) {
    RestoredFiles answer;
    for (long i = first; i < end; ++i) {
        RecheckedFile& file = answer.files.emplace_back();
        file.id = first_id + static_cast<std::uint64_t>(i);
        file.found = paths[static_cast<std::size_t>(i)];
        file.size = 100;
        file.unchanged = true;
    }
    return answer;
}

std::optional<Figures> owed_once(long files, bool recovered, Scene scene, Drive drive) {
    // A folder of its own for each start: a list the last one saved as it ended is not this one's.
    char tmpl[] = "/tmp/library-bench-owed-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
    const fs::path root = tmpl;
    std::optional<app::AppConfig> config = made_config(root / "data");
    if (!config) return std::nullopt;
    app::App app = app::create_app_state(std::move(*config));
    app.effects.clear();
    app.tag_journals_checking = true;  // the start's look, answered below
    const app::WindowMetrics metrics{1280, 800, false, true};
    const double t0 = clock_s(CLOCK_MONOTONIC);
    const auto now = [&] { return clock_s(CLOCK_MONOTONIC) - t0; };
    Library& library = app.library;

    // The run's files, then the others.
    const long others = scene == Scene::held ? kOtherRows : 0;
    const long rows = files + others;
    std::vector<fs::path> before, after;
    for (long i = 0; i < rows; ++i) {
        const fs::path folder = fs::path("/music") / ("crate " + std::to_string(i / 1000));
        before.push_back(folder / ("track " + std::to_string(i) + ".wav"));
        after.push_back(i < files ? folder / ("track " + std::to_string(i) + " [8A 128].wav")
                                  : before.back());
    }
    // The saved list, as its reading thread hands it over: the rows under their former names.
    library.list_loading = true;
    library.listed_first = library.next_file_id;
    library.listed_end = library.listed_first + static_cast<std::uint64_t>(rows);
    library.next_file_id = library.listed_end;
    for (long first = 0; first < rows; first += static_cast<long>(kSavedRowsRun)) {
        SavedRows part;
        const long end = std::min<long>(rows, first + static_cast<long>(kSavedRowsRun));
        for (long i = first; i < end; ++i) {
            SavedRow& row = part.rows.emplace_back();
            row.id = library.listed_first + static_cast<std::uint64_t>(i);
            row.path = before[static_cast<std::size_t>(i)];
        }
        part.last = end == rows;
        part.rows_left = static_cast<std::size_t>(rows - first);
        part.entries_through = static_cast<std::size_t>(end);
        library.result_sender.send(std::move(part));
    }
    while (library.list_loading) app::handle_event(app, app::UiEvent{app::event::Wake{}}, now());
    app::run_frame(app, metrics, now());

    Figures f;
    // The journal's answer: every file renamed, as the run's journal says.
    app::event::TagJournalsChecked checked;
    if (recovered) {
        TagJournalFinding& finding = checked.found.findings.emplace_back();
        finding.way = TagRenameWay::run;
        for (long i = 0; i < files; ++i) {
            TagJournalEntry& e = finding.matched.emplace_back();
            e.rename.before = before[static_cast<std::size_t>(i)];
            e.rename.after = after[static_cast<std::size_t>(i)];
            e.rename.tag = run_tag();
            e.state = TagRenameState::after;
        }
    }
    double at = clock_s(CLOCK_MONOTONIC);
    app::handle_event(app, app::UiEvent{std::move(checked)}, now());
    f.journal_ms = (clock_s(CLOCK_MONOTONIC) - at) * 1000;
    app.notice.reset();

    // The restore's answers, in its runs of 64 rows: for the held scene the other rows' alone, one
    // run before each frame; otherwise all at once, taken as the wake-ups take them, or before the
    // next frame.
    const long first_sent = scene == Scene::held ? files : 0;
    const std::vector<fs::path>& found = scene == Scene::every_let_go ? before : after;
    const auto send_run = [&](long first) {
        library.result_sender.send(
            restored(library.listed_first, found, first,
                     std::min<long>(rows, first + static_cast<long>(kRestoreAnswerRun))));
    };
    long next_run = first_sent;
    if (scene != Scene::held) {
        for (; next_run < rows; next_run += static_cast<long>(kRestoreAnswerRun)) send_run(next_run);
        library.result_sender.send(RestoredFiles{});  // its last word
    }
    if (scene == Scene::every_record || scene == Scene::every_let_go) {
        while (poll_library_channel(library)) {
        }
    }

    std::vector<double> steps;
    double answered_at = 0;
    const double limit = clock_s(CLOCK_MONOTONIC) + 120;
    // The frames while the rows change, then until nothing is owed, and a second more.
    while (clock_s(CLOCK_MONOTONIC) < limit) {
        ::usleep(2000);
        if (next_run < rows) {
            send_run(next_run);
            next_run += static_cast<long>(kRestoreAnswerRun);
        }
        app::handle_event(app, app::UiEvent{app::event::Wake{}}, now());
        const bool answered = scene == Scene::held ? next_run >= rows : library.restoring.empty();
        if (answered_at == 0 && answered) answered_at = clock_s(CLOCK_MONOTONIC);
        at = clock_s(CLOCK_MONOTONIC);
        const double cpu_at = clock_s(CLOCK_THREAD_CPUTIME_ID);
        if (drive == Drive::frames) {
            app::run_frame(app, metrics, now());
        } else {
            app.now = now();
            app::give_owed_records_when_due(app);
        }
        const double ms = (clock_s(CLOCK_MONOTONIC) - at) * 1000;
        steps.push_back(ms);
        f.total_ms += ms;
        f.longest_ms = std::max(f.longest_ms, ms);
        f.longest_cpu_ms = std::max(f.longest_cpu_ms, (clock_s(CLOCK_THREAD_CPUTIME_ID) - cpu_at) * 1000);
        if (answered_at != 0 && f.settled_ms < 0 && app.owed_records.steps.empty())
            f.settled_ms = (clock_s(CLOCK_MONOTONIC) - answered_at) * 1000;
        const bool done = f.settled_ms >= 0 || !recovered || scene == Scene::held;
        if (answered_at != 0 && clock_s(CLOCK_MONOTONIC) - answered_at > 1.0 && done) break;
    }
    f.steps = steps.size();
    f.median_ms = median_of(steps);
    f.owed_left = owed_count(app);
    for (const LibraryFile& row : library.rows) f.recorded += row.tag == run_tag() ? 1 : 0;
    std::error_code ec;
    fs::remove_all(root, ec);
    return f;
}

}  // namespace

int owed_records_bench(long files, long runs) {
    struct Named {
        Scene scene;
        const char* name;
    };
    const Named scenes[] = {
        {Scene::held, "held"},
        {Scene::moving, "moving"},
        {Scene::every_record, "every record"},
        {Scene::every_let_go, "every let go"},
    };
    std::printf(
        "A start that recovered a run of %ld renames, beside the same start without it (median of %ld "
        "runs; aim: no frame over 16 ms, no look over 50 ms)\n",
        files, runs);
    for (const Named& s : scenes) {
        std::vector<double> journal, median, longest, longest_cpu, settled, peer_median, peer_longest, look,
            look_cpu, looks_total;
        std::size_t left = 0, recorded = 0, frames = 0, looks = 0;
        for (long r = 0; r < runs; ++r) {
            const std::optional<Figures> with = owed_once(files, true, s.scene, Drive::frames);
            const std::optional<Figures> without = owed_once(files, false, s.scene, Drive::frames);
            const std::optional<Figures> alone = owed_once(files, true, s.scene, Drive::looks);
            if (!with || !without || !alone) return 1;
            journal.push_back(with->journal_ms);
            median.push_back(with->median_ms);
            longest.push_back(with->longest_ms);
            longest_cpu.push_back(with->longest_cpu_ms);
            settled.push_back(with->settled_ms);
            peer_median.push_back(without->median_ms);
            peer_longest.push_back(without->longest_ms);
            look.push_back(alone->longest_ms);
            look_cpu.push_back(alone->longest_cpu_ms);
            looks_total.push_back(alone->total_ms);
            left = std::max({left, with->owed_left, alone->owed_left});
            recorded = with->recorded;
            frames = with->steps;
            looks = alone->steps;
        }
        const double pm = std::max(median_of(peer_median), 1e-3),
                     pl = std::max(median_of(peer_longest), 1e-3);
        std::printf(
            "%-13s %4zu frames: median %6.2f ms (without the run %5.2f ms, %5.1fx), longest %6.1f ms "
            "(%5.1f ms of processor time; without the run %6.1f ms, %5.1fx)\n",
            s.name, frames, median_of(median), pm, median_of(median) / pm, median_of(longest),
            median_of(longest_cpu), pl, median_of(longest) / pl);
        std::printf(
            "%-13s %4zu looks alone: longest %5.1f ms (%5.1f ms of processor time), %6.1f ms in all; the "
            "journal's answer %5.1f ms; ",
            "", looks, median_of(look), median_of(look_cpu), median_of(looks_total), median_of(journal));
        if (median_of(settled) >= 0)
            std::printf("nothing owed %4.0f ms after the last answer", median_of(settled));
        else
            std::printf("renames owed while held");
        std::printf("; %zu rows record the run's tag, %zu renames still owed\n", recorded, left);
    }
    return 0;
}

}  // namespace library_bench
