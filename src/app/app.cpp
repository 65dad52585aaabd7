#include "app/app.hpp"

#include <system_error>
#include <utility>

#include "base/data_folder.hpp"
#include "base/threads.hpp"
#include "engine/analysis_workers.hpp"
#include "engine/cache.hpp"
#include "engine/platform_hooks.hpp"
#include "model/cached_lookup.hpp"
#include "model/saved_list.hpp"

namespace kestrune::ui {

namespace fs = std::filesystem;

App::App(Prefs prefs_, Library library_, Player player_)
    : prefs(std::move(prefs_)), library(std::move(library_)), player(std::move(player_)) {}

App create_app_state(AppConfig config) {
    std::error_code ignored;
    fs::create_directories(config.data_folder, ignored);

    Prefs prefs = read_settings(settings_path(config.data_folder));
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
    const SavedListEnv env{make_token_hook(), resolve_token_hook(), config.cpu_count, /*prune_cache=*/true};
    load_library({app.library, app.prefs, app.data_folder, app.library_loaded, app.library_save_at}, env);

    if (app.prefs.automaticallyChecks && app.updates_configured) push_effect(app, CheckForUpdates{false});
    push_effect(app, ListOutputDevices{});
    return app;
}

void push_effect(App& app, Effect effect) { app.effects.push_back(std::move(effect)); }

namespace {
constexpr double kNoticeSeconds = 4.0;
constexpr double kLibrarySaveDelay_s = 1.0;  // a burst of list changes gives one write
}  // namespace

void show_notice(App& app, std::string text) {
    app.notice = std::move(text);
    app.notice_until = app.now + kNoticeSeconds;
}

void write_app_settings(const App& app) { write_settings(app.prefs, settings_path(app.data_folder)); }

void arm_library_save(App& app) {
    if (!app.library.dirty) return;
    app.library.dirty = false;
    app.library_save_at = app.now + kLibrarySaveDelay_s;
}

std::vector<std::uint64_t> visible_ids(App& app) {
    return visible_row_ids(app.library, search_text(app), app.table_sort, app.view_mode, app.rows_memos);
}

void scroll_visible_row_into_view(App& app, std::size_t position) {
    scroll_row_into_view(app.scroll, app.view_mode, app.prefs.compact, position, app.now);
}

}  // namespace kestrune::ui
