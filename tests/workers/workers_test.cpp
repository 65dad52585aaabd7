/*
 * Exercises the analysis worker pool: jobs go in over one channel that every worker shares, and
 * each job is answered by a single Analysed or Failed message on a results channel, with a call to
 * the UI waker and possibly a cache entry. Pool wires up these channels and starts either the real
 * workers or detached threads running WorkerSteps supplied by the test, so a test can make
 * stamping, decoding, analysis or cache writing throw, block or fail. The tests cover real files
 * end to end, exceptions, cancellation, read errors, running out of memory with a single retry,
 * the shared MemoryBudget that admits jobs by the bytes they announce, lowering a job's priority
 * during playback, a job run from an exit handler, and the figures of the memory estimate.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <string>
#include <span>
#include <stdexcept>
#include <thread>

#include "engine/analysis_workers.hpp"
#include "engine/analyze_file.hpp"
#include "engine/analyzer.hpp"
#include "engine/decode.hpp"
#include "engine/test_song.hpp"
#include "platform/start/platform_hooks_linux.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using kestrune::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Pool {
    // Every worker pulls from this one shared receiver, so a job goes to whichever worker is free
    // first.
    std::shared_ptr<SharedJobReceiver> jobs = std::make_shared<SharedJobReceiver>();
    Sender<AnalysisJob> job_tx;
    Receiver<LibraryMessage> results;
    std::atomic<int> wakes = 0;
    // Job numbers start at 1 and rise with each send, independent of the file ids the tests
    // choose.
    std::uint64_t next_job = 1;
    std::shared_ptr<MemoryBudget> budget;

    Pool(const fs::path& cache_dir, std::uint32_t workers, std::optional<WorkerSteps> steps = {},
         std::uint64_t budget_bytes = default_memory_budget())
        : budget(std::make_shared<MemoryBudget>(budget_bytes)) {
        auto [jtx, jrx] = make_channel<AnalysisJob>();
        job_tx = std::move(jtx);
        jobs->receiver = std::move(jrx);
        auto [rtx, rrx] = make_channel<LibraryMessage>();
        results = std::move(rrx);
        // Counts waker calls from the workers; the tests only require that at least one call
        // happened.
        UiWaker waker = [this] { ++wakes; };
        // The real start function must report that it started every worker; with supplied steps,
        // each worker thread is started directly so that it runs those steps.
        if (!steps) {
            EXPECT_EQ(start_analysis_workers(workers, jobs, rtx, cache_dir, waker, default_worker_steps(), budget),
                      workers);
        } else {
            for (std::uint32_t i = 0; i < workers; ++i) {
                WorkerEnvironment env{jobs, rtx, std::make_shared<const fs::path>(cache_dir), waker, *steps, budget};
                // The threads are detached and never joined; the destructor detects their end
                // through the results channel instead.
                std::thread([env]() mutable { analysis_worker_main(std::move(env)); }).detach();
            }
        }
    }
    ~Pool() {
        // Closing the job channel ends the workers; wait until they have let go of the results.
        job_tx = Sender<AnalysisJob>();
        // Results close only after every worker has dropped its sender, so looping past timeouts,
        // and discarding leftover messages, waits until all workers have exited.
        while (results.recv_timeout(2s).first != RecvStatus::closed) {
        }
    }
    std::shared_ptr<std::atomic<bool>> send(const fs::path& path, std::uint64_t file_id,
                                            bool cancelled = false) {
        auto flag = std::make_shared<std::atomic<bool>>(cancelled);
        // Every job asks for tempos between 60 and 200 BPM, the same range the cache lookups use.
        job_tx.send(AnalysisJob{path, flag, file_id, next_job++, {60.0, 200.0}});
        return flag;
    }
    LibraryMessage next() {
        auto [status, msg] = results.recv_timeout(120s);
        EXPECT_EQ(status, RecvStatus::ok);
        // On a timeout or a closed channel the status check has already failed the test, and an
        // unreadable Failed message is returned so the caller can continue.
        return msg ? std::move(*msg) : LibraryMessage{Failed{FailureKind::unreadable, 0, 0}};
    }
};

std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    // An error such as a missing folder ends the count early, so a folder that was never created
    // counts 0.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

FailureKind failure_of(const LibraryMessage& m) {
    const auto* f = std::get_if<Failed>(&m);
    // Any message that is not Failed maps to unreadable, which makes a comparison against another
    // failure kind fail when an Analysed message arrives.
    return f ? f->kind : FailureKind::unreadable;
}

}  // namespace

TEST(Workers, EndToEndWithRealFiles) {
    TempDir dir;
    const fs::path cache = dir.path() / "Cache";
    const fs::path song = dir.path() / "song.wav";
    {
        const auto [l, r] = render_test_song();
        const auto wav = encode_wav_pcm16(l, r);
        std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
    }
    const fs::path junk = dir.path() / "junk.mp3";
    std::ofstream(junk) << "this is not an mp3 file at all, only some text that goes on for a while\n";
    fs::create_directory(dir.path() / "folder");

    Pool pool(cache, 2);

    // A missing file and a folder are answered without a cache entry; the junk file's unsupported
    // verdict is cached.
    pool.send(dir.path() / "missing.wav", 1);
    EXPECT_EQ(failure_of(pool.next()), FailureKind::missing);
    EXPECT_EQ(entries_in(cache), 0u);

    pool.send(dir.path() / "folder", 2);
    EXPECT_EQ(failure_of(pool.next()), FailureKind::notAudio);
    EXPECT_EQ(entries_in(cache), 0u);  // a folder has no stamp

    pool.send(junk, 3);
    EXPECT_EQ(failure_of(pool.next()), FailureKind::unsupported);
    EXPECT_EQ(entries_in(cache), 1u);

    // The cancelled job is queued before the song, so the next answer proves it was skipped
    // without a message.
    pool.send(dir.path() / "cancelled.wav", 4, /*cancelled=*/true);
    pool.send(song, 5);
    const LibraryMessage m = pool.next();
    ASSERT_TRUE(std::holds_alternative<Analysed>(m)) << static_cast<int>(failure_of(m));
    const auto& a = std::get<Analysed>(m);
    EXPECT_EQ(a.file_id, 5u);  // the cancelled job before it sent nothing
    ASSERT_TRUE(a.result.tempo.has_value());
    EXPECT_EQ(a.result.tempo->bpm, 120.0);
    ASSERT_TRUE(a.result.key.has_value());
    EXPECT_EQ(a.result.key->key, (MusicalKey{9, KeyMode::minor}));
    // The waveform comes with 1200 peaks, and the song's reading is the cache's second entry after
    // the junk file's.
    EXPECT_EQ(a.result.waveform.peaks.size(), 1200u);
    EXPECT_EQ(entries_in(cache), 2u);

    // A later lookup finds the reading, waveform restored from the entry.
    const auto stamp = file_stamp(song);
    ASSERT_TRUE(stamp.has_value());
    // The lookup uses the same file stamp and tempo range as the job, and gets the stored reading
    // back.
    const CacheLookup found = read_cache_entry(cache, *stamp, {60.0, 200.0});
    ASSERT_TRUE(std::holds_alternative<CacheReading>(found));
    EXPECT_EQ(std::get<CacheReading>(found).result.tempo, a.result.tempo);
    EXPECT_EQ(std::get<CacheReading>(found).result.waveform.peaks.size(), 1200u);
    EXPECT_GE(pool.wakes.load(), 1);
}

TEST(Workers, EveryJobAnsweredOnceWhateverThrows) {
    TempDir dir;
    WorkerSteps steps;
    std::atomic<int> writes = 0;
    // With four workers and forty jobs, the four names repeat ten times each, so each failure mode
    // meets several workers.
    steps.stamp = [](const fs::path& p) -> std::optional<FileStamp> {
        if (p.filename() == "stamp-throws") throw std::runtime_error("stat exploded");
        return FileStamp{p.string(), 1, 1.0};
    };
    steps.decode = [](const fs::path& p, const BeforeDecoding&) -> Result<DecodedAudio, FailureKind> {
        if (p.filename() == "decode-throws") throw std::runtime_error("decoder exploded");
        if (p.filename() == "damaged") return Err{FailureKind::damaged};
        DecodedAudio a;
        a.channels = {{0.5f, -0.5f}};
        a.sampleRate = 48000;
        return a;
    };
    steps.analyze = [](const DecodedAudio&, double, double) -> AnalysisResult {
        throw std::runtime_error("key stage panicked");
    };
    // The write for the damaged file throws as well, yet that job must still be answered once.
    steps.write_entry = [&](const fs::path&, const Entry&, const FileStamp& s, TempoRange) {
        ++writes;
        if (fs::path(s.path).filename() == "damaged") throw std::runtime_error("disk full");
    };

    Pool pool(dir.path(), 4, steps);
    const char* names[] = {"stamp-throws", "decode-throws", "damaged", "stage-fails"};
    for (int i = 0; i < 40; ++i) pool.send(names[i % 4], static_cast<std::uint64_t>(i));
    std::map<std::uint64_t, FailureKind> answers;
    for (int i = 0; i < 40; ++i) {
        const LibraryMessage m = pool.next();
        ASSERT_TRUE(std::holds_alternative<Failed>(m));
        const auto& f = std::get<Failed>(m);
        EXPECT_TRUE(answers.emplace(f.file_id, f.kind).second) << "answered twice: " << f.file_id;
    }
    // After forty answers, nothing more arrives within 100 ms, so no job was answered a second
    // time.
    EXPECT_EQ(pool.results.recv_timeout(100ms).first, RecvStatus::timeout);
    ASSERT_EQ(answers.size(), 40u);
    // A throwing stamp, decoder or analysis stage is reported as damaged, just like the decoder's
    // own damaged verdict.
    for (const auto& [id, kind] : answers) EXPECT_EQ(kind, FailureKind::damaged) << id;
    // Only the decoder's own verdict is cached; a stopped analysis or a throwing decoder is tried again.
    EXPECT_EQ(writes.load(), 10);
    EXPECT_EQ(pool.wakes.load() >= 1, true);
}

// A job under way when playback comes to be heard is lowered to the lowest priority, stage threads
// and all, while the worker keeps its own priority for the jobs after it.
TEST(Workers, AJobUnderWayIsLoweredWhenPlaybackStarts) {
    // Playback state is set to not heard first, so the job starts at normal priority no matter
    // what earlier tests left behind.
    kestrune::platform::install_platform_hooks();
    note_playback_heard(false);
    TempDir dir;
    std::atomic<id_t> job_tid = 0;
    std::atomic<bool> release = false;
    WorkerSteps steps = default_worker_steps();
    steps.stamp = [](const fs::path& p) -> std::optional<FileStamp> { return FileStamp{p.string(), 1, 1.0}; };
    // The analyze_file step records the id of the thread that runs the job, then blocks until
    // release so the job stays under way.
    steps.analyze_file = [&](const fs::path&, const BeforeDecoding&, double, double,
                             const std::atomic<bool>*) -> Result<AnalysisResult, FailureKind> {
        job_tid = static_cast<id_t>(syscall(SYS_gettid));
        while (!release) std::this_thread::sleep_for(1ms);
        return Err{FailureKind::damaged};
    };
    steps.write_entry = [](const fs::path&, const Entry&, const FileStamp&, TempoRange) {};
    Pool pool(dir.path(), 1, steps);
    pool.send("song.wav", 1);
    for (auto until = std::chrono::steady_clock::now() + 10s; job_tid == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(job_tid.load(), 0) << "the job never started";
    EXPECT_LT(getpriority(PRIO_PROCESS, job_tid), 19) << "a job that started before playback starts lowered";
    note_playback_heard(true);
    bool lowered = false;
    // Polls for up to 10 s until the job thread's nice value reaches 19.
    for (auto until = std::chrono::steady_clock::now() + 10s; !lowered && std::chrono::steady_clock::now() < until;) {
        lowered = getpriority(PRIO_PROCESS, job_tid) == 19;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(lowered) << "the job under way kept its priority while playback was heard";
    note_playback_heard(false);
    // Playback is reset before release so later jobs are unaffected; the job then answers with its
    // damaged failure.
    release = true;
    EXPECT_TRUE(std::holds_alternative<Failed>(pool.next()));
}

TEST(Workers, CancelledDuringDecodingIsReportedNotCached) {
    TempDir dir;
    WorkerSteps steps;
    std::atomic<int> writes = 0;
    std::shared_ptr<std::atomic<bool>> flag;
    std::atomic<bool> flag_ready = false;
    steps.stamp = [](const fs::path& p) -> std::optional<FileStamp> { return FileStamp{p.string(), 1, 1.0}; };
    // Decoding waits until the test holds the flag that send returns, because the worker may
    // already be decoding by then; it then cancels mid-decode.
    steps.decode = [&](const fs::path&, const BeforeDecoding&) -> Result<DecodedAudio, FailureKind> {
        while (!flag_ready) std::this_thread::sleep_for(1ms);
        flag->store(true);  // the file list cancels while the file is being decoded
        DecodedAudio a;
        a.channels = {{0.1f}};
        a.sampleRate = 48000;
        return a;
    };
    steps.analyze = [](const DecodedAudio&, double, double) -> AnalysisResult { return {}; };
    steps.write_entry = [&](const fs::path&, const Entry&, const FileStamp&, TempoRange) { ++writes; };
    Pool pool(dir.path(), 1, steps);
    flag = pool.send("x.wav", 9);
    flag_ready = true;
    EXPECT_EQ(failure_of(pool.next()), FailureKind::cancelled);
    // A cancelled job is answered as cancelled, and nothing is written to the cache.
    EXPECT_EQ(writes.load(), 0);
}

TEST(Workers, ReadErrorIsReportedButNotCached) {
    // /proc/self/mem is a regular file whose first page cannot be read (EIO): the nearest thing to a
    // failing disk that a test can reach.
    const fs::path unreadable = "/proc/self/mem";
    struct stat st {};
    // The test is skipped where the path does not exist or is not a regular file.
    if (::stat(unreadable.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        GTEST_SKIP() << "no /proc/self/mem here";
    EXPECT_FALSE(decode_file(unreadable).ok());
    // The read-error flag records how the last decode failed, telling it apart from a file that
    // merely is not audio.
    EXPECT_TRUE(last_decode_met_read_error());

    TempDir dir;
    const fs::path song = dir.path() / "short.wav";
    {
        const std::vector<float> tone(4800, 0.25f);
        const auto wav = encode_wav_pcm16(tone, tone);
        std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
    }
    EXPECT_TRUE(decode_file(song).ok());
    EXPECT_FALSE(last_decode_met_read_error());  // each decode starts afresh

    const fs::path cache = dir.path() / "Cache";
    Pool pool(cache, 1);
    pool.send(unreadable, 1);
    EXPECT_TRUE(std::holds_alternative<Failed>(pool.next()));
    // Unlike the junk file's verdict, a read error leaves no cache entry, so the file is read
    // again next time.
    EXPECT_EQ(entries_in(cache), 0u);
}

namespace {

// Waits until `done` holds, for at most 30 s (a loaded machine is slow, not stuck).
template <class Pred>
bool wait_until(Pred done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void write_short_song(const fs::path& path) {
    const auto [l, r] = render_test_song();
    // Keeps the first four seconds of each channel: 4 * kTestSongRate frames.
    const auto wav =
        encode_wav_pcm16(std::span(l).first(4 * kTestSongRate), std::span(r).first(4 * kTestSongRate));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
}

DecodedAudio tiny_audio() {
    DecodedAudio a;
    // One channel of two samples at 48 kHz is enough for the stub analysis steps, which ignore the
    // audio.
    a.channels = {{0.5f, -0.5f}};
    a.sampleRate = 48000;
    return a;
}

}  // namespace

TEST(Workers, RunningOutOfMemoryIsNeitherDamageNorCachedAndIsTriedAgain) {
    // Memory runs out inside the real decoder (once the stream's length is known) or inside the
    // real analyzer's loudness stage, once or on every try; or, in the one-pass analysis, while the
    // decoder hands its blocks to the stages.
    struct Case {
        const char* why;
        bool in_decoding;
        int failures;  // how many tries run out of memory
        bool analysed;
        bool streamed = false;
    };
    const Case cases[] = {
        {"decoding, once", true, 1, true},
        {"analysis, once", false, 1, true},
        {"decoding, every time", true, 100, false},
        {"analysis, every time", false, 100, false},
        {"streamed, before decoding, once", true, 1, true, true},
        {"streamed, mid-stream, once", false, 1, true, true},
        {"streamed, before decoding, every time", true, 100, false, true},
        {"streamed, mid-stream, every time", false, 100, false, true},
    };
    TempDir dir;
    const fs::path song = dir.path() / "song.wav";
    write_short_song(song);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets its own cache folder, so entries_in counts only that case's entries.
        const fs::path cache = dir.path() / (std::string("Cache ") + c.why);
        std::atomic<int> tries = 0;
        const WorkerSteps real = default_worker_steps();
        WorkerSteps steps = real;
        steps.decode = [&, real](const fs::path& p, const BeforeDecoding& before) {
            return real.decode(p, [&](std::uint64_t bytes) {
                // The announcement must exceed the decoded samples alone: 4 s × 2 channels × 4
                // bytes per sample × the song's rate.
                EXPECT_GT(bytes, 4u * 2u * 4u * kTestSongRate);  // at least the decoded samples
                before(bytes);
                // With one failure the first try throws and the retry goes through; with 100 both
                // tries throw.
                if (c.in_decoding && tries++ < c.failures) throw std::bad_alloc();
            });
        };
        steps.analyze = [&](const DecodedAudio& audio, double low, double high) {
            AnalysisStages stages = analysis_stages();
            const auto loudness = stages.loudness;
            stages.loudness = [&, loudness](const DecodedAudio& a) {
                if (!c.in_decoding && tries++ < c.failures) throw std::bad_alloc();
                return loudness(a);
            };
            return analyze(audio, low, high, stages);
        };
        // Cleared so the non-streamed cases run through the decode and analyze steps above; the
        // streamed cases set the one-pass step below.
        steps.analyze_file = nullptr;
        if (c.streamed) {
            steps.analyze_file = [&](const fs::path& p, const BeforeDecoding& before, double low, double high,
                                     const std::atomic<bool>* cancel) {
                return analyze_file(
                    p, low, high,
                    [&](std::uint64_t bytes) {
                        before(bytes);
                        if (c.in_decoding && tries++ < c.failures) throw std::bad_alloc();
                    },
                    cancel, nullptr, [&](std::uint64_t frames) {
                        // A mid-stream failure throws only after more than one second of frames
                        // has reached the stages.
                        if (!c.in_decoding && frames > kTestSongRate && tries++ < c.failures) throw std::bad_alloc();
                    });
            };
        }
        Pool pool(cache, 1, steps);
        pool.send(song, 1);
        const LibraryMessage m = pool.next();
        if (c.analysed) {
            ASSERT_TRUE(std::holds_alternative<Analysed>(m)) << static_cast<int>(failure_of(m));
            EXPECT_TRUE(std::get<Analysed>(m).result.tempo.has_value());
            EXPECT_EQ(entries_in(cache), 1u);  // the reading, once it came
        } else {
            // Tried once more, alone, then left waiting: never "damaged", nothing stored.
            EXPECT_EQ(failure_of(m), FailureKind::cancelled);
            // Exactly two tries happen, the first and one retry, and the job is then answered as
            // cancelled rather than damaged.
            EXPECT_EQ(tries.load(), 2);
            EXPECT_EQ(entries_in(cache), 0u);
        }
    }
}

TEST(Workers, AJobThatRanOutOfMemoryRunsAgainOnlyOnceTheOtherJobsHaveEnded) {
    TempDir dir;
    std::atomic<bool> other_running = false, first_try_failed = false, other_running_at_retry = true;
    std::atomic<int> tries = 0;
    WorkerSteps steps;
    // No stamp means nothing is cached, which keeps the test about scheduling alone.
    steps.stamp = [](const fs::path&) -> std::optional<FileStamp> { return std::nullopt; };
    steps.decode = [&](const fs::path& p, const BeforeDecoding& before) -> Result<DecodedAudio, FailureKind> {
        // The announced 1000 bytes claim budget space before each try.
        if (before) before(1000);
        if (p == "other") {
            other_running = true;
            wait_until([&] { return first_try_failed.load(); });
            // Long enough that a retry which did not wait would start meanwhile.
            std::this_thread::sleep_for(100ms);
            other_running = false;
        } else if (tries++ == 0) {
            // The first try of "big" throws only once "other" is running, so its retry has a job
            // still running that it must wait for.
            wait_until([&] { return other_running.load(); });
            first_try_failed = true;
            throw std::bad_alloc();
        } else {
            // Records whether "other" was still running when the retry began; the test expects it
            // had ended.
            other_running_at_retry = other_running.load();
        }
        return tiny_audio();
    };
    steps.analyze = [](const DecodedAudio&, double, double) { return AnalysisResult{}; };
    steps.write_entry = [](const fs::path&, const Entry&, const FileStamp&, TempoRange) {};
    Pool pool(dir.path(), 2, steps);
    pool.send("other", 1);
    pool.send("big", 2);
    std::set<std::uint64_t> analysed;
    for (int i = 0; i < 2; ++i) {
        const LibraryMessage m = pool.next();
        ASSERT_TRUE(std::holds_alternative<Analysed>(m)) << static_cast<int>(failure_of(m));
        analysed.insert(std::get<Analysed>(m).file_id);
    }
    EXPECT_EQ(analysed, (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(tries.load(), 2);
    EXPECT_FALSE(other_running_at_retry.load());
    // Every budget claim, including the one from the failed try, has been released.
    EXPECT_EQ(pool.budget->held_claims(), 0u);
}

TEST(Workers, TheMemoryBudgetHoldsALongJobBackUntilTheRunningOneEnds) {
    TempDir dir;
    struct Job {
        std::uint64_t bytes;
        // These flags are atomic because decode sets and polls them on worker threads while the
        // test thread polls them too.
        std::atomic<bool> started = false, release = false;
    };
    // The map is filled before the pool starts; workers only look entries up, so no thread inserts
    // while another reads.
    std::map<std::string, Job> jobs;
    jobs.try_emplace("long 1").first->second.bytes = 80;
    jobs.try_emplace("long 2").first->second.bytes = 80;
    jobs.try_emplace("huge").first->second.bytes = 500;  // more than the whole budget
    jobs.try_emplace("short").first->second.bytes = 10;
    WorkerSteps steps;
    steps.stamp = [](const fs::path&) -> std::optional<FileStamp> { return std::nullopt; };
    steps.decode = [&](const fs::path& p, const BeforeDecoding& before) -> Result<DecodedAudio, FailureKind> {
        Job& job = jobs.at(p.string());
        before(job.bytes);
        job.started = true;
        wait_until([&] { return job.release.load(); });
        return tiny_audio();
    };
    steps.analyze = [&](const DecodedAudio&, double, double) { return AnalysisResult{}; };
    steps.write_entry = [](const fs::path&, const Entry&, const FileStamp&, TempoRange) {};
    // A budget of 100 bytes lets one 80-byte job run but not two.
    Pool pool(dir.path(), 2, steps, /*budget_bytes=*/100);
    const auto answer = [&](std::uint64_t want) {
        const LibraryMessage m = pool.next();
        ASSERT_TRUE(std::holds_alternative<Analysed>(m)) << static_cast<int>(failure_of(m));
        EXPECT_EQ(std::get<Analysed>(m).file_id, want);
    };

    pool.send("long 1", 1);
    ASSERT_TRUE(wait_until([&] { return jobs.at("long 1").started.load(); }));
    pool.send("long 2", 2);
    // One waiting claim shows that "long 2" is blocked inside before(), not merely still queued.
    ASSERT_TRUE(wait_until([&] { return pool.budget->waiting_claims() == 1; }));
    EXPECT_FALSE(jobs.at("long 2").started.load());  // 80 + 80 would pass 100
    EXPECT_EQ(pool.budget->held_bytes(), 80u);
    jobs.at("long 1").release = true;
    answer(1);
    ASSERT_TRUE(wait_until([&] { return jobs.at("long 2").started.load(); }));
    jobs.at("long 2").release = true;
    answer(2);

    // A file larger than the whole budget still runs, alone.
    pool.send("huge", 3);
    // The 500-byte job exceeds the whole budget, yet it runs once nothing else holds any bytes.
    ASSERT_TRUE(wait_until([&] { return jobs.at("huge").started.load(); }));
    pool.send("short", 4);
    ASSERT_TRUE(wait_until([&] { return pool.budget->waiting_claims() == 1; }));
    // Nothing fits beside the huge job, not even 10 bytes, so "short" waits until it ends.
    EXPECT_FALSE(jobs.at("short").started.load());
    jobs.at("huge").release = true;
    answer(3);
    jobs.at("short").release = true;
    answer(4);
    EXPECT_EQ(pool.budget->held_claims(), 0u);
}

TEST(Workers, AJobCancelledWhileItWaitsForMemoryGivesUpItsPlace) {
    TempDir dir;
    std::atomic<bool> release_first = false;
    std::map<std::string, std::atomic<bool>> started;
    // The entries exist before the workers start, so worker threads only look them up.
    for (const char* name : {"first", "waiting", "after"}) started[name] = false;
    WorkerSteps steps;
    steps.stamp = [](const fs::path&) -> std::optional<FileStamp> { return std::nullopt; };
    steps.decode = [&](const fs::path& p, const BeforeDecoding& before) -> Result<DecodedAudio, FailureKind> {
        before(p == "after" ? 10 : 80);
        started.at(p.string()) = true;
        if (p == "first") wait_until([&] { return release_first.load(); });
        return tiny_audio();
    };
    steps.analyze = [](const DecodedAudio&, double, double) { return AnalysisResult{}; };
    steps.write_entry = [](const fs::path&, const Entry&, const FileStamp&, TempoRange) {};
    // Three workers, so "after" has a free thread and is held back only by the budget.
    Pool pool(dir.path(), 3, steps, /*budget_bytes=*/100);
    pool.send("first", 1);
    ASSERT_TRUE(wait_until([&] { return started.at("first").load(); }));
    const auto cancel = pool.send("waiting", 2);
    ASSERT_TRUE(wait_until([&] { return pool.budget->waiting_claims() == 1; }));
    pool.send("after", 3);  // 10 would fit, but waits its turn behind the job before it
    ASSERT_TRUE(wait_until([&] { return pool.budget->waiting_claims() == 2; }));
    EXPECT_FALSE(started.at("after").load());
    // Cancelling the waiting job frees its queued place, after which "after" fits beside "first"
    // (80 + 10 = 90).
    cancel->store(true);
    // The cancelled job's answer and the next job's reading may come in either order: once the
    // waiting job gives up its place, the next one fits beside the first at once.
    bool cancelled = false, analysed_after = false;
    for (int i = 0; i < 2; ++i) {
        const LibraryMessage m = pool.next();
        if (failure_of(m) == FailureKind::cancelled) cancelled = true;
        if (const auto* a = std::get_if<Analysed>(&m)) analysed_after = a->file_id == 3u;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(analysed_after);
    // The cancelled job never got past before(), so its decode body never ran.
    EXPECT_FALSE(started.at("waiting").load());
    release_first = true;
    // Once released, "first" answers last; every claim is then back.
    EXPECT_TRUE(std::holds_alternative<Analysed>(pool.next()));
    EXPECT_EQ(pool.budget->held_claims(), 0u);
}

// Nothing joins the analysis workers: when the window closes mid-batch the process exits while they
// still decode and analyse. An exit handler registered before the first job runs after every
// destructor that the job's tables, lists and caches built on first use registered, so a job run
// there reads whatever exit has destroyed: the sanitizer build reports it, and elsewhere the
// reading tends to come out different.
namespace {

struct JobAfterExit {
    // The folder of the song and caches, and the reading taken before exit for comparison.
    fs::path folder;
    AnalysisResult before;
};
const JobAfterExit* g_job_after_exit = nullptr;  // a plain pointer: exit destroys nothing here

// Runs one job to completion on the calling thread with no waker and no budget; the job channel is
// closed after the single job, so the loop returns and try_recv finds the answer already there.
std::optional<AnalysisResult> run_one_job(const fs::path& song, const fs::path& cache) {
    auto jobs = std::make_shared<SharedJobReceiver>();
    auto [job_tx, job_rx] = make_channel<AnalysisJob>();
    jobs->receiver = std::move(job_rx);
    auto [result_tx, result_rx] = make_channel<LibraryMessage>();
    job_tx.send(AnalysisJob{song, nullptr, 1, 1, {60.0, 200.0}});
    job_tx = Sender<AnalysisJob>();  // closed: the loop ends after the one job
    WorkerEnvironment env{jobs, result_tx, std::make_shared<const fs::path>(cache), nullptr, default_worker_steps(),
                          nullptr};
    analysis_job_loop(env);
    auto [status, message] = result_rx.try_recv();
    // Anything other than an Analysed answer counts as no reading.
    if (!message || !std::holds_alternative<Analysed>(*message)) return std::nullopt;
    AnalysisResult result = std::get<Analysed>(std::move(*message)).result;
    result.analysisTime = 0.0;  // the one reading that differs from run to run
    return result;
}

// The exit handler runs the same song again into a fresh cache folder, so the second reading is
// computed rather than read back from the first cache.
void job_after_exit() {
    const JobAfterExit& job = *g_job_after_exit;
    const auto after = run_one_job(job.folder / "song.wav", job.folder / "Cache after exit");
    std::error_code ec;
    // std::exit does not destroy objects on the stack, so the temporary folder is removed here.
    fs::remove_all(job.folder, ec);
    if (after != job.before) {
        std::fputs("the reading after exit differs\n", stderr);
        // _Exit ends at once with code 3, so the death test sees the mismatch.
        std::_Exit(3);
    }
}

[[noreturn]] void analyse_then_exit(const fs::path& folder) {
    const auto [l, r] = render_test_song();
    const auto wav =
        encode_wav_pcm16(std::span(l).first(4 * kTestSongRate), std::span(r).first(4 * kTestSongRate));
    std::ofstream(folder / "song.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    // Allocated with new and never deleted, so exit destroys nothing it points to; the reading is
    // filled in after the first run.
    auto* job = new JobAfterExit{folder, {}};
    g_job_after_exit = job;
    // atexit handlers and static destructors run in the reverse order of registration, so
    // registering before the first job makes this handler run after every destructor that the job
    // registers.
    std::atexit(job_after_exit);
    const auto before = run_one_job(folder / "song.wav", folder / "Cache");
    if (!before || !before->tempo) {
        std::fputs("no reading before exit\n", stderr);
        // Code 2 marks a first run that gave no tempo, so the comparison would mean nothing.
        std::_Exit(2);
    }
    job->before = *before;
    // Exits with 0, running the handler; the child reports 0 only if the second reading matched.
    std::exit(0);
}

}  // namespace

TEST(WorkersDeathTest, AJobStillRunningAfterExitReadsNothingExitDestroyed) {
    // A fresh process, so that every table is built after the exit handler is in place.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    // Only the exit code is checked; any text on stderr is accepted.
    EXPECT_EXIT(analyse_then_exit(dir.path()), ::testing::ExitedWithCode(0), "");
}

TEST(Workers, TheJobMemoryEstimateIsWhatTheOnePassAnalysisHolds) {
    // The key's band spectra of the analysis signal (at about 20 kHz) and the room beside them, not
    // the decoded samples: an hour of stereo at 44.1 kHz (1,211 MiB decoded) measures 186 MiB at its
    // peak, two hours 350 MiB.
    struct Case {
        const char* why;
        std::uint64_t frames;
        std::uint32_t channels;
        double rate;
        std::uint64_t at_least, at_most;
    };
    // The bounds come from measured peaks, with room above them for changes in the estimate.
    constexpr std::uint64_t MiB = 1024 * 1024;
    const Case cases[] = {
        {"an hour of stereo at 44.1 kHz", 3600ull * 44100, 2, 44100.0, 190 * MiB, 215 * MiB},
        {"two hours of stereo at 44.1 kHz", 7200ull * 44100, 2, 44100.0, 355 * MiB, 390 * MiB},
        {"an hour at 96 kHz keeps a signal at 24 kHz", 3600ull * 96000, 2, 96000.0, 200 * MiB, 240 * MiB},
        {"an hour of 8 channels holds more blocks, not more signal", 3600ull * 48000, 8, 48000.0, 200 * MiB, 250 * MiB},
        {"no frames: the blocks and buffers alone", 0, 2, 44100.0, 32 * MiB, 48 * MiB},
        {"a length no file holds saturates", ~0ull / 2, 2, 44100.0, ~0ull / 4, ~0ull / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::uint64_t bytes = job_memory_estimate(c.frames, c.channels, c.rate);
        EXPECT_GE(bytes, c.at_least);
        EXPECT_LE(bytes, c.at_most);
    }
    // A real file streamed by the default step announces that, well below its decoded size.
    TempDir dir;
    const fs::path song = dir.path() / "song.wav";
    write_short_song(song);
    std::uint64_t announced = 0;
    // The one-pass analysis reports its estimate through the callback before decoding, and no
    // cancel flag is passed.
    auto got = analyze_file(song, 60.0, 200.0, [&](std::uint64_t bytes) { announced = bytes; }, nullptr);
    ASSERT_TRUE(got.ok());
    // The announced figure matches the estimate for 4 s of stereo at the test song's rate.
    EXPECT_EQ(announced, job_memory_estimate(4 * kTestSongRate, 2, kTestSongRate));
}
