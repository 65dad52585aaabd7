#pragma once
// The readings cache: one small JSON file per analysed file, named by the file's stamp and the
// tempo range of its analysis, found again by the same name, touched when read, and kept in bounds
// by pruning, measuring and clearing. The first failed write of a run is kept for the user to be
// told once; an entry that cannot be read or used is a miss.
//
// Sections:
//   1. File stamps, the cache key text and entry names
//   2. Entries: writing, reading, touching
//   3. Maintenance: listing, pruning, measuring, clearing
//
// Every function here but the record of a failed write is free of shared state; the analysis
// workers, the lookup threads and the maintenance threads call them at the same time.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "engine/records.hpp"

namespace kestrune {

// Low and high BPM of the analysis (60-200, 70-140, 80-160, 90-180 or 100-200).
using TempoRange = std::pair<double, double>;

// File times as 100-ns ticks since 1601-01-01 UTC; 1970-01-01 is kUnixEpochTicks.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

// The current time in ticks.
std::int64_t now_ticks();

// ---- 1. File stamps and entry names ----

// The identity under which a file's readings are cached.
struct FileStamp {
    // The path's bytes exactly as the caller gave them: UTF-8 for every name that is valid UTF-8.
    // Other names keep their bytes rather than U+FFFD, so two files whose names differ only in
    // invalid bytes never share an entry.
    std::string path;
    std::uint64_t size = 0;  // bytes
    double modified = 0.0;   // last write, seconds since 1970 with the fraction in 100-ns steps
    bool operator==(const FileStamp&) const = default;
};

// Changing it names every file's entry anew, so all old entries age out.
inline constexpr std::string_view CACHE_VERSION = "4";

// Stats the file, following links (the stamp keeps the given path). Nothing when the metadata
// cannot be read, the path is not a regular file, or it was last written before 1970.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The same from metadata the caller read already (with links followed), sparing a second look at a
// file on a slow share.
std::optional<FileStamp> file_stamp_of(const std::filesystem::path& path, const struct stat& st);

// The stamp's `modified` from a last-write time in ticks: whole seconds plus nanoseconds / 1e9,
// in that order (the bit pattern is part of the key text). Nothing before 1970.
std::optional<double> stamp_seconds_from_ticks(std::int64_t ticks);

// path NUL size NUL bits-of-modified NUL low NUL high NUL CACHE_VERSION.
std::string cache_key_text(const FileStamp& stamp, TempoRange tempo_range);

// 64 lower-case hex digits of the key text's SHA-256, then ".json".
std::string cache_entry_name(const FileStamp& stamp, TempoRange tempo_range);

// ---- 2. Entries ----

// What one entry file holds. Workers write two shapes: a reading (result with an empty waveform,
// the series in `peaks` and `rms`) or a failure (kind only, empty texts).
struct Entry {
    std::optional<AnalysisResult> result;
    std::optional<FailureKind> failure;
    std::string peaks;  // waveform text
    std::string rms;    // waveform text
    bool operator==(const Entry&) const = default;
};

// The entry of a reading: the result without its series, which go into the waveform texts.
Entry reading_entry(const AnalysisResult& result);

// The entry of a failure.
Entry failure_entry(FailureKind kind);

struct CacheReading {
    AnalysisResult result;
    // The file as the entry was looked up: the reading describes the file while it still has this
    // size and modification time.
    std::optional<FileStamp> stamp = std::nullopt;
};
struct CacheFailed {
    FailureKind kind = FailureKind::unreadable;
};
struct CacheMiss {};

// The answer of a lookup.
using CacheLookup = std::variant<CacheReading, CacheFailed, CacheMiss>;

// The entry as compact JSON. Nothing when it could never be read back: a cancelled failure (it
// exists only in memory), or a result holding a non-finite value where the JSON form has only
// plain numbers. Such an entry is not written, and the file is analysed again when met.
std::optional<std::string> serialize_cache_entry(const Entry& entry);

// Nothing unless the bytes are one JSON object whose "result", "failure", "peaks" and "rms" (any
// order, each at most once, other members skipped) hold a complete reading or null, a stored
// failure kind or null, and texts. A reading whose tempo no detector reports (a bpm outside
// kSlowestReportedBpm to kFastestReportedBpm, a first beat before the start or after the end) is
// a damaged entry too.
std::optional<Entry> parse_cache_entry(std::string_view bytes);

// A failure wins over a result; a result gets its waveform from the entry's texts; else a miss.
CacheLookup answer_cache_entry(Entry entry);

// The first failed write of a cache entry this run (the folder and the error), handed out once:
// later calls, and later failures, give nothing. The one piece of state shared by the writers.
std::optional<std::pair<std::filesystem::path, std::error_code>> take_cache_write_failure();

// Writes the entry under the stamp's name, creating the folder privately (0700, the entry 0600). A
// failure is kept for `take_cache_write_failure`; the file is analysed again next time.
void write_cache_entry(const std::filesystem::path& cache_dir, const Entry& entry, const FileStamp& stamp,
                       TempoRange tempo_range);

// Reads the stamp's entry. An entry that parsed is touched when its last write lies more than a day
// back, so that entries in use do not age out.
CacheLookup read_cache_entry(const std::filesystem::path& cache_dir, const FileStamp& stamp,
                             TempoRange tempo_range);

// Strictly more than 86,400 s between the entry's last write and now (a future time: never).
bool entry_needs_touch(std::int64_t modified_ticks, std::int64_t now_ticks);

// ---- 3. Maintenance ----

struct CacheListing {
    std::filesystem::path path;
    std::int64_t modified = 0;       // ticks, from the folder listing
    std::uint64_t size_on_disk = 0;  // bytes rounded up to a multiple of 4096
    bool operator==(const CacheListing&) const = default;
};

// Items of the folder whose name has the extension "json" exactly (case-sensitive, a leading dot
// does not count), in listing order; the item itself is not examined (a folder named x.json is
// listed). Temporary leftovers and foreign files are never listed. A missing folder lists nothing.
std::vector<CacheListing> list_cache_entries(const std::filesystem::path& cache_dir);

// Entry file names (`cache_entry_name`) that listed rows use.
using CacheNamesInUse = std::unordered_set<std::string>;

// Which listed entries the pruner deletes: never an entry in use; of the others, all but the 5000
// newest (stable on equal times) that are at most 90 days old at `now`; an entry from the future
// counts as age 0.
std::vector<std::filesystem::path> entries_to_prune(std::vector<CacheListing> listing, std::int64_t now,
                                                    const CacheNamesInUse& in_use = {});

// One pass of the pruner, run once per start on its own thread, sparing the entries in use: the
// temporaries of writers that no longer run go first (sweep_stale_temporaries). Failed deletions are
// ignored.
void prune_cache(const std::filesystem::path& cache_dir, const CacheNamesInUse& in_use = {});

struct CacheMeasure {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;  // sum of the sizes on disk
    bool operator==(const CacheMeasure&) const = default;
};

CacheMeasure measure_cache(const std::filesystem::path& cache_dir);

// Deletes every listed entry and the temporaries of writers that no longer run (failures ignored)
// and measures what is left with a fresh listing.
CacheMeasure clear_cache(const std::filesystem::path& cache_dir);

}  // namespace kestrune
