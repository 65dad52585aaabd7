#include "model/library_messages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/removal.hpp"
#include "library/held_jobs.hpp"
#include "model/analysis_queue.hpp"
#include "model/folder_scan.hpp"
#include "model/relink.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Ids = std::vector<std::uint64_t>;

// A Library whose job channel's receiving end the test holds in place of the workers. It has no
// cache folder, so a cached-readings lookup finds nothing.
struct Fixture : kestrune::testing::HeldJobs {
    explicit Fixture(std::uint64_t workers = 4) : HeldJobs(workers, nullptr, {60.0, 200.0}) {}

    std::uint64_t add(const std::string& path, FileState state = FileState::queued()) {
        return append_row(library, path, std::move(state), 100);
    }

    void send(LibraryMessage message) { ASSERT_TRUE(library.result_sender.send(std::move(message))); }

    // The file ids of the jobs sent since the last call.
    Ids sent() {
        Ids ids;
        while (auto job = jobs_rx.try_recv().second) ids.push_back(job->file_id);
        return ids;
    }

    FileStateKind state_of(std::uint64_t id) { return find_row(library, id)->state.kind(); }
};

AnalysisResult reading_of(double duration) {
    AnalysisResult r;
    r.duration = duration;
    return r;
}

ScannedFile scanned(const std::string& path, CacheLookup lookup = CacheMiss{}, std::uint64_t size = 10) {
    return ScannedFile{std::move(lookup), path, size};
}

std::vector<std::string> paths_of(const Library& library) {
    std::vector<std::string> paths;
    for (const auto& row : library.rows) paths.push_back(row.path.string());
    return paths;
}

Ids selected(const Library& library) { return selected_ids_in_order(library); }

}  // namespace

TEST(LibraryMessages, EmptyChannelIsNoPoll) {
    Fixture f;
    f.add("/m/a.wav");
    const std::uint64_t version = f.library.rows_version;
    EXPECT_FALSE(poll_library_channel(f.library));
    EXPECT_EQ(f.library.rows_version, version);
    EXPECT_FALSE(f.library.dirty);
}

TEST(LibraryMessages, CurrentAnswerSetsTheRowAndFreesTheWorkerSlot) {
    struct Case {
        const char* name;
        LibraryMessage answer;  // for file 1, whose job number is 1
        FileStateKind want;
        std::optional<FailureKind> want_failure;
    };
    const Case cases[] = {
        {"a reading", Analysed{reading_of(42.0), 1, 1}, FileStateKind::Analysed, std::nullopt},
        {"a stored failure", Failed{FailureKind::damaged, 1, 1}, FileStateKind::Failed, FailureKind::damaged},
        {"missing is its own state", Failed{FailureKind::missing, 1, 1}, FileStateKind::Missing,
         std::nullopt},
        {"cancelled waits again, outside the queue", Failed{FailureKind::cancelled, 1, 1},
         FileStateKind::Queued, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(/*workers=*/1);
        const std::uint64_t a = f.add("/m/a.wav");
        const std::uint64_t b = f.add("/m/b.wav");
        enqueue_for_analysis(f.library, {a, b});
        ASSERT_EQ(f.sent(), Ids{a});
        ASSERT_EQ(f.library.running.at(a).job_number, 1u);
        const std::uint64_t version = f.library.rows_version;

        f.send(c.answer);
        EXPECT_TRUE(poll_library_channel(f.library));

        EXPECT_EQ(f.state_of(a), c.want);
        EXPECT_EQ(find_row(f.library, a)->state.failure(), c.want_failure);
        if (c.want == FileStateKind::Analysed) {
            EXPECT_EQ(find_row(f.library, a)->state.reading()->duration(), 42.0);
        }
        EXPECT_FALSE(f.library.running.contains(a));
        EXPECT_EQ(f.sent(), Ids{b}) << "the pump gave the freed slot to the next file";
        EXPECT_EQ(f.library.queue, std::deque<std::uint64_t>{}) << "a cancelled row is not queued again";
        EXPECT_GE(f.library.rows_version, version + 2) << "one for the message, one for the answer";
    }
}

TEST(LibraryMessages, StaleAnswersAreDroppedWithoutPumping) {
    Fixture f(/*workers=*/2);
    const std::uint64_t a = f.add("/m/a.wav");
    const std::uint64_t b = f.add("/m/b.wav");
    f.library.next_job_number = 7;
    enqueue_for_analysis(f.library, {a});
    // Cancelled (say, by a change of the tempo range): nothing runs, and the batch is still open for
    // the pump that follows the cancellation to close.
    ASSERT_TRUE(cancel_analysis_job(f.library, a));
    f.sent();
    const std::size_t events = f.library.batch_events.size();
    const std::uint64_t version = f.library.rows_version;

    f.send(Analysed{reading_of(1.0), a, 7});     // the cancelled job of a
    f.send(Failed{FailureKind::damaged, b, 3});  // b runs nothing
    EXPECT_TRUE(poll_library_channel(f.library)) << "stale messages count as taken";
    EXPECT_EQ(f.state_of(a), FileStateKind::Analysing) << "left for the canceller";
    EXPECT_EQ(f.state_of(b), FileStateKind::Queued);
    EXPECT_EQ(f.library.batch_events.size(), events) << "no pump, so the batch did not close";
    EXPECT_EQ(f.library.rows_version, version + 2) << "one per message, nothing else";

    f.library.next_job_number = 9;
    enqueue_for_analysis(f.library, {a});
    ASSERT_EQ(f.sent(), Ids{a});
    f.send(Analysed{reading_of(1.0), a, 7});
    f.send(Analysed{reading_of(2.0), a, 9});
    EXPECT_TRUE(poll_library_channel(f.library));
    EXPECT_EQ(find_row(f.library, a)->state.reading()->duration(), 2.0) << "only job 9 counts";
    EXPECT_TRUE(f.library.running.empty());
    EXPECT_TRUE(std::holds_alternative<BatchFinished>(f.library.batch_events.back()));
}

TEST(LibraryMessages, LastAnswerClosesTheBatchInTheSamePoll) {
    for (const bool row_removed : {false, true}) {
        SCOPED_TRACE(row_removed ? "the row was removed meanwhile" : "the row is listed");
        Fixture f(/*workers=*/2);
        const std::uint64_t a = f.add("/m/a.wav");
        const std::uint64_t b = f.add("/m/b.wav");
        enqueue_for_analysis(f.library, {a, b});
        f.send(Failed{FailureKind::notAudio, a, 1});
        ASSERT_TRUE(poll_library_channel(f.library));
        EXPECT_TRUE(std::holds_alternative<BatchStarted>(f.library.batch_events.back())) << "b still runs";
        if (row_removed) std::erase_if(f.library.rows, [&](const LibraryFile& r) { return r.id == b; });

        f.send(Analysed{reading_of(3.0), b, 2});
        ASSERT_TRUE(poll_library_channel(f.library));
        EXPECT_TRUE(f.library.running.empty());
        EXPECT_FALSE(f.library.batch_open);
        const auto* finished = std::get_if<BatchFinished>(&f.library.batch_events.back());
        ASSERT_NE(finished, nullptr);
        EXPECT_EQ(finished->flagged, 1u) << "the failed file";
        EXPECT_EQ(finished->files, row_removed ? 1u : 2u);
    }
}

TEST(LibraryMessages, ScanAddsNewFilesAndDecidesTheSelection) {
    struct Case {
        const char* name;
        std::vector<std::string> listed;  // rows before the scan; "*" marks the selected ones
        std::vector<std::string> scan;
        std::vector<std::string> want_rows;
        std::vector<std::string> want_selected;
        std::string want_current;                // "" when nothing became current
        std::optional<std::string> want_notice;  // the notice was "old" before the scan
        bool want_dirty;
    };
    const Case cases[] = {
        {"an empty folder", {"/m/a.wav"}, {}, {"/m/a.wav"}, {}, "", "No audio files found.", false},
        {"a listed file is selected alone again, no notice",
         {"*/m/a.wav", "/m/b.wav"},
         {"/m/b.wav"},
         {"/m/a.wav", "/m/b.wav"},
         {"/m/b.wav"},
         "/m/b.wav",
         std::nullopt,
         true},
        {"a folder of listed files selects its first file in scan order",
         {"/m/a.wav", "/m/b.wav"},
         {"/m/b.wav", "/m/a.wav"},
         {"/m/a.wav", "/m/b.wav"},
         {"/m/b.wav"},
         "/m/b.wav",
         std::nullopt,
         true},
        {"one new file while another is selected takes the selection",
         {"*/m/a.wav"},
         {"/m/n.wav"},
         {"/m/a.wav", "/m/n.wav"},
         {"/m/n.wav"},
         "/m/n.wav",
         "old",
         true},
        {"three new files leave a selection as it was",
         {"*/m/a.wav", "/m/b.wav"},
         {"/m/x.wav", "/m/y.wav", "/m/z.wav"},
         {"/m/a.wav", "/m/b.wav", "/m/x.wav", "/m/y.wav", "/m/z.wav"},
         {"/m/a.wav"},
         "",
         "old",
         true},
        {"three new files with nothing selected select the first",
         {"/m/a.wav"},
         {"/m/x.wav", "/m/y.wav", "/m/z.wav"},
         {"/m/a.wav", "/m/x.wav", "/m/y.wav", "/m/z.wav"},
         {"/m/x.wav"},
         "/m/x.wav",
         "old",
         true},
        {"paths compare as bytes: letter case and a doubled slash make other files",
         {"/m/Song.wav"},
         {"/m/song.wav", "/m//Song.wav", "/m/Song.wav"},
         {"/m/Song.wav", "/m/song.wav", "/m//Song.wav"},
         {"/m/song.wav"},
         "/m/song.wav",
         "old",
         true},
        {"a file scanned twice is new twice: only rows listed before count",
         {"*/m/a.wav"},
         {"/m/n.wav", "/m/n.wav"},
         {"/m/a.wav", "/m/n.wav", "/m/n.wav"},
         {"/m/a.wav"},
         "",
         "old",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(/*workers=*/8);
        for (const std::string& entry : c.listed) {
            const bool selected_row = entry.front() == '*';
            const std::uint64_t id =
                f.add(selected_row ? entry.substr(1) : entry, FileState::failed(FailureKind::damaged));
            if (selected_row) f.library.selection.insert(id);
        }
        f.library.pending_notice = "old";
        ScanResult scan;
        for (const std::string& path : c.scan) scan.files.push_back(scanned(path));
        f.send(std::move(scan));

        EXPECT_TRUE(poll_library_channel(f.library));

        EXPECT_EQ(paths_of(f.library), c.want_rows);
        std::vector<std::string> selected_paths;
        for (const std::uint64_t id : selected(f.library))
            selected_paths.push_back(find_row(f.library, id)->path.string());
        EXPECT_EQ(selected_paths, c.want_selected);
        EXPECT_EQ(f.library.current ? find_row(f.library, *f.library.current)->path.native() : "",
                  c.want_current);
        EXPECT_EQ(f.library.anchor, f.library.current) << "selected alone: also the anchor";
        EXPECT_EQ(f.library.pending_notice, c.want_notice);
        EXPECT_EQ(f.library.dirty, c.want_dirty);
        for (std::size_t i = c.listed.size(); i < f.library.rows.size(); ++i) {
            EXPECT_EQ(f.state_of(f.library.rows[i].id), FileStateKind::Analysing)
                << "a new file without a reading";
        }
    }
}

TEST(LibraryMessages, NewRowsTakeTheirStateFromTheLookup) {
    Fixture f(/*workers=*/1);
    f.library.next_file_id = 20;
    ScanResult scan;
    scan.files = {scanned("/m/cached.wav", CacheReading{reading_of(12.5)}, 111),
                  scanned("/m/miss1.wav", CacheMiss{}, 222),
                  scanned("/m/bad.wav", CacheFailed{FailureKind::unsupported}, 333),
                  scanned("/m/miss2.wav", CacheMiss{}, 0)};
    f.send(std::move(scan));
    ASSERT_TRUE(poll_library_channel(f.library));

    ASSERT_EQ(f.library.rows.size(), 4u);
    const auto& rows = f.library.rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, 20 + i) << "ids in scan order";
        EXPECT_EQ(rows[i].tempo_factor, 1.0);
        EXPECT_EQ(rows[i].bookmark, std::nullopt);
    }
    EXPECT_EQ(rows[0].size, 111u);
    EXPECT_EQ(rows[3].size, 0u);
    EXPECT_EQ(rows[0].state.kind(), FileStateKind::Analysed);
    EXPECT_EQ(rows[0].state.reading()->duration(), 12.5);
    EXPECT_EQ(rows[2].state.failure(), FailureKind::unsupported);
    EXPECT_EQ(rows[0].batch, kNeverQueued) << "a cached row joins no batch";
    EXPECT_EQ(rows[2].batch, kNeverQueued);
    EXPECT_EQ(f.sent(), Ids{21}) << "only the misses are queued";
    EXPECT_EQ(f.library.queue, std::deque<std::uint64_t>{23});
    EXPECT_EQ(std::get<BatchStarted>(f.library.batch_events.back()).files, 2u);
    EXPECT_EQ(selected(f.library), Ids{20});
}

TEST(LibraryMessages, ScanAddsAtMostFiveHundredRows) {
    Fixture f(/*workers=*/4);
    f.add("/m/listed.wav");
    ScanResult scan;
    scan.files.push_back(scanned("/m/listed.wav"));
    for (int i = 0; i < 1200; ++i) {
        const std::string path = "/m/" + std::to_string(i) + ".wav";
        scan.files.push_back(i % 2 == 0 ? scanned(path) : scanned(path, CacheReading{reading_of(i)}));
    }
    f.send(std::move(scan));
    ASSERT_TRUE(poll_library_channel(f.library));

    EXPECT_EQ(f.library.pending_notice,
              "Analysing the first 500 of 1200 files. Add the folder again for the next ones.");
    ASSERT_EQ(f.library.rows.size(), 501u);
    EXPECT_EQ(f.library.rows[1].path, "/m/0.wav");
    EXPECT_EQ(f.library.rows[500].path, "/m/499.wav") << "the first 500 in scan order";
    EXPECT_EQ(f.sent().size(), 4u);
    EXPECT_EQ(f.library.queue.size(), 250u - 4u) << "only the rows without a cached reading";
}

// A scan that covers listed rows brings what it found for them: readings follow the files.
TEST(LibraryMessages, ListedRowsAScanCoversFollowTheirFiles) {
    Fixture f(/*workers=*/4);
    const AnalysisResult old = reading_of(1.0);
    const std::uint64_t same = f.add("/m/same.wav", FileState::analysed(old));
    const std::uint64_t changed = f.add("/m/changed.wav", FileState::analysed(old));
    const std::uint64_t vanished = f.add("/m/vanished.wav", FileState::analysed(old));
    const std::uint64_t renamed = f.add("/m/before.wav", FileState::analysed(old));
    const std::uint64_t missing = f.add("/m/back.wav", FileState::missing());
    const std::uint64_t onto = f.add("/m/other-name.wav", FileState::missing());
    const std::uint64_t holder = f.add("/m/held.wav", FileState::failed(FailureKind::damaged));
    const std::uint64_t running = f.add("/m/running.wav", FileState::queued());
    enqueue_for_analysis(f.library, {running});
    f.sent();
    f.library.selection = {onto};
    f.library.dirty = false;

    ScanResult scan;
    // The renamed file is found by the walk too, as a file not listed when the scan started.
    scan.files = {scanned("/m/after.wav"), scanned("/m/new.wav"), scanned("/m/new2.wav")};
    scan.rechecked = {
        {same, fs::path("/m/same.wav"), 10, CacheReading{reading_of(1.0)}},
        {changed, fs::path("/m/changed.wav"), 20, CacheMiss{}},
        {vanished, std::nullopt, 0, CacheMiss{}},
        {renamed, fs::path("/m/after.wav"), 30, CacheMiss{}},
        {missing, fs::path("/m/back.wav"), 40, CacheFailed{FailureKind::unsupported}},
        {onto, fs::path("/m/held.wav"), 50, CacheMiss{}},
        {running, std::nullopt, 0, CacheMiss{}},
    };
    f.send(std::move(scan));
    ASSERT_TRUE(poll_library_channel(f.library));

    EXPECT_EQ(paths_of(f.library),
              (std::vector<std::string>{"/m/same.wav", "/m/changed.wav", "/m/vanished.wav", "/m/after.wav",
                                        "/m/back.wav", "/m/held.wav", "/m/running.wav", "/m/new.wav",
                                        "/m/new2.wav"}))
        << "the renamed file follows its row and is not listed twice; the row of a listed file gives way";
    EXPECT_EQ(f.state_of(same), FileStateKind::Analysed);
    EXPECT_EQ(f.state_of(changed), FileStateKind::Analysing) << "a changed file is analysed again";
    EXPECT_EQ(f.state_of(vanished), FileStateKind::Missing);
    EXPECT_EQ(f.state_of(renamed), FileStateKind::Analysing);
    EXPECT_EQ(find_row(f.library, renamed)->size, 30u);
    EXPECT_EQ(find_row(f.library, missing)->state.failure(), FailureKind::unsupported);
    EXPECT_EQ(f.state_of(running), FileStateKind::Analysing) << "a row with a job keeps it";
    EXPECT_EQ(selected(f.library), (Ids{holder})) << "the selection passes to the row that stays";
    EXPECT_TRUE(f.library.dirty);
}

TEST(LibraryMessages, ALargeFolderAddedAgainTellsTheTrueCount) {
    Fixture f(/*workers=*/4);
    ScanResult scan;
    for (int i = 0; i < 2000; ++i) scan.files.push_back(scanned("/m/" + std::to_string(i) + ".wav"));
    scan.left_out = 6500;
    f.send(std::move(scan));
    ASSERT_TRUE(poll_library_channel(f.library));
    EXPECT_EQ(f.library.rows.size(), 500u);
    EXPECT_EQ(f.library.pending_notice,
              "Analysing the first 500 of 8500 files. Add the folder again for the next ones.");

    // Fewer than 500 new files, but more left out by the scan's limit: the notice still tells.
    ScanResult rest;
    for (int i = 0; i < 300; ++i) rest.files.push_back(scanned("/n/" + std::to_string(i) + ".wav"));
    rest.left_out = 900;
    f.send(std::move(rest));
    ASSERT_TRUE(poll_library_channel(f.library));
    EXPECT_EQ(f.library.rows.size(), 800u);
    EXPECT_EQ(f.library.pending_notice,
              "Analysing the first 300 of 1200 files. Add the folder again for the next ones.");
}

TEST(LibraryMessages, OfTwoRowsWithOnePathTheLaterOneIsKnown) {
    Fixture f;
    const std::uint64_t earlier = f.add("/m/twice.wav", FileState::failed(FailureKind::damaged));
    const std::uint64_t later = f.add("/m/twice.wav", FileState::missing());
    f.send(ScanResult{{scanned("/m/twice.wav")}, {}, 0});
    ASSERT_TRUE(poll_library_channel(f.library));
    EXPECT_EQ(f.library.rows.size(), 2u);
    EXPECT_EQ(selected(f.library), Ids{later});
    EXPECT_EQ(f.state_of(earlier), FileStateKind::Failed) << "the earlier row is left as it was";
}

TEST(LibraryMessages, CachedReadingsCountOnlyForWaitingRows) {
    Fixture f(/*workers=*/4);
    const std::uint64_t hit = f.add("/m/hit.wav");
    const std::uint64_t bad = f.add("/m/bad.wav");
    const std::uint64_t miss = f.add("/m/miss.wav");
    const std::uint64_t answered = f.add("/m/answered.wav", FileState::analysed(reading_of(7.0)));
    const std::uint64_t missing = f.add("/m/missing.wav", FileState::missing());
    const std::uint64_t version = f.library.rows_version;

    CachedReadings answer;
    answer.lookups = {{hit, CacheReading{reading_of(5.0)}},
                      {bad, CacheFailed{FailureKind::protected_}},
                      {answered, CacheReading{reading_of(99.0)}},
                      {99, CacheReading{reading_of(99.0)}},  // the row was removed
                      {missing, CacheMiss{}},
                      {miss, CacheMiss{}}};
    f.send(std::move(answer));
    ASSERT_TRUE(poll_library_channel(f.library));

    EXPECT_EQ(find_row(f.library, hit)->state.reading()->duration(), 5.0);
    EXPECT_EQ(find_row(f.library, bad)->state.failure(), FailureKind::protected_);
    EXPECT_EQ(find_row(f.library, answered)->state.reading()->duration(), 7.0)
        << "the worker's reading stays";
    EXPECT_EQ(f.state_of(missing), FileStateKind::Missing);
    EXPECT_EQ(f.sent(), Ids{miss}) << "only a waiting row's miss is queued";
    EXPECT_GE(f.library.rows_version, version + 7) << "one per message and one per pair";
}

TEST(LibraryMessages, CachedFailuresNoEntryShouldHoldAreMisses) {
    // A missing file or a cancelled job says nothing about the file's content: such a cached answer
    // (from a damaged or foreign entry) sends the file to analysis, by either road to a row.
    for (const FailureKind kind : {FailureKind::missing, FailureKind::cancelled}) {
        SCOPED_TRACE(std::string(failure_kind_name(kind)));
        Fixture f(/*workers=*/4);
        const std::uint64_t listed = f.add("/m/listed.wav");
        CachedReadings answer;
        answer.lookups = {{listed, CacheFailed{kind}}};
        f.send(std::move(answer));
        ScanResult scan;
        scan.files = {scanned("/m/scanned.wav", CacheFailed{kind})};
        f.send(std::move(scan));
        ASSERT_TRUE(poll_library_channel(f.library));

        ASSERT_EQ(f.library.rows.size(), 2u);
        const std::uint64_t added = f.library.rows[1].id;
        EXPECT_EQ(f.state_of(listed), FileStateKind::Analysing) << "lookup";
        EXPECT_EQ(f.state_of(added), FileStateKind::Analysing) << "scan";
        EXPECT_EQ(f.sent(), (Ids{listed, added}));
    }
}

TEST(LibraryMessages, SkipKnownPathsKeepsUnknownFilesAsCopies) {
    Fixture f;
    f.add("/m/Song.wav");
    f.add("/m/\xff.wav");
    const std::vector<ScannedFile> files = {
        scanned("/m/Song.wav"), scanned("/m/song.wav", CacheReading{reading_of(4.0)}, 7),
        scanned("/m/\xff.wav"),
        scanned("/m/\xfe.wav"),  // not UTF-8 either, yet another name
        scanned("/m/song.wav"),
    };
    const std::vector<ScannedFile> kept = skip_known_paths(files, f.library);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].path, "/m/song.wav");
    EXPECT_EQ(kept[0].size, 7u);
    EXPECT_EQ(std::get<CacheReading>(kept[0].lookup).result.duration, 4.0);
    EXPECT_EQ(kept[1].path, "/m/\xfe.wav");
    EXPECT_EQ(kept[2].path, "/m/song.wav");
}

// Whether the list holds a scanned path is asked of an index kept as the list changes: across
// scans, removals and their undo, relinks, renames and rows that follow their files or give way,
// it answers as a walk of the list does (the last row whose path has the same bytes), also where
// paths share their hash; and a scan adds exactly the files no row holds, in order.
TEST(LibraryMessages, ListedPathsAreKnownExactlyHoweverTheListChanged) {
    struct Hash {
        const char* why;
        std::uint64_t (*hash)(std::string_view);
    };
    const Hash hashes[] = {
        {"the program's hash", nullptr},
        {"every path one hash", [](std::string_view) -> std::uint64_t { return 42; }},
        {"halves that fold to one tag",
         [](std::string_view s) -> std::uint64_t {
             return (std::uint64_t{s.size() % 3} << 32) | (s.size() % 3);
         }},
        {"hashes that differ in the top half only",
         [](std::string_view s) -> std::uint64_t { return std::uint64_t{s.size()} << 32; }},
    };
    for (const Hash& h : hashes) {
        SCOPED_TRACE(h.why);
        const fs::path dir =
            fs::temp_directory_path() / ("kestrune-listed-paths-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* name : {"c.wav", "moved.wav"}) std::ofstream(dir / name) << "x";
        const auto at = [&dir](const char* name) { return (dir / name).string(); };
        const std::string a = at("a.wav"), upper_a = at("A.wav"), b = at("b.wav"), odd = at("\xff.wav"),
                          dup = at("dup.wav"), c = at("c.wav"), d = at("d.wav"), e = at("e.wav"),
                          moved = at("moved.wav");
        // Besides the paths used: names that differ in case, in a byte, or as paths only.
        const std::vector<std::string> probes = {a,
                                                 upper_a,
                                                 b,
                                                 odd,
                                                 dup,
                                                 c,
                                                 d,
                                                 e,
                                                 moved,
                                                 at("a.WAV"),
                                                 at("\xfe.wav"),
                                                 at("a.wa"),
                                                 a + "/",
                                                 dir.string() + "//a.wav",
                                                 ""};

        Fixture f;
        f.library.path_index.hash = h.hash;
        const auto scan = [&f](std::vector<std::string> paths, std::vector<RecheckedFile> rechecked = {}) {
            ScanResult result;
            // Cached: the rows are analysed at once, and no job keeps a rescan from them.
            for (const std::string& path : paths)
                result.files.push_back(scanned(path, CacheReading{reading_of(1.0)}));
            result.rechecked = std::move(rechecked);
            f.send(std::move(result));
            poll_library_channel(f.library);
        };
        const auto id_of = [&f](const std::string& path) {  // the last row's
            std::uint64_t id = 0;
            for (const LibraryFile& row : f.library.rows) {
                if (row.path.native() == path) id = row.id;
            }
            return id;
        };
        const auto agrees_with_a_walk = [&f, &probes](const char* after) {
            SCOPED_TRACE(after);
            for (const std::string& probe : probes) {
                std::optional<std::uint64_t> walked;
                for (const LibraryFile& row : f.library.rows) {
                    if (row.path.native() == probe) walked = row.id;
                }
                EXPECT_EQ(listed_path_holder(f.library, probe), walked) << probe;
            }
        };

        scan({a, upper_a, b, odd, dup, dup, c});
        EXPECT_EQ(paths_of(f.library), (std::vector<std::string>{a, upper_a, b, odd, dup, dup, c}))
            << "files that differ in case or a byte are others; one path twice in a scan is added twice";
        agrees_with_a_walk("the first scan");

        scan({dup, a, upper_a, b, odd, c});
        EXPECT_EQ(f.library.rows.size(), 7u) << "the folder that holds every row adds nothing";
        EXPECT_EQ(selected(f.library), Ids{id_of(dup)}) << "its first file's row, the later of two";

        const auto removed = app::remove_rows_by_ids(f.library, {id_of(b)});
        agrees_with_a_walk("a removal");
        scan({a, b});
        EXPECT_EQ(paths_of(f.library), (std::vector<std::string>{a, upper_a, odd, dup, dup, c, b}))
            << "a removed file added again";
        const std::uint64_t later_b = f.library.rows.back().id;
        app::restore_removed_rows(f.library, removed);
        EXPECT_EQ(paths_of(f.library), (std::vector<std::string>{a, upper_a, b, odd, dup, dup, c, b}));
        agrees_with_a_walk("the removal undone");
        EXPECT_EQ(listed_path_holder(f.library, b), later_b) << "of two rows with one path the later one";

        relink_missing_file(f.library, id_of(odd), moved);
        agrees_with_a_walk("a relink");
        scan({moved, odd});
        EXPECT_EQ(f.library.rows.back().path.native(), odd) << "the relinked row's old path is free";
        EXPECT_EQ(f.library.rows.size(), 9u) << "its new one is held";

        ASSERT_FALSE(app::rename_file_and_rows(f.library, c, d));
        agrees_with_a_walk("a rename");
        scan({d, c});
        EXPECT_EQ(f.library.rows.back().path.native(), c) << "the renamed row's old path is free";
        EXPECT_EQ(f.library.rows.size(), 10u) << "its new one is held";

        // A rescan finds one row's file elsewhere, and another row's where a listed row is.
        const std::uint64_t gives_way = id_of(upper_a), stays = id_of(dup);
        scan({}, {{id_of(a), fs::path(e), 10, CacheMiss{}}, {gives_way, fs::path(dup), 10, CacheMiss{}}});
        EXPECT_EQ(find_row(f.library, gives_way), nullptr);
        EXPECT_EQ(f.library.rows.size(), 9u);
        agrees_with_a_walk("rows that followed their files or gave way");
        EXPECT_EQ(listed_path_holder(f.library, dup), stays);
        scan({a, upper_a, e, dup});
        EXPECT_EQ(paths_of(f.library),
                  (std::vector<std::string>{e, b, moved, dup, dup, d, b, odd, c, a, upper_a}));
        agrees_with_a_walk("the last scan");
        fs::remove_all(dir);
    }
}

// Part `part` of a saved list of `parts` parts of `rows` rows each, ids counted from the list's first.
static SavedRows saved_part(const Library& library, std::size_t part, std::size_t parts, std::size_t rows) {
    SavedRows saved;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint64_t id = library.listed_first + part * rows + i;
        saved.rows.push_back({id, "/list/" + std::to_string(id) + ".wav", std::nullopt, 1.0, false});
    }
    saved.last = part + 1 == parts;
    saved.rows_left = (parts - part) * rows;
    return saved;
}

// A long saved list arrives in parts while the restore already answers for the rows of the first
// ones: each part joins the row index as it comes, rather than making it anew over the whole list,
// and a file added meanwhile stays after the list's rows.
TEST(LibraryMessages, PartsOfTheSavedListJoinTheRowIndex) {
    Fixture f;
    Library& library = f.library;
    library.list_loading = true;
    library.listed_first = library.next_file_id;
    library.listed_end = library.listed_first + 1000;
    library.next_file_id = library.listed_end;
    const std::uint64_t added = f.add("/new/added.wav");
    constexpr std::size_t kParts = 20, kRows = 50;
    for (std::size_t part = 0; part < kParts; ++part) {
        f.send(saved_part(library, part, kParts, kRows));
        poll_library_channel(library);
        // The restore's answer for a row of this part finds it by id.
        const std::uint64_t asked = library.listed_first + part * kRows + kRows / 2;
        ASSERT_NE(find_row(library, asked), nullptr);
        EXPECT_EQ(find_row(library, asked)->id, asked);
        ASSERT_NE(find_row(library, added), nullptr);
    }
    ASSERT_EQ(library.rows.size(), kParts * kRows + 1);
    EXPECT_EQ(library.rows.back().id, added);
    EXPECT_FALSE(library.list_loading);
    // Made when the file added meanwhile was first looked for; every part joins it.
    EXPECT_EQ(library.row_index.made, 1u);
}

// A file handed to the program at its start takes the selection alone, whether the remembered list
// comes before its scan or after it: joined by the rows the list remembers selected, the next
// command would work on those few rows rather than the whole list. With nothing added, the
// remembered selection comes back.
TEST(LibraryMessages, AFileAddedAtTheStartTakesTheSelectionWhenTheListComes) {
    enum class Added : std::uint8_t { none, before_the_list, after_the_list };
    const struct {
        const char* name;
        Added added;
        std::vector<std::string> want_selected;
    } cases[] = {
        {"nothing added", Added::none, {"/list/a.wav", "/list/c.wav"}},
        {"added before the list", Added::before_the_list, {"/new/added.wav"}},
        {"added after the list", Added::after_the_list, {"/new/added.wav"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Library& library = f.library;
        library.list_loading = true;
        library.listed_first = library.next_file_id;
        library.listed_end = library.listed_first + 10;
        library.next_file_id = library.listed_end;
        const auto add_one = [&] {
            ScanResult scan;
            scan.files.push_back(scanned("/new/added.wav"));
            f.send(std::move(scan));
            poll_library_channel(library);
        };
        if (c.added == Added::before_the_list) add_one();
        SavedRows part;
        std::uint64_t id = library.listed_first;
        for (const auto& [path, was_selected] : std::vector<std::pair<std::string, bool>>{
                 {"/list/a.wav", true}, {"/list/b.wav", false}, {"/list/c.wav", true}})
            part.rows.push_back({id++, path, std::nullopt, 1.0, was_selected});
        part.last = true;
        part.rows_left = part.rows.size();
        f.send(std::move(part));
        poll_library_channel(library);
        if (c.added == Added::after_the_list) add_one();

        std::vector<std::string> selected_paths;
        for (const std::uint64_t s : selected(library))
            selected_paths.push_back(find_row(library, s)->path.string());
        EXPECT_EQ(selected_paths, c.want_selected);
    }
}

// The room for a long list's rows and for the tables that take every one of them is made at the
// first part: a later part grows none of them, so no part hashes or moves the rows taken before
// (at 50,000 rows a whole table's pages on the UI thread). Both where the parts go at the end and
// where a file was added meanwhile, after which they go.
TEST(LibraryMessages, ThePartsOfALongListTakeTheirRoomAtTheFirst) {
    for (const bool added_meanwhile : {false, true}) {
        SCOPED_TRACE(added_meanwhile ? "a file added meanwhile" : "parts at the end");
        Fixture f;
        Library& library = f.library;
        library.list_loading = true;
        library.listed_first = library.next_file_id;
        library.listed_end = library.listed_first + 100000;
        library.next_file_id = library.listed_end;
        if (added_meanwhile) (void)find_row(library, f.add("/new/added.wav"));
        constexpr std::size_t kParts = 40, kRows = 256;
        const LibraryFile* rows_at = nullptr;
        std::size_t restoring_buckets = 0, index_buckets = 0;
        for (std::size_t part = 0; part < kParts; ++part) {
            f.send(saved_part(library, part, kParts, kRows));
            poll_library_channel(library);
            if (part == 0) {
                rows_at = library.rows.data();
                restoring_buckets = library.restoring.bucket_count();
                index_buckets = library.row_index.at.bucket_count();
                continue;
            }
            EXPECT_EQ(library.rows.data(), rows_at) << "part " << part;
            EXPECT_EQ(library.restoring.bucket_count(), restoring_buckets) << "part " << part;
            EXPECT_EQ(library.row_index.at.bucket_count(), index_buckets) << "part " << part;
        }
        ASSERT_EQ(library.rows.size(), kParts * kRows + (added_meanwhile ? 1 : 0));
        EXPECT_EQ(library.restoring.size(), kParts * kRows);
        const std::uint64_t last = library.listed_first + kParts * kRows - 1;
        ASSERT_NE(find_row(library, last), nullptr);
        EXPECT_EQ(find_row(library, last)->id, last);
        EXPECT_EQ(library.rows.back().path.native(),
                  added_meanwhile ? "/new/added.wav" : "/list/" + std::to_string(last) + ".wav");
    }
}

// A poll given a time takes answers until it has passed, then asks to be woken for the rest.
TEST(LibraryMessages, APollWithATimeLeavesTheRestForTheNextWakeUp) {
    Fixture f;
    auto wakes = std::make_shared<int>(0);
    f.library.waker = [wakes] { ++*wakes; };
    const std::uint64_t a = f.add("/a.wav", FileState::analysing());
    f.library.running.insert_or_assign(a, RunningJob{std::make_shared<std::atomic<bool>>(false), 7});
    f.send(Failed{FailureKind::damaged, a, 7, 0});
    for (int i = 0; i < 3; ++i) f.send(MadeTokens{});
    EXPECT_TRUE(poll_library_channel(f.library, std::chrono::steady_clock::now() - 1s));
    EXPECT_EQ(f.state_of(a), FileStateKind::Failed) << "one answer at least is taken";
    EXPECT_EQ(*wakes, 1);
    EXPECT_TRUE(poll_library_channel(f.library)) << "the rest waited";
    EXPECT_FALSE(poll_library_channel(f.library));
    EXPECT_EQ(*wakes, 1);
}

// A poll given a number of rows stops once its messages held that many, however much time is left:
// on a busy machine the clock runs on while the UI thread waits for a processor, so only the rows
// bound a wake-up's work. Parts of the saved list and the restore's answers count their rows, any
// other message one, and a message larger than the bound is still taken whole.
TEST(LibraryMessages, APollWithARowCountTakesThatManyRowsWhateverTheTime) {
    Fixture f;
    Library& library = f.library;
    auto wakes = std::make_shared<int>(0);
    library.waker = [wakes] { ++*wakes; };
    library.list_loading = true;
    library.listed_first = library.next_file_id;
    library.listed_end = library.listed_first + 1000;
    library.next_file_id = library.listed_end;
    constexpr std::size_t kParts = 4, kRows = 100;
    for (std::size_t part = 0; part < kParts; ++part) f.send(saved_part(library, part, kParts, kRows));
    // The restore's answers for the first part's rows, 25 rows each: all missing.
    for (std::size_t answer = 0; answer < 4; ++answer) {
        RestoredFiles restored;
        for (std::size_t i = 0; i < 25; ++i)
            restored.files.push_back(
                {library.listed_first + answer * 25 + i, std::nullopt, 0, CacheMiss{}, false});
        f.send(std::move(restored));
    }
    for (int i = 0; i < 3; ++i) f.send(MadeTokens{});
    const auto later = std::chrono::steady_clock::now() + 1h;
    struct Step {
        std::size_t max_rows;
        std::size_t rows;     // rows listed after the poll
        std::size_t missing;  // rows the restore answered
    };
    const Step steps[] = {
        {200, 200, 0},   // two parts, not the third
        {50, 300, 0},    // a part larger than the bound is taken whole
        {150, 400, 50},  // the last part and two answers of 25 rows
        {60, 400, 100},  // the other two answers and the three token messages (one row each)
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.max_rows);
        ASSERT_TRUE(poll_library_channel(library, later, step.max_rows));
        EXPECT_EQ(library.rows.size(), step.rows);
        const auto missing =
            std::count_if(library.rows.begin(), library.rows.end(),
                          [](const LibraryFile& row) { return row.state.is(FileStateKind::Missing); });
        EXPECT_EQ(static_cast<std::size_t>(missing), step.missing);
    }
    EXPECT_EQ(*wakes, 3) << "each poll that left messages asked to be woken for them";
    EXPECT_FALSE(poll_library_channel(library, later, 60)) << "the last poll took what was left";
}

// What is left of the answers that bring or answer many rows (the saved list's parts, the restore's
// and a scan's answers) is handed on once they are applied, to be freed off the UI thread: they were
// made on the threads that sent them. Single answers (a worker's, a token's) are freed in place.
TEST(LibraryMessages, ThePollHandsOnTheRemainsOfManyRowAnswers) {
    Fixture f;
    Library& library = f.library;
    std::vector<std::vector<LibraryMessage>> handed;
    library.spent_answers = [&handed](std::vector<LibraryMessage> spent, bool) {
        handed.push_back(std::move(spent));
    };
    library.list_loading = true;
    library.listed_first = library.next_file_id;
    library.listed_end = library.listed_first + 10;
    library.next_file_id = library.listed_end;
    f.send(saved_part(library, 0, 1, 10));
    RestoredFiles restored;
    restored.files.push_back({library.listed_first, std::nullopt, 0, CacheMiss{}, false});
    f.send(std::move(restored));
    f.send(MadeTokens{});
    ASSERT_TRUE(poll_library_channel(library));
    ASSERT_EQ(handed.size(), 1u) << "one hand-over a poll";
    ASSERT_EQ(handed[0].size(), 2u);
    EXPECT_TRUE(std::holds_alternative<SavedRows>(handed[0][0]));
    ASSERT_TRUE(std::holds_alternative<RestoredFiles>(handed[0][1]));
    EXPECT_EQ(std::get<RestoredFiles>(handed[0][1]).files.size(), 1u) << "handed on as applied, not freed";
    EXPECT_EQ(library.rows.size(), 10u);
    EXPECT_TRUE(library.rows.front().state.is(FileStateKind::Missing));
    f.send(MadeTokens{});
    ASSERT_TRUE(poll_library_channel(library));
    EXPECT_EQ(handed.size(), 1u) << "nothing handed on for single answers";
}

// A folder on a slow share answers long after it was given. Its new rows take the selection as
// adding files does, unless the user chose a selection meanwhile; and a row the search hides is
// never selected, so that the user's next Delete never takes out a row they do not see.
TEST(LibraryMessages, ALateScanKeepsTheUsersSelection) {
    struct Case {
        const char* why;
        const char* selected_before;  // a listed row's stem, or "" for none
        const char* chosen_meanwhile;  // the row the user clicks while the scan runs, or ""
        const char* search;
        std::vector<const char*> scanned;  // below the test's folder
        std::vector<std::string> want;     // the selected rows' stems
    };
    const Case cases[] = {
        {"one new file takes the selection", "kept", "", "", {"new/late.wav"}, {"late"}},
        {"nothing selected: the first new row", "", "", "", {"new"}, {"late"}},
        {"a click while the folder is scanned stays", "kept", "other", "", {"new/late.wav"}, {"other"}},
        {"a first click while the folder is scanned stays", "", "other", "", {"new"}, {"other"}},
        {"the one new file hidden by the search leaves the selection", "kept", "", "kept", {"new/late.wav"},
         {"kept"}},
        {"nothing selected: the first new row the search shows", "", "", "more", {"new"}, {"more"}},
        {"nothing selected and every new row hidden: nothing", "", "", "zzz", {"new"}, {}},
        {"a listed file dropped again is selected", "kept", "", "", {"list/other.wav"}, {"other"}},
        {"... but not over a click made meanwhile", "kept", "kept", "", {"list/other.wav"}, {"kept"}},
        {"... nor when the search hides it", "kept", "", "kept", {"list/other.wav"}, {"kept"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        kestrune::testing::TempDir dir;
        for (const char* name : {"list/kept.wav", "list/other.wav", "new/late.wav", "new/more.wav"}) {
            fs::create_directories((dir / name).parent_path());
            std::ofstream(dir / name, std::ios::binary) << std::string("RIFF\x24\x00\x00\x00WAVE", 12);
        }
        Fixture f;
        const auto id_of = [&f, &dir](std::string_view stem) {
            for (const LibraryFile& row : f.library.rows)
                if (row.path == dir / "list" / (std::string(stem) + ".wav")) return row.id;
            return std::uint64_t{0};
        };
        f.add(dir / "list/kept.wav", FileState::failed(FailureKind::damaged));
        f.add(dir / "list/other.wav", FileState::failed(FailureKind::damaged));
        if (*c.selected_before != '\0') select_only(f.library, id_of(c.selected_before));

        std::vector<fs::path> paths;
        for (const char* p : c.scanned) paths.push_back(dir / p);
        ASSERT_TRUE(start_folder_scan(f.library, paths));
        if (*c.chosen_meanwhile != '\0') select_only(f.library, id_of(c.chosen_meanwhile));
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!f.library.scans_running.empty() && std::chrono::steady_clock::now() < until) {
            take_scan_listing_steps(f.library);
            if (!poll_library_channel(f.library, std::nullopt, std::nullopt, c.search))
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(f.library.scans_running.empty()) << "the scan answered";

        std::vector<std::string> stems;
        for (const std::uint64_t id : selected(f.library))
            stems.push_back(find_row(f.library, id)->path.stem().string());
        EXPECT_EQ(stems, c.want);
        if (stems.size() == 1) {
            EXPECT_EQ(f.library.current, selected(f.library).front());
        }
    }
}
