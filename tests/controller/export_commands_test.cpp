/*
 * Checks the text and notices of the readings commands against rows made to order:
 * copy_readings_text for one file or a table, export_csv_text and export_left_out for the CSV,
 * saving to a path or to the download folder, and the plan that Tag Filenames builds. Each test
 * sets the view mode, the table sort and the search field on an AppFixture's App, then reads back
 * what the controller returns or stores. Work that runs off the caller is finished with
 * complete_export_work or complete_tag_work before its notice, dialog or files are checked. Export
 * progress is matched to its run by the ticket taken from the SaveToDownloads effect.
 */
#include "app/export_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/actions.hpp"
#include "app/dialog_flow.hpp"
#include "app/handle_event.hpp"
#include "controller/fixture.hpp"
#include "model/tag_run.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::AppFixture;
using kestrune::testing::kAMinor;
using kestrune::testing::kCMajor;
namespace fs = std::filesystem;

namespace {

// One byte, so the file exists, is not empty, and holds a name on disk.
void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// The data rows of a readings table, each reduced to its first cell (the file name).
std::vector<std::string> first_cells(const std::string& table, char separator) {
    std::vector<std::string> out;
    // Starting at the first CR LF skips the header line.
    std::size_t at = table.find("\r\n");  // past the header
    // The second test stops at the CR LF that ends the text, so a final terminator yields no empty
    // row.
    while (at != std::string::npos && at + 2 < table.size()) {
        const std::size_t start = at + 2;
        at = table.find("\r\n", start);
        // With "h\r\na.wav\tx\r\n": start is 3 and the first tab is at 8, giving "a.wav".
        out.push_back(table.substr(start, table.find(separator, start) - start));
    }
    return out;
}

}  // namespace

TEST(CopyReadings, OneLinePerFile) {
    struct Case {
        const char* why;
        std::optional<MusicalKey> key;
        std::optional<double> bpm;
        double factor;
        bool analysed;
        const char* want;  // nullptr: nothing to copy
    };
    // Every case gets its own fixture, so each row is the only one in its list.
    const Case cases[] = {
        {"key and tempo", kAMinor, 128.0, 1.0, true, "8A \u00B7 A minor \u00B7 128.00 BPM"},
        {"a major key", kCMajor, 90.5, 1.0, true, "8B \u00B7 C major \u00B7 90.50 BPM"},
        {"no tempo: the key part alone", kAMinor, std::nullopt, 1.0, true, "8A \u00B7 A minor"},
        {"no key: the tempo part alone", std::nullopt, 128.0, 1.0, true, "128.00 BPM"},
        {"the tempo at the row's factor", kAMinor, 123.456, 2.0, true, "8A \u00B7 A minor \u00B7 246.91 BPM"},
        {"neither reading", std::nullopt, std::nullopt, 1.0, true, nullptr},
        {"a failed file", kAMinor, 128.0, 1.0, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        const auto id = c.analysed ? f.add("a.wav", kestrune::testing::reading(c.key, c.bpm))
                                   : f.add("a.wav", std::nullopt, FileState::failed(FailureKind::damaged));
        f.app.library.rows[0].tempo_factor = c.factor;
        const std::uint64_t ids[] = {id};
        const auto text = copy_readings_text(f.app, ids);
        if (c.want == nullptr)
            EXPECT_FALSE(text.has_value());
        else
            EXPECT_EQ(text, c.want);
    }
}

TEST(CopyReadings, SeveralFilesAsATabSeparatedTable) {
    AppFixture f;
    const auto a = f.add_analysed("a.wav", kAMinor, 170.0);
    const auto failed = f.add("f.wav", std::nullopt, FileState::failed(FailureKind::damaged));
    const auto b = f.add_analysed("b.wav", kAMinor, 120.0);
    // Picked in the order b, failed, a. The expected text keeps list order, a then b, and drops
    // the failed row.
    const std::uint64_t picked[] = {b, failed, a};
    const auto text = copy_readings_text(f.app, picked);
    ASSERT_TRUE(text.has_value());
    // The inverse of the starts-with test: the text must not begin with the mark.
    EXPECT_NE(text->rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark on the clipboard";
    EXPECT_EQ(first_cells(*text, '\t'), (std::vector<std::string>{"a.wav", "b.wav"}))
        << "analysed rows, list order";

    // A sorted table: the rows as it shows them, as the CSV export writes them; the sidebar list
    // of the one-file view is never sorted.
    const auto c = f.add_analysed("c.wav", kAMinor, 90.0);
    // true sorts ascending here: c (90), b (120), a (170).
    f.app.table_sort = SortOrder{TableColumn::Bpm, true};
    const std::uint64_t three[] = {a, b, c};
    f.app.view_mode = ViewMode::WholeList;
    EXPECT_EQ(first_cells(copy_readings_text(f.app, three).value_or(""), '\t'),
              (std::vector<std::string>{"c.wav", "b.wav", "a.wav"}));
    // substr(3) skips the byte-order mark that the export text starts with.
    EXPECT_EQ(first_cells(export_csv_text(f.app).substr(3), ','), (std::vector<std::string>{"c.wav", "b.wav", "a.wav"}));
    f.app.table_sort = SortOrder{TableColumn::Bpm, false};
    EXPECT_EQ(first_cells(copy_readings_text(f.app, three).value_or(""), '\t'),
              (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
    // In the one-file view the same ascending sort is ignored, and list order comes back.
    f.app.view_mode = ViewMode::OneFile;
    f.app.table_sort = SortOrder{TableColumn::Bpm, true};
    EXPECT_EQ(first_cells(copy_readings_text(f.app, three).value_or(""), '\t'),
              (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
    // A selected row that a search hides since is still copied, after the rows shown.
    f.app.view_mode = ViewMode::WholeList;
    // The search shows only b. The hidden a and c follow in list order, not by tempo: ascending
    // sort would have put c (90) before a (170).
    text_field_set_text(f.app.text_fields[kSearchField], "b");
    EXPECT_EQ(first_cells(copy_readings_text(f.app, three).value_or(""), '\t'),
              (std::vector<std::string>{"b.wav", "a.wav", "c.wav"}));

    // 777 is an id that no row holds. Unknown ids and a failed row together give no text.
    const std::uint64_t none_analysed[] = {failed, 777};
    EXPECT_FALSE(copy_readings_text(f.app, none_analysed).has_value());
}

// The export holds the analysed rows the table shows, as it shows them: its search and its sort.
TEST(ExportCsv, TheAnalysedRowsAsTheTableShowsThem) {
    AppFixture f;
    App& app = f.app;
    f.add_analysed("slow mix.wav", kAMinor, 90.0);
    // A queued row without a reading, which no case exports even when a search shows it.
    f.add("waiting mix.wav");
    f.add_analysed("fast.wav", kAMinor, 170.0);
    f.add_analysed("fast mix.wav", kAMinor, 175.0);
    f.add_analysed("mid mix.wav", kAMinor, 120.0);
    f.add_analysed("other.wav", kAMinor, 100.0);

    struct Case {
        const char* why;
        const char* search;
        std::optional<SortOrder> sort;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"list order", "", std::nullopt, {"slow mix.wav", "fast.wav", "fast mix.wav", "mid mix.wav", "other.wav"}},
        {"tempo, descending", "", SortOrder{TableColumn::Bpm, false},
         {"fast mix.wav", "fast.wav", "mid mix.wav", "other.wav", "slow mix.wav"}},
        {"a search shows three of them", "mix", std::nullopt, {"slow mix.wav", "fast mix.wav", "mid mix.wav"}},
        {"searched and sorted by name", "mix", SortOrder{TableColumn::Name, true},
         {"fast mix.wav", "mid mix.wav", "slow mix.wav"}},
        {"searched and sorted by tempo, ascending", "mix", SortOrder{TableColumn::Bpm, true},
         {"slow mix.wav", "mid mix.wav", "fast mix.wav"}},
        {"a search that shows no analysed row", "waiting", std::nullopt, {}},
    };
    // Both views expect the same rows: unlike copying, the export follows the table's search and
    // sort in the one-file view too.
    for (const ViewMode view : {ViewMode::OneFile, ViewMode::WholeList}) {
        app.view_mode = view;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.why) + (view == ViewMode::OneFile ? ", one-file view" : ", table"));
            // Each case sets both the search and the sort, so nothing carries over from the
            // previous case.
            text_field_set_text(app.text_fields[kSearchField], c.search);
            app.table_sort = c.sort;
            const std::string csv = export_csv_text(app);
            ASSERT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u) << "the file starts with the byte-order mark";
            EXPECT_EQ(first_cells(csv.substr(3), ','), c.want);
        }
    }
    // Its notice counts what the table shows and the export leaves out.
    text_field_set_text(app.text_fields[kSearchField], "mix");
    // "mix" shows four rows, and the queued "waiting mix.wav" is the one left out.
    EXPECT_EQ(export_left_out(app), ", without 1 file still being analysed");
    text_field_set_text(app.text_fields[kSearchField], "fast");
    // "fast" shows only analysed rows, so nothing is left out and the text is empty.
    EXPECT_EQ(export_left_out(app), "");
}

TEST(ExportCsv, SaveToAChosenPath) {
    AppFixture f;
    App& app = f.app;
    f.add_analysed("a.wav");
    const fs::path target = f.dir / "out" / "mine.csv";
    fs::create_directories(target.parent_path());
    // Existing content must be replaced: the file is then compared byte for byte with the export
    // text, mark included.
    std::ofstream(target) << "old";
    save_export_to_path(app, target);
    complete_export_work(app);
    std::ifstream in(target, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written, export_csv_text(app));
    EXPECT_EQ(app.notice, "Exported mine.csv.");

    // The first save is not completed on its own. A single complete_export_work below finishes
    // both failing saves.
    save_export_to_path(app, f.dir / "no-such-folder-file" / "x.csv");
    // A regular file where the folder would be, so no path under it can be written.
    touch(f.dir / "blocker");
    save_export_to_path(app, f.dir / "blocker" / "x.csv");
    complete_export_work(app);
    ASSERT_TRUE(app.notice.has_value());
    // Only the start of the notice is compared.
    EXPECT_EQ(app.notice->rfind("Couldn\u2019t save the export: ", 0), 0u) << *app.notice;
}

// An export leaves out the rows that have no readings yet or none at all, and its notice says so.
TEST(ExportCsv, NoticesSayWhatIsLeftOutAndWhere) {
    struct Case {
        const char* why;
        std::vector<FileState> others;  // rows beside one analysed row
        const char* want;
    };
    const Case cases[] = {
        {"every row in it", {}, ""},
        {"one waiting", {FileState::queued()}, ", without 1 file still being analysed"},
        {"waiting and analysing", {FileState::queued(), FileState::analysing(), FileState::queued()},
         ", without 3 files still being analysed"},
        {"failed and missing", {FileState::failed(FailureKind::notAudio), FileState::missing()},
         ", without 2 files that have no readings"},
        {"both", {FileState::analysing(), FileState::missing()},
         ", without 1 file still being analysed and 1 that has no readings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        // One analysed row, so each export has something to write.
        f.add_analysed("a.wav");
        for (std::size_t i = 0; i < c.others.size(); ++i) {
            std::string name = std::to_string(i);
            name += ".wav";
            // An empty reading makes add use the given state.
            f.add(name, {}, c.others[i]);
        }
        EXPECT_EQ(export_left_out(f.app), c.want);
        // The case with nothing left out is only checked through export_left_out.
        if (c.others.empty()) continue;
        const fs::path target = f.dir / "mine.csv";
        save_export_to_path(f.app, target);
        complete_export_work(f.app);
        // The left-out text goes between the file name and the final full stop.
        EXPECT_EQ(f.app.notice, "Exported mine.csv" + std::string(c.want) + ".");
    }

    // The download folder by its own name, the home folder as such.
    const fs::path home = "/home/u";
    // A folder under home is named by its own name, Downloads here.
    EXPECT_EQ(downloads_saved_notice(home / "Downloads" / "Kestrune Analysis.csv", "", home),
              "Saved Kestrune Analysis.csv in Downloads.");
    EXPECT_EQ(downloads_saved_notice(home / "T\u00E9l\u00E9chargements" / "Kestrune Analysis 2.csv",
                                     ", without 3 files still being analysed", home),
              "Saved Kestrune Analysis 2.csv in T\u00E9l\u00E9chargements, without 3 files still being analysed.");
    // A home given with a trailing slash still matches, giving "your home folder".
    EXPECT_EQ(downloads_saved_notice(home / "Kestrune Analysis.csv", "", fs::path("/home/u/")),
              "Saved Kestrune Analysis.csv in your home folder.");
    // With no home known, the folder is shown as its path.
    EXPECT_EQ(downloads_saved_notice("/Kestrune Analysis.csv", "", std::nullopt), "Saved Kestrune Analysis.csv in /.");
}

// An export under way says how far it got after its first second: once as the notice, put back
// only while that notice is on screen, and on the launcher until the last export answers.
TEST(ExportCsv, ProgressOfAnExportUnderWay) {
    AppFixture f;
    App& app = f.app;
    f.add_analysed("a.wav");
    // now starts at 10.0, so the first progress at 11.0 comes one second after the start.
    app.now = 10.0;
    perform_action(app, action::ExportCsvToDownloads{});
    ASSERT_EQ(app.effects.size(), 1u);
    const std::uint64_t ticket = std::get<SaveToDownloads>(app.effects[0]).ticket;
    app.effects.clear();

    // 4096 / 16384 = 0.25, the taskbar fraction.
    handle_event(app, event::ExportProgress{ticket, 4096, 16384}, 11.0);
    EXPECT_EQ(app.notice, "Exporting 4096 of 16384 files\u2026");
    EXPECT_EQ(app.effects, (std::vector<Effect>{SetTaskbarProgress{0.25}}));
    app.effects.clear();
    // Another ticket changes neither the notice nor the taskbar: the effects checked below hold
    // only 0.5 and 0.75.
    handle_event(app, event::ExportProgress{ticket + 1, 8192, 16384}, 11.1);
    EXPECT_EQ(app.notice, "Exporting 4096 of 16384 files\u2026") << "another export's progress";
    handle_event(app, event::ExportProgress{ticket, 8192, 16384}, 11.2);
    EXPECT_EQ(app.notice, "Exporting 8192 of 16384 files\u2026");
    show_notice(app, "Readings copied.");
    // 12288 / 16384 = 0.75 still reaches the taskbar, although the newer notice stays.
    handle_event(app, event::ExportProgress{ticket, 12288, 16384}, 11.3);
    EXPECT_EQ(app.notice, "Readings copied.") << "a later notice stays";
    EXPECT_EQ(app.effects, (std::vector<Effect>{SetTaskbarProgress{0.5}, SetTaskbarProgress{0.75}}));
    app.effects.clear();

    handle_event(app, event::DownloadsSaved{"/home/u/Downloads/Kestrune Analysis.csv", "", {}, {}}, 12.0);
    EXPECT_EQ(app.notice, "Saved Kestrune Analysis.csv in Downloads.");
    // std::nullopt clears the taskbar progress once the last running export has answered.
    EXPECT_EQ(app.effects, (std::vector<Effect>{SetTaskbarProgress{std::nullopt}}));
    EXPECT_EQ(app.exports.running, 0u);
    app.effects.clear();
    // Progress that arrives after the answer is dropped entirely, so no effect is queued.
    handle_event(app, event::ExportProgress{ticket, 16000, 16384}, 12.1);
    EXPECT_EQ(app.notice, "Saved Kestrune Analysis.csv in Downloads.")
        << "a late progress of an answered export";
    EXPECT_TRUE(app.effects.empty());
}

// The plan of Tag Filenames against real files in one folder.
TEST(TagPlan, StatusesOfOneFolder) {
    AppFixture f;
    App& app = f.app;
    const auto m = [&](const char* name) { return f.music / name; };
    // Files without rows, such as "old", "older", "FREE [8A 128]" and "clash [8A 128]", only take
    // up names on disk.
    for (const char* n :
         {"song.wav", "done [8A 128].wav", "old [1A 100].wav", "older [2A 90].wav", "bare.wav", "Mix.wav",
          "mix.wav", "free.wav", "FREE [8A 128].wav", "twin [8A 128.00].wav", "twin [Am 128].wav"})
        touch(m(n));
    // The name that "clash.wav" would take already exists, so that row plans as NameTaken.
    touch(m("clash [8A 128].wav"));
    touch(m("clash.wav"));
    // "old" and "older" keep their stems, so two groups replaced give two names; the collision is
    // made by two stems that tag to the same name below.
    f.add_analysed("song.wav");
    f.add_analysed("done [8A 128].wav");
    // No key and no tempo, so there is nothing to write: NothingToAdd.
    f.add_analysed("bare.wav", std::nullopt, std::nullopt);
    // A queued row, counted neither in the plan nor in target_count.
    f.add("waiting.wav");
    f.add_analysed("Mix.wav");
    f.add_analysed("mix.wav");
    f.add_analysed("free.wav");
    f.add_analysed("clash.wav");
    f.add_analysed("twin [8A 128.00].wav");  // two old tags of this reading's
    f.add_analysed("twin [Am 128].wav");
    app.library.selection = {f.ids()[0]};  // one selected file: the whole list is planned

    // A rename says what it writes, for its row to record.
    const WrittenTag tag = WrittenTag::of("8A 128", TagPlace::after).with_extension_after(true);
    const std::vector<TagPlanRow> want = {
        {m("song.wav"), m("song [8A 128].wav"), TagPlanStatus::Rename, {}, tag},
        {m("done [8A 128].wav"), m("done [8A 128].wav"), TagPlanStatus::AlreadyTagged},
        {m("bare.wav"), m("bare.wav"), TagPlanStatus::NothingToAdd},
        {m("Mix.wav"), m("Mix [8A 128].wav"), TagPlanStatus::Rename, {}, tag},
        {m("mix.wav"), m("mix [8A 128].wav"), TagPlanStatus::Rename, {}, tag},  // names compare exactly
        {m("free.wav"),
         m("free [8A 128].wav"),
         TagPlanStatus::Rename,
         {},
         tag},  // beside "FREE [8A 128].wav"
        {m("clash.wav"), m("clash [8A 128].wav"), TagPlanStatus::NameTaken},
        {m("twin [8A 128.00].wav"), m("twin [8A 128].wav"), TagPlanStatus::Rename, {}, tag},
        {m("twin [Am 128].wav"), m("twin [8A 128].wav"), TagPlanStatus::NameTaken},  // planned just before
    };
    open_tag_filenames_dialog(app);
    complete_tag_work(app);
    ASSERT_TRUE(app.dialog.has_value());
    const auto* dialog = std::get_if<TagFilenamesDialog>(&*app.dialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->plan, want);
    // Of the ten rows, every one but "waiting.wav" is analysed: 9 targets.
    EXPECT_EQ(dialog->target_count, 9u) << "the analysed rows of the whole list";
    EXPECT_FALSE(dialog->message.has_value());
}

TEST(TagPlan, TwoOrMoreSelectedFilesAreTheTargets) {
    AppFixture f;
    App& app = f.app;
    f.add_analysed("a.wav");
    const auto b = f.add_analysed("b.wav");
    const auto c = f.add_analysed("c.wav");
    const auto waiting = f.add("d.wav");
    // The selection order c, b is not kept: the plan lists b then c, and the queued d is dropped.
    app.library.selection = {c, b, waiting};
    // Set so that opening the dialog can be seen to erase this scroll state.
    app.scroll[4].offset = 300;
    // Another dialog is open, and Tag Filenames replaces it.
    app.dialog = AboutDialog{};
    open_tag_filenames_dialog(app);
    complete_tag_work(app);
    const auto& dialog = std::get<TagFilenamesDialog>(*app.dialog);
    ASSERT_EQ(dialog.plan.size(), 2u);
    EXPECT_EQ(dialog.plan[0].current, f.music / "b.wav");
    EXPECT_EQ(dialog.plan[1].current, f.music / "c.wav");
    EXPECT_EQ(dialog.target_count, 2u);
    EXPECT_EQ(app.scroll.count(4), 0u) << "the preview list opens at its top";
}

TEST(TagPlan, OptionsFromTheSettings) {
    struct Case {
        TagPrefs prefs;
        TagOptions want;
    };
    // From these cases, the first three flags pick camelot, key and bpm, in that order. The fourth
    // flag gives 0 when true and 1 when false, and the fifth becomes the last field.
    const Case cases[] = {
        {{true, false, true, false, false}, {{TagWord::camelot, TagWord::bpm}, 1, false}},
        {{false, true, false, true, true}, {{TagWord::key}, 0, true}},
        {{true, true, true, false, false}, {{TagWord::camelot, TagWord::key, TagWord::bpm}, 1, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(flags_to_indices(c.prefs), c.want);
}

// Tag Filenames on rows whose tempo the user halved or doubled: the run writes the tempo as the row
// shows it, and takes away its own old tag of that file written at any factor, as the row recorded
// it; without a record only a whole tag at the row's factor goes.
TEST(TagFilenames, OldTagsAtEveryFactorAreKnownAndOthersStay) {
    AppFixture f;
    struct Case {
        const char* why;
        const char* name;
        double factor;
        const char* recorded;  // the words the row recorded after the title, if any
        const char* want;
    };
    // The file reads A minor at 60.01 BPM: 120.02 doubled, 30.01 halved (30.005, half away).
    const Case cases[] = {
        {"written doubled, tagged doubled", "a [8A 120].wav", 2.0, nullptr, "a [8A 120].wav"},
        {"written as analysed, tagged doubled", "b [8A 60.01].wav", 2.0, "8A 60.01", "b [8A 120].wav"},
        {"written halved, tagged doubled", "c [8A 30.01].wav", 2.0, "8A 30.01", "c [8A 120].wav"},
        {"written doubled, tagged as analysed", "d [8A Am 120.02].wav", 1.0, "8A Am 120.02", "d [8A 60].wav"},
        {"written doubled, tagged halved", "e [120] [8A 120.02].wav", 0.5, "8A 120.02",
         "e [120] [8A 30].wav"},
        {"at another factor without a record it stays", "b2 [8A 60.01].wav", 2.0, nullptr,
         "b2 [8A 60.01] [8A 120].wav"},
        {"a tempo this file never read stays", "f [8A 121].wav", 2.0, nullptr, "f [8A 121] [8A 120].wav"},
        {"nor this one", "g [8A 61].wav", 1.0, nullptr, "g [8A 61] [8A 60].wav"},
        {"a track number that is no tempo of the file's", "119 - h.wav", 2.0, nullptr,
         "119 - h [8A 120].wav"},
    };
    for (const Case& c : cases) {
        // Every row reads A minor at 60.01. Each gets its case's factor, and a recorded tag when
        // the case has one.
        f.add_analysed(c.name, kAMinor, 60.01);
        f.app.library.rows.back().tempo_factor = c.factor;
        if (c.recorded) f.app.library.rows.back().tag = WrittenTag::of(c.recorded, TagPlace::after);
    }
    // One target per case, in list order, so plan[i] matches cases[i].
    const std::vector<TagTarget> targets = tag_targets(f.app);
    ASSERT_EQ(targets.size(), std::size(cases));
    const TagOptions cam_bpm_after{{TagWord::camelot, TagWord::bpm}, 1, false};
    // The plan is computed from the targets alone, with no dialog and no renames. The new tag
    // writes the tempo whole: 120.02 gives 120, 60.01 gives 60, 30.005 gives 30.
    const std::vector<TagPlanRow> plan = plan_tag_renames(targets, cam_bpm_after);
    ASSERT_EQ(plan.size(), std::size(cases));
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(cases[i].why);
        EXPECT_EQ(plan[i].renamed.filename().string(), cases[i].want);
    }
}
