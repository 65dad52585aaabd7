/*
 * Checks the file list a Library keeps: how rows get ids and are found again after the list is
 * appended to, cut or inserted into, how a row's path and state keep their values, and how
 * selection, opening, the player and the any-analysed check answer. Each test builds its own
 * Library through make_library, so no state passes from one test to the next. Tests that change
 * the rows vector by hand then call note_rows_moved or note_rows_inserted, and set_row_state bumps
 * rows_version, so each such change is told to the Library as the list's own operations would tell
 * it.
 */
#include "model/library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

using namespace kestrune;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using Ids = std::vector<std::uint64_t>;

// Builds a Library whose setup the LibraryStartsFromItsSetup test reads back: cache folder /cache,
// a callback that does nothing, tempo range 80 to 160 and a worker count of 4.
Library make_library() {
    auto [job_tx, job_rx] = make_channel<AnalysisJob>();
    // The Library gets both the sender and the receiver of the result channel, so messages it
    // sends to itself come back on results.
    auto [result_tx, result_rx] = make_channel<LibraryMessage>();
    return Library(LibrarySetup{std::move(job_tx),
                                std::move(result_rx),
                                std::move(result_tx),
                                std::make_shared<const fs::path>("/cache"),
                                [] {},
                                {80.0, 160.0},
                                4});
}

// An analysis result that holds only a tempo of the given bpm, which is all the tests below need
// for an analysed row.
AnalysisResult reading(double bpm) {
    AnalysisResult result;
    // The tempo is made present first so that bpm can be written through it.
    result.tempo.emplace();
    result.tempo->bpm = bpm;
    return result;
}

// A list of five rows, ids 1 to 5, one in each state.
Library library_of_each_state() {
    Library library = make_library();
    // The order of the appends fixes the ids: queued 1, analysing 2, analysed 3 at 120 bpm, failed
    // 4, missing 5. The tests below pick rows by these numbers.
    append_row(library, "/music/queued.wav", FileState::queued(), 10);
    append_row(library, "/music/analysing.wav", FileState::analysing(), 20);
    append_row(library, "/music/analysed.wav", FileState::analysed(reading(120)), 30);
    append_row(library, "/music/failed.wav", FileState::failed(FailureKind::damaged), 40);
    append_row(library, "/music/missing.wav", FileState::missing(), 50);
    return library;
}

// A row's state changed in place, as the list's own operations change one.
void set_row_state(Library& library, std::uint64_t id, FileState state) {
    // Writing the state through find_row alone leaves rows_version unchanged. The cases in
    // AnyRowAnalysedFollowsEveryChangeOfTheRows that queue the analysed row again, or analyse
    // another, expect a fresh walk, and that rests on this bump.
    find_row(library, id)->state = std::move(state);
    ++library.rows_version;
}

}  // namespace

// Ids start at 1, and next_file_id only rises. After id 2 is popped, the next append gets 3, not
// 2, so an old id never names a newer row. A new row's batch is kNeverQueued whatever the append's
// last argument is.
TEST(FileListRows, IdsGrowFromOneAndAreNeverReused) {
    Library library = make_library();
    EXPECT_EQ(append_row(library, "/a.wav", FileState::queued(), 1), 1u);
    EXPECT_EQ(append_row(library, "/b.wav", FileState::queued(), 2), 2u);
    library.rows.pop_back();  // the row with id 2 is removed
    EXPECT_EQ(append_row(library, "/b.wav", FileState::queued(), 2), 3u);
    EXPECT_EQ(find_row(library, 2), nullptr);
    ASSERT_NE(find_row(library, 3), nullptr);
    EXPECT_EQ(find_row(library, 3)->path, "/b.wav");
    EXPECT_EQ(find_row(library, 3)->batch, kNeverQueued);
    // Id 0 is never handed out, so it finds nothing.
    EXPECT_EQ(find_row(library, 0), nullptr);
    // Three ids were handed out (1, 2, 3), so the next is 4.
    EXPECT_EQ(library.next_file_id, 4u);
}

// Rows are found by id through every way the list changes: appended, inserted before others (the
// saved list's rows), removed, and a row removed and one appended with the list as long as before.
TEST(FileListRows, RowsAreFoundByIdHoweverTheListChanged) {
    Library library = make_library();
    // For every row, the lookup must return the address of that very element, and the const lookup
    // must return the element at the same offset. Then each id in gone must find nothing.
    const auto check = [&library](const Ids& gone) {
        for (const LibraryFile& row : library.rows) {
            const LibraryFile* found = find_row(library, row.id);
            ASSERT_EQ(found, &row) << row.id;
            // Addresses are compared, not values, so a lookup that returned another row or a copy
            // of this one would fail.
            EXPECT_EQ(std::as_const(library).rows.data() + (found - library.rows.data()),
                      find_row(std::as_const(library), row.id));
        }
        for (const std::uint64_t id : gone) EXPECT_EQ(find_row(library, id), nullptr) << id;
    };
    // Ids 1 to 5.
    for (int i = 0; i < 5; ++i) append_row(library, "/m/" + std::to_string(i) + ".wav", FileState::queued(), 1);
    // 0 is never given and 6 is not given yet.
    check({0, 6});
    LibraryFile listed;
    listed.path = std::filesystem::path("/m/listed.wav");
    listed.id = 100;
    // A row with id 100, as the saved list brings, goes in front, and every other row moves back
    // one place.
    library.rows.insert(library.rows.begin(), listed);
    note_rows_moved(library);
    check({0, 6});
    library.rows.erase(library.rows.begin() + 2);  // the row with id 2
    note_rows_moved(library);
    check({2});
    // Gets id 6: the count goes on past the removed 2.
    append_row(library, "/m/late.wav", FileState::queued(), 1);
    check({2});
    library.rows.erase(library.rows.begin() + 1);  // id 1, then one more: the same length as before
    note_rows_moved(library);
    // Traced: 100,1,3,4,5,6 becomes 100,3,4,5,6 after the erase, then 100,3,4,5,6,7 after this
    // append. That is six rows again, yet 1 and 2 must stay unfound and 7 must be found.
    append_row(library, "/m/later.wav", FileState::queued(), 1);
    check({1, 2});
    EXPECT_EQ(find_row(library, 7)->path, "/m/later.wav");
}

// While the ids rise along the list (rows appended, rows removed, the saved list's rows inserted
// before rows added meanwhile) rows are found among the rows themselves and the id table holds
// nothing: at 50,000 rows it would hold some 2 MB. Rows inserted among later ones bring it back.
TEST(FileListRows, RisingIdsAreFoundWithoutATable) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> removed_at;  // positions removed after 8 rows were appended
        std::vector<std::uint64_t> inserted;    // ids then inserted at position 2
        // Whether the ids still rise along the list at the end, which decides whether the id table
        // must be empty.
        bool rising;
    };
    // Traced on ids 1 to 8: removing at 7, 3 and 0 drops 8, 4 and 1, leaving 2,3,5,6,7. Removing
    // at 2 twice drops 3 and 4, and putting 4 back at position 2 gives 1,2,4,5,... which still
    // rises. Putting 100 and 101 at position 2 gives 1,2,100,101,3,... which does not rise.
    const Case cases[] = {
        {"appended only", {}, {}, true},
        {"removed from the front, the middle and the end", {7, 3, 0}, {}, true},
        {"inserted where they rise", {2, 2}, {4}, true},
        {"inserted among later ones", {}, {100, 101}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library library = make_library();
        for (int i = 0; i < 8; ++i) append_row(library, "/m/" + std::to_string(i) + ".wav", FileState::queued(), 1);
        (void)find_row(library, 1);
        // 0 and 10 are never given here (the ids run from 1 to 9), and 1000 lies far beyond them.
        Ids gone = {0, 10, 1000};
        for (const std::uint64_t at : c.removed_at) {
            // The id is read before the erase, because afterwards that position holds the next
            // row.
            gone.push_back(library.rows[at].id);
            library.rows.erase(library.rows.begin() + static_cast<std::ptrdiff_t>(at));
            note_rows_moved(library);
        }
        for (std::size_t i = 0; i < c.inserted.size(); ++i) {
            LibraryFile row;
            row.id = c.inserted[i];
            // Placed at positions 2, 3, ... in turn, so the inserted ids keep their given order.
            library.rows.insert(library.rows.begin() + 2 + static_cast<std::ptrdiff_t>(i), row);
        }
        // One note covers the whole run, giving its start and count, where each removal above gets
        // a note of its own.
        if (!c.inserted.empty()) note_rows_inserted(library, 2, c.inserted.size());
        // In the third case id 4 is removed and then inserted back, so it leaves gone and must be
        // found again.
        std::erase_if(gone, [&c](std::uint64_t id) { return std::ranges::count(c.inserted, id) != 0; });
        // This append gets id 9 and goes at the end, above every other id, so it keeps any rise
        // the list had.
        append_row(library, "/m/late.wav", FileState::queued(), 1);
        for (const LibraryFile& row : library.rows) EXPECT_EQ(find_row(library, row.id), &row) << row.id;
        for (const std::uint64_t id : gone) EXPECT_EQ(find_row(library, id), nullptr) << id;
        EXPECT_EQ(library.row_index.at.empty(), c.rising);
        if (c.rising) {
            // An empty table could still keep buckets from before; at most one bucket shows that
            // none of that memory is held.
            EXPECT_LE(library.row_index.at.bucket_count(), 1u);
        }
    }
}

TEST(FileListRows, LibraryStartsFromItsSetup) {
    Library library = make_library();
    // Each value checked here is the one make_library put into LibrarySetup.
    EXPECT_EQ(library.tempo_range(), (TempoRange{80.0, 160.0}));
    EXPECT_EQ(library.worker_count, 4u);
    EXPECT_EQ(*library.cache_folder, "/cache");
    // The Library keeps a sender of its own: with no worker, scan or lookup left, the result
    // channel is empty, never closed.
    EXPECT_EQ(library.results.try_recv().first, RecvStatus::empty);
    // A message sent on result_sender arrives on results, so the two are ends of one channel.
    EXPECT_TRUE(library.result_sender.send(Failed{FailureKind::damaged, 7, 1}));
    EXPECT_EQ(library.results.try_recv().first, RecvStatus::ok);
}

// A state's payload is read through reading() and failure(), which give nullptr and nullopt when
// the state has none. Assigning a new state replaces all of it, so a row queued again no longer
// gives its old reading.
TEST(FileListRows, StateCarriesItsPayloadAndDropsTheReadingWhenLeft) {
    Library library = make_library();
    const std::uint64_t id = append_row(library, "/a.wav", FileState::analysed(reading(128)), 1);
    LibraryFile& row = *find_row(library, id);
    EXPECT_EQ(row.state.reading()->bpm(), 128.0);
    EXPECT_EQ(row.state.failure(), std::nullopt);

    row.state = FileState::queued();
    EXPECT_EQ(row.state.reading(), nullptr);
    EXPECT_EQ(row.state, FileState::queued());

    row.state = FileState::failed(FailureKind::protected_);
    EXPECT_EQ(row.state.kind(), FileStateKind::Failed);
    EXPECT_EQ(row.state.failure(), FailureKind::protected_);
    EXPECT_EQ(row.state.reading(), nullptr);
}

// A list of 50,000 rows holds each path once: as its bytes, in one block led by their count, with no
// list of components beside them (a path object's is some 350 bytes more a row) and no string's
// length and capacity in the row, while a row's path still answers as a path does. The lengths
// around 255 are where the block's count changes form.
TEST(FileListRows, RowPathKeepsTheBytesAloneAndAnswersAsAPath) {
    // The build fails, rather than a test, if a row's path grows past one pointer.
    static_assert(sizeof(LibraryFile::path) == sizeof(void*), "a row's path holds one pointer");
    // Builds a path exactly length bytes long from /m/, with a slash wherever size % 40 == 39 and
    // a letter elsewhere. The first slash after /m/ therefore lands at index 39, and long paths
    // have many components.
    const auto long_path = [](std::size_t length) {
        std::string text = "/m/";
        while (text.size() < length)
            text += text.size() % 40 == 39 ? '/' : static_cast<char>('a' + text.size() % 26);
        return text;
    };
    struct Case {
        std::string path;
        std::string other;
    };
    // Each pair holds a path and another to compare it with. Some differ only where path
    // comparison ignores the difference (a doubled separator), some differ in case or by a
    // trailing slash, some hold bytes that are not valid text, and the lengths 254, 255 and 256
    // lie on either side of the change in the block's count.
    const Case cases[] = {
        {"/m/crate0/set0/track 0.wav", "/m/crate0/set0/track 0.wav"},
        {"/m/crate0//set0/track 0.wav", "/m/crate0/set0/track 0.wav"},  // equal as paths, not as bytes
        {"/m/Song.wav", "/m/song.wav"},
        {"/m/\xff\xfe.wav", "/m/\xff\xfe.wav"},
        {"/m/album/", "/m/album"},
        {"relative.flac", "/relative.flac"},
        {"", ""},
        {"a", "a"},
        {"/", "//"},
        {"/m/line\nbreak\ttab \"quoted\" back\\slash |bar| \x01\x7f.wav", "/m/line\nbreak.wav"},
        {"/m/\xef\xbf\xbd \xc3\x28 \xe2\x82.wav", "/m/\xef\xbf\xbd \xc3\x28 \xe2\x82.wav"},
        {long_path(254), long_path(254)},
        {long_path(255), long_path(255) + "/"},
        {long_path(256), long_path(255)},
        {long_path(4000) + "/\xff.wav", long_path(4000) + "//\xff.wav"},
    };
    // Every answer is checked against a std::filesystem::path made from the same text, so no case
    // needs expected values of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.size());
        SCOPED_TRACE(c.path);
        const fs::path as_path(c.path);
        LibraryFile row;
        row.path = as_path;
        EXPECT_EQ(row.path.native(), as_path.native());
        EXPECT_EQ(std::string(row.path.c_str()), as_path.native());
        EXPECT_EQ(row.path.empty(), as_path.empty());
        EXPECT_EQ(row.path.filename(), as_path.filename());
        EXPECT_EQ(row.path.parent_path(), as_path.parent_path());
        EXPECT_EQ(row.path.extension(), as_path.extension());
        // Equality against a path, a RowPath and a plain string must all agree with path equality,
        // so a doubled separator compares the same way in each.
        EXPECT_EQ(row.path == fs::path(c.other), as_path == fs::path(c.other));
        EXPECT_EQ(row.path == RowPath(fs::path(c.other)), as_path == fs::path(c.other));
        EXPECT_EQ(row.path == c.other, as_path == fs::path(c.other));
        EXPECT_EQ(row.path.compare(fs::path(c.other)), as_path.compare(fs::path(c.other)));
        // Both must give the same key, so an order built on path_compare_key does not depend on
        // which type holds the path.
        EXPECT_EQ(path_compare_key(row.path), path_compare_key(as_path));
        std::ostringstream printed, printed_path;
        printed << row.path;
        printed_path << as_path;
        EXPECT_EQ(printed.str(), printed_path.str());
        // Turning the row's path back into a path gives the same native text.
        const fs::path back = row.path;
        EXPECT_EQ(back.native(), as_path.native());

        // Copied, moved and given again, the bytes stay the same, also from the path's own text.
        RowPath copy = row.path;
        EXPECT_EQ(copy.native(), c.path);
        RowPath moved = std::move(copy);
        EXPECT_EQ(moved.native(), c.path);
        RowPath assigned(std::string("/elsewhere"));
        assigned = moved;
        EXPECT_EQ(assigned.native(), c.path);
        assigned = RowPath(c.other);
        EXPECT_EQ(assigned.native(), c.other);
        // The text assigned here points into the path's own block, and the result must still be
        // c.other.
        assigned = assigned.c_str();
        EXPECT_EQ(assigned.native(), c.other);
        // Assignment to itself keeps the bytes.
        assigned = assigned;
        EXPECT_EQ(assigned.native(), c.other);
        // A plain string can also be assigned to a row's path.
        row.path = c.other;
        EXPECT_EQ(row.path.native(), c.other);
    }
}

// select_only first, then dirty is cleared, so only the toggles below can set it again. Toggling 1
// off still moves anchor and current to 1.
TEST(FileListSelection, ToggleFlipsMembershipAndAlwaysMovesAnchorAndCurrent) {
    Library library = make_library();
    select_only(library, 1);
    library.dirty = false;

    toggle_file_selection(library, 2);
    EXPECT_EQ(library.selection, (IdSet{1, 2}));
    toggle_file_selection(library, 1);
    EXPECT_EQ(library.selection, (IdSet{2}));
    EXPECT_EQ(library.anchor, 1u);
    EXPECT_EQ(library.current, 1u);
    EXPECT_TRUE(library.dirty);
    toggle_file_selection(library, 1);
    EXPECT_EQ(library.selection, (IdSet{1, 2}));
}

// Traced for anchor 30 and a click on 10: 30 is at position 4 and 10 at position 1 of visible, so
// positions 1 to 4 give 10, 40, 20 and 30. Id order plays no part.
TEST(FileListSelection, RangeExtendsFromTheVisibleAnchorInVisibleOrder) {
    // Visible order differs from id order, as under a sort.
    const Ids visible = {50, 10, 40, 20, 30};
    struct Case {
        const char* name;
        std::optional<std::uint64_t> anchor;
        std::uint64_t clicked;
        IdSet want_selection;
        std::optional<std::uint64_t> want_anchor;
    };
    const Case cases[] = {
        {"no anchor: the clicked row alone, anchor stays empty", {}, 40, {40}, {}},
        {"anchor fifth, second clicked: second to fifth", 30, 10, {10, 40, 20, 30}, 30},
        {"anchor first, third clicked", 50, 40, {50, 10, 40}, 50},
        {"anchor clicked again: the row alone", 20, 20, {20}, 20},
        {"anchor hidden by the search: the clicked row alone, anchor kept", 99, 20, {20}, 99},
        {"clicked row not visible: selected alone and made the anchor", 10, 77, {77}, 77},
        {"neither visible: selected alone", 99, 77, {77}, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library library = make_library();
        // Whatever is selected before, even the hidden 66, is replaced, not added to.
        library.selection = {10, 66};  // an earlier selection, also of a hidden row, is replaced
        library.anchor = c.anchor;
        select_range(library, c.clicked, visible);
        EXPECT_EQ(library.selection, c.want_selection);
        EXPECT_EQ(library.anchor, c.want_anchor);
        // current always becomes the clicked row, whether or not the anchor moved.
        EXPECT_EQ(library.current, c.clicked);
        EXPECT_TRUE(library.dirty);
    }
}

// set_selection replaces the selection with exactly the ids given. The anchor and current set by
// select_only(9) stay, even though row 9 is not among them.
TEST(FileListSelection, SelectAllTakesExactlyTheVisibleRowsAndKeepsTheAnchor) {
    Library library = make_library();
    select_only(library, 9);  // hidden by the search
    library.dirty = false;
    set_selection(library, {3, 1, 2});
    EXPECT_EQ(library.selection, (IdSet{1, 2, 3}));
    EXPECT_EQ(library.anchor, 9u);
    EXPECT_EQ(library.current, 9u);
    EXPECT_TRUE(library.dirty);
}

// The rows are appended with ids 1 to 5 in order, so list order equals id order here. Ids with no
// row, such as 42, are left out, and an empty selection gives an empty list.
TEST(FileListSelection, SelectedIdsComeInListOrder) {
    Library library = make_library();
    for (int i = 0; i < 5; ++i)
        append_row(library, "/f" + std::to_string(i) + ".wav", FileState::queued(), 0);
    EXPECT_TRUE(selected_ids_in_order(library).empty());
    set_selection(library, {5, 2, 4, 42});  // 42 has no row
    EXPECT_EQ(selected_ids_in_order(library), (Ids{2, 4, 5}));
}

// A row comes back only when the selection has exactly one id and that id has a row. An id with no
// row, two ids or none all give nullptr.
TEST(FileListSelection, SingleSelectedFileNeedsExactlyOneSelectedRow) {
    Library library = library_of_each_state();
    struct Case {
        const char* name;
        Ids selected;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"one selected row", {3}, 3},
        {"one selected id without a row", {42}, {}},
        {"two selected", {3, 4}, {}},
        {"nothing selected", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_selection(library, c.selected);
        const LibraryFile* row = single_selected_file(library);
        EXPECT_EQ(row ? std::optional(row->id) : std::nullopt, c.want);
    }
}

// Without show, only an analysed or a missing row asks for anything. Neither the selection nor
// dirty changes in any case.
TEST(FileListOpen, WithoutShowEachStateAsksForItsOwnFollowUp) {
    TempDir dir;
    fs::create_directories(dir / "music");
    Library library = library_of_each_state();
    // The missing file's folder is gone as well; its grandparent is the deepest that exists.
    find_row(library, 5)->path = dir.path() / "music" / "gone" / "missing.wav";
    set_selection(library, {1});
    library.dirty = false;

    struct Case {
        const char* name;
        std::uint64_t id;
        OpenFileOutcome want;
    };
    const Case cases[] = {
        {"queued: nothing", 1, std::monostate{}},
        {"analysing: nothing", 2, std::monostate{}},
        {"analysed: toggles playback", 3, TogglePlayback{3}},
        {"failed: nothing", 4, std::monostate{}},
        {"missing: asks where it went", 5, LocateMissingFile{"missing.wav", dir.path() / "music", 5}},
        {"no such row: nothing", 42, std::monostate{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_file(library, c.id, false), c.want);
        EXPECT_EQ(library.selection, (IdSet{1}));
        EXPECT_FALSE(library.dirty);
    }
}

TEST(FileListOpen, WithShowSelectsTheFileAloneWhateverItsState) {
    Library library = library_of_each_state();
    set_selection(library, {1, 2});
    // With show, even the missing row 5 gives ShowOneFileView and becomes the only selected row,
    // the anchor and current.
    EXPECT_EQ(open_file(library, 5, true), OpenFileOutcome(ShowOneFileView{}));
    EXPECT_EQ(library.selection, (IdSet{5}));
    EXPECT_EQ(library.anchor, 5u);
    EXPECT_EQ(library.current, 5u);
    EXPECT_TRUE(library.dirty);
}

TEST(FileListPlayer, PlayerFollowsASingleSelectionWhilePlaying) {
    using Follow = std::variant<std::monostate, TogglePlayback, StopPlayback>;
    struct Case {
        const char* name;
        // Whether the player is playing, and the id of what it plays.
        PlayerFacts player;
        Ids selected;
        Follow want;
    };
    const PlayerFacts playing_3{true, 3};
    // Row 6 is the analysed file appended in each case below, at 90 bpm. An analysed selection
    // that differs from what plays asks for TogglePlayback, a selected row in any other state
    // stops the player, and anything but exactly one selected row with a row behind it leaves the
    // player alone.
    const Case cases[] = {
        {"another analysed file plays", {true, 6}, {3}, TogglePlayback{3}},
        {"a queued file stops the player", playing_3, {1}, StopPlayback{}},
        {"an analysing file stops the player", playing_3, {2}, StopPlayback{}},
        {"a failed file stops the player", playing_3, {4}, StopPlayback{}},
        {"a missing file stops the player", playing_3, {5}, StopPlayback{}},
        {"the playing file plays on", playing_3, {3}, std::monostate{}},
        {"two selected leave the player alone", {true, 6}, {3, 6}, std::monostate{}},
        {"none selected leaves the player alone", playing_3, {}, std::monostate{}},
        {"a selected id without a row", playing_3, {42}, std::monostate{}},
        {"a player that does not play is left alone", {false, 6}, {3}, std::monostate{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library library = library_of_each_state();
        append_row(library, "/music/other.wav", FileState::analysed(reading(90)), 60);
        set_selection(library, c.selected);
        // Only the player part of the answer is checked here; arm_save has a test of its own.
        EXPECT_EQ(sync_player_to_selection(library, c.player).player, c.want);
    }
}

// select_only leaves the list dirty, so the first sync arms a save and clears dirty. The second
// finds nothing changed and does not arm.
TEST(FileListPlayer, SaveIsArmedOnlyWhenTheListChanged) {
    Library library = library_of_each_state();
    select_only(library, 3);
    EXPECT_TRUE(sync_player_to_selection(library, {}).arm_save);
    EXPECT_FALSE(library.dirty);
    EXPECT_FALSE(sync_player_to_selection(library, {}).arm_save);
}

TEST(FileListOpen, FileNameText) {
    struct Case {
        const char* name;
        std::string path;
        std::string want;
    };
    // Unlike fs::path::filename, a trailing separator still gives the name before it. The root and
    // a parent step give an empty name, and an invalid byte comes back replaced, not kept.
    const Case cases[] = {
        {"plain", "/music/song.wav", "song.wav"},
        {"relative name", "song.wav", "song.wav"},
        {"trailing separator", "/music/song.wav/", "song.wav"},
        {"root", "/", ""},
        {"parent step", "/music/..", ""},
        {"invalid byte", "/music/so\xffng.wav", "so\xEF\xBF\xBDng.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_name_text(c.path), c.want);
    }
}

TEST(FileListOpen, NearestExistingFolderSkipsWhatIsGoneOrNotAFolder) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    // file.txt is a file, so a path that runs through it has an ancestor that exists but is no
    // folder.
    std::ofstream(dir / "a" / "file.txt") << "x";
    struct Case {
        const char* name;
        fs::path path;
        fs::path want;
    };
    // With a trailing separator the path names b itself, so the search starts from b's parent, a.
    // A bare name has no folder, so the answer is the empty path.
    const Case cases[] = {
        {"parent exists", dir / "a" / "b" / "song.wav", dir / "a" / "b"},
        {"two levels gone", dir / "a" / "b" / "x" / "y" / "song.wav", dir / "a" / "b"},
        {"an ancestor that is a file is passed over", dir / "a" / "file.txt" / "song.wav", dir / "a"},
        {"trailing separator", dir.path() / "a" / "b" / "", dir / "a"},
        {"no folder in a bare name", "song.wav", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearest_existing_folder(c.path), c.want);
    }
}

// Whether any row is analysed is asked at every frame; it is found by walking the rows only when
// what it found last may no longer hold. Each case starts from a list whose answer was just found
// (and a second ask walked nothing), changes it, and asks twice: the answer must follow every
// change, and the second ask never walks again.
TEST(FileListRows, AnyRowAnalysedFollowsEveryChangeOfTheRows) {
    // Each case starts from a settled memo. It then records whether the next ask must walk the
    // rows, since a change that cannot alter the answer must cost no walk.
    struct Case {
        const char* name;
        bool analysed_at_start;  // row 3 analysed (else failed)
        void (*change)(Library&);
        bool want;
        bool walks;  // the first ask after the change walks the rows
    };
    const Case cases[] = {
        {"nothing changed, an analysed row", true, [](Library&) {}, true, false},
        {"nothing changed, none analysed", false, [](Library&) {}, false, false},
        {"the selection, the sort and the search change no row", false, [](Library& l) { select_only(l, 2); },
         false, false},
        {"the analysed row queued again", true, [](Library& l) { set_row_state(l, 3, FileState::queued()); },
         false, true},
        {"the analysed row removed", true,
         [](Library& l) {
             // Position 2 holds id 3, the analysed row.
             l.rows.erase(l.rows.begin() + 2);
             note_rows_moved(l);
         },
         false, true},
        {"another row removed, the analysed one stays", true,
         [](Library& l) {
             // Position 0 holds id 1, a queued row, so the answer cannot change. The case expects
             // no walk even though note_rows_moved was called.
             l.rows.erase(l.rows.begin());
             note_rows_moved(l);
         },
         true, false},
        {"a row becomes analysed", false,
         [](Library& l) { set_row_state(l, 5, FileState::analysed(reading(90))); }, true, true},
        {"an analysed row appended", false,
         [](Library& l) { append_row(l, "/music/new.wav", FileState::analysed(reading(90)), 1); }, true,
         true},
        {"an analysed row inserted before the others", false,
         [](Library& l) {
             LibraryFile row;
             row.id = 100;
             row.state = FileState::analysed(reading(90));
             l.rows.insert(l.rows.begin(), std::move(row));
             note_rows_moved(l);
         },
         true, true},
        {"the list cleared", true,
         [](Library& l) {
             l.rows.clear();
             note_rows_moved(l);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library library = library_of_each_state();
        // Row 3 is made failed before the first ask, so no row starts analysed.
        if (!c.analysed_at_start) set_row_state(library, 3, FileState::failed(FailureKind::damaged));
        // The first ask may walk, and the second must not, so the walk count taken next starts
        // from a memo that has already settled.
        ASSERT_EQ(any_row_analysed(library), c.analysed_at_start);
        ASSERT_EQ(any_row_analysed(library), c.analysed_at_start);
        const std::uint64_t walks = library.analysed_memo.walks;
        c.change(library);
        EXPECT_EQ(any_row_analysed(library), c.want);
        // The first ask after the change adds exactly one walk, or none, as the case states.
        EXPECT_EQ(library.analysed_memo.walks - walks, c.walks ? 1u : 0u);
        EXPECT_EQ(any_row_analysed(library), c.want);
        // An ask with nothing changed in between must add no walk.
        EXPECT_EQ(library.analysed_memo.walks - walks, c.walks ? 1u : 0u) << "asked again without a change";
    }
}
