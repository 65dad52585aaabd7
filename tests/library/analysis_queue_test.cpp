/*
 * Tests the library's analysis queue: queueing rows, sending jobs to a fixed number of workers,
 * batch numbering and events, cancellation, and byte-weighted progress. The Queue fixture holds
 * the library and the receiving end of the job channel, so sent() shows exactly which jobs left.
 * answer() stands in for applying a worker's reply: it erases the running entry, stores the state
 * and pumps again. The tests call enqueue_for_analysis, pump_analysis_queue and
 * cancel_analysis_job directly, then inspect queue, running, rows, rows_version, batch and
 * batch_events.
 */
#include "model/analysis_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/held_jobs.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

using Ids = std::vector<std::uint64_t>;

// A Library whose job channel's receiving end the test holds.
struct Queue : kestrune::testing::HeldJobs {
    // The cache path and the tempo range 70 to 140 given here reach every job the library sends;
    // the first test checks the range arrives unchanged.
    explicit Queue(std::uint64_t workers)
        : HeldJobs(workers, std::make_shared<const fs::path>("/cache"), {70.0, 140.0}) {}

    // Rows ids 1..n (when the list was empty), all never queued, with the given sizes.
    Ids add_rows(std::size_t n, std::uint64_t size = 1000) {
        Ids ids;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = "/music/" + std::to_string(library.next_file_id) + ".wav";
            ids.push_back(append_row(library, name, FileState::queued(), size));
        }
        return ids;
    }

    // The jobs the workers would have taken since the last call.
    std::vector<AnalysisJob> sent() {
        std::vector<AnalysisJob> jobs;
        while (auto job = jobs_rx.try_recv().second) jobs.push_back(std::move(*job));
        return jobs;
    }

    // What applying a current worker's answer does to the queue: the entry leaves `running`, the row
    // takes the answer and the pump runs.
    void answer(std::uint64_t id, FileState state) {
        // An ASSERT in a void function returns only from answer, so for an id with no running job
        // the row is left untouched and the test records a fatal failure.
        ASSERT_TRUE(library.running.contains(id)) << "no job runs for " << id;
        library.running.erase(id);
        find_row(library, id)->state = std::move(state);
        // Pumping after the state change lets the freed worker slot take the next waiting id, or
        // lets the batch close when nothing is left.
        pump_analysis_queue(library);
    }
};

// Reduces jobs to their file ids in sending order so that tests can compare whole sequences.
Ids job_ids(const std::vector<AnalysisJob>& jobs) {
    Ids ids;
    for (const auto& job : jobs) ids.push_back(job.file_id);
    return ids;
}

// A finished state for cases where the outcome does not matter. Because it is failed, it is also
// flagged, which accounts for the second count in BatchFinished{20, 20} and BatchFinished{2, 1}
// below.
FileState done() { return FileState::failed(FailureKind::damaged); }

// Builds a result containing only the requested parts; nullopt leaves the key or tempo absent, and
// such a row is not flagged.
AnalysisResult reading_with(std::optional<ConfidenceLevel> key, std::optional<ConfidenceLevel> tempo) {
    AnalysisResult result;
    if (key) {
        result.key.emplace();
        result.key->confidence.level = *key;
    }
    if (tempo) {
        result.tempo.emplace();
        result.tempo->bpm = 120;
        result.tempo->confidence.level = *tempo;
    }
    return result;
}

}  // namespace

TEST(AnalysisQueue, QueueingSendsWhatTheFreeWorkersTakeAndOpensABatch) {
    struct Case {
        const char* name;
        std::size_t files;
        std::uint64_t workers;
        std::size_t want_sent;
    };
    const Case cases[] = {
        {"fewer files than workers: all sent at once", 3, 8, 3},
        {"more files than workers: one job per worker", 20, 4, 4},
        {"exactly as many files as workers", 4, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(c.workers);
        const Ids ids = q.add_rows(c.files);
        // Starting at 41 shows that job numbers come from next_job_number and not from a row's
        // position.
        q.library.next_job_number = 41;
        const std::uint64_t version = q.library.rows_version;

        enqueue_for_analysis(q.library, ids);

        // With 20 files and 4 workers, jobs 41 to 44 go to ids 1 to 4, ids 5 to 20 wait,
        // next_job_number ends at 45 and rows_version rises by 24.
        const auto jobs = q.sent();
        ASSERT_EQ(jobs.size(), c.want_sent);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            EXPECT_EQ(jobs[i].file_id, ids[i]) << "oldest first";
            EXPECT_EQ(jobs[i].job_number, 41 + i) << "numbers in the order given";
            EXPECT_EQ(jobs[i].path, find_row(q.library, ids[i])->path);
            EXPECT_EQ(jobs[i].tempo_range, (TempoRange{70.0, 140.0}));
            EXPECT_FALSE(jobs[i].cancel->load());
            const RunningJob& running = q.library.running.at(ids[i]);
            EXPECT_EQ(running.job_number, jobs[i].job_number);
            EXPECT_EQ(running.cancel, jobs[i].cancel) << "the map keeps the job's own flag";
            EXPECT_TRUE(find_row(q.library, ids[i])->state.is(FileStateKind::Analysing));
        }
        EXPECT_EQ(q.library.next_job_number, 41 + c.want_sent);
        EXPECT_EQ(q.library.queue, std::deque<std::uint64_t>(ids.begin() + c.want_sent, ids.end()));
        for (std::size_t i = c.want_sent; i < ids.size(); ++i) {
            EXPECT_TRUE(find_row(q.library, ids[i])->state.is(FileStateKind::Queued));
        }
        // Every row, whether sent or waiting, is stamped with batch 1, and BatchStarted carries
        // the number of files queued, not the number sent.
        for (const auto& row : q.library.rows) EXPECT_EQ(row.batch, 1u);
        EXPECT_EQ(q.library.batch, 1u);
        EXPECT_TRUE(q.library.batch_open);
        EXPECT_EQ(q.library.batch_events, std::vector<BatchEvent>{BatchStarted{c.files}});
        // One for each id queued and one for each id sent.
        EXPECT_EQ(q.library.rows_version, version + c.files + c.want_sent);
    }
}

// Each answer frees one slot, so at most one new job follows it, and the running set never exceeds
// the four workers.
TEST(AnalysisQueue, EachAnswerSendsTheNextOldestFileAndTheLastClosesTheBatch) {
    Queue q(4);
    const Ids ids = q.add_rows(20);
    enqueue_for_analysis(q.library, ids);
    Ids in_flight = job_ids(q.sent());
    Ids sent_order = in_flight;
    q.library.batch_events.clear();

    // Answer the newest job in flight each time, so the order of sending cannot follow the answers.
    while (!in_flight.empty()) {
        const std::uint64_t id = in_flight.back();
        in_flight.pop_back();
        q.answer(id, done());
        const Ids next = job_ids(q.sent());
        ASSERT_LE(next.size(), 1u);
        ASSERT_LE(q.library.running.size(), 4u);
        in_flight.insert(in_flight.end(), next.begin(), next.end());
        sent_order.insert(sent_order.end(), next.begin(), next.end());
        if (!in_flight.empty()) {
            EXPECT_TRUE(q.library.batch_events.empty()) << "no end while jobs run";
        }
    }
    // The sending order is still ids 1 to 20 even though the answers came newest first, because
    // the queue is a FIFO.
    EXPECT_EQ(sent_order, ids);
    EXPECT_FALSE(q.library.batch_open);
    // 20 files finished, and all 20 are flagged because done() is a failure.
    EXPECT_EQ(q.library.batch_events, std::vector<BatchEvent>{(BatchFinished{20, 20})});

    // An idle pump reports nothing more.
    pump_analysis_queue(q.library);
    // An idle pump with the batch already closed must not emit a second BatchFinished.
    EXPECT_EQ(q.library.batch_events.size(), 1u);
}

// With 2 workers, 1 and 2 run while 3, 4 and 5 wait. Ids that are already running or waiting are
// skipped, a new id such as 6 is appended once, and only a call that adds something emits a second
// BatchStarted.
TEST(AnalysisQueue, FilesAlreadyWaitingOrRunningAreNotQueuedAgain) {
    struct Case {
        const char* name;
        Ids again;
        Ids want_queue;  // after queueing 1..5 with 2 workers and then `again`
        std::size_t want_events;
    };
    const Case cases[] = {
        {"a running file", {1}, {3, 4, 5}, 1},
        {"a waiting file", {4}, {3, 4, 5}, 1},
        {"only such files: no batch event", {2, 5, 3}, {3, 4, 5}, 1},
        {"a new file among them joins", {5, 6, 1}, {3, 4, 5, 6}, 2},
        {"a new file listed twice is queued once", {6, 6}, {3, 4, 5, 6}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(2);
        q.add_rows(6);
        enqueue_for_analysis(q.library, {1, 2, 3, 4, 5});
        EXPECT_EQ(q.sent().size(), 2u);
        const std::uint64_t jobs_before = q.library.next_job_number;

        enqueue_for_analysis(q.library, c.again);

        EXPECT_EQ(q.library.queue, std::deque<std::uint64_t>(c.want_queue.begin(), c.want_queue.end()));
        EXPECT_EQ(q.library.batch_events.size(), c.want_events);
        // The batch number stays 1 because the library never went idle, no job is sent because
        // both workers remain busy, and running entry 1 keeps its job number.
        EXPECT_EQ(q.library.batch, 1u);
        EXPECT_TRUE(q.sent().empty());
        EXPECT_EQ(q.library.next_job_number, jobs_before);
        EXPECT_EQ(q.library.running.at(1).job_number, 1u) << "the running job is kept";
    }
}

// While busy, each call that adds files emits its own BatchStarted, and the second one carries the
// batch total of 7, not just the 5 added.
TEST(AnalysisQueue, FilesQueuedWhileBusyJoinTheBatchAndAnIdleQueueOpensTheNext) {
    Queue q(8);
    q.add_rows(7);
    enqueue_for_analysis(q.library, {1, 2});
    enqueue_for_analysis(q.library, {3, 4, 5, 6, 7});
    EXPECT_EQ(q.library.batch, 1u);
    EXPECT_EQ(q.library.batch_events, (std::vector<BatchEvent>{BatchStarted{2}, BatchStarted{7}}));
    // missing() is neither failed nor unsure, hence BatchFinished{7, 0}.
    for (std::uint64_t id = 1; id <= 7; ++id) q.answer(id, FileState::missing());
    EXPECT_EQ(q.library.batch_events.back(), BatchEvent(BatchFinished{7, 0}));

    // Idle again: the next files open batch 2, and a file queued again leaves batch 1.
    q.library.batch_events.clear();
    // Queueing row 2 again moves it into batch 2 while untouched rows keep batch 1, so progress
    // covers only the new batch.
    enqueue_for_analysis(q.library, {2});
    EXPECT_EQ(q.library.batch, 2u);
    EXPECT_EQ(q.library.batch_events, std::vector<BatchEvent>{BatchStarted{1}});
    EXPECT_EQ(find_row(q.library, 2)->batch, 2u);
    EXPECT_EQ(find_row(q.library, 3)->batch, 1u);
}

TEST(AnalysisQueue, BatchFinishedCountsTheFilesWorthASecondLook) {
    using L = ConfidenceLevel;
    Queue q(4);
    const Ids ids = q.add_rows(12);
    enqueue_for_analysis(q.library, ids);
    // 1 failed, 2 with an unsure key, the rest sure or without the reading in question.
    const std::vector<FileState> answers = {
        FileState::failed(FailureKind::notAudio),
        FileState::analysed(reading_with(L::unsure, L::high)),
        FileState::analysed(reading_with(L::unsure, std::nullopt)),
        FileState::analysed(reading_with(L::medium, L::medium)),
        FileState::analysed(reading_with(std::nullopt, std::nullopt)),
        FileState::analysed(reading_with(L::high, std::nullopt)),
        FileState::analysed(reading_with(std::nullopt, L::high)),
        FileState::missing(),
        FileState::analysed(reading_with(L::high, L::high)),
        FileState::analysed(reading_with(L::high, L::high)),
        FileState::analysed(reading_with(L::medium, L::high)),
        FileState::analysed(reading_with(L::high, L::medium)),
    };
    // The flagged rows are the failure and the two unsure keys. Missing rows and absent readings
    // are not flagged, which gives BatchFinished{12, 3}.
    for (std::size_t i = 0; i < ids.size(); ++i) q.answer(ids[i], answers[i]);
    EXPECT_EQ(q.library.batch_events.back(), BatchEvent(BatchFinished{12, 3}));
}

// Only the row state matters: a failure, or an analysed reading with an unsure key or tempo. Rows
// that are queued, analysing or missing are never flagged.
TEST(AnalysisQueue, RowsWorthASecondLook) {
    using L = ConfidenceLevel;
    struct Case {
        const char* name;
        FileState state;
        bool want;
    };
    const Case cases[] = {
        {"failed", FileState::failed(FailureKind::damaged), true},
        {"unsure key", FileState::analysed(reading_with(L::unsure, L::high)), true},
        {"unsure tempo", FileState::analysed(reading_with(L::high, L::unsure)), true},
        {"medium key and tempo", FileState::analysed(reading_with(L::medium, L::medium)), false},
        {"no key, no tempo", FileState::analysed(reading_with(std::nullopt, std::nullopt)), false},
        {"missing", FileState::missing(), false},
        {"queued", FileState::queued(), false},
        {"analysing", FileState::analysing(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryFile row;
        row.state = c.state;
        EXPECT_EQ(is_flagged(row), c.want);
    }
}

// After 1 and 2 are answered, 3 and 4 run while 5 and 6 wait; the test then removes 3 to 6.
TEST(AnalysisQueue, RemovingTheFilesStillWaitingOrRunningEndsTheBatch) {
    Queue q(2);
    const Ids ids = q.add_rows(6);
    enqueue_for_analysis(q.library, ids);
    q.sent();
    q.answer(1, done());
    q.answer(2, FileState::analysed(reading_with(ConfidenceLevel::high, ConfidenceLevel::high)));
    const auto second = q.sent();
    ASSERT_EQ(job_ids(second), (Ids{3, 4}));
    q.library.batch_events.clear();

    // The controller's removal of rows 3 to 6: cancel their jobs, take them out of the queue, drop
    // the rows, then pump.
    const std::uint64_t version = q.library.rows_version;
    // Cancelling sets the flags of running jobs 3 and 4 and drops their running entries, while
    // waiting ids 5 and 6 still have to be erased from the queue explicitly.
    for (std::uint64_t id = 3; id <= 6; ++id) cancel_analysis_job(q.library, id);
    std::erase_if(q.library.queue, [](std::uint64_t id) { return id >= 3; });
    std::erase_if(q.library.rows, [](const LibraryFile& row) { return row.id >= 3; });
    // Nothing runs or waits, so the pump closes the batch with the two remaining rows, of which
    // row 1 (failed) is flagged.
    pump_analysis_queue(q.library);

    for (const auto& job : second) EXPECT_TRUE(job.cancel->load()) << "job of " << job.file_id;
    EXPECT_TRUE(q.library.running.empty());
    EXPECT_TRUE(q.sent().empty());
    EXPECT_EQ(q.library.batch_events, std::vector<BatchEvent>{(BatchFinished{2, 1})});
    EXPECT_EQ(q.library.rows_version, version) << "nothing was taken from the queue";
}

TEST(AnalysisQueue, AJobNoWorkerTookNeitherRunsNorLeavesItsRowAnalysing) {
    // With no worker left to receive, every send fails: the rows end failed instead of waiting for an
    // answer that never comes, and the batch closes.
    Queue q(2);
    const Ids ids = q.add_rows(3);
    // Replacing the held receiver with a default one drops the receiving end, so every later send
    // fails.
    q.jobs_rx = Receiver<AnalysisJob>{};
    enqueue_for_analysis(q.library, ids);

    EXPECT_TRUE(q.library.running.empty());
    EXPECT_TRUE(q.library.queue.empty());
    for (const std::uint64_t id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(find_row(q.library, id)->state.kind(), FileStateKind::Failed);
    }
    ASSERT_FALSE(q.library.batch_events.empty());
    EXPECT_EQ(q.library.batch_events.back(), BatchEvent{(BatchFinished{3, 3})});
    // Rows failed this way also count as finished in the batch progress.
    EXPECT_EQ(batch_progress(q.library).finished, 3u);
}

TEST(AnalysisQueue, IdsWithoutARowLeaveNoTrace) {
    Queue q(1);
    q.add_rows(3);
    enqueue_for_analysis(q.library, {1, 2, 3});
    ASSERT_EQ(job_ids(q.sent()), Ids{1});

    // Queueing skips an id without a row; the pump drops a waiting id whose row has gone.
    enqueue_for_analysis(q.library, {99});
    // Id 99 has no row, so the queue keeps only 2 and 3.
    EXPECT_EQ(q.library.queue, (std::deque<std::uint64_t>{2, 3}));
    std::erase_if(q.library.rows, [](const LibraryFile& row) { return row.id == 2; });
    const std::uint64_t version = q.library.rows_version;
    q.answer(1, done());
    EXPECT_EQ(job_ids(q.sent()), Ids{3});
    EXPECT_EQ(q.library.rows_version, version + 2) << "one for the dropped id, one for the sent";
    EXPECT_FALSE(q.library.running.contains(2));
    EXPECT_EQ(q.library.running.at(3).job_number, 2u) << "the dropped id took no job number";
}

// Row 2 is given an analysed reading by hand so the test can check that queueing it again discards
// that reading.
TEST(AnalysisQueue, QueueingReleasesTheReadingOfAnAnalysedRow) {
    Queue q(1);
    q.add_rows(2);
    enqueue_for_analysis(q.library, {1});
    q.sent();
    find_row(q.library, 2)->state = FileState::analysed(reading_with(ConfidenceLevel::high, ConfidenceLevel::high));

    enqueue_for_analysis(q.library, {2});  // waits: the one worker is busy
    EXPECT_TRUE(find_row(q.library, 2)->state.is(FileStateKind::Queued));
    // The queued state holds no reading, so the old result is not kept alongside it.
    EXPECT_EQ(find_row(q.library, 2)->state.reading(), nullptr);
}

// Fraction is done bytes over all bytes of the current batch: 90 MB done of 100 MB gives 0.9, a
// zero-byte file weighs one byte, and failed, missing and analysed rows all count as done.
TEST(AnalysisQueue, ProgressIsWeightedByBytesDone) {
    constexpr std::uint64_t kMb = 1'000'000;
    struct Row {
        std::uint64_t size;
        FileState state;
        std::uint64_t batch;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        BatchProgress want;
    };
    const auto done_state = FileState::failed(FailureKind::damaged);
    const Case cases[] = {
        {"90 MB done, 10 MB not",
         {{90 * kMb, done_state, 3}, {10 * kMb, FileState::analysing(), 3}},
         {1, 2, 0.9}},
        {"empty files weigh one byte",
         {{0, FileState::missing(), 3}, {0, FileState::queued(), 3}},
         {1, 2, 0.5}},
        {"rows of other batches do not count",
         {{50, done_state, 2}, {50, FileState::queued(), 3}, {70, done_state, kNeverQueued}},
         {0, 1, 0.0}},
        {"every state that is done counts",
         {{1, done_state, 3},
          {1, FileState::missing(), 3},
          {1, FileState::analysed(reading_with(std::nullopt, std::nullopt)), 3},
          {1, FileState::queued(), 3}},
         {3, 4, 0.75}},
        {"no row in the current batch", {{10, done_state, 2}}, {0, 0, 0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(4);
        q.library.batch = 3;
        for (const auto& r : c.rows) {
            // Appending the row and then overwriting its batch places each row in any batch
            // without queueing it.
            const std::uint64_t id = append_row(q.library, "/a.wav", r.state, r.size);
            find_row(q.library, id)->batch = r.batch;
        }
        const BatchProgress got = batch_progress(q.library);
        EXPECT_EQ(got.finished, c.want.finished);
        EXPECT_EQ(got.files, c.want.files);
        EXPECT_DOUBLE_EQ(got.fraction, c.want.fraction);
    }
}

// Drawn at every frame: the rows are counted again only when a row, the batch or the count changed.
TEST(AnalysisQueue, BatchProgressCountsTheRowsAgainOnlyWhenTheyChanged) {
    // Three queued rows in batch 1 give 0 finished of 3 with fraction 0.0.
    Queue q(1);
    q.add_rows(3);
    enqueue_for_analysis(q.library, {1, 2, 3});
    const BatchProgress start = batch_progress(q.library);
    EXPECT_EQ(start, (BatchProgress{0, 3, 0.0}));
    // progress_memo.made counts recomputations; five unchanged frames must leave it as it was.
    const std::uint64_t made = q.library.progress_memo.made;
    for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(batch_progress(q.library), start);
    EXPECT_EQ(q.library.progress_memo.made, made);

    // A row's state changed under a new rows version is counted.
    find_row(q.library, 2)->state = FileState::missing();
    // The state is edited directly, so the test raises rows_version itself to make the change
    // visible to the memo.
    ++q.library.rows_version;
    EXPECT_EQ(batch_progress(q.library).finished, 1u);
    EXPECT_EQ(q.library.progress_memo.made, made + 1);
    // A new batch, or a row gone under the same version, is counted too.
    ++q.library.batch;
    EXPECT_EQ(batch_progress(q.library).files, 0u);
    --q.library.batch;
    // pop_back keeps rows_version but changes the row count, which is enough to force a recount.
    // The three calls since the last check account for made + 3.
    q.library.rows.pop_back();
    EXPECT_EQ(batch_progress(q.library).files, 2u);
    EXPECT_EQ(q.library.progress_memo.made, made + 3);
}

TEST(AnalysisQueue, CancellingForgetsTheJobBeforeItsFlagIsSetAndAnalysingAgainSendsANewJob) {
    Queue q(2);
    q.add_rows(3);
    enqueue_for_analysis(q.library, {1, 2, 3});
    const auto jobs = q.sent();
    ASSERT_EQ(jobs.size(), 2u);

    // Cancelling returns false for an id that only waits or has no row, and it sets no flag.
    EXPECT_FALSE(cancel_analysis_job(q.library, 3)) << "3 only waits";
    EXPECT_FALSE(cancel_analysis_job(q.library, 99));
    EXPECT_FALSE(jobs[0].cancel->load());

    // Analyse 1 again while it runs: cancel, then queue it again.
    ASSERT_TRUE(cancel_analysis_job(q.library, 1));
    EXPECT_TRUE(jobs[0].cancel->load());
    EXPECT_FALSE(jobs[1].cancel->load());
    EXPECT_FALSE(q.library.running.contains(1));
    // A use count of 1 means only the test's copy of the flag remains, so the running entry shared
    // it and has released it.
    EXPECT_EQ(jobs[0].cancel.use_count(), 1) << "the map dropped its reference";
    enqueue_for_analysis(q.library, {1});

    // The freed slot went to 3, the oldest waiting file; 1 waits behind it in the same batch.
    EXPECT_EQ(job_ids(q.sent()), Ids{3});
    EXPECT_EQ(q.library.queue, std::deque<std::uint64_t>{1});
    EXPECT_EQ(q.library.batch, 1u);
    q.answer(2, done());
    const auto again = q.sent();
    ASSERT_EQ(job_ids(again), Ids{1});
    // The new job for row 1 gets a larger number, so the running entry now matches only the new
    // job.
    EXPECT_GT(again[0].job_number, jobs[0].job_number);
    EXPECT_EQ(q.library.running.at(1).job_number, again[0].job_number)
        << "only the new job's answer matches the entry";
}
