// The folder scan: the user's paths turned into candidate audio files on a thread of its own.
#include "model/folder_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/natural_order.hpp"
#include "base/path_steps.hpp"
#include "base/threads.hpp"
#include "model/cached_lookup.hpp"
#include "model/library_messages.hpp"
#include "model/saved_list.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Background threads of the file list get the 2 MiB stack of the program's other background threads.
constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;

// A file the walk took, with what its one look at the file found: on a slow share every look is a
// round trip, so the size and the readings-cache stamp come from that look and no other.
struct Walked {
    fs::path path;
    std::uint64_t size = 0;          // 0 when the look failed
    std::optional<FileStamp> stamp;  // none when the look failed or the file has none
};

Walked walked_from(fs::path path, const struct stat* st) {
    Walked out{std::move(path), 0, std::nullopt};
    if (st == nullptr) return out;
    out.size = static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0));
    out.stamp = file_stamp_of(out.path, *st);
    return out;
}

bool accepts_file(const fs::path& path) {
    const std::optional<std::string> ext = lowercase_extension(path);
    if (ext && !ext->empty()) return is_scan_extension(*ext);
    return sniff_audio_file(path).has_value();
}

// The scan's progress as its thread moves: the counts for the views, and the UI woken to show them
// once kScanProgressWait has passed since it was last woken.
class ProgressReport {
   public:
    ProgressReport(ScanProgress* progress, const UiWaker* waker) : progress_(progress), waker_(waker) {}
    void found_one() {
        if (progress_ == nullptr) return;
        progress_->found.fetch_add(1, std::memory_order_relaxed);
        moved();
    }
    void walked(std::uint64_t to_check) {
        if (progress_ == nullptr) return;
        progress_->to_check.store(to_check, std::memory_order_relaxed);
        progress_->walked.store(true, std::memory_order_relaxed);
        moved();
    }
    void checked_one() {
        if (progress_ == nullptr) return;
        progress_->checked.fetch_add(1, std::memory_order_relaxed);
        moved();
    }

   private:
    void moved() {
        const auto now = std::chrono::steady_clock::now();
        if (now - woken_at_ < kScanProgressWait) return;
        woken_at_ = now;
        if (waker_ != nullptr && *waker_) (*waker_)();
    }
    ScanProgress* progress_;
    const UiWaker* waker_;
    std::chrono::steady_clock::time_point woken_at_ = std::chrono::steady_clock::now();
};

struct PendingFolder {
    fs::path path;
    dev_t device = 0;  // its file system, to tell mount points beneath it
};

// Every file accepted beneath one folder that is not listed, in the order the walk met them.
// The listed files met are kept in `listed_seen` with what their look found, when given.
std::vector<Walked> walk_folder(const fs::path& root, dev_t root_device,
                                const std::unordered_set<std::string>* listed, ProgressReport* report,
                                std::vector<Walked>* listed_seen) {
    std::vector<Walked> found;
    std::vector<PendingFolder> stack{{root, root_device}};
    while (!stack.empty()) {
        const PendingFolder folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder.path, ec);
        // A listing that cannot start, or fails part-way, ends this folder's listing only.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const fs::path& path = entry.path();
            // A leading dot is what marks a hidden entry on Linux, whatever the rest of the name.
            if (path.filename().native().starts_with('.')) continue;
            // One look at every entry: its type, and for a file its size and stamp as well.
            struct stat st {};
            const bool known = ::lstat(path.c_str(), &st) == 0;
            if (known && S_ISDIR(st.st_mode)) {
                if (st.st_dev != folder.device) continue;  // a mount point
                stack.push_back({path, st.st_dev});
                continue;
            }
            // A link to a file is taken under its own name, as file managers and players do, with
            // the size and stamp of the file it leads to; links to folders are never followed (a link
            // back up the tree would walk it again and again). FIFOs, sockets and devices are never
            // taken. An entry whose type could not be read (it vanished) is taken as a file.
            if (known && S_ISLNK(st.st_mode)) {
                if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            } else if (known && !S_ISREG(st.st_mode)) {
                continue;
            }
            const bool is_listed = listed != nullptr && listed->contains(path_compare_key(path));
            if (!is_listed && !accepts_file(path)) continue;
            // A listed file counts as found: it is in the folder the user sees being looked through.
            if (report != nullptr) report->found_one();
            if (is_listed) {
                if (listed_seen != nullptr && known) listed_seen->push_back(walked_from(path, &st));
                continue;
            }
            found.push_back(walked_from(path, known ? &st : nullptr));
        }
    }
    return found;
}

struct WalkedCollection {
    std::vector<Walked> files;
    std::uint64_t left_out = 0;
    std::vector<Walked> listed_seen;  // listed files beneath the given folders, as the walk found them
};

WalkedCollection collect(const std::vector<fs::path>& given, const std::unordered_set<std::string>* listed,
                         ProgressReport* report = nullptr) {
    WalkedCollection out;
    for (const auto& path : given) {
        struct stat st {};
        const bool known = ::stat(path.c_str(), &st) == 0;
        if (!known || !S_ISDIR(st.st_mode)) {
            out.files.push_back(walked_from(path, known ? &st : nullptr));
            if (report != nullptr) report->found_one();
            continue;
        }
        // Sorted before the limit chooses, so that a folder of more files than it takes gives the
        // first of them by name, whatever order the disk lists them in.
        std::vector<Walked> found =
            walk_folder(path, st.st_dev, listed, report, report ? &out.listed_seen : nullptr);
        std::stable_sort(found.begin(), found.end(), [](const Walked& a, const Walked& b) {
            return compare_paths_natural(a.path, b.path);
        });
        if (found.size() > kMaxScanFilesPerFolder) {
            out.left_out += found.size() - kMaxScanFilesPerFolder;
            found.resize(kMaxScanFilesPerFolder);
        }
        std::move(found.begin(), found.end(), std::back_inserter(out.files));
    }
    return out;
}

ScanCollection found_files(WalkedCollection walked) {
    ScanCollection out;
    out.left_out = walked.left_out;
    out.files.reserve(walked.files.size());
    for (Walked& file : walked.files) out.files.push_back({std::move(file.path), file.size});
    return out;
}

}  // namespace

bool is_scan_extension(std::string_view lowercase_ext) {
    return std::find(SCAN_EXTENSIONS.begin(), SCAN_EXTENSIONS.end(), lowercase_ext) != SCAN_EXTENSIONS.end();
}

std::vector<FoundFile> collect_scan_files(const std::vector<fs::path>& given) {
    return found_files(collect(given, nullptr)).files;
}

ScanCollection collect_scan_files(const std::vector<fs::path>& given,
                                  const std::unordered_set<std::string>& listed_keys) {
    return found_files(collect(given, &listed_keys));
}

std::vector<const ListedRow*> rows_covered_by(const std::vector<fs::path>& given, const ListedRows& listed) {
    std::vector<std::string> prefixes;
    std::unordered_set<std::string> named;
    for (const auto& path : given) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string prefix = path.native();
            if (!prefix.ends_with('/')) prefix += '/';
            prefixes.push_back(std::move(prefix));
        } else {
            named.insert(path_compare_key(path));
        }
    }
    std::vector<const ListedRow*> covered;
    for (const ListedRow& row : listed.rows) {
        const std::string key = path_compare_key(row.path);
        const bool inside = std::any_of(prefixes.begin(), prefixes.end(), [&key](const std::string& prefix) {
            return key.starts_with(prefix);
        });
        if (inside || named.contains(key)) covered.push_back(&row);
    }
    return covered;
}

void scan_folders(FolderScan scan) {
    static const std::unordered_set<std::string> kNothingListed;
    // Every way in (command line, a second launch, a drop, the open dialog) gives the same file the
    // same path, made plain here, off the UI thread, as a ".." after a link means a look at the disk.
    for (fs::path& path : scan.paths) path = whole_path(path);
    ProgressReport report(scan.progress.get(), &scan.waker);
    // The rows' path keys are made here rather than on the UI thread, which copied the rows only.
    std::unordered_set<std::string> listed_keys;
    if (scan.listed && scan.listed->keys.empty()) {
        listed_keys.reserve(scan.listed->rows.size());
        for (const ListedRow& row : scan.listed->rows) listed_keys.insert(path_compare_key(row.path));
    }
    const std::unordered_set<std::string>* keys = !scan.listed                ? &kNothingListed
                                                  : scan.listed->keys.empty() ? &listed_keys
                                                                              : &scan.listed->keys;
    WalkedCollection collection = collect(scan.paths, keys, &report);
    listed_keys = {};
    // The walk's look gave every file its stamp: the cache is read without looking at the file
    // again. Without a cache folder nothing is cached (an empty folder path would read the working
    // folder). A row keeps a light reading: cut down here, so that the whole one is freed where it
    // was made rather than left scattered among the rows' blocks on the UI thread.
    ScanResult result;
    result.files.reserve(collection.files.size());
    for (Walked& file : collection.files) {
        CacheLookup lookup = scan.cache_folder && file.stamp
                                 ? read_cache_entry(*scan.cache_folder, *file.stamp, scan.tempo_range)
                                 : CacheLookup{CacheMiss{}};
        if (auto* reading = std::get_if<CacheReading>(&lookup))
            reading->result = light_reading(std::move(reading->result));
        result.files.push_back({std::move(lookup), std::move(file.path), file.size});
    }
    result.left_out = collection.left_out;
    result.scan = scan.number;
    collection.files = {};
    // The listed files the scan covers are looked at again: a changed file has a new stamp and so no
    // cached readings, a file gone is missing, a renamed one is found through its token. One the walk
    // met at its path takes what the walk's look found: on a share each look is a round trip. The
    // rows take their answers as they come, a part once kScanProgressWait has passed, ahead of the
    // result (a renamed file's row follows it before the new files are listed).
    std::vector<const ListedRow*> covered =
        scan.listed ? rows_covered_by(scan.paths, *scan.listed) : std::vector<const ListedRow*>{};
    report.walked(covered.size());
    {
        std::unordered_map<std::string_view, const Walked*> seen;
        seen.reserve(collection.listed_seen.size());
        for (const Walked& file : collection.listed_seen) seen.emplace(file.path.native(), &file);
        const fs::path* cache_folder = scan.cache_folder.get();
        auto sent_at = std::chrono::steady_clock::now();
        for (const ListedRow* row : covered) {
            const auto met = seen.find(row->path.native());
            RecheckedFile file;
            if (met != seen.end() && met->second->stamp) {
                file = {row->id, row->path, met->second->size, CacheMiss{}};
                // A file as it was when the row's reading was made keeps that reading: nothing is
                // read, and the row's reading is not replaced by an equal copy.
                const FileStamp& now_stamp = *met->second->stamp;
                file.unchanged = row->reading_stamp && row->reading_stamp->size == now_stamp.size &&
                                 row->reading_stamp->modified == now_stamp.modified;
                if (cache_folder != nullptr && !file.unchanged)
                    file.lookup = read_cache_entry(*cache_folder, *met->second->stamp, scan.tempo_range);
            } else {
                file = recheck_listed_file(row->id, row->path, row->bookmark, scan.resolve, cache_folder,
                                           scan.tempo_range);
            }
            if (auto* reading = std::get_if<CacheReading>(&file.lookup))
                reading->result = light_reading(std::move(reading->result));
            result.rechecked.push_back(std::move(file));
            report.checked_one();
            const auto now = std::chrono::steady_clock::now();
            if (now - sent_at >= kScanProgressWait) {
                sent_at = now;
                ScanResult part;
                part.rechecked = std::exchange(result.rechecked, {});
                part.scan = scan.number;
                part.partial = true;
                scan.result_sender.send(std::move(part));
                if (scan.waker) scan.waker();
            }
        }
    }
    collection = {};
    // A closed channel means the file list is gone; the result is dropped.
    scan.result_sender.send(std::move(result));
    if (scan.waker) scan.waker();
    // The whole readings were parsed and cut down here, and the list's copy is no longer needed:
    // what this thread freed goes back to the system rather than staying with the process.
    covered.clear();
    scan.listed.reset();
    return_free_memory(HandedOver::still_in_use);
}

bool start_folder_scan(Library& library, std::vector<fs::path> paths) {
    if (paths.empty()) return false;
    RunningScan& scan = library.scans_running[library.next_scan++];
    scan.paths = std::move(paths);
    scan.selection_choices = library.selection_choices;
    scan.listing = std::make_shared<ScanListing>();
    scan.listing->listed->rows.reserve(library.rows.size());
    scan.listing->moves = library.rows_moved;
    scan.listing->paths = library.paths_version;
    take_scan_listing_steps(library);
    return true;
}

bool take_scan_listing_steps(Library& library, std::size_t most_rows) {
    bool copying = false;
    for (auto& [number, running] : library.scans_running) {
        if (!running.listing) continue;
        ScanListing& listing = *running.listing;
        std::vector<ListedRow>& copied = listing.listed->rows;
        std::unordered_map<std::uint64_t, std::uint32_t>& at_by_id = listing.at_by_id;
        if (listing.moves != library.rows_moved || listing.paths != library.paths_version) {
            if (at_by_id.empty()) {
                at_by_id.reserve(copied.size());
                for (std::size_t i = 0; i < copied.size(); ++i)
                    at_by_id.emplace(copied[i].id, static_cast<std::uint32_t>(i));
            }
            listing.next = 0;
            listing.moves = library.rows_moved;
            listing.paths = library.paths_version;
        }
        // Rows appended meanwhile (a list still being read, another scan's answer) are taken too.
        const std::size_t end = library.rows.size();
        const std::size_t stop = end - listing.next > most_rows ? listing.next + most_rows : end;
        for (; listing.next < stop; ++listing.next) {
            const LibraryFile& row = library.rows[listing.next];
            std::optional<ListedRow::Stamp> stamp;
            if (const auto made_of = row.state.reading_stamp();
                made_of && row.state.is(FileStateKind::Analysed))
                stamp = ListedRow::Stamp{made_of->size, made_of->modified};
            ListedRow copy{row.id, row.path, row.bookmark, stamp};
            if (at_by_id.empty()) {
                copied.push_back(std::move(copy));
                continue;
            }
            const auto [at, added] = at_by_id.try_emplace(row.id, static_cast<std::uint32_t>(copied.size()));
            if (added)
                copied.push_back(std::move(copy));
            else
                copied[at->second] = std::move(copy);
        }
        if (listing.next < end) {
            copying = true;
            continue;
        }
        FolderScan scan{
            running.paths,   library.result_sender,     library.cache_folder, library.tempo_range(),
            library.waker,   std::move(listing.listed), resolve_token_hook(), number,
            running.progress};
        running.listing.reset();
        if (!spawn_detached("kestrune-scan", kThreadStackBytes,
                            [scan = std::move(scan)]() mutable { scan_folders(std::move(scan)); })) {
            fail_to_spawn_thread();
        }
    }
    return copying;
}

std::optional<ScanFigures> scan_figures(const Library& library) {
    if (library.scans_running.empty()) return std::nullopt;
    ScanFigures figures;
    for (const auto& [number, scan] : library.scans_running) {
        const ScanProgress& p = *scan.progress;
        figures.found += p.found.load(std::memory_order_relaxed);
        figures.walking = figures.walking || !p.walked.load(std::memory_order_relaxed);
        figures.checked += p.checked.load(std::memory_order_relaxed);
        figures.to_check += p.to_check.load(std::memory_order_relaxed);
    }
    return figures;
}

bool list_running_scans_now(Library& library, std::chrono::milliseconds limit) {
    if (library.scans_running.empty()) return false;
    std::unordered_set<std::string> keys;
    keys.reserve(library.rows.size());
    for (const LibraryFile& row : library.rows) keys.insert(path_compare_key(row.path));
    // Walked on a thread of its own, as a share that stopped answering never returns from a look:
    // the close waits for it a while, then goes on without those files (nothing on such a share
    // could be analysed anyway), leaving the thread to end with the process.
    struct Walk {
        std::mutex lock;
        std::condition_variable done_changed;
        bool done = false;
        std::vector<std::vector<FoundFile>> found;  // per scan, in the order of the scans' numbers
    };
    auto walk = std::make_shared<Walk>();
    std::vector<std::vector<fs::path>> given;
    for (auto& [number, scan] : std::exchange(library.scans_running, {}))
        given.push_back(std::move(scan.paths));
    const bool started =
        spawn_detached("kestrune-scan", kThreadStackBytes, [walk, given = std::move(given), keys] {
            std::vector<std::vector<FoundFile>> found;
            for (auto paths : given) {
                for (fs::path& path : paths) path = whole_path(path);
                found.push_back(collect_scan_files(paths, keys).files);
            }
            const std::lock_guard held(walk->lock);
            walk->found = std::move(found);
            walk->done = true;
            walk->done_changed.notify_all();
        });
    if (!started) return false;
    std::vector<std::vector<FoundFile>> found;
    {
        std::unique_lock held(walk->lock);
        if (!walk->done_changed.wait_for(held, limit, [&walk] { return walk->done; })) {
            std::fprintf(stderr,
                         "Kestrune: the folders still being looked through didn\u2019t answer; their files "
                         "weren\u2019t added to the list.\n");
            return false;
        }
        found = std::move(walk->found);
    }
    bool added = false;
    for (std::vector<FoundFile>& files : found) {
        std::size_t taken = 0;
        for (FoundFile& file : files) {
            if (taken == kMaxNewRowsPerScan) break;
            if (!keys.insert(path_compare_key(file.path)).second) continue;
            append_row(library, std::move(file.path), FileState::queued(), file.size);
            ++taken;
            added = true;
        }
    }
    if (added) {
        ++library.rows_version;
        library.dirty = true;
    }
    return added;
}

}  // namespace kestrune
