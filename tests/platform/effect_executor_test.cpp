/*
 * Exercises execute_effect, which takes one app::Effect and does one of four things with it. It
 * hands the effect to the host window, answers at once through the host's deliver, runs a desktop
 * program or D-Bus call, or starts work on a thread that answers through the host's event_sink.
 * Desk gives each test its own home and XDG folders through the environment before building an
 * App. FakeHost keeps the two answer routes apart: `delivered` collects answers made on the
 * calling thread, and `posted` collects thread answers under a mutex that wakes wait_for_posts.
 * Desktop programs are shell scripts on PATH, and bus tests use a private session bus, skipping
 * when dbus-daemon is absent.
 */
#include "platform/effects/effect_executor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "app/actions.hpp"
#include "app/export_commands.hpp"
#include "app/handle_event.hpp"
#include "model/audio_output.hpp"
#include "model/player_shared.hpp"
#include "model/table_export.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/private_bus.hpp"
#include "platform/program_shims.hpp"
#include "support/child_process.hpp"
#include "support/slow_share.hpp"
#include "ui/palette.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrune::testing::kFileManagerXml;
using kestrune::testing::kNotificationsXml;
using kestrune::testing::PrivateBus;
using kestrune::testing::ProgramShims;
using kestrune::testing::TempDir;

namespace {

// A home of its own (data, config and Downloads inside it), with the window's App.
struct Desk {
    TempDir dir{"kestrune-effects"};
    std::optional<app::App> app;

    Desk() {
        // The environment is set before create_app_state so the App and the desktop code find
        // their home, data and config folders inside the test's own folder. setenv changes the
        // whole process, so each Desk points these variables at its own folder again.
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "home/.local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
        // The EditorEffects test relies on this: with it set, the Editor is looked for in the data
        // folder.
        setenv("KESTRUNE_NO_INSTALL", "1", 1);
        // Unset so a stem query starts out unavailable until a test points the variable at its
        // splitter script.
        unsetenv("KESTRUNE_STEMS");
        app::AppConfig config;
        config.data_folder = dir / "home/.local/share/Kestrune";
        config.app_version = "3.6.0";
        config.build_number = "2610231216";
        config.ui_waker = [] {};
        config.player_shared = make_player_shared();
        config.audio_output = std::make_unique<NullAudioOutput>();
        config.window_size = {1280, 800};
        config.palette = ui::build_palette(false);
        config.reduce_motion = true;
        app.emplace(app::create_app_state(std::move(config)));
        // Whatever the new App queued is dropped, so tests that expect an empty queue see only
        // what they added.
        app->effects.clear();
    }
    fs::path data() const { return dir / "home/.local/share/Kestrune"; }
};

// How long a wait for a thread's answer goes on before the test fails: far beyond what the work
// takes on a loaded machine, so that only a thread that never answers reaches it.
constexpr auto kGiveUp = 120s;

// The window as the executor sees it, recording what reaches it.
struct FakeHost : EffectHost {
    // A null desk makes app() return null. The stateless hosts use this to check what each effect
    // does without the window's state.
    Desk* desk = nullptr;
    // Filled by deliver on the calling thread without a lock; answers from worker threads go to
    // `posted` instead.
    std::vector<app::UiEvent> delivered;
    std::vector<app::Effect> window_effects;
    std::optional<std::string> clipboard;
    bool clipboard_refuses = false;
    std::vector<std::string> notices;
    int flashes = 0, closes = 0, beeps = 0;
    std::optional<UpdaterHandle> handle;

    // Guards `posted`, which worker threads append to through event_sink while the test thread
    // reads it in wait_for_posts.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<app::UiEvent> posted;

    explicit FakeHost(Desk* d) : desk(d) {}
    app::App* app() override { return desk != nullptr && desk->app ? &*desk->app : nullptr; }
    bool deliver(app::UiEvent event) override {
        delivered.push_back(std::move(event));
        return true;
    }
    std::function<void(app::UiEvent)> event_sink() override {
        return [this](app::UiEvent e) {
            {
                std::lock_guard lock(mutex);
                posted.push_back(std::move(e));
            }
            // The lock is released before notify_all, so a woken waiter can take the mutex at
            // once.
            changed.notify_all();
        };
    }
    void run_window_effect(app::Effect effect) override { window_effects.push_back(std::move(effect)); }
    void request_close() override {
        ++closes;
        // Like a real close, this queues DestroyWindow on the App, which lets the InstallUpdate
        // test see that the queue is dropped afterwards.
        if (app() != nullptr) app()->effects.push_back(app::DestroyWindow{});
    }
    UpdaterHandle* updater() override { return handle ? &*handle : nullptr; }
    bool set_clipboard_text(const std::string& text) override {
        // A refusal leaves the earlier text in place, which ACopyThatDidNotTakeSaysSo checks.
        if (clipboard_refuses) return false;
        clipboard = text;
        return true;
    }
    std::optional<std::string> clipboard_text() override { return clipboard; }
    void flash() override { ++flashes; }
    void beep() override { ++beeps; }
    void show_notice(std::string text) override {
        notices.push_back(text);
        // The notice is recorded first and then still passed to the base class.
        EffectHost::show_notice(std::move(text));
    }
    // The answers posted so far, in order, once `count` have come: a slow export or tagging plan
    // also reports its progress now and then, and those reports are left out. A thread that never
    // answers fails the test after a give-up long enough for a loaded machine.
    std::vector<app::UiEvent> wait_for_posts(std::size_t count) {
        // Recomputed on every wake, because progress events may arrive between answers and must
        // not count toward `count`.
        const auto answers = [&] {
            std::vector<app::UiEvent> found;
            for (const app::UiEvent& e : posted)
                if (!std::holds_alternative<app::event::ExportProgress>(e) &&
                    !std::holds_alternative<app::event::TagPlanProgress>(e))
                    found.push_back(e);
            return found;
        };
        std::unique_lock lock(mutex);
        // A count of 0 returns at once with the answers so far, which the tagging test uses to
        // check that nothing has come yet. On timeout the shorter list comes back and the caller's
        // checks fail.
        changed.wait_for(lock, kGiveUp, [&] { return answers().size() >= count; });
        return answers();
    }
};

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which the
// polling in EditorEffects accepts until the log exists.
std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// With no bus address and a runtime folder holding no bus, no session bus is found. Per the tests
// below, dialogs then fall back to zenity and the system appearance to light.
void no_session_bus(const fs::path& runtime) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace

TEST(EffectExecutor, WindowKindsGoToTheWindow) {
    Desk desk;
    FakeHost host(&desk);
    EffectExecutor executor;
    const std::vector<app::Effect> kinds = {
        app::Minimize{},           app::ToggleMaximize{},  app::Close{},
        app::DestroyWindow{},      app::ShowContextMenu{}, app::ListOutputDevices{},
        app::CheckForUpdates{true}};
    // Each of these is passed to run_window_effect unchanged and in order, and none is answered
    // directly.
    for (const auto& effect : kinds) execute_effect(executor, host, effect);
    EXPECT_EQ(host.window_effects, kinds);
    EXPECT_TRUE(host.delivered.empty());
}

TEST(EffectExecutor, DialogsAskTheDesktopAndAlwaysAnswer) {
    Desk desk;
    fs::create_directories(desk.dir / "music");
    struct Case {
        const char* why;
        app::Effect effect;
        const char* zenity;
        std::vector<std::string> want_args;  // the first few of zenity's arguments
        app::UiEvent want;
    };
    const fs::path music = desk.dir / "music";
    // zenity is a script per case: its output lines become the picked paths, and exit 1 is a
    // cancel that still answers with an empty event. Locate passes the last folder joined with the
    // name when that folder exists and the bare name when it is gone. Its ticket (7, 9) comes back
    // unchanged.
    const Case cases[] = {
        {"add files",
         app::PickAudioFiles{false},
         "printf '/m/a.wav\\n/m/b.flac\\n'",
         {"--file-selection", "--title=Add Files", "--multiple", "--separator=\n",
          "--file-filter=Audio and video | "
          "*.wav *.wave *.bwf *.aif *.aiff *.aifc *.caf *.flac *.mp3 *.m4a *.m4b *.aac *.alac *.ogg *.oga "
          "*.opus "
          "*.wma *.mp4 *.m4v *.mov *.mkv *.mka *.webm *.avi *.wmv *.WAV *.WAVE *.BWF *.AIF *.AIFF *.AIFC "
          "*.CAF "
          "*.FLAC *.MP3 *.M4A *.M4B *.AAC *.ALAC *.OGG *.OGA *.OPUS *.WMA *.MP4 *.M4V *.MOV *.MKV *.MKA "
          "*.WEBM "
          "*.AVI *.WMV",
          "--file-filter=All files | *"},
         app::event::FilesPicked{{"/m/a.wav", "/m/b.flac"}}},
        {"add a folder, cancelled",
         app::PickAudioFiles{true},
         "exit 1",
         {"--file-selection", "--title=Add a Folder", "--directory", "--multiple", "--separator=\n"},
         app::event::FilesPicked{}},
        {"export",
         app::PickExportPath{"Kestrune export.csv"},
         "echo /m/out.csv",
         {"--file-selection", "--title=Export Results", "--save", "--confirm-overwrite",
          "--filename=Kestrune export.csv", "--file-filter=CSV (comma separated) | *.csv"},
         app::event::ExportPathPicked{fs::path("/m/out.csv")}},
        {"export cancelled",
         app::PickExportPath{"x.csv"},
         "exit 1",
         {"--file-selection", "--title=Export Results", "--save", "--confirm-overwrite", "--filename=x.csv",
          "--file-filter=CSV (comma separated) | *.csv"},
         app::event::ExportPathPicked{}},
        {"locate starts in the folder it was last seen in",
         app::LocateFile{"song.wav", music, 7},
         "echo /found/song.wav",
         {"--file-selection", "--title=Where is \u201csong.wav\u201d now?",
          "--filename=" + music.string() + "/song.wav"},
         app::event::LocatePicked{7, fs::path("/found/song.wav")}},
        {"locate whose folder is gone, cancelled",
         app::LocateFile{"song.wav", desk.dir / "gone", 9},
         "exit 1",
         {"--file-selection", "--title=Where is \u201csong.wav\u201d now?", "--filename=song.wav"},
         app::event::LocatePicked{9, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Fresh shims per case, so the recorded zenity runs belong to this case alone.
        ProgramShims shims;
        shims.add("zenity", c.zenity);
        // With no session bus, no portal is asked and zenity is what opens.
        no_session_bus(shims.folder());
        FakeHost host(&desk);
        EffectExecutor executor;
        execute_effect(executor, host, c.effect);
        EXPECT_EQ(host.delivered, std::vector<app::UiEvent>{c.want});
        EXPECT_EQ(shims.runs("zenity"), std::vector<std::vector<std::string>>{c.want_args});
    }
}

// One file dialog at a time: a dialog asked for while one is open (the window takes keys meanwhile)
// answers as cancelled without a second dialog, and the open one's answer still arrives.
TEST(EffectExecutor, ASecondFileDialogWhileOneIsOpenAnswersAsCancelled) {
    Desk desk;
    ProgramShims shims;
    const fs::path go = shims.folder() / "go";
    // The dialog stays open, polling every 20 ms, until the `go` file appears, and then picks one
    // file.
    shims.add("zenity", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\necho /m/a.wav");
    no_session_bus(shims.folder());
    struct NestingHost : FakeHost {
        using FakeHost::FakeHost;
        EffectExecutor* executor = nullptr;
        fs::path go;
        bool asked = false;
        // Called while the first dialog is still open; the `asked` flag keeps the nesting to one
        // level.
        void while_dialog_open() override {
            if (asked) return;
            asked = true;
            // The second request is made before `go` exists, so the first dialog is surely still
            // open when it is asked.
            execute_effect(*executor, *this, app::PickExportPath{"x.csv"});
            std::ofstream{go};
        }
    };
    NestingHost host(&desk);
    EffectExecutor executor;
    host.executor = &executor;
    host.go = go;
    execute_effect(executor, host, app::PickAudioFiles{false});
    // The refused export answers first, synchronously from inside the wait. The open dialog's pick
    // follows once it closes.
    EXPECT_EQ(host.delivered, (std::vector<app::UiEvent>{app::event::ExportPathPicked{},
                                                         app::event::FilesPicked{{"/m/a.wav"}}}));
    // Only one zenity ran, so the second request started no dialog.
    EXPECT_EQ(shims.runs("zenity").size(), 1u);
    // A refusal because a dialog is already open is not reported as a missing dialog.
    EXPECT_TRUE(host.notices.empty());
    // Once it is closed, the next dialog opens.
    execute_effect(executor, host, app::PickAudioFiles{false});
    // A second run shows that the busy state was cleared when the first dialog answered.
    EXPECT_EQ(shims.runs("zenity").size(), 2u);
}

// Every file dialog's effect on a desktop where nothing can show a dialog (no portal, zenity missing
// or failing) still answers, and the user is told why nothing opened; a real cancel stays silent.
TEST(EffectExecutor, NoFileDialogIsNoticedButACancelIsNot) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    Desk desk;
    struct Case {
        const char* why;
        app::Effect effect;
        const char* zenity;  // null: not installed
        app::UiEvent want;
        const char* notice;  // null: none
    };
    // The export's own notice points to saving in Downloads, which needs no dialog.
    const Case cases[] = {
        {"add files, no zenity", app::PickAudioFiles{false}, nullptr, app::event::FilesPicked{}, kNoFileDialogNotice},
        {"add a folder, no zenity", app::PickAudioFiles{true}, nullptr, app::event::FilesPicked{},
         kNoFileDialogNotice},
        {"export, no zenity", app::PickExportPath{"x.csv"}, nullptr, app::event::ExportPathPicked{},
         kNoSaveDialogNotice},
        {"locate, no zenity", app::LocateFile{"song.wav", {}, 3}, nullptr, app::event::LocatePicked{3, {}},
         kNoFileDialogNotice},
        {"zenity fails to open", app::PickAudioFiles{false}, "exit 255", app::event::FilesPicked{},
         kNoFileDialogNotice},
        {"export, zenity fails to open", app::PickExportPath{"x.csv"}, "exit 255", app::event::ExportPathPicked{},
         kNoSaveDialogNotice},
        {"zenity cancelled", app::PickAudioFiles{false}, "exit 1", app::event::FilesPicked{}, nullptr},
        {"export cancelled", app::PickExportPath{"x.csv"}, "exit 1", app::event::ExportPathPicked{}, nullptr},
    };
    // Exit 255, or no zenity at all, counts as a dialog that could not open and sets the notice;
    // exit 1 is a user's cancel and sets none. The export cases expect kNoSaveDialogNotice, the
    // others kNoFileDialogNotice.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets its own bus, so no portal answers and the executor must turn to zenity.
        PrivateBus bus;  // a session bus without a FileChooser portal
        // For the cases without a script, PATH is narrowed below to this empty folder alone, so
        // zenity cannot be found at all.
        ProgramShims shims;
        if (c.zenity != nullptr) shims.add("zenity", c.zenity);
        // Without a stand-in, PATH is the shims' empty folder alone (the shims put the old one back).
        if (c.zenity == nullptr) setenv("PATH", shims.folder().c_str(), 1);
        // The notice is cleared so each case sees only what it set.
        desk.app->notice.reset();
        FakeHost host(&desk);
        EffectExecutor executor;
        execute_effect(executor, host, c.effect);
        EXPECT_EQ(host.delivered, std::vector<app::UiEvent>{c.want});
        EXPECT_EQ(desk.app->notice, c.notice ? std::optional<std::string>(c.notice) : std::nullopt);
    }
}

// Show in Folder on a desktop with no file manager service and nothing that opens folders tells the
// user, as the file dialogs do; one that opens the folder says nothing.
TEST(EffectExecutor, ShowInFolderWithNothingToOpenItIsNoticed) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    Desk desk;
    for (const bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "xdg-open opens folders" : "xdg-open has no handler");
        PrivateBus bus;  // no FileManager1
        ProgramShims shims;
        // Exit 3 is the no-handler case and exit 0 the case that opened the folder; only the first
        // leaves kNoFileManagerNotice.
        shims.add("xdg-open", handler ? "exit 0" : "exit 3");
        desk.app->notice.reset();
        FakeHost host(&desk);
        EffectExecutor executor;
        execute_effect(executor, host, app::RevealInExplorer{{"/music/a/one.wav"}});
        EXPECT_EQ(desk.app->notice, handler ? std::nullopt : std::optional<std::string>(kNoFileManagerNotice));
    }
}

TEST(EffectExecutor, FilesClipboardAndAppearance) {
    Desk desk;
    FakeHost host(&desk);
    EffectExecutor executor;
    const fs::path downloads = desk.dir / "home/Downloads";
    fs::create_directories(downloads);
    // A file already holding the default name makes the save choose a numbered name (" 2") and
    // leave the earlier bytes alone.
    std::ofstream(downloads / "Kestrune export.csv") << "earlier";
    execute_effect(executor, host, app::SaveToDownloads{"Kestrune export.csv", {}, ", without 1 file", 3});
    execute_effect(executor, host, app::WriteFile{desk.dir / "chosen.csv", {'x'}});
    // The clipboard starts empty, so this paste answers nothing; only the later paste produces
    // TextInput.
    execute_effect(executor, host, app::PasteText{});  // nothing on the clipboard: no answer
    // The 0xFF byte is not valid UTF-8. The clipboard keeps the raw bytes, while the pasted text
    // arrives with U+FFFD in its place.
    execute_effect(executor, host, app::CopyText{"Copied \xffreadings"});
    execute_effect(executor, host, app::PasteText{});
    execute_effect(executor, host, app::SetAppearance{Appearance::dark});
    execute_effect(executor, host, app::SetAppearance{Appearance::light});
    // Dark and light give build_palette(true) and build_palette(false); with no bus, system gives
    // light.
    no_session_bus(desk.dir.path());  // no Settings portal to ask: the system look is light
    execute_effect(executor, host, app::SetAppearance{Appearance::system});
    execute_effect(executor, host, app::Nothing{});
    // Nothing answers nothing, and Beep only counts on the host.
    execute_effect(executor, host, app::Beep{});
    EXPECT_EQ(host.delivered,
              (std::vector<app::UiEvent>{app::event::TextInput{"Copied \uFFFDreadings"},
                                         app::event::PaletteChanged{ui::build_palette(true)},
                                         app::event::PaletteChanged{ui::build_palette(false)},
                                         app::event::PaletteChanged{ui::build_palette(false)}}));
    EXPECT_EQ(host.beeps, 1);
    EXPECT_EQ(content(downloads / "Kestrune export.csv"), "earlier");
    // The export is made and written on a thread, which posts its answer.
    const std::vector<app::UiEvent> saved = {
        app::event::DownloadsSaved{downloads / "Kestrune export 2.csv", ", without 1 file", {}, {}}};
    // The Downloads save answers from its thread, so its answer shows in `posted`, not
    // `delivered`. With an empty library, the saved bytes are those of an empty export.
    EXPECT_EQ(host.wait_for_posts(1), saved);
    EXPECT_EQ(content(downloads / "Kestrune export 2.csv"), export_file_bytes(ExportRows{}));
    EXPECT_EQ(content(desk.dir / "chosen.csv"), "x");
    EXPECT_EQ(host.clipboard, "Copied \xffreadings");
}

// The CSV export is made and written on a thread, of the rows as they were when it was asked for:
// its bytes are those of the whole table made at once, over more rows than one part of it, to
// Downloads as to a picked path, whatever the list became meanwhile.
TEST(EffectExecutor, AnExportIsMadeOnAThreadOfTheRowsAsAsked) {
    Desk desk;
    app::App& app = *desk.app;
    FakeHost host(&desk);
    EffectExecutor executor;
    const fs::path music = desk.dir / "music";
    // What makes cells hard (quotes, commas, formulas, a byte that is not UTF-8), tempo factors,
    // sections, and rows without readings among them.
    const char* const names[] = {"plain {}.wav", "Mix, {}.wav", "say \"{}\".wav", "={}+1.wav",
                                 "bad \xff{}.wav"};
    // kExportPartRows + 300 rows make the export larger than one part, so its parts must join into
    // the same bytes as the single table.
    for (std::size_t i = 0; i < kExportPartRows + 300; ++i) {
        std::string name = names[i % std::size(names)];
        // The index replaces the {} placeholder, so every name is unique and each awkward pattern
        // repeats every five rows.
        name.replace(name.find("{}"), 2, std::to_string(i));
        AnalysisResult r;
        r.duration = 60.0 + static_cast<double>(i % 400);
        r.sampleRate = 44100.0;
        r.channelCount = 2;
        r.key =
            KeyReading{{static_cast<int>(i % 12), i % 2 == 0 ? KeyMode::minor : KeyMode::major}, {}, {}, {}};
        r.tempo = TempoReading{90.0 + static_cast<double>(i % 97) * 0.37, {}, {}, {}, {}};
        // Row indexes pick the variants: every 13th row has tempo sections and every 17th a true
        // peak of minus infinity.
        if (i % 13 == 0) r.tempoSections = {{0.0, 30.0, 120.0}, {30.0, 60.0, 60.0}};
        r.loudness = -8.0 - static_cast<double>(i % 9);
        r.truePeak = i % 17 == 0 ? -std::numeric_limits<double>::infinity() : -0.5;
        r.format = SourceFormat{"WAV", 24, false, true};
        // Every 29th row is a damaged failure with no readings, so export_record_from_row gives
        // nothing for it. These rows count among the files left out in the notice.
        const FileState state =
            i % 29 == 0 ? FileState::failed(FailureKind::damaged) : FileState::analysed(r);
        append_row(app.library, music / name, state, 1000);
        // Every third row gets a tempo factor: 2.0 on even indexes and 0.5 on odd ones.
        if (i % 3 == 0) app.library.rows.back().tempo_factor = i % 2 == 0 ? 2.0 : 0.5;
    }
    // The version bump tells memoised views that the rows changed.
    ++app.library.rows_version;
    app.table_sort = SortOrder{TableColumn::Bpm, false};
    // The table made at once, as the export was made before it had a thread.
    VisibleRowsMemos memos;
    // The expected output is built directly: rows sorted and filtered as the table shows them,
    // rows without a record skipped, and the UTF-8 byte order mark in front.
    std::vector<ExportRecord> records;
    for (const LibraryFile* row :
         filter_and_sort_rows(app.library, "", app.table_sort, ViewMode::WholeList, memos))
        if (auto record = app::export_record_from_row(*row)) records.push_back(std::move(*record));
    ASSERT_GT(records.size(), kExportPartRows);
    const std::string want = "\xEF\xBB\xBF" + build_readings_table(records, false, app.prefs.delivery);
    // export_csv_text on the App must give the same bytes as the table built at once.
    EXPECT_EQ(app::export_csv_text(app), want);

    const fs::path downloads = desk.dir / "home/Downloads", picked = desk.dir / "picked.csv";
    // Both exports only queue effects here. Taking them out of the queue lets the test change the
    // list before they run.
    app::perform_action(app, app::action::ExportCsvToDownloads{});
    app::save_export_to_path(app, picked);
    std::vector<app::Effect> effects = std::exchange(app.effects, {});
    ASSERT_EQ(effects.size(), 2u);
    // The list changes before the work is carried out.
    for (LibraryFile& row : app.library.rows) row.tempo_factor = 1.0;
    // Resetting the factors and marking the first row missing would change the output, so a match
    // below shows the rows were captured when the export was asked for.
    app.library.rows.front().state = FileState::missing();
    ++app.library.rows_version;
    for (app::Effect& effect : effects) execute_effect(executor, host, std::move(effect));
    EXPECT_TRUE(host.delivered.empty()) << "the answers come from the export's thread";
    const std::vector<app::UiEvent> answers = host.wait_for_posts(2);
    ASSERT_EQ(answers.size(), 2u);
    // Feeding the answers back through handle_event lets the App count its running exports down to
    // zero and set its notice.
    for (const app::UiEvent& answer : answers) app::handle_event(app, answer, 1.0);
    EXPECT_EQ(content(downloads / "Kestrune Analysis.csv"), want);
    EXPECT_EQ(content(picked), want);
    EXPECT_EQ(app.exports.running, 0u);
    ASSERT_TRUE(app.notice.has_value());
    // The two threads can finish in either order, so either notice may be the last one set.
    EXPECT_TRUE(*app.notice == "Exported picked.csv, without 152 files that have no readings." ||
                *app.notice ==
                    "Saved Kestrune Analysis.csv in Downloads, without 152 files that have no readings.")
        << *app.notice;
}

// A copy that did not take says so; one that did says nothing more.
TEST(EffectExecutor, ACopyThatDidNotTakeSaysSo) {
    Desk desk;
    FakeHost host(&desk);
    EffectExecutor executor;
    execute_effect(executor, host, app::CopyText{"taken"});
    EXPECT_TRUE(host.notices.empty());
    host.clipboard_refuses = true;
    execute_effect(executor, host, app::CopyText{"refused"});
    // Only the refused copy adds kCopyFailedNotice.
    EXPECT_EQ(host.notices, std::vector<std::string>{kCopyFailedNotice});
    EXPECT_EQ(host.clipboard, "taken");
}

// The clipboard is read back after each way in; the fallback only runs when the first did not
// take, and only a read-back holding the text counts.
TEST(Clipboard, ReadBackDecidesAndTheFallbackStandsIn) {
    struct Case {
        const char* what;
        bool set_ok;        // the first way reports success
        bool set_reaches;   // and the text really reaches the clipboard
        bool has_fallback;
        bool fallback_reaches;
        bool want;
        int want_fallback_runs;
    };
    const Case cases[] = {
        {"the copy took", true, true, true, true, true, 0},
        {"reported done but not there: the fallback", true, false, true, true, true, 1},
        {"failed outright: the fallback", false, false, true, true, true, 1},
        {"not there and no fallback", true, false, false, false, false, 0},
        {"the fallback does not reach it either", true, false, true, false, false, 1},
    };
    for (const auto& c : cases) {
        // The board starts with other text, so a read-back that still shows it counts as a copy
        // that did not take.
        std::optional<std::string> board = "earlier";
        int fallback_runs = 0;
        ClipboardAccess access;
        // set_ok and set_reaches are separate so the first way can report success while the text
        // never arrives.
        access.set = [&](const std::string& text) {
            if (c.set_reaches) board = text;
            return c.set_ok;
        };
        access.read = [&] { return board; };
        if (c.has_fallback)
            access.fallback = [&](const std::string& text) {
                ++fallback_runs;
                if (c.fallback_reaches) board = text;
                return c.fallback_reaches;
            };
        // The cases show that the read-back decides. A copy that reads back never runs the
        // fallback, and one that does not, whether reported done or failed, runs it once. With no
        // fallback, or one that also misses, the answer is false.
        EXPECT_EQ(copy_and_check("readings", access), c.want) << c.what;
        EXPECT_EQ(fallback_runs, c.want_fallback_runs) << c.what;
    }
}

TEST(EffectExecutor, ShellEffectsReachTheBusAndXdgOpen) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    Desk desk;
    ProgramShims shims;
    shims.add("xdg-open");
    PrivateBus bus({{"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml, {}},
                    {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                     [](GDBusConnection*, GDBusMethodInvocation* call, const PrivateBus::Message&) {
                         // Notify is answered with a (u) value, as a notification service replies.
                         g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
                     }}},
                   {"com.canonical.Unity.LauncherEntry"});
    FakeHost host(&desk);
    EffectExecutor executor;
    execute_effect(executor, host, app::OpenUrl{"https://getkestrune.com/docs"});
    execute_effect(executor, host, app::OpenUrl{"mailto:x@kestrune.invalid"});
    execute_effect(executor, host, app::RevealInExplorer{{"/m/b/2.wav", "/m/a/1.wav"}});
    execute_effect(executor, host, app::SetTaskbarProgress{0.25});
    // The body's <, > and & reach the bus escaped as markup entities, and the toast also flashes
    // the window once.
    execute_effect(executor, host, app::ShowToast{"Analysis finished", "12 files <done> & checked"});
    // A null progress sends only progress-visible false, with no progress value.
    execute_effect(executor, host, app::SetTaskbarProgress{std::nullopt});
    // Five messages reach the bus: two reveals, two progress updates and Notify. The https link
    // shows up in xdg-open's runs instead.
    const auto messages = bus.wait_for(5);
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0].text(), "(['file:///m/a/1.wav'], '')");
    EXPECT_EQ(messages[1].text(), "(['file:///m/b/2.wav'], '')");
    EXPECT_EQ(
        messages[2].text(),
        "('application://GetKestrune.Kestrune.desktop', {'progress': <0.25>, 'progress-visible': <true>})");
    EXPECT_EQ(messages[3].member, "Notify");
    EXPECT_NE(messages[3].text().find("'Analysis finished', '12 files &lt;done&gt; &amp; checked'"),
              std::string::npos)
        << messages[3].text();
    EXPECT_EQ(messages[4].text(),
              "('application://GetKestrune.Kestrune.desktop', {'progress-visible': <false>})");
    EXPECT_EQ(host.flashes, 1);
    EXPECT_EQ(shims.wait_for_runs("xdg-open", 1),
              (std::vector<std::vector<std::string>>{{"https://getkestrune.com/docs"}}));

    // Without the window's state: the toast only flashes, the progress does nothing.
    FakeHost stateless(nullptr);
    execute_effect(executor, stateless, app::ShowToast{"t", "b"});
    execute_effect(executor, stateless, app::SetTaskbarProgress{0.5});
    EXPECT_EQ(stateless.flashes, 1);
    // A short pause gives any stray message time to reach the bus before the count is checked
    // again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bus.messages().size(), 5u);
}

TEST(EffectExecutor, EditorEffects) {
    Desk desk;
    FakeHost host(&desk);
    EffectExecutor executor;
    execute_effect(executor, host, app::OpenEditor{});
    execute_effect(executor, host, app::BuildEditor{});
    execute_effect(executor, host, app::QueryEditorPresence{});
    // With no Editor program, opening fails with the reason text, building is refused outside a
    // development build, and presence reads false.
    EXPECT_EQ(host.delivered,
              (std::vector<app::UiEvent>{app::event::EditorFailed{"it isn\u2019t part of this build"},
                                        app::event::EditorFailed{"only a development build builds it"},
                                        app::event::EditorPresence{false}}));

    // A stand-in Editor in the data folder (installing is off): the test song is made and opened.
    const fs::path editor = desk.data() / "Editor/kestrune-editor";
    fs::create_directories(editor.parent_path());
    // The script appends one line per argument, or one empty line when it gets none.
    std::ofstream(editor) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (desk.dir / "editor.log").string()
                          << "'\n";
    ::chmod(editor.c_str(), 0755);
    host.delivered.clear();
    // Both effects start an Editor without answering, and OpenTestSong writes the test song into
    // the Editor folder.
    execute_effect(executor, host, app::OpenTestSong{});
    execute_effect(executor, host, app::OpenEditor{});
    EXPECT_TRUE(host.delivered.empty());
    const fs::path song = desk.data() / "Editor/Test song (A minor, 120 BPM).wav";
    EXPECT_TRUE(fs::is_regular_file(song));
    std::string log;
    kestrune::testing::eventually(
        [&] {
            log = content(desk.dir / "editor.log");
            // Waits for two lines, one from each Editor run, because the two processes run on
            // their own.
            return std::count(log.begin(), log.end(), '\n') >= 2;
        },
        kGiveUp);
    // Two Editors, started in either order: one with the song, one with no argument (an empty line).
    EXPECT_TRUE(log == song.string() + "\n\n" || log == "\n" + song.string() + "\n") << log;
}

TEST(EffectExecutor, StemSplitterEffectsPostFromTheirThreads) {
    Desk desk;
    const fs::path splitter = desk.dir / "splitter";
    // The script answers --status from whether an `installed` file exists, creates that file on
    // --install after reporting progress, and deletes it on --remove. It works in the Desk folder,
    // so the file persists between runs.
    std::ofstream(splitter)
        << "#!/bin/sh\ncd '" << desk.dir.path().string() << "'\n"
        << "case \"$1\" in\n--status) if [ -e installed ]; then echo ready; else echo 'missing "
           "5000000'; fi ;;\n--install) echo 'progress 0.5'; : > installed; echo done ;;\n"
           "--remove) rm -f installed ;;\nesac\n";
    ::chmod(splitter.c_str(), 0755);
    FakeHost host(&desk);
    EffectExecutor executor;
    executor.stem_stop_grace = 300ms;
    using Status = app::event::StemSplitterStatus;

    // With KESTRUNE_STEMS unset there is no splitter, so the answer is unavailable.
    execute_effect(executor, host, app::QueryStemSplitter{});  // KESTRUNE_STEMS unset
    EXPECT_EQ(host.wait_for_posts(1).back(), app::UiEvent(Status{StemsUnavailable{}}));
    setenv("KESTRUNE_STEMS", splitter.c_str(), 1);
    execute_effect(executor, host, app::QueryStemSplitter{});
    // The status line `missing 5000000` becomes StemsMissing with that size.
    EXPECT_EQ(host.wait_for_posts(2).back(), app::UiEvent(Status{StemsMissing{5'000'000}}));
    execute_effect(executor, host, app::InstallStemSplitter{});
    // Install posts two answers, its progress and then the ready status, making four in all.
    auto posts = host.wait_for_posts(4);
    ASSERT_EQ(posts.size(), 4u);
    // The script's `progress 0.5` arrives as 0.5 together with the first step's text.
    EXPECT_EQ(posts[2], app::UiEvent(Status{StemsInstalling{"Starting the download", 0.5f}}));
    EXPECT_EQ(posts[3], app::UiEvent(Status{StemsReady{"Demucs v4"}}));
    execute_effect(executor, host, app::RemoveStemSplitter{});
    EXPECT_EQ(host.wait_for_posts(5).back(), app::UiEvent(Status{StemsMissing{5'000'000}}));
    // CancelStemJob answers nothing directly but raises the job's generation by one.
    const auto generation = executor.stem_job->generation;
    execute_effect(executor, host, app::CancelStemJob{});
    EXPECT_EQ(executor.stem_job->generation, generation + 1);
    EXPECT_TRUE(host.delivered.empty());

    FakeHost stateless(nullptr);
    execute_effect(executor, stateless, app::QueryStemSplitter{});
    execute_effect(executor, stateless, app::InstallStemSplitter{});
    // Without the window's state, neither effect starts a job, so the generation stays where the
    // cancel left it.
    EXPECT_EQ(executor.stem_job->generation, generation + 1) << "without the window's state nothing happens";
}

TEST(EffectExecutor, ARunningDownloadEndsWithTheExecutor) {
    Desk desk;
    const fs::path splitter = desk.dir / "splitter";
    // --install records its own process ID, reports one step and then loops until it is ended.
    std::ofstream(splitter)
        << "#!/bin/sh\ncd '" << desk.dir.path().string() << "'\n"
        << "case \"$1\" in\n--status) echo ready ;;\n--install) echo $$ > pids; echo 'step Working';"
           " while :; do sleep 0.05; done ;;\nesac\n";
    ::chmod(splitter.c_str(), 0755);
    setenv("KESTRUNE_STEMS", splitter.c_str(), 1);
    FakeHost host(&desk);
    {
        EffectExecutor executor;
        executor.stem_stop_grace = 300ms;
        execute_effect(executor, host, app::InstallStemSplitter{});
        // One post shows that the install has started. Leaving the scope destroys the executor
        // while the script still loops.
        host.wait_for_posts(1);
    }
    std::string pid_text = content(desk.dir / "pids");
    ASSERT_FALSE(pid_text.empty());
    // The script's process is read from /proc. It counts as ended once its stat file is gone or
    // shows state Z, a zombie not yet reaped.
    const std::string state = "/proc/" + std::to_string(std::stoi(pid_text)) + "/stat";
    bool running = true;
    kestrune::testing::eventually(
        [&] {
            std::ifstream in(state);
            std::string line;
            running = std::getline(in, line) && line.find(") Z") == std::string::npos;
            return !running;
        },
        kGiveUp);
    EXPECT_FALSE(running) << "the splitter was ended with the window's executor";
    EXPECT_EQ(host.wait_for_posts(2).back(),
              app::UiEvent(app::event::StemSplitterStatus{StemsReady{"Demucs v4"}}));
}

TEST(EffectExecutor, CacheTasksPostTheirMeasure) {
    Desk desk;
    const fs::path cache = desk.data() / "Cache";
    fs::create_directories(cache);
    FakeHost host(&desk);
    EffectExecutor executor;
    // Both run on threads; on an empty Cache folder, each answers with a measure of zero and zero.
    execute_effect(executor, host, app::MeasureCache{});
    execute_effect(executor, host, app::ClearCache{});
    const auto posts = host.wait_for_posts(2);
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& p : posts) EXPECT_EQ(p, app::UiEvent(app::event::CacheMeasured{0, 0}));
}

TEST(EffectExecutor, InstallUpdateSavesDropsTheQueueAndRollsBackAFailure) {
    Desk desk;
    FakeHost host(&desk);
    EffectExecutor executor;
    std::vector<UpdateEvent> reported;
    host.handle.emplace();
    host.handle->shared = std::make_shared<UpdaterShared>();
    host.handle->sink = [&](UpdateEvent e) { reported.push_back(std::move(e)); };

    // No ready update: saved and closed, the queue (with the close's DestroyWindow) dropped, the window
    // stays.
    desk.app->effects.push_back(app::Beep{});
    // With no ready update, the executor closes through request_close and drops the whole effect
    // queue, including the Beep and the DestroyWindow the close added. Nothing reaches the window,
    // and no update event is reported.
    execute_effect(executor, host, app::InstallUpdate{});
    EXPECT_EQ(host.closes, 1);
    EXPECT_TRUE(desk.app->effects.empty());
    EXPECT_TRUE(host.window_effects.empty());
    EXPECT_TRUE(reported.empty());

    // A ready update whose verified bytes are gone: nothing is swapped, the user hears the failure.
    ReadyUpdate ready;
    // The path names a file that does not exist, so putting the update in place fails.
    ready.path = desk.dir / "Updates/missing.bin";
    host.handle->shared->ready_update = ready;
    ::testing::internal::CaptureStderr();
    execute_effect(executor, host, app::InstallUpdate{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                  "update failed: couldn\u2019t put the new build in place: ", 0),
              0u);
    EXPECT_TRUE(host.window_effects.empty());
    // The failure reaches the updater's sink as no update info followed by a check-failed status,
    // besides the line on stderr.
    EXPECT_EQ(reported, (std::vector<UpdateEvent>{UpdateInfo::none(),
                                                  UpdateStatus{UpdateStatus::Kind::CheckFailed, {}}}));

    // The options reach the updater.
    desk.app->prefs.automaticallyChecks = false;
    // ApplyUpdateOptions copies the preference into the updater's shared state, which the test
    // reads under that state's mutex.
    execute_effect(executor, host, app::ApplyUpdateOptions{});
    std::lock_guard lock(host.handle->shared->mutex);
    EXPECT_FALSE(host.handle->shared->automatically_checks);
}

TEST(EffectExecutor, SystemAppearanceFollowsTheSettingsPortal) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    Desk desk;
    PrivateBus bus(
        {{"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
          "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>"
          "</method></interface></node>",
          [](GDBusConnection*, GDBusMethodInvocation* call, const PrivateBus::Message&) {
              // Every Read on this bus gets the same reply, and the dark palette expected below
              // follows from it.
              g_dbus_method_invocation_return_value(
                  call, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(1))));
          }}});
    // The desktop's scheme as the running window's settings watch has heard it.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The watch runs as the window's would, and its callback marks that the portal's answer has
    // been heard. The test waits up to 20 seconds for that before asking for the system
    // appearance.
    auto watch = DesktopSettingsWatch::start([answered] { answered->store(true); });
    ASSERT_NE(watch, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answered->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(answered->load());
    FakeHost host(&desk);
    EffectExecutor executor;
    // Once the watch has heard the scheme, the system appearance resolves to the dark palette.
    execute_effect(executor, host, app::SetAppearance{Appearance::system});
    EXPECT_EQ(host.delivered, std::vector<app::UiEvent>{app::event::PaletteChanged{ui::build_palette(true)}});
}

// The tagging dialog's file checks and renames run on a thread: a share that stalls them holds
// neither the window nor the executor, and each answer comes back as an event once it answers.
TEST(EffectExecutor, TagFileWorkWaitsForAStalledShareOffTheWindowThread) {
    Desk desk;
    const fs::path store = desk.dir / "store", mount = desk.dir / "share";
    fs::create_directories(store);
    std::ofstream(store / "Song.wav") << "x";
    // The share mirrors `store` at `mount` and can be told to hold its operations, which makes it
    // stall like a slow network share.
    kestrune::testing::SlowShare share(fs::path(KESTRUNE_SOURCE_DIR) / "tests/support/slow_share.py", store,
                                       mount, desk.dir / "share-control");
    if (!share.mounted()) GTEST_SKIP() << share.why_not;
    FakeHost host(&desk);
    EffectExecutor executor;
    TagTarget song;
    song.path = mount / "Song.wav";
    song.key = MusicalKey{9, KeyMode::minor};
    song.bpm = 128.0;
    const TagOptions options{{TagWord::camelot, TagWord::bpm}, 1, false};
    // Waits until the share has held at least `asked` operations, which shows the work reached it.
    const auto wait_for_the_share = [&](std::size_t asked) {
        return kestrune::testing::eventually([&] { return share.held_operations() >= asked; }, kGiveUp);
    };

    // Held before the effect, so the plan's file check blocks on the share.
    share.hold();
    {
        // The watchdog lives only while the share is held and ends before the release.
        kestrune::testing::HoldWatchdog watchdog(share);
        execute_effect(executor, host, app::PlanTagRenames{7, {song}, options});
        EXPECT_FALSE(watchdog.gave_way()) << "the plan's file checks waited on the window's thread";
        ASSERT_TRUE(wait_for_the_share(1));
        // wait_for_posts(0) returns at once, so this checks that no plan arrived while the share
        // is held.
        EXPECT_TRUE(host.wait_for_posts(0).empty()) << "no plan before the share answers";
        share.release();
    }
    const auto planned = host.wait_for_posts(1);
    ASSERT_EQ(planned.size(), 1u);
    const auto* made = std::get_if<app::event::TagPlanMade>(&planned[0]);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->ticket, 7u);
    // Key 9 minor with the Camelot and BPM words gives the tag `8A 128`, placed after the name and
    // before the extension.
    const kestrune::WrittenTag tag =
        kestrune::WrittenTag::of("8A 128", kestrune::TagPlace::after).with_extension_after(true);
    const std::vector<TagPlanRow> want = {
        {mount / "Song.wav", mount / "Song [8A 128].wav", TagPlanStatus::Rename, {}, tag}};
    EXPECT_EQ(made->plan, want);

    // The count of held operations so far, so the next wait looks for one caused by the renames.
    const std::size_t asked = share.held_operations();
    share.hold();
    {
        kestrune::testing::HoldWatchdog watchdog(share);
        const auto plan = std::make_shared<const TagPlan>(TagPlan{want, {std::nullopt}});
        execute_effect(executor, host, app::RunTagRenames{8, plan, {}, std::nullopt});
        EXPECT_FALSE(watchdog.gave_way()) << "the renames waited on the window's thread";
        ASSERT_TRUE(wait_for_the_share(asked + 1));
        // Only the earlier plan answer is there while the renames are held.
        EXPECT_EQ(host.wait_for_posts(0).size(), 1u);
        share.release();
    }
    const auto ran = host.wait_for_posts(2);
    ASSERT_EQ(ran.size(), 2u);
    const auto* done = std::get_if<app::event::TagRenamesDone>(&ran[1]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->ticket, 8u);
    // The share takes no renames, so the one row fails and the updated plan carries the reason.
    // The file stays under its old name in the store.
    EXPECT_EQ(done->outcome.failed, 1u);
    ASSERT_NE(done->outcome.plan_after, nullptr) << "the plan as it now stands";
    ASSERT_EQ(done->outcome.plan_after->rows.size(), 1u);
    EXPECT_EQ(done->outcome.plan_after->rows[0].reason, "Couldn\u2019t rename it: Read-only file system.")
        << "the share takes no renames, and the user is told so";
    EXPECT_TRUE(fs::exists(store / "Song.wav"));
}
