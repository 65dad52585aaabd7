// The readings cache on disk: entries named by stamp and tempo range, read, written and trimmed.
#include "engine/cache.hpp"

// Sections:
//   0. Times in ticks
//   1. File stamps, the cache key text and entry names
//   2. Entries: serialising, parsing, answering, writing, reading and touching
//   3. Maintenance: listing, pruning, measuring, clearing

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "base/atomic_write.hpp"
#include "engine/readings_json.hpp"
#include "engine/tempo.hpp"

namespace kestrune {

// ---- 0. Times in ticks ----
namespace {

constexpr std::int64_t kDayTicks = 86'400 * kTicksPerSecond;
constexpr std::int64_t kPruneAgeTicks = 7'776'000 * kTicksPerSecond;  // 90 days
constexpr std::size_t kPruneKeep = 5000;

// An entry of the program's is a few kilobytes; anything this large is not one of them.
constexpr off_t kMaxEntryBytes = 64 * 1024 * 1024;

// A file time in ticks; nothing when it lies outside what 64-bit ticks can hold.
std::optional<std::int64_t> ticks_from_timespec(std::int64_t sec, std::int64_t nsec) {
    const __int128 ticks = static_cast<__int128>(sec) * kTicksPerSecond + nsec / 100 + kUnixEpochTicks;
    if (ticks > std::numeric_limits<std::int64_t>::max() ||
        ticks < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(ticks);
}

std::int64_t ticks_saturating(std::int64_t sec, std::int64_t nsec) {
    if (auto t = ticks_from_timespec(sec, nsec)) return *t;
    return sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::int64_t now_ticks() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ticks_saturating(ts.tv_sec, ts.tv_nsec);
}

// ---- 1. File stamps and entry names ----

std::optional<double> stamp_seconds_from_ticks(std::int64_t ticks) {
    if (ticks < kUnixEpochTicks) return std::nullopt;
    const std::int64_t d = ticks - kUnixEpochTicks;
    const std::int64_t s = d / kTicksPerSecond;
    const std::int64_t n = (d % kTicksPerSecond) * 100;
    return static_cast<double>(s) + static_cast<double>(n) / 1'000'000'000.0;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_stamp_of(path, st);
}

std::optional<FileStamp> file_stamp_of(const std::filesystem::path& path, const struct stat& st) {
    // Only regular files: a folder, a FIFO or a device has no readings to cache.
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const auto ticks = ticks_from_timespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!ticks) return std::nullopt;
    const auto modified = stamp_seconds_from_ticks(*ticks);
    if (!modified) return std::nullopt;
    return FileStamp{path.native(), static_cast<std::uint64_t>(st.st_size), *modified};
}

std::string cache_key_text(const FileStamp& stamp, TempoRange tempo_range) {
    std::string key = stamp.path;
    key += '\0';
    key += std::to_string(stamp.size);
    key += '\0';
    key += std::to_string(std::bit_cast<std::uint64_t>(stamp.modified));
    key += '\0';
    append_key_float(key, tempo_range.first);
    key += '\0';
    append_key_float(key, tempo_range.second);
    key += '\0';
    key += CACHE_VERSION;
    return key;
}

std::string cache_entry_name(const FileStamp& stamp, TempoRange tempo_range) {
    // sodium_init is idempotent and thread-safe; it only has to precede the first use.
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    const std::string key = cache_key_text(stamp, tempo_range);
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(digest.size() * 2 + 5);
    for (unsigned char b : digest) {
        name += kHex[b >> 4];
        name += kHex[b & 0xF];
    }
    name += ".json";
    return name;
}

// ---- 2. Entries ----

Entry reading_entry(const AnalysisResult& result) {
    Entry entry;
    entry.result = result;
    entry.result->waveform = Waveform{};
    entry.peaks = encode_waveform(result.waveform.peaks);
    entry.rms = encode_waveform(result.waveform.rms);
    return entry;
}

Entry failure_entry(FailureKind kind) {
    Entry entry;
    entry.failure = kind;
    return entry;
}

std::optional<std::string> serialize_cache_entry(const Entry& entry) {
    if (entry.failure && *entry.failure == FailureKind::cancelled) return std::nullopt;
    if (entry.result && !json_round_trips(*entry.result)) return std::nullopt;
    std::string out;
    out.reserve(entry.result ? 2048 + entry.peaks.size() + entry.rms.size() : 64);
    out += '{';
    bool first = true;
    if (entry.result) {
        append_json_string(out, "result");
        out += ':';
        serialize_analysis_result(out, *entry.result);
        first = false;
    }
    if (entry.failure) {
        if (!first) out += ',';
        append_json_string(out, "failure");
        out += ':';
        append_json_string(out, failure_kind_name(*entry.failure));
        first = false;
    }
    if (!first) out += ',';
    append_json_string(out, "peaks");
    out += ':';
    append_json_string(out, entry.peaks);
    out += ',';
    append_json_string(out, "rms");
    out += ':';
    append_json_string(out, entry.rms);
    out += '}';
    return out;
}

namespace {

// A tempo reading the detector could have made: a damaged entry whose tempo is finite but absurd
// would otherwise reach the player's beat clicks and the views' beat grid.
bool tempo_plausible(const AnalysisResult& result) {
    if (!result.tempo) return true;
    const TempoReading& t = *result.tempo;
    if (!(t.bpm >= kSlowestReportedBpm && t.bpm <= kFastestReportedBpm)) return false;
    return !t.firstBeat || (*t.firstBeat >= 0.0 && *t.firstBeat <= result.duration);
}

}  // namespace

std::optional<Entry> parse_cache_entry(std::string_view bytes) {
    auto json = parse_json(bytes);
    if (!json || json->kind != JsonValue::Kind::object) return std::nullopt;
    static constexpr std::array<std::string_view, 4> keys = {"result", "failure", "peaks", "rms"};
    Entry entry;
    unsigned seen = 0;
    for (JsonMember& m : json->members) {
        std::size_t i = 0;
        while (i < keys.size() && keys[i] != m.key) ++i;
        if (i == keys.size()) continue;
        if (seen & (1u << i)) return std::nullopt;
        seen |= 1u << i;
        switch (i) {
            case 0: {
                auto result = deserialize_analysis_result(m.value);
                if (!result || (*result && !tempo_plausible(**result))) return std::nullopt;
                entry.result = std::move(*result);
                break;
            }
            case 1: {
                if (m.value.kind == JsonValue::Kind::null) break;
                if (m.value.kind != JsonValue::Kind::string) return std::nullopt;
                auto kind = failure_kind_from_text(m.value.text);
                if (!kind) return std::nullopt;
                entry.failure = *kind;
                break;
            }
            default:
                if (m.value.kind != JsonValue::Kind::string) return std::nullopt;
                (i == 2 ? entry.peaks : entry.rms) = std::move(m.value.text);
        }
    }
    return entry;
}

CacheLookup answer_cache_entry(Entry entry) {
    if (entry.failure) return CacheFailed{*entry.failure};
    if (entry.result) {
        CacheReading reading{std::move(*entry.result)};
        reading.result.waveform.peaks = decode_waveform(entry.peaks);
        reading.result.waveform.rms = decode_waveform(entry.rms);
        return reading;
    }
    return CacheMiss{};
}

namespace {

struct CacheWriteFailure {
    std::mutex lock;
    bool recorded = false;  // once set, never again this run
    std::optional<std::pair<std::filesystem::path, std::error_code>> pending;
};

CacheWriteFailure& cache_write_failure() {
    static CacheWriteFailure failure;
    return failure;
}

}  // namespace

std::optional<std::pair<std::filesystem::path, std::error_code>> take_cache_write_failure() {
    CacheWriteFailure& failure = cache_write_failure();
    std::lock_guard guard(failure.lock);
    return std::exchange(failure.pending, std::nullopt);
}

void write_cache_entry(const std::filesystem::path& cache_dir, const Entry& entry, const FileStamp& stamp,
                       TempoRange tempo_range) {
    const auto bytes = serialize_cache_entry(entry);
    if (!bytes) return;
    const std::error_code ec = write_file_atomic(cache_dir / cache_entry_name(stamp, tempo_range), *bytes,
                                                 Durability::relaxed, Privacy::owner_only);
    if (!ec) return;
    CacheWriteFailure& failure = cache_write_failure();
    std::lock_guard guard(failure.lock);
    if (failure.recorded) return;
    failure.recorded = true;
    failure.pending.emplace(cache_dir, ec);
}

bool entry_needs_touch(std::int64_t modified_ticks, std::int64_t now) {
    // Written so that neither a time far in the past nor one in the future overflows.
    if (modified_ticks >= now) return false;
    return now - kDayTicks > modified_ticks;
}

namespace {

class Fd {
   public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

   private:
    int fd_;
};

// The whole file, when it is a regular file of a sensible size; a FIFO never blocks the caller.
std::optional<std::string> read_entry_file(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxEntryBytes) return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            // The file may have grown since fstat.
            if (bytes.size() >= static_cast<std::size_t>(kMaxEntryBytes)) return std::nullopt;
            bytes.resize(std::max<std::size_t>(bytes.size() * 2, 4096));
        }
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace

CacheLookup read_cache_entry(const std::filesystem::path& cache_dir, const FileStamp& stamp,
                             TempoRange tempo_range) {
    const std::filesystem::path path = cache_dir / cache_entry_name(stamp, tempo_range);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return CacheMiss{};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return CacheMiss{};
    const auto bytes = read_entry_file(fd.get(), st);
    if (!bytes) return CacheMiss{};
    auto entry = parse_cache_entry(*bytes);
    if (!entry) return CacheMiss{};

    // Keep entries in use from ageing out; at most one write a day per entry.
    if (entry_needs_touch(ticks_saturating(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), now_ticks())) {
        const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        (void)::futimens(fd.get(), times);
    }
    CacheLookup answer = answer_cache_entry(std::move(*entry));
    if (auto* reading = std::get_if<CacheReading>(&answer)) reading->stamp = stamp;
    return answer;
}

// ---- 3. Maintenance ----
namespace {

bool has_json_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

std::uint64_t round_up_4096(std::uint64_t size) {
    constexpr std::uint64_t kBlock = 4096;
    if (size > std::numeric_limits<std::uint64_t>::max() - (kBlock - 1))
        return std::numeric_limits<std::uint64_t>::max();
    return (size + kBlock - 1) / kBlock * kBlock;
}

// A cache entry's temporary: 64 lower-case hex digits, then ".tmp" and the writer's id.
bool is_entry_stem(std::string_view stem) {
    return stem.size() == 64 && stem.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::vector<CacheListing> list_cache_entries(const std::filesystem::path& cache_dir) {
    std::vector<CacheListing> listing;
    DIR* dir = ::opendir(cache_dir.c_str());
    if (!dir) return listing;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        if (!has_json_extension(name)) continue;
        // The item's own times and size (a link is not followed), as a folder listing reports them.
        struct stat st {};
        if (::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        listing.push_back(
            CacheListing{cache_dir / item->d_name, ticks_saturating(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                         round_up_4096(static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)))});
    }
    ::closedir(dir);
    return listing;
}

std::vector<std::filesystem::path> entries_to_prune(std::vector<CacheListing> listing, std::int64_t now,
                                                    const CacheNamesInUse& in_use) {
    // Entries that listed rows use are kept whatever their age or number, and take no place among
    // the newest: otherwise a list longer than the limit would lose readings at every start.
    if (!in_use.empty()) {
        std::erase_if(listing, [&in_use](const CacheListing& item) {
            return in_use.contains(item.path.filename().native());
        });
    }
    std::stable_sort(listing.begin(), listing.end(),
                     [](const CacheListing& a, const CacheListing& b) { return a.modified > b.modified; });
    // Oldest time that is still at most 90 days old; an entry from the future counts as age 0.
    const std::int64_t oldest_kept = now < std::numeric_limits<std::int64_t>::min() + kPruneAgeTicks
                                         ? std::numeric_limits<std::int64_t>::min()
                                         : now - kPruneAgeTicks;
    std::vector<std::filesystem::path> doomed;
    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (i < kPruneKeep && listing[i].modified >= oldest_kept) continue;
        doomed.push_back(std::move(listing[i].path));
    }
    return doomed;
}

void prune_cache(const std::filesystem::path& cache_dir, const CacheNamesInUse& in_use) {
    (void)sweep_stale_temporaries(cache_dir, is_entry_stem);
    const std::int64_t now = now_ticks();
    for (const auto& path : entries_to_prune(list_cache_entries(cache_dir), now, in_use)) {
        (void)::unlink(path.c_str());
    }
}

CacheMeasure measure_cache(const std::filesystem::path& cache_dir) {
    CacheMeasure m;
    for (const CacheListing& item : list_cache_entries(cache_dir)) {
        ++m.files;
        m.bytes = item.size_on_disk > std::numeric_limits<std::uint64_t>::max() - m.bytes
                      ? std::numeric_limits<std::uint64_t>::max()
                      : m.bytes + item.size_on_disk;
    }
    return m;
}

CacheMeasure clear_cache(const std::filesystem::path& cache_dir) {
    // unlink, never a recursive removal: a folder named like an entry stays, as does its content.
    for (const CacheListing& item : list_cache_entries(cache_dir)) (void)::unlink(item.path.c_str());
    (void)sweep_stale_temporaries(cache_dir, is_entry_stem);
    return measure_cache(cache_dir);
}

}  // namespace kestrune
