#pragma once
// The file work of Tag Filenames, done away from the UI thread: planning (each target's new name
// and what the disk says of it) and the renames themselves, with the journal that lets the next
// start know of a run that was cut short. Every rename keeps the no-replace rule.
//
// Sections:
//   1. Planning
//   2. The run
//   3. The journal
//   4. Undo and redo of a run
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/cache.hpp"
#include "engine/written_tag.hpp"
#include "model/export_record.hpp"
#include "model/library.hpp"
#include "model/tag_plan.hpp"

namespace kestrune {

// ---- 1. Planning ----

// What planning needs of one analysed row, taken on the UI thread.
struct TagTarget {
    // The row's own bytes: a path object is made on the plan's thread, as making one splits it into
    // its steps, which for 200,000 rows held the key's step on the UI thread for a tenth of a second.
    RowPath path;
    // Only what the tagger reads, so that taking 200,000 of them costs the UI thread little.
    std::optional<MusicalKey> key;
    std::optional<double> bpm;   // as analysed
    TempoFactor tempo_factor{};  // the row's, which the tag applies to `bpm`
    // The size and time of the file its reading was made of, where known (its path is left empty).
    std::optional<FileStamp> made_of;
    WrittenTag written;  // what an earlier run wrote into the name, as the row recorded it
    bool operator==(const TagTarget&) const = default;
};

// The reasons a row gets beside `CantRename`.
inline constexpr const char* kTagChangedReason = "Changed since it was analysed. Skipped.";
inline constexpr const char* kTagGoneReason = "Not found. Skipped.";
inline constexpr const char* kTagLinkedReason = "A listed link points to this file. Skipped.";
inline constexpr const char* kTagTwiceReason = "Listed twice. Skipped.";
inline constexpr const char* kTagTooLongReason = "The new name would be too long. Skipped.";

// What a run would do to each target, in target order. Besides the tagger's proposal: a file that
// is gone, or whose size or modification time differ from the file its reading was made of, is not
// renamed; a link is renamed by its own name (never its target's), and a listed file that a listed
// link points at keeps its name, so the link never ends pointing at nothing; the same file listed
// twice is renamed once; a name longer than the folder allows is said so. A name counts as taken
// when anything is there (names compare exactly) or an earlier row takes it.
// `done`, when given, is told now and then how many targets' worth of the work is done.
std::vector<TagPlanRow> plan_tag_renames(std::span<const TagTarget> targets, const TagOptions& options,
                                         const std::function<void(std::size_t)>& done = {});

// The targets' `made_of`, in their order, taken out of them.
std::vector<std::optional<FileStamp>> take_made_of(std::vector<TagTarget>& targets);

// ---- 2. The run ----

// Which file a rename moved, and its size and modification time then: a later rename back is done
// only to this very file, never to another that came to have its name. Beside the inode number, the
// inode's birth: ext4 gives a deleted file's number to the next file made, so the number alone takes
// a new song written under the tagged name for the file renamed. The journal keeps them all.
struct RenamedFileId {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    // When the inode was made (statx's birth time), where the file system tells it.
    std::optional<std::int64_t> born_ns{};
    // The inode's generation number, asked only where no birth time is told and the file system
    // keeps one (a new inode under a reused number gets another).
    std::optional<std::uint32_t> generation{};
    bool operator==(const RenamedFileId&) const = default;
};

// The identity of what is at the path itself (a link is not followed); nothing when nothing is
// there or it cannot be read.
std::optional<RenamedFileId> renamed_file_id(const std::filesystem::path& path);

// Whether a file system keeps a file's inode number from one mount to the next, by its statfs
// type. FAT and exFAT make their inode numbers up anew at each mount.
bool file_system_keeps_identities(std::uint64_t fs_type);

// The same for the file system a folder is on; one that cannot be asked counts as keeping them.
bool folder_keeps_identities(const std::filesystem::path& folder);

// Asks whether a folder's file system keeps inode numbers; tests stand in for a FAT drive with it.
using IdentityProbe = bool (*)(const std::filesystem::path& folder);

// Whether the file found under a name is the one a rename moved.
enum class SameFile : std::uint8_t {
    yes,
    no,
    // Another inode number on a drive that makes them up at each mount, and another size or time:
    // the drive cannot tell.
    unknown,
};

// The file is the same inode: the same number and, where both looks tell it, the same birth time
// and generation. Its size and time may change (a tag editor writes into it in place), and so may
// its device number (a drive mounted again, a network share at each mount). On a drive
// that keeps no inode numbers (`in_folder`'s, asked only when the numbers differ), a file of the
// same size and modification time under the same name is taken for it: the nearest thing to its
// identity such a drive keeps.
SameFile same_renamed_file(const RenamedFileId& renamed, const RenamedFileId& found,
                           const std::filesystem::path& in_folder,
                           IdentityProbe probe = folder_keeps_identities);

// One rename a run did: the name before, the name after, and the file it moved. Beside them, in
// memory only (a journal does not keep them), the tag the new name holds and the one the row had
// recorded before: the row's record follows its name through undo and redo.
struct RenameEntry {
    std::filesystem::path before;
    std::filesystem::path after;
    RenamedFileId file{};
    WrittenTag tag{};
    WrittenTag tag_before{};
    bool operator==(const RenameEntry&) const = default;
};

struct TagRunRow {
    TagPlanRow row;
    std::optional<FileStamp> made_of;
    bool operator==(const TagRunRow&) const = default;
};

// A whole plan as the dialog shows it: every target's row, and beside them, row for row, the file
// each reading was made of (empty: not known). Never changed once made: the dialog and the run's
// thread share it, where a copy of 200,000 rows held the window for over half a second.
struct TagPlan {
    std::vector<TagPlanRow> rows;
    std::vector<std::optional<FileStamp>> made_of;
    bool operator==(const TagPlan&) const = default;
};

// A shared, unchangeable plan that reads as the list of its rows. Copies share the one plan.
class SharedTagPlan {
   public:
    using value_type = TagPlanRow;
    using const_iterator = const TagPlanRow*;
    using iterator = const_iterator;

    SharedTagPlan() = default;
    SharedTagPlan(std::vector<TagPlanRow> rows,  // NOLINT: a plan converts as its rows do
                  std::vector<std::optional<FileStamp>> made_of = {})
        : plan_(std::make_shared<const TagPlan>(TagPlan{std::move(rows), std::move(made_of)})) {}
    SharedTagPlan(std::initializer_list<TagPlanRow> rows) : SharedTagPlan(std::vector<TagPlanRow>(rows)) {}
    explicit SharedTagPlan(std::shared_ptr<const TagPlan> plan) : plan_(std::move(plan)) {}

    std::span<const TagPlanRow> rows() const {
        return plan_ ? std::span<const TagPlanRow>(plan_->rows) : std::span<const TagPlanRow>();
    }
    operator std::span<const TagPlanRow>() const { return rows(); }  // NOLINT
    std::span<const std::optional<FileStamp>> made_of() const {
        return plan_ ? std::span<const std::optional<FileStamp>>(plan_->made_of)
                     : std::span<const std::optional<FileStamp>>();
    }
    // The plan itself, for a thread to hold while it works by it; null while there is none.
    const std::shared_ptr<const TagPlan>& shared() const { return plan_; }
    std::shared_ptr<const TagPlan> release() { return std::move(plan_); }

    std::size_t size() const { return rows().size(); }
    bool empty() const { return size() == 0; }
    const TagPlanRow& operator[](std::size_t i) const { return rows()[i]; }
    const TagPlanRow& at(std::size_t i) const {
        return plan_ ? plan_->rows.at(i) : std::vector<TagPlanRow>().at(i);
    }
    const TagPlanRow& front() const { return rows().front(); }
    const TagPlanRow& back() const { return rows().back(); }
    const_iterator begin() const { return rows().data(); }
    const_iterator end() const { return rows().data() + size(); }

    friend bool operator==(const SharedTagPlan& a, const SharedTagPlan& b) {
        return a.plan_ == b.plan_ ||
               (std::ranges::equal(a.rows(), b.rows()) && std::ranges::equal(a.made_of(), b.made_of()));
    }
    friend bool operator==(const SharedTagPlan& a, const std::vector<TagPlanRow>& b) {
        return std::ranges::equal(a.rows(), b);
    }

   private:
    std::shared_ptr<const TagPlan> plan_;
};

// What came of a run: the renames done, in order, and every row as it now stands (a renamed row as
// `AlreadyTagged` under its new name, one that failed as `CantRename` or `NameTaken` with its
// reason), in plan order.
struct TagRunOutcome {
    std::vector<RenameEntry> renamed;
    std::vector<TagPlanRow> rows;
    std::size_t failed = 0;
    // Of a run by a whole plan: the renamed entries' new paths as a row holds them, entry for entry,
    // made on the run's thread so that the rows take them without making 200,000 of them; and when
    // some renames failed, the whole plan with every row as it now stands (`rows` is then empty).
    std::vector<RowPath> row_paths{};
    std::shared_ptr<const TagPlan> plan_after{};
    bool operator==(const TagRunOutcome&) const = default;
};

// Where the readings cache lives and under which tempo range its entries are named; a renamed
// file's entry follows it.
struct TagCache {
    std::optional<std::filesystem::path> folder;
    TempoRange tempo_range{60.0, 200.0};
    bool operator==(const TagCache&) const = default;
};

// Renames every `Rename` row, in order, never over anything: each file's stamp is checked against
// the file its reading was made of right before its rename. With a journal path, the planned renames
// are written there before the first, after the renames an earlier journal there still holds that
// are done (`done_tag_renames`). The journal stays after the last: the window lets it go once the
// saved list records the renamed rows. A run that could not do every rename keeps only those done.
TagRunOutcome run_tag_plan(std::vector<TagRunRow> plan, const TagCache& cache,
                           const std::optional<std::filesystem::path>& journal);

// The same by a whole plan, on the thread that holds it: its `Rename` rows are picked here, and the
// outcome carries `row_paths`, and `plan_after` when some failed, in place of `rows`.
TagRunOutcome run_tag_plan(const std::shared_ptr<const TagPlan>& plan, const TagCache& cache,
                           const std::optional<std::filesystem::path>& journal);

// The sentence for a rename that failed with this error.
std::string tag_rename_failure_reason(std::error_code error);

// ---- 3. The journal ----

// The journal's name in the data folder, and that of an undo's or redo's: each is written before
// its first rename, so a crash or a kill leaves it behind. An undo's or redo's is removed after its
// last rename; a run's stays until the saved list records the rows it renamed.
inline constexpr const char* kTagJournalName = "tag-renames.journal";
inline constexpr const char* kTagUndoJournalName = "tag-renames-undo.journal";

// What a journal's renames were for: a tagging run, or the undo or redo of one.
enum class TagRenameWay : std::uint8_t { run, undo, redo };

// Writes the journal of the plan's `Rename` rows, atomically and flushed to disk, before any of them
// is done; each with the identity of the file under its present name. `earlier` renames go first.
std::error_code write_tag_journal(const std::filesystem::path& journal, std::span<const TagRunRow> plan,
                                  std::span<const RenameEntry> earlier = {});

// Writes the journal of an undo or redo of the renames (the record's entries as they are).
std::error_code write_tag_journal(const std::filesystem::path& journal, TagRenameWay way,
                                  std::span<const RenameEntry> renames);

// A journal as read: its way and its entries. An entry that would move a file from one folder to
// another, or that names no file, is left out and counted.
struct TagJournal {
    TagRenameWay way = TagRenameWay::run;
    std::vector<RenameEntry> renames;
    std::size_t unfit = 0;
    bool operator==(const TagJournal&) const = default;
};

// What reading a journal found: none there, the journal, or why it could not be read. The file is
// outside input: only a regular file of bounded size is read, never through a link, and a FIFO or a
// device is opened without waiting and never read. The entries' files may be anywhere: the start
// reads and checks journals on a thread of its own (tag_journal_check.hpp).
struct TagJournalRead {
    enum class Kind : std::uint8_t { none, read, broken } kind = Kind::none;
    TagJournal journal;
    std::string problem;  // with `broken`: a sentence fragment, "it is not a regular file"
};
TagJournalRead read_tag_journal(const std::filesystem::path& journal);

// Where a journal's file is now, against its entry.
enum class TagRenameState : std::uint8_t {
    before,  // the very file is under its former name, and the new name is free
    after,   // the very file is under its new name, and the former name is free
    other,   // anything else: gone, another file in its place, or both names taken
};
TagRenameState tag_rename_state(const RenameEntry& rename, IdentityProbe probe = folder_keeps_identities);

// A run journal holds the renames of every run whose rows the saved list did not record yet, so a
// later run may have renamed a file on from the name an earlier one gave it. Such an earlier entry,
// found under neither of its names (`other`), is joined to the later entry that took its file from
// its new name, once that one is done: one entry from the first name to the last, with the later
// one's tag and the earlier one's record before (a file back under its first name leaves none).
// `states` is entry for entry, and stays so.
void join_renames_on(std::vector<RenameEntry>& renames, std::vector<TagRenameState>& states);

// The renames of the run journal at `journal` that are done (or whose folder cannot be looked at
// now), in order; none when there is no run journal there.
std::vector<RenameEntry> done_tag_renames(const std::filesystem::path& journal,
                                          IdentityProbe probe = folder_keeps_identities);

// Puts renames a look took from a journal before those of the run journal at `journal` (alone where
// there is none), so that it keeps them until the saved list records their rows. Never at the same
// time as a run writes that journal.
std::error_code keep_in_run_journal(const std::filesystem::path& journal,
                                    std::span<const RenameEntry> renames);

// ---- 4. Undo and redo of a run ----

// What came of an undo or redo: the renames done (from, to in the way they were done, in order),
// and the entries skipped, by why.
struct TagRenamesBack {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
    // For each move, in order: the tag its new name holds (the entry's `tag_before` for an undo,
    // its `tag` for a redo), which the row records.
    std::vector<WrittenTag> tags;
    std::size_t changed = 0;  // the file under the name is not the one the run renamed, or is gone
    std::size_t unkept = 0;   // its drive keeps no file identities, and the file under the name differs
    std::size_t taken = 0;    // the name to move it to holds something
    std::size_t failed = 0;   // the system refused the rename
    // Its folder is not there now (not found, or a share that does not answer): nothing was done
    // to it, and the step is still to be done.
    std::size_t away = 0;
    TagRenameWay way = TagRenameWay::undo;
    std::size_t entries = 0;  // the step's entries, done or not

    bool operator==(const TagRenamesBack&) const = default;
};

// Undoes (last entry first) or redoes (first entry first) the renames: an entry is moved only when
// the file under its name is the very file the run renamed (`same_renamed_file`; looked at again
// right before and right after the move, and a file swapped in meanwhile is moved back) and the
// other name is free. An entry already as wanted is passed over quietly, and one whose folder is not
// there now (or cannot be looked at) is counted `away` and left as it is. The readings-cache entries
// follow their files. With a journal path, the journal is written before the first rename and
// removed after the last.
TagRenamesBack move_tag_renames(std::span<const RenameEntry> renames, TagRenameWay way, const TagCache& cache,
                                const std::optional<std::filesystem::path>& journal,
                                IdentityProbe probe = folder_keeps_identities);

}  // namespace kestrune
