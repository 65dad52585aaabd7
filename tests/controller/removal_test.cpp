#include "app/removal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/dialog_flow.hpp"
#include "app/handle_event.hpp"
#include "app/renames/undo_redo.hpp"
#include "controller/fixture.hpp"
#include "engine/cache.hpp"
#include "support/peak_memory.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::AppFixture;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool same_row(const LibraryFile& a, const LibraryFile& b) {
    return a.path == b.path && a.state == b.state && a.id == b.id && a.size == b.size &&
           a.tempo_factor == b.tempo_factor;
}

std::vector<std::string> names(const App& app) {
    std::vector<std::string> out;
    for (const auto& row : app.library.rows) out.push_back(row.path.filename().string());
    return out;
}

// Renames by this plan as the Tag Filenames dialog's Rename does: on the run's thread, its answer
// taken by the window.
void rename_by(App& app, std::vector<TagPlanRow> plan) {
    TagFilenamesDialog dialog;
    dialog.plan = SharedTagPlan(std::move(plan));
    app.dialog = std::move(dialog);
    confirm_dialog(app);
    complete_tag_work(app);
}

}  // namespace

// After a removal empties a selection that was shown, the row now in the place of the first removed
// one is selected, anchored, current and in view; the sort of the table decides the places.
TEST(Removal, SelectionMovesOnInTheOrderShown) {
    struct Case {
        const char* why;
        std::vector<int> selected;  // positions in the list
        std::vector<int> removed;
        int want_selected;  // position in the list; -1: nothing selected
    };
    // List order a b c d e, tempos 120 100 140 110 130: ascending by tempo the table shows b d a e c.
    const Case cases[] = {
        {"the row that follows in the table, not in the list", {0}, {0}, 4},
        {"the last row shown goes: the new last one", {2}, {2}, 4},
        {"several removed: the place of the first shown", {3, 4}, {3, 4}, 0},
        {"nothing was selected: nothing is", {}, {3}, -1},
        {"the selection outlives the removal: it stays", {0, 1}, {1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        App& app = f.app;
        const double tempos[] = {120, 100, 140, 110, 130};
        for (int i = 0; i < 5; ++i)
            f.add_analysed(std::string(1, char('a' + i)) + ".wav", kestrune::testing::kAMinor, tempos[i]);
        const auto ids = f.ids();
        app.view_mode = ViewMode::WholeList;
        app.table_sort = SortOrder{TableColumn::Bpm, true};
        app.scroll[2] = ScrollState{0, 0, 150, 60};
        for (int p : c.selected) app.library.selection.insert(ids[p]);
        IdSet gone;
        for (int p : c.removed) gone.insert(ids[p]);

        remove_rows_undoable(app, gone, "Remove from List");

        ASSERT_EQ(app.undo.size(), 1u);
        EXPECT_EQ(std::get<RemovedRows>(app.undo[0]).label, "Remove from List");
        EXPECT_EQ(app.library.rows.size(), 5 - c.removed.size());
        if (c.want_selected < 0) {
            EXPECT_TRUE(app.library.selection.empty());
        } else {
            const std::uint64_t want = ids[c.want_selected];
            if (c.selected.size() == c.removed.size()) {
                EXPECT_EQ(app.library.selection, IdSet{want});
                EXPECT_EQ(app.library.anchor, want);
                EXPECT_EQ(app.library.current, want);
                EXPECT_EQ(app.scroll[2].last_scrolled, app.now) << "scrolled into view";
            } else {
                EXPECT_EQ(app.library.selection, IdSet{want}) << "the rest of the selection stays";
            }
        }
        EXPECT_EQ(app.library_save_at, app.now + 1.0) << "the saved list is written a second later";
        EXPECT_FALSE(app.library.dirty);
    }
}

TEST(Removal, NothingToRemoveRecordsNothing) {
    AppFixture f;
    App& app = f.app;
    const auto a = f.add_analysed("a.wav");
    remove_rows_undoable(app, {a}, "Remove from List");
    undo(app);
    ASSERT_EQ(app.redo.size(), 1u);

    remove_rows_undoable(app, {}, "Clear List");
    remove_rows_undoable(app, {424242}, "Remove from List");
    EXPECT_TRUE(app.undo.empty());
    EXPECT_EQ(app.redo.size(), 1u) << "a removal that removed nothing keeps redo";
    EXPECT_EQ(app.library.rows.size(), 1u);
}

// Rows added while a saved list is read take ids from 2^32 on. Removing them marks their ids alone:
// a mark for every id below the list's next one took half a gigabyte.
TEST(Removal, RowsWithIdsPastTheSavedListsBlockGoWithoutAMarkPerId) {
    AppFixture f;
    App& app = f.app;
    app.library.next_file_id = (std::uint64_t{1} << 32) + 7;
    for (const char* n : {"a.wav", "b.wav", "c.wav"}) f.add_analysed(n);
    const auto ids = f.ids();
    ASSERT_GT(ids[0], std::uint64_t{1} << 32);
    app.library.selection = {ids[0], ids[1]};
    const long before = kestrune::testing::peak_kilobytes();
    remove_rows_undoable(app, {ids[0], ids[2]}, "Remove from List");
    EXPECT_LT(kestrune::testing::peak_kilobytes() - before, 64 * 1024) << "kilobytes taken at the peak";
    EXPECT_EQ(names(app), (std::vector<std::string>{"b.wav"}));
    EXPECT_EQ(app.library.selection, (IdSet{ids[1]}));
    undo(app);
    EXPECT_EQ(names(app), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
    EXPECT_EQ(app.library.selection, (IdSet{ids[0], ids[1]}));
}

// Playback stops when the playing file leaves the list, by a removal or by its redo.
TEST(Removal, PlayingFileStopsPlayback) {
    struct Case {
        const char* why;
        bool remove_playing;
        bool through_redo;
    };
    const Case cases[] = {
        {"removing the playing file stops it", true, false},
        {"removing another file plays on", false, false},
        {"redoing the removal of the playing file stops it", true, true},
        {"redoing the removal of another file plays on", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        App& app = f.app;
        const auto playing = f.add_analysed("playing.wav");
        const auto other = f.add_analysed("other.wav");
        const IdSet gone{c.remove_playing ? playing : other};
        if (c.through_redo) {
            remove_rows_undoable(app, gone, "Remove from List");
            undo(app);
        }
        app.player.current_track = playing;
        if (c.through_redo)
            redo(app);
        else
            remove_rows_undoable(app, gone, "Remove from List");
        EXPECT_EQ(app.player.current_track.has_value(), !c.remove_playing);
    }
}

// A row that turns out to hold a file another row lists (renamed onto it) leaves the list as the
// answer comes: when it was the playing row the player stops; the other row's playback goes on.
TEST(Removal, APlayingRowDroppedAsASecondRowOfItsFileStopsPlayback) {
    for (const bool dropped_plays : {true, false}) {
        SCOPED_TRACE(dropped_plays ? "the dropped row plays" : "the kept row plays");
        AppFixture f;
        App& app = f.app;
        const auto kept = f.add_analysed("new-name.wav");
        const auto dropped = f.add_analysed("old-name.wav");
        app.player.current_track = dropped_plays ? dropped : kept;
        ScanResult scan;
        scan.rechecked.push_back({dropped, f.music / "new-name.wav", 1000, CacheMiss{}});
        app.library.result_sender.send(std::move(scan));
        handle_event(app, event::Wake{}, 11.0);
        ASSERT_EQ(f.ids(), (std::vector<std::uint64_t>{kept}));
        EXPECT_EQ(app.player.current_track, dropped_plays ? std::nullopt : std::optional(kept));
    }
}

// Undo of Clear List puts every row back where it was with its readings and the old selection;
// the rows whose analysis the removal cancelled are looked up again. Redo and undo again give the
// same rows each time, and the step keeps its label.
TEST(Removal, ClearListUndoRedoUndo) {
    AppFixture f;
    App& app = f.app;
    f.add_analysed("a.wav");
    const auto running = f.add("b.wav", std::nullopt, FileState::analysing());
    f.add("c.wav", std::nullopt, FileState::failed(FailureKind::damaged));
    f.add("d.wav");  // waiting
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    app.library.running[running] = RunningJob{cancel, 7};
    app.library.queue.push_back(f.ids()[3]);
    const auto before = app.library.rows;
    app.library.selection = {f.ids()[0], f.ids()[2]};

    const auto listed = f.ids();
    const IdSet all(listed.begin(), listed.end());
    remove_rows_undoable(app, all, "Clear List");
    EXPECT_TRUE(app.library.rows.empty());
    EXPECT_TRUE(cancel->load()) << "the running job is asked to stop";
    EXPECT_TRUE(app.library.running.empty());
    EXPECT_TRUE(app.library.queue.empty());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first undo" : "undo after redo");
        undo(app);
        ASSERT_EQ(app.library.rows.size(), 4u);
        EXPECT_EQ(names(app), (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "d.wav"}));
        EXPECT_TRUE(same_row(app.library.rows[0], before[0])) << "the analysed row with its reading";
        EXPECT_TRUE(same_row(app.library.rows[2], before[2])) << "the failed row as it was";
        EXPECT_TRUE(app.library.rows[1].state.is(FileStateKind::Queued)) << "looked up again";
        EXPECT_TRUE(app.library.rows[3].state.is(FileStateKind::Queued));
        EXPECT_EQ(app.library.selection, (IdSet{f.ids()[0], f.ids()[2]}));
        ASSERT_EQ(app.redo.size(), 1u);
        EXPECT_EQ(undo_record_label(app.redo.back()), "Clear List");
        EXPECT_TRUE(app.undo.empty());

        if (round == 0) {
            redo(app);
            EXPECT_TRUE(app.library.rows.empty());
            ASSERT_EQ(app.undo.size(), 1u);
            EXPECT_EQ(undo_record_label(app.undo.back()), "Clear List");
            EXPECT_TRUE(app.redo.empty()) << "redo moves the step back";
        }
    }
}

// Rows return to their former places among the rows that are there.
TEST(Removal, RestoreKeepsPlacesAndSkipsListedIds) {
    AppFixture f;
    App& app = f.app;
    for (const char* n : {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"}) f.add_analysed(n);
    const auto ids = f.ids();
    remove_rows_undoable(app, {ids[1], ids[3]}, "Remove from List");
    remove_rows_undoable(app, {ids[4]}, "Remove from List");
    undo(app);
    undo(app);
    EXPECT_EQ(names(app), (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"}));

    // A record whose row is listed again restores only the others.
    RemovedRows again = remove_rows_by_ids(app.library, {ids[0], ids[2]});
    app.library.rows.insert(app.library.rows.begin(), again.rows[0].row);
    restore_removed_rows(app.library, again);
    EXPECT_EQ(names(app), (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"}));
}

// Putting back many rows at once leaves every row where inserting them one by one, in the record's
// order, at min(former place, rows then listed) would, whatever happened to the list meanwhile.
TEST(Removal, RestoreEqualsInsertingOneByOne) {
    struct Case {
        const char* why;
        std::vector<int> removed;       // positions in a list of ten
        std::vector<int> gone_after;    // positions of the list of ten removed after, without undo
        std::vector<int> listed_again;  // of the removed, put back at the front before the undo
        int added_after = 0;            // new rows appended before the undo
    };
    const Case cases[] = {
        {"rows between rows, nothing else changed", {1, 3, 4, 8}, {}, {}, 0},
        {"the first and the last rows", {0, 9}, {}, {}, 0},
        {"rows in front of them gone meanwhile", {5, 6, 8}, {0, 1, 2}, {}, 0},
        {"rows after them gone: the last go to the end", {1, 7, 8}, {2, 3, 4, 5, 6, 9}, {}, 0},
        {"every other row gone: all go to the end, in order", {2, 5, 9}, {0, 1, 3, 4, 6, 7, 8}, {}, 0},
        {"one of them listed again is skipped", {1, 3, 4, 8}, {}, {3}, 0},
        {"rows added meanwhile", {0, 4, 5, 9}, {}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        App& app = f.app;
        for (int i = 0; i < 10; ++i) f.add_analysed(std::string(1, char('a' + i)) + ".wav");
        const auto ids = f.ids();
        IdSet removed_ids, gone_ids;
        for (int p : c.removed) removed_ids.insert(ids[p]);
        for (int p : c.gone_after) gone_ids.insert(ids[p]);
        const RemovedRows record = remove_rows_by_ids(app.library, removed_ids);
        remove_rows_by_ids(app.library, gone_ids);
        for (int p : c.listed_again) {
            for (const RemovedRow& r : record.rows)
                if (r.row.id == ids[p]) app.library.rows.insert(app.library.rows.begin(), r.row);
        }
        for (int i = 0; i < c.added_after; ++i) f.add_analysed("new " + std::to_string(i) + ".wav");

        std::vector<LibraryFile> want = app.library.rows;
        for (const RemovedRow& r : record.rows) {
            const bool listed = std::any_of(want.begin(), want.end(),
                                            [&r](const LibraryFile& row) { return row.id == r.row.id; });
            if (listed) continue;
            const std::size_t at = std::min<std::size_t>(r.index, want.size());
            want.insert(want.begin() + static_cast<std::ptrdiff_t>(at), r.row);
        }

        restore_removed_rows(app.library, record);

        ASSERT_EQ(app.library.rows.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_TRUE(same_row(app.library.rows[i], want[i]))
                << "at " << i << ": " << app.library.rows[i].path;
            EXPECT_EQ(find_row(app.library, want[i].id), &app.library.rows[i]) << "found by id at " << i;
        }
    }
}

TEST(Removal, NewRemovalEmptiesRedoUndoAndRedoDoNot) {
    AppFixture f;
    App& app = f.app;
    const auto a = f.add_analysed("a.wav");
    const auto b = f.add_analysed("b.wav");
    remove_rows_undoable(app, {a}, "Remove from List");
    remove_rows_undoable(app, {b}, "Remove from List");
    undo(app);
    undo(app);
    EXPECT_EQ(app.redo.size(), 2u);
    redo(app);
    EXPECT_EQ(app.redo.size(), 1u);
    EXPECT_EQ(app.undo.size(), 1u) << "undo and redo leave the other stack";
    remove_rows_undoable(app, {b}, "Remove from List");
    EXPECT_TRUE(app.redo.empty());
    EXPECT_EQ(app.undo.size(), 2u);
}

// ---- Renames on real files ----

// A rename moves the file, the first row holding its exact path, and its cached readings.
TEST(Renames, FileRowAndCacheEntryMoveTogether) {
    AppFixture f;
    App& app = f.app;
    const fs::path from = f.music / "song.wav";
    const fs::path to = f.music / "Song [8A 128].wav";
    write_file(from, "RIFF....");
    f.add_analysed("song.wav");
    f.add_analysed("song.wav");  // the same path twice: only the first row follows
    f.add_analysed("Song.wav");  // another file on Linux

    const fs::path cache = *app.library.cache_folder;
    fs::create_directories(cache);
    const fs::path old_entry = cache / cache_entry_name(*file_stamp(from), app.library.tempo_range());
    write_file(old_entry, "cached");
    const auto version = app.library.rows_version;

    ASSERT_FALSE(rename_file_and_rows(app.library, from, to));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read_file(to), "RIFF....");
    EXPECT_EQ(names(app), (std::vector<std::string>{"Song [8A 128].wav", "song.wav", "Song.wav"}));
    EXPECT_GT(app.library.rows_version, version);
    EXPECT_TRUE(app.library.dirty);
    const fs::path new_entry = cache / cache_entry_name(*file_stamp(to), app.library.tempo_range());
    EXPECT_FALSE(fs::exists(old_entry));
    EXPECT_EQ(read_file(new_entry), "cached");
}

TEST(Renames, NeverReplaceAFile) {
    AppFixture f;
    App& app = f.app;
    const fs::path from = f.music / "a.wav";
    const fs::path to = f.music / "b.wav";
    write_file(from, "mine");
    write_file(to, "theirs");
    f.add_analysed("a.wav");
    app.library.dirty = false;

    EXPECT_EQ(rename_file_and_rows(app.library, from, to), std::errc::file_exists);
    EXPECT_EQ(read_file(from), "mine");
    EXPECT_EQ(read_file(to), "theirs");
    EXPECT_EQ(names(app), std::vector<std::string>{"a.wav"});
    EXPECT_FALSE(app.library.dirty);
}

// Undo and redo of a tagging run on disk: what changed in between is skipped with a notice and
// never renamed over.
TEST(Renames, UndoAndRedoSkipWhatChangedMeanwhile) {
    struct Case {
        const char* why;
        bool then_redo;                          // the meddling happens after the undo, before a redo
        void (*meddle)(const fs::path& folder);  // what the user did in between
        std::vector<std::string> want_files;     // the folder's names, sorted
        bool want_notice;
    };
    const Case cases[] = {
        {"nothing changed: undo restores both names",
         false,
         [](const fs::path&) {},
         {"a.wav", "b.wav"},
         false},
        {"a new file at a former name: its tagged sibling stays",
         false,
         [](const fs::path& d) { write_file(d / "a.wav", "new"); },
         {"a [1A].wav", "a.wav", "b.wav"},
         true},
        {"the tagged file edited in place (new size and time, the same file): it goes back too",
         false,
         [](const fs::path& d) {
             std::ofstream(d / "b [1A].wav", std::ios::binary | std::ios::app) << " with cue points";
             fs::last_write_time(d / "b [1A].wav",
                                 fs::last_write_time(d / "b [1A].wav") + std::chrono::seconds(5));
         },
         {"a.wav", "b.wav"},
         false},
        {"another file put at the tagged name: it keeps its name, and no file is moved",
         false,
         [](const fs::path& d) {
             write_file(d / "another.tmp", "another");  // made beside it, so its inode is another
             fs::rename(d / "another.tmp", d / "b [1A].wav");
         },
         {"a.wav", "b [1A].wav"},
         true},
        {"the tagged file moved away",
         false,
         [](const fs::path& d) { fs::rename(d / "b [1A].wav", d / "elsewhere.wav"); },
         {"a.wav", "elsewhere.wav"},
         true},
        {"nothing changed: redo tags both again",
         true,
         [](const fs::path&) {},
         {"a [1A].wav", "b [1A].wav"},
         false},
        {"a file edited in place between undo and redo is tagged again",
         true,
         [](const fs::path& d) {
             std::ofstream(d / "a.wav", std::ios::binary | std::ios::app) << " and a key";
         },
         {"a [1A].wav", "b [1A].wav"},
         false},
        {"the tagged name taken before the redo",
         true,
         [](const fs::path& d) { write_file(d / "b [1A].wav", "taken"); },
         {"a [1A].wav", "b [1A].wav", "b.wav"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AppFixture f;
        App& app = f.app;
        for (const char* n : {"a", "b"}) {
            write_file(f.music / (std::string(n) + ".wav"), n);
            f.add_analysed(std::string(n) + ".wav");
        }
        std::vector<TagPlanRow> plan = {
            {f.music / "a.wav", f.music / "a [1A].wav", TagPlanStatus::Rename},
            {f.music / "b.wav", f.music / "b [1A].wav", TagPlanStatus::Rename},
        };
        rename_by(app, plan);
        ASSERT_EQ(app.undo.size(), 1u);
        ASSERT_EQ(std::get<RenamedFiles>(app.undo[0]).renames.size(), 2u);
        EXPECT_EQ(undo_record_label(app.undo[0]), "Tag Filenames");

        if (!c.then_redo) c.meddle(f.music);
        undo(app);
        complete_tag_work(app);  // the renames are done on a thread
        if (c.then_redo) {
            c.meddle(f.music);
            redo(app);
            complete_tag_work(app);
        }
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(f.music)) files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.want_files);
        EXPECT_EQ(app.notice && app.notice->starts_with("Skipped"), c.want_notice) << app.notice.value_or("");
        EXPECT_EQ(app.undo.size() + app.redo.size(), 1u) << "the step moves whole, skipped entries too";
        if (c.want_files == std::vector<std::string>{"a.wav", "b.wav"}) {
            EXPECT_EQ(names(app), (std::vector<std::string>{"a.wav", "b.wav"})) << "the rows follow";
            EXPECT_EQ(read_file(f.music / "a.wav"), "a");
        }
    }
}

// A failed rename in a run is counted; the ones that worked make the undo step.
TEST(Renames, TagRunCountsFailures) {
    AppFixture f;
    App& app = f.app;
    for (const char* n : {"a.wav", "b.wav", "c.wav", "taken.wav"}) write_file(f.music / n, n);
    std::vector<TagPlanRow> plan = {
        {f.music / "a.wav", f.music / "a [1A].wav", TagPlanStatus::Rename},
        {f.music / "b.wav", f.music / "taken.wav", TagPlanStatus::Rename},  // taken since the plan
        {f.music / "c.wav", f.music / "c.wav", TagPlanStatus::AlreadyTagged},
        {f.music / "gone.wav", f.music / "gone [1A].wav", TagPlanStatus::Rename},
    };
    remove_rows_undoable(app, {f.add_analysed("x.wav")}, "Remove from List");
    undo(app);
    ASSERT_EQ(app.redo.size(), 1u);
    rename_by(app, std::move(plan));
    ASSERT_TRUE(app.dialog.has_value()) << "a run with failures keeps its dialog open";
    EXPECT_EQ(std::get<TagFilenamesDialog>(*app.dialog).message, "Renamed 1. 2 couldn\u2019t be renamed.");
    EXPECT_EQ(read_file(f.music / "taken.wav"), "taken.wav");
    EXPECT_TRUE(app.redo.empty());
    ASSERT_EQ(app.undo.size(), 1u);
    const std::vector<RenameEntry>& renamed = std::get<RenamedFiles>(app.undo[0]).renames;
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].before, f.music / "a.wav");
    EXPECT_EQ(renamed[0].after, f.music / "a [1A].wav");
    EXPECT_EQ(renamed[0].file, renamed_file_id(f.music / "a [1A].wav")) << "the very file is known";
}
