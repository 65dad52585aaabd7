// Tag Filenames' file work: what the plan says of each file and why, the run's checks right before
// each rename, the dialog waiting for both, and the journal of a run cut short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/actions.hpp"
#include "app/dialog_flow.hpp"
#include "app/export_commands.hpp"
#include "app/removal.hpp"
#include "controller/fixture.hpp"
#include "model/tag_run.hpp"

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
    const Case cases[] = {
        {"a track number is the user's", target(m / "01 - Intro.wav", stamp_now(m / "01 - Intro.wav")),
         {m / "01 - Intro.wav", m / "01 - Intro [8A 128].wav", TagPlanStatus::Rename}},
        {"a bit rate is the user's", target(m / "Song [320].wav"),
         {m / "Song [320].wav", m / "Song [320] [8A 128].wav", TagPlanStatus::Rename}},
        {"replaced since it was analysed", target(m / "replaced.wav", read_then),
         {m / "replaced.wav", m / "replaced [8A 128].wav", TagPlanStatus::CantRename, kTagChangedReason}},
        {"gone", target(m / "gone.wav"),
         {m / "gone.wav", m / "gone [8A 128].wav", TagPlanStatus::CantRename, kTagGoneReason}},
        {"a link is renamed by its own name", target(m / "link.wav"),
         {m / "link.wav", m / "link [8A 128].wav", TagPlanStatus::Rename}},
        {"its target keeps its name, so the link keeps pointing at it", target(m / "real.wav"),
         {m / "real.wav", m / "real [8A 128].wav", TagPlanStatus::CantRename, kTagLinkedReason}},
        {"the same file through a linked folder", target(m / "dir-link/twice.wav"),
         {m / "dir-link/twice.wav", m / "dir-link/twice [8A 128].wav", TagPlanStatus::Rename}},
        {"is renamed once", target(m / "dir/twice.wav"),
         {m / "dir/twice.wav", m / "dir/twice [8A 128].wav", TagPlanStatus::CantRename, kTagTwiceReason}},
        {"a name too long for the folder is no taken name", target(m / (long_title + ".wav")),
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
    replace_with_text(m / "b.wav");           // changed after the plan was made
    write(m / "c [8A 128].wav", "someone's");  // its name taken after the plan was made

    const TagRunOutcome out = run_tag_plan(plan, TagCache{cache, range}, journal);
    using Pair = std::pair<fs::path, fs::path>;
    EXPECT_EQ(out.renamed, (std::vector<Pair>{{m / "a.wav", m / "a [8A 128].wav"}}));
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
    EXPECT_FALSE(fs::exists(journal)) << "a run that ended leaves no journal";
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
    EXPECT_EQ(app.library.rows[0].path, f.music / "a.wav");
    EXPECT_TRUE(fs::exists(f.music / "a.wav"));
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
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) EXPECT_EQ(read(f.music / name), audio) << name;

    App third = f.make();
    EXPECT_FALSE(third.notice) << "said once";
    EXPECT_TRUE(third.undo.empty());
}
