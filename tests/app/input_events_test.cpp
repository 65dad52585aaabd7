// Window, drop and background events: each as (state, event) -> (state, effects, repaint).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/export_commands.hpp"
#include "app/handle_event.hpp"
#include "input_fixture.hpp"
#include "model/saved_list.hpp"
#include "model/settings.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::InputFixture;

namespace {

// A message the file list takes and drops as stale, so that the poll reports work done.
void send_stale_answer(App& app) {
    // Goes through the same sender that analysis results use, so the next Wake finds a message
    // waiting and reports work done even when nothing else in the fixture has changed.
    app.library.result_sender.send(Failed{FailureKind::damaged, 999999, 999999});
}

// Returns the notice only when its expiry is exactly the given time, so one check covers both the
// text and how long it stays; with events handled at 10.0, an expiry of 14.0 means four seconds on
// screen, 16.0 six and 18.0 eight.
std::optional<std::string> notice_at(const App& app, double expiry) {
    if (app.notice_until != expiry) return std::nullopt;
    return app.notice;
}

}  // namespace

// Each row is handled on a fresh fixture at time 10.0, so no case sees another's state; every case
// here expects a repaint.
TEST(WindowEvents, EachEventChangesItsOwnStateAndRepaints) {
    // setup runs before the event and check after it; repaint is the value handle_event must
    // return.
    struct Case {
        const char* name;
        std::function<void(InputFixture&)> setup;
        UiEvent event;
        bool repaint;
        std::function<void(InputFixture&)> check;
    };
    // Setup for cases that start from the fixture's defaults.
    const auto nothing = [](InputFixture&) {};
    const Case cases[] = {
        {"files dragged in", nothing, event::DragEntered{true, 10, 20}, true,
         [](InputFixture& f) {
             // The position carried by the entry becomes the hover point that marks the drop
             // target.
             EXPECT_EQ(f.app.drop_hover, (PointF{10, 20}));
         }},
        {"a drag that moves",
         [](InputFixture& f) {
             // An existing hover point gives the move an entry to update; without one the move
             // leaves the hover empty, as the next case shows.
             f.app.drop_hover = PointF{1, 1};
         },
         event::DragMoved{30, 40}, true,
         [](InputFixture& f) {
             // The hover follows the pointer to the move's coordinates.
             EXPECT_EQ(f.app.drop_hover, (PointF{30, 40}));
         }},
        {"a move without an entry", nothing, event::DragMoved{30, 40}, true,
         [](InputFixture& f) { EXPECT_FALSE(f.app.drop_hover); }},
        {"a drag that leaves",
         [](InputFixture& f) {
             // Set first, so the test shows that leaving clears a hover that was really there.
             f.app.drop_hover = PointF{1, 1};
         },
         event::DragLeft{}, true, [](InputFixture& f) { EXPECT_FALSE(f.app.drop_hover); }},
        {"an empty pick", [](InputFixture& f) { f.app.settings_open = true; }, event::FilesPicked{}, true,
         [](InputFixture& f) { EXPECT_TRUE(f.app.settings_open); }},
        {"maximised", nothing, event::MaximisedChanged{true}, true,
         [](InputFixture& f) { EXPECT_TRUE(f.app.window_maximised); }},
        {"animations off", nothing, event::AnimationsEnabled{true}, true,
         [](InputFixture& f) { EXPECT_TRUE(f.app.animations.reduce_motion); }},
        {"a new palette", nothing, event::PaletteChanged{build_palette(true)}, true,
         [](InputFixture& f) { EXPECT_EQ(f.app.palette, build_palette(true)); }},
        {"a dismissed menu", nothing, event::MenuChosen{}, true,
         [](InputFixture& f) { EXPECT_TRUE(f.app.effects.empty()); }},
        {"a chosen menu item", nothing, event::MenuChosen{action::ShowShortcuts{}}, true,
         [](InputFixture& f) { EXPECT_EQ(f.app.dialog, Dialog(KeyboardShortcutsDialog{})); }},
        {"a cancelled export", nothing, event::ExportPathPicked{}, true,
         [](InputFixture& f) { EXPECT_FALSE(f.app.notice); }},
        {"a cancelled locate", nothing, event::LocatePicked{7, std::nullopt}, true,
         [](InputFixture& f) { EXPECT_FALSE(f.app.notice); }},
        {"the cache measured", nothing, event::CacheMeasured{12, 3456}, true,
         [](InputFixture& f) {
             // The measured count and byte size are stored as given, in the same order.
             EXPECT_EQ(f.app.cache_usage, (CacheUsage{12, 3456}));
         }},
        {"devices listed", nothing, event::OutputDevices{{{"hw:1", "Speakers"}}, std::nullopt}, true,
         [](InputFixture& f) { EXPECT_EQ(f.app.player.devices.size(), 1u); }},
        {"update found", nothing, event::UpdateInfo{kestrune::UpdateInfo::ready("3.7.0", "<p>n</p>")}, true,
         [](InputFixture& f) {
             // Release notes given as markup are turned into lines when the update is found;
             // "<p>n</p>" becomes one plain line with text "n", neither list item nor heading.
             EXPECT_EQ(f.app.update_info.kind, kestrune::UpdateInfo::Kind::Ready);
             // Converted here, once: the dialog draws these every frame.
             EXPECT_EQ(f.app.release_notes,
                       (std::vector<views::NoteLine>{{.list_item = 0, .heading = 0, .text = "n"}}));
         }},
        {"the appcast answered", nothing,
         event::UpdateStatus{{kestrune::UpdateStatus::Kind::AppcastFetched, ""}}, true,
         [](InputFixture& f) {
             // A fetched appcast only records when the check happened and puts up no notice.
             EXPECT_TRUE(f.app.last_update_check.has_value());
             EXPECT_FALSE(f.app.notice);
         }},
        {"up to date", nothing, event::UpdateStatus{{kestrune::UpdateStatus::Kind::UpToDate, ""}}, true,
         [](InputFixture& f) { EXPECT_EQ(notice_at(f.app, 14.0), "Kestrune 3.6.0 is the newest version."); }},
        {"downloading", nothing, event::UpdateStatus{{kestrune::UpdateStatus::Kind::Downloading, "3.7.0"}},
         true,
         [](InputFixture& f) {
             // The version named in the status goes into the notice text.
             EXPECT_EQ(notice_at(f.app, 14.0),
                       "Kestrune 3.7.0 is downloading. A Restart button appears when it\u2019s ready.");
         }},
        {"available", nothing, event::UpdateStatus{{kestrune::UpdateStatus::Kind::Available, "3.7.0"}}, true,
         [](InputFixture& f) {
             EXPECT_EQ(
                 notice_at(f.app, 14.0),
                 "Kestrune 3.7.0 is available. Check for Updates in the menu under \u201cKestrune\u201d gets "
                 "it.");
         }},
        {"check failed", nothing, event::UpdateStatus{{kestrune::UpdateStatus::Kind::CheckFailed, ""}}, true,
         [](InputFixture& f) {
             // A failed check carries no version and gets a fixed notice.
             EXPECT_EQ(notice_at(f.app, 14.0), "Couldn\u2019t check for updates. Check your connection.");
         }},
        {"installed", nothing, event::Installed{}, true,
         [](InputFixture& f) {
             // Installing holds its notice until 18.0, longer than the update notices.
             EXPECT_EQ(notice_at(f.app, 18.0),
                       "Kestrune is installed. Open it from the applications menu from now on.");
         }},
        {"installed without a menu entry", nothing, event::Installed{"Is a directory"}, true,
         [](InputFixture& f) {
             // The menu-entry error text follows a colon, and the notice ends with a period after
             // it.
             EXPECT_EQ(notice_at(f.app, 18.0),
                       "Kestrune is installed, but couldn\u2019t add itself to the applications menu: Is a "
                       "directory.");
         }},
        {"the Editor failed", nothing, event::EditorFailed{"no display"}, true,
         [](InputFixture& f) {
             // The Editor's error text is appended as given, with no period added.
             EXPECT_EQ(notice_at(f.app, 16.0), "Kestrune Editor didn\u2019t open: no display");
         }},
        {"saved in Downloads", nothing, event::DownloadsSaved{"/home/u/Downloads/Kestrune Analysis 2.csv", "", {}, {}},
         true,
         [](InputFixture& f) {
             // The notice names only the file and its parent folder, not the full path.
             EXPECT_EQ(notice_at(f.app, 14.0), "Saved Kestrune Analysis 2.csv in Downloads.");
         }},
        {"saved in a download folder of another name, rows left out", nothing,
         event::DownloadsSaved{"/home/u/T\u00E9l\u00E9chargements/Kestrune Analysis.csv",
                               ", without 3 files still being analysed", {}, {}},
         true,
         [](InputFixture& f) {
             // The second field is appended straight after the folder name, before the final
             // period; the folder's own name is used whatever language it is in.
             EXPECT_EQ(notice_at(f.app, 14.0),
                       "Saved Kestrune Analysis.csv in T\u00E9l\u00E9chargements, without 3 files still being "
                       "analysed.");
         }},
        {"not saved: no download folder", nothing, event::DownloadsSaved{}, true,
         [](InputFixture& f) {
             // With no path, no folder and no error, the notice falls back to plain "Downloads".
             EXPECT_EQ(notice_at(f.app, 14.0), "Couldn\u2019t save the CSV in Downloads.");
         }},
        {"not saved: the write failed", nothing,
         event::DownloadsSaved{std::nullopt, "", "/home/u/Downloads", "File too large"}, true,
         [](InputFixture& f) {
             // The error text follows a colon; the folder name still comes from the given folder
             // path.
             EXPECT_EQ(notice_at(f.app, 14.0), "Couldn\u2019t save the CSV in Downloads: File too large.");
         }},
        {"not saved in a download folder of another name", nothing,
         event::DownloadsSaved{std::nullopt, "", "/home/u/T\u00E9l\u00E9chargements", {}}, true,
         [](InputFixture& f) {
             // A failure without an error text still names the folder that was tried.
             EXPECT_EQ(notice_at(f.app, 14.0), "Couldn\u2019t save the CSV in T\u00E9l\u00E9chargements.");
         }},
        {"the Editor appears while the settings are open",
         [](InputFixture& f) { f.app.settings_open = true; }, event::EditorPresence{true}, true,
         [](InputFixture& f) {
             // Only while the settings are open does the Editor's arrival queue exactly one query
             // for the stem splitter's state.
             ASSERT_EQ(f.app.effects.size(), 1u);
             EXPECT_TRUE(std::holds_alternative<QueryStemSplitter>(f.app.effects[0]));
             // The presence is recorded whether or not a query is queued.
             EXPECT_TRUE(f.app.editor_present);
         }},
        {"the Editor appears with the settings closed", nothing, event::EditorPresence{true}, true,
         [](InputFixture& f) { EXPECT_TRUE(f.app.effects.empty()); }},
        {"the Editor is reported again",
         [](InputFixture& f) {
             // The Editor already counts as present, so a repeated report queues nothing even with
             // the settings open.
             f.app.settings_open = true;
             f.app.editor_present = true;
         },
         event::EditorPresence{true}, true, [](InputFixture& f) { EXPECT_TRUE(f.app.effects.empty()); }},
        {"the stem splitter finished installing",
         [](InputFixture& f) {
             // Going from installing to ready is what brings the notice; a ready report when
             // already ready, as in the next case, says nothing.
             f.app.stem_splitter = StemsInstalling{"Unpacking", 0.9f};
         },
         event::StemSplitterStatus{StemsReady{"model"}}, true,
         [](InputFixture& f) {
             EXPECT_EQ(notice_at(f.app, 14.0),
                       "The stem splitter is ready: split songs on the Editor\u2019s Stems page.");
             // The new status replaces the installing one.
             EXPECT_EQ(f.app.stem_splitter, kestrune::StemSplitterStatus(StemsReady{"model"}));
         }},
        {"the stem splitter was ready already", nothing, event::StemSplitterStatus{StemsReady{"model"}}, true,
         [](InputFixture& f) { EXPECT_FALSE(f.app.notice); }},
    };
    // SCOPED_TRACE tags any failure with the case's name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        c.setup(f);
        // handle_event returns whether a repaint is wanted and sets the app's clock to the event's
        // time.
        EXPECT_EQ(handle_event(f.app, c.event, 10.0), c.repaint);
        EXPECT_EQ(f.app.now, 10.0);
        c.check(f);
    }
}

// A close takes the window off the screen before anything that may wait (a durable write on a busy
// disk): the close itself queues only the hiding and writes nothing; the saving comes once the
// window is hidden, and only then the window's end.
TEST(WindowEvents, ClosingHidesTheWindowThenSavesBothFilesAndAsksForNoRepaint) {
    // The close runs in two events, and the checks between them show that nothing is written until
    // the window is hidden.
    InputFixture f;
    f.add_analysed("a.wav");
    // A width different from the default, so the settings file read back later shows this value
    // was saved.
    f.app.prefs.sidebarWidth = 321;
    // The close asks for no repaint, because the window is about to be hidden.
    EXPECT_FALSE(handle_event(f.app, event::CloseRequested{}, 10.0));
    EXPECT_EQ(f.app.effects, (std::vector<Effect>{HideForClose{}}));
    EXPECT_FALSE(std::filesystem::exists(f.settings_file())) << "saved before the window went";
    EXPECT_FALSE(std::filesystem::exists(f.dir / "data" / "library.json")) << "saved before the window went";
    // Cleared so the next check sees only the effects of the hidden-window event.
    f.app.effects.clear();
    EXPECT_FALSE(handle_event(f.app, event::HiddenForClose{}, 10.0));
    // Reading the width back shows the preferences reached the settings file.
    EXPECT_EQ(read_settings(f.settings_file()).sidebarWidth, 321);
    EXPECT_TRUE(std::filesystem::exists(f.dir / "data" / "library.json"));
    ASSERT_EQ(f.app.effects.size(), 1u);
    // Only after both files are written is the window destroyed.
    EXPECT_TRUE(std::holds_alternative<DestroyWindow>(f.app.effects[0]));
}

// A close while the list's background write is in flight: the close waits for it, then writes the
// list as it now stands itself, before the window goes; a background write that already holds the
// list as it is is not written again.
TEST(WindowEvents, AClosingWindowSavesTheNewestListAfterTheWriteInFlight) {
    // Runs once with the list changed after the background write began, and once with it
    // unchanged.
    for (const bool changed_since : {true, false}) {
        SCOPED_TRACE(changed_since ? "changed since the write began" : "nothing changed since");
        InputFixture f;
        const std::uint64_t a = f.add_analysed("a.wav");
        const std::uint64_t b = f.add_analysed("b.wav");
        // Selects a, marks the list clean and starts a save, so the write in flight holds a as
        // selected.
        select_only(f.app.library, a);
        f.app.library.dirty = false;
        save_list(f.app, SaveWhy::changed);
        if (changed_since) {
            // Selecting b and arming a save makes the list differ from the write in flight.
            select_only(f.app.library, b);
            f.app.library.dirty = true;
            arm_library_save(f.app);
        }
        const std::filesystem::path file = f.dir / "data" / "library.json";
        // The file's inode before and after the close is compared; the test takes an unchanged
        // inode to mean the close did not write the list again.
        const auto inode = [&file] {
            struct stat st {};
            ::stat(file.c_str(), &st);
            return st.st_ino;
        };
        // Changed: the close comes while the write may still be in flight. Not changed: the write
        // is over, and the close finds the list on disk as it is.
        if (!changed_since) wait_for_library_save(f.app.library);
        const auto inode_before = inode();
        // The helper drives the whole close sequence at time 10.1.
        EXPECT_TRUE(kestrune::testing::close_window(f.app, 10.1));
        std::ifstream in(file);
        const std::string saved((std::istreambuf_iterator<char>(in)), {});
        const std::optional<SavedLibrary> list = saved_library_from_json(saved);
        ASSERT_TRUE(list) << saved;
        ASSERT_EQ(list->files.size(), 2u);
        // The saved selection is the newest one: a in the unchanged run, b in the changed run.
        EXPECT_EQ(list->files[0].selected, !changed_since);
        EXPECT_EQ(list->files[1].selected, changed_since);
        if (!changed_since) {
            EXPECT_EQ(inode(), inode_before) << "written again by the close";
        }
    }
}

// Paths handed over just before the close are saved, though their scan has not answered: a file
// and a folder's files, each once, beside a listed row.
TEST(WindowEvents, AClosingWindowSavesWhatItWasHandedButHasNotListedYet) {
    // listed.wav is a row before the close, and is handed again below to test that it is not
    // duplicated.
    InputFixture f;
    f.add_analysed("listed.wav");
    std::filesystem::create_directories(f.dir / "crate");
    // notes.txt is not audio and must be left out of the saved list.
    for (const char* name : {"one.wav", "two.flac", "notes.txt"}) std::ofstream(f.dir / "crate" / name) << "x";
    // Both calls hand paths over without waiting for their scans, so the close comes while those
    // scans have not answered.
    handle_event(f.app, event::OpenPaths{{f.music("handed.wav")}}, 10.0);
    handle_event(f.app, event::OpenPaths{{f.dir / "crate", f.music("listed.wav")}}, 10.0);
    kestrune::testing::close_window(f.app, 10.1);
    std::ifstream in(f.dir / "data" / "library.json");
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    // Each path must appear as a quoted string in the saved JSON exactly once.
    for (const std::filesystem::path& p : {f.music("listed.wav"), f.music("handed.wav"), f.dir / "crate" / "one.wav",
                                           f.dir / "crate" / "two.flac"}) {
        const std::string quoted = '"' + p.string() + '"';
        ASSERT_NE(saved.find(quoted), std::string::npos) << p << " in " << saved;
        // A second search that starts just past the first match finds any duplicate.
        EXPECT_EQ(saved.find(quoted, saved.find(quoted) + 1), std::string::npos) << p << " twice in " << saved;
    }
    // Only audio files from the folder are saved.
    EXPECT_EQ(saved.find("notes.txt"), std::string::npos) << saved;
    // The close leaves no scan running.
    EXPECT_TRUE(f.app.library.scans_running.empty());
}

// A close whose save fails keeps the window and says so; the next close quits anyway.
TEST(WindowEvents, AClosingWindowWhoseSaveFailsStaysOnce) {
    // The close is stopped by a write failure rather than by a busy disk.
    InputFixture f;
    f.add_analysed("a.wav");
    // A directory with a child sits where the list file should go, so writing it fails with "Is a
    // directory".
    std::filesystem::create_directories(f.dir / "data" / "library.json" / "in-the-way");
    EXPECT_FALSE(handle_event(f.app, event::CloseRequested{}, 10.0));
    f.app.effects.clear();
    // After a failed save the window comes back and is drawn, and no destroy is queued.
    EXPECT_TRUE(handle_event(f.app, event::HiddenForClose{}, 10.0)) << "the window comes back, drawn";
    EXPECT_TRUE(f.app.effects.empty()) << "the window stays";
    ASSERT_TRUE(f.app.notice);
    // rfind with position 0 is a prefix check: the notice begins with the failure text, the file's
    // path and the error.
    EXPECT_EQ(f.app.notice->rfind("Couldn\u2019t save the file list before closing: " +
                                      (f.dir / "data" / "library.json").string() + ": Is a directory.",
                                  0),
              0u)
        << *f.app.notice;
    EXPECT_NE(f.app.notice->find("Close again to quit anyway"), std::string::npos);
    // The second close destroys the window even though the save fails again.
    EXPECT_TRUE(kestrune::testing::close_window(f.app, 12.0));
    ASSERT_EQ(f.app.effects.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<DestroyWindow>(f.app.effects[0]));
}

// Failures that come together are each read in turn: none replaces one on screen, and a plain
// notice waits behind them; a plain notice is replaced as before, also by a failure.
TEST(Notices, FailuresThatComeTogetherAreAllRead) {
    // The clock is set directly because no event is handled in this test.
    InputFixture f;
    f.app.now = 10.0;
    // Plain notices replace each other at once.
    show_notice(f.app, "plain one");
    show_notice(f.app, "plain two");
    EXPECT_EQ(f.app.notice, "plain two");
    // Failures queue behind the one on screen instead of replacing it; the repeated first failure
    // is dropped because it is already showing.
    show_failure(f.app, "first failure");
    show_failure(f.app, "second failure");
    show_failure(f.app, "first failure");  // said again while on screen: once is enough
    // A plain notice given while a failure is showing waits behind the failures.
    show_notice(f.app, "plain three");
    EXPECT_EQ(f.app.notice, "first failure");
    std::vector<std::string> seen;
    // Frames are stepped every half second, far longer than all three notices need.
    for (double now = 10.5; now < 60; now += 0.5) {
        // As the frame driver does: a notice goes 0.6 s after its time, and the next takes its place.
        f.app.now = now;
        // A notice is removed 0.6 s after its expiry, then next_waiting_notice puts the next
        // queued one in its place.
        if (f.app.notice && now - f.app.notice_until > 0.6) f.app.notice.reset();
        next_waiting_notice(f.app);
        // Records each notice once, when it first appears.
        if (f.app.notice && (seen.empty() || seen.back() != *f.app.notice)) seen.push_back(*f.app.notice);
    }
    // Failures come in the order given, and the plain notice comes last.
    EXPECT_EQ(seen, (std::vector<std::string>{"first failure", "second failure", "plain three"}));
    EXPECT_FALSE(f.app.notice);
}

TEST(WindowEvents, AnExportGoesToThePickedPathWithANotice) {
    InputFixture f;
    f.add_analysed("a.wav");
    // The export runs as separate work, so complete_export_work must finish it before the notice
    // and the file are checked.
    handle_event(f.app, event::ExportPathPicked{f.dir / "out.csv"}, 10.0);
    complete_export_work(f.app);
    EXPECT_EQ(f.app.notice, "Exported out.csv.");
    std::ifstream in(f.dir / "out.csv", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The first three bytes of the exported file must match this fixed prefix.
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    // A plain file used as a parent folder makes the second export fail.
    std::ofstream(f.dir / "plain file") << "x";
    handle_event(f.app, event::ExportPathPicked{f.dir / "plain file" / "out.csv"}, 11.0);
    complete_export_work(f.app);
    // The failure notice begins with a fixed text followed by the cause.
    EXPECT_EQ(f.app.notice->rfind("Couldn\u2019t save the export: ", 0), 0u) << "notice: " << *f.app.notice;
}

// Table-driven: each case sets the window's activity and one finished batch, then handles a single
// Wake.
TEST(WakeEvents, FinishedBatchesToastOnlyWhileTheWindowIsInactive) {
    struct Case {
        const char* name;
        bool active;
        std::uint64_t files, flagged;
        std::optional<std::pair<std::string, std::string>> toast;
    };
    // Nine files bring no toast and ten do; an active window gets none even for forty files; one
    // flagged file takes the singular "is".
    const Case cases[] = {
        {"nine files", false, 9, 0, std::nullopt},
        {"ten files, three to look at", false, 10, 3,
         std::pair{"10 files analysed", "3 are worth a second look."}},
        {"one to look at", false, 12, 1, std::pair{"12 files analysed", "1 is worth a second look."}},
        {"none to look at", false, 10, 0, std::pair{"10 files analysed", "Every reading is in."}},
        {"the window is active", true, 40, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        f.app.window_active = c.active;
        // A batch that starts and finishes within the same wake.
        f.app.library.batch_events = {BatchStarted{c.files}, BatchFinished{c.files, c.flagged}};
        // Makes the Wake report work done, so it returns true.
        send_stale_answer(f.app);
        EXPECT_TRUE(handle_event(f.app, event::Wake{}, 10.0));
        std::vector<ShowToast> toasts;
        // Only toast effects are counted; other effects from the same wake are ignored.
        for (const Effect& e : f.app.effects)
            if (const auto* t = std::get_if<ShowToast>(&e)) toasts.push_back(*t);
        if (c.toast) {
            ASSERT_EQ(toasts.size(), 1u);
            EXPECT_EQ(toasts[0].title, c.toast->first);
            EXPECT_EQ(toasts[0].body, c.toast->second);
        } else {
            EXPECT_TRUE(toasts.empty());
        }
        // The batch events are consumed by the wake that reports them.
        EXPECT_TRUE(f.app.library.batch_events.empty()) << "a report is taken once";
    }
}

TEST(WakeEvents, TheTaskbarHearsOfEachNewProgressOnce) {
    InputFixture f;
    // One queued file gives a progress of 0.0.
    const std::uint64_t id = f.add("a.wav", FileState::queued());
    f.app.library.queue.push_back(id);
    // Collects the taskbar progress values sent since the last call and clears the effects, so
    // each call sees one wake's output.
    const auto progress_effects = [&] {
        std::vector<std::optional<double>> sent;
        for (const Effect& e : f.app.effects)
            if (const auto* p = std::get_if<SetTaskbarProgress>(&e)) sent.push_back(p->progress);
        f.app.effects.clear();
        return sent;
    };
    handle_event(f.app, event::Wake{}, 10.0);
    EXPECT_EQ(progress_effects(), std::vector<std::optional<double>>{0.0});
    handle_event(f.app, event::Wake{}, 11.0);
    // An unchanged progress is not sent again.
    EXPECT_TRUE(progress_effects().empty());
    f.app.library.queue.clear();
    handle_event(f.app, event::Wake{}, 12.0);
    // With the queue empty, an empty progress is sent once to clear the taskbar.
    EXPECT_EQ(progress_effects(), std::vector<std::optional<double>>{std::nullopt});
}

// A notice the list left for the app is shown on the next wake.
TEST(WakeEvents, AListNoticeIsShownAndTheSaveArmed) {
    InputFixture f;
    f.app.library.pending_notice = "No audio files found.";
    f.app.library.dirty = true;
    send_stale_answer(f.app);
    handle_event(f.app, event::Wake{}, 10.0);
    EXPECT_EQ(notice_at(f.app, 14.0), "No audio files found.");
    EXPECT_FALSE(f.app.library.pending_notice);
    // Taking the dirty flag arms a delayed save instead of writing at once; here the save is due
    // at 11.0, one second after the wake at 10.0.
    EXPECT_FALSE(f.app.library.dirty);
    EXPECT_EQ(f.app.library_save_at, 11.0);
}

TEST(WakeEvents, NoOutputDeviceIsSaidOnceAndPlayDoesNotPretend) {
    InputFixture f;
    const std::uint64_t id = f.add_analysed("a.wav");
    {
        // The lock is held only inside this block, so it is released before the wake reads the
        // status.
        auto g = f.app.player.shared->lock();
        g->output_status = kestrune::OutputStatus::NoDevice;  // as the audio thread leaves it
    }
    // The wake reads the status from the shared state and turns it into a notice.
    handle_event(f.app, event::Wake{}, 10.0);
    ASSERT_TRUE(f.app.notice);
    EXPECT_EQ(*f.app.notice,
              "No sound output is available, so nothing can play. Connect speakers or headphones and press "
              "Play again.");
    // Cleared so the next wake shows whether the notice is raised a second time.
    f.app.notice.reset();
    handle_event(f.app, event::Wake{}, 11.0);
    EXPECT_FALSE(f.app.notice) << "said once";
    // Play on a loaded file: it stays paused and the notice answers the press.
    const kestrune::LibraryFile& row = *kestrune::find_row(f.app.library, id);
    // Loads a silent buffer for the listed file, so Play has a track to start.
    kestrune::load_decoded_track(f.app.player,
                                 kestrune::DecodedTrack{std::make_shared<const kestrune::SampleBuffer>(9600, 0.0f),
                                                        4800, id, 48000, std::nullopt, {}},
                                 false, 0.0, false);
    kestrune::toggle_play(f.app.player, row);
    handle_event(f.app, event::Wake{}, 12.0);
    // With no output device the player stays paused after toggle_play.
    EXPECT_FALSE(kestrune::is_playing(f.app.player));
    // The press brings back a notice, although the device state alone was already reported.
    EXPECT_TRUE(f.app.notice);
}
