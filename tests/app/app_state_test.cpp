#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "engine/platform_hooks.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"
#include "base/data_folder.hpp"
#include "engine/cache.hpp"
#include "model/library_messages.hpp"
#include "model/saved_list.hpp"
#include "model/settings.hpp"
#include "support/slow_share.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

struct WakeCounter {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    UiWaker waker() const {
        return [c = count] { ++*c; };
    }
};

AppConfig config_for(const fs::path& data_folder, const WakeCounter& wakes, std::uint32_t cpus = 4,
                     std::uint64_t gib = 4) {
    AppConfig config;
    config.data_folder = data_folder;
    config.app_version = "3.6.0";
    config.build_number = "2610231216";
    config.ui_waker = wakes.waker();
    config.player_shared = make_player_shared();
    config.audio_output = std::make_unique<NullAudioOutput>();
    config.cpu_count = cpus;
    config.memory_gib = gib;
    config.start_time = 2.5;
    config.window_size = {1280, 800};
    config.palette = build_palette(true);
    config.reduce_motion = true;
    return config;
}

// Frames of a configuration measure text as the window does, for tests that look at what a
// frame shows.
bool measure_text_as_the_window_does(AppConfig& config) {
    auto measurer = render::create_text_measurer();
    if (!measurer.ok()) return false;
    config.text_measure = std::make_shared<render::TextMeasurer>(std::move(measurer.value()));
    return true;
}

fs::path slow_share_script() { return fs::path(KESTRUNE_SOURCE_DIR) / "tests/support/slow_share.py"; }

// Threads of this process whose name starts with `prefix` (names are cut to 15 bytes).
int threads_named(const std::string& prefix) {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool list_loaded(App& app) {
    return eventually([&app] {
        poll_library_channel(app.library);
        return !app.library.list_loading;
    });
}

// An audio output that notes the devices it is told to use.
class DeviceRecorder final : public AudioOutput {
   public:
    using Devices = std::vector<std::optional<std::string>>;
    explicit DeviceRecorder(std::shared_ptr<Devices> devices) : devices_(std::move(devices)) {}
    Result<OutputStarted, std::string> start(std::uint32_t) override { return OutputStarted{}; }
    void stop() override {}
    void set_device(std::optional<std::string> endpoint) override {
        devices_->push_back(std::move(endpoint));
    }

   private:
    std::shared_ptr<Devices> devices_;
};

const std::string kWorkerName = "kestrune-analys";  // "kestrune-analysis-{i}" cut to 15 bytes

}  // namespace

TEST(AppState, FreshStateFromTheConfig) {
    TempDir dir;
    WakeCounter wakes;
    const fs::path data = dir / "nested/Kestrune";
    App app = create_app_state(config_for(data, wakes));

    EXPECT_TRUE(fs::is_directory(data)) << "the data folder is created with its parents";
    EXPECT_EQ(app.prefs, Prefs{});
    EXPECT_EQ(app.channel_file, data / "access.json");
    EXPECT_EQ(app.app_version, "3.6.0");
    EXPECT_EQ(app.build_number, "2610231216");
    // The detail view with the file list, nothing open, sorted or focused.
    EXPECT_EQ(app.view_mode, ViewMode::OneFile);
    EXPECT_TRUE(app.file_list_shown);
    EXPECT_FALSE(app.settings_open);
    EXPECT_FALSE(app.dialog.has_value());
    EXPECT_FALSE(app.table_sort.has_value());
    EXPECT_EQ(app.focused_field, kNoFocusedField);
    EXPECT_TRUE(widget_id_eq(app.hovered, WidgetId::none()));
    EXPECT_TRUE(app.window_active);
    EXPECT_EQ(app.update_info, UpdateInfo::none());
    EXPECT_TRUE(std::holds_alternative<StemsNotChecked>(app.stem_splitter));
    // Times, window and theme from the config.
    EXPECT_EQ(app.now, 2.5);
    EXPECT_EQ(app.hover_since, 2.5);
    EXPECT_EQ(app.viewport_size, (SizeF{1280, 800}));
    EXPECT_EQ(app.palette, build_palette(true));
    EXPECT_TRUE(app.animations.reduce_motion);
    // The saved list was looked for (there is none) and the file list is empty and clean.
    EXPECT_TRUE(app.library_loaded);
    EXPECT_TRUE(app.library.rows.empty());
    EXPECT_EQ(app.library.next_file_id, 1u);
    EXPECT_FALSE(app.library.dirty);
}

// What the settings file decides at start-up.
// What a start killed while it wrote is swept by the next start: the settings', the list's and
// the desktop icon's temporary files of a process that is gone; a running writer's stay.
TEST(AppState, TheStartSweepsWhatAKilledWriterLeft) {
    TempDir dir;
    const fs::path data = dir / "data";
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
    for (const std::string& name : {"settings.tmp" + dead, "library.tmp" + dead, "Kestrune.tmp" + dead,
                                   "Kestrune.tmp" + alive, "notes.tmp" + dead})
        write_file(data / name, "x");
    WakeCounter wakes;
    const App app = create_app_state(config_for(data, wakes));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().native().find(".tmp") != std::string::npos)
            left.push_back(entry.path().filename().native());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Kestrune.tmp" + alive, "notes.tmp" + dead}));
}

TEST(AppState, SettingsShapeTheStart) {
    struct Case {
        const char* name;
        std::optional<Prefs> settings;  // none: no settings.json
        bool folder_blocked;            // the data folder cannot be created
        std::vector<std::uint8_t> want_effects;
        TempoRange want_range;
        bool updates_configured = true;
    };
    Prefs no_checks;
    no_checks.automaticallyChecks = false;
    Prefs narrow;
    narrow.tempoRange = TempoRangeSetting::r90to180;
    const Case cases[] = {
        {"defaults: the look at the renaming journals, an automatic check, then the device list",
         std::nullopt,
         false,
         {CheckTagJournals::kKind, CheckForUpdates::kKind, ListOutputDevices::kKind},
         {60, 200}},
        {"automatic checks off: only the device list",
         no_checks,
         false,
         {CheckTagJournals::kKind, ListOutputDevices::kKind},
         {60, 200}},
        {"the tempo range reaches the file list",
         narrow,
         false,
         {CheckTagJournals::kKind, CheckForUpdates::kKind, ListOutputDevices::kKind},
         {90, 180}},
        {"a data folder that cannot be made still starts with the defaults",
         std::nullopt,
         true,
         {CheckTagJournals::kKind, CheckForUpdates::kKind, ListOutputDevices::kKind},
         {60, 200}},
        {"a build without an update service: no check, whatever the settings say",
         std::nullopt,
         false,
         {CheckTagJournals::kKind, ListOutputDevices::kKind},
         {60, 200},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WakeCounter wakes;
        fs::path data = dir / "data";
        if (c.settings) write_file(settings_path(data), settings_to_json(*c.settings));
        if (c.folder_blocked) {
            write_file(dir / "blocker", "a file");
            data = dir / "blocker/data";
        }
        AppConfig config = config_for(data, wakes);
        config.updates_configured = c.updates_configured;
        App app = create_app_state(std::move(config));
        std::vector<std::uint8_t> kinds;
        for (const Effect& e : app.effects) kinds.push_back(effect_kind(e));
        EXPECT_EQ(kinds, c.want_effects);
        if (kinds.size() > 1 && kinds[1] == CheckForUpdates::kKind) {
            EXPECT_FALSE(std::get<CheckForUpdates>(app.effects[1]).user_initiated) << "an automatic check";
        }
        EXPECT_EQ(app.prefs, c.settings.value_or(Prefs{}));
        EXPECT_EQ(app.library.tempo_range(), c.want_range);
    }
}

// The player starts with the saved loudness matching, and a saved output device reaches the audio
// output before the first frame; none leaves the system default alone.
TEST(AppState, PlayerTakesTheSavedSettings) {
    struct Case {
        const char* name;
        std::optional<std::string> device;
        bool match_loudness;
        DeviceRecorder::Devices want_sent;
    };
    const Case cases[] = {
        {"defaults: nothing sent", std::nullopt, false, {}},
        {"a saved device is handed on", "alsa_output.usb-dac", false, {"alsa_output.usb-dac"}},
        {"loudness matching on", std::nullopt, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WakeCounter wakes;
        Prefs prefs;
        prefs.outputDevice = c.device;
        prefs.matchLoudness = c.match_loudness;
        write_file(settings_path(dir / "data"), settings_to_json(prefs));
        auto sent = std::make_shared<DeviceRecorder::Devices>();
        AppConfig config = config_for(dir / "data", wakes);
        config.audio_output = std::make_unique<DeviceRecorder>(sent);

        const App app = create_app_state(std::move(config));
        EXPECT_EQ(*sent, c.want_sent);
        EXPECT_EQ(app.player.device, c.device);
        EXPECT_EQ(app.player.match_loudness, c.match_loudness);
    }
}

TEST(AppState, WorkerPoolFromProcessorsAndMemory) {
    struct Case {
        std::uint32_t cpus;
        std::uint64_t gib;
        std::uint64_t want;
    };
    const Case cases[] = {
        {4, 4, 4},  {16, 32, 8},  {8, 16, 4}, {12, 16, 6}, {16, 12, 6}, {16, 15, 7},  // 15.9 GiB read as 15
        {32, 8, 4}, {64, 256, 8}, {0, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " processors, " + std::to_string(c.gib) + " GiB");
        TempDir dir;
        WakeCounter wakes;
        const App app = create_app_state(config_for(dir / "data", wakes, c.cpus, c.gib));
        EXPECT_EQ(app.library.worker_count, c.want);
    }
}

// The pool serves the file list's jobs: the saved list's files are analysed (here they fail to
// decode), each answer cached under the settings' tempo range, sent on the file list's channel and
// followed by a wake-up.
TEST(AppState, SavedFilesGoToTheWorkersWithTheSettingsTempoRange) {
    TempDir dir;
    WakeCounter wakes;
    const fs::path data = dir / "data";
    const fs::path a = dir / "music/a.wav";
    const fs::path b = dir / "music/b.wav";
    write_file(a, "not audio");
    write_file(b, "not audio either");
    Prefs prefs;
    prefs.tempoRange = TempoRangeSetting::r90to180;
    write_file(settings_path(data), settings_to_json(prefs));
    write_file(library_path(data),
               saved_library_to_json({1,
                                      {{a.string(), std::nullopt, 1.0, false},
                                       {(dir / "music/gone.wav").string(), std::nullopt, 1.0, true},
                                       {b.string(), std::nullopt, 1.0, false}}}));

    App app = create_app_state(config_for(data, wakes));
    ASSERT_TRUE(eventually([&] {
        poll_library_channel(app.library);
        return !app.library.list_loading;
    }));
    ASSERT_EQ(app.library.rows.size(), 3u);

    auto failed = [&](std::size_t i) { return app.library.rows[i].state.is(FileStateKind::Failed); };
    ASSERT_TRUE(eventually([&] {
        if (*wakes.count > 0) poll_library_channel(app.library);
        return failed(0) && failed(2);
    }));
    EXPECT_TRUE(app.library.rows[1].state.is(FileStateKind::Missing));
    for (const fs::path& p : {a, b}) {
        SCOPED_TRACE(p.string());
        const fs::path entry = cache_dir(data) / cache_entry_name(file_stamp(p).value(), {90, 180});
        EXPECT_TRUE(fs::exists(entry));
    }
}

TEST(AppState, PrunerRunsOnceOverTheDataFoldersCache) {
    TempDir dir;
    WakeCounter wakes;
    const fs::path data = dir / "data";
    const fs::path stale = cache_dir(data) / (std::string(64, 'a') + ".json");
    const fs::path fresh = cache_dir(data) / (std::string(64, 'b') + ".json");
    write_file(stale, "{}");
    write_file(fresh, "{}");
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 91);
    fs::last_write_time(stale, long_ago);

    const App app = create_app_state(config_for(data, wakes));
    EXPECT_TRUE(eventually([&] { return !fs::exists(stale); })) << "an entry past 90 days is pruned";
    EXPECT_TRUE(fs::exists(fresh));
}

// Dropping the App closes the job channel: every worker ends, also one that is still busy, and none
// touches the App afterwards (the sanitizer build watches for that).
TEST(AppState, DroppingTheAppEndsEveryWorker) {
    ASSERT_TRUE(eventually([] { return threads_named(kWorkerName) == 0; })) << "workers of an earlier test";
    TempDir dir;
    WakeCounter wakes;
    const fs::path data = dir / "data";
    std::vector<SavedFile> saved;
    for (int i = 0; i < 40; ++i) {
        const fs::path p = dir / ("music/" + std::to_string(i) + ".wav");
        write_file(p, "not audio");
        saved.push_back({p.string(), std::nullopt, 1.0, false});
    }
    write_file(library_path(data), saved_library_to_json({1, saved}));
    {
        App app = create_app_state(config_for(data, wakes, 16, 12));
        ASSERT_TRUE(eventually([] { return threads_named(kWorkerName) == 6; }));
        EXPECT_TRUE(eventually([&app] {
            poll_library_channel(app.library);
            return !app.library.running.empty();
        }));
    }
    EXPECT_TRUE(eventually([] { return threads_named(kWorkerName) == 0; }));
}

// The window never waits for the files: with every saved file on a share that does not answer, the
// state is built and the first frame drawn at once, the rows listed by name; they fill once the
// share answers.
namespace {
std::atomic<bool> g_share_hangs = false;
std::atomic<int> g_share_waiting = 0;
std::optional<fs::path> hanging_share(std::string_view, const fs::path&) {
    ++g_share_waiting;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (g_share_hangs && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    --g_share_waiting;
    return std::nullopt;
}
}  // namespace

TEST(AppState, TheFirstFrameComesWhileTheShareHangs) {
    set_platform_hooks({.resolve_token = hanging_share});
    if (resolve_token_hook() != hanging_share) GTEST_SKIP() << "another resolve hook is set in this process";
    TempDir dir;
    WakeCounter wakes;
    const fs::path data = dir / "data";
    std::vector<SavedFile> saved;
    for (int i = 0; i < 40; ++i) {
        std::string path = "/nonexistent-share/crate/";
        path += std::to_string(i);
        path += ".wav";
        saved.push_back({path, "token", 1.0, false});
    }
    write_file(library_path(data), saved_library_to_json({1, saved}));
    g_share_hangs = true;

    AppConfig config = config_for(data, wakes, 8);
    ASSERT_TRUE(measure_text_as_the_window_does(config));
    App app = create_app_state(std::move(config));
    ASSERT_TRUE(eventually([] { return g_share_waiting > 0; })) << "the share is asked on other threads";
    poll_library_channel(app.library);
    const FrameOutput frame = run_frame(app, {1280, 800, false, true}, 3.0);
    EXPECT_FALSE(frame.draw_list.empty());
    ASSERT_EQ(app.library.rows.size(), 40u);
    EXPECT_EQ(app.library.rows[7].path, "/nonexistent-share/crate/7.wav");
    EXPECT_TRUE(app.library.rows[7].state.is(FileStateKind::Queued));

    g_share_hangs = false;
    EXPECT_TRUE(eventually([&app] {
        poll_library_channel(app.library);
        return app.library.restoring.empty();
    }));
    EXPECT_TRUE(app.library.rows[7].state.is(FileStateKind::Missing));
}

// The same with a real file system: every file of the list on a share (FUSE) that holds every
// operation. The state is built and the first frame drawn with the rows listed by name while the
// share has not answered once; the rows fill once it answers.
TEST(AppState, TheFirstFrameComesWhileEveryOperationOnTheShareIsHeld) {
    TempDir dir;
    const fs::path store = dir / "store";
    fs::create_directories(store / "crate");
    std::vector<SavedFile> saved;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "crate/track " + std::to_string(i) + ".wav";
        kestrune::testing::write_tone(store / name, 200.0f + 20.0f * static_cast<float>(i));
        saved.push_back({(dir / "share" / name).native(), std::nullopt, 1.0, false});
    }
    const fs::path data = dir / "data";
    write_file(library_path(data), saved_library_to_json({1, saved}));
    kestrune::testing::SlowShare share(slow_share_script(), store, dir / "share", dir / "share-control");
    if (!share.mounted()) GTEST_SKIP() << share.why_not;
    share.hold();
    // Should the state wait for the share, the hold gives way after a while and the test fails
    // rather than hangs.
    kestrune::testing::HoldWatchdog watchdog(share);

    WakeCounter wakes;
    AppConfig config = config_for(data, wakes, 8);
    ASSERT_TRUE(measure_text_as_the_window_does(config));
    std::optional<App> app(std::in_place, create_app_state(std::move(config)));
    // Whatever ends the test, the share answers again before the state goes, so that no thread of
    // it stays waiting.
    struct Release {
        kestrune::testing::SlowShare& share;
        ~Release() { share.release(); }
    } release{share};
    ASSERT_TRUE(list_loaded(*app));
    ASSERT_TRUE(eventually([&share] { return share.held_operations() > 0; }, 60s))
        << "the restore asks the share, on threads of its own";
    const FrameOutput frame = run_frame(*app, {1280, 800, false, true}, 3.0);
    ASSERT_EQ(app->library.rows.size(), 12u);
    bool named = false;
    for (const DrawCommand& c : frame.draw_list)
        if (const auto* t = std::get_if<DrawCommand::Text>(&c.value)) named = named || t->text == "track 7";
    EXPECT_TRUE(named) << "the rows show by name before the share answers";
    EXPECT_EQ(app->library.restoring.size(), 12u);
    EXPECT_TRUE(app->library.rows[7].state.is(FileStateKind::Queued));

    share.release();
    EXPECT_TRUE(eventually([&app] {
        poll_library_channel(app->library);
        return app->library.restoring.empty();
    }, 60s));
    for (const LibraryFile& row : app->library.rows) EXPECT_FALSE(row.state.is(FileStateKind::Missing));
}

// A folder dropped from a share that holds every operation: the drop is taken and frames keep
// coming while the share has not answered; the files come in once it does.
TEST(AppState, AFolderDroppedFromAHeldShareNeverHoldsAFrame) {
    TempDir dir;
    const fs::path store = dir / "store";
    fs::create_directories(store / "new crate");
    for (int i = 0; i < 6; ++i) {
        kestrune::testing::write_tone(store / "new crate" / ("new " + std::to_string(i) + ".wav"),
                                      300.0f + 25.0f * static_cast<float>(i));
    }
    kestrune::testing::SlowShare share(slow_share_script(), store, dir / "share", dir / "share-control");
    if (!share.mounted()) GTEST_SKIP() << share.why_not;
    WakeCounter wakes;
    AppConfig config = config_for(dir / "data", wakes, 8);
    ASSERT_TRUE(measure_text_as_the_window_does(config));
    std::optional<App> app(std::in_place, create_app_state(std::move(config)));
    ASSERT_TRUE(list_loaded(*app));

    share.hold();
    // Should the UI thread wait for the share, the hold gives way after a while and the test fails
    // rather than hangs.
    kestrune::testing::HoldWatchdog watchdog(share);

    double now = 4.0;
    handle_event(*app, UiEvent{event::FilesDropped{{dir / "share" / "new crate"}}}, now);
    ASSERT_TRUE(eventually([&share] { return share.held_operations() > 0; }, 60s))
        << "the folder is walked on a thread of its own";
    for (int i = 0; i < 5; ++i) {
        handle_event(*app, UiEvent{event::Wake{}}, now += 0.016);
        EXPECT_FALSE(run_frame(*app, {1280, 800, false, true}, now).draw_list.empty());
    }
    EXPECT_FALSE(watchdog.gave_way()) << "a frame waited for the share";

    share.release();
    EXPECT_TRUE(eventually([&app] {
        poll_library_channel(app->library);
        return app->library.rows.size() == 6;
    }, 60s));
}

// A folder dropped from a slow share takes a look at every file before its rows can come, in name
// order: meanwhile the window shows the scan under way and the files it found so far, and the count
// moves as the share answers.
TEST(AppState, AFolderScannedOnASlowShareShowsHowFarItGot) {
    TempDir dir;
    const fs::path store = dir / "store";
    constexpr int kFiles = 30;
    fs::create_directories(store / "crate");
    for (int i = 0; i < kFiles; ++i) {
        kestrune::testing::write_tone(store / "crate" / ("new " + std::to_string(i) + ".wav"),
                                      300.0f + 10.0f * static_cast<float>(i));
    }
    kestrune::testing::SlowShare share(slow_share_script(), store, dir / "share", dir / "share-control");
    if (!share.mounted()) GTEST_SKIP() << share.why_not;
    WakeCounter wakes;
    AppConfig config = config_for(dir / "data", wakes, 8);
    ASSERT_TRUE(measure_text_as_the_window_does(config));
    std::optional<App> app(std::in_place, create_app_state(std::move(config)));
    ASSERT_TRUE(list_loaded(*app));

    share.set_delay_ms(30);
    double now = 4.0;
    handle_event(*app, UiEvent{event::FilesDropped{{dir / "share" / "crate"}}}, now);
    std::set<std::string> counts;  // the "{n} found" texts the frames showed before the rows came
    bool panel = false;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (app->library.rows.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
        handle_event(*app, UiEvent{event::Wake{}}, now += 0.016);
        if (!app->library.rows.empty()) break;
        for (const DrawCommand& c : run_frame(*app, {1280, 800, false, true}, now).draw_list) {
            const auto* t = std::get_if<DrawCommand::Text>(&c.value);
            if (t == nullptr) continue;
            panel = panel || t->text == "Looking for audio files";
            if (t->text.ends_with(" found")) counts.insert(t->text);
        }
    }
    ASSERT_EQ(app->library.rows.size(), std::size_t{kFiles});
    EXPECT_TRUE(panel) << "the scan shows while the share is walked";
    EXPECT_GE(counts.size(), 2u) << "the count of files found moves as the share answers";
    EXPECT_FALSE(counts.contains(std::to_string(kFiles + 1) + " found"));
    share.set_delay_ms(0);
    const FrameOutput after = run_frame(*app, {1280, 800, false, true}, now += 0.016);
    for (const DrawCommand& c : after.draw_list) {
        const auto* t = std::get_if<DrawCommand::Text>(&c.value);
        if (t != nullptr) {
            EXPECT_NE(t->text, "Looking for audio files") << "the panel goes with the scan's answer";
        }
    }
}

// A long list on a slow disk: the first frame comes while library.json is still being read, and a
// quit then (the close request's save) leaves the list whole; the rows come once it is read.
namespace {
std::atomic<bool> g_list_blocked = false;
std::atomic<int> g_list_waiting = 0;
std::optional<std::string> slow_list_read(const fs::path& file) {
    ++g_list_waiting;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (g_list_blocked && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(AppState, TheFirstFrameComesWhileTheListIsRead) {
    TempDir dir;
    WakeCounter wakes;
    const fs::path data = dir / "data";
    std::vector<SavedFile> saved;
    for (int i = 0; i < 40; ++i) saved.push_back({"/gone/" + std::to_string(i) + ".wav", std::nullopt, 1.0, i == 3});
    const std::string list = saved_library_to_json({1, saved});
    write_file(library_path(data), list);
    g_list_blocked = true;

    AppConfig config = config_for(data, wakes, 8);
    ASSERT_TRUE(measure_text_as_the_window_does(config));
    config.read_saved_list = slow_list_read;
    App app = create_app_state(std::move(config));
    ASSERT_TRUE(eventually([] { return g_list_waiting > 0; })) << "the list is read on another thread";
    const FrameOutput frame = run_frame(app, {1280, 800, false, true}, 3.0);
    EXPECT_FALSE(frame.draw_list.empty());
    EXPECT_TRUE(app.library.rows.empty());
    for (const DrawCommand& c : frame.draw_list)
        if (const auto* t = std::get_if<DrawCommand::Text>(&c.value)) {
            EXPECT_NE(t->text, "Know your track.") << "no start page flashes before the rows";
        }
    save_list(app, SaveWhy::close);
    std::ifstream after(library_path(data), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), list) << "a quit now loses nothing";

    g_list_blocked = false;
    EXPECT_TRUE(eventually([&app] {
        poll_library_channel(app.library);
        return !app.library.list_loading && app.library.restoring.empty();
    }));
    ASSERT_EQ(app.library.rows.size(), 40u);
    EXPECT_EQ(app.library.rows[3].path, "/gone/3.wav");
    EXPECT_EQ(app.library.selection, (IdSet{app.library.rows[3].id}));
}

// A long list's parts that wait together are taken one per wake-up: each part's rows are made on the
// UI thread (a few milliseconds each, more on a busy machine), and the frame after a wake-up takes
// them into the lists' memos, so a wake-up bounded by the rows, not the clock, keeps every step short.
TEST(AppState, AWakeUpTakesOnePartOfALongListAtATime) {
    TempDir dir;
    WakeCounter wakes;
    const fs::path data = dir / "data";
    const std::size_t parts = 3, total = parts * kSavedRowsRun + 10;
    std::vector<SavedFile> saved;
    for (std::size_t i = 0; i < total; ++i) saved.push_back({"/gone/" + std::to_string(i) + ".wav", std::nullopt, 1.0, false});
    write_file(library_path(data), saved_library_to_json({1, saved}));
    App app = create_app_state(config_for(data, wakes));
    app.effects.clear();
    // Every part sent (each wakes the window) before the first wake-up takes any.
    ASSERT_TRUE(eventually([&wakes] { return *wakes.count >= static_cast<int>(parts + 1); }));
    std::size_t wake_ups = 0;
    while (app.library.rows.size() < total && wake_ups < 100) {
        const std::size_t before = app.library.rows.size();
        handle_event(app, event::Wake{}, 1.0 + 0.01 * static_cast<double>(++wake_ups));
        EXPECT_LE(app.library.rows.size() - before, kSavedRowsRun) << "wake-up " << wake_ups;
    }
    EXPECT_EQ(app.library.rows.size(), total);
    EXPECT_GE(wake_ups, parts + 1);
}

// A close after the list was read whole: with nothing changed since, the list on disk is left as it
// is (a long list written again would hold the close); a file added just before is written with it.
TEST(AppState, ACloseWritesTheListOnlyWhenItChanged) {
    const std::string list = R"({"version":1,"files":[{"path":"/gone/0.wav"},{"path":"/gone/1.wav"}]})";
    for (const bool added : {false, true}) {
        SCOPED_TRACE(added ? "a file added" : "nothing changed");
        TempDir dir;
        WakeCounter wakes;
        const fs::path data = dir / "data";
        write_file(library_path(data), list);
        App app = create_app_state(config_for(data, wakes));
        app.effects.clear();
        ASSERT_TRUE(eventually([&app] {
            poll_library_channel(app.library);
            return !app.library.list_loading && app.library.restoring.empty();
        }));
        struct stat before {};
        ASSERT_EQ(::stat(library_path(data).c_str(), &before), 0);
        if (added) {
            write_file(dir / "new.wav", "not audio");
            handle_event(app, event::OpenPaths{{dir / "new.wav"}}, 1.0);
        }
        handle_event(app, event::CloseRequested{}, 2.0);
        app.effects.clear();
        handle_event(app, event::HiddenForClose{}, 2.0);
        ASSERT_EQ(app.effects.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<DestroyWindow>(app.effects[0]));
        struct stat after {};
        ASSERT_EQ(::stat(library_path(data).c_str(), &after), 0);
        std::ifstream in(library_path(data), std::ios::binary);
        const std::string saved(std::istreambuf_iterator<char>(in), {});
        if (added) {
            EXPECT_NE(saved.find("new.wav"), std::string::npos) << saved;
            EXPECT_NE(saved.find("/gone/1.wav"), std::string::npos) << saved;
        } else {
            EXPECT_EQ(saved, list);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the list was written again";
        }
    }
}

// A close while the saved list is still being read: with nothing added meanwhile it neither waits
// nor writes over the list; a file handed over meanwhile makes it wait for the list, and both are
// saved. Either way the window is asked to leave the screen before any wait.
TEST(AppState, AClosingWindowWaitsForTheListOnlyWhenSomethingJoinedIt) {
    const std::string list = R"({"version":1,"files":[{"path":"/gone/0.wav"},{"path":"/gone/1.wav"}]})";
    for (const bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "a file joined" : "nothing joined");
        TempDir dir;
        WakeCounter wakes;
        const fs::path data = dir / "data";
        write_file(library_path(data), list);
        g_list_blocked = true;
        g_list_waiting = 0;
        AppConfig config = config_for(data, wakes);
        config.read_saved_list = slow_list_read;
        App app = create_app_state(std::move(config));
        app.effects.clear();
        ASSERT_TRUE(eventually([] { return g_list_waiting > 0; }));
        std::thread release;
        if (joined) {
            handle_event(app, event::OpenPaths{{dir / "new.wav"}}, 1.0);
            release = std::thread([] {
                std::this_thread::sleep_for(300ms);
                g_list_blocked = false;
            });
        }
        handle_event(app, event::CloseRequested{}, 2.0);
        EXPECT_EQ(app.effects, (std::vector<Effect>{HideForClose{}}));
        EXPECT_TRUE(app.library.list_loading) << "the close waited before the window went";
        app.effects.clear();
        handle_event(app, event::HiddenForClose{}, 2.0);
        ASSERT_EQ(app.effects.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<DestroyWindow>(app.effects[0]));
        std::ifstream in(library_path(data), std::ios::binary);
        const std::string saved(std::istreambuf_iterator<char>(in), {});
        if (joined) {
            release.join();
            const std::string added = (dir / "new.wav").string();
            for (const std::string& path : {std::string("/gone/0.wav"), std::string("/gone/1.wav"), added})
                EXPECT_NE(saved.find('"' + path + '"'), std::string::npos) << path << " in " << saved;
        } else {
            EXPECT_EQ(saved, list);
            EXPECT_TRUE(app.library.list_loading) << "the close did not wait";
            g_list_blocked = false;
        }
    }
}

// What each poll hands on (a scan's answer, the restore's) is freed by one thread that lives as long
// as the App: a poll starts none, since starting one maps its stack, which waits for the address
// space's lock while another thread holds it.
TEST(AppState, OneThreadFreesWhatThePollsHandOnWhileTheAppLives) {
    TempDir dir;
    WakeCounter wakes;
    const std::string kSpent = "kestrune-spent";
    fs::create_directories(dir / "crate");
    for (int i = 0; i < 3; ++i)
        kestrune::testing::write_tone(dir / "crate" / ("tone " + std::to_string(i) + ".wav"),
                                      300.0f + 50.0f * static_cast<float>(i));
    {
        App app = create_app_state(config_for(dir / "data", wakes));
        ASSERT_TRUE(eventually([&] { return threads_named(kSpent) == 1; })) << "started with the App";
        for (int drop = 0; drop < 3; ++drop) {
            handle_event(app, UiEvent{event::FilesDropped{{dir / "crate"}}}, 3.0 + drop);
            ASSERT_TRUE(eventually([&] {
                poll_library_channel(app.library);
                return app.library.scans_running.empty() && !app.library.list_loading;
            }));
            EXPECT_EQ(threads_named(kSpent), 1) << "a poll that hands a scan's answer on starts no thread";
        }
        EXPECT_EQ(app.library.rows.size(), 3u);
    }
    EXPECT_TRUE(eventually([&] { return threads_named(kSpent) == 0; })) << "it ends with the App";
}

namespace {

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// The copies kept beside a file of the data folder, by their content.
std::vector<std::string> copies_of(const fs::path& file) {
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().native().starts_with(file.filename().native() + ".bad-"))
            kept.push_back(read_bytes(entry.path()));
    return kept;
}

// Every notice the start put up, on screen or waiting.
std::string notices(const App& app) {
    std::string all = app.notice.value_or("");
    for (const App::WaitingNotice& waiting : app.notices_waiting) all += "\n" + waiting.text;
    return all;
}

}  // namespace

// A settings file that does not parse gave the defaults without a word, and was copied aside only at
// the first change. It is kept aside at the start, and said, naming what was wrong with it.
TEST(AppState, BrokenSettingsAreKeptAsideAndSaid) {
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::string(R"({"compact":true})")) utf16 += std::string{c, '\0'};
    struct Case {
        const char* why;
        std::string text;
        const char* problem;
    };
    const Case cases[] = {
        {"an array of wrong values", "[1, 2, 3]", "\"tempoRange\" holds a value this version can\u2019t read"},
        {"null", "null", "It holds no settings record"},
        {"a UTF-8 byte-order mark", "\xEF\xBB\xBF{\"compact\":true}", "byte-order mark"},
        {"UTF-16", utf16, "It is not UTF-8 text"},
        {"200,000 levels of nesting", std::string(200000, '[') + std::string(200000, ']'), "It is nested too deeply"},
        {"a 64 MB string", R"({"outputDevice":")" + std::string(std::size_t{64} << 20, 'x') + R"("})",
         "It is larger than 4 MiB"},
        {"a key given twice", R"({"compact":true,"compact":false})", "\"compact\" is given more than once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        WakeCounter wakes;
        const fs::path data = dir / "data";
        const fs::path file = settings_path(data);
        write_file(file, c.text);
        App app = create_app_state(config_for(data, wakes));
        const std::string said = notices(app);
        EXPECT_NE(said.find("Couldn\u2019t read " + file.string() + ": "), std::string::npos) << said;
        EXPECT_NE(said.find(c.problem), std::string::npos) << said;
        EXPECT_NE(said.find("A copy of it is kept as " + file.string() + ".bad-"), std::string::npos) << said;
        EXPECT_EQ(copies_of(file), std::vector<std::string>{c.text});
        EXPECT_FALSE(app.prefs.compact);
        // The first change writes the settings over it, and keeps no second copy.
        app.prefs.compact = true;
        write_app_settings(app);
        EXPECT_TRUE(read_settings(file).compact);
        EXPECT_EQ(copies_of(file).size(), 1u);
    }
    // Settings that read whole say nothing and keep nothing aside.
    TempDir dir;
    WakeCounter wakes;
    write_file(settings_path(dir / "data"), R"({"compact":true,"zoom":3})");
    App app = create_app_state(config_for(dir / "data", wakes));
    EXPECT_EQ(notices(app), "");
    EXPECT_TRUE(copies_of(settings_path(dir / "data")).empty());
}

// A list a newer build wrote (a higher version, fields this one does not know) was written back in
// this build's form, its new fields gone, without a copy or a word. It is kept aside first, and said;
// its files are listed as ever and the list saved in this build's form.
TEST(AppState, AListFromANewerBuildIsKeptAsideAndSaid) {
    const struct Case {
        const char* why;
        std::string list;
        bool newer;
    } cases[] = {
        {"a higher version with new fields",
         R"({"version":99,"files":[{"path":"/gone/a.wav","rating":5},{"path":"/gone/b.wav"}],"crates":["x"]})", true},
        {"a new field in an entry only", R"({"version":1,"files":[{"path":"/gone/a.wav","cue":3},{"path":"/gone/b.wav"}]})",
         true},
        {"this build's own list", R"({"version":1,"files":[{"path":"/gone/a.wav"},{"path":"/gone/b.wav"}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        WakeCounter wakes;
        const fs::path data = dir / "data";
        const fs::path file = library_path(data);
        write_file(file, c.list);
        App app = create_app_state(config_for(data, wakes));
        ASSERT_TRUE(eventually([&app] {
            handle_event(app, event::Wake{}, 1.0);
            return !app.library.list_loading;
        }));
        EXPECT_EQ(app.library.rows.size(), 2u);
        const std::string said = notices(app);
        if (!c.newer) {
            EXPECT_EQ(said, "");
            EXPECT_TRUE(copies_of(file).empty());
            continue;
        }
        EXPECT_NE(said.find("The file list in " + file.string() +
                            " was written by a newer version of Kestrune: 2 files could be read from it"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("A copy of it is kept as " + file.string() + ".bad-"), std::string::npos) << said;
        EXPECT_EQ(copies_of(file), std::vector<std::string>{c.list});
        save_list(app, SaveWhy::update_restart);
        const auto saved = saved_library_from_json(read_bytes(file));
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->version, 1u);
        EXPECT_EQ(saved->files.size(), 2u);
        EXPECT_EQ(copies_of(file), std::vector<std::string>{c.list}) << "what it held beyond this build is kept";
    }
}

// A damaged file whose copy cannot be made (here: larger than the process may write, as on a full
// disk) was said as "Input/output error", blaming the disk. What was wrong with it is said, and why
// the copy failed; neither is written over.
TEST(AppState, ACopyThatCannotBeMadeSaysWhy) {
    TempDir dir;
    WakeCounter wakes;
    const fs::path data = dir / "data";
    const std::string settings = "null" + std::string(4000, ' ');
    const std::string list =
        R"({"version":1,"files":[{"path":"/gone/a.wav"},{"path":"/gone/b.wav)" + std::string(4000, ' ');
    write_file(settings_path(data), settings);
    write_file(library_path(data), list);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    App app = create_app_state(config_for(data, wakes));
    const bool loaded = eventually([&app] {
        handle_event(app, event::Wake{}, 1.0);
        return !app.library.list_loading;
    });
    write_app_settings(app);
    save_list(app, SaveWhy::update_restart);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(loaded);

    const std::string said = notices(app);
    EXPECT_NE(said.find("Couldn\u2019t read " + settings_path(data).string() +
                        ": It holds no settings record. Kestrune leaves it as it is and saves nothing over it "
                        "(keeping a copy of it failed: File too large)."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Couldn\u2019t read " + library_path(data).string() +
                        ": It was damaged; 1 file could be read from it. Kestrune leaves it as it is and saves "
                        "nothing over it (keeping a copy of it failed: File too large)."),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Input/output error"), std::string::npos) << said;
    EXPECT_EQ(read_bytes(settings_path(data)), settings);
    EXPECT_EQ(read_bytes(library_path(data)), list);
}
