#pragma once
// The file work of Tag Filenames, done away from the UI thread: planning (each target's new name
// and what the disk says of it) and the renames themselves, with the journal that lets the next
// start know of a run that was cut short. Every rename keeps the no-replace rule.
//
// Sections:
//   1. Planning
//   2. The run
//   3. The journal
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/cache.hpp"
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
    std::optional<double> bpm;  // as analysed
    TempoFactor tempo_factor{};  // the row's, which the tag applies to `bpm`
    // The size and time of the file its reading was made of, where known (its path is left empty).
    std::optional<FileStamp> made_of;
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
std::vector<TagPlanRow> plan_tag_renames(std::span<const TagTarget> targets, const TagOptions& options);

// The targets' `made_of`, in their order, taken out of them.
std::vector<std::optional<FileStamp>> take_made_of(std::vector<TagTarget>& targets);

// ---- 2. The run ----

struct TagRunRow {
    TagPlanRow row;
    std::optional<FileStamp> made_of;
    bool operator==(const TagRunRow&) const = default;
};

// What came of a run: the renames done, in order, and every row as it now stands (a renamed row as
// `AlreadyTagged` under its new name, one that failed as `CantRename` or `NameTaken` with its
// reason), in plan order.
struct TagRunOutcome {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renamed;
    std::vector<TagPlanRow> rows;
    std::size_t failed = 0;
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
// are written there before the first and the journal is removed after the last.
TagRunOutcome run_tag_plan(std::vector<TagRunRow> plan, const TagCache& cache,
                           const std::optional<std::filesystem::path>& journal);

// The sentence for a rename that failed with this error.
std::string tag_rename_failure_reason(std::error_code error);

// ---- 3. The journal ----

// The journal's name in the data folder.
inline constexpr const char* kTagJournalName = "tag-renames.journal";

// Writes the journal of the plan's `Rename` rows, atomically and flushed to disk, before any of them
// is done.
std::error_code write_tag_journal(const std::filesystem::path& journal, std::span<const TagRunRow> plan);

// The renames a journal left behind names as done: those whose new name holds a file and whose old
// name is free, in their order. Nothing when there is no journal.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> read_tag_journal(
    const std::filesystem::path& journal);

}  // namespace kestrune
