// Tag Filenames' file work: what the plan says of each file and why, the run's checks right before
// each rename, the dialog waiting for both, and the journal of a run cut short.
#include "model/tag_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/actions.hpp"
#include "app/dialog_flow.hpp"
#include "app/export_commands.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "app/removal.hpp"
#include "app/renames/journal_recovery.hpp"
#include "app/renames/undo_redo.hpp"
#include "controller/fixture.hpp"
#include "model/library_messages.hpp"
#include "model/relink.hpp"
#include "model/saved_list.hpp"
#include "model/tag_journal_check.hpp"
#include "model/tag_run.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"

using namespace kestrune;
using namespace kestrune::app;
using namespace kestrune::testing;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const TagOptions kCamBpmAfter{{TagWord::camelot, TagWord::bpm}, 1, false};

TagTarget target(const fs::path& path, std::optional<FileStamp> made_of = std::nullopt) {
    TagTarget t;
    t.path = path;
    t.key = kAMinor;
    t.bpm = 128;
    t.made_of = std::move(made_of);
    return t;
}

// The stamp a file had when it was read, before it is replaced.
FileStamp stamp_now(const fs::path& path) { return *file_stamp(path); }

void replace_with_text(const fs::path& path) {
    // Another size and a later time: the cache would name another entry for it.
    fs::remove(path);
    write(path, "not audio!\n\n");
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
}

}  // namespace

// Each file the plan does not rename says why; the user's own numbers stay in the names.
TEST(TagRun, ThePlanSaysWhyAFileIsNotRenamed) {
    TempDir dir{"kestrune-tag-plan"};
    const fs::path m = dir / "music";
    const std::string audio(1000, 'a');
    for (const char* name : {"01 - Intro.wav", "Song [320].wav", "replaced.wav", "real.wav", "dir/twice.wav"})
        write(m / name, audio);
    const FileStamp read_then = stamp_now(m / "replaced.wav");
    replace_with_text(m / "replaced.wav");
    fs::create_symlink("real.wav", m / "link.wav");
    fs::create_directory_symlink("dir", m / "dir-link");
    const std::string long_title(245, 'x');
    write(m / (long_title + ".wav"), audio);

    struct Case {
        const char* why;
        TagTarget target;
        TagPlanRow want;
    };
    const WrittenTag tag = WrittenTag::of("8A 128", TagPlace::after).with_extension_after(true);
    const Case cases[] = {
        {"a track number is the user's",
         target(m / "01 - Intro.wav", stamp_now(m / "01 - Intro.wav")),
         {m / "01 - Intro.wav", m / "01 - Intro [8A 128].wav", TagPlanStatus::Rename, {}, tag}},
        {"a bit rate is the user's",
         target(m / "Song [320].wav"),
         {m / "Song [320].wav", m / "Song [320] [8A 128].wav", TagPlanStatus::Rename, {}, tag}},
        {"replaced since it was analysed",
         target(m / "replaced.wav", read_then),
         {m / "replaced.wav", m / "replaced [8A 128].wav", TagPlanStatus::CantRename, kTagChangedReason}},
        {"gone",
         target(m / "gone.wav"),
         {m / "gone.wav", m / "gone [8A 128].wav", TagPlanStatus::CantRename, kTagGoneReason}},
        {"a link is renamed by its own name",
         target(m / "link.wav"),
         {m / "link.wav", m / "link [8A 128].wav", TagPlanStatus::Rename, {}, tag}},
        {"its target keeps its name, so the link keeps pointing at it",
         target(m / "real.wav"),
         {m / "real.wav", m / "real [8A 128].wav", TagPlanStatus::CantRename, kTagLinkedReason}},
        {"the same file through a linked folder",
         target(m / "dir-link/twice.wav"),
         {m / "dir-link/twice.wav", m / "dir-link/twice [8A 128].wav", TagPlanStatus::Rename, {}, tag}},
        {"is renamed once",
         target(m / "dir/twice.wav"),
         {m / "dir/twice.wav", m / "dir/twice [8A 128].wav", TagPlanStatus::CantRename, kTagTwiceReason}},
        {"a name too long for the folder is no taken name",
         target(m / (long_title + ".wav")),
         {m / (long_title + ".wav"), m / (long_title + " [8A 128].wav"), TagPlanStatus::CantRename,
          kTagTooLongReason}},
    };
    std::vector<TagTarget> targets;
    for (const Case& c : cases) targets.push_back(c.target);
    const std::vector<TagPlanRow> plan = plan_tag_renames(targets, kCamBpmAfter);
    ASSERT_EQ(plan.size(), std::size(cases));
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(cases[i].why);
        EXPECT_EQ(plan[i], cases[i].want);
    }
}

// Right before its rename each file is checked again; what failed says why, and nothing is lost.
TEST(TagRun, TheRunChecksEachFileAndSaysWhy) {
    TempDir dir{"kestrune-tag-run"};
    const fs::path m = dir / "music", cache = dir / "cache", journal = dir / "data" / kTagJournalName;
    const std::string audio(1000, 'a');
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) write(m / name, audio);
    fs::create_directories(cache);
    const FileStamp a_read = stamp_now(m / "a.wav");
    const TempoRange range{60.0, 200.0};
    write(cache / cache_entry_name(a_read, range), "{readings of a}");

    std::vector<TagRunRow> plan = {
        {{m / "a.wav", m / "a [8A 128].wav", TagPlanStatus::Rename}, a_read},
        {{m / "b.wav", m / "b [8A 128].wav", TagPlanStatus::Rename}, stamp_now(m / "b.wav")},
        {{m / "c.wav", m / "c [8A 128].wav", TagPlanStatus::Rename}, stamp_now(m / "c.wav")},
        {{m / "d.wav", m / (std::string(300, 'd') + ".wav"), TagPlanStatus::Rename}, std::nullopt},
        {{m / "e.wav", m / "e.wav", TagPlanStatus::AlreadyTagged}, std::nullopt},
    };
    write(m / "d.wav", audio);
    replace_with_text(m / "b.wav");            // changed after the plan was made
    write(m / "c [8A 128].wav", "someone's");  // its name taken after the plan was made

    const TagRunOutcome out = run_tag_plan(plan, TagCache{cache, range}, journal);
    ASSERT_EQ(out.renamed.size(), 1u);
    EXPECT_EQ(out.renamed[0].before, m / "a.wav");
    EXPECT_EQ(out.renamed[0].after, m / "a [8A 128].wav");
    EXPECT_EQ(out.renamed[0].file, renamed_file_id(m / "a [8A 128].wav"));
    EXPECT_EQ(out.failed, 3u);
    const std::vector<TagPlanRow> want = {
        {m / "a [8A 128].wav", m / "a [8A 128].wav", TagPlanStatus::AlreadyTagged},
        {m / "b.wav", m / "b [8A 128].wav", TagPlanStatus::CantRename, kTagChangedReason},
        {m / "c.wav", m / "c [8A 128].wav", TagPlanStatus::NameTaken},
        {m / "d.wav", m / (std::string(300, 'd') + ".wav"), TagPlanStatus::CantRename, kTagTooLongReason},
        {m / "e.wav", m / "e.wav", TagPlanStatus::AlreadyTagged},
    };
    EXPECT_EQ(out.rows, want);
    EXPECT_EQ(read(m / "c [8A 128].wav"), "someone's");
    EXPECT_EQ(read(m / "b.wav"), "not audio!\n\n");
    EXPECT_EQ(read(cache / cache_entry_name(stamp_now(m / "a [8A 128].wav"), range)), "{readings of a}")
        << "the readings stay cached under the new name";
    // The journal stays for the window to let go once the saved list records the renamed row: of the
    // renames planned, it keeps the one done.
    const TagJournalRead kept = read_tag_journal(journal);
    ASSERT_EQ(kept.kind, TagJournalRead::Kind::read);
    EXPECT_EQ(kept.journal.renames, out.renamed);
    EXPECT_EQ(tag_rename_failure_reason(std::make_error_code(std::errc::read_only_file_system)),
              "Couldn\u2019t rename it: Read-only file system.");
}

// The dialog waits for its plan and its renames, which come back as events: it renames nothing
// meanwhile, a stale plan is dropped, and a run answered after the dialog closed still moves the
// rows and makes its undo step.
TEST(TagRun, TheDialogWaitsForItsFileWork) {
    AppFixture f;
    App& app = f.app;
    for (const char* name : {"a.wav", "b.wav"}) write(f.music / name, "x");
    f.add_analysed("a.wav");
    f.add_analysed("b.wav");
    app.library.selection = {f.ids()[0]};

    open_tag_filenames_dialog(app);
    auto dialog = [&] { return std::get<TagFilenamesDialog>(*app.dialog); };
    EXPECT_EQ(dialog().work, TagFilenamesDialog::Work::planning);
    EXPECT_TRUE(dialog().plan.empty());
    EXPECT_EQ(dialog().target_count, 2u);
    ASSERT_EQ(app.effects.size(), 1u);
    const auto first = std::get<PlanTagRenames>(app.effects[0]);
    EXPECT_EQ(first.targets.size(), 2u);
    app.effects.clear();

    app.prefs.tag.bpm = false;  // as the dialog's check box does
    build_tag_preview(app);
    ASSERT_FALSE(app.effects.empty());
    const auto second = std::get<PlanTagRenames>(app.effects.back());
    app.effects.clear();
    tag_plan_made(app, {first.ticket, plan_tag_renames(first.targets, first.options)});
    EXPECT_TRUE(dialog().plan.empty()) << "the stale plan is dropped";
    tag_plan_made(app, {second.ticket, plan_tag_renames(second.targets, second.options)});
    ASSERT_EQ(dialog().plan.size(), 2u);
    EXPECT_EQ(dialog().plan[0].renamed.filename(), "a [8A].wav");
    EXPECT_EQ(dialog().work, TagFilenamesDialog::Work::none);

    confirm_dialog(app);
    EXPECT_EQ(dialog().work, TagFilenamesDialog::Work::renaming);
    ASSERT_EQ(app.effects.size(), 1u);
    RunTagRenames run = std::get<RunTagRenames>(app.effects[0]);
    app.effects.clear();
    confirm_dialog(app);
    build_tag_preview(app);
    EXPECT_TRUE(std::none_of(app.effects.begin(), app.effects.end(), [](const Effect& e) {
        return std::holds_alternative<RunTagRenames>(e) || std::holds_alternative<PlanTagRenames>(e);
    })) << "nothing more starts while the renames run";
    EXPECT_TRUE(fs::exists(f.music / "a.wav")) << "nothing is renamed on the UI thread";

    close_dialog(app);
    tag_renames_done(app, {run.ticket, run_tag_plan(std::move(run.plan), run.cache, run.journal)});
    EXPECT_EQ(app.library.rows[0].path, f.music / "a [8A].wav");
    EXPECT_EQ(app.library.rows[1].path, f.music / "b [8A].wav");
    EXPECT_EQ(app.notice, "Renamed 2 files. Ctrl+Z undoes it.");
    ASSERT_EQ(app.undo.size(), 1u);
    undo(app);
    EXPECT_TRUE(fs::exists(f.music / "a [8A].wav")) << "nor is an undo";
    ASSERT_EQ(app.effects.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<MoveTagRenames>(app.effects[0]));
    complete_tag_work(app);
    EXPECT_EQ(app.library.rows[0].path, f.music / "a.wav");
    EXPECT_TRUE(fs::exists(f.music / "a.wav"));
}

namespace {

// A list longer than the UI thread takes in one step: a.wav first, b.wav last (both on disk), and
// rows between whose files are gone. Every row is selected.
void long_list(AppFixture& f) {
    write(f.music / "a.wav", "a");
    write(f.music / "b.wav", "b");
    f.add_analysed("a.wav");
    for (std::size_t i = 0; i < kTagTargetsPerStep + 10; ++i) f.add_analysed("gone " + std::to_string(i) + ".wav");
    f.add_analysed("b.wav");
    const std::vector<std::uint64_t> ids = f.ids();
    f.app.library.selection = {ids.begin(), ids.end()};
}

const TagFilenamesDialog& tagging(const App& app) { return std::get<TagFilenamesDialog>(*app.dialog); }

bool plan_asked(const App& app) {
    return std::any_of(app.effects.begin(), app.effects.end(),
                       [](const Effect& e) { return std::holds_alternative<PlanTagRenames>(e); });
}

}  // namespace

// The targets of a long list are taken a step at a time between frames, and the plan made of them
// away from the UI thread is the plan of the list as it is: every row, in order, counted once.
TEST(TagRun, ALongListIsTakenInStepsAndPlannedWhole) {
    AppFixture f;
    App& app = f.app;
    long_list(f);
    const std::size_t rows = app.library.rows.size();

    open_tag_filenames_dialog(app);
    EXPECT_EQ(tagging(app).work, TagFilenamesDialog::Work::planning);
    ASSERT_TRUE(tagging(app).gathering) << "one step does not take the whole list";
    EXPECT_TRUE(tagging(app).counting) << "the sentence waits for the count";
    EXPECT_FALSE(plan_asked(app));
    EXPECT_FALSE(take_tag_targets_step(app)) << "the second step takes the rest";
    ASSERT_TRUE(plan_asked(app));
    EXPECT_FALSE(tagging(app).counting);
    EXPECT_EQ(tagging(app).target_count, rows);

    const std::uint64_t ticket = tagging(app).ticket;
    tag_plan_progress(app, {ticket - 1, 5, 10});
    EXPECT_FALSE(tagging(app).progress) << "an older request's progress is not this plan's";
    tag_plan_progress(app, {ticket, 5, 10});
    EXPECT_EQ(tagging(app).progress, 0.5f);

    complete_tag_work(app);
    const std::vector<TagPlanRow> want = tag_plan(app);
    ASSERT_EQ(tagging(app).work, TagFilenamesDialog::Work::none);
    EXPECT_EQ(tagging(app).plan, want);
    ASSERT_EQ(want.size(), rows);
    EXPECT_EQ(want.front().renamed, f.music / "a [8A 128].wav");
    EXPECT_EQ(want.back().renamed, f.music / "b [8A 128].wav");
    EXPECT_EQ(tagging(app).counts, (TagPlanCounts{2, 0}));
    EXPECT_FALSE(tagging(app).progress);
}

// Names that change while the plan is made (a file renamed, rows removed) are never planned by
// their old names: the targets are taken again, or the plan made over them is dropped and made
// again. A change of the options meanwhile is planned too.
TEST(TagRun, AChangeWhileThePlanIsMadeIsPlannedAndNoStaleNameIs) {
    enum class When { taking, planning };
    struct Case {
        const char* why;
        When when;
        void (*change)(App& app, const fs::path& music);
        std::size_t rows_planned;  // beyond the rows between a and b
        const char* a_now;         // a's name in the plan; empty: a's row is not in it
        const char* a_tagged;
    };
    const auto rename_a = [](App& app, const fs::path& music) {
        ASSERT_FALSE(rename_file_and_rows(app.library, music / "a.wav", music / "a2.wav"));
    };
    const auto remove_a = [](App& app, const fs::path&) {
        remove_rows_undoable(app, {app.library.rows.front().id}, "Remove from List");
    };
    const auto no_bpm = [](App& app, const fs::path&) {
        app.prefs.tag.bpm = false;
        build_tag_preview(app);
    };
    const Case cases[] = {
        {"a taken target renamed before the rest are taken", When::taking, rename_a, 2, "a2.wav",
         "a2 [8A 128].wav"},
        {"a target renamed after the plan was asked for", When::planning, rename_a, 2, "a2.wav",
         "a2 [8A 128].wav"},
        {"a taken target's row removed", When::taking, remove_a, 1, "", ""},
        {"a row removed while the plan is made", When::planning, remove_a, 1, "", ""},
        {"the options changed while the plan is made", When::planning, no_bpm, 2, "a.wav", "a [8A].wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        App& app = f.app;
        long_list(f);
        open_tag_filenames_dialog(app);
        ASSERT_TRUE(tagging(app).gathering);
        if (c.when == When::planning) {
            take_all_tag_targets(app);
            ASSERT_TRUE(plan_asked(app));
        }
        c.change(app, f.music);
        complete_tag_work(app);

        const TagFilenamesDialog& d = tagging(app);
        ASSERT_EQ(d.work, TagFilenamesDialog::Work::none) << "a plan is shown, not lost";
        EXPECT_EQ(d.plan, tag_plan(app)) << "the plan of the list as it is now";
        EXPECT_EQ(d.plan.size(), kTagTargetsPerStep + 10 + c.rows_planned);
        EXPECT_EQ(d.target_count, d.plan.size());
        EXPECT_TRUE(std::none_of(d.plan.begin(), d.plan.end(), [&](const TagPlanRow& r) {
            return r.current == f.music / "a.wav" && std::string(c.a_now) != "a.wav";
        })) << "no row by a name the file no longer has";
        if (*c.a_now != '\0') {
            EXPECT_EQ(d.plan.front().current, f.music / c.a_now);
            EXPECT_EQ(d.plan.front().renamed, f.music / c.a_tagged);
            EXPECT_EQ(d.plan.front().status, TagPlanStatus::Rename);
        } else {
            EXPECT_NE(d.plan.front().current, f.music / "a.wav");
        }
    }
}

// A run cut short leaves its journal: the next start says so and its Undo puts the names back.
TEST(TagRun, AnInterruptedRunIsToldAtTheNextStart) {
    AppFixture f;
    const std::string audio(1000, 'a');
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) write(f.music / name, audio);
    const auto row = [&](const char* from, const char* to) {
        return TagRunRow{{f.music / from, f.music / to, TagPlanStatus::Rename}, std::nullopt};
    };
    const std::vector<TagRunRow> plan = {row("a.wav", "a [8A 128].wav"), row("b.wav", "b [8A 128].wav"),
                                         row("c.wav", "c [8A 128].wav")};
    const fs::path journal = f.data / kTagJournalName;
    ASSERT_FALSE(write_tag_journal(journal, plan));
    // The run got through two renames before the crash.
    fs::rename(f.music / "a.wav", f.music / "a [8A 128].wav");
    fs::rename(f.music / "b.wav", f.music / "b [8A 128].wav");

    App again = f.make();
    EXPECT_EQ(again.notice, "Tag Filenames was cut short after renaming 2 files. Ctrl+Z undoes it.");
    EXPECT_FALSE(fs::exists(journal));
    ASSERT_EQ(again.undo.size(), 1u);
    undo(again);
    complete_tag_work(again);
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) EXPECT_EQ(read(f.music / name), audio) << name;

    App third = f.make();
    EXPECT_FALSE(third.notice) << "said once";
    EXPECT_TRUE(third.undo.empty());
}

namespace {

// The names in a folder, sorted, each with its bytes.
std::vector<std::pair<std::string, std::string>> folder_files(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.emplace_back(e.path().filename().string(), e.is_regular_file() ? read(e.path()) : "?");
    std::sort(out.begin(), out.end());
    return out;
}

RenameEntry renamed_entry(const fs::path& before, const fs::path& after) {
    return {before, after, *renamed_file_id(fs::exists(after) ? after : before)};
}

}  // namespace

// A journal left behind is taken only where the very file its entry renamed is under one of its
// names, in the folder the entry names: an unrelated file at the new name, or an entry that would
// move a file into another folder, is left alone and said. Ctrl+Z then touches only what the run did.
TEST(TagRun, AJournalIsTakenOnlyForTheVeryFilesItRenamed) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* why;
        void (*set_up)(const fs::path& music, const fs::path& other, std::vector<RenameEntry>& entries);
        const char* notice;
        Files after_undo;  // the music folder once Ctrl+Z is done
        Files other_after;
    };
    const Case cases[] = {
        {"an unrelated file at the new name",
         [](const fs::path& m, const fs::path&, std::vector<RenameEntry>& e) {
             write(m / "olds.wav", "olds");
             e.push_back(renamed_entry(m / "olds.wav", m / "other.wav"));  // the identity of olds.wav
             write(m / "other.wav", "other's");  // made while olds.wav is there: another inode
             fs::remove(m / "olds.wav");
         },
         "Tag Filenames was cut short before it renamed any file. 1 entry of its journal doesn\u2019t match "
         "the "
         "files on disk and was left alone.",
         {{"other.wav", "other's"}},
         {}},
        {"the very file at its new name, beside an unrelated one",
         [](const fs::path& m, const fs::path&, std::vector<RenameEntry>& e) {
             write(m / "a.wav", "a");
             fs::rename(m / "a.wav", m / "a [8A].wav");
             e.push_back(renamed_entry(m / "a.wav", m / "a [8A].wav"));
             write(m / "b.wav", "b");
             e.push_back(renamed_entry(m / "b.wav", m / "b [8A].wav"));
             write(m / "b [8A].wav", "someone else's");
             fs::remove(m / "b.wav");
         },
         "Tag Filenames was cut short after renaming 1 file. Ctrl+Z undoes it. 1 entry of its journal "
         "doesn\u2019t match the files on disk and was left alone.",
         {{"a.wav", "a"}, {"b [8A].wav", "someone else's"}},
         {}},
        {"an entry that names another folder",
         [](const fs::path& m, const fs::path& o, std::vector<RenameEntry>& e) {
             write(m / "other.wav", "other's");
             RenameEntry r = renamed_entry(m / "other.wav", m / "other.wav");
             r.before = o / "olds.wav";  // its file, moved out of its folder
             e.push_back(r);
         },
         "Tag Filenames was cut short before it renamed any file. 1 entry of its journal doesn\u2019t match "
         "the "
         "files on disk and was left alone.",
         {{"other.wav", "other's"}},
         {}},
        {"a file edited in place since it was renamed is still the very file",
         [](const fs::path& m, const fs::path&, std::vector<RenameEntry>& e) {
             write(m / "a.wav", "a");
             fs::rename(m / "a.wav", m / "a [8A].wav");
             e.push_back(renamed_entry(m / "a.wav", m / "a [8A].wav"));
             write(m / "a [8A].wav", "edited since");
         },
         "Tag Filenames renamed 1 file before Kestrune stopped. Ctrl+Z undoes it.",
         {{"a.wav", "edited since"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        const fs::path other = f.dir / "elsewhere";
        fs::create_directories(other);
        std::vector<RenameEntry> entries;
        c.set_up(f.music, other, entries);
        ASSERT_FALSE(write_tag_journal(f.data / kTagJournalName, TagRenameWay::run, entries));

        App again = f.make();
        EXPECT_EQ(again.notice, c.notice);
        EXPECT_FALSE(fs::exists(f.data / kTagJournalName));
        undo(again);
        complete_tag_work(again);
        EXPECT_EQ(folder_files(f.music), c.after_undo);
        EXPECT_EQ(folder_files(other), c.other_after);
    }
}

// A journal that is no regular file, too large or not one of ours is never waited on: it is moved
// aside by its name (never copied, never removed: a folder there is the user's) and said exactly so,
// and nothing is renamed from it. What a kill left in the middle of writing one is swept.
TEST(TagRun, ABrokenJournalIsSetAsideAndSaid) {
    struct Case {
        const char* why;
        void (*make)(const fs::path& journal);
        const char* problem;
        bool folder = false;  // what is moved aside is a folder, kept with what it holds
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& j) { ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0); },
         "It is not a regular file"},
        {"a link to /dev/zero", [](const fs::path& j) { fs::create_symlink("/dev/zero", j); },
         "It is a link"},
        {"an empty folder", [](const fs::path& j) { fs::create_directory(j); }, "It is not a regular file",
         true},
        {"a folder with a file", [](const fs::path& j) { write(j / "mine.txt", "mine"); },
         "It is not a regular file", true},
        {"garbage",
         [](const fs::path& j) {
             write(j, std::string("\x7f"
                                  "ELF\0\0garbage",
                                  12));
         },
         "It is not a renaming journal this version of Kestrune wrote"},
        {"a journal of the build before, which knew no files",
         [](const fs::path& j) { write(j, std::string("kestrune tag renames 1\n/m/a.wav\0/m/b.wav\0", 41)); },
         "It is not a renaming journal this version of Kestrune wrote"},
        {"a cut entry",
         [](const fs::path& j) {
             write(j, std::string("kestrune tag renames 2\nrun\n/m/a.wav\0/m/b.wav\0"
                                  "1 2",
                                  49));
         },
         "It is not a renaming journal this version of Kestrune wrote"},
        {"too large",
         [](const fs::path& j) {
             write(j, "kestrune tag renames 2\nrun\n");
             fs::resize_file(j, std::uintmax_t{200} << 20);  // sparse: a copy would write all of it
         },
         "It is larger than 128 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        const fs::path journal = f.data / kTagJournalName;
        c.make(journal);
        write(f.data / "tag-renames.tmp999999999", "cut");  // no such process
        write(f.data / "tag-renames-undo.tmp999999998-1", "cut");

        App again = f.make();
        ASSERT_TRUE(again.notice.has_value());
        const std::string said = *again.notice;
        const std::string start = "Couldn\u2019t read " + journal.string() + ": ";
        EXPECT_EQ(said.substr(0, start.size()), start) << said;
        EXPECT_NE(said.find(c.problem), std::string::npos) << said;
        const std::string moved_to = "It was moved aside to " + journal.string() + ".bad-";
        EXPECT_NE(said.find(moved_to), std::string::npos) << said;
        EXPECT_EQ(said.find("copy"), std::string::npos) << said;
        EXPECT_TRUE(again.undo.empty()) << "nothing is taken from it";
        struct stat st {};
        EXPECT_NE(::lstat(journal.c_str(), &st), 0) << "it is gone from its name";
        EXPECT_FALSE(fs::exists(f.data / "tag-renames.tmp999999999"));
        EXPECT_FALSE(fs::exists(f.data / "tag-renames-undo.tmp999999998-1"));
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(f.data))
            if (e.path().filename().string().rfind(std::string(kTagJournalName) + ".bad-", 0) == 0)
                kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(said.find(kept[0].string()), std::string::npos) << "the name it was moved to: " << said;
        EXPECT_EQ(fs::is_directory(kept[0]), c.folder);
        if (c.folder && fs::exists(kept[0] / "mine.txt")) {
            EXPECT_EQ(read(kept[0] / "mine.txt"), "mine");
        }
        App third = f.make();
        EXPECT_FALSE(third.notice) << "said once";
    }
}

// An undo or redo of renames cut short is finished by the same key at the next start; the other
// key then takes the whole step back.
TEST(TagRun, AnUndoOrRedoCutShortIsFinishedByTheSameKey) {
    struct Case {
        TagRenameWay way;
        std::size_t moved_before_the_kill;
        const char* notice;
    };
    const Case cases[] = {
        {TagRenameWay::undo, 1,
         "Undo of Tag Filenames was cut short with 1 of 3 files renamed back. Ctrl+Z finishes it."},
        {TagRenameWay::redo, 2,
         "Redo of Tag Filenames was cut short with 2 of 3 files renamed again. Ctrl+Shift+Z finishes it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        AppFixture f;
        const char* names[] = {"a", "b", "c"};
        std::vector<RenameEntry> entries;
        for (const char* n : names) {
            const fs::path before = f.music / (std::string(n) + ".wav");
            const fs::path after = f.music / (std::string(n) + " [8A].wav");
            write(after, n);
            entries.push_back(renamed_entry(before, after));
        }
        const bool undoing = c.way == TagRenameWay::undo;
        if (!undoing)  // a redo starts from the names before
            for (const RenameEntry& e : entries) fs::rename(e.after, e.before);
        ASSERT_FALSE(write_tag_journal(f.data / kTagUndoJournalName, c.way, entries));
        // An undo goes last entry first, a redo first entry first.
        for (std::size_t k = 0; k < c.moved_before_the_kill; ++k) {
            const RenameEntry& e = entries[undoing ? entries.size() - 1 - k : k];
            fs::rename(undoing ? e.after : e.before, undoing ? e.before : e.after);
        }

        App again = f.make();
        EXPECT_EQ(again.notice, c.notice);
        EXPECT_FALSE(fs::exists(f.data / kTagUndoJournalName));
        const auto finish = [&](bool redo_it) {
            redo_it ? redo(again) : undo(again);
            complete_tag_work(again);
        };
        const auto files = [&] { return folder_files(f.music); };
        using Files = std::vector<std::pair<std::string, std::string>>;
        const Files back = {{"a.wav", "a"}, {"b.wav", "b"}, {"c.wav", "c"}};
        const Files tagged = {{"a [8A].wav", "a"}, {"b [8A].wav", "b"}, {"c [8A].wav", "c"}};
        finish(!undoing);
        EXPECT_EQ(files(), undoing ? back : tagged) << "finished";
        EXPECT_FALSE(again.notice && again.notice->rfind("Skipped", 0) == 0) << *again.notice;
        finish(undoing);
        EXPECT_EQ(files(), undoing ? tagged : back) << "and taken back whole";
    }
}

// While an undo's renames are under way, a later Undo or Redo waits for them and is carried out in
// order; the window's thread renames nothing itself.
TEST(TagRun, UndoAndRedoWaitForRenamesUnderWay) {
    AppFixture f;
    App& app = f.app;
    write(f.music / "a.wav", "a");
    f.add_analysed("a.wav");
    const std::uint64_t x = f.add_analysed("x.wav");
    remove_rows_undoable(app, {x}, "Remove from List");
    fs::rename(f.music / "a.wav", f.music / "a [8A].wav");
    app.library.rows[0].path = f.music / "a [8A].wav";
    app.undo.emplace_back(RenamedFiles{{renamed_entry(f.music / "a.wav", f.music / "a [8A].wav")}});

    undo(app);  // the renames: to a thread
    undo(app);  // the removal: waits
    redo(app);  // waits too
    EXPECT_EQ(app.library.rows.size(), 1u) << "the removal waits for the renames before it";
    EXPECT_TRUE(fs::exists(f.music / "a [8A].wav"));
    ASSERT_EQ(app.effects.size(), 1u);
    const MoveTagRenames move = std::get<MoveTagRenames>(app.effects[0]);
    app.effects.clear();
    tag_renames_moved(app, {move.ticket, move_tag_renames(move.renames, move.way, move.cache, move.journal), {}});
    EXPECT_EQ(app.library.rows[0].path, f.music / "a.wav") << "the row follows its file";
    EXPECT_EQ(app.library.rows.size(), 1u) << "undone and redone, in order";
    ASSERT_EQ(app.undo.size(), 1u);
    EXPECT_EQ(undo_record_label(app.undo[0]), "Remove from List");
    ASSERT_EQ(app.redo.size(), 1u);
    EXPECT_EQ(undo_record_label(app.redo[0]), "Tag Filenames");
    EXPECT_FALSE(app.renames_under_way);
    EXPECT_FALSE(fs::exists(f.data / kTagUndoJournalName)) << "an undo that ended leaves no journal";
}

// A run cut short whose folder is not there at the next start (a stick not plugged in) is kept, said
// as such and said again at a later start, never as "doesn't match"; once the folder is back, its
// renames are offered for Ctrl+Z. The window never waits for the look at the journal.
TEST(TagRun, RenamesOnAFolderThatIsAwayAreKeptUntilItIsBack) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* why;
        bool one_here;  // one more entry renamed in the music folder, which is there
        const char* said;
    };
    const Case cases[] = {
        {"all of them away", false,
         "Tag Filenames was cut short. Its 3 renames are on a folder that isn\u2019t there now; its journal "
         "is "
         "kept, and Ctrl+Z is offered once the folder is back."},
        {"one of them here", true,
         "Tag Filenames was cut short after renaming 1 file. Ctrl+Z undoes it. 3 of its renames are on a "
         "folder "
         "that isn\u2019t there now; its journal is kept, and Ctrl+Z is offered once the folder is back."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        const fs::path stick = f.dir / "stick", unplugged = f.dir / "unplugged", folder = stick / "music";
        std::vector<RenameEntry> run, later_run;
        for (const char* n : {"a", "b", "c", "d"}) {
            write(folder / (std::string(n) + " [8A].wav"), n);
            (*n == 'd' ? later_run : run)
                .push_back(renamed_entry(folder / (std::string(n) + ".wav"),
                                         folder / (std::string(n) + " [8A].wav")));
        }
        if (c.one_here) {
            write(f.music / "h [8A].wav", "h");
            run.push_back(renamed_entry(f.music / "h.wav", f.music / "h [8A].wav"));
        }
        ASSERT_FALSE(write_tag_journal(f.data / kTagJournalName, TagRenameWay::run, run));
        fs::rename(stick, unplugged);

        App app = f.make(false);
        EXPECT_FALSE(app.notice) << "nothing is said before the look answers";
        ASSERT_FALSE(app.effects.empty());
        ASSERT_TRUE(std::holds_alternative<CheckTagJournals>(app.effects[0]));
        EXPECT_TRUE(std::get<CheckTagJournals>(app.effects[0]).at_start);
        complete_tag_work(app);
        EXPECT_EQ(app.notice, c.said);
        EXPECT_EQ(app.undo.size(), c.one_here ? 1u : 0u);
        EXPECT_FALSE(fs::exists(f.data / kTagJournalName)) << "a run of this window may write its journal";
        EXPECT_TRUE(fs::exists(f.data / kTagHeldJournalName)) << "the renames away are kept";
        EXPECT_TRUE(app.tag_journal_recheck_at.has_value());

        // A later start, the stick still away, and another run on it cut short meanwhile.
        ASSERT_FALSE(write_tag_journal(f.data / kTagJournalName, TagRenameWay::run, later_run));
        App later = f.make();
        EXPECT_EQ(later.notice,
                  "Tag Filenames was cut short. Its 4 renames are on a folder that isn\u2019t there "
                  "now; its journal is kept, and Ctrl+Z is offered once the folder is back.");
        EXPECT_TRUE(later.undo.empty());
        ASSERT_TRUE(later.tag_journal_recheck_at.has_value());

        // Looked at again while still away: nothing more is said.
        later.now = *later.tag_journal_recheck_at;
        later.notice.reset();
        recheck_tag_journals_when_due(later);
        complete_tag_work(later);
        EXPECT_FALSE(later.notice);
        ASSERT_TRUE(later.tag_journal_recheck_at.has_value());

        // Plugged in again.
        fs::rename(unplugged, stick);
        later.now = *later.tag_journal_recheck_at;
        recheck_tag_journals_when_due(later);
        ASSERT_EQ(later.effects.size(), 1u);
        EXPECT_FALSE(std::get<CheckTagJournals>(later.effects[0]).at_start) << "only the kept journals";
        complete_tag_work(later);
        EXPECT_EQ(later.notice,
                  "A folder of renames cut short is back. Tag Filenames was cut short after "
                  "renaming 4 files. Ctrl+Z undoes it.");
        EXPECT_FALSE(fs::exists(f.data / kTagHeldJournalName)) << "all settled: the journal goes";
        EXPECT_FALSE(later.tag_journal_recheck_at);
        undo(later);
        complete_tag_work(later);
        EXPECT_EQ(folder_files(folder),
                  (Files{{"a.wav", "a"}, {"b.wav", "b"}, {"c.wav", "c"}, {"d.wav", "d"}}));
        App third = f.make();
        EXPECT_FALSE(third.notice) << "said once";
    }
}

// The file a rename moved is its inode: an edit in place or a drive mounted again keeps it. A drive
// that makes inode numbers up at each mount can only go by size and time.
TEST(TagRun, TheVeryFileIsItsInode) {
    const RenamedFileId renamed{1, 10, 100, 1000};
    struct Case {
        const char* why;
        RenamedFileId found;
        bool keeps_identities;
        SameFile want;
    };
    const Case cases[] = {
        {"edited in place", {1, 10, 120, 2000}, true, SameFile::yes},
        {"mounted again under another device number", {2, 10, 100, 1000}, true, SameFile::yes},
        {"mounted again and edited", {2, 10, 120, 2000}, true, SameFile::yes},
        {"another file", {1, 11, 100, 1000}, true, SameFile::no},
        {"a FAT drive plugged in again, the file untouched", {2, 77, 100, 1000}, false, SameFile::yes},
        {"a FAT drive plugged in again, the file edited", {2, 77, 120, 2000}, false, SameFile::unknown},
        {"a FAT drive, the same inode, edited", {1, 10, 120, 2000}, false, SameFile::yes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const IdentityProbe probe = c.keeps_identities ? +[](const fs::path&) { return true; }
                                                       : +[](const fs::path&) { return false; };
        EXPECT_EQ(same_renamed_file(renamed, c.found, "/m", probe), c.want);
    }
    // The birth beside the number: ext4 gives a deleted file's number to the next file made.
    const RenamedFileId born{1, 10, 100, 1000, 5'000, 7};
    struct Birth {
        const char* why;
        RenamedFileId found;
        SameFile want;
    };
    const Birth births[] = {
        {"edited in place: the same birth", {1, 10, 120, 2000, 5'000, 7}, SameFile::yes},
        {"mounted again: the same birth", {2, 10, 100, 1000, 5'000, 7}, SameFile::yes},
        {"a new file under the same number", {1, 10, 100, 1000, 9'000, 7}, SameFile::no},
        {"a new file under the same number, only its generation told", {1, 10, 100, 1000, {}, 8},
         SameFile::no},
        {"the look tells no birth: the number alone", {1, 10, 120, 2000, {}, {}}, SameFile::yes},
    };
    for (const Birth& c : births) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(same_renamed_file(born, c.found, "/m", +[](const fs::path&) { return true; }), c.want);
    }
    EXPECT_EQ(same_renamed_file(renamed, born, "/m", +[](const fs::path&) { return true; }), SameFile::yes)
        << "an entry of an older journal knows no birth";
    const fs::path file = fs::temp_directory_path() / ("kestrune-birth-" + std::to_string(::getpid()));
    write(file, "x");
    const std::optional<RenamedFileId> here = renamed_file_id(file);
    fs::remove(file);
    ASSERT_TRUE(here.has_value());
    EXPECT_TRUE(here->born_ns || here->generation)
        << "the test folder's file system tells a birth time or a generation";

    EXPECT_FALSE(file_system_keeps_identities(0x4d44)) << "FAT";
    EXPECT_FALSE(file_system_keeps_identities(0x2011BAB0)) << "exFAT";
    EXPECT_TRUE(file_system_keeps_identities(0xEF53)) << "ext4";
    EXPECT_TRUE(file_system_keeps_identities(0x65735546)) << "FUSE";
    EXPECT_TRUE(folder_keeps_identities(fs::temp_directory_path()));
}

// On a drive without file identities an undo takes an untouched file by its size and time, and says
// why it left an edited one; on any other drive another inode is another file.
TEST(TagRun, UndoOnADriveWithoutFileIdentitiesSaysSo) {
    AppFixture f;
    const fs::path fat = f.music / "fat", ext = f.music / "ext";
    for (const fs::path& d : {fat, ext})
        for (const char* n : {"kept", "edited"}) write(d / (std::string(n) + " [8A].wav"), n);
    std::vector<RenameEntry> entries;
    for (const fs::path& d : {fat, ext})
        for (const char* n : {"kept", "edited"}) {
            RenameEntry e = renamed_entry(d / (std::string(n) + ".wav"), d / (std::string(n) + " [8A].wav"));
            e.file.inode += 1000;  // the number the drive gave it at the run, before it was plugged in again
            entries.push_back(e);
        }
    for (const fs::path& d : {fat, ext}) {
        std::ofstream(d / "edited [8A].wav", std::ios::app) << " with cue points";
        fs::last_write_time(d / "edited [8A].wav",
                            fs::last_write_time(d / "edited [8A].wav") + std::chrono::seconds(5));
    }
    const IdentityProbe fat_only = [](const fs::path& folder) { return folder.filename() != "fat"; };

    const TagRenamesBack back =
        move_tag_renames(entries, TagRenameWay::undo, TagCache{}, std::nullopt, fat_only);
    const std::vector<std::pair<fs::path, fs::path>> moved = {{fat / "kept [8A].wav", fat / "kept.wav"}};
    EXPECT_EQ(back.moved, moved);
    EXPECT_EQ(back.unkept, 1u);
    EXPECT_EQ(back.changed, 2u);
    show_skipped_renames(f.app, back);
    EXPECT_EQ(f.app.notice,
              "Skipped 3 files: 2 moved, changed or replaced since they were renamed, and 1 on a "
              "drive that doesn\u2019t keep file identities (FAT or exFAT).");

    show_skipped_renames(f.app, TagRenamesBack{{}, {}, 0, 1, 0, 0});
    EXPECT_EQ(
        f.app.notice,
        "Skipped 1 file: its folder is on a drive that doesn\u2019t keep file identities (FAT or exFAT).");
}

// The run renames by the very plan the dialog shows, shared rather than copied: a long plan that
// the closed dialog lets go of on a thread stays whole for the run. The rows follow their files in
// list order, and a renamed row removed meanwhile lets the rows after it follow all the same.
TEST(TagRun, ARunKeepsTheSharedPlanWhenTheDialogClosesAndRowsFollowPastARemovedOne) {
    AppFixture f;
    App& app = f.app;
    write(f.music / "a.wav", "a");
    f.add_analysed("a.wav");
    // Long enough that closing the dialog frees its plan on a thread.
    for (int i = 0; i < 10000; ++i) f.add_analysed("gone " + std::to_string(i) + ".wav");
    for (const char* name : {"b.wav", "c.wav"}) {
        write(f.music / name, name);
        f.add_analysed(name);
    }
    open_tag_filenames_dialog(app);
    complete_tag_work(app);  // the plan
    const SharedTagPlan& shown = tagging(app).plan;
    ASSERT_EQ(shown.size(), 10003u);
    ASSERT_EQ(count_tag_plan(shown).renames, 3u);
    const fs::path a_new = shown.front().renamed, b_new = shown[10001].renamed, c_new = shown.back().renamed;
    const TagPlan* const planned = shown.shared().get();

    confirm_dialog(app);
    ASSERT_EQ(app.effects.size(), 1u);
    RunTagRenames run = std::get<RunTagRenames>(app.effects[0]);
    app.effects.clear();
    EXPECT_EQ(run.plan.get(), planned) << "the plan shown, not a copy";
    remove_rows_undoable(app, {app.library.rows.front().id}, "Remove from List");
    close_dialog(app);
    const TagRunOutcome outcome = run_tag_plan(std::move(run.plan), run.cache, run.journal);
    ASSERT_EQ(outcome.renamed.size(), 3u);
    EXPECT_EQ(outcome.row_paths.size(), 3u);
    EXPECT_TRUE(fs::exists(a_new));
    tag_renames_done(app, {run.ticket, outcome});

    ASSERT_EQ(app.library.rows.size(), 10002u);
    EXPECT_EQ(app.library.rows[10000].path, b_new) << "followed past the removed row";
    EXPECT_EQ(app.library.rows[10001].path, c_new);
    EXPECT_EQ(app.library.rows[10000].tag, outcome.renamed[1].tag);
    EXPECT_EQ(app.notice, "Renamed 3 files. Ctrl+Z undoes it.");
    ASSERT_EQ(app.undo.size(), 2u);
    ASSERT_EQ(std::get<RenamedFiles>(app.undo.back()).renames.size(), 3u);
    EXPECT_EQ(std::get<RenamedFiles>(app.undo.back()).renames[0].after, a_new)
        << "one step, the row gone or not";
}

// Undo pressed while a run is renaming (its dialog closed) waits for the run and takes back that
// run, never the step before it beside it.
TEST(TagRun, UndoDuringARunWaitsAndTakesBackThatRun) {
    AppFixture f;
    App& app = f.app;
    for (const char* name : {"a.wav", "b.wav"}) write(f.music / name, name);
    f.add_analysed("a.wav");
    f.add_analysed("b.wav");
    write(f.music / "c [8A].wav", "c");  // an earlier run's, the step before
    app.undo.emplace_back(RenamedFiles{{renamed_entry(f.music / "c.wav", f.music / "c [8A].wav")}});

    open_tag_filenames_dialog(app);
    complete_tag_work(app);  // the plan
    confirm_dialog(app);
    ASSERT_EQ(app.effects.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<RunTagRenames>(app.effects[0]));
    close_dialog(app);
    undo(app);
    EXPECT_EQ(app.effects.size(), 1u) << "nothing more is renamed while the run is under way";
    EXPECT_EQ(app.undo.size(), 1u);
    EXPECT_TRUE(app.redo.empty());

    complete_tag_work(app);  // the run answers, then the undo that waited goes
    EXPECT_EQ(folder_files(f.music), (std::vector<std::pair<std::string, std::string>>{
                                         {"a.wav", "a.wav"}, {"b.wav", "b.wav"}, {"c [8A].wav", "c"}}));
    ASSERT_EQ(app.undo.size(), 1u);
    EXPECT_EQ(std::get<RenamedFiles>(app.undo[0]).renames[0].after, f.music / "c [8A].wav")
        << "the earlier step";
    ASSERT_EQ(app.redo.size(), 1u);
    EXPECT_EQ(std::get<RenamedFiles>(app.redo[0]).renames.size(), 2u) << "the run, to redo";
    EXPECT_EQ(app.library.rows[0].path, f.music / "a.wav");
    EXPECT_FALSE(app.renames_under_way);
}

namespace {

// A run as the user makes it: the dialog opened, its plan made, confirmed and carried out.
void tag_through_dialog(App& app) {
    open_tag_filenames_dialog(app);
    complete_tag_work(app);
    confirm_dialog(app);
    complete_tag_work(app);
}

// "BPM alone, before the name".
const TagPrefs kTempoBefore{false, false, true, true, false};

}  // namespace

// A run records in each renamed row the tag it wrote, so that a later run at other settings takes
// away exactly that; Undo gives the row back the record it had before, Redo the run's again, and
// every change is saved with the list.
TEST(TagRun, RowsRecordWhatTheRunWroteThroughUndoAndRedo) {
    AppFixture f;
    App& app = f.app;
    write(f.music / "01 - Intro.wav", "x");
    f.add_analysed("01 - Intro.wav", kAMinor, 120.0);
    const auto run = [&] { tag_through_dialog(app); };
    const auto tempo_before = [&] { app.prefs.tag = kTempoBefore; };
    const auto defaults = [&] { app.prefs.tag = TagPrefs{}; };
    const WrittenTag before_120 = WrittenTag::of("120", TagPlace::before).with_extension_after(true);
    const WrittenTag after_8a_120 = WrittenTag::of("8A 120", TagPlace::after).with_extension_after(true);
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* name;
        WrittenTag tag;
    };
    const Step steps[] = {
        {"the tempo before the name", [&] { tempo_before(), run(); }, "120 - 01 - Intro.wav", before_120},
        {"again: nothing to rename", [&] { run(); }, "120 - 01 - Intro.wav", before_120},
        {"then the defaults take exactly what was written", [&] { defaults(), run(); },
         "01 - Intro [8A 120].wav", after_8a_120},
        {"again: nothing to rename", [&] { run(); }, "01 - Intro [8A 120].wav", after_8a_120},
        {"undo", [&] { undo(app), complete_tag_work(app); }, "120 - 01 - Intro.wav", before_120},
        {"undo the first run", [&] { undo(app), complete_tag_work(app); }, "01 - Intro.wav", WrittenTag{}},
        {"redo", [&] { redo(app), complete_tag_work(app); }, "120 - 01 - Intro.wav", before_120},
        {"redo the second run", [&] { redo(app), complete_tag_work(app); }, "01 - Intro [8A 120].wav",
         after_8a_120},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        app.library_save_at.reset();
        app.library.dirty = false;
        const std::size_t undo_before = app.undo.size();
        step.act();
        EXPECT_EQ(app.library.rows[0].path, f.music / step.name);
        EXPECT_TRUE(fs::exists(f.music / step.name));
        EXPECT_EQ(app.library.rows[0].tag, step.tag);
        if (std::string_view(step.what).starts_with("again")) {
            EXPECT_EQ(app.undo.size(), undo_before) << "a run that renames nothing is no step";
        } else {
            EXPECT_TRUE(app.library_save_at.has_value()) << "the record is saved with the list";
        }
    }
}

// Text a run finds already standing where it writes is the user's: the run leaves it and records
// nothing of it, so the next run keeps it; undo and redo give each name its record back.
TEST(TagRun, TheUsersTextWhereARunWritesIsNeverRecorded) {
    AppFixture f;
    App& app = f.app;
    write(f.music / "120 - Intro.wav", "x");
    write(f.music / "Plain.wav", "y");
    f.add_analysed("120 - Intro.wav", kAMinor, 120.0);
    f.add_analysed("Plain.wav", kAMinor, 120.0);
    const auto run = [&] { tag_through_dialog(app); };
    const auto tempo_before = [&] { app.prefs.tag = kTempoBefore; };
    const auto defaults = [&] { app.prefs.tag = TagPrefs{}; };
    const WrittenTag after = WrittenTag::of("8A 120", TagPlace::after).with_extension_after(true);
    const WrittenTag before = WrittenTag::of("120", TagPlace::before).with_extension_after(true);
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* intro;
        WrittenTag intro_tag;
        const char* plain;
        WrittenTag plain_tag;
    };
    const Step steps[] = {
        {"the defaults", [&] { defaults(), run(); }, "120 - Intro [8A 120].wav", after, "Plain [8A 120].wav", after},
        {"the tempo before: the user's number stays and is not recorded", [&] { tempo_before(), run(); },
         "120 - Intro.wav", WrittenTag{}, "120 - Plain.wav", before},
        {"again: the user's number is tagged already", [&] { run(); }, "120 - Intro.wav", WrittenTag{},
         "120 - Plain.wav", before},
        {"the defaults again keep it", [&] { defaults(), run(); }, "120 - Intro [8A 120].wav", after,
         "Plain [8A 120].wav", after},
        {"undo", [&] { undo(app), complete_tag_work(app); }, "120 - Intro.wav", WrittenTag{}, "120 - Plain.wav",
         before},
        {"undo again", [&] { undo(app), complete_tag_work(app); }, "120 - Intro [8A 120].wav", after,
         "Plain [8A 120].wav", after},
        {"redo", [&] { redo(app), complete_tag_work(app); }, "120 - Intro.wav", WrittenTag{}, "120 - Plain.wav",
         before},
        {"the defaults after the redo", [&] { defaults(), run(); }, "120 - Intro [8A 120].wav", after,
         "Plain [8A 120].wav", after},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        ASSERT_EQ(app.library.rows.size(), 2u);
        EXPECT_EQ(app.library.rows[0].path, f.music / step.intro);
        EXPECT_EQ(app.library.rows[0].tag, step.intro_tag);
        EXPECT_TRUE(fs::exists(f.music / step.intro));
        EXPECT_EQ(app.library.rows[1].path, f.music / step.plain);
        EXPECT_EQ(app.library.rows[1].tag, step.plain_tag);
        EXPECT_TRUE(fs::exists(f.music / step.plain));
    }
}

namespace {

// Lets the file work of one kind answer alone, the rest still under way: threads answer in any order.
template <class Work>
void answer_only(App& app) {
    std::vector<Effect> rest, mine;
    for (Effect& e : app.effects) (std::holds_alternative<Work>(e) ? mine : rest).push_back(std::move(e));
    app.effects = std::move(mine);
    complete_tag_work(app);
    for (Effect& e : app.effects) rest.push_back(std::move(e));
    app.effects = std::move(rest);
}

}  // namespace

// Rename confirmed while an undo's, a redo's or an earlier run's renames are under way: the plan on
// show was made from names those renames are changing, so nothing is renamed and the dialog says
// so; once they answer, the plan is made again from the names as they are, and renaming then
// renames by that plan.
TEST(TagRun, RenameDuringAnUndoOrRedoWaitsForItsNames) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::function<void(App&)> under_way;  // leaves renames under way
        Files files_then;                     // once they answered
    };
    const auto run = [](App& app) { tag_through_dialog(app); };
    const Files bare = {{"a.wav", "a"}, {"b.wav", "b"}};
    const Files tagged = {{"a [8A 128].wav", "a"}, {"b [8A 128].wav", "b"}};
    const Case cases[] = {
        {"an undo of the last run", [&](App& app) { run(app), undo(app); }, bare},
        {"a redo of it", [&](App& app) { run(app), undo(app), complete_tag_work(app), redo(app); }, tagged},
        {"a run whose dialog was closed",
         [&](App& app) {
             open_tag_filenames_dialog(app);
             complete_tag_work(app);
             confirm_dialog(app);
             close_dialog(app);
         },
         tagged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppFixture f;
        App& app = f.app;
        for (const char* name : {"a", "b"}) {
            write(f.music / (std::string(name) + ".wav"), name);
            f.add_analysed(std::string(name) + ".wav");
        }
        c.under_way(app);
        ASSERT_TRUE(app.renames_under_way);
        const std::size_t moving = app.effects.size();

        app.prefs.tag = {false, false, true, true, false};  // the tempo alone, before the name
        open_tag_filenames_dialog(app);
        answer_only<PlanTagRenames>(app);
        auto dialog = [&] { return std::get<TagFilenamesDialog>(*app.dialog); };
        ASSERT_EQ(dialog().work, TagFilenamesDialog::Work::none);
        confirm_dialog(app);
        EXPECT_EQ(app.effects.size(), moving) << "nothing more is renamed";
        EXPECT_EQ(dialog().work, TagFilenamesDialog::Work::none);
        EXPECT_EQ(dialog().message,
                  "Files are still being renamed: the list is checked again once that\u2019s done.");

        answer_only<RunTagRenames>(app);  // whichever was under way
        answer_only<MoveTagRenames>(app);
        EXPECT_EQ(folder_files(f.music), c.files_then);
        EXPECT_FALSE(app.renames_under_way);
        ASSERT_TRUE(app.dialog);
        complete_tag_work(app);  // the list checked again
        EXPECT_EQ(dialog().work, TagFilenamesDialog::Work::none);
        EXPECT_EQ(dialog().message, std::nullopt);
        ASSERT_EQ(dialog().plan.size(), 2u);
        EXPECT_EQ(dialog().plan[0].current, app.library.rows[0].path) << "made from the names as they are";
        confirm_dialog(app);
        complete_tag_work(app);
        EXPECT_FALSE(app.dialog);
        EXPECT_EQ(folder_files(f.music), (Files{{"128 - a.wav", "a"}, {"128 - b.wav", "b"}}));
        EXPECT_EQ(app.library.rows[0].path, f.music / "128 - a.wav");
        EXPECT_FALSE(app.renames_under_way);
    }
}

// A journal keeps each file's birth and the tags its names hold; a journal an earlier build wrote
// (version 2, without them) is read as it was written. An undo leaves a file whose birth differs
// from the one renamed, whatever its number.
TEST(TagRun, TheJournalKeepsTheBirthAndTheTags) {
    AppFixture f;
    write(f.music / "a [8A 120].wav", "a");
    RenameEntry e = renamed_entry(f.music / "a [8A].wav", f.music / "a [8A 120].wav");
    e.tag = WrittenTag::of("8A 120", TagPlace::after).with_extension_after(true);
    e.tag_before = WrittenTag::of("8A", TagPlace::after).with_extension_after(false);
    const fs::path journal = f.dir / "j";
    ASSERT_FALSE(write_tag_journal(journal, TagRenameWay::undo, {{e}}));
    TagJournalRead got = read_tag_journal(journal);
    ASSERT_EQ(got.kind, TagJournalRead::Kind::read) << got.problem;
    ASSERT_EQ(got.journal.renames.size(), 1u);
    EXPECT_EQ(got.journal.renames[0], e);
    EXPECT_TRUE(e.file.born_ns || e.file.generation);

    std::string v2 = "kestrune tag renames 2\nrun\n";
    for (const char* field : {"/m/b.wav", "/m/b [8A].wav", "12 34 56 78"}) {
        v2 += field;
        v2 += '\0';
    }
    write(journal, v2);
    got = read_tag_journal(journal);
    ASSERT_EQ(got.kind, TagJournalRead::Kind::read) << got.problem;
    ASSERT_EQ(got.journal.renames.size(), 1u);
    EXPECT_EQ(got.journal.renames[0],
              (RenameEntry{"/m/b.wav", "/m/b [8A].wav", RenamedFileId{12, 34, 56, 78}}));

    RenameEntry reborn = e;
    // The number of the file renamed, given again to another.
    if (reborn.file.born_ns)
        *reborn.file.born_ns += 1;
    else
        reborn.file.generation = *reborn.file.generation + 1;
    const TagRenamesBack back = move_tag_renames({{reborn}}, TagRenameWay::undo, TagCache{}, std::nullopt);
    EXPECT_TRUE(back.moved.empty());
    EXPECT_EQ(back.changed, 1u);
    EXPECT_EQ(read(f.music / "a [8A 120].wav"), "a") << "left under its name";
}

namespace {

// A folder that is not there now, two ways: not plugged in (nothing at its path), or a share that
// stopped answering, for which a link to itself stands in (every look at it fails, but not with
// "no such file").
struct Away {
    const char* why;
    void (*go)(const fs::path& folder);
    void (*back)(const fs::path& folder);
};
const Away kAway[] = {
    {"not plugged in",
     [](const fs::path& d) { fs::rename(d, fs::path(d) += ".unplugged"); },
     [](const fs::path& d) { fs::rename(fs::path(d) += ".unplugged", d); }},
    {"a share that stopped answering",
     [](const fs::path& d) {
         fs::rename(d, fs::path(d) += ".unplugged");
         fs::create_symlink(d.filename(), d);
     },
     [](const fs::path& d) {
         fs::remove(d);
         fs::rename(fs::path(d) += ".unplugged", d);
     }},
};

}  // namespace

// A journal's folder that is not there now keeps its journal, whatever the look at it failed with;
// once back it is offered below the steps the user took meanwhile, which stay as they were. Ctrl+Z
// while the folder is away again says so and leaves the step where it was.
TEST(TagRun, AFolderNotThereNowKeepsItsJournalAndItsStep) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    for (const Away& away : kAway) {
        SCOPED_TRACE(away.why);
        AppFixture f;
        const fs::path folder = f.dir / "share" / "music";
        write(folder / "a [8A].wav", "a");
        const RenameEntry e = renamed_entry(folder / "a.wav", folder / "a [8A].wav");
        ASSERT_FALSE(write_tag_journal(f.data / kTagJournalName, TagRenameWay::run, {{e}}));
        away.go(folder);

        App app = f.make();
        ASSERT_TRUE(app.notice.has_value());
        EXPECT_NE(app.notice->find("on a folder that isn\u2019t there now"), std::string::npos) << *app.notice;
        EXPECT_EQ(app.notice->find("match the files on disk"), std::string::npos) << *app.notice;
        EXPECT_TRUE(fs::exists(f.data / kTagHeldJournalName)) << "kept for when the folder is back";

        // The user's own steps meanwhile: one to undo, one to redo.
        write(f.music / "x.wav", "x");
        write(f.music / "y.wav", "y");
        const std::uint64_t x = append_row(app.library, f.music / "x.wav", FileState::missing(), 1);
        const std::uint64_t y = append_row(app.library, f.music / "y.wav", FileState::missing(), 1);
        remove_rows_undoable(app, {x}, "Remove from List");
        remove_rows_undoable(app, {y}, "Clear List");
        undo(app);
        ASSERT_EQ(app.undo.size(), 1u);
        ASSERT_EQ(app.redo.size(), 1u);

        away.back(folder);
        app.notice.reset();  // the start's, said already
        app.now = *app.tag_journal_recheck_at;
        recheck_tag_journals_when_due(app);
        complete_tag_work(app);
        EXPECT_EQ(app.notice,
                  "A folder of renames cut short is back. Tag Filenames was cut short after renaming 1 file. "
                  "Ctrl+Z undoes it once the newer step is undone.");
        ASSERT_EQ(app.undo.size(), 2u);
        EXPECT_EQ(undo_record_label(app.undo.back()), "Remove from List") << "the user's step stays on top";
        EXPECT_EQ(undo_record_label(app.undo.front()), "Tag Filenames");
        ASSERT_EQ(app.redo.size(), 1u) << "the redo stack is the user's still";
        EXPECT_EQ(undo_record_label(app.redo.back()), "Clear List");

        undo(app);  // the user's removal
        away.go(folder);
        app.notice.reset();
        undo(app);
        complete_tag_work(app);
        EXPECT_EQ(app.notice, "Skipped 1 file: its folder isn\u2019t there now.");
        ASSERT_EQ(app.undo.size(), 1u) << "the step stays to undo";
        EXPECT_EQ(undo_record_label(app.undo.back()), "Tag Filenames");
        EXPECT_EQ(app.redo.size(), 2u);

        away.back(folder);
        undo(app);
        complete_tag_work(app);
        EXPECT_EQ(folder_files(folder), (Files{{"a.wav", "a"}}));
        EXPECT_TRUE(app.undo.empty());
        ASSERT_EQ(app.redo.size(), 3u);
        EXPECT_EQ(undo_record_label(app.redo.back()), "Tag Filenames");
    }
}

// An Undo or Redo whose folder is away keeps its step where it was, whatever the user does while its
// thread looks at the folder (on a share that stopped answering, for as long as the share's
// timeout): a removal made meanwhile stays the newer step, and the same key takes the step again
// once the folder is back.
TEST(TagRun, AStepWhoseFolderIsAwayOutlastsARemovalMadeMeanwhile) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    for (const bool redoing : {false, true}) {
        SCOPED_TRACE(redoing ? "redo" : "undo");
        AppFixture f;
        const fs::path folder = f.dir / "share" / "music";
        write(folder / "a [8A].wav", "a");
        const RenameEntry e = renamed_entry(folder / "a.wav", folder / "a [8A].wav");
        ASSERT_FALSE(write_tag_journal(f.data / kTagJournalName, TagRenameWay::run, {{e}}));
        App app = f.make();
        ASSERT_EQ(app.undo.size(), 1u) << "the run cut short is a step to undo";
        if (redoing) {
            undo(app);
            complete_tag_work(app);
            ASSERT_EQ(folder_files(folder), (Files{{"a.wav", "a"}}));
            ASSERT_EQ(app.redo.size(), 1u);
        }
        write(f.music / "x.wav", "x");
        const std::uint64_t x = append_row(app.library, f.music / "x.wav", FileState::missing(), 1);

        kAway[0].go(folder);
        app.notice.reset();
        if (redoing)
            redo(app);
        else
            undo(app);
        remove_rows_undoable(app, {x}, "Remove from List");  // while the thread looks
        complete_tag_work(app);
        EXPECT_EQ(app.notice, "Skipped 1 file: its folder isn\u2019t there now.");
        if (redoing) {
            ASSERT_EQ(app.undo.size(), 1u);
            EXPECT_EQ(undo_record_label(app.undo.back()), "Remove from List");
            ASSERT_EQ(app.redo.size(), 1u) << "the step is still to redo";
            EXPECT_EQ(undo_record_label(app.redo.back()), "Tag Filenames");
        } else {
            ASSERT_EQ(app.undo.size(), 2u);
            EXPECT_EQ(undo_record_label(app.undo.back()), "Remove from List") << "the newer step stays on top";
            EXPECT_EQ(undo_record_label(app.undo.front()), "Tag Filenames") << "the step is still to undo";
            EXPECT_TRUE(app.redo.empty());
        }

        kAway[0].back(folder);
        if (redoing) {
            redo(app);
            complete_tag_work(app);
            EXPECT_EQ(folder_files(folder), (Files{{"a [8A].wav", "a"}}));
        } else {
            undo(app);  // the removal
            undo(app);
            complete_tag_work(app);
            EXPECT_EQ(folder_files(folder), (Files{{"a.wav", "a"}}));
            EXPECT_TRUE(app.undo.empty());
        }
    }
}

// A row records only what its own name holds: a row relinked to another file starts with no
// record, and a run recovered from its journal gives its rows the records of the names they hold
// through undo and redo, whether the row is still under the former name or was found under the new
// one; an older journal, which knows no tags, takes the record before from the row.
TEST(TagRun, RowsRecordOnlyWhatTheirOwnNamesHold) {
    const WrittenTag was = WrittenTag::of("8A", TagPlace::after);
    const WrittenTag wrote = WrittenTag::of("8A 120", TagPlace::after);
    {
        SCOPED_TRACE("relinked");
        AppFixture f;
        write(f.music / "found" / "Intro [8A 120] (Club Mix).wav", "c");
        write(f.music / "found" / "Outro.wav", "o");
        const std::uint64_t id = append_row(f.app.library, f.music / "Intro [8A 120].wav", FileState::missing(), 1);
        const std::uint64_t other = append_row(f.app.library, f.music / "Outro.wav", FileState::missing(), 1);
        for (LibraryFile& row : f.app.library.rows) row.tag = wrote;
        relink_missing_file(f.app.library, id, f.music / "found" / "Intro [8A 120] (Club Mix).wav");
        EXPECT_EQ(find_row(f.app.library, id)->tag, WrittenTag{});
        EXPECT_EQ(find_row(f.app.library, other)->path, f.music / "found" / "Outro.wav");
        EXPECT_EQ(find_row(f.app.library, other)->tag, WrittenTag{}) << "found there too";
    }
    struct Case {
        const char* why;
        bool row_at_new_name;
        bool older_journal;
        WrittenTag recovered;  // the row's record once the journal is taken
    };
    const Case cases[] = {
        {"the row under its former name", false, false, was},
        {"the row found under the new name", true, false, wrote},
        {"an older journal, the row under the new name", true, true, was},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        const fs::path before = f.music / "Song [8A].wav", after = f.music / "Song [8A 120].wav";
        write(before, "song");
        const fs::path journal = f.data / kTagJournalName;
        if (c.older_journal) {
            const RenamedFileId id = *renamed_file_id(before);
            std::string text = "kestrune tag renames 2\nrun\n" + before.string() + '\0' + after.string() + '\0' +
                               std::to_string(id.device) + ' ' + std::to_string(id.inode) + ' ' +
                               std::to_string(id.size) + ' ' + std::to_string(id.modified_ns) + '\0';
            write(journal, text);
        } else {
            // As the run writes it, right before its first rename.
            const std::vector<TagRunRow> plan = {
                {{before, after, TagPlanStatus::Rename, "", wrote}, std::nullopt}};
            ASSERT_FALSE(write_tag_journal(journal, plan));
        }
        fs::rename(before, after);  // then the run was cut short

        App app = f.make(false);
        append_row(app.library, c.row_at_new_name ? after : before, FileState::queued(), 1);
        app.library.rows[0].tag = was;
        complete_tag_work(app);
        ASSERT_EQ(app.undo.size(), 1u);
        EXPECT_EQ(app.library.rows[0].tag, c.recovered);

        undo(app);
        complete_tag_work(app);
        EXPECT_TRUE(fs::exists(before));
        EXPECT_EQ(app.library.rows[0].path, before);
        EXPECT_EQ(app.library.rows[0].tag, was) << "the record of the name it holds again";
        if (c.older_journal) continue;
        redo(app);
        complete_tag_work(app);
        EXPECT_EQ(app.library.rows[0].path, after);
        EXPECT_EQ(app.library.rows[0].tag, wrote);
    }
}

namespace {

// One file a run renamed before it was killed: its former name, its new one and what its row
// recorded before the run.
struct KilledRename {
    fs::path before, after;
    WrittenTag saved;
};

// The journal of a run killed after renaming these files, writing `tag` into each new name.
void kill_run_after(const fs::path& data, std::span<const KilledRename> files, WrittenTag tag) {
    std::vector<TagRunRow> plan;
    for (const KilledRename& file : files) {
        write(file.before, file.before.filename().string());
        plan.push_back({{file.before, file.after, TagPlanStatus::Rename, "", tag}, std::nullopt});
    }
    ASSERT_FALSE(write_tag_journal(data / kTagJournalName, plan));
    for (const KilledRename& file : files) fs::rename(file.before, file.after);
}

// The saved list as its reading thread hands it over: the rows under their former names, with the
// records they were saved with, under ids reserved for them, the list being read until the window
// takes them.
void hand_saved_list(Library& library, std::span<const KilledRename> files) {
    library.list_loading = true;
    library.listed_first = library.next_file_id;
    library.listed_end = library.listed_first + files.size();
    library.next_file_id = library.listed_end;
    SavedRows part;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SavedRow& row = part.rows.emplace_back();
        row.id = library.listed_first + i;
        row.path = files[i].before;
        row.tag = files[i].saved;
    }
    part.last = true;
    part.rows_left = part.entries_through = files.size();
    library.result_sender.send(std::move(part));
}

// The restore's answer for the listed rows: each file found where it is now, with `readings`.
void hand_restored(Library& library, std::span<const KilledRename> files,
                   CacheLookup readings = CacheMiss{}) {
    RestoredFiles restored;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path& at = fs::exists(files[i].before) ? files[i].before : files[i].after;
        const bool unchanged = std::holds_alternative<CacheMiss>(readings);
        restored.files.push_back({library.listed_first + i, at, 1, readings, unchanged});
    }
    library.result_sender.send(std::move(restored));
}

}  // namespace

// A run recovered from its journal owes every file it renamed the record of the tag its new name
// holds, though the rows come to the new names only later: the list saved them under their former
// names (rows follow a run only when it ends), and the restore moves them there after the journal
// answered, or the list is still being read then. Undo and Redo, before the rows come or after,
// leave each row with the record of the name it holds: a name holding the user's own "[8A]" is
// never given the run's record, and one holding an earlier run's tag gets that record back, also
// when Ctrl+Z comes between the restore moving the row and the next look at what is owed.
TEST(TagRun, ARecoveredRunGivesItsRecordsToRowsThatComeLater) {
    const WrittenTag earlier = WrittenTag::of("8A", TagPlace::after);
    const WrittenTag cut = WrittenTag::of("8A Am", TagPlace::after).with_extension_after(true);
    enum class UndoAt { never, before_the_rows, before_the_look };
    struct Case {
        const char* why;
        bool list_loading;  // when the journal answers
        UndoAt undo;        // when Ctrl+Z comes
    };
    const Case cases[] = {
        {"the rows wait for the restore", false, UndoAt::never},
        {"the list is still being read", true, UndoAt::never},
        {"undone while the rows wait for the restore", false, UndoAt::before_the_rows},
        {"undone while the list is still being read", true, UndoAt::before_the_rows},
        {"undone right after the restore moved the rows", false, UndoAt::before_the_look},
        {"undone right after the read list's rows were moved", true, UndoAt::before_the_look},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        const KilledRename files[] = {
            {f.music / "Track 1 [8A].wav", f.music / "Track 1 [8A Am].wav", earlier},
            {f.music / "Song [8A].wav", f.music / "Song [8A] [8A Am].wav", {}},  // the user's own [8A]
        };
        kill_run_after(f.data, files, cut);
        if (HasFatalFailure()) return;

        App app = f.make(false);
        Library& library = app.library;
        hand_saved_list(library, files);
        if (!c.list_loading) poll_library_channel(library);
        ASSERT_EQ(library.list_loading, c.list_loading);
        complete_tag_work(app);  // the journal answers
        ASSERT_EQ(app.undo.size(), 1u);
        if (c.undo == UndoAt::before_the_rows) {
            undo(app);
            complete_tag_work(app);
        }
        hand_restored(library, files);
        poll_library_channel(library);
        ASSERT_EQ(library.rows.size(), 2u);
        ASSERT_TRUE(library.restoring.empty());
        library.dirty = false;  // the restore's moves, saved as the window saves them
        app.library_save_at.reset();
        if (c.undo == UndoAt::before_the_look) {
            ASSERT_EQ(library.rows[0].path, files[0].after);
            undo(app);
            complete_tag_work(app);
        }
        app.now += 0.1;  // a frame right after the restore's answer
        give_owed_records_when_due(app);
        if (!app.owed_records.steps.empty()) {
            ASSERT_TRUE(app.wake_at.has_value()) << "the window wakes for the next look";
            app.now = *app.wake_at;
            give_owed_records_when_due(app);
        }

        const auto rows_hold = [&](bool new_names) {
            for (std::size_t i = 0; i < 2; ++i) {
                SCOPED_TRACE(files[i].before.filename().string());
                EXPECT_EQ(library.rows[i].path, new_names ? files[i].after : files[i].before);
                EXPECT_EQ(library.rows[i].tag, new_names ? cut : files[i].saved);
            }
        };
        const bool undone = c.undo != UndoAt::never;
        rows_hold(!undone);
        EXPECT_EQ(app.library_save_at.has_value(), c.undo != UndoAt::before_the_rows)
            << "the records given, or the rows moved back, are saved";
        EXPECT_TRUE(app.owed_records.steps.empty()) << "nothing is owed once every row has come";
        for (const bool undoing : {!undone, undone}) {
            if (undoing)
                undo(app);
            else
                redo(app);
            complete_tag_work(app);
            rows_hold(!undoing);
        }
    }
}

// An Undo of a recovered run whose folder is away (a share that stopped answering, the restore
// held behind it) keeps what the run owes its rows while its thread looks at the folder, though a
// Remove from List meanwhile took the step off every stack: once the folder is back and the restore
// moves the row to its new name, the row records the run's tag, which the next run then replaces.
TEST(TagRun, ARecoveredStepAwayThroughARemovalKeepsWhatItsRowsAreOwed) {
    AppFixture f;
    const fs::path folder = f.dir / "share" / "music";
    const WrittenTag cut = WrittenTag::of("8A Am", TagPlace::after).with_extension_after(true);
    const KilledRename files[] = {
        {folder / "Track 1 [8A].wav", folder / "Track 1 [8A Am].wav", WrittenTag::of("8A", TagPlace::after)}};
    kill_run_after(f.data, files, cut);
    if (HasFatalFailure()) return;
    App app = f.make(false);
    auto measurer = render::create_text_measurer();  // the frames draw the list
    ASSERT_TRUE(measurer.ok());
    app.measure = std::make_shared<render::TextMeasurer>(std::move(measurer.value()));
    Library& library = app.library;
    hand_saved_list(library, files);
    poll_library_channel(library);
    complete_tag_work(app);  // the journal answers; the restore is held
    ASSERT_EQ(app.undo.size(), 1u);
    write(f.music / "x.wav", "x");
    const std::uint64_t x = append_row(library, f.music / "x.wav", FileState::missing(), 1);
    ++library.rows_version;

    const WindowMetrics window{1280, 800, false, true};
    kAway[0].go(folder);
    undo(app);
    remove_rows_undoable(app, {x}, "Remove from List");  // while the thread looks
    run_frame(app, window, app.now + 1.0);
    complete_tag_work(app);
    ASSERT_EQ(app.notice, "Skipped 1 file: its folder isn\u2019t there now.");
    ASSERT_EQ(app.undo.size(), 2u);
    EXPECT_EQ(undo_record_label(app.undo.front()), "Tag Filenames") << "the step is still to undo";

    kAway[0].back(folder);
    hand_restored(library, files, CacheReading{reading(kAMinor, 128.0)});
    poll_library_channel(library);
    ASSERT_EQ(library.rows[0].path, files[0].after);
    for (int i = 0; i < 4; ++i) run_frame(app, window, app.now + 0.3);
    EXPECT_EQ(library.rows[0].tag, cut);
    EXPECT_TRUE(app.owed_records.steps.empty());

    open_tag_filenames_dialog(app);
    complete_tag_work(app);
    const auto& dialog = std::get<TagFilenamesDialog>(*app.dialog);
    ASSERT_EQ(dialog.plan.rows().size(), 1u);
    EXPECT_EQ(dialog.plan.rows()[0].renamed, folder / "Track 1 [8A 128].wav");
}

// A long run's renames are looked at a part at each frame, the next frame wanted at once: rows
// removed and added between the parts (a removal moves every later row up), and the restore moving
// the rows meanwhile, every row under its new name records the run's tag in the end and nothing is
// owed, while the rows still under their former names record what they did.
TEST(TagRun, ALongRecoveredRunIsLookedAtInPartsWhateverTheRowsDoMeanwhile) {
    AppFixture f;
    App app = f.make();
    Library& library = app.library;
    const WrittenTag cut = WrittenTag::of("8A 128", TagPlace::after).with_extension_after(true);
    const WrittenTag saved = WrittenTag::of("8A", TagPlace::after);
    constexpr std::size_t kRows = 30000;
    std::vector<fs::path> before, after;
    for (std::size_t i = 0; i < kRows; ++i) {
        const fs::path folder = f.music / ("crate " + std::to_string(i / 1000));
        before.push_back(folder / ("track " + std::to_string(i) + " [8A].wav"));
        after.push_back(folder / ("track " + std::to_string(i) + " [8A 128].wav"));
    }
    // The saved list under the former names, as its reading thread hands it over.
    library.list_loading = true;
    library.listed_first = library.next_file_id;
    library.listed_end = library.listed_first + kRows;
    library.next_file_id = library.listed_end;
    SavedRows part;
    for (std::size_t i = 0; i < kRows; ++i)
        part.rows.push_back({library.listed_first + i, before[i], {}, 1.0, false, saved});
    part.last = true;
    part.rows_left = part.entries_through = kRows;
    library.result_sender.send(std::move(part));
    poll_library_channel(library);

    event::TagJournalsChecked checked;  // as the look at the journals answers
    TagJournalFinding& finding = checked.found.findings.emplace_back();
    for (std::size_t i = 0; i < kRows; ++i)
        finding.matched.push_back({{before[i], after[i], {}, cut, {}}, TagRenameState::after});
    tag_journals_checked(app, std::move(checked));
    ASSERT_EQ(app.undo.size(), 1u);

    // The restore finds the first half under the new names, the rest stays held.
    RestoredFiles restored;
    for (std::size_t i = 0; i < kRows / 2; ++i)
        restored.files.push_back({library.listed_first + i, after[i], 1, CacheMiss{}, true});
    library.result_sender.send(std::move(restored));
    // The frames as the window has them: the next at once while the look wants it, otherwise when
    // the window was asked to wake, otherwise none.
    std::uint64_t added = 0;
    std::size_t frames = 0;
    for (; frames < 10000; ++frames) {
        if (frames == 1) poll_library_channel(library);
        if (frames == 2) remove_rows_undoable(app, {library.rows.front().id}, "Remove from List");
        if (frames == 3) {
            added = append_row(library, after.back(), FileState::missing(), 1);  // its new name, dropped
            ++library.rows_version;
        }
        app.wake_at.reset();
        if (give_owed_records_when_due(app) || frames < 3)
            app.now += 1.0 / 60;
        else if (app.wake_at)
            app.now = *app.wake_at;
        else
            break;
    }
    ASSERT_LT(frames, 10000u);
    ASSERT_EQ(library.rows.size(), kRows);  // one removed, one added
    std::size_t recorded = 0;
    for (const LibraryFile& row : library.rows) {
        const bool renamed = row.path.native().find("[8A 128]") != std::string_view::npos;
        recorded += renamed ? 1 : 0;
        ASSERT_EQ(row.tag, renamed ? cut : (row.id == added ? WrittenTag{} : saved)) << row.path;
    }
    EXPECT_EQ(recorded, kRows / 2);  // the first half less the removed row, and the row dropped
    EXPECT_EQ(find_row(library, added)->tag, cut);
    EXPECT_EQ(app.owed_records.steps.size(), 1u) << "the held rows are owed still";
    EXPECT_EQ(app.owed_records.steps.front().renames.size(), kRows / 2 - 1);
}

// A tagging dialog opened on a row the restore moved to its new name before the row had the record
// of the killed run's tag is planned again once it has: the new tag replaces the killed run's.
TEST(TagRun, ADialogOpenedBeforeARecoveredRecordIsPlannedAgain) {
    AppFixture f;
    const KilledRename files[] = {{f.music / "Track 1.wav", f.music / "Track 1 [8A Am].wav", {}}};
    kill_run_after(f.data, files, WrittenTag::of("8A Am", TagPlace::after).with_extension_after(true));
    if (HasFatalFailure()) return;
    App app = f.make(false);
    hand_saved_list(app.library, files);
    poll_library_channel(app.library);
    complete_tag_work(app);  // the journal answers
    hand_restored(app.library, files, CacheReading{reading(kAMinor, 128.0)});
    poll_library_channel(app.library);
    ASSERT_TRUE(app.library.rows[0].state.is(FileStateKind::Analysed));

    open_tag_filenames_dialog(app);
    app.now += 1.0;
    give_owed_records_when_due(app);
    complete_tag_work(app);
    const auto& dialog = std::get<TagFilenamesDialog>(*app.dialog);
    ASSERT_EQ(dialog.plan.rows().size(), 1u);
    EXPECT_EQ(dialog.plan.rows()[0].renamed, f.music / "Track 1 [8A 128].wav");
}

namespace {

// The armed save of the list, written as the window's frame hands it over when it is due, and the
// saver's answer taken as the window's wake-up takes it.
void save_when_due(App& app) {
    ASSERT_TRUE(app.library_save_at.has_value());
    app.now = *app.library_save_at;
    save_list(app, SaveWhy::changed);
    wait_for_library_save(app.library);
    handle_event(app, event::Wake{}, app.now + 0.02);
}

// The saved list's entries on disk: path and record.
std::vector<std::pair<fs::path, WrittenTag>> saved_rows(const fs::path& data) {
    std::vector<std::pair<fs::path, WrittenTag>> out;
    if (const auto saved = saved_library_from_json(read(library_path(data))))
        for (const SavedFile& e : saved->files) out.emplace_back(e.path, e.tag);
    return out;
}

}  // namespace

// A run's journal stays after the run until the saved list that records the renamed rows is on
// disk. Killed before then (the list on disk still holding the former names), or after a save that
// failed, the next start gives every renamed row the run's record and Ctrl+Z takes the run back,
// also after a close during that start's restore, which leaves rows under their former names; once
// that start's list records them, the journal goes. A second run before the save keeps the first
// one's renames beside its own, so the next start takes back both. The window's save, or the
// close's, lets the journal go, and where no list is kept it goes with the run's answer. A run undone
// and then killed leaves nothing to say at the next start.
TEST(TagRun, ARunsJournalStaysUntilTheSavedListRecordsItsRows) {
    const WrittenTag first_tag = WrittenTag::of("8A 128", TagPlace::after).with_extension_after(true);
    const WrittenTag second_tag = WrittenTag::of("128", TagPlace::before).with_extension_after(true);
    enum class End : std::uint8_t { killed, save_failed, saved, closed, not_remembered, undone_then_killed };
    struct Case {
        const char* why;
        End end;
        bool second_run;            // a second run, at other settings, before the save
        bool close_during_restore;  // the next start is closed while its restore is under way
    };
    const Case cases[] = {
        {"killed before the save", End::killed, false, false},
        {"the save failed", End::save_failed, false, false},
        {"a second run, then killed", End::killed, true, false},
        {"killed, then closed during the next start's restore", End::killed, false, true},
        {"saved", End::saved, false, false},
        {"closed", End::closed, false, false},
        {"files not remembered", End::not_remembered, false, false},
        {"undone, then killed before the save", End::undone_then_killed, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        App& app = f.app;
        const fs::path journal = f.data / kTagJournalName, list = library_path(f.data);
        for (const char* name : {"Track 1.wav", "Track 2.wav"}) {
            write(f.music / name, name);
            f.add_analysed(name);
        }
        app.prefs.remembersFiles = c.end != End::not_remembered;
        save_list(app, SaveWhy::close);  // the list on disk holds the rows under their former names
        tag_through_dialog(app);
        if (c.second_run) {
            app.prefs.tag = kTempoBefore;
            tag_through_dialog(app);
        }
        const std::string name_1 = c.second_run ? "128 - Track 1.wav" : "Track 1 [8A 128].wav";
        const std::string name_2 = c.second_run ? "128 - Track 2.wav" : "Track 2 [8A 128].wav";
        const WrittenTag& tag = c.second_run ? second_tag : first_tag;
        ASSERT_TRUE(fs::exists(f.music / name_1));
        switch (c.end) {
            case End::killed:
            case End::not_remembered: break;
            case End::undone_then_killed:
                undo(app);
                complete_tag_work(app);
                break;
            case End::save_failed:
                fs::remove(list);
                fs::create_directory(list);  // the write cannot be moved over it
                [[fallthrough]];
            case End::saved: save_when_due(app); break;
            case End::closed:
                handle_event(app, event::CloseRequested{}, app.now);
                handle_event(app, event::HiddenForClose{}, app.now);
                break;
        }
        const bool kept =
            c.end == End::killed || c.end == End::save_failed || c.end == End::undone_then_killed;
        EXPECT_EQ(fs::exists(journal), kept);
        if (c.end == End::undone_then_killed) {
            fs::remove(list);
            App again = f.make();
            EXPECT_FALSE(again.notice) << "nothing is left renamed, nor to take back";
            EXPECT_TRUE(again.undo.empty());
            EXPECT_FALSE(fs::exists(journal));
            continue;
        }
        if (c.end == End::saved || c.end == End::closed) {
            EXPECT_EQ(saved_rows(f.data), (std::vector<std::pair<fs::path, WrittenTag>>{
                                              {f.music / name_1, tag}, {f.music / name_2, tag}}));
        }
        if (!kept) continue;
        fs::remove_all(list);

        // The next start: the list as it was on disk, its rows found under their new names later.
        const KilledRename files[] = {{f.music / "Track 1.wav", f.music / name_1, {}},
                                      {f.music / "Track 2.wav", f.music / name_2, {}}};
        App again = f.make(false);
        hand_saved_list(again.library, files);
        poll_library_channel(again.library);
        complete_tag_work(again);  // the journal answers
        EXPECT_EQ(again.notice, "Tag Filenames renamed 2 files before Kestrune stopped. Ctrl+Z undoes it.");
        ASSERT_EQ(again.undo.size(), 1u);
        std::optional<App> third;
        App* next = &again;
        if (c.close_during_restore) {
            again.library.dirty = true;  // a change of the user's: the close writes the list
            handle_event(again, event::CloseRequested{}, again.now);
            handle_event(again, event::HiddenForClose{}, again.now);
            EXPECT_EQ(saved_rows(f.data), (std::vector<std::pair<fs::path, WrittenTag>>{
                                              {files[0].before, {}}, {files[1].before, {}}}))
                << "the rows still wait under their former names";
            ASSERT_TRUE(fs::exists(journal)) << "kept for the start after";
            fs::remove(list);
            third.emplace(f.make(false));
            hand_saved_list(third->library, files);
            poll_library_channel(third->library);
            complete_tag_work(*third);
            ASSERT_EQ(third->undo.size(), 1u);
            next = &*third;
        }
        App& start = *next;
        hand_restored(start.library, files);
        poll_library_channel(start.library);
        start.now += 1.0;
        give_owed_records_when_due(start);
        for (const LibraryFile& row : start.library.rows) EXPECT_EQ(row.tag, tag) << row.path;
        EXPECT_TRUE(fs::exists(journal)) << "until the list records the rows";
        save_when_due(start);
        EXPECT_EQ(saved_rows(f.data), (std::vector<std::pair<fs::path, WrittenTag>>{{files[0].after, tag},
                                                                                    {files[1].after, tag}}));
        EXPECT_FALSE(fs::exists(journal)) << "the list records the rows";

        undo(start);
        complete_tag_work(start);
        EXPECT_EQ(folder_files(f.music), (std::vector<std::pair<std::string, std::string>>{
                                             {"Track 1.wav", "Track 1.wav"}, {"Track 2.wav", "Track 2.wav"}}))
            << "both runs taken back";
        for (const LibraryFile& row : start.library.rows) EXPECT_EQ(row.tag, WrittenTag{}) << row.path;
    }
}
