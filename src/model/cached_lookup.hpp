#pragma once
// Finding what the readings cache already holds for files, off the UI thread: the sequential and the
// parallel lookup of a list of paths (used by the folder scan too), and the entry point that sends
// listed rows to analysis, either straight to the queue or after a lookup whose answer comes back to
// the file list as one CachedReadings message.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/thread_queue.hpp"
#include "engine/analysis_workers.hpp"
#include "engine/cache.hpp"
#include "model/library.hpp"

namespace kestrune {

// The state a cached answer gives a row: its reading, or its stored failure. Nothing for a miss, nor
// for a failure no entry should hold (a missing file, a cancelled job: they say nothing about the
// file's content), which sends the file to analysis like a miss.
std::optional<FileState> state_from_cache(CacheLookup&& lookup);

// What an answer for a row carries of a reading: all but its heavy parts (the waveform and the
// loudness series), which only the one-file page draws and which `shown_reading` fetches again from
// the cache. Cut where the answer is made, so that the heavy parts are freed there; the row keeps
// less still (`RowReading`).
AnalysisResult light_reading(AnalysisResult reading);

// How many whole readings the file list keeps for the one-file page.
inline constexpr std::size_t kFullReadingsKept = 4;

// The reading the one-file page shows for an analysed row: its whole reading when the list keeps
// it, else the row's own made whole again (see `row_made_whole`), while the whole one is fetched from the readings cache on a
// detached thread (stamping the file there, never here); the answer, a FullReading message, is
// kept when the row still has the same path and a reading the fetched one matches. Null unless
// analysed.
const AnalysisResult* shown_reading(Library& library, const LibraryFile& row);

// What an analysed row keeps, made whole again: made once and kept while the row and its reading
// stay the same, so the frames of a page that shows it do not make it anew each; valid until a
// call for another row or reading. Null unless analysed.
const AnalysisResult* row_made_whole(Library& library, const LibraryFile& row);

// Keeps a row's whole reading among the `kFullReadingsKept` newest.
void keep_full_reading(Library& library, std::uint64_t id, SharedReading reading);

// Lists shorter than this are looked up on the calling thread.
inline constexpr std::size_t kParallelLookupMinPaths = 16;
// The most scoped threads one parallel lookup starts.
inline constexpr std::uint32_t kParallelLookupMaxThreads = 8;

// How a parallel lookup of `path_count` paths splits on a machine with `processors` logical
// processors (0 counts as 4): the length of each contiguous run, one scoped thread per run, the last
// run possibly shorter; 0 when everything runs on the calling thread (fewer than 16 paths, or one
// processor).
std::size_t lookup_run_length(std::size_t path_count, std::uint32_t processors);

// One lookup per path, in order. A path without a stamp (unreadable metadata, not a regular file,
// written before 1970) holds nothing; otherwise the cache entry of its stamp under the tempo range
// decides. Reading an entry older than a day touches it.
// `sizes`, when given, has room for one size per path and takes each stamp's size (0 without one).
std::vector<CacheLookup> lookup_cached_readings_chunk(const std::filesystem::path& cache_folder,
                                                      TempoRange tempo_range,
                                                      std::span<const std::filesystem::path> paths,
                                                      std::uint64_t* sizes = nullptr);

// The chunk lookup spread over scoped threads as `lookup_run_length` says for this machine's logical
// processor count; the result keeps the order of the paths. Blocks until every thread is joined. A
// thread that cannot be started stops the program with "failed to spawn thread". `sizes`, when
// given, becomes each path's size as its stamp read it (0 without one).
std::vector<CacheLookup> lookup_cached_readings_parallel(const std::filesystem::path& cache_folder,
                                                         TempoRange tempo_range,
                                                         const std::vector<std::filesystem::path>& paths,
                                                         std::vector<std::uint64_t>* sizes = nullptr);

// The same with the processor count given.
std::vector<CacheLookup> lookup_cached_readings_parallel(const std::filesystem::path& cache_folder,
                                                         TempoRange tempo_range,
                                                         const std::vector<std::filesystem::path>& paths,
                                                         std::uint32_t processors,
                                                         std::vector<std::uint64_t>* sizes = nullptr);

// What one lookup thread owns for its life.
struct CachedReadingsLookup {
    Sender<LibraryMessage> result_sender;
    std::vector<std::filesystem::path> paths;  // the rows' paths, in the order of `ids`
    std::vector<std::uint64_t> ids;
    std::shared_ptr<const std::filesystem::path> cache_folder;
    TempoRange tempo_range{60.0, 200.0};  // BPM, the Library's at the time of the call
    UiWaker waker;
};

// The lookup thread's body: looks the paths up in parallel, sends one CachedReadings message pairing
// each id with its path's lookup and size (dropped when the file list is gone), then calls the waker either
// way.
void cached_readings_lookup_thread(CachedReadingsLookup lookup);

// Sends listed rows to analysis, on the UI thread; every id should name a row. Ids already running
// or waiting in the queue are left out (each id counts once); with none left nothing happens.
// Without `look_up_first` the rest go to `enqueue_for_analysis`. With it they become Queued at once
// (an analysed row drops its reading), without entering the queue or a batch, and a detached thread
// looks them up in the readings cache; the file list applies its answer when it arrives. An id
// without a row is skipped. A thread that cannot be started stops the program with "failed to spawn
// thread".
void start_analysis(Library& library, std::vector<std::uint64_t> ids, bool look_up_first);

// Stops the program: the text on the standard error stream, then abort.
[[noreturn]] void fail_to_spawn_thread();

}  // namespace kestrune
