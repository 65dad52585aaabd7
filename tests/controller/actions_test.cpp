/*
 * Tests perform_action, the layer that turns a user's action into changes of App state and into
 * effects queued on app.effects for the outside world to carry out. Each test builds an
 * AppFixture, adds rows or sets App fields, performs one action, then checks the queued effects,
 * the notice, the table sort, the settings file, the library's rows and jobs, or the player's
 * pending decode. Most tests are case tables run in a loop, with a fresh fixture for each case and
 * SCOPED_TRACE naming the case, so no state leaks from one case into the next. Rows are addressed
 * by position through id_at, never by a hard-coded id.
 */
#include "app/actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/export_commands.hpp"
#include "app/handle_event.hpp"
#include "controller/fixture.hpp"
#include "model/saved_list.hpp"
#include "model/settings.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::AppFixture;
namespace fs = std::filesystem;

namespace {

// Two analysed files, one waiting and one missing, in that order.
void four_rows(AppFixture& f) {
    // The order matters: the tests reach rows by index, with 0 and 1 analysed, 2 waiting and 3
    // missing.
    f.add_analysed("a.wav");
    f.add_analysed("b.wav");
    f.add("c.wav");
    // The missing row lies in a gone/ subfolder; the LocateFile case expects the search to start
    // at f.music, the nearest folder that still exists.
    f.add("gone/d.wav", std::nullopt, FileState::missing());
}
// A single waiting row, so an export has no readings to write and is expected to queue nothing.
void no_analysed_rows(AppFixture& f) { f.add("c.wav"); }
// Setup for actions that need no rows at all.
void nothing(AppFixture&) {}

// at() throws on an index past the rows rather than reading out of range; ids come from the
// fixture's own rows.
std::uint64_t id_at(const AppFixture& f, std::size_t i) { return f.app.library.rows.at(i).id; }

}  // namespace

// The effects each action queues, and that an action lacking what it needs queues none.
TEST(Actions, QueuedEffects) {
    // Plain function pointers, so only captureless lambdas fit here. want takes the fixture
    // because some expected effects need its music folder or export_rows of its App.
    struct Case {
        const char* why;
        void (*setup)(AppFixture&);
        AppAction (*action)(const AppFixture&);
        std::vector<Effect> (*want)(AppFixture&);
    };
    // Each want lists the exact effects in order, and an empty vector means the action must queue
    // nothing.
    const Case cases[] = {
        {"Add Files", nothing, [](const AppFixture&) -> AppAction { return action::AddFiles{}; },
         [](AppFixture&) -> std::vector<Effect> { return {PickAudioFiles{false}}; }},
        {"Add Folder", nothing, [](const AppFixture&) -> AppAction { return action::AddFolder{}; },
         [](AppFixture&) -> std::vector<Effect> { return {PickAudioFiles{true}}; }},
        {"Export CSV asks where", four_rows,
         [](const AppFixture&) -> AppAction { return action::ExportCsv{}; },
         [](AppFixture&) -> std::vector<Effect> { return {PickExportPath{"Kestrune Analysis.csv"}}; }},
        {"Export CSV without readings", no_analysed_rows,
         [](const AppFixture&) -> AppAction { return action::ExportCsv{}; },
         [](AppFixture&) -> std::vector<Effect> { return {}; }},
        {"export to Downloads carries the rows", four_rows,
         [](const AppFixture&) -> AppAction { return action::ExportCsvToDownloads{}; },
         [](AppFixture& f) -> std::vector<Effect> {
             // The expected suffix counts the two rows four_rows leaves without readings: c.wav
             // still waiting and gone/d.wav missing.
             return {SaveToDownloads{"Kestrune Analysis.csv", export_rows(f.app),
                                     ", without 1 file still being analysed and 1 that has no readings", 1}};
         }},
        {"export to Downloads without readings", no_analysed_rows,
         [](const AppFixture&) -> AppAction { return action::ExportCsvToDownloads{}; },
         [](AppFixture&) -> std::vector<Effect> { return {}; }},
        {"a user's update check", nothing,
         [](const AppFixture&) -> AppAction { return action::CheckForUpdates{}; },
         [](AppFixture&) -> std::vector<Effect> { return {CheckForUpdates{true}}; }},
        {"documentation", nothing, [](const AppFixture&) -> AppAction { return action::OpenDocumentation{}; },
         [](AppFixture&) -> std::vector<Effect> { return {OpenUrl{kDocumentationUrl}}; }},
        {"community", nothing, [](const AppFixture&) -> AppAction { return action::JoinCommunity{}; },
         [](AppFixture&) -> std::vector<Effect> { return {OpenUrl{kCommunityUrl}}; }},
        {"a false reading is reported in the community", nothing,
         [](const AppFixture&) -> AppAction { return action::ReportFalseReading{}; },
         [](AppFixture&) -> std::vector<Effect> { return {OpenUrl{kCommunityUrl}}; }},
        {"show in folder leaves missing files out", four_rows,
         [](const AppFixture& f) -> AppAction {
             // Ids are given as rows 3, 1, 0; the expected reveal lists a.wav then b.wav, so the
             // missing d.wav is dropped and the paths come out in row order rather than request
             // order.
             return action::ShowInExplorer{{id_at(f, 3), id_at(f, 1), id_at(f, 0)}};
         },
         [](AppFixture& f) -> std::vector<Effect> {
             // Paths are built from the fixture's music folder, matching where add_analysed placed
             // the files.
             return {RevealInExplorer{{f.music / "a.wav", f.music / "b.wav"}}};
         }},
        {"show in folder of missing files only", four_rows,
         [](const AppFixture& f) -> AppAction { return action::ShowInExplorer{{id_at(f, 3)}}; },
         [](AppFixture&) -> std::vector<Effect> { return {}; }},
        {"locate a file, from the nearest folder still there", four_rows,
         [](const AppFixture& f) -> AppAction { return action::LocateFile{id_at(f, 3)}; },
         [](AppFixture& f) -> std::vector<Effect> {
             // The expected effect carries the file name alone, the starting folder and the row's
             // id, so the reply can be matched back to the row.
             return {LocateFile{"d.wav", f.music, id_at(f, 3)}};
         }},
        {"locate an id no row has", four_rows,
         [](const AppFixture&) -> AppAction { return action::LocateFile{999}; },
         [](AppFixture&) -> std::vector<Effect> { return {}; }},
        {"copy readings", four_rows,
         [](const AppFixture& f) -> AppAction { return action::CopyReadings{{id_at(f, 0)}}; },
         [](AppFixture&) -> std::vector<Effect> {
             // The expected text is row 0's reading joined with middle dots (U+00B7): key code,
             // key name and tempo to two decimals.
             return {CopyText{"8A \u00B7 A minor \u00B7 128.00 BPM"}};
         }},
        {"copy readings of a waiting file", four_rows,
         [](const AppFixture& f) -> AppAction { return action::CopyReadings{{id_at(f, 2)}}; },
         [](AppFixture&) -> std::vector<Effect> { return {}; }},
        {"appearance", nothing,
         [](const AppFixture&) -> AppAction { return action::SetAppearance{Appearance::dark}; },
         [](AppFixture&) -> std::vector<Effect> { return {SetAppearance{Appearance::dark}}; }},
        {"open the settings", nothing, [](const AppFixture&) -> AppAction { return action::OpenSettings{}; },
         [](AppFixture&) -> std::vector<Effect> { return {MeasureCache{}}; }},
        {"open the settings in a development build with the Editor",
         [](AppFixture& f) {
             // Both flags must be set for the Editor-related queries in the next case to appear.
             f.app.development_build = true;
             f.app.editor_present = true;
         },
         [](const AppFixture&) -> AppAction { return action::OpenSettings{}; },
         [](AppFixture&) -> std::vector<Effect> {
             // EXPECT_EQ on the vectors is order-sensitive, so MeasureCache must come first, then
             // the two queries.
             return {MeasureCache{}, QueryEditorPresence{}, QueryStemSplitter{}};
         }},
        {"no stem-splitter query while it installs",
         [](AppFixture& f) {
             f.app.editor_present = true;
             // With the stem splitter installing, only MeasureCache is expected, so no second
             // query starts while one install runs.
             f.app.stem_splitter = StemsInstalling{};
         },
         [](const AppFixture&) -> AppAction { return action::OpenSettings{}; },
         [](AppFixture&) -> std::vector<Effect> { return {MeasureCache{}}; }},
        {"Paste without a focused field", nothing,
         [](const AppFixture&) -> AppAction { return action::Paste{}; },
         [](AppFixture&) -> std::vector<Effect> { return {}; }},
        {"Paste in the focused field", [](AppFixture& f) { f.app.focused_field = kSearchField; },
         [](const AppFixture&) -> AppAction { return action::Paste{}; },
         [](AppFixture&) -> std::vector<Effect> { return {PasteText{}}; }},
    };
    // A new fixture each pass keeps one case's rows, focus or effects from reaching the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        // Setup runs before the action is built, since actions read row ids from the fixture.
        c.setup(f);
        perform_action(f.app, c.action(f));
        // want is called after the action, once the fixture holds everything it needs to build the
        // expected effects.
        EXPECT_EQ(f.app.effects, c.want(f));
    }
}

TEST(Actions, CopyReadingsShowsItsNotice) {
    AppFixture f;
    four_rows(f);
    // Rows 2 and 3 have no readings, so nothing is copied and no notice should appear.
    perform_action(f.app, action::CopyReadings{{id_at(f, 2), id_at(f, 3)}});
    EXPECT_FALSE(f.app.notice.has_value()) << "nothing copied, nothing said";
    perform_action(f.app, action::CopyReadings{{id_at(f, 0), id_at(f, 1)}});
    EXPECT_EQ(f.app.notice, "Readings copied.");
    // The notice is timed from app.now and expected to last 4 seconds.
    EXPECT_EQ(f.app.notice_until, f.app.now + 4.0);
}

TEST(Actions, SortColumnAndDirection) {
    // The bool is ascending, so sort(c, false) is a descending sort by c.
    const auto sort = [](TableColumn c, bool asc) { return std::optional(SortOrder{c, asc}); };
    // An empty optional stands for list order, with no column sort in force.
    const std::optional<SortOrder> list_order;
    struct Case {
        const char* why;
        std::optional<SortOrder> before;
        AppAction action;
        std::optional<SortOrder> want;
    };
    // Date Added only ever sorts descending: picking it keeps or starts descending, and from an
    // ascending sort it falls back to list order. Other columns start ascending from list order
    // and otherwise inherit the current direction.
    const Case cases[] = {
        {"Date Added keeps descending", sort(TableColumn::DateAdded, false),
         action::SortByColumn{TableColumn::DateAdded}, sort(TableColumn::DateAdded, false)},
        {"Date Added from ascending is list order", sort(TableColumn::Bpm, true),
         action::SortByColumn{TableColumn::DateAdded}, list_order},
        {"Date Added from list order stays list order", list_order,
         action::SortByColumn{TableColumn::DateAdded}, list_order},
        {"another column from list order ascends", list_order, action::SortByColumn{TableColumn::Bpm},
         sort(TableColumn::Bpm, true)},
        {"another column keeps descending", sort(TableColumn::Name, false),
         action::SortByColumn{TableColumn::Key}, sort(TableColumn::Key, false)},
        {"ascending Date Added is list order", sort(TableColumn::DateAdded, false),
         action::SetSortDirection{SortDirection::Ascending}, list_order},
        {"descending from list order sorts Date Added", list_order,
         action::SetSortDirection{SortDirection::Descending}, sort(TableColumn::DateAdded, false)},
        {"a direction keeps the column", sort(TableColumn::Loudness, true),
         action::SetSortDirection{SortDirection::Descending}, sort(TableColumn::Loudness, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        f.app.table_sort = c.before;
        perform_action(f.app, c.action);
        EXPECT_EQ(f.app.table_sort, c.want);
        // The sort lives only in App state; the settings file must not be created by any of these
        // actions.
        EXPECT_FALSE(fs::exists(settings_path(f.data))) << "the sort is not saved";
    }
}

// Settings that actions change are written at once; the file reads back as the App holds them.
TEST(Actions, SettingsWrittenAtOnce) {
    // Default values under another name; the check expects the stored spec to equal the default
    // one, so the preset's name comes back.
    DeliverySpec preset_named = default_delivery_spec();
    preset_named.name = "My own";
    DeliverySpec stricter = default_delivery_spec();
    // One limit differs from the default, so the check expects the name to become "Custom spec".
    stricter.maxTruePeak = -2.0;
    DeliverySpec edited_back = stricter;
    // Starts from stricter, sets maxTruePeak back to -1.0 under the custom name; the check expects
    // the preset's name again.
    edited_back.name = "Custom spec";
    edited_back.maxTruePeak = -1.0;
    struct Case {
        const char* why;
        AppAction action;
        bool (*check)(const App&);
    };
    // Each check looks at prefs and, where named, at the player field the action also updates.
    const Case cases[] = {
        {"key notation", action::SetKeyNotation{KeyNotation::camelot},
         [](const App& a) { return a.prefs.keyNotation == KeyNotation::camelot; }},
        {"output device, also the player's", action::SetOutputDevice{"hw:1"},
         [](const App& a) { return a.prefs.outputDevice == "hw:1" && a.player.device == "hw:1"; }},
        {"loudness matching, also the player's", action::SetMatchLoudness{true},
         [](const App& a) { return a.prefs.matchLoudness && a.player.match_loudness; }},
        {"the preset's values under any name", action::SetDeliverySpec{preset_named},
         [](const App& a) { return a.prefs.delivery == default_delivery_spec(); }},
        {"one limit changed", action::SetDeliverySpec{stricter},
         [](const App& a) {
             return a.prefs.delivery.name == "Custom spec" && a.prefs.delivery.maxTruePeak == -2.0;
         }},
        {"edited back to the preset", action::SetDeliverySpec{edited_back},
         [](const App& a) { return a.prefs.delivery.name == "Streaming master"; }},
        {"appearance", action::SetAppearance{Appearance::light},
         [](const App& a) { return a.prefs.appearance == Appearance::light; }},
        {"the tempo range in force", action::SetTempoRange{TempoRangeSetting::automatic},
         [](const App& a) { return a.prefs.tempoRange == TempoRangeSetting::automatic; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        // The file is removed first, so its presence afterwards shows this action wrote it.
        fs::remove(settings_path(f.data));
        perform_action(f.app, c.action);
        EXPECT_TRUE(c.check(f.app));
        // Comparing the whole read-back settings with prefs checks that every field round-trips,
        // not only the changed one.
        EXPECT_EQ(read_settings(settings_path(f.data)), f.app.prefs);
        EXPECT_TRUE(fs::exists(settings_path(f.data)));
    }
}

// A new tempo range starts the analysis over; the range in force re-analyses nothing.
TEST(Actions, TempoRange) {
    AppFixture f;
    App& app = f.app;
    four_rows(f);
    // The flag is shared with the running job entry; the test reads it to see whether the job was
    // told to stop.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    app.library.rows[2].state = FileState::analysing();
    // Row 2 is made to look mid-analysis, with a running job and an open batch, so a restart has
    // work to cancel.
    app.library.running[id_at(f, 2)] = RunningJob{cancel, 3};
    app.library.batch_open = true;

    // A snapshot of rows_version: if it stays equal, no row was touched.
    const auto version = app.library.rows_version;
    // The test expects automatic to be the range already in force, so nothing is cancelled or
    // reset.
    perform_action(app, action::SetTempoRange{TempoRangeSetting::automatic});
    EXPECT_EQ(app.library.rows_version, version);
    EXPECT_FALSE(cancel->load());
    EXPECT_TRUE(app.library.rows[0].state.is(FileStateKind::Analysed));

    // A different range, expected to change library.tempo_range() to 90 to 180 BPM and restart
    // everything.
    perform_action(app, action::SetTempoRange{TempoRangeSetting::r90to180});
    EXPECT_EQ(app.library.tempo_range(), (TempoRange{90.0, 180.0}));
    EXPECT_GT(app.library.rows_version, version);
    EXPECT_TRUE(cancel->load()) << "the running job stops";
    EXPECT_TRUE(app.library.running.empty());
    // Every row is Queued yet the queue is empty, since each row first waits for its cache lookup
    // before being queued for analysis.
    EXPECT_TRUE(app.library.queue.empty()) << "every row waits for its cache lookup first";
    for (const auto& row : app.library.rows) EXPECT_TRUE(row.state.is(FileStateKind::Queued)) << row.path;
    // The new range is expected in the settings file right away, not only in memory.
    EXPECT_EQ(read_settings(settings_path(f.data)).tempoRange, TempoRangeSetting::r90to180);
}

TEST(Actions, ViewsAndDialogs) {
    AppFixture f;
    App& app = f.app;
    perform_action(app, action::ShowWholeList{});
    // With no rows there is no table, so the view stays on OneFile.
    EXPECT_EQ(app.view_mode, ViewMode::OneFile) << "no table of an empty list";

    f.add_analysed("a.wav");
    app.settings_open = true;
    perform_action(app, action::ShowWholeList{});
    EXPECT_EQ(app.view_mode, ViewMode::WholeList);
    // Switching views also closes the settings page.
    EXPECT_FALSE(app.settings_open);

    perform_action(app, action::ShowShortcuts{});
    perform_action(app, action::TakeTheTour{});
    // ShowShortcuts opens one dialog; TakeTheTour is then expected to replace it with the tour at
    // step 0.
    EXPECT_EQ(app.dialog, Dialog{TourDialog{0}}) << "the tour replaces the open dialog";

    // A focused field is set so the test can see OpenSettings clear it.
    app.focused_field = kSearchField;
    perform_action(app, action::OpenSettings{});
    EXPECT_TRUE(app.settings_open);
    EXPECT_FALSE(app.dialog.has_value()) << "opening the settings closes the dialog";
    EXPECT_EQ(app.focused_field, kNoFocusedField);
    EXPECT_EQ(app.view_mode, ViewMode::WholeList) << "the view mode stays";

    perform_action(app, action::ShowOneFile{});
    EXPECT_EQ(app.view_mode, ViewMode::OneFile);
    EXPECT_FALSE(app.settings_open);
    perform_action(app, action::ShowAbout{});
    EXPECT_EQ(app.dialog, Dialog{AboutDialog{}});
}

// A list change turns into a write of the saved list a second later; text editing never does.
TEST(Actions, ListChangesArmTheSave) {
    // armed means the saved-list write is scheduled and library.dirty is consumed.
    struct Case {
        const char* why;
        AppAction action;
        bool armed;
    };
    const Case cases[] = {
        {"any other action", action::ShowAbout{}, true},
        {"select all in the field", action::SelectAll{}, false},
        {"copy from the field", action::Copy{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        // With a focused field, SelectAll and Copy act on the field's text and are expected to
        // leave the save alone.
        f.app.focused_field = kSearchField;
        // A pending list change that an arming action turns into a scheduled write.
        f.app.library.dirty = true;
        perform_action(f.app, c.action);
        EXPECT_EQ(f.app.library_save_at.has_value(), c.armed);
        // dirty is cleared exactly when the save is armed, so a change is never both pending and
        // scheduled.
        EXPECT_EQ(f.app.library.dirty, !c.armed);
        if (c.armed) {
            // The write is expected one second after app.now.
            EXPECT_EQ(*f.app.library_save_at, f.app.now + 1.0);
        }
    }
}

TEST(Actions, ClearingAnEmptyListRecordsNothing) {
    AppFixture f;
    // Clearing an empty list must add no undo step, start no save timer and write no library file.
    perform_action(f.app, action::ClearList{});
    EXPECT_TRUE(f.app.undo.empty());
    EXPECT_FALSE(f.app.library_save_at.has_value());
    EXPECT_FALSE(fs::exists(library_path(f.data)));
}

// Play/Pause plays the only selected file when it has readings, else the loaded track.
TEST(Actions, PlayPauseTarget) {
    // Indices refer to four_rows' rows; loaded is the player's current track, set without any
    // decode.
    struct Case {
        const char* why;
        std::vector<std::size_t> selected;
        std::optional<std::size_t> loaded;
        std::optional<std::size_t> want_decoded;  // the file whose decode starts
    };
    const Case cases[] = {
        {"the only selected file", {1}, std::nullopt, 1},
        {"a selected file without readings plays nothing", {2}, 0, std::nullopt},
        {"nothing selected and nothing loaded", {}, std::nullopt, std::nullopt},
        {"two selected: the loaded track", {0, 1}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        four_rows(f);
        // The counter sits in a shared_ptr so the lambda stored in the player and the test share
        // it.
        auto spawned = std::make_shared<int>(0);
        // Counts decode spawns without running the body, so no file is read.
        f.app.player.spawn_decode = [spawned](std::function<void()>) {
            ++*spawned;
            return true;
        };
        // Selection holds row ids, not indices.
        for (std::size_t i : c.selected) f.app.library.selection.insert(id_at(f, i));
        if (c.loaded) f.app.player.current_track = id_at(f, *c.loaded);
        perform_action(f.app, action::PlayPause{});
        // When a decode is expected, player.pending names its file and exactly one spawn happened;
        // otherwise no spawn at all.
        if (c.want_decoded) {
            ASSERT_TRUE(f.app.player.pending.has_value());
            EXPECT_EQ(f.app.player.pending->file_id, id_at(f, *c.want_decoded));
            EXPECT_EQ(*spawned, 1);
        } else {
            EXPECT_EQ(*spawned, 0);
        }
    }
}

// Play on a file whose readings are there but whose file is not: the row becomes Missing (with its
// "Locate…") and a notice says why; a file that is there but unreadable is at least said.
TEST(Actions, PlayingAFileThatIsGoneMarksItMissing) {
    // notice is the exact text expected after the failed play.
    struct Case {
        const char* why;
        const char* contents;  // null: no file
        bool missing;
        const char* notice;
    };
    const Case cases[] = {
        {"deleted after its analysis", nullptr, true,
         "Couldn\u2019t play a.wav: the file is no longer there."},
        {"there, but no audio any more", "just words", false, "Couldn\u2019t play a.wav."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        const std::uint64_t id = f.add_analysed("a.wav");
        // Writes non-audio text where a.wav should be; with null contents no file is written at
        // all.
        if (c.contents != nullptr) std::ofstream(f.music / "a.wav") << c.contents;
        // The decode runs at once; its reply waits for the next wake, as from a thread.
        f.app.player.spawn_decode = [](std::function<void()> body) {
            // Runs the decode at once on this thread, so its reply is ready for the next wake.
            body();
            return true;
        };
        f.app.library.selection.insert(id);
        perform_action(f.app, action::PlayPause{});
        ASSERT_TRUE(f.app.player.pending.has_value());
        // The Wake at time 11.0 takes in the decode's reply, which is expected to clear
        // player.pending.
        handle_event(f.app, event::Wake{}, 11.0);
        EXPECT_FALSE(f.app.player.pending.has_value());
        EXPECT_EQ(f.app.library.rows.front().state.is(FileStateKind::Missing), c.missing);
        // The notices use U+2019 as the apostrophe.
        EXPECT_EQ(f.app.notice, std::optional<std::string>(c.notice));
    }
}

TEST(Actions, AnalyseAgainStartsOver) {
    AppFixture f;
    App& app = f.app;
    four_rows(f);
    // The flag shows whether row 1's running job is cancelled.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    app.library.rows[1].state = FileState::analysing();
    app.library.running[id_at(f, 1)] = RunningJob{cancel, 9};
    // Row 1 is analysing and row 0 analysed; both are asked to be analysed again.
    perform_action(app, action::AnalyseAgain{{id_at(f, 1), id_at(f, 0)}});
    EXPECT_TRUE(cancel->load());
    EXPECT_FALSE(app.library.rows[0].state.is(FileStateKind::Analysed)) << "its reading is made afresh";
    // Row 0 is expected either running or waiting in the queue; queue.size() counts any row, so
    // this only shows some work was started.
    EXPECT_NE(app.library.running.count(id_at(f, 0)) + app.library.queue.size(), 0u);
}
