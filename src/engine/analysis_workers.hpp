#pragma once
// The analysis workers: a fixed pool of background threads that take jobs from one shared job
// channel, stamp, decode and analyse the file, store the outcome in the readings cache and report
// it to the file list, waking the UI thread after each message.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/cache.hpp"
#include "base/thread_queue.hpp"
#include "engine/decode.hpp"
#include "engine/decoded_audio.hpp"
#include "engine/memory_budget.hpp"
#include "engine/records.hpp"
#include "engine/written_tag.hpp"
#include "base/result.hpp"

namespace kestrune {

struct AnalysisJob {
    std::filesystem::path path;
    std::shared_ptr<std::atomic<bool>> cancel;  // the file list keeps the other handle
    std::uint64_t file_id = 0;
    std::uint64_t job_number = 0;
    TempoRange tempo_range{60.0, 200.0};
};

// Both answers carry the file's size as the job's stamp read it (0 without a stamp), so that the
// file list learns it off the UI thread, also for a file that was missing when it was queued.
struct Analysed {
    AnalysisResult result;  // with its waveform
    std::uint64_t file_id = 0;
    std::uint64_t job_number = 0;
    std::optional<FileStamp> stamp = std::nullopt;  // the file as it was analysed, with its size
};
struct Failed {
    FailureKind kind = FailureKind::damaged;
    std::uint64_t file_id = 0;
    std::uint64_t job_number = 0;
    std::uint64_t size = 0;  // bytes
};

// One file a folder scan found.
struct ScannedFile {
    CacheLookup lookup;  // what the readings cache holds for it under the scan's tempo range
    std::filesystem::path path;
    std::uint64_t size = 0;  // bytes, links followed; 0 when the metadata could not be read
};

// A listed row looked at again off the UI thread: where its file is now, its size there and what
// the readings cache holds under its stamp there.
struct RecheckedFile {
    std::uint64_t id = 0;
    std::optional<std::filesystem::path> found;  // nothing when the file is gone
    std::uint64_t size = 0;                      // bytes, links followed; 0 when unreadable
    CacheLookup lookup;                          // a miss when gone or without a stamp
    // Found at its path with the stamp of the row's reading: the row keeps its reading (`lookup` is
    // then a miss and was never read).
    bool unchanged = false;
};

// Everything one folder scan found, in the scan's order, with the listed rows beneath its folders
// looked at again.
struct ScanResult {
    std::vector<ScannedFile> files;        // given files, and folders' files not listed at the start
    std::vector<RecheckedFile> rechecked;  // listed rows that a given path names or a given folder holds
    std::uint64_t left_out = 0;            // folders' files not listed that the scan's limit left out
    std::uint64_t scan = 0;                // the number the file list gave the scan when it started
    // A part sent ahead while the scan looks at listed rows: only `rechecked`; the last part follows.
    bool partial = false;
};

// Part of the answer of the saved list's restore: the rows it found, in any order.
struct RestoredFiles {
    std::vector<RecheckedFile> files;
};

// File-identity tokens made off the UI thread for rows that had none.
struct MadeToken {
    std::uint64_t id = 0;
    std::filesystem::path path;  // the path the token was made for
    std::string token;
};
struct MadeTokens {
    std::vector<MadeToken> tokens;
    std::vector<std::uint64_t> asked;  // every id asked for, those without a token too
};

// One entry of the saved list as the thread that reads the list hands it over, under the id its row
// takes.
struct SavedRow {
    std::uint64_t id = 0;
    std::filesystem::path path;
    std::optional<std::string> bookmark;
    double tempo_factor = 1.0;
    bool selected = false;
    WrittenTag tag{};  // what a tagging run wrote into the file's name, where recorded
};

// Part of the saved list, read off the UI thread, in list order. The last part ends the reading and
// says whether the file held more than could be read (`damaged`).
struct SavedRows {
    std::vector<SavedRow> rows;
    bool last = false;
    bool damaged = false;
    std::size_t rows_left = 0;  // rows of this part and the ones after it: room is made once
    bool newer = false;         // written by a newer build: what it holds beyond this one's is kept aside
    // The entries of the file this part and the ones before it stand for, duplicates folded into
    // them included; the largest value when the file held entries the reading left out.
    std::size_t entries_through = 0;
};

// A row's whole reading, its heavy parts (waveform, loudness series) included, fetched from the
// readings cache for the one-file page; nothing when the cache no longer holds it.
struct FullReading {
    std::uint64_t id = 0;
    std::filesystem::path path;  // the path the reading was fetched for
    std::optional<AnalysisResult> result;
};

// The answer of one cached-readings lookup: each file id with its lookup, in the order of the ids.
struct CachedReadings {
    std::vector<std::pair<std::uint64_t, CacheLookup>> lookups;
    std::vector<std::uint64_t> sizes;  // each file's bytes as its stamp read them, 0 without one; in order
};

// What the workers, the folder scans and the cached-readings lookups send to the file list.
using LibraryMessage = std::variant<Analysed, Failed, ScanResult, CachedReadings, RestoredFiles, MadeTokens,
                                    SavedRows, FullReading>;

// Wakes the UI thread; many calls before it reacts give one wake-up.
using UiWaker = std::function<void()>;

// Whether the program's playback is heard now, as the audio output thread last said. A job that
// starts while it is runs with its stage threads at the lowest priority the platform gives, and
// the jobs under way are lowered so as playback comes to be heard, so that the analysis never
// starves the playback; jobs that start once it is no longer heard run as before.
void note_playback_heard(bool heard);
bool playback_heard();

// The one receiving end of the job channel, shared by all workers under a lock.
struct SharedJobReceiver {
    std::mutex lock;
    Receiver<AnalysisJob> receiver;
};

// The steps of one job. The defaults are the real stamp, decoder, analyzer and cache write; tests
// put their own in to reach the failures that real files cannot produce on demand.
struct WorkerSteps {
    std::function<std::optional<FileStamp>(const std::filesystem::path&)> stamp;
    // Calls its second argument, when not empty, with the job's memory estimate before decoding;
    // throws std::bad_alloc when memory runs out.
    std::function<Result<DecodedAudio, FailureKind>(const std::filesystem::path&, const BeforeDecoding&)> decode;
    // Unwinds (throws) when a stage fails; std::bad_alloc when memory ran out.
    std::function<AnalysisResult(const DecodedAudio&, double low_bpm, double high_bpm)> analyze;
    // Decodes and analyses in one pass, the decoded samples never held whole (the default, see
    // analyze_file); when empty, `decode` and then `analyze` run instead. Gives `cancelled` when the
    // job's cancel flag is set meanwhile; throws like the two.
    std::function<Result<AnalysisResult, FailureKind>(const std::filesystem::path&, const BeforeDecoding&,
                                                      double low_bpm, double high_bpm, const std::atomic<bool>* cancel)>
        analyze_file;
    std::function<void(const std::filesystem::path&, const Entry&, const FileStamp&, TempoRange)> write_entry;
    // Whether the last decoding failure on this thread came from a read error that may pass.
    std::function<bool()> failure_was_transient;
};
WorkerSteps default_worker_steps();

struct WorkerEnvironment {
    std::shared_ptr<SharedJobReceiver> jobs;
    Sender<LibraryMessage> results;
    std::shared_ptr<const std::filesystem::path> cache_dir;
    UiWaker waker;
    WorkerSteps steps = default_worker_steps();
    // Shared by all the workers; none: the worker makes one of the default size for itself.
    std::shared_ptr<MemoryBudget> budget;
};

// Runs jobs until the job channel is closed and empty or the file list is gone. Every job that is
// not cancelled before it starts yields exactly one Analysed or Failed message. A job waits before
// decoding while its memory estimate would take the running jobs past the budget. A job that runs
// out of memory is run once more, alone, when the other running jobs have ended; running out of
// memory is never reported as damage nor stored: a job that runs out even alone is answered as
// cancelled, so that the file waits to be analysed again.
void analysis_job_loop(WorkerEnvironment& env);

// Thread body of one worker.
void analysis_worker_main(WorkerEnvironment env);

// Starts `count` detached workers named "kestrune-analysis-{i}" sharing `jobs` and `budget` (none:
// one of default_memory_budget()). A worker that
// cannot be started is skipped; the number started is returned.
std::uint32_t start_analysis_workers(std::uint32_t count, std::shared_ptr<SharedJobReceiver> jobs,
                                     const Sender<LibraryMessage>& results, std::filesystem::path cache_dir,
                                     UiWaker waker, const WorkerSteps& steps = default_worker_steps(),
                                     std::shared_ptr<MemoryBudget> budget = nullptr);

}  // namespace kestrune
