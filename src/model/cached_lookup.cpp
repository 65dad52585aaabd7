// Looking up what the readings cache holds for files, off the UI thread.
#include "model/cached_lookup.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/threads.hpp"
#include "model/analysis_queue.hpp"

namespace kestrune {
namespace {

// Background threads of the file list get the 2 MiB stack of the program's other background threads.
constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;

}  // namespace

// Reached from each place in this file where a thread cannot start: a false from spawn_detached,
// or a std::system_error thrown by the std::thread constructor.
void fail_to_spawn_thread() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}

// Example: 100 paths on 12 processors gives workers = min(12, 8) = 8 and a run of (100 + 7) / 8 =
// 13, so 8 runs, the last one holding 9 paths.
std::size_t lookup_run_length(std::size_t path_count, std::uint32_t processors) {
    const std::uint32_t n = processors == 0 ? 4 : processors;
    // Short lists and single-processor machines return 0, which tells the caller to look
    // everything up on its own thread.
    if (path_count < kParallelLookupMinPaths || n == 1) return 0;
    const std::size_t workers = std::min(n, kParallelLookupMaxThreads);
    return (path_count + workers - 1) / workers;
}

// The reading is taken by value, so putting empty objects in place of the waveform and the
// short-term series frees those buffers here rather than in whoever receives the answer.
AnalysisResult light_reading(AnalysisResult reading) {
    reading.waveform = Waveform{};
    if (reading.loudnessProfile) reading.loudnessProfile->shortTerm = std::vector<float>{};
    return reading;
}

// The list stays ordered oldest first and holds each id at most once. With 4 readings kept, a new
// id makes 5, and the one at the front is dropped.
void keep_full_reading(Library& library, std::uint64_t id, SharedReading reading) {
    auto& kept = library.full_readings;
    std::erase_if(kept, [id](const auto& entry) { return entry.first == id; });
    kept.emplace_back(id, std::move(reading));
    if (kept.size() > kFullReadingsKept) kept.erase(kept.begin());
}

// The made-whole copy is cached under the pair of row id and source reading. It is rebuilt only
// when either one differs, and rebuilding frees the copy that earlier returned pointers refer to.
const AnalysisResult* row_made_whole(Library& library, const LibraryFile& row) {
    const RowReading* kept = row.state.reading();
    if (kept == nullptr) return nullptr;
    if (!library.shown_from_row || library.shown_from_row_id != row.id || library.shown_from_row_source != *kept) {
        library.shown_from_row = std::make_shared<const AnalysisResult>(kept->whole());
        library.shown_from_row_id = row.id;
        library.shown_from_row_source = *kept;
    }
    return library.shown_from_row.get();
}

// Whole readings the list already keeps come first. Otherwise the row's own reading is returned at
// once, and at most one fetch per id is started from here, since an id already in full_requests is
// not fetched again.
const AnalysisResult* shown_reading(Library& library, const LibraryFile& row) {
    if (!row.state.is(FileStateKind::Analysed) || !row.state.reading()) return nullptr;
    for (const auto& [id, reading] : library.full_readings) {
        if (id == row.id) return reading.get();
    }
    const AnalysisResult* own = row_made_whole(library, row);
    if (!library.cache_folder || library.full_requests.contains(row.id)) return own;
    library.full_requests.insert(row.id);
    // Everything the detached thread needs is copied into the lambda, so once it is spawned it
    // reads nothing from the Library.
    auto body = [id = row.id, path = row.path, cache = library.cache_folder, range = library.tempo_range(),
                 sender = library.result_sender, waker = library.waker] {
        FullReading answer{id, path, std::nullopt};
        // A file with no stamp, or a lookup that holds no reading, still sends an answer whose
        // result is empty, so the file list always hears back for the id.
        if (const std::optional<FileStamp> stamp = file_stamp(path)) {
            CacheLookup lookup = read_cache_entry(*cache, *stamp, range);
            if (auto* found = std::get_if<CacheReading>(&lookup)) answer.result = std::move(found->result);
        }
        sender.send(std::move(answer));
        // The waker runs after the send, so the UI thread wakes with the message already waiting.
        if (waker) waker();
    };
    if (!spawn_detached("kestrune-reading", kThreadStackBytes, std::move(body))) fail_to_spawn_thread();
    return own;
}

std::optional<FileState> state_from_cache(CacheLookup&& lookup) {
    if (auto* reading = std::get_if<CacheReading>(&lookup)) {
        return FileState::analysed(reading->result, reading->stamp);
    }
    if (const auto* failed = std::get_if<CacheFailed>(&lookup)) {
        if (failed->kind == FailureKind::missing || failed->kind == FailureKind::cancelled)
            return std::nullopt;
        return FileState::failed(failed->kind);
    }
    // Only a miss is left here, and it gives no state, just like the failures that say nothing
    // about the file.
    return std::nullopt;
}

std::vector<CacheLookup> lookup_cached_readings_chunk(const std::filesystem::path& cache_folder,
                                                      TempoRange tempo_range,
                                                      std::span<const std::filesystem::path> paths,
                                                      std::uint64_t* sizes) {
    std::vector<CacheLookup> lookups;
    lookups.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::optional<FileStamp> stamp = file_stamp(paths[i]);
        // Entry i of sizes belongs to paths[i], and a path with no stamp reports 0.
        if (sizes != nullptr) sizes[i] = stamp ? stamp->size : 0;
        lookups.push_back(stamp ? read_cache_entry(cache_folder, *stamp, tempo_range)
                                : CacheLookup{CacheMiss{}});
    }
    return lookups;
}

std::vector<CacheLookup> lookup_cached_readings_parallel(const std::filesystem::path& cache_folder,
                                                         TempoRange tempo_range,
                                                         const std::vector<std::filesystem::path>& paths,
                                                         std::vector<std::uint64_t>* sizes) {
    return lookup_cached_readings_parallel(cache_folder, tempo_range, paths, read_machine_figures().cpu_count,
                                           sizes);
}

std::vector<CacheLookup> lookup_cached_readings_parallel(const std::filesystem::path& cache_folder,
                                                         TempoRange tempo_range,
                                                         const std::vector<std::filesystem::path>& paths,
                                                         std::uint32_t processors, std::vector<std::uint64_t>* sizes) {
    // sizes is filled with zeros before the split, so each thread writes only its own slice
    // starting at size_at + first, and no two threads touch the same element.
    if (sizes != nullptr) sizes->assign(paths.size(), 0);
    std::uint64_t* size_at = sizes != nullptr ? sizes->data() : nullptr;
    const std::size_t run = lookup_run_length(paths.size(), processors);
    if (run == 0) return lookup_cached_readings_chunk(cache_folder, tempo_range, paths, size_at);

    const std::span<const std::filesystem::path> all(paths);
    // Ceiling division, so that 100 paths in runs of 13 make 8 runs.
    const std::size_t runs = (paths.size() + run - 1) / run;
    std::vector<std::vector<CacheLookup>> results(runs);
    std::vector<std::thread> threads;
    threads.reserve(runs);
    for (std::size_t r = 0; r < runs; ++r) {
        const std::size_t first = r * run;
        const auto part = all.subspan(first, std::min(run, paths.size() - first));
        try {
            std::uint64_t* part_sizes = size_at != nullptr ? size_at + first : nullptr;
            // Each thread writes only results[r]. results is sized before any thread starts and is
            // never resized, so the reference each thread holds stays valid until the join.
            threads.emplace_back([&cache_folder, tempo_range, part, part_sizes, &out = results[r]] {
                out = lookup_cached_readings_chunk(cache_folder, tempo_range, part, part_sizes);
            });
        } catch (const std::system_error&) {
            fail_to_spawn_thread();
        }
    }
    // Every thread must finish before its part is read or the captured references go out of scope.
    for (auto& thread : threads) thread.join();

    std::vector<CacheLookup> lookups;
    lookups.reserve(paths.size());
    // Parts are appended in run order, and runs are contiguous, so the lookups come out in the
    // same order as the paths.
    for (auto& part : results) std::move(part.begin(), part.end(), std::back_inserter(lookups));
    return lookups;
}

void cached_readings_lookup_thread(CachedReadingsLookup lookup) {
    assert(lookup.paths.size() == lookup.ids.size() && "one path per id");
    // Without a cache folder nothing is cached (an empty folder path would read the working folder).
    CachedReadings answer;
    // Without a cache folder every path counts as a miss, and answer.sizes keeps its default
    // value.
    std::vector<CacheLookup> found =
        lookup.cache_folder
            ? lookup_cached_readings_parallel(*lookup.cache_folder, lookup.tempo_range, lookup.paths, &answer.sizes)
            : std::vector<CacheLookup>(lookup.paths.size(), CacheMiss{});
    answer.lookups.reserve(found.size());
    // ids[i] is paired with found[i], which depends on the assert above that there is one path per
    // id.
    for (std::size_t i = 0; i < found.size(); ++i)
        answer.lookups.emplace_back(lookup.ids[i], std::move(found[i]));
    // A closed channel means the file list is gone; the answer is dropped.
    lookup.result_sender.send(std::move(answer));
    if (lookup.waker) lookup.waker();
}

void start_analysis(Library& library, std::vector<std::uint64_t> ids, bool look_up_first) {
    // The queue's own filter: a row is never both waiting and running, nor queued twice.
    ids = ids_not_waiting_or_running(library, ids);
    if (ids.empty()) return;
    // A missing file that is back is weighed as it is now, but never read here: on a share that
    // hangs that would stop the window. Its size comes with the answer of the lookup or the job,
    // which look at the file anyway; until then the row's size is unknown (0).
    if (!look_up_first) {
        enqueue_for_analysis(library, std::move(ids));
        return;
    }

    // The cache folder, the tempo range and the waker are copied now, so a later change to the
    // Library does not affect a lookup already under way.
    CachedReadingsLookup lookup{library.result_sender, {},           {}, library.cache_folder,
                                library.tempo_range(), library.waker};
    lookup.paths.reserve(ids.size());
    lookup.ids.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        // rows_version goes up once for each id, including ids that have no row.
        ++library.rows_version;
        LibraryFile* row = find_row(library, id);
        if (row == nullptr) continue;
        // Waits for the lookup's answer, outside the queue and any batch.
        row->state = FileState::queued();
        lookup.paths.push_back(row->path);
        lookup.ids.push_back(id);
    }
    // If none of the ids had a row, no thread is started.
    if (lookup.ids.empty()) return;
    // The lambda is mutable so that the captured lookup can be moved into the thread body instead
    // of being copied.
    if (!spawn_detached("kestrune-lookup", kThreadStackBytes, [lookup = std::move(lookup)]() mutable {
            cached_readings_lookup_thread(std::move(lookup));
        })) {
        fail_to_spawn_thread();
    }
}

}  // namespace kestrune
