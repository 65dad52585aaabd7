// Completed clicks, command widgets, and confirming or closing the open dialog (the Tag Filenames
// run with real files).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/clicks.hpp"
#include "app/dialog_flow.hpp"
#include "app/export_commands.hpp"
#include "app/handle_event.hpp"
#include "input_fixture.hpp"
#include "model/library_messages.hpp"
#include "model/saved_list.hpp"
#include "model/settings.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::InputFixture;
using kestrune::testing::reading_with;
namespace fs = std::filesystem;

namespace {

// Every click in this file goes through here with the default empty rect, so none of the cases
// depends on where the clicked widget lay on screen.
void click(App& app, WidgetId id, RectF rect = {}) { handle_click(app, id, rect); }

// Gets the record through the player's shared handle's lock(). An empty record and a record
// without a beat grid both give nullopt, which is what the case with no BPM expects. Otherwise it
// gives the grid's interval, which the cases compare with 60 / (BPM × factor).
std::optional<double> beat_interval(App& app) {
    auto record = app.player.shared->lock();
    if (!record || !record->beat_grid) return std::nullopt;
    return record->beat_grid->interval;
}

}  // namespace

TEST(Clicks, ViewSwitchesAndTheFileList) {
    struct Case {
        const char* name;
        bool rows;
        ViewMode view;
        bool settings, list_shown;
        WidgetId id;
        ViewMode want_view;
        bool want_settings, want_list_shown;
    };
    // Sub 1 of SetViewMode is the whole-list view; the next test clicks sub 0 to reach the
    // one-file view.
    const WidgetId whole = WidgetId::with_sub(WidgetKind::SetViewMode, 1);
    const WidgetId toggle = WidgetId::of(WidgetKind::ToggleFileList);
    // Each row gives the start state (rows, view, settings open, list shown), the widget clicked,
    // and then the view, settings and list-shown state expected. With an empty list, Whole list
    // and Show Table change nothing, and the settings page stays open. In the table, the list
    // toggle goes to the one-file view with the list shown and closes settings. In the one-file
    // view it only hides the list.
    const Case cases[] = {
        {"whole list of an empty list", false, ViewMode::OneFile, true, true, whole, ViewMode::OneFile, true,
         true},
        {"whole list", true, ViewMode::OneFile, true, true, whole, ViewMode::WholeList, false, true},
        {"list toggle in the table", true, ViewMode::WholeList, true, false, toggle, ViewMode::OneFile, false,
         true},
        {"list toggle in the one-file view", true, ViewMode::OneFile, true, true, toggle, ViewMode::OneFile,
         true, false},
        {"Show Table", true, ViewMode::OneFile, true, true, WidgetId::of(WidgetKind::ShowTable),
         ViewMode::WholeList, false, true},
        {"Show Table of an empty list", false, ViewMode::OneFile, true, true,
         WidgetId::of(WidgetKind::ShowTable), ViewMode::OneFile, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, so no view, settings or list state carries over from the
        // case before.
        InputFixture f;
        if (c.rows) f.add_analysed("a.wav");
        f.app.view_mode = c.view;
        f.app.settings_open = c.settings;
        f.app.file_list_shown = c.list_shown;
        click(f.app, c.id);
        EXPECT_EQ(f.app.view_mode, c.want_view);
        EXPECT_EQ(f.app.settings_open, c.want_settings);
        EXPECT_EQ(f.app.file_list_shown, c.want_list_shown);
    }
}

// Every way from the table to the one-file view (its button, Ctrl+1, the menu's Detail, Ctrl+Tab)
// scrolls the sidebar list to the selected file, as Enter does.
TEST(Clicks, TheSidebarFollowsTheTableIntoTheOneFileView) {
    struct Case {
        const char* name;
        std::function<void(App&)> go;
    };
    const Case cases[] = {
        {"the view button", [](App& app) { click(app, WidgetId::with_sub(WidgetKind::SetViewMode, 0)); }},
        {"Ctrl+1",
         [](App& app) {
             // Only the first modifier flag is set, which is the Ctrl of the case name. The 1.0 is
             // the event's time.
             handle_event(app, event::KeyDown{true, false, false, KeyClass::character(U'1')}, 1.0);
         }},
        {"the menu's Detail", [](App& app) { perform_action(app, action::ShowOneFile{}); }},
        {"Ctrl+Tab",
         [](App& app) {
             handle_event(app, event::KeyDown{true, false, false, KeyClass::of(KeyClass::Kind::Tab)}, 1.0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        std::uint64_t last = 0;
        // Sixty rows, so the last one lies far below the sidebar's visible part and can only be
        // reached by scrolling. last keeps the id of the sixtieth row, which is then selected.
        for (int i = 0; i < 60; ++i) last = f.add_analysed("song" + std::to_string(i) + ".wav");
        f.app.view_mode = ViewMode::WholeList;
        f.app.library.selection = {last};
        c.go(f.app);
        EXPECT_EQ(f.app.view_mode, ViewMode::OneFile);
        const RowListGeometry list = row_list_geometry(ViewMode::OneFile, f.app.prefs.compact);
        // The scroll map has an entry for an area only once something has scrolled it, so a
        // missing entry means no scroll happened at all.
        ASSERT_TRUE(f.app.scroll.contains(list.scroll_area)) << "the sidebar did not follow";
        // Worked number: the selected row is the sixtieth, at index 59, so its top lies at top_pad
        // + 59 × row_height. That is the offset every one of the four ways must leave.
        EXPECT_EQ(f.app.scroll[list.scroll_area].offset, list.top_pad + 59 * list.row_height);
    }
}

TEST(Clicks, AHeaderSortsAscendingThenReverses) {
    InputFixture f;
    const WidgetId bpm = WidgetId::with_sub(WidgetKind::SortColumn, 4);
    const WidgetId date = WidgetId::with_sub(WidgetKind::SortColumn, 0);
    // Three clicks on the BPM header (sub 4) go ascending, descending, then ascending again. The
    // third step shows that the order cycles rather than ending after descending.
    const std::optional<SortOrder> steps[] = {SortOrder{TableColumn::Bpm, true},
                                              SortOrder{TableColumn::Bpm, false},
                                              SortOrder{TableColumn::Bpm, true}};
    for (const auto& want : steps) {
        click(f.app, bpm);
        EXPECT_EQ(f.app.table_sort, want);
    }
    // From list order the date header sorts ascending, then descending: both orders can be reached.
    f.app.table_sort.reset();
    click(f.app, date);
    EXPECT_EQ(f.app.table_sort, (SortOrder{TableColumn::DateAdded, true}));
    click(f.app, date);
    EXPECT_EQ(f.app.table_sort, (SortOrder{TableColumn::DateAdded, false}));
}

TEST(Clicks, TheTempoFactorRescalesThePlayingFilesClicks) {
    struct Case {
        std::uint8_t sub;
        std::optional<double> bpm;
        double factor;
        std::optional<double> interval;
    };
    // Subs 0, 1 and 2 pick the factors 0.5, 1 and 2. Worked number: 127.5 BPM at factor 2 is 255
    // clicks a minute, so the interval is 60 / 255 ≈ 0.235 s. With no BPM there is no beat grid,
    // so there is nothing to rescale.
    const Case cases[] = {
        {2, 127.5, 2.0, 60.0 / 255.0},
        {0, 127.5, 0.5, 60.0 / 63.75},
        {1, 127.5, 1.0, 60.0 / 127.5},
        {2, std::nullopt, 2.0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sub);
        InputFixture f;
        const std::uint64_t id = f.add_analysed("a.wav", reading_with(9, true, c.bpm));
        f.app.library.selection = {id};
        // The row is made the player's current track, so the player's shared record is the one
        // whose beat grid the factor must rescale.
        f.app.player.current_track = id;
        const std::uint64_t version = f.app.library.rows_version;
        click(f.app, WidgetId::with_sub(WidgetKind::SetTempoFactor, c.sub));
        EXPECT_EQ(find_row(f.app.library, id)->tempo_factor, c.factor);
        EXPECT_GT(f.app.library.rows_version, version);
        // The change arms the list's save one second after the app's current time.
        EXPECT_EQ(f.app.library_save_at, f.app.now + 1.0);
        if (c.interval)
            EXPECT_NEAR(beat_interval(f.app).value_or(0), *c.interval, 1e-12);
        else
            EXPECT_FALSE(beat_interval(f.app));
        // The file was handed over while the saved list was read; its entry there, with another
        // factor, comes later: the user's choice on the row stays, 1 as much as any other.
        Library& library = f.app.library;
        // This imitates a saved list arriving while the file is already in the list. One id, equal
        // to the next free id, is reserved as the listed range, and the next free id moves past
        // it.
        library.list_loading = true;
        library.listed_first = library.next_file_id;
        library.listed_end = library.next_file_id = library.listed_first + 1;
        SavedRows part;
        // The saved entry has the same path as the row but holds a different factor: 0.5 when the
        // click chose 2, and 2 otherwise. That way, a factor of 1 picked on the row is tested
        // against a saved value too.
        part.rows.push_back({library.listed_first, find_row(library, id)->path.fs(), std::nullopt,
                             c.factor == 2.0 ? 0.5 : 2.0, false});
        // This part is marked as the last, so polling it must end the loading.
        part.last = true;
        part.rows_left = 1;
        library.result_sender.send(std::move(part));
        poll_library_channel(library);
        // Still one row: an entry for a path already in the list adds no second row, and the
        // factor chosen on the row wins over the saved one.
        ASSERT_FALSE(library.list_loading);
        ASSERT_EQ(library.rows.size(), 1u);
        EXPECT_EQ(find_row(library, id)->tempo_factor, c.factor);
    }
    // With two files selected, the tempo factor click changes neither of them; a stays at the
    // factor of 1 it was added with.
    InputFixture f;  // two selected files: nothing
    const std::uint64_t a = f.add_analysed("a.wav"), b = f.add_analysed("b.wav");
    f.app.library.selection = {a, b};
    click(f.app, WidgetId::with_sub(WidgetKind::SetTempoFactor, 2));
    EXPECT_EQ(find_row(f.app.library, a)->tempo_factor, 1.0);
}

TEST(Clicks, SettingsTogglesWriteTheSettings) {
    InputFixture f;
    f.add_analysed("a.wav");
    const fs::path library_file = library_path(f.dir / "data");
    // Sub 0 turns off remembering files. The settings file is written at once with that choice,
    // and no list file appears.
    click(f.app, WidgetId::with_sub(WidgetKind::SettingsToggle, 0));  // stop remembering
    EXPECT_FALSE(fs::exists(library_file));
    EXPECT_FALSE(read_settings(f.settings_file()).remembersFiles);
    click(f.app, WidgetId::with_sub(WidgetKind::SettingsToggle, 0));
    // Turning remembering back on asks for a save of the list, which the test waits for before it
    // looks at the disk.
    wait_for_library_save(f.app.library);
    EXPECT_TRUE(fs::exists(library_file)) << "remembering again writes the list at once";
    // Sub 3 switches off "No clipping". The delivery target no longer matches a named preset, so
    // it becomes "Custom spec" with clipping allowed. Switching it back on gives the named
    // "Streaming master" target again.
    click(f.app, WidgetId::with_sub(WidgetKind::SettingsToggle, 3));  // "No clipping" off
    EXPECT_EQ(f.app.prefs.delivery.name, "Custom spec");
    EXPECT_TRUE(f.app.prefs.delivery.allowClipping);
    click(f.app, WidgetId::with_sub(WidgetKind::SettingsToggle, 3));
    EXPECT_EQ(f.app.prefs.delivery.name, "Streaming master");
    // Sub 4 turns off the automatic update checks. It queues an ApplyUpdateOptions effect as the
    // latest effect, and it writes the setting to the settings file.
    click(f.app, WidgetId::with_sub(WidgetKind::SettingsToggle, 4));
    EXPECT_TRUE(std::holds_alternative<ApplyUpdateOptions>(f.app.effects.back()));
    EXPECT_FALSE(read_settings(f.settings_file()).automaticallyChecks);
}

TEST(Clicks, TagOptionsReplanTheOpenDialog) {
    InputFixture f;
    f.add_analysed("Song.wav");
    open_tag_filenames_dialog(f.app);
    // Completes any pending tag work (the dialog's planning), then reads the new filename planned
    // for the first file. Each call therefore sees the plan made after the latest option change.
    const auto plan = [&] {
        complete_tag_work(f.app);
        return std::get<TagFilenamesDialog>(*f.app.dialog).plan.at(0).renamed.filename();
    };
    EXPECT_EQ(plan(), "Song [8A 128].wav");
    // Sub 8 turns the tempo out of the tag, so 128 leaves the planned name. The change is written
    // to the settings file at once.
    click(f.app, WidgetId::with_sub(WidgetKind::SettingsToggle, 8));  // tempo off
    EXPECT_EQ(plan(), "Song [8A].wav");
    EXPECT_FALSE(read_settings(f.settings_file()).tag.bpm);
    // The settings file is removed so the next assertion can tell whether the placement click
    // writes it.
    fs::remove(f.settings_file());
    // Placement sub 1 moves the tag in front of the name, joined by " - ". Unlike the tempo
    // toggle, it leaves the settings file unwritten.
    click(f.app, WidgetId::with_sub(WidgetKind::TagPlacement, 1));
    EXPECT_EQ(plan(), "8A - Song.wav");
    EXPECT_FALSE(fs::exists(f.settings_file())) << "the placement is written with the next settings write";
}

TEST(Clicks, LinksAndCommandButtons) {
    struct Case {
        const char* name;
        std::function<void(InputFixture&)> setup;
        WidgetId id;
        std::function<void(InputFixture&)> check;
    };
    // The two shared checks: nothing set up, and no effect queued by the click.
    const auto nothing = [](InputFixture&) {};
    const auto no_effects = [](InputFixture& f) { EXPECT_TRUE(f.app.effects.empty()); };
    const Case cases[] = {
        {"What's new while downloading",
         [](InputFixture& f) { f.app.update_info = kestrune::UpdateInfo::downloading("3.7.0", 0.5f); },
         WidgetId::with_sub(WidgetKind::LinkButton, 5), [](InputFixture& f) { EXPECT_FALSE(f.app.dialog); }},
        {"What's new of a ready update",
         [](InputFixture& f) {
             // The ready report's notes arrive as HTML. The &amp; is turned into "n & m" when the
             // event is handled, and the check at 598 sees those lines in the dialog.
             handle_event(f.app, event::UpdateInfo{kestrune::UpdateInfo::ready("3.7.0", "<p>n &amp; m</p>")},
                          1.0);
             // An About dialog is open when the link is clicked, and the What's new dialog takes
             // its place.
             f.app.dialog = AboutDialog{};
         },
         WidgetId::with_sub(WidgetKind::LinkButton, 5),
         [](InputFixture& f) {
             // The dialog holds the lines converted when the report arrived; no frame converts them.
             const views::NoteLine line{.list_item = 0, .heading = 0, .text = "n & m"};
             EXPECT_EQ(f.app.dialog, Dialog(WhatsNewDialog{"3.7.0", {line}}));
         }},
        {"the delivery target's edit link", nothing, WidgetId::with_sub(WidgetKind::LinkButton, 7),
         [](InputFixture& f) {
             // The edit link opens the settings page and also sets a request to scroll to the
             // delivery section.
             EXPECT_TRUE(f.app.settings_open);
             EXPECT_TRUE(f.app.settings_scroll_to_delivery);
         }},
        {"the community link", nothing, WidgetId::with_sub(WidgetKind::LinkButton, 3),
         [](InputFixture& f) {
             ASSERT_EQ(f.app.effects.size(), 1u);
             EXPECT_EQ(std::get<OpenUrl>(f.app.effects[0]).url.rfind("https://", 0), 0u);
         }},
        {"clearing the cache",
         [](InputFixture& f) {
             f.app.cache_usage = CacheUsage{3, 300};
         },
         WidgetId::of(WidgetKind::ClearCachedReadings),
         [](InputFixture& f) {
             // Clearing forgets the cache usage figures and queues a ClearCache effect as the
             // first effect.
             EXPECT_FALSE(f.app.cache_usage);
             EXPECT_TRUE(std::holds_alternative<ClearCache>(f.app.effects.at(0)));
         }},
        {"the stem splitter's download", nothing, WidgetId::of(WidgetKind::DownloadStemSplitter),
         [](InputFixture& f) {
             // The click sets the install status at once, before any progress arrives, and queues
             // the install effect.
             EXPECT_EQ(f.app.stem_splitter,
                       kestrune::StemSplitterStatus(StemsInstalling{"Starting the download", 0.0f}));
             EXPECT_TRUE(std::holds_alternative<InstallStemSplitter>(f.app.effects.at(0)));
         }},
        {"the test song without the Editor", nothing, WidgetId::of(WidgetKind::PlayTestSong), no_effects},
        {"building the Editor in a release build", nothing, WidgetId::of(WidgetKind::BuildEditor),
         no_effects},
        {"the test song with the Editor", [](InputFixture& f) { f.app.editor_present = true; },
         WidgetId::of(WidgetKind::PlayTestSong),
         [](InputFixture& f) {
             // With the Editor present, the click queues OpenTestSong and sets a notice saying
             // what the song should read.
             EXPECT_TRUE(std::holds_alternative<OpenTestSong>(f.app.effects.at(0)));
             EXPECT_EQ(f.app.notice,
                       "Kestrune Editor opens playing the test song: it should read A minor, 120 BPM and A = "
                       "440 Hz.");
         }},
        {"the search's clear button",
         [](InputFixture& f) {
             f.app.text_fields[0] = TextField{"abc", 3, 0};
         },
         WidgetId::with_sub(WidgetKind::ClearTextField, 0),
         [](InputFixture& f) {
             // The clear button empties the field completely, caret included, and gives focus to
             // that field.
             EXPECT_EQ(f.app.text_fields[0], TextField{});
             EXPECT_EQ(f.app.focused_field, 0);
         }},
        {"the caption's close button", nothing, WidgetId::with_sub(WidgetKind::WindowButton, 3),
         [](InputFixture& f) { EXPECT_TRUE(std::holds_alternative<Close>(f.app.effects.at(0))); }},
        {"a report tab past the last", nothing, WidgetId::with_sub(WidgetKind::ReportTab, 9),
         [](InputFixture& f) { EXPECT_EQ(f.app.report_tab, 2); }},
        {"Back on the tour's first page", [](InputFixture& f) { f.app.dialog = TourDialog{0}; },
         WidgetId::of(WidgetKind::DialogBack),
         [](InputFixture& f) {
             // Back on the tour's first page closes the tour and marks it seen in the settings
             // file.
             EXPECT_FALSE(f.app.dialog);
             EXPECT_TRUE(read_settings(f.settings_file()).toured);
         }},
        {"Back on the About dialog", [](InputFixture& f) { f.app.dialog = AboutDialog{}; },
         WidgetId::of(WidgetKind::DialogBack), [](InputFixture& f) { EXPECT_FALSE(f.app.dialog); }},
        {"the play-through menu opens on the devices listed as it opens", nothing,
         WidgetId::of(WidgetKind::PlayThroughMenu),
         [](InputFixture& f) {
             // First the list, then the menu with what it holds now: a device plugged in since
             // the last opening is in it at once.
             ASSERT_EQ(f.app.effects.size(), 1u);
             // The click does not open the menu itself. It asks for the device list and carries
             // menu_under along, and the answer event then opens the menu.
             const auto* list = std::get_if<ListOutputDevices>(&f.app.effects[0]);
             ASSERT_TRUE(list && list->menu_under);
             f.app.effects.clear();
             // The answer lists one device and passes menu_under back, so the menu opens under the
             // same place.
             handle_event(f.app, event::OutputDevices{{{"usb", "USB Speakers"}}, list->menu_under}, 10.0);
             ASSERT_EQ(f.app.effects.size(), 1u);
             const auto* menu = std::get_if<ShowContextMenu>(&f.app.effects[0]);
             ASSERT_TRUE(menu);
             // Three items, with the newly listed device third, after the two items that come
             // before any device.
             ASSERT_EQ(menu->items.size(), 3u);
             EXPECT_EQ(menu->items[2].label, "USB Speakers");
         }},
        {"a dropdown outside the table", nothing, WidgetId::with_sub(WidgetKind::SettingsDropdown, 12),
         [](InputFixture& f) { EXPECT_TRUE(std::get<ShowContextMenu>(f.app.effects.at(0)).items.empty()); }},
        {"a play button of a removed file", nothing, WidgetId::with_row(WidgetKind::RowPlay, 42), no_effects},
    };
    // Each case gets a fresh fixture, so effects, dialogs and settings files never carry over
    // between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        c.setup(f);
        click(f.app, c.id);
        c.check(f);
    }
}

TEST(Dialogs, TheTourTurnsItsPagesAndIsMarkedSeenOnce) {
    InputFixture f;
    f.app.dialog = TourDialog{2};
    // Confirming on page 2 turns to page 3 and writes no settings.
    confirm_dialog(f.app);
    EXPECT_EQ(f.app.dialog, Dialog(TourDialog{3}));
    EXPECT_FALSE(fs::exists(f.settings_file()));
    // A scroll state is planted under area 5; the tour's end must remove it.
    f.app.scroll[5] = ScrollState{0, 80, 500, 200};
    // Confirming on page 3 closes the tour, writes toured to the settings file, and drops the
    // planted scroll state.
    confirm_dialog(f.app);
    EXPECT_FALSE(f.app.dialog);
    EXPECT_TRUE(read_settings(f.settings_file()).toured);
    EXPECT_FALSE(f.app.scroll.contains(5)) << "the release notes open at their top next time";
    fs::remove(f.settings_file());
    f.app.dialog = TourDialog{0};
    // toured is now already true in the prefs, so closing the tour at any page leaves the removed
    // settings file unwritten.
    close_dialog(f.app);
    EXPECT_FALSE(fs::exists(f.settings_file())) << "a tour seen before writes nothing";
}

TEST(Dialogs, TheRestartSavesAndQueuesTheInstall) {
    struct Case {
        const char* name;
        kestrune::UpdateInfo before;
        kestrune::UpdateInfo::Kind after;
    };
    const Case cases[] = {
        {"ready", kestrune::UpdateInfo::ready("3.7.0", "n"), kestrune::UpdateInfo::Kind::Installing},
        {"still downloading", kestrune::UpdateInfo::downloading("3.7.0", 0.4f),
         kestrune::UpdateInfo::Kind::Downloading},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        f.add_analysed("a.wav");
        // Remembering is off, yet the list is still written for the restart. restoreListOnce tells
        // the next start to read the list back this once.
        f.app.prefs.remembersFiles = false;
        f.app.update_info = c.before;
        f.app.dialog = RestartToUpdateDialog{};
        confirm_dialog(f.app);
        EXPECT_FALSE(f.app.dialog);
        // A ready update moves to Installing. One still downloading stays Downloading, yet both
        // cases queue exactly one InstallUpdate effect.
        EXPECT_EQ(f.app.update_info.kind, c.after);
        EXPECT_EQ(f.app.update_info.version, "3.7.0");
        EXPECT_TRUE(fs::exists(library_path(f.dir / "data"))) << "written even while not remembering";
        EXPECT_TRUE(read_settings(f.settings_file()).restoreListOnce);
        ASSERT_EQ(f.app.effects.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<InstallUpdate>(f.app.effects[0]));
    }
}

TEST(TagFilenamesRun, RenamesTheFilesAndTellsHowItWent) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> blocked;  // names taken after the plan was made
        std::optional<std::string> notice;
        std::optional<std::string> note;  // the dialog stays open with it
        std::size_t undo_entries;
    };
    // Each case gives the files, any names taken after planning, the notice expected, the note the
    // dialog keeps open with, and the undo entries. The count agrees in "1 file" against "4
    // files".
    const Case cases[] = {
        {"four renames",
         {"a.wav", "b.wav", "c.wav", "d.wav"},
         {},
         "Renamed 4 files. Ctrl+Z undoes it.",
         std::nullopt,
         4},
        {"one rename", {"a.wav"}, {}, "Renamed 1 file. Ctrl+Z undoes it.", std::nullopt, 1},
        {"one of three blocked",
         {"a.wav", "b.wav", "c.wav"},
         {"b [8A 128].wav"},
         std::nullopt,
         "Renamed 2. 1 couldn\u2019t be renamed.",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        for (const std::string& name : c.files) f.add_analysed(name);
        open_tag_filenames_dialog(f.app);
        complete_tag_work(f.app);
        // A file is written at b's planned name after the plan was made, so the rename finds that
        // name taken.
        for (const std::string& name : c.blocked) std::ofstream(f.music(name)) << "someone else's";
        // Confirming starts the renames, and complete_tag_work lets them finish before the results
        // are checked.
        confirm_dialog(f.app);
        complete_tag_work(f.app);
        EXPECT_EQ(f.app.notice, c.notice);
        if (c.note) {
            ASSERT_TRUE(f.app.dialog);
            const auto& dialog = std::get<TagFilenamesDialog>(*f.app.dialog);
            EXPECT_EQ(dialog.message, c.note);
            EXPECT_EQ(dialog.target_count, c.files.size());
            // After the partial run, the entry that could not be renamed reads NameTaken. The
            // first file, now renamed, reads AlreadyTagged.
            EXPECT_EQ(dialog.plan[1].status, TagPlanStatus::NameTaken);
            EXPECT_EQ(dialog.plan[0].status, TagPlanStatus::AlreadyTagged);
        } else {
            EXPECT_FALSE(f.app.dialog);
        }
        // A run, however many files it renamed, leaves one undo entry that holds each successful
        // rename.
        ASSERT_EQ(f.app.undo.size(), 1u);
        EXPECT_EQ(std::get<RenamedFiles>(f.app.undo[0]).renames.size(), c.undo_entries);
        for (const std::string& name : c.blocked) {
            std::ifstream in(f.music(name));
            std::string text;
            std::getline(in, text);
            EXPECT_EQ(text, "someone else's") << "a file that appeared at a planned name is never replaced";
        }
        // The renames arm the list's save one second after the app's current time.
        EXPECT_EQ(f.app.library_save_at, f.app.now + 1.0);
    }
}

TEST(TagFilenamesRun, AnAlreadyTaggedPlanClosesWithoutANotice) {
    InputFixture f;
    f.add_analysed("Song [8A 128].wav");
    open_tag_filenames_dialog(f.app);
    complete_tag_work(f.app);
    // A name that already carries the tag is planned as AlreadyTagged. Confirming that plan closes
    // the dialog with no notice and adds no undo entry.
    EXPECT_EQ(std::get<TagFilenamesDialog>(*f.app.dialog).plan.at(0).status, TagPlanStatus::AlreadyTagged);
    confirm_dialog(f.app);
    complete_tag_work(f.app);
    EXPECT_FALSE(f.app.dialog);
    EXPECT_FALSE(f.app.notice);
    EXPECT_TRUE(f.app.undo.empty());
}

TEST(TagFilenamesRun, NamesThatDifferInLetterCaseAreDifferentNamesOnLinux) {
    InputFixture f;
    f.add_analysed("Song.wav");
    f.add_analysed("song.wav");
    // A file whose name differs from a planned name only in letter case. Neither plan entry counts
    // it as taken, and it is left as it was.
    std::ofstream(f.music("SONG [8A 128].wav")) << "another file";
    open_tag_filenames_dialog(f.app);
    complete_tag_work(f.app);
    const auto& plan = std::get<TagFilenamesDialog>(*f.app.dialog).plan;
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].status, TagPlanStatus::Rename);
    EXPECT_EQ(plan[1].status, TagPlanStatus::Rename);
    confirm_dialog(f.app);
    complete_tag_work(f.app);
    EXPECT_EQ(f.app.notice, "Renamed 2 files. Ctrl+Z undoes it.");
    EXPECT_TRUE(fs::exists(f.music("Song [8A 128].wav")));
    EXPECT_TRUE(fs::exists(f.music("song [8A 128].wav")));
    std::ifstream other(f.music("SONG [8A 128].wav"));
    std::string text;
    std::getline(other, text);
    EXPECT_EQ(text, "another file");
}
