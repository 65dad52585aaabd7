#pragma once
// The folder scan: turns the paths the user handed to the program (dropped, opened, picked) into
// candidate audio files with their sizes and cached readings, on a thread of its own, and hands them
// to the file list as one ScanResult message. The file list drops those it holds already.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/thread_queue.hpp"
#include "engine/analysis_workers.hpp"
#include "engine/cache.hpp"
#include "engine/decode.hpp"
#include "engine/platform_hooks.hpp"
#include "model/library.hpp"

namespace kestrune {

// The extensions (lower case, without the dot) a file found in a folder may have: the audio
// formats, then the containers that may carry audio.
inline constexpr std::array<std::string_view, AUDIO_EXTENSIONS.size() + VIDEO_EXTENSIONS.size()>
    SCAN_EXTENSIONS = [] {
        std::array<std::string_view, AUDIO_EXTENSIONS.size() + VIDEO_EXTENSIONS.size()> all{};
        std::size_t i = 0;
        for (const auto ext : AUDIO_EXTENSIONS) all[i++] = ext;
        for (const auto ext : VIDEO_EXTENSIONS) all[i++] = ext;
        return all;
    }();

bool is_scan_extension(std::string_view lowercase_ext);

// The most files taken from one given folder, its subfolders included.
inline constexpr std::size_t kMaxScanFilesPerFolder = 2000;

struct FoundFile {
    std::filesystem::path path;
    std::uint64_t size = 0;  // bytes, links followed; 0 when the metadata cannot be read
    bool operator==(const FoundFile&) const = default;
};

// The walk, without the cache. For each given path in order: a path that is not a folder (links
// followed) is taken as it is, whatever it names or whether it exists; a folder is walked depth
// first, and the files accepted beneath it follow in the natural order of their whole paths, the
// first kMaxScanFilesPerFolder of that order. The walk skips entries whose name begins with "."
// (files and folders), symbolic links to anything but a regular file (a link to a file is taken
// under its own path), folders on another file system (mount points), and anything but regular
// files and folders; it accepts a file whose lower-cased extension is in SCAN_EXTENSIONS or, with
// no extension or an empty one, whose first bytes name an audio container. Folders that cannot be
// listed, or whose listing fails part-way, give what was listed.
std::vector<FoundFile> collect_scan_files(const std::vector<std::filesystem::path>& given);

// The walk of a list that holds files already: files beneath a given folder whose path key
// (`path_compare_key`) is listed are passed over and do not count toward the limit, so that adding
// a folder again brings the files the last time left out; those the limit leaves out now are
// counted in `left_out`. Given paths that are not folders are taken as they are.
struct ScanCollection {
    std::vector<FoundFile> files;
    std::uint64_t left_out = 0;
};
ScanCollection collect_scan_files(const std::vector<std::filesystem::path>& given,
                                  const std::unordered_set<std::string>& listed_keys);

// The rows of the file list when a scan starts, as the scan thread needs them.
struct ListedRow {
    std::uint64_t id = 0;
    // As the row keeps them: copied for every row on the UI thread as a scan starts, a path object
    // (its components each made apart) and the token's text (made again from its fields) cost a
    // re-add of 50,000 rows a quarter of a second there. The text is made here, where it is needed.
    RowPath path;
    FileToken bookmark;
    // The size and modification time of the file its reading was made of, when analysed (at the
    // row's path: the path is not copied twice).
    struct Stamp {
        std::uint64_t size = 0;
        double modified = 0.0;
    };
    std::optional<Stamp> reading_stamp;
};
struct ListedRows {
    std::vector<ListedRow> rows;
    std::unordered_set<std::string> keys;  // the rows' path keys; when empty, the scan makes them
};

// The listed rows a scan of `given` looks at again: those a given path names, and those beneath a
// given folder (their paths begin with the folder's path and a "/"), each once, in list order.
std::vector<const ListedRow*> rows_covered_by(const std::vector<std::filesystem::path>& given,
                                              const ListedRows& listed);

// What one scan thread owns for its life.
struct FolderScan {
    std::vector<std::filesystem::path> paths;
    Sender<LibraryMessage> result_sender;
    std::shared_ptr<const std::filesystem::path> cache_folder;
    TempoRange tempo_range{60.0, 200.0};  // BPM, the Library's at the start of the scan
    UiWaker waker;
    std::shared_ptr<const ListedRows> listed;  // null: the list holds nothing
    ResolveTokenHook resolve = nullptr;        // finds a listed file that was renamed
    std::uint64_t number = 0;                  // the scan's number in `Library::scans_running`
    // Where the scan says how far it got; null: nowhere. The waker is called as it moves, at most
    // once every kScanProgressWait.
    std::shared_ptr<ScanProgress> progress = nullptr;
};

// How often at most a scan wakes the UI to show how far it got.
inline constexpr std::chrono::milliseconds kScanProgressWait{250};

// What the views show of the scans running: the files found so far and, once every walk is over,
// the listed rows looked at again.
struct ScanFigures {
    std::uint64_t found = 0;
    bool walking = false;  // some scan still walks its folders
    std::uint64_t checked = 0;
    std::uint64_t to_check = 0;
    bool operator==(const ScanFigures&) const = default;
};
// Nothing while no scan runs.
std::optional<ScanFigures> scan_figures(const Library& library);

// The scan thread's body: collects the files not yet listed, looks them up in the readings cache in
// parallel, looks at the listed rows it covers again (changed, gone, renamed), sends one ScanResult
// (also when it is empty; dropped when the file list is gone), then calls the waker either way.
void scan_folders(FolderScan scan);

// Starts a detached scan thread over the paths with the Library's channel, cache folder, tempo range
// and waker, and returns at once; the result arrives later as a message. An empty list starts
// nothing and gives false; otherwise true, and the caller closes the settings page. A thread that
// cannot be started stops the program with "failed to spawn thread".
// The scan is noted in `scans_running` until its answer is applied. The thread takes a copy of the
// rows, made kScanListingStep rows at a time: the first step here, the others by
// `take_scan_listing_steps`, so that a list of 200,000 rows does not hold the window while it is
// copied. A short list starts its thread here.
bool start_folder_scan(Library& library, std::vector<std::filesystem::path> paths);

// The rows a scan's copy takes in one step: a few milliseconds.
inline constexpr std::size_t kScanListingStep = 16384;

// A scan's copy of the rows while it is made.
struct ScanListing {
    std::shared_ptr<ListedRows> listed = std::make_shared<ListedRows>();
    std::size_t next = 0;  // the row the copy goes on from
    // The list's moves and path changes the walk over the rows began at.
    std::uint64_t moves = 0, paths = 0;
    // Once rows moved or a path changed and the walk began again: where each id copied is among
    // the copied rows. A row met again is copied over its old copy; a row removed meanwhile stays
    // listed, as it was when the scan was asked for. Keyed by id rather than indexed by it: while a
    // saved list is read, new rows take ids from 2^32 on.
    std::unordered_map<std::uint64_t, std::uint32_t> at_by_id;
};

// A step of each scan whose rows are still being copied; a scan whose copy is whole starts its
// thread. Rows moved or removed, or a path changed, since the walk began start the walk again: the
// thread would otherwise be told of rows under names they no longer have. True while a copy goes
// on.
bool take_scan_listing_steps(Library& library, std::size_t most_rows = kScanListingStep);

// For a close: the paths of the scans still running are walked now (no cached readings, no
// rechecks) and their files not listed yet join the list as queued rows, at most
// kMaxNewRowsPerScan per scan, so that a save that follows keeps them. The scans count as answered:
// their later answers add nothing twice. A walk that takes longer than `limit` (a share that has
// stopped answering) is not waited for: its files are left out. True when a row was added.
inline constexpr std::chrono::milliseconds kCloseScanWait{5000};
bool list_running_scans_now(Library& library, std::chrono::milliseconds limit = kCloseScanWait);

}  // namespace kestrune
