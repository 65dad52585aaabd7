#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/natural_order.hpp"
#include "model/cached_lookup.hpp"
#include "model/folder_scan.hpp"
#include "model/library_messages.hpp"
#include "platform/start/file_token_search.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Ids = std::vector<std::uint64_t>;

constexpr TempoRange kRange{60.0, 200.0};

// prefix, the number, suffix (spelt out: GCC 12 warns wrongly on "literal" + std::string).
std::string numbered(std::string prefix, int n, std::string_view suffix = ".wav") {
    prefix += std::to_string(n);
    prefix += suffix;
    return prefix;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The first 12 bytes of a WAV file: enough for the container to be recognised.
const std::string kWavMagic = std::string("RIFF\x24\x00\x00\x00WAVE", 12);

// A reading told apart by its duration.
AnalysisResult reading_of(double duration) {
    AnalysisResult r;
    r.duration = duration;
    r.sampleRate = 44100.0;
    r.channelCount = 2;
    return r;
}

void cache_reading(const fs::path& cache, const fs::path& file, double duration, TempoRange range = kRange) {
    AnalysisResult reading = reading_of(duration);
    reading.waveform.peaks.assign(600, 0.5f);  // as a real reading has
    reading.waveform.rms.assign(600, 0.25f);
    write_cache_entry(cache, reading_entry(reading), file_stamp(file).value(), range);
}

void cache_failure(const fs::path& cache, const fs::path& file, FailureKind kind) {
    write_cache_entry(cache, failure_entry(kind), file_stamp(file).value(), kRange);
}

// The lookup as text, so that whole lists compare in one line: "reading 12.5", "failed 3", "miss".
std::string describe(const CacheLookup& lookup) {
    if (const auto* r = std::get_if<CacheReading>(&lookup))
        return "reading " + std::to_string(r->result.duration);
    if (const auto* f = std::get_if<CacheFailed>(&lookup)) return "failed " + std::to_string(int(f->kind));
    return "miss";
}

std::vector<std::string> describe_all(const std::vector<CacheLookup>& lookups) {
    std::vector<std::string> out;
    for (const auto& l : lookups) out.push_back(describe(l));
    return out;
}

struct WakeCounter {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    UiWaker waker() const {
        return [c = count] { ++*c; };
    }
    // The waker runs just after the send, so it may trail the message by a moment.
    int settled() const {
        for (int i = 0; i < 1000 && *count == 0; ++i) std::this_thread::sleep_for(1ms);
        return *count;
    }
};

Library make_library(
    const fs::path& cache, UiWaker waker = [] {}) {
    auto [job_tx, job_rx] = make_channel<AnalysisJob>();
    auto [result_tx, result_rx] = make_channel<LibraryMessage>();
    return Library(LibrarySetup{std::move(job_tx), std::move(result_rx), std::move(result_tx),
                                std::make_shared<const fs::path>(cache), std::move(waker), kRange, 4});
}

LibraryMessage next_message(Library& library) {
    auto [status, message] = library.results.recv_timeout(20s);
    EXPECT_EQ(status, RecvStatus::ok);
    return message ? std::move(*message) : LibraryMessage{Failed{}};
}

std::vector<std::string> names_below(const fs::path& root, const std::vector<FoundFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path.lexically_relative(root).native());
    return out;
}

}  // namespace

// ---- The cached-readings lookup ----

TEST(CachedLookup, RunsSplitAsTheProcessorsAllow) {
    struct Case {
        const char* why;
        std::size_t paths;
        std::uint32_t processors;
        std::size_t want_run;
    };
    const Case cases[] = {
        {"15 paths stay on the calling thread", 15, 8, 0},
        {"16 paths on 8 processors: 8 runs of 2", 16, 8, 2},
        {"17 paths on 8 processors: runs of 3, six of them", 17, 8, 3},
        {"100 paths on 16 processors: at most 8 threads, runs of 13", 100, 16, 13},
        {"one processor looks everything up itself", 1000, 1, 0},
        {"a reported 0 processors counts as 4", 16, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(lookup_run_length(c.paths, c.processors), c.want_run);
    }
}

TEST(CachedLookup, ParallelRunsKeepThePathsOrder) {
    TempDir dir;
    const fs::path cache = dir / "Cache";
    // Eight kinds of path, repeated so that every run of the split holds a mix.
    std::vector<fs::path> kinds;
    std::vector<std::string> want_kinds;
    for (int i = 0; i < 4; ++i) {
        const fs::path read = dir / numbered("read", i);
        write_bytes(read, kWavMagic + std::string(i, 'x'));
        cache_reading(cache, read, 10.0 + i);
        kinds.push_back(read);
        want_kinds.push_back("reading " + std::to_string(10.0 + i));
    }
    const fs::path bad = dir / "bad.wav";
    write_bytes(bad, "nope");
    cache_failure(cache, bad, FailureKind::damaged);
    const fs::path fresh = dir / "fresh.wav";  // never analysed
    write_bytes(fresh, kWavMagic);
    const fs::path fifo = dir / "pipe.wav";  // no stamp: never opened
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    kinds.insert(kinds.end(), {bad, fresh, fifo, dir / "gone.wav"});
    want_kinds.insert(want_kinds.end(), {"failed 3", "miss", "miss", "miss"});

    std::vector<fs::path> paths;
    std::vector<std::string> want;
    for (int i = 0; i < 37; ++i) {
        paths.push_back(kinds[(i * 3) % kinds.size()]);
        want.push_back(want_kinds[(i * 3) % kinds.size()]);
    }
    EXPECT_EQ(describe_all(lookup_cached_readings_chunk(cache, kRange, paths)), want);
    for (const std::uint32_t processors : {1u, 3u, 8u, 64u}) {
        SCOPED_TRACE(processors);
        EXPECT_EQ(describe_all(lookup_cached_readings_parallel(cache, kRange, paths, processors)), want);
    }
}

TEST(CachedLookup, TheTempoRangeIsPartOfTheKey) {
    TempDir dir;
    const fs::path cache = dir / "Cache";
    const fs::path song = dir / "song.wav";
    write_bytes(song, kWavMagic);
    cache_reading(cache, song, 7.0, {60.0, 200.0});
    const std::vector<fs::path> paths{song};
    EXPECT_EQ(describe_all(lookup_cached_readings_parallel(cache, {70.0, 140.0}, paths)),
              std::vector<std::string>{"miss"});
    EXPECT_EQ(describe_all(lookup_cached_readings_parallel(cache, {60.0, 200.0}, paths)),
              std::vector<std::string>{"reading 7.000000"});
}

TEST(StartAnalysis, WithoutTheLookupQueuesOnlyRowsNotRunningOrWaiting) {
    TempDir dir;
    Library library = make_library(dir / "Cache");
    library.worker_count = 1;  // the one worker is busy, so queued rows stay in the queue
    for (int i = 1; i <= 4; ++i) append_row(library, dir / numbered("f", i), FileState::queued(), 1);
    library.queue.push_back(2);
    library.rows[2].state = FileState::analysing();
    library.running.emplace(3, RunningJob{std::make_shared<std::atomic<bool>>(false), 9});

    start_analysis(library, {4, 2, 3, 1, 4}, false);
    EXPECT_EQ(Ids(library.queue.begin(), library.queue.end()), Ids({2, 4, 1}));

    // Nothing left after the filter: no change, with or without the lookup.
    const std::uint64_t version = library.rows_version;
    const auto events = library.batch_events.size();
    start_analysis(library, {2, 3, 4}, false);
    start_analysis(library, {3, 2, 1}, true);
    EXPECT_EQ(library.rows_version, version);
    EXPECT_EQ(library.batch_events.size(), events);
    EXPECT_EQ(Ids(library.queue.begin(), library.queue.end()), Ids({2, 4, 1}));
    EXPECT_TRUE(library.rows[2].state.is(FileStateKind::Analysing));
    EXPECT_EQ(library.results.try_recv().first, RecvStatus::empty);
}

TEST(StartAnalysis, WithTheLookupRowsWaitAsQueuedUntilTheAnswerComes) {
    TempDir dir;
    const fs::path cache = dir / "Cache";
    WakeCounter wakes;
    Library library = make_library(cache, wakes.waker());
    const fs::path cached = dir / "cached.wav", stored_failure = dir / "broken.wav",
                   plain = dir / "plain.wav";
    for (const auto& p : {cached, stored_failure, plain}) write_bytes(p, kWavMagic);
    cache_reading(cache, cached, 42.0);
    cache_failure(cache, stored_failure, FailureKind::unsupported);

    const AnalysisResult old = reading_of(1.0);
    const auto a = append_row(library, cached, FileState::analysed(old), 12);
    const auto b = append_row(library, stored_failure, FileState::failed(FailureKind::damaged), 12);
    const auto c = append_row(library, plain, FileState::missing(), 12);
    const auto d = append_row(library, dir / "gone.wav", FileState::analysed(old), 0);
    const std::uint64_t version = library.rows_version;

    start_analysis(library, {c, a, d, b}, true);

    // At once: every row waits, the old reading is let go, nothing entered the queue or a batch.
    for (const auto& row : library.rows) {
        EXPECT_TRUE(row.state.is(FileStateKind::Queued)) << row.path;
        EXPECT_EQ(row.batch, kNeverQueued);
        EXPECT_EQ(row.state.reading(), nullptr) << row.path;
    }
    EXPECT_EQ(library.rows_version, version + 4);
    EXPECT_TRUE(library.queue.empty());
    EXPECT_TRUE(library.running.empty());
    EXPECT_TRUE(library.batch_events.empty());

    const LibraryMessage message = next_message(library);
    ASSERT_TRUE(std::holds_alternative<CachedReadings>(message));
    const auto& lookups = std::get<CachedReadings>(message).lookups;
    ASSERT_EQ(lookups.size(), 4u);
    const Ids want_ids{c, a, d, b};
    const std::vector<std::string> want{"miss", "reading 42.000000", "miss", "failed 2"};
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        EXPECT_EQ(lookups[i].first, want_ids[i]);
        EXPECT_EQ(describe(lookups[i].second), want[i]);
    }
    EXPECT_EQ(wakes.settled(), 1);
}

// A missing row whose file is back is weighed as it is now, by either road to the analysis, but
// never by a look on the UI thread (a share that hangs would stop the window): the size comes with
// the lookup's answer or the job's. One still gone keeps what it had.
TEST(StartAnalysis, AMissingFileFoundAgainHasItsSizeFromTheAnswer) {
    for (const bool look_up_first : {false, true}) {
        SCOPED_TRACE(look_up_first ? "with the lookup" : "straight to the queue");
        TempDir dir;
        auto [job_tx, job_rx] = make_channel<AnalysisJob>();  // held: the jobs stay in flight
        auto [result_tx, result_rx] = make_channel<LibraryMessage>();
        Library library(LibrarySetup{std::move(job_tx), std::move(result_rx), std::move(result_tx),
                                     std::make_shared<const fs::path>(dir / "Cache"), [] {}, kRange, 4});
        const fs::path back = dir / "back.wav";
        write_bytes(back, std::string(5000, 'x'));
        const auto found = append_row(library, back, FileState::missing(), 0);
        const auto gone = append_row(library, dir / "gone.wav", FileState::missing(), 0);
        start_analysis(library, {found, gone}, look_up_first);
        EXPECT_EQ(find_row(library, found)->size, 0u);  // not looked at here
        if (look_up_first) {
            LibraryMessage message = next_message(library);
            ASSERT_TRUE(std::holds_alternative<CachedReadings>(message));
            library.result_sender.send(std::move(message));
        } else {
            // What the worker answers, its stamp's size with it.
            for (const auto id : {found, gone}) {
                ASSERT_TRUE(library.running.contains(id));
                library.result_sender.send(Failed{FailureKind::unsupported, id,
                                                  library.running.at(id).job_number,
                                                  id == found ? 5000u : 0u});
            }
        }
        poll_library_channel(library);
        EXPECT_EQ(find_row(library, found)->size, 5000u);
        EXPECT_EQ(find_row(library, gone)->size, 0u);
    }
}

TEST(CachedLookup, AClosedChannelDropsTheAnswerAndStillWakes) {
    TempDir dir;
    WakeCounter wakes;
    auto [tx, rx] = make_channel<LibraryMessage>();
    { auto gone = std::move(rx); }
    cached_readings_lookup_thread(
        {tx, {dir / "a.wav"}, {1}, std::make_shared<const fs::path>(dir / "Cache"), kRange, wakes.waker()});
    EXPECT_EQ(*wakes.count, 1);
}

// ---- The folder scan ----

TEST(FolderScan, TakesAudioFilesAndSkipsHiddenLinkedAndSpecialEntries) {
    TempDir dir;
    const fs::path root = dir / "music";
    const std::vector<std::string> taken = {
        "Disc 10/01 Intro.wav",
        "Disc 2/01 Intro.wav",  // subfolders, in natural order
        "Song.MP3",
        "song.Mp3",
        "song.mp3",   // case-distinct names are distinct files
        "movie.MKV",  // a container that may carry audio
        "Track 10.flac",
        "Track 9.flac",
        "Track 9.wv",    // WavPack, like the other lossless formats
        "\xff\xfe.wav",  // a name that is not UTF-8
    };
    for (const auto& name : taken) write_bytes(root / name, "abc");
    write_bytes(root / "take1", kWavMagic);   // no extension, an audio container
    write_bytes(root / "take1.", kWavMagic);  // empty extension, an audio container
    write_bytes(root / "take2", "plain text here");
    write_bytes(root / "take3.", "plain text here");
    write_bytes(root / "notes.txt", "text");
    write_bytes(root / ".DS_Store.wav", "x");
    write_bytes(root / ".hidden/inner.wav", "x");
    fs::create_directory_symlink(root / "Disc 2", root / "linked folder");
    fs::create_symlink(root / "Song.MP3", root / "linked.wav");
    fs::create_symlink(root / "nowhere.wav", root / "dangling.wav");
    ASSERT_EQ(::mkfifo((root / "pipe.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // would block a sniff that opened it

    const std::vector<FoundFile> files = collect_scan_files({root});
    const std::vector<std::string> want = {
        "Disc 2/01 Intro.wav",
        "Disc 10/01 Intro.wav",
        "linked.wav",  // a link to a file is taken under its own name; links to folders are not walked
        "movie.MKV",
        "Song.MP3",
        "song.Mp3",
        "song.mp3",
        "take1",
        "take1.",
        "Track 9.flac",
        "Track 9.wv",
        "Track 10.flac",
        "\xff\xfe.wav",
    };
    EXPECT_EQ(names_below(root, files), want);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0].size, 3u);
    EXPECT_EQ(files[2].size, 3u);  // the linked file's size
    EXPECT_EQ(files[7].size, 12u);
}

TEST(FolderScan, GivenPathsKeepTheirOrderAndFilesAreTakenAsGiven) {
    TempDir dir;
    write_bytes(dir / "b.wav", "bb");
    write_bytes(dir / "FolderA/x10.wav", "x");
    write_bytes(dir / "FolderA/x9.wav", "x");
    write_bytes(dir / "a.wav", "a");
    write_bytes(dir / "notes.txt", "four");
    fs::create_directory_symlink(dir / "FolderA", dir / "via link");

    const std::vector<FoundFile> files =
        collect_scan_files({dir / "b.wav", dir / "FolderA", dir / "a.wav", dir / "notes.txt",
                            dir / "gone.wav", dir / "via link"});
    const std::vector<FoundFile> want = {
        {dir / "b.wav", 2},           {dir / "FolderA/x9.wav", 1},   {dir / "FolderA/x10.wav", 1},
        {dir / "a.wav", 1},           {dir / "notes.txt", 4},        {dir / "gone.wav", 0},
        {dir / "via link/x9.wav", 1}, {dir / "via link/x10.wav", 1},
    };
    EXPECT_EQ(files, want);
}

TEST(FolderScan, TakesAtMost2000FilesFromEachGivenFolder) {
    TempDir dir;
    auto fill = [](const fs::path& folder, int count) {
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) std::ofstream(folder / numbered("t", i));
    };
    fill(dir / "big/one", 1300);
    fill(dir / "big/two", 1200);
    fill(dir / "first", 1500);
    fill(dir / "second", 1500);

    const std::vector<FoundFile> big = collect_scan_files({dir / "big"});
    EXPECT_EQ(big.size(), 2000u);
    EXPECT_TRUE(std::is_sorted(big.begin(), big.end(), [](const FoundFile& a, const FoundFile& b) {
        return compare_paths_natural(a.path, b.path);
    }));
    // The first 2000 by name, whatever order the disk lists them in: all of "one", then "two" up to
    // t699.
    ASSERT_EQ(big.size(), 2000u);
    EXPECT_EQ(big[1299].path, dir / "big/one/t1299.wav");
    EXPECT_EQ(big[1300].path, dir / "big/two/t0.wav");
    EXPECT_EQ(big[1999].path, dir / "big/two/t699.wav");
    EXPECT_EQ(collect_scan_files({dir / "big"}, {}).left_out, 500u);

    const std::vector<FoundFile> two = collect_scan_files({dir / "first", dir / "second", dir / "given.wav"});
    ASSERT_EQ(two.size(), 3001u);  // the count starts again for each folder; a given file is not counted
    EXPECT_EQ(two[1499].path, dir / "first/t1499.wav");
    EXPECT_EQ(two[1500].path, dir / "second/t0.wav");
    EXPECT_EQ(two[3000].path, dir / "given.wav");
}

TEST(FolderScan, SendsOneResultWithTheCachedReadingsThenWakes) {
    TempDir dir;
    const fs::path cache = dir / "Cache";
    write_bytes(dir / "in/a.wav", kWavMagic);
    write_bytes(dir / "in/b.wav", kWavMagic + "more");
    cache_reading(cache, dir / "in/a.wav", 99.0);
    fs::create_directories(dir / "empty");

    struct Case {
        const char* why;
        std::vector<fs::path> given;
        std::vector<std::string> want;  // "path: lookup"
    };
    const Case cases[] = {
        {"cached readings travel with their files",
         {dir / "in"},
         {"a.wav: reading 99.000000", "b.wav: miss"}},
        {"a folder without audio still sends a result", {dir / "empty"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WakeCounter wakes;
        auto [tx, rx] = make_channel<LibraryMessage>();
        scan_folders(
            {c.given, tx, std::make_shared<const fs::path>(cache), kRange, wakes.waker(), nullptr, nullptr});
        auto [status, message] = rx.try_recv();
        ASSERT_EQ(status, RecvStatus::ok);
        ASSERT_TRUE(std::holds_alternative<ScanResult>(*message));
        std::vector<std::string> got;
        for (const auto& f : std::get<ScanResult>(*message).files) {
            got.push_back(f.path.filename().native() + ": " + describe(f.lookup));
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(rx.try_recv().first, RecvStatus::empty);
        EXPECT_EQ(*wakes.count, 1);
    }

    // With the file list gone the result is dropped and the waker still called.
    WakeCounter wakes;
    auto [tx, rx] = make_channel<LibraryMessage>();
    { auto gone = std::move(rx); }
    scan_folders(
        {{dir / "in"}, tx, std::make_shared<const fs::path>(cache), kRange, wakes.waker(), nullptr, nullptr});
    EXPECT_EQ(*wakes.count, 1);
}

TEST(FolderScan, StartsAThreadOnlyForPaths) {
    TempDir dir;
    write_bytes(dir / "one.wav", "1");
    WakeCounter wakes;
    Library library = make_library(dir / "Cache", wakes.waker());

    EXPECT_FALSE(start_folder_scan(library, {}));
    EXPECT_EQ(library.results.try_recv().first, RecvStatus::empty);

    EXPECT_TRUE(start_folder_scan(library, {dir / "one.wav"}));
    const LibraryMessage message = next_message(library);
    ASSERT_TRUE(std::holds_alternative<ScanResult>(message));
    const auto& files = std::get<ScanResult>(message).files;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, dir / "one.wav");
    EXPECT_EQ(files[0].size, 1u);
    EXPECT_EQ(wakes.settled(), 1);
}

// A long list is copied for the scan a step at a time; its thread starts once the copy is whole,
// and is told of the rows as they are then: a row that followed its file elsewhere is listed by its
// new name, a row added meanwhile is listed, and a row removed meanwhile still counts as listed, as
// it was when the folder was given (its file does not come back). Rows added while a saved list is
// read take ids from 2^32 on: the walk begun again finds its copies by those ids too.
TEST(FolderScan, ALongListIsHandedOverInStepsAsItIsWhenWhole) {
    for (const std::uint64_t first_id : {std::uint64_t{1}, (std::uint64_t{1} << 32) + 5}) {
        SCOPED_TRACE(::testing::Message() << "ids from " << first_id);
        TempDir dir;
        const fs::path folder = dir / "in";
        for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"})
            write_bytes(folder / name, kWavMagic);
        Library library = make_library(dir / "Cache");
        library.next_file_id = first_id;
        const std::uint64_t a = append_row(library, folder / "a.wav", FileState::queued(), 1);
        const std::uint64_t b = append_row(library, folder / "b.wav", FileState::queued(), 1);
        const std::uint64_t e = append_row(library, folder / "e.wav", FileState::queued(), 1);
        for (std::size_t i = 0; i < kScanListingStep * 2; ++i)
            append_row(library, "/elsewhere/" + std::to_string(i) + ".wav", FileState::queued(), 1);

        ASSERT_TRUE(start_folder_scan(library, {folder}));
        ASSERT_EQ(library.scans_running.size(), 1u);
        EXPECT_NE(library.scans_running.begin()->second.listing, nullptr) << "the copy is still being made";
        library.rows[0].path = folder / "c.wav";  // row a follows its file, as a relink does
        note_path_changed(library, library.rows[0]);
        library.rows.erase(library.rows.begin() + 2);  // row e
        note_row_erased(library, 2);
        const std::uint64_t d = append_row(library, folder / "d.wav", FileState::queued(), 1);
        int steps = 0;
        while (take_scan_listing_steps(library)) ++steps;
        EXPECT_GE(steps, 2);
        EXPECT_EQ(library.scans_running.begin()->second.listing, nullptr);

        const LibraryMessage message = next_message(library);
        ASSERT_TRUE(std::holds_alternative<ScanResult>(message));
        const ScanResult& result = std::get<ScanResult>(message);
        ASSERT_EQ(result.files.size(), 1u);
        EXPECT_EQ(result.files[0].path, folder / "a.wav") << "the only file no row names";
        std::set<std::uint64_t> rechecked;
        for (const RecheckedFile& file : result.rechecked) rechecked.insert(file.id);
        EXPECT_EQ(rechecked, (std::set<std::uint64_t>{a, b, d, e}));
    }
}

// Adding a large folder again brings the files not listed yet: listed files do not count toward the
// limit, and those the limit leaves out are counted.
TEST(FolderScan, EveryFileOfALargeFolderCanBeReached) {
    TempDir dir;
    for (int i = 0; i < 4500; ++i) {
        const fs::path sub = dir / "big" / numbered("d", i % 7, "");
        fs::create_directories(sub);
        std::ofstream(sub / numbered("t", i));
    }
    std::unordered_set<std::string> listed;
    std::set<std::string> seen;
    const std::uint64_t want_left_out[] = {2500, 500, 0};
    const std::size_t want_files[] = {2000, 2000, 500};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const ScanCollection got = collect_scan_files({dir / "big"}, listed);
        EXPECT_EQ(got.files.size(), want_files[round]);
        EXPECT_EQ(got.left_out, want_left_out[round]);
        for (const FoundFile& file : got.files) {
            EXPECT_TRUE(seen.insert(file.path.native()).second) << "a listed file came again";
            listed.insert(path_compare_key(file.path));
        }
    }
    EXPECT_EQ(seen.size(), 4500u);
}

// The listed files a scan covers are looked at again on the scan thread: changed, gone, renamed.
TEST(FolderScan, ReAddingAFolderLooksAtItsListedFilesAgain) {
    TempDir dir;
    const fs::path cache = dir / "Cache";
    const fs::path folder = dir / "in";
    write_bytes(folder / "same.wav", kWavMagic);
    write_bytes(folder / "changed.wav", kWavMagic);
    write_bytes(folder / "vanished.wav", kWavMagic);
    write_bytes(folder / "before.wav", kWavMagic + "renamed");
    write_bytes(dir / "elsewhere.wav", kWavMagic);
    write_bytes(folder / "kept.wav", kWavMagic + "kept");
    cache_reading(cache, folder / "same.wav", 1.0);
    cache_reading(cache, folder / "kept.wav", 3.0);
    cache_reading(cache, folder / "changed.wav", 2.0);
    const std::string token = make_file_bookmark(folder / "before.wav").value();

    auto listed = std::make_shared<ListedRows>();
    const auto list = [&listed](std::uint64_t id, const fs::path& path, std::optional<std::string> bookmark,
                                std::optional<FileStamp> reading_stamp = std::nullopt) {
        std::optional<ListedRow::Stamp> stamp;
        if (reading_stamp) stamp = ListedRow::Stamp{reading_stamp->size, reading_stamp->modified};
        listed->rows.push_back({id, path, std::move(bookmark), stamp});
        listed->keys.insert(path_compare_key(path));
    };
    list(1, folder / "same.wav", std::nullopt);
    // Analysed rows: one whose file is as its reading was made keeps that reading, one changed since
    // has no reading yet.
    list(2, folder / "changed.wav", std::nullopt, file_stamp(folder / "changed.wav"));
    list(3, folder / "vanished.wav", std::nullopt);
    list(4, folder / "before.wav", token);
    list(5, dir / "elsewhere.wav", std::nullopt);  // not beneath the folder: not looked at
    list(6, folder / "kept.wav", std::nullopt, file_stamp(folder / "kept.wav"));

    write_bytes(folder / "changed.wav", kWavMagic + "new content");
    fs::remove(folder / "vanished.wav");
    fs::rename(folder / "before.wav", folder / "after.wav");

    auto [tx, rx] = make_channel<LibraryMessage>();
    scan_folders({{folder},
                  tx,
                  std::make_shared<const fs::path>(cache),
                  kRange,
                  [] {},
                  listed,
                  resolve_file_bookmark});
    auto [status, message] = rx.try_recv();
    ASSERT_EQ(status, RecvStatus::ok);
    const ScanResult& result = std::get<ScanResult>(*message);
    ASSERT_EQ(result.files.size(), 1u) << "only the file not listed";
    EXPECT_EQ(result.files[0].path, folder / "after.wav");
    ASSERT_EQ(result.rechecked.size(), 5u);
    EXPECT_EQ(describe(result.rechecked[0].lookup), "reading 1.000000");
    EXPECT_EQ(result.rechecked[1].found, folder / "changed.wav");
    EXPECT_EQ(describe(result.rechecked[1].lookup), "miss") << "a new stamp has no readings yet";
    EXPECT_FALSE(result.rechecked[1].unchanged);
    EXPECT_EQ(result.rechecked[4].id, 6u);
    EXPECT_TRUE(result.rechecked[4].unchanged);
    EXPECT_EQ(describe(result.rechecked[4].lookup), "miss") << "its reading is not read again";
    EXPECT_FALSE(result.rechecked[0].unchanged);
    EXPECT_EQ(result.rechecked[2].found, std::nullopt);
    EXPECT_EQ(result.rechecked[3].id, 4u);
    EXPECT_EQ(result.rechecked[3].found, fs::canonical(folder / "after.wav"));
    // What a row keeps is cut down on the scan's thread: the whole reading, waveform included, is
    // freed where it was made rather than on the UI thread, where it would stay held.
    const auto* kept = std::get_if<CacheReading>(&result.rechecked[0].lookup);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->result.waveform.peaks.empty());
}

namespace {
// A search for a file that is gone, as long as one on a slow share takes.
std::optional<fs::path> slow_resolve(std::string_view, const fs::path&) {
    std::this_thread::sleep_for(120ms);
    return std::nullopt;
}
}  // namespace

// On a slow share each listed file the scan looks at again can take long: the rows take their
// answers in parts as they come, ahead of the scan's result, and the scan says how far it got.
TEST(FolderScan, ListedRowsLookedAtAgainArriveAsTheyAreAnswered) {
    TempDir dir;
    const fs::path folder = dir / "in";
    write_bytes(folder / "new.wav", kWavMagic);
    auto listed = std::make_shared<ListedRows>();
    for (std::uint64_t id = 1; id <= 6; ++id) {
        const fs::path gone = folder / numbered("gone ", static_cast<int>(id));
        listed->rows.push_back({id, gone, std::string("token"), std::nullopt});
        listed->keys.insert(path_compare_key(gone));
    }
    auto progress = std::make_shared<ScanProgress>();
    WakeCounter wakes;
    auto [tx, rx] = make_channel<LibraryMessage>();
    std::thread scan([&, tx = tx] {
        scan_folders({{folder},
                      tx,
                      std::make_shared<const fs::path>(dir / "Cache"),
                      kRange,
                      wakes.waker(),
                      listed,
                      slow_resolve,
                      7,
                      progress});
    });
    std::vector<ScanResult> parts;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while ((parts.empty() || parts.back().partial) && std::chrono::steady_clock::now() < give_up) {
        auto [status, message] = rx.try_recv();
        if (status == RecvStatus::ok) {
            parts.push_back(std::move(std::get<ScanResult>(*message)));
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    scan.join();
    ASSERT_FALSE(parts.empty());
    ASSERT_FALSE(parts.back().partial);
    EXPECT_GE(parts.size(), 2u) << "a part came before the result";
    std::vector<std::uint64_t> ids;
    for (const ScanResult& part : parts) {
        EXPECT_EQ(part.scan, 7u);
        if (part.partial) {
            EXPECT_TRUE(part.files.empty()) << "a part holds rows looked at again only";
        }
        for (const RecheckedFile& file : part.rechecked) {
            ids.push_back(file.id);
            EXPECT_EQ(file.found, std::nullopt);
        }
    }
    EXPECT_EQ(ids, (Ids{1, 2, 3, 4, 5, 6})) << "each listed row once, in list order";
    ASSERT_EQ(parts.back().files.size(), 1u);
    EXPECT_EQ(parts.back().files[0].path, folder / "new.wav");
    EXPECT_EQ(progress->found.load(), 1u);
    EXPECT_TRUE(progress->walked.load());
    EXPECT_EQ(progress->to_check.load(), 6u);
    EXPECT_EQ(progress->checked.load(), 6u);
    EXPECT_GE(*wakes.count, 2) << "woken for the parts as well as the result";
}
