#pragma once
// The file list: the files the user added, in the order of adding, what became of each one, which
// of them are selected, and the bookkeeping of the analysis machinery that works on them. One
// record, `Library`, owned by the application state and touched on the UI thread only; other
// threads reach it through its result channel and take their jobs from its job channel.
//
// Sections:
//   1. Rows and their states
//   2. The record
//   3. Rows: finding and adding
//   4. Selection
//   5. Opening a file and following the selection with the player
//
// The operations that belong to the whole application state (opening a file, following the
// selection with the player) work here on the Library alone and return what the caller must do
// besides (show the one-file view, ask where a missing file went, start or stop playback), so that
// the caller carries it out with the player and the effect queue it owns.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/id_set.hpp"
#include "base/thread_queue.hpp"
#include "engine/analysis_workers.hpp"
#include "engine/cache.hpp"
#include "engine/records.hpp"
#include "engine/written_tag.hpp"
#include "model/file_token.hpp"
#include "model/row_reading.hpp"
#include "model/tempo_factor.hpp"

namespace kestrune {

class SavedListSaver;

// ---- 1. Rows and their states ----

// A whole reading, shared by the one-file page's views; never changed once made.
using SharedReading = std::shared_ptr<const AnalysisResult>;

enum class FileStateKind : std::uint8_t {
    Queued = 0,     // waiting in the queue, or for the answer of a cached-readings lookup
    Analysing = 1,  // a job for the row is running
    Analysed = 2,   // carries the reading
    Failed = 3,     // carries why the file yields no reading
    Missing = 4,    // the file was not found
};

// The state of the file a reading was made of: its size and modification time. The path is the
// row's own, so that a row keeps one copy of it (and a row that follows its file elsewhere names the
// file where it now is).
struct ReadingStamp {
    std::uint64_t size = 0;  // bytes
    double modified = 0.0;   // as `FileStamp::modified`
    bool operator==(const ReadingStamp&) const = default;
};

// What became of a file. Only an analysed state holds a reading (what a row keeps of it, in place)
// and only a failed state a failure kind; a failed state never holds `missing` (that is its own
// state) or `cancelled` (never stored).
class FileState {
   public:
    static FileState queued() { return FileState(FileStateKind::Queued); }
    static FileState analysing() { return FileState(FileStateKind::Analysing); }
    static FileState missing() { return FileState(FileStateKind::Missing); }
    // `stamp`: the file the reading was made of, where known; its size and modification time are
    // kept, its path is the row's.
    static FileState analysed(RowReading reading, const std::optional<FileStamp>& stamp = std::nullopt);
    static FileState analysed(const AnalysisResult& reading,
                              const std::optional<FileStamp>& stamp = std::nullopt) {
        return analysed(RowReading(reading), stamp);
    }
    // `kind` must be one of the stored failures, 0 to 6.
    static FileState failed(FailureKind kind);

    FileStateKind kind() const { return kind_; }
    bool is(FileStateKind kind) const { return kind_ == kind; }
    // Null unless analysed.
    const RowReading* reading() const { return kind_ == FileStateKind::Analysed ? &reading_ : nullptr; }
    // Nothing unless failed.
    std::optional<FailureKind> failure() const;
    // The file as its reading was made of it; nothing unless analysed, or where that is unknown.
    std::optional<ReadingStamp> reading_stamp() const {
        return has_stamp_ ? std::optional(stamp_) : std::nullopt;
    }

    bool operator==(const FileState&) const = default;

   private:
    explicit FileState(FileStateKind kind) : kind_(kind) {}
    ReadingStamp stamp_;  // zero unless `has_stamp_`
    RowReading reading_;  // meaningful when analysed
    // The small fields last, together, where a row's own byte (its tempo factor) follows them in
    // the state's padding. The stamp's presence beside the kind rather than in an optional's own
    // padded word: 8 bytes a row.
    FileStateKind kind_;
    FailureKind failure_ = FailureKind::unreadable;  // meaningful when failed
    bool has_stamp_ = false;
};

// The batch number of a row that was never queued; no batch reaches it.
inline constexpr std::uint64_t kNeverQueued = std::numeric_limits<std::uint64_t>::max();

// A row's path, kept as its bytes alone. A `std::filesystem::path` also keeps the list of its
// components (in this library some 350 bytes a row beyond the characters), which a list of 50,000
// files would hold for nothing: a path object is made where one is needed and dropped again. Nor is
// it a `std::string`, whose 32 bytes in the row hold a length and a capacity the row never needs:
// the row holds one pointer to a block of exactly the path's bytes, led by their count (one byte
// under 255, else a 255 and the count in 8 bytes) and ended by a zero for `c_str`; the empty path
// holds no block. Compares as paths compare, so that replacing one with the other changes no answer.
// A block is never changed once made (an assignment makes a new one), so copies share it under a
// count of its holders, kept atomically in its first 8 bytes: the saved list's snapshot of 200,000
// rows copies pointers, not 20 MB of paths, and the saver's thread may drop its copies.
class RowPath {
   public:
    RowPath() = default;
    RowPath(const std::filesystem::path& path)  // NOLINT: converts as a path does
        : RowPath(std::string_view(path.native())) {}
    explicit RowPath(std::string_view text) : block_(make_block(text)) {}
    explicit RowPath(const std::string& text) : RowPath(std::string_view(text)) {}
    explicit RowPath(const char* text) : RowPath(std::string_view(text)) {}
    RowPath(const RowPath& other) noexcept : block_(share(other.block_)) {}
    RowPath(RowPath&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    RowPath& operator=(const RowPath& other) noexcept {
        char* block = share(other.block_);
        release(block_);
        block_ = block;
        return *this;
    }
    RowPath& operator=(RowPath&& other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    RowPath& operator=(const std::filesystem::path& path) {
        assign(path.native());
        return *this;
    }
    RowPath& operator=(const std::string& text) {
        assign(text);
        return *this;
    }
    RowPath& operator=(const char* text) {
        assign(text);
        return *this;
    }
    ~RowPath() { release(block_); }

    operator std::filesystem::path() const { return fs(); }  // NOLINT
    std::filesystem::path fs() const { return std::filesystem::path(native()); }
    // The path's bytes, valid while the row keeps this path.
    std::string_view native() const;
    const char* c_str() const { return block_ ? native().data() : ""; }
    std::string string() const { return std::string(native()); }
    bool empty() const { return block_ == nullptr; }
    std::filesystem::path filename() const { return fs().filename(); }
    std::filesystem::path parent_path() const { return fs().parent_path(); }
    std::filesystem::path extension() const { return fs().extension(); }
    std::filesystem::path stem() const { return fs().stem(); }
    bool has_parent_path() const { return fs().has_parent_path(); }
    int compare(const std::filesystem::path& other) const { return fs().compare(other); }

    friend bool operator==(const RowPath& a, const RowPath& b) {
        return a.native() == b.native() || a.fs() == b.fs();
    }
    friend bool operator==(const RowPath& a, const std::filesystem::path& b) {
        return a.native() == b.native() || a.fs() == b;
    }
    friend bool operator==(const RowPath& a, const std::string& b) { return a == std::filesystem::path(b); }
    friend bool operator==(const RowPath& a, const char* b) { return a == std::filesystem::path(b); }
    // As a path prints: quoted.
    friend std::ostream& operator<<(std::ostream& out, const RowPath& path);
    friend std::filesystem::path operator/(const RowPath& a, const std::filesystem::path& b) {
        return a.fs() / b;
    }

   private:
    static char* make_block(std::string_view text);
    static char* share(char* block) noexcept;
    static void release(char* block) noexcept;
    void assign(std::string_view text);

    char* block_ = nullptr;  // null for the empty path
};

// One row of the list. The state's kind (at the end of the state) and the id come close together:
// the walks over a long list look at those, and a walk of 50,000 rows mostly reads one cache line
// a row. The tempo factor and the written tag take bytes the state leaves free at its end.
struct LibraryFile {
    [[no_unique_address]] FileState state = FileState::queued();
    TempoFactor tempo_factor = 1.0;  // the user's scaling of the tempo: 0.5, 1 or 2
    // What the last tagging run that renamed the file wrote into its name; none when not known.
    WrittenTag tag;
    std::uint64_t id = 0;                // unique for the App's life, never 0
    std::uint64_t size = 0;              // bytes, as the scan or the restore read them; 0 when unreadable
    std::uint64_t batch = kNeverQueued;  // the batch in which the row was last queued
    RowPath path;
    FileToken bookmark;  // the file-identity token, once one was made or restored
};

// What a row of 50,000 may cost; a path's bytes, its reading's sections and a token of another
// form than this program makes come besides.
inline constexpr std::size_t kLibraryFileBytes = 264;
static_assert(sizeof(LibraryFile) <= kLibraryFileBytes, "a row of 50,000");

// The file as the row's reading was made of it, at the row's path; nothing unless analysed, or
// where that is unknown.
std::optional<FileStamp> reading_file_stamp(const LibraryFile& row);

// ---- 2. The record ----

// The record of a job in flight, under the file's id.
struct RunningJob {
    std::shared_ptr<std::atomic<bool>> cancel;  // the same flag as the job's
    std::uint64_t job_number = 0;
    bool operator==(const RunningJob&) const = default;
};

// The start and the end of an analysis batch, appended for the controller to take.
struct BatchStarted {
    std::uint64_t files = 0;  // rows of the current batch, counted after the queueing
    bool operator==(const BatchStarted&) const = default;
};
struct BatchFinished {
    std::uint64_t files = 0;    // rows of the batch
    std::uint64_t flagged = 0;  // those worth a second look
    bool operator==(const BatchFinished&) const = default;
};
using BatchEvent = std::variant<BatchStarted, BatchFinished>;

// What the application state's construction hands the file list: both channels' ends from the
// worker pool's start, where the readings cache lives, how to wake the UI, the tempo range of the
// settings and how many workers were started.
struct LibrarySetup {
    Sender<AnalysisJob> job_sender;
    Receiver<LibraryMessage> results;
    Sender<LibraryMessage> result_sender;  // the end of `results` that scans and lookups clone
    std::shared_ptr<const std::filesystem::path> cache_folder;
    UiWaker waker;
    TempoRange tempo_range{60.0, 200.0};  // BPM
    std::uint64_t worker_count = 4;
};

// How far a folder scan has got: written by its thread, read by the views while it runs. On a slow
// share the walk of a large folder takes minutes, and the user sees it move.
struct ScanProgress {
    std::atomic<std::uint64_t> found{0};     // audio files the walk met so far, listed ones too
    std::atomic<bool> walked{false};         // the walk is over: listed rows are looked at again
    std::atomic<std::uint64_t> checked{0};   // listed rows looked at again so far
    std::atomic<std::uint64_t> to_check{0};  // listed rows the scan looks at again
};

struct ScanListing;

// A scan started and not yet answered.
struct RunningScan {
    std::vector<std::filesystem::path> paths;  // as given
    std::shared_ptr<ScanProgress> progress = std::make_shared<ScanProgress>();
    // The copy of the rows its thread is handed, made a step at each frame until it is whole
    // (`take_scan_listing_steps`); null once the thread runs.
    std::shared_ptr<ScanListing> listing;
    // The user's selections made before it started (`Library::selection_choices`): one made since
    // is the user's choice, which the answer leaves alone.
    std::uint64_t selection_choices = 0;
};

// The file list. Invariants kept by every operation on it:
// - ids are unique, never 0 and never reused: each new row takes `next_file_id`;
// - `rows` is in list order, new rows at the end; nothing reorders them;
// - a row is found by id as the first row with that id; an id without a row matches nothing;
// - an id is in `queue` at most once and in `running` at most once, never in both; a row whose id
//   is in `running` is analysing; an id enters `queue` only as its row becomes queued;
// - `selection`, `anchor` and `current` hold ids without checking them against `rows`;
// - every change of the rows or a row's state adds to `rows_version`, which readers only compare
//   for equality;
// - `dirty` is set by every change of the list or the selection and cleared by whoever arms the
//   write of the saved list.
struct Library {
    explicit Library(LibrarySetup setup);

    std::optional<std::uint64_t> anchor;   // where a range selection extends from
    std::optional<std::uint64_t> current;  // the last file clicked, toggled, extended to or opened
    Sender<AnalysisJob> job_sender;
    Receiver<LibraryMessage> results;
    // Kept so the result channel never reports itself closed while the Library lives.
    Sender<LibraryMessage> result_sender;
    std::vector<LibraryFile> rows;
    std::vector<BatchEvent> batch_events;       // taken and emptied by the controller
    std::deque<std::uint64_t> queue;            // ids waiting for a free worker, oldest first
    std::optional<std::string> pending_notice;  // taken by the controller and shown as a notice
    IdSet selection;
    // Every selection the user makes (a click, a key, a range, Select All, a file opened) adds to
    // it: a scan answered later tells from it whether the user chose since the scan started.
    std::uint64_t selection_choices = 0;
    std::shared_ptr<const std::filesystem::path> cache_folder;
    std::unordered_map<std::uint64_t, RunningJob> running;  // jobs sent and not yet answered
    // Restored rows still waiting for the restore to find their files; they show as queued.
    std::unordered_set<std::uint64_t> restoring;
    // Rows whose file-identity token is being made off the UI thread.
    std::unordered_set<std::uint64_t> token_requests;
    // The saved list is being read off the UI thread: its rows take the ids from `listed_first` on
    // (a block reserved for them) and go before rows added meanwhile. No save writes over the list
    // until it is read whole; a save asked for meanwhile (`save_after_list`) is asked again then.
    bool list_loading = false;
    bool save_after_list = false;
    bool list_damaged = false;  // the list held more than could be read; taken by the application
    bool list_newer = false;    // ... because a newer build wrote it
    // The saved list on disk holds the rows as they were when it was read whole or last written;
    // with `dirty` clear and no save pending since, it holds them as they are, and a close need
    // not write a long list again.
    bool list_on_disk = false;
    // The thread that writes the saved list (made at the first save handed to it), and the
    // generation of the last save handed to it: only that one's success puts the list on disk.
    std::shared_ptr<SavedListSaver> list_saver;
    std::uint64_t list_save_asked = 0;
    // How long the saver's last finished write took (text, write and flush), in seconds: a save
    // of a long list starts that much sooner, so that it is on disk in time.
    double list_write_seconds = 0;
    // Scans started and not yet answered, under their numbers, with the paths they were given: a
    // close that comes before an answer lists those paths itself, so that they are saved.
    std::map<std::uint64_t, RunningScan> scans_running;
    std::uint64_t next_scan = 1;
    std::uint64_t listed_first = 0;
    std::uint64_t listed_end = 0;
    // How many entries of the list's file its rows read so far stand for; unknown (the largest value)
    // when the file held entries the reading left out.
    std::size_t listed_entries_read = 0;
    // The entries of the list the reading thread reads (the inside of its "files" array), as the
    // first close before the end of the reading found them on disk. Once a close has written the
    // list, the file holds other entries before the ones not read yet (the rows as they stood,
    // without those removed, and the files added meanwhile), and a later close counting into it
    // would skip entries nobody touched.
    std::optional<std::string> close_list_entries;
    // The whole readings of the rows the one-file page shows lately, heavy parts included: a row's
    // own reading holds only what the table and the player need. Newest last.
    std::vector<std::pair<std::uint64_t, SharedReading>> full_readings;
    // What a row keeps, made whole again for the one-file page while its whole reading is fetched,
    // and what it was made from: the page's frames take it as long as the row keeps the same.
    SharedReading shown_from_row;
    std::uint64_t shown_from_row_id = 0;
    RowReading shown_from_row_source;
    std::unordered_set<std::uint64_t> full_requests;  // fetched from the readings cache right now
    UiWaker waker;
    // Where a poll's answers from the list's reading, the restore and scans go once applied: what
    // is left of them (their lists, the paths not kept) was made on the threads that sent them, and
    // freed on the UI thread each would wait for the allocator's lock of the thread that made it,
    // which on a busy machine may be waiting for a processor. `give_back` set: the memory left free
    // goes back once they are freed (the restore's last word, a scan's answer). Unset: a thread of
    // its own frees them, started there and then.
    std::function<void(std::vector<LibraryMessage>, bool give_back)> spent_answers;
    std::uint64_t rows_version = 0;
    // Every change of a listed row's path in place (a file found elsewhere, relinked or renamed)
    // adds to it as well: what hangs on the paths alone (the repeated names) is made anew then,
    // and only rows added are taken otherwise.
    std::uint64_t paths_version = 0;
    // The rows whose paths changed in place lately, each with the path it had before, one for each
    // change of `paths_version` from `path_changes_from` on (`note_path_replaced`): what hangs on
    // the paths (the repeated names) takes those rows alone after a relink, rather than every row
    // again. Begun anew at a change told without its old path, and when it grows long; what comes
    // before its start is made anew over every row.
    struct PathChange {
        std::uint64_t id = 0;
        RowPath before;
    };
    std::vector<PathChange> path_changes;
    std::uint64_t path_changes_from = 0;
    double tempo_low = 60.0;    // BPM, copied into every job and cache lookup
    double tempo_high = 200.0;  // BPM
    std::uint64_t next_file_id = 1;
    std::uint64_t next_job_number = 1;
    std::uint64_t batch = 0;         // the current analysis batch
    std::uint64_t worker_count = 4;  // the most jobs in flight at once
    bool dirty = false;              // changed since the saved list was last scheduled for writing
    bool batch_open = false;         // a batch received files and its end is still to be reported
    // Where each row is, by id, for `find_row`: a list of 100,000 files answers its restore row by
    // row. Brought up to date by `append_row`; made again after rows were inserted or removed
    // anywhere else, which every such change says with `note_rows_moved`. While the ids rise along
    // the rows (as they do unless rows were inserted among later ones) a row is found by its id
    // among the rows themselves, and the table stays empty: at 50,000 rows it would hold 2 MB.
    struct RowIndex {
        std::unordered_map<std::uint64_t, std::size_t> at;  // empty while `rising`
        bool rising = false;
        std::size_t rows = std::numeric_limits<std::size_t>::max();  // the row count it covers
        std::uint64_t moves = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t made = 0;  // times the whole index was made (tests count them)
    };
    mutable RowIndex row_index;
    // The current batch's progress as last counted, for the rows version, batch and row count it
    // was counted at: a frame draws it at every frame, and a list of 100,000 rows is counted again
    // only when a row changed.
    struct ProgressMemo {
        std::uint64_t rows_version = 0;
        std::uint64_t batch = 0;
        std::size_t rows = std::numeric_limits<std::size_t>::max();
        std::uint64_t finished = 0, files = 0;
        double fraction = 0;
        std::uint64_t made = 0;  // times the rows were counted (tests count them)
    };
    mutable ProgressMemo progress_memo;
    // Whether any row is analysed, as last found (`any_row_analysed`): the top bar and the table ask
    // at every frame, and a list of 200,000 rows without one was walked whole each time. An
    // analysed row's id, checked again at each ask; or, when none was found, the rows version,
    // count and moves at which none was.
    struct AnalysedMemo {
        std::uint64_t witness = 0;  // 0: none known
        std::uint64_t rows_version = 0;
        std::size_t rows = std::numeric_limits<std::size_t>::max();
        std::uint64_t moves = 0;
        std::uint64_t walks = 0;  // times the rows were walked (tests count them)
    };
    mutable AnalysedMemo analysed_memo;
    std::uint64_t rows_moved = 0;
    // Where each row's path is, by a hash of its bytes, for `listed_path_holder`: a scan's answer
    // asks it for every file found, and a map of every row's path made for each answer held the UI
    // thread for half a second at 200,000 rows. Kept up to date as rows are appended (`append_row`,
    // `note_rows_inserted`), as a path changes in place (`note_path_changed`) and as a row gives way
    // (`note_row_erased`); made anew at its next use after rows were moved or removed otherwise, or
    // a path changed without being noted. A slot holds a tag of the path's hash and the row's
    // position, 8 bytes: no path's text is copied. A slot whose row's path is no longer the one it
    // was made for is stale: every match is checked against the row's path byte for byte.
    struct PathIndex {
        struct Slot {
            std::uint32_t tag = 0;  // both halves of the path's hash, folded
            std::uint32_t at = 0;   // the row's position + 1; 0: an empty slot
        };
        std::vector<Slot> slots;  // open addressing, a power of two long, at most 7/8 used
        std::size_t used = 0;     // slots taken, stale ones too
        std::size_t stale = 0;    // slots left behind by a path changed or a row erased
        // What the slots cover: the first `rows` rows, at these counts of moves and path changes.
        std::size_t rows = 0;
        std::uint64_t moves = 0;
        std::uint64_t paths = 0;
        std::uint64_t made = 0;  // times it was made anew over the whole list (tests count them)
        // The paths' hash; tests set a weak one.
        std::uint64_t (*hash)(std::string_view path) = nullptr;
    };
    mutable PathIndex path_index;

    TempoRange tempo_range() const { return {tempo_low, tempo_high}; }
};

// ---- 3. Rows ----

// The first row with the id, or null. Constant time, once the index is made again after rows were
// inserted or removed (linear, once). The pointer is valid until the rows change.
LibraryFile* find_row(Library& library, std::uint64_t id);
const LibraryFile* find_row(const Library& library, std::uint64_t id);

// Says that rows were inserted or removed other than at the end by `append_row`: `find_row`
// indexes the rows anew at its next call.
inline void note_rows_moved(Library& library) { ++library.rows_moved; }

// Says that `count` rows were inserted at position `first`: an index that covered the rows before
// takes them and the rows after them in time proportional to those rows, without being made anew
// over the whole list.
void note_rows_inserted(Library& library, std::size_t first, std::size_t count);

// Says that the row at `position` was erased from the rows, as `note_rows_moved` does; the path
// index follows without being made anew.
void note_row_erased(Library& library, std::size_t position);

// Says that the row's path was changed in place: adds to `paths_version`, and the path index takes
// the new path. A change not noted so (only `paths_version` added to) makes the index anew at its
// next use.
void note_path_changed(Library& library, const LibraryFile& row);

// As `note_path_changed`, and keeps the row's path before the change (`before`) in
// `path_changes`, so that what hangs on the paths follows this row alone.
void note_path_replaced(Library& library, const LibraryFile& row, RowPath before);

// The id of the last row in list order whose path is exactly these bytes (a path key, see
// `path_compare_key`); nothing when no row has it. Time in proportion to the path, not the list,
// once the path index is up to date (see `Library::path_index`).
std::optional<std::uint64_t> listed_path_holder(const Library& library, std::string_view path_key);

// Whether any row of the list is analysed. Walks the rows only when the analysed row it found last
// is no longer analysed (or gone) and the rows changed since it last found none.
bool any_row_analysed(const Library& library);

// Appends a row at the end of the list under the next file id and returns that id. The row was
// never queued and has tempo factor 1. Neither `rows_version` nor `dirty` changes: the caller
// accounts for what it adds.
std::uint64_t append_row(Library& library, std::filesystem::path path, FileState state, std::uint64_t size,
                         std::optional<std::string> bookmark = std::nullopt);

// The row turned out to stand for a file that the saved list, or a row that gives way to it, also
// recorded: it takes that record's tempo factor, tag record and token, each where it holds none of
// its own. Its own are what this run learnt of the file later: a factor the user chose on the row
// (or one it was given other than 1), the tag the program last wrote into its name, a token made
// for it. True when the row took anything.
bool take_recorded_fields(LibraryFile& row, TempoFactor tempo_factor, WrittenTag tag, const FileToken& bookmark);

// ---- 4. Selection ----
// None of these looks at the rows: they store ids as given.

// The selection becomes the id alone; it becomes the anchor and the current file.
void select_only(Library& library, std::uint64_t id);

// Adds the id to the selection, or removes it when it is there; either way it becomes the anchor
// and the current file.
void toggle_file_selection(Library& library, std::uint64_t id);

// Extends the selection over the shown rows between the anchor and the id, both included, in the
// order shown (`visible_ids`). The anchor counts only when it is shown; without one the range is
// the id alone, and the anchor stays as it was, also when none. The id becomes current. When the id
// is not shown, it is selected alone instead.
void select_range(Library& library, std::uint64_t id, const std::vector<std::uint64_t>& visible_ids);

// The selection becomes exactly the ids; the anchor and the current file stay.
void set_selection(Library& library, const std::vector<std::uint64_t>& ids);

// The ids of the selected rows in list order (not the order shown).
std::vector<std::uint64_t> selected_ids_in_order(const Library& library);

// The row when exactly one id is selected and a row has it; null otherwise.
const LibraryFile* single_selected_file(const Library& library);

// ---- 5. Opening a file and following the selection ----

// What the caller does after `open_file`.
struct ShowOneFileView {  // switch to the one-file view and close the settings
    bool operator==(const ShowOneFileView&) const = default;
};
struct LocateMissingFile {  // ask where the file went: an Open dialog in `start_folder`
    std::string file_name;  // the row's file name as text, U+FFFD for invalid bytes; may be empty
    std::filesystem::path start_folder;
    std::uint64_t file_id = 0;
    bool operator==(const LocateMissingFile&) const = default;
};
struct TogglePlayback {  // start, pause or resume the row's playback
    std::uint64_t file_id = 0;
    bool operator==(const TogglePlayback&) const = default;
};
struct StopPlayback {
    bool operator==(const StopPlayback&) const = default;
};
using OpenFileOutcome = std::variant<std::monostate, ShowOneFileView, LocateMissingFile, TogglePlayback>;

// Opens a file. With `show`: selects it alone and asks for the one-file view. Without: the selection
// stays; a missing row asks to be located, an analysed row toggles its playback, anything else (also
// an id without a row) asks for nothing.
OpenFileOutcome open_file(Library& library, std::uint64_t id, bool show);

// The player as far as following the selection needs it.
struct PlayerFacts {
    bool playing = false;                        // `is_playing`
    std::optional<std::uint64_t> current_track;  // the file id of the loaded track
};

struct SelectionFollowUp {
    bool arm_save = false;  // `dirty` was set and is now cleared: write the saved list in 1 s
    std::variant<std::monostate, TogglePlayback, StopPlayback> player;
};

// After a selection change by a click, a key or a range. While the player plays and exactly one
// other file is selected, the player follows it: an analysed row starts playing, any other stops
// the player. Several or no selected files, or the playing file itself, leave the player alone.
SelectionFollowUp sync_player_to_selection(Library& library, const PlayerFacts& player);

// The file name shown when asking for a missing file: the path's last name as text, invalid bytes
// as U+FFFD; empty when the path ends in no name (a root, "." or "..").
std::string file_name_text(const std::filesystem::path& path);

// The key under which the file list and the renames tell two paths apart. Linux paths are bytes and
// compare exactly, so the key is the path's bytes unchanged: no case folding, no separator folding,
// no decoding ("Song.wav" and "song.wav" are two files; a name that is not UTF-8 keeps its bytes).
std::string path_compare_key(const std::filesystem::path& path);
inline std::string path_compare_key(const RowPath& path) { return std::string(path.native()); }

// The closest ancestor of the path that is a folder whose metadata can still be read (links
// followed); the empty path when none can, as for a relative name without folders.
std::filesystem::path nearest_existing_folder(const std::filesystem::path& path);

}  // namespace kestrune
