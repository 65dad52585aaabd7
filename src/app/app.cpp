// The App's construction at start-up, its notices, and writing the settings and the list.
#include "app/app.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/dialog_flow.hpp"
#include "app/renames/journal_recovery.hpp"
#include "base/atomic_write.hpp"
#include "base/data_folder.hpp"
#include "base/threads.hpp"
#include "engine/analysis_workers.hpp"
#include "engine/cache.hpp"
#include "engine/platform_hooks.hpp"
#include "model/cached_lookup.hpp"
#include "model/library_messages.hpp"
#include "model/saved_list.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

App::App(Prefs prefs_, Library library_, Player player_)
    : prefs(std::move(prefs_)), library(std::move(library_)), player(std::move(player_)) {}

namespace {
bool keep_damaged(App& app, StoredFileHealth& health, const fs::path& file, fs::path* kept_as = nullptr);
}  // namespace

App create_app_state(AppConfig config) {
    // A folder that cannot be made is said at the first save, which tries again.
    (void)create_folders(config.data_folder, Privacy::owner_only);
    // Folders an older build made open to everyone: the list names every file analysed.
    std::error_code ignored;
    fs::permissions(config.data_folder, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove,
                    ignored);

    // What a write killed halfway left behind (settings, the saved list, the channel file, the
    // desktop icon, the renaming journals); the folder is the other window's to tidy when this one only reads it.
    if (!config.read_only_reason)
        (void)sweep_stale_temporaries(config.data_folder, [](std::string_view stem) {
            return stem == "settings" || stem == "library" || stem == "access" || stem == "Kestrune" ||
                   stem == "tag-renames" || stem == "tag-renames-undo" || stem == "tag-renames-held" ||
                   stem == "tag-renames-undo-held";
        });

    SettingsRead settings = read_settings_checked(settings_path(config.data_folder));
    Prefs prefs = std::move(settings.prefs);
    const fs::path cache = cache_dir(config.data_folder);

    const TempoRange tempo_range = tempo_bounds(prefs.tempoRange);
    const std::uint32_t workers = analysis_worker_count({config.cpu_count, config.memory_gib});

    auto [job_tx, job_rx] = make_channel<AnalysisJob>();
    auto [result_tx, result_rx] = make_channel<LibraryMessage>();
    auto jobs = std::make_shared<SharedJobReceiver>();
    jobs->receiver = std::move(job_rx);
    // Fewer started threads serve the same queue; the file list still sends up to `workers` jobs.
    start_analysis_workers(workers, std::move(jobs), result_tx, cache, config.ui_waker);

    Library library(LibrarySetup{std::move(job_tx), std::move(result_rx), std::move(result_tx),
                                 std::make_shared<const fs::path>(cache), config.ui_waker, tempo_range,
                                 workers});
    library.spent_answers = start_spent_answers_thread();

    Player player(config.player_shared, std::move(config.audio_output), config.ui_waker, prefs.matchLoudness);
    apply_loudness_match(player);
    // The player has chosen no device yet, so a saved one reaches the audio output now.
    set_output_device(player, prefs.outputDevice);

    App app(std::move(prefs), std::move(library), std::move(player));
    app.data_folder = std::move(config.data_folder);
    app.app_version = std::move(config.app_version);
    app.build_number = std::move(config.build_number);
    app.channel_file = app.data_folder / "access.json";
    app.now = config.start_time;
    app.hover_since = config.start_time;
    app.viewport_size = config.window_size;
    app.window_maximised = config.window_maximised;
    app.caption_buttons = config.caption_buttons;
    app.palette = config.palette;
    app.animations.reduce_motion = config.reduce_motion;
    app.measure = std::move(config.text_measure);
    app.development_build = config.development_build;
    app.updates_configured = config.updates_configured;
    app.tour_pending = config.start_tour;

    // The restore spreads over as many threads as the config's processor figure allows, so that the
    // snapshot mode's fixed figure holds there too. The readings cache is pruned once the restore
    // knows which entries the listed files use (at once when nothing is restored).
    app.read_only_reason = std::move(config.read_only_reason);
    // The list itself is read on another thread, so that a long one never holds up the first frame.
    SavedListEnv env{make_token_hook(), resolve_token_hook(), config.cpu_count, /*prune_cache=*/true,
                     config.read_saved_list};
    env.resolve_many = resolve_tokens_hook();
    if (app.read_only_reason) {
        env.prune_cache = false;  // the entries the other window's list uses are not known here
        env.read_only = true;
    }
    app.settings_file.damaged = !settings.whole;
    app.settings_file.damage = std::move(settings.problem);
    // Settings that could not be read whole are kept aside, and said, now: the first change
    // would otherwise write the defaults over them, and the user would meet the defaults unwarned.
    if (!app.read_only_reason && app.settings_file.damaged) {
        const fs::path file = settings_path(app.data_folder);
        const std::error_code unread = read_error(file);
        fs::path kept;
        if (keep_damaged(app, app.settings_file, file, &kept) && !kept.empty() &&
            !(unread && unread != std::errc::no_such_file_or_directory)) {
            std::string text = "Couldn\u2019t read " + file.string() + ": " + app.settings_file.damage +
                               ". Settings that couldn\u2019t be read are at their defaults. A copy of it is kept as " +
                               kept.string() + ".";
            std::fprintf(stderr, "%s\n", text.c_str());
            show_failure(app, std::move(text));
        }
    }
    load_library({app.library, app.prefs, app.data_folder, app.library_loaded, app.library_save_at}, env);
    // The renaming journals are looked at on a thread: their files may be on a share that stopped
    // answering, and the window shows first.
    check_tag_journals_at_start(app);

    if (app.prefs.automaticallyChecks && app.updates_configured) push_effect(app, CheckForUpdates{false});
    push_effect(app, ListOutputDevices{});
    return app;
}

void push_effect(App& app, Effect effect) { app.effects.push_back(std::move(effect)); }

namespace {
constexpr double kNoticeSeconds = 4.0;
constexpr double kFailureSeconds = 8.0;
constexpr double kNoticeFadeSeconds = 0.6;
constexpr double kLibrarySaveDelay_s = 1.0;  // a burst of list changes gives one write
// A change is on disk within this of the first change not yet saved, whatever follows.
constexpr double kLibraryOnDiskWithin_s = 2.0;
// Of that, what the save's start may come late by: a frame held up on a loaded machine, the
// snapshot and the hand-over to the saver.
constexpr double kLibrarySaveLeeway_s = 0.3;
// The save starts this long after the first unsaved change at the latest (a short write), and at
// least this long after it (a write of more than 1.5 s: the saves then follow each other).
constexpr double kLibrarySaveLatest_s = 1.2;
constexpr double kLibrarySaveSoonest_s = 0.2;
}  // namespace

namespace {

// Whether a failure is on screen, fading out included: what comes now waits for it.
bool failure_on_screen(const App& app) {
    return app.notice && app.notice_is_failure && app.now <= app.notice_until + kNoticeFadeSeconds;
}

void wait_for_turn(App& app, std::string text, bool failure) {
    if (app.notice == text) return;
    for (const App::WaitingNotice& waiting : app.notices_waiting)
        if (waiting.text == text) return;
    app.notices_waiting.push_back({std::move(text), failure});
}

void put_on_screen(App& app, std::string text, bool failure) {
    app.notice = std::move(text);
    app.notice_until = app.now + (failure ? kFailureSeconds : kNoticeSeconds);
    app.notice_is_failure = failure;
}

}  // namespace

void show_notice(App& app, std::string text) {
    if (failure_on_screen(app)) return wait_for_turn(app, std::move(text), false);
    put_on_screen(app, std::move(text), false);
}

void show_failure(App& app, std::string text) {
    if (failure_on_screen(app)) return wait_for_turn(app, std::move(text), true);
    put_on_screen(app, std::move(text), true);
}

void next_waiting_notice(App& app) {
    if (app.notice || app.notices_waiting.empty()) return;
    App::WaitingNotice next = std::move(app.notices_waiting.front());
    app.notices_waiting.pop_front();
    put_on_screen(app, std::move(next.text), next.failure);
}

namespace {

// A file read in part is copied beside before the first write over it; one that could not be read
// at all is moved aside. False when neither could be done: the file is then never written over in
// this run, and which file and why is said once.
bool keep_damaged(App& app, StoredFileHealth& health, const fs::path& file, fs::path* kept_as) {
    if (health.held) return false;
    if (!health.damaged) return true;
    const std::error_code why_unread = read_error(file);
    fs::path kept;
    const std::error_code ec = keep_damaged_copy(file, 3, &kept);
    if (kept_as != nullptr) *kept_as = kept;
    if (!ec) {
        health.damaged = false;
        if (!kept.empty() && why_unread && why_unread != std::errc::no_such_file_or_directory) {
            std::string text = "Couldn\u2019t read " + file.string() + ": " + why_unread.message() +
                               ". It was moved aside to " + kept.string() + ".";
            std::fprintf(stderr, "%s\n", text.c_str());
            show_failure(app, std::move(text));
        }
        return true;
    }
    health.held = true;
    // A file that could be opened was read in part: what was wrong is its damage, and it is a copy
    // that could not be made (a read-only folder, a full disk), not the file that could not be read.
    const bool unreadable = why_unread && why_unread != std::errc::no_such_file_or_directory;
    std::string text = "Couldn\u2019t read " + file.string() + ": " +
                       (unreadable ? why_unread.message() : health.damage.empty() ? "It is damaged" : health.damage) +
                       ". Kestrune leaves it as it is and saves nothing over it (" +
                       (unreadable ? "moving it aside" : "keeping a copy of it") + " failed: " + ec.message() + ").";
    std::fprintf(stderr, "%s\n", text.c_str());
    show_failure(app, std::move(text));
    return false;
}

void report_write(App& app, StoredFileHealth& health, const fs::path& file, std::string_view what,
                  std::error_code ec) {
    health.error = ec;
    if (!ec) {
        health.failing = false;
        return;
    }
    if (health.failing) return;
    health.failing = true;
    std::string text = "Couldn\u2019t save " + std::string(what) + " to " + file.string() + ": " + ec.message() +
                       ". Kestrune will try again at the next change.";
    std::fprintf(stderr, "%s\n", text.c_str());
    show_failure(app, std::move(text));
}

void write_settings_now(App& app) {
    const fs::path file = settings_path(app.data_folder);
    if (!keep_damaged(app, app.settings_file, file)) return;
    report_write(app, app.settings_file, file, "your settings", write_settings(app.prefs, file));
}

void save_list_now(App& app, SaveWhy why) {
    const fs::path file = library_path(app.data_folder);
    // Said by the list's reading thread, which no save runs before.
    take_list_damage(app);
    if ((why == SaveWhy::update_restart || app.prefs.remembersFiles) &&
        !keep_damaged(app, app.library_file, file)) {
        app.library_save_at.reset();
        app.library.list_on_disk = false;
        return;
    }
    // Whatever is written now holds every change so far.
    app.library_unsaved_since.reset();
    const SavedListState state{app.library, app.prefs, app.data_folder, app.library_loaded, app.library_save_at};
    const std::error_code ec = save_library(state, why);
    // A save in the background says how it went when its result is taken.
    if (why == SaveWhy::close || why == SaveWhy::update_restart)
        report_write(app, app.library_file, file, "the file list", ec);
}

}  // namespace

void take_list_damage(App& app) {
    Library& library = app.library;
    if (!library.list_damaged) return;
    library.list_damaged = false;
    const bool newer = std::exchange(library.list_newer, false);
    app.library_file.damaged = true;
    const fs::path file = library_path(app.data_folder);
    const std::error_code unread = read_error(file);
    // A file that could not be read at all is moved aside, and said, by the keeping itself.
    if (unread && unread != std::errc::no_such_file_or_directory) {
        if (!app.read_only_reason) keep_damaged(app, app.library_file, file);
        return;
    }
    const auto count = std::count_if(library.rows.begin(), library.rows.end(), [&library](const LibraryFile& row) {
        return row.id >= library.listed_first && row.id < library.listed_end;
    });
    const std::string files = std::to_string(count) + (count == 1 ? " file" : " files");
    std::string text;
    if (newer) {
        // Its files are all listed; what this build does not know would go with the next save.
        app.library_file.damage = "It was written by a newer version of Kestrune";
        text = "The file list in " + file.string() + " was written by a newer version of Kestrune: " + files +
               " could be read from it, and this version saves it in its own form.";
    } else {
        app.library_file.damage = "It was damaged; " + files + " could be read from it";
        text = "The file list in " + file.string() + " was damaged: " + files + " could be read from it.";
    }
    fs::path kept;
    if (!app.read_only_reason) {
        // No copy: the keeping has said why, and that nothing is saved over the list.
        if (!keep_damaged(app, app.library_file, file, &kept)) return;
        if (!kept.empty()) text += " A copy of it is kept as " + kept.string() + ".";
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    show_failure(app, std::move(text));
}

namespace {

// A window without the data folder's lock says so instead of writing.
bool read_only(App& app) {
    if (!app.read_only_reason) return false;
    app.library_save_at.reset();
    show_notice(app, *app.read_only_reason);
    return true;
}

}  // namespace

void write_app_settings(App& app) {
    if (read_only(app)) return;
    write_settings_now(app);
    if (app.library_file.failing) save_list_now(app, SaveWhy::changed);
}

void save_list(App& app, SaveWhy why) {
    if (read_only(app)) return;
    save_list_now(app, why);
    if (app.settings_file.failing) write_settings_now(app);
}

void take_app_library_save(App& app) {
    if (const std::optional<std::error_code> ec = take_library_save_result(app.library))
        report_write(app, app.library_file, library_path(app.data_folder), "the file list", *ec);
    // A list on disk that records the renamed rows lets the run journal go.
    let_go_of_run_journal(app);
}

void report_cache_write_failure(App& app) {
    const auto failure = take_cache_write_failure();
    if (!failure) return;
    std::string text = "Couldn\u2019t store readings in " + failure->first.string() + ": " +
                       failure->second.message() + ". Files will be analysed again next time.";
    std::fprintf(stderr, "%s\n", text.c_str());
    show_failure(app, std::move(text));
}

void arm_library_save(App& app) {
    if (!app.library.dirty) return;
    app.library.dirty = false;
    // A burst of changes is written once, a second after its last; but a stream of changes that
    // never pauses for a second is written in time to be on disk within 2 s of its first unsaved
    // one: started as much earlier as the last write took, so that a crash loses at most that much.
    if (!app.library_unsaved_since) app.library_unsaved_since = app.now;
    const double latest =
        std::clamp(kLibraryOnDiskWithin_s - kLibrarySaveLeeway_s - app.library.list_write_seconds,
                   kLibrarySaveSoonest_s, kLibrarySaveLatest_s);
    app.library_save_at = std::min(app.now + kLibrarySaveDelay_s, *app.library_unsaved_since + latest);
    // Its snapshot is taken into storage the saver readies meanwhile, off this thread; a list that
    // is not written keeps none.
    if (app.prefs.remembersFiles && !app.read_only_reason && !app.library.list_loading)
        make_room_for_list_saves(app.library);
}

std::vector<std::uint64_t> visible_ids(App& app) {
    return visible_row_ids(app.library, search_text(app), app.table_sort, app.view_mode, app.rows_memos);
}

VisibleRows visible_rows_now(App& app) {
    return visible_rows(app.library, search_text(app), app.table_sort, app.view_mode, app.rows_memos);
}

void scroll_visible_row_into_view(App& app, std::size_t position) {
    scroll_row_into_view(app.scroll, app.view_mode, app.prefs.compact, position, app.now);
}

}  // namespace kestrune::app
