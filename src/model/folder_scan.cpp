// The folder scan: the user's paths turned into candidate audio files on a thread of its own.
#include "model/folder_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "model/cached_lookup.hpp"
#include "model/library_messages.hpp"
#include "model/saved_list.hpp"
#include "base/natural_order.hpp"
#include "base/threads.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Background threads of the file list get the 2 MiB stack of the program's other background threads.
constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;

std::uint64_t size_or_zero(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool accepts_file(const fs::path& path) {
    const std::optional<std::string> ext = lowercase_extension(path);
    if (ext && !ext->empty()) return is_scan_extension(*ext);
    return sniff_audio_file(path).has_value();
}

struct PendingFolder {
    fs::path path;
    dev_t device = 0;  // its file system, to tell mount points beneath it
};

// Whether a symbolic link met in a walk leads to a regular file. Links to folders are never followed:
// a link back up the tree would walk it again and again.
bool links_to_file(const fs::path& link) {
    struct stat st {};
    return ::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every file accepted beneath one folder that is not listed, in the order the walk met them.
std::vector<fs::path> walk_folder(const fs::path& root, dev_t root_device,
                                  const std::unordered_set<std::string>* listed) {
    std::vector<fs::path> found;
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
            std::error_code type_ec;
            const fs::file_type type = entry.symlink_status(type_ec).type();
            if (type == fs::file_type::directory) {
                struct stat st {};
                const bool known = ::lstat(path.c_str(), &st) == 0;
                if (known && st.st_dev != folder.device) continue;  // a mount point
                stack.push_back({path, known ? st.st_dev : folder.device});
                continue;
            }
            // A link to a file is taken under its own name, as file managers and players do; FIFOs,
            // sockets and devices are never taken. An entry whose type could not be read (it
            // vanished) is taken as a file.
            if (type == fs::file_type::symlink) {
                if (!links_to_file(path)) continue;
            } else if (!type_ec && type != fs::file_type::regular) {
                continue;
            }
            if (listed != nullptr && listed->contains(path_compare_key(path))) continue;
            if (!accepts_file(path)) continue;
            found.push_back(path);
        }
    }
    return found;
}

ScanCollection collect(const std::vector<fs::path>& given, const std::unordered_set<std::string>* listed) {
    ScanCollection out;
    for (const auto& path : given) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            out.files.push_back({path, size_or_zero(path)});
            continue;
        }
        // Sorted before the limit chooses, so that a folder of more files than it takes gives the
        // first of them by name, whatever order the disk lists them in.
        std::vector<fs::path> found = walk_folder(path, st.st_dev, listed);
        std::stable_sort(found.begin(), found.end(), compare_paths_natural);
        if (found.size() > kMaxScanFilesPerFolder) {
            out.left_out += found.size() - kMaxScanFilesPerFolder;
            found.resize(kMaxScanFilesPerFolder);
        }
        for (auto& file : found) {
            const std::uint64_t size = size_or_zero(file);
            out.files.push_back({std::move(file), size});
        }
    }
    return out;
}

}  // namespace

bool is_scan_extension(std::string_view lowercase_ext) {
    return std::find(SCAN_EXTENSIONS.begin(), SCAN_EXTENSIONS.end(), lowercase_ext) != SCAN_EXTENSIONS.end();
}

std::vector<FoundFile> collect_scan_files(const std::vector<fs::path>& given) {
    return collect(given, nullptr).files;
}

ScanCollection collect_scan_files(const std::vector<fs::path>& given,
                                  const std::unordered_set<std::string>& listed_keys) {
    return collect(given, &listed_keys);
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
        const bool inside = std::any_of(prefixes.begin(), prefixes.end(),
                                        [&key](const std::string& prefix) { return key.starts_with(prefix); });
        if (inside || named.contains(key)) covered.push_back(&row);
    }
    return covered;
}

void scan_folders(FolderScan scan) {
    static const std::unordered_set<std::string> kNothingListed;
    ScanCollection collection = collect_scan_files(scan.paths, scan.listed ? scan.listed->keys : kNothingListed);
    std::vector<FoundFile>& found = collection.files;
    std::vector<fs::path> paths;
    paths.reserve(found.size());
    for (const auto& file : found) paths.push_back(file.path);
    // Without a cache folder nothing is cached (an empty folder path would read the working folder).
    std::vector<CacheLookup> lookups =
        scan.cache_folder ? lookup_cached_readings_parallel(*scan.cache_folder, scan.tempo_range, paths)
                          : std::vector<CacheLookup>(paths.size(), CacheMiss{});

    ScanResult result;
    result.files.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        result.files.push_back({std::move(lookups[i]), std::move(found[i].path), found[i].size});
    }
    result.left_out = collection.left_out;
    result.scan = scan.number;
    // The listed files the scan covers are looked at again: a changed file has a new stamp and so no
    // cached readings, a file gone is missing, a renamed one is found through its token.
    if (scan.listed) {
        const fs::path* cache_folder = scan.cache_folder.get();
        for (const ListedRow* row : rows_covered_by(scan.paths, *scan.listed)) {
            result.rechecked.push_back(recheck_listed_file(row->id, row->path, row->bookmark, scan.resolve,
                                                           cache_folder, scan.tempo_range));
        }
    }
    // A closed channel means the file list is gone; the result is dropped.
    scan.result_sender.send(std::move(result));
    if (scan.waker) scan.waker();
}

bool start_folder_scan(Library& library, std::vector<fs::path> paths) {
    if (paths.empty()) return false;
    const std::uint64_t number = library.next_scan++;
    library.scans_running.emplace(number, paths);
    auto listed = std::make_shared<ListedRows>();
    listed->rows.reserve(library.rows.size());
    listed->keys.reserve(library.rows.size());
    for (const LibraryFile& row : library.rows) {
        listed->rows.push_back({row.id, row.path, row.bookmark});
        listed->keys.insert(path_compare_key(row.path));
    }
    FolderScan scan{std::move(paths), library.result_sender, library.cache_folder, library.tempo_range(),
                    library.waker,    std::move(listed),     resolve_token_hook(),  number};
    if (!spawn_detached("kestrune-scan", kThreadStackBytes,
                        [scan = std::move(scan)]() mutable { scan_folders(std::move(scan)); })) {
        fail_to_spawn_thread();
    }
    return true;
}

bool list_running_scans_now(Library& library) {
    if (library.scans_running.empty()) return false;
    std::unordered_set<std::string> keys;
    keys.reserve(library.rows.size());
    for (const LibraryFile& row : library.rows) keys.insert(path_compare_key(row.path));
    bool added = false;
    for (const auto& [number, paths] : std::exchange(library.scans_running, {})) {
        std::size_t taken = 0;
        for (FoundFile& file : collect_scan_files(paths, keys).files) {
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
