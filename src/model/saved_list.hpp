#pragma once
// The saved list: the file list carried from one run to the next in the data folder's
// library.json, one entry per row in list order with the row's path, its file-identity token, its
// tempo factor and whether it was selected. Readings are not stored; they come back from the
// readings cache.
//
// Sections:
//   1. The document and its JSON form
//   2. The two passes of a restore (finding the files, looking up their readings)
//   3. Loading and saving
//
// The file is written compactly and read leniently: an entry that breaks the rules (no "path", a
// value of the wrong type, a key given twice) is skipped and the others are restored; unknown keys
// are skipped at both levels. A file that could not be read whole is kept beside as
// "library.json.bad-{time}" before the next save writes over it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_write.hpp"
#include "engine/analysis_workers.hpp"
#include "engine/cache.hpp"
#include "model/library.hpp"
#include "engine/platform_hooks.hpp"
#include "model/saved_list_saver.hpp"
#include "model/settings.hpp"

namespace kestrune {

// ---- 1. The document ----

struct SavedFile {
    // The row's path. One that is not UTF-8 is written as text with U+FFFD for its invalid bytes
    // and, beside it as "pathBytes", as its bytes in lower-case hex, from which it is read back.
    std::string path;
    std::optional<std::string> bookmark;  // the file-identity token, when the row had one
    double tempoFactor = 1.0;
    bool selected = false;
    // What the last tagging run that renamed the file wrote into its name: "tag" after the other
    // keys, {"after": words} or {"before": words}; left out when not known. A value that is not
    // exactly such a record reads as none: a damaged record costs only itself, never the list.
    WrittenTag tag{};
    bool operator==(const SavedFile&) const = default;
};

struct SavedLibrary {
    std::uint32_t version = 1;  // read and ignored: every version reads the same way
    std::vector<SavedFile> files;
    bool operator==(const SavedLibrary&) const = default;
};

// The data folder's "library.json".
std::filesystem::path library_path(const std::filesystem::path& data_folder);

// Compact JSON, keys in declaration order, "bookmark" left out when none. A tempo factor that is
// not finite is written as 1.0, since the reader would reject the null that stands for it.
std::string saved_library_to_json(const SavedLibrary& library);

// The document a text holds, or nothing when the text breaks a reading rule.
std::optional<SavedLibrary> saved_library_from_json(std::string_view text);

// The entries a text holds, read leniently: entries that break a rule are left out, a bad
// "version" is ignored; nothing when the text is no JSON object with a "files" array. `whole` is
// set false when anything was left out. A text that is no JSON (cut short, a comma missing) gives
// the whole entries of its "files" array before the damage. A tempo factor other than 0.5, 1 or 2
// (the only ones the list offers) reads as 1.
// `newer`, when given, is set when the text comes from a newer build: a "version" above 1 or a key
// this build does not know, at either level, which a write by this build would drop.
std::optional<SavedLibrary> saved_library_from_json_lenient(std::string_view text, bool& whole,
                                                            bool* newer = nullptr);

// ---- 2. The passes of a restore ----

// Whether the path names an existing file: its metadata can be read with links followed and it is
// not a folder.
bool is_existing_file(const std::filesystem::path& path);

// For each entry, in order, where the file is: at its stored path when that names an existing file;
// else, when `resolve` is given and the entry has a token, where the token leads, if that is an
// existing file; else nothing (missing). Safe on several threads when `resolve` is.
std::vector<std::optional<std::filesystem::path>> check_saved_files(std::span<const SavedFile> entries,
                                                                    ResolveTokenHook resolve);

// For each check result, in order: a miss for a missing file or one without a stamp, else the cache
// entry of its stamp. A null cache folder gives only misses.
std::vector<CacheLookup> load_cached_readings(std::span<const std::optional<std::filesystem::path>> found,
                                              const std::filesystem::path* cache_folder,
                                              TempoRange tempo_range);

// One listed file looked at again off the UI thread: found at its path when that names an existing
// file; else, when `resolve` is given and there is a token, where the token leads if that is an
// existing file; else gone. A found file gets its size and the cache entry of its stamp (a miss
// without a stamp or a cache folder); the name of that entry joins `in_use` when given.
RecheckedFile recheck_listed_file(std::uint64_t id, const std::filesystem::path& path,
                                  const std::optional<std::string>& bookmark, ResolveTokenHook resolve,
                                  const std::filesystem::path* cache_folder, TempoRange tempo_range,
                                  CacheNamesInUse* in_use = nullptr);

// The record of which readings-cache entry each listed file used when it was last found, kept in
// the cache folder as "listed-entries" (path NUL entry-name NUL, sorted, no duplicates), so that a
// file that is away at a start (its drive unplugged, its share not mounted) keeps its entry through
// the pruner. The name has no "json" extension: the cache's maintenance never lists it.
using ListedEntries = std::vector<std::pair<std::string, std::string>>;  // path bytes, entry name
inline constexpr std::size_t kMaxListedEntriesBytes = std::size_t{256} << 20;
std::filesystem::path listed_entries_path(const std::filesystem::path& cache_folder);
std::string listed_entries_to_text(ListedEntries entries);
// A text cut short loses only its last, incomplete pair.
ListedEntries listed_entries_from_text(std::string_view text);

// A restored row as the restore thread sees it.
struct RestoreEntry {
    std::uint64_t id = 0;
    std::filesystem::path path;
    std::optional<std::string> bookmark;
};

// The answers of a restore travel in messages of at most this many rows, so that rows fill as
// their files answer and a file that hangs holds back only the rows after it in its run.
inline constexpr std::size_t kRestoreAnswerRun = 64;
// ... or sooner, once this long has passed since a run's last answer went out.
inline constexpr std::chrono::milliseconds kRestoreAnswerWait{250};

// What the restore thread owns for its life.
struct SavedFilesRestore {
    std::vector<RestoreEntry> entries;
    ResolveTokenHook resolve = nullptr;
    std::shared_ptr<const std::filesystem::path> cache_folder;
    TempoRange tempo_range{60.0, 200.0};
    Sender<LibraryMessage> result_sender;
    UiWaker waker;
    std::uint32_t processors = 4;
    bool prune = false;  // prune the readings cache afterwards, sparing the entries the rows use
    // When given, the files not at their paths are searched for together, after every other entry
    // has its answer, in one walk of their folders.
    ResolveTokensHook resolve_many = nullptr;
};

// The restore thread's body: looks at every entry again (`recheck_listed_file`), spread over up to
// 8 scoped threads from 16 entries on, and sends the answers as RestoredFiles messages of at most
// kRestoreAnswerRun rows, each followed by a waker call. Then, when asked, prunes the readings cache
// sparing every entry a found file uses and, for a file not found, the entry it used when last
// found (the listed-entries record, written anew when it changed; without a record and with a file
// not found, nothing is pruned). It ends with an empty RestoredFiles, on which the file list gives
// the memory the restore left free back to the system.
void restore_saved_files(SavedFilesRestore restore);

// ---- 3. Loading and saving ----

// The parts of the application state the saved list reads and writes.
struct SavedListState {
    Library& library;
    Prefs& prefs;
    const std::filesystem::path& data_folder;
    bool& library_loaded;                    // set by the first load
    std::optional<double>& library_save_at;  // UI time, seconds; none once a save ran
};

// Reads the saved list's file: its whole content, or nothing when it cannot be read.
using ReadListHook = std::optional<std::string> (*)(const std::filesystem::path& file);

// The hooks and the machine figure a load or save works with; `from_platform` takes the platform
// hooks' slots (either may be empty) and the system's processor count.
struct SavedListEnv {
    MakeTokenHook make = nullptr;
    ResolveTokenHook resolve = nullptr;
    std::uint32_t processors = 4;  // logical processors; 0 counts as 4
    // Prune the readings cache once the restore has found the files, sparing the entries they use
    // (at once when nothing is restored). Only the application state's own load asks for it.
    bool prune_cache = false;
    ReadListHook read_list = nullptr;  // none: the file is read as the program's own file
    ResolveTokensHook resolve_many = nullptr;  // see SavedFilesRestore
    // Another window holds the data folder: the load deletes and writes nothing (library.json
    // stays when files are not remembered, and a pending one-time restore stays the other's).
    bool read_only = false;
    // Lowers the calling thread's priority: the list's reading thread calls it first, so that it,
    // the restore's threads it starts and the search for moved files yield to the UI thread.
    LowerPriorityHook lower_priority = nullptr;
    static SavedListEnv from_platform();
};

// The rows of one message of the list's reading thread; the poll builds them in one go, and a wake-up
// of the UI thread takes parts only until its time is up: a part must stay a few milliseconds' work.
inline constexpr std::size_t kSavedRowsRun = 256;

// Restores the list once per application state: honours `restoreListOnce` (cleared and settings.json
// written at once) and `remembersFiles` (off: library.json deleted, nothing restored). A detached
// thread reads and parses library.json and hands the entries over as SavedRows messages, under ids
// of a block reserved now; the poll lists them before any rows added meanwhile, with their
// selection, and marks the list read with the last message (`list_loading` is set until then). A
// later entry whose path an earlier one holds is dropped (its selection joins the earlier row's).
// The same thread then looks for every listed file, at its path or through its token, and fetches
// its cached readings (`restore_saved_files`); the poll fills the rows as the answers come and
// queues the files without readings. Nothing here touches the user's files or reads the list on the
// calling thread, so neither a long list nor a hung share holds up the window. A thread that cannot
// start stops the program. A list that exists but could not be read whole sets `list_damaged` with
// the last message, so that the caller keeps a copy before its next save; one a newer build wrote
// sets `list_newer` with it, since this build's save would drop what it does not know.
// Returns true (kept for the callers that asked whether the list was read whole).
bool load_library(SavedListState state, const SavedListEnv& env = SavedListEnv::from_platform());

// Why the list is saved, which says how: every save is written by the saver's thread, and only a
// close or a restart waits for it.
enum class SaveWhy : std::uint8_t {
    changed,         // the changes of a moment came due (the frame driver): in the background
    remembering_on,  // the user switched remembering on: at once, in the background
    close,           // the close: written before the call returns
    update_restart,  // before the restart into an update: written even while files are not
                     // remembered, before the call returns
};

// Saves the list: `library_save_at` becomes none; nothing more while files are not remembered
// (unless for an update's restart). While the saved list is still being read nothing is written,
// so that a quit before it arrived leaves it whole; the save is asked for again once it is read.
// Each path is written once, at its first row. Rows that have no token and are not missing are
// handed to `request_file_tokens`, so that a later save writes their tokens. Only the snapshot is
// taken on the calling thread. A close's or a restart's save gives the write's error (empty when
// nothing was to be written); the previous file stays whole on failure. A save in the background
// gives none: its result comes with `take_library_save_result`, and the list is not on disk until
// then.
std::error_code save_library(SavedListState state, SaveWhy why, const SavedListEnv& env = SavedListEnv::from_platform());

// Removes library.json (the switch of remembering to off, a start with remembering off): a save
// handed over before never lands after it. Errors are ignored.
void remove_saved_list(Library& library, const std::filesystem::path& data_folder);

// The text of the document a snapshot stands for, made from the snapshot as it is (no copy of its
// paths): each path once, at its first row, byte for byte as saved_library_to_json writes it.
std::string saved_list_json(const SavedListSnapshot& snapshot);
// The same text put in `out` in place of what it held, in its storage.
void saved_list_json(const SavedListSnapshot& snapshot, std::string& out);

// An entry of the list as read, to be written again as it was: every field it holds.
SavedListSnapshot::Entry saved_entry(SavedFile file);

// How much of the list's text a write makes before it hands it to the file: the storage of one
// piece is all a write holds, and the saver keeps it from one write to the next.
inline constexpr std::size_t kSavedListTextPiece = std::size_t{256} << 10;

// Builds the text and writes it, atomically and durably, for the owner alone; renamed into place
// only when `gate` lets it (see RenameGate).
std::error_code write_saved_list(const std::filesystem::path& file, const SavedListSnapshot& snapshot,
                                 const RenameGate& gate = nullptr);
// The same, its text made a piece at a time in `text`'s storage: the saver keeps that from one
// write to the next, so that its pages are not faulted in afresh each time.
std::error_code write_saved_list(const std::filesystem::path& file, const SavedListSnapshot& snapshot,
                                 std::string& text, const RenameGate& gate);

// The error of the newest background write finished since the last call (empty on success), or
// nothing; nothing too for a write a removal called off. A write of the newest save handed over
// marks the list on disk when it succeeded.
std::optional<std::error_code> take_library_save_result(Library& library);

// Waits until the saver has nothing being written or waiting.
void wait_for_library_save(Library& library);

// Readies, off the UI thread, the storage the next save's snapshot of the rows is taken into: asked
// for when a save is armed, as a write gives that storage's pages back.
void make_room_for_list_saves(Library& library);

// Makes file-identity tokens on a detached thread for the rows that have none, are not missing and
// are not asked for already; the answer comes back as a MadeTokens message, which the poll applies
// to rows still at the same path and marks the list dirty. Nothing without a make hook.
void request_file_tokens(Library& library, MakeTokenHook make);

}  // namespace kestrune
