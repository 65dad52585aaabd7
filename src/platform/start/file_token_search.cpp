// Sections:
//   1. Identity of a file
//   2. Making a token
//   3. Resolving: the bounded search
#include "platform/start/file_token_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <map>
#include <mutex>
#include <span>
#include <tuple>
#include <unordered_map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/natural_order.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

// ---- 1. Identity ----
namespace {

std::uint64_t check_value(const struct statx& st) {
    if ((st.stx_mask & STATX_BTIME) != 0) {
        return static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000u + st.stx_btime.tv_nsec;
    }
    // Without a birth time: the last write and the size, which a rename or a move keeps.
    const std::uint64_t mtime_ns =
        static_cast<std::uint64_t>(st.stx_mtime.tv_sec) * 1'000'000'000u + st.stx_mtime.tv_nsec;
    return mtime_ns ^ (st.stx_size * 0x9E3779B97F4A7C15u);
}

std::optional<struct statx> statx_of(const fs::path& path, int flags) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return std::nullopt;
    return st;
}

FileIdentity identity_of(const struct statx& st) {
    return {static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino,
            check_value(st)};
}

// The device number as `stat` gives it, in the token's form.
std::optional<std::uint64_t> device_of(const fs::path& path) {
    const auto st = statx_of(path, 0);
    if (!st) return std::nullopt;
    return identity_of(*st).device;
}

}  // namespace

std::optional<FileIdentity> read_file_identity(const fs::path& path) {
    const auto st = statx_of(path, 0);
    if (!st) return std::nullopt;
    return identity_of(*st);
}

// ---- 2. Making a token ----
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex64(std::string& out, std::uint64_t v) {
    for (int shift = 60; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

// The topmost folder above the (canonical) path that lies on the same device: its mount point.
fs::path mount_point_of(const fs::path& canonical, std::uint64_t device, bool is_folder) {
    fs::path current = is_folder ? canonical : canonical.parent_path();
    while (current.has_relative_path()) {
        fs::path parent = current.parent_path();
        const auto parent_device = device_of(parent);
        if (!parent_device || *parent_device != device) break;
        current = std::move(parent);
    }
    return current;
}

}  // namespace

std::optional<std::string> make_file_bookmark(const fs::path& path) {
    const auto st = statx_of(path, 0);
    if (!st) return std::nullopt;
    const FileIdentity id = identity_of(*st);
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;

    std::string volume = mount_point_of(canonical, id.device, S_ISDIR(st->stx_mode)).native();
    if (volume.empty() || volume.back() != '/') volume += '/';
    if (volume.find('|') != std::string::npos || utf8_lossy(volume) != volume) return std::nullopt;

    std::string token = std::move(volume);
    token += '|';
    append_hex64(token, id.device);
    token += '|';
    append_hex64(token, id.inode);
    append_hex64(token, id.check);
    return token;
}

// ---- 3. Resolving ----
namespace {

// Folder entries read by one resolve before it gives up: a few tens of milliseconds on a local
// disk, so that a start with many files gone for good stays quick.
constexpr int kSearchEntryBudget = 20'000;
// Folders climbed above the nearest folder of the stored path that still exists.
constexpr int kSearchLevelsUp = 3;
// Walks from different starts go on threads of their own where there are this many per thread,
// on at most so many threads.
constexpr std::size_t kGroupsPerWalker = 8;
constexpr std::size_t kMostWalkers = 8;

struct Search {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t check = 0;
    int budget = kSearchEntryBudget;
};

// Whether `path` is `folder` or lies below it (both canonical).
bool is_within(const fs::path& path, const fs::path& folder) {
    const std::string& p = path.native();
    const std::string& f = folder.native();
    if (p.size() < f.size() || p.compare(0, f.size(), f) != 0) return false;
    return p.size() == f.size() || f.back() == '/' || p[f.size()] == '/';
}

std::optional<fs::path> match(const fs::path& candidate, const Search& search) {
    const auto st = statx_of(candidate, AT_SYMLINK_NOFOLLOW);
    if (!st || !S_ISREG(st->stx_mode)) return std::nullopt;
    if (identity_of(*st) != FileIdentity{search.device, search.inode, search.check}) return std::nullopt;
    return candidate;
}

// One entry of a folder as read once: its name, inode and type, and for a folder worth entering
// (not hidden, no link) its device, read once as well.
struct ListedEntry {
    std::string name;
    std::uint64_t inode = 0;
    unsigned char type = DT_UNKNOWN;
    std::optional<std::uint64_t> folder_device;  // set for a real folder not named with a "."
};

// The folders read by the searches of one walk, each read once however many searches pass it, also
// by walks on several threads. Without a shared one a search reads for itself.
class Listings {
   public:
    explicit Listings(FolderReadHook on_read) : on_read_(on_read) {}
    // The entries of a folder in the order read; null when it cannot be opened. What it points to
    // stays as read for the Listings' life.
    const std::vector<ListedEntry>* of(const fs::path& folder) { return of(folder.native()); }
    const std::vector<ListedEntry>* of(const std::string& folder) {
        const std::lock_guard lock(mutex_);
        const auto known = read_.find(folder);
        if (known != read_.end()) return known->second ? &*known->second : nullptr;
        if (on_read_ != nullptr) on_read_(folder);
        std::optional<std::vector<ListedEntry>> entries;
        if (DIR* dir = ::opendir(folder.c_str())) {
            entries.emplace();
            while (const dirent* entry = ::readdir(dir)) {
                ListedEntry listed{entry->d_name, static_cast<std::uint64_t>(entry->d_ino), entry->d_type, {}};
                const std::string_view name = listed.name;
                if (name != "." && name != ".." && name.front() != '.' &&
                    (listed.type == DT_DIR || listed.type == DT_UNKNOWN)) {
                    const auto st = statx_of(fs::path(folder) / listed.name, AT_SYMLINK_NOFOLLOW);
                    if (st && S_ISDIR(st->stx_mode)) listed.folder_device = identity_of(*st).device;
                }
                entries->push_back(std::move(listed));
            }
            ::closedir(dir);
        }
        // Nodes of the map stay where they are as it grows: the entries are not copied again.
        const auto [at, _] = read_.emplace(folder, std::move(entries));
        return at->second ? &*at->second : nullptr;
    }

   private:
    FolderReadHook on_read_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::optional<std::vector<ListedEntry>>> read_;
};

// Breadth first below `top`, leaving out the subtree `skip` (already searched).
std::optional<fs::path> search_below(const fs::path& top, const fs::path& skip, Search& search,
                                     Listings& listings) {
    std::deque<fs::path> folders{top};
    while (!folders.empty() && search.budget > 0) {
        const fs::path folder = std::move(folders.front());
        folders.pop_front();
        const std::vector<ListedEntry>* entries = listings.of(folder);
        if (entries == nullptr) continue;
        for (const ListedEntry& entry : *entries) {
            if (search.budget <= 0) break;
            --search.budget;
            const std::string_view name = entry.name;
            if (name == "." || name == "..") continue;
            if (entry.inode == search.inode && (entry.type == DT_REG || entry.type == DT_UNKNOWN)) {
                if (auto found = match(folder / entry.name, search)) return found;
            }
            // Another file system mounted here, or a link: not entered.
            if (!entry.folder_device || *entry.folder_device != search.device) continue;
            fs::path child = folder / entry.name;
            if (!skip.empty() && child == skip) continue;
            folders.push_back(std::move(child));
        }
    }
    return std::nullopt;
}

// The nearest folder of `near` that still exists, canonical, when it lies on the device under the
// volume path; otherwise the volume path.
fs::path search_start(const fs::path& near, const fs::path& volume, std::uint64_t device) {
    std::error_code ec;
    fs::path folder = near.parent_path();
    while (!folder.empty()) {
        if (fs::is_directory(folder, ec)) {
            fs::path canonical = fs::canonical(folder, ec);
            if (!ec && is_within(canonical, volume) && device_of(canonical) == device) return canonical;
            break;
        }
        fs::path parent = folder.parent_path();
        if (parent == folder) break;
        folder = std::move(parent);
    }
    return volume;
}

// What a search needs of its token, and where it starts: nothing when the token is malformed or its
// volume is gone or now holds another file system.
struct Start {
    Search search;
    fs::path volume;
    fs::path top;
};

// What the starts of one walk learnt of the volumes and folders they start from: the searches of
// 50,000 files gone from one list start from a few hundred folders of one volume, each looked at
// once rather than with a dozen calls per search.
struct StartLooks {
    // The volume path as stored: its canonical form and device, or none when it is gone.
    std::unordered_map<std::string, std::optional<std::pair<fs::path, std::uint64_t>>> volumes;
    // The stored path's folder, the volume and the device: where the search starts.
    std::map<std::tuple<std::string, std::string, std::uint64_t>, fs::path> tops;
    std::size_t looked = 0;  // volumes and folders looked at
};

std::optional<Start> start_of(std::string_view token, const fs::path& near, StartLooks* looks = nullptr) {
    const auto fields = parse_file_bookmark(token);
    if (!fields || !fields->volume_path.starts_with('/')) return std::nullopt;
    Start start;
    start.search.device = fields->device;
    start.search.inode = read_big_endian64(fields->file_id.data());
    start.search.check = read_big_endian64(fields->file_id.data() + 8);

    // The volume must still be there and be the same file system.
    const auto volume_of = [](const std::string& stored) -> std::optional<std::pair<fs::path, std::uint64_t>> {
        std::error_code ec;
        fs::path canonical = fs::canonical(fs::path(stored), ec);
        if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
        const auto device = device_of(canonical);
        if (!device) return std::nullopt;
        return std::pair{std::move(canonical), *device};
    };
    std::optional<std::pair<fs::path, std::uint64_t>> volume;
    if (looks != nullptr) {
        auto at = looks->volumes.find(fields->volume_path);
        if (at == looks->volumes.end()) {
            ++looks->looked;
            at = looks->volumes.emplace(fields->volume_path, volume_of(fields->volume_path)).first;
        }
        volume = at->second;
    } else {
        volume = volume_of(fields->volume_path);
    }
    if (!volume || volume->second != start.search.device) return std::nullopt;
    start.volume = std::move(volume->first);
    if (looks == nullptr) {
        start.top = search_start(near, start.volume, start.search.device);
        return start;
    }
    std::tuple<std::string, std::string, std::uint64_t> key{near.parent_path().native(), start.volume.native(),
                                                            start.search.device};
    auto top = looks->tops.find(key);
    if (top == looks->tops.end()) {
        ++looks->looked;
        top = looks->tops.emplace(std::move(key), search_start(near, start.volume, start.search.device)).first;
    }
    start.top = top->second;
    return start;
}

std::optional<fs::path> resolve_from(Start& start, Listings& listings) {
    Search& search = start.search;
    fs::path top = start.top;
    fs::path searched;
    for (int level = 0; level <= kSearchLevelsUp && search.budget > 0; ++level) {
        if (auto found = search_below(top, searched, search, listings)) {
            if (is_in_trash(found->native())) return std::nullopt;
            return found;
        }
        if (top == start.volume || !top.has_relative_path()) break;
        searched = top;
        top = top.parent_path();
    }
    return std::nullopt;
}

// The searches that start from one place on one device meet the same entries in the same order,
// whatever file each looks for: one walk, within the budget of one search, answers them all, each
// with the first entry that is its file. It ends once every search is answered.
class SharedWalk {
   public:
    SharedWalk(std::span<Start> starts, std::span<const std::size_t> asked,
               std::vector<std::optional<fs::path>>& found)
        : starts_(starts), found_(found) {
        for (const std::size_t i : asked) wanted_[starts[i].search.inode].push_back(i);
        open_ = asked.size();
    }

    // Walks as `resolve_from` does from the searches' common start; returns the entries passed.
    std::size_t walk(const Start& start, Listings& listings) {
        Search search = start.search;
        fs::path top = start.top;
        fs::path searched;
        for (int level = 0; level <= kSearchLevelsUp && search.budget > 0 && open_ > 0; ++level) {
            walk_below(top, searched, search, listings);
            if (top == start.volume || !top.has_relative_path()) break;
            searched = top;
            top = top.parent_path();
        }
        return static_cast<std::size_t>(kSearchEntryBudget - search.budget);
    }

   private:
    // The folders go as plain text: a walk passes tens of thousands of them, and a path would take
    // each apart into its steps. Those joined here are canonical, as the top is.
    static std::string joined(const std::string& folder, std::string_view name) {
        std::string child;
        child.reserve(folder.size() + 1 + name.size());
        child = folder;
        if (child.empty() || child.back() != '/') child += '/';
        child += name;
        return child;
    }

    void walk_below(const fs::path& top, const fs::path& skip, Search& search, Listings& listings) {
        std::deque<std::string> folders{top.native()};
        while (!folders.empty() && search.budget > 0 && open_ > 0) {
            const std::string folder = std::move(folders.front());
            folders.pop_front();
            const std::vector<ListedEntry>* entries = listings.of(folder);
            if (entries == nullptr) continue;
            for (const ListedEntry& entry : *entries) {
                if (search.budget <= 0 || open_ == 0) break;
                --search.budget;
                const std::string_view name = entry.name;
                if (name == "." || name == "..") continue;
                if (entry.type == DT_REG || entry.type == DT_UNKNOWN) meet(folder, entry);
                if (!entry.folder_device || *entry.folder_device != search.device) continue;
                std::string child = joined(folder, entry.name);
                if (!skip.empty() && child == skip.native()) continue;
                folders.push_back(std::move(child));
            }
        }
    }

    // A file passed: the searches for its inode that it answers take it.
    void meet(const std::string& folder, const ListedEntry& entry) {
        const auto wanted = wanted_.find(entry.inode);
        if (wanted == wanted_.end()) return;
        std::vector<std::size_t>& searches = wanted->second;
        const fs::path candidate = joined(folder, entry.name);
        std::erase_if(searches, [&](std::size_t i) {
            auto matched = match(candidate, starts_[i].search);
            if (!matched) return false;
            if (!is_in_trash(matched->native())) found_[i] = std::move(matched);
            --open_;
            return true;
        });
        if (searches.empty()) wanted_.erase(wanted);
    }

    std::span<Start> starts_;
    std::vector<std::optional<fs::path>>& found_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted_;  // inode to its open searches
    std::size_t open_ = 0;
};

}  // namespace

std::optional<fs::path> resolve_file_bookmark(std::string_view token, const fs::path& near) {
    Listings listings(nullptr);
    std::optional<Start> start = start_of(token, near);
    return start ? resolve_from(*start, listings) : std::nullopt;
}

std::vector<std::optional<fs::path>> resolve_file_bookmarks(std::span<const TokenQuery> queries,
                                                            FolderReadHook on_read, std::size_t* entries_walked,
                                                            std::size_t* places_looked_at, std::size_t* walkers) {
    // The searches of files gone from one place go through the same folders: each is read once,
    // and walked once for all the searches that start there (50,000 files gone from a list of
    // 100,000 would otherwise each walk the same tens of thousands of entries).
    Listings listings(on_read);
    std::vector<std::optional<fs::path>> found(queries.size());
    std::vector<Start> starts(queries.size());
    std::map<std::tuple<std::string, std::string, std::uint64_t>, std::vector<std::size_t>> by_start;
    StartLooks looks;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        std::optional<Start> start = start_of(queries[i].token, queries[i].near, &looks);
        if (!start) continue;
        starts[i] = std::move(*start);
        by_start[{starts[i].top.native(), starts[i].volume.native(), starts[i].search.device}].push_back(i);
    }
    // The walks from different starts are apart but for the folders they read, which the
    // listings read once for all of them: a list with thousands of folders of missing files walks
    // them on as many threads as the processors allow.
    std::vector<const std::vector<std::size_t>*> groups;
    groups.reserve(by_start.size());
    for (const auto& [key, asked] : by_start) groups.push_back(&asked);
    std::atomic<std::size_t> next_group{0};
    std::atomic<std::size_t> walked{0};
    const auto walk_groups = [&] {
        std::size_t mine = 0;
        for (std::size_t g = next_group++; g < groups.size(); g = next_group++) {
            SharedWalk walk(starts, *groups[g], found);
            mine += walk.walk(starts[groups[g]->front()], listings);
        }
        walked += mine;
    };
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min({groups.size() / kGroupsPerWalker, processors - 1, kMostWalkers - 1});
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(walk_groups);
        } catch (const std::system_error&) {
            break;  // the walks left are walked by the threads there are
        }
    }
    walk_groups();
    for (std::thread& thread : threads) thread.join();
    if (walkers != nullptr) *walkers = threads.size() + 1;
    if (entries_walked != nullptr) *entries_walked = walked.load();
    if (places_looked_at != nullptr) *places_looked_at = looks.looked;
    return found;
}

}  // namespace kestrune::platform
