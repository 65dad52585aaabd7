#pragma once
// What the renaming journals that a cut-short run, undo or redo left in the data folder say now,
// worked out away from the UI thread: each entry is looked at on disk (its folder may be on a share
// that stopped answering, which only this thread then waits for). A journal that cannot be read is
// moved aside by its name; one whose files are on a folder that is not there now is kept, under a
// name of its own that no run writes, until that folder is back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "model/tag_run.hpp"

namespace kestrune {

// Where the entries of a journal whose folder is away are kept until it is back: runs, undos and
// redos write only the two journal names of tag_run.hpp, never these.
inline constexpr const char* kTagHeldJournalName = "tag-renames-held.journal";
inline constexpr const char* kTagUndoHeldJournalName = "tag-renames-undo-held.journal";

// One entry whose very file is under one of its two names.
struct TagJournalEntry {
    RenameEntry rename;
    TagRenameState state = TagRenameState::before;  // `before` or `after`
    bool operator==(const TagJournalEntry&) const = default;
};

// What became of a journal that could not be read.
enum class TagJournalAside : std::uint8_t {
    moved,   // renamed to `kept`
    copied,  // copied to `kept` (it could not be renamed), then removed from its name
    left,    // neither: it is where it was, `aside_error` says why
};

// One journal as found.
struct TagJournalFinding {
    std::filesystem::path file;  // the journal read
    TagRenameWay way = TagRenameWay::run;
    bool broken = false;
    // With `broken`: why it could not be read (a sentence, "It is not a regular file"), and what was
    // done with it.
    std::string problem;
    TagJournalAside aside = TagJournalAside::left;
    std::filesystem::path kept;
    std::string aside_error;
    // Otherwise: the entries whose file is under one of their names, in journal order; those that
    // match neither (or name no file of one folder); and those whose folder is not there now, which
    // are kept for later.
    std::vector<TagJournalEntry> matched;
    std::size_t other = 0;
    std::size_t away = 0;
    bool operator==(const TagJournalFinding&) const = default;
};

struct TagJournalsFound {
    std::vector<TagJournalFinding> findings;  // the run's journal first, then the undo's
    std::size_t away = 0;                     // entries kept because their folder is not there now
    bool operator==(const TagJournalsFound&) const = default;
};

// Looks at the journals in the data folder. At a start (`at_start`), the journals runs and undos
// write are taken too: each is first moved to its held name (merged into a held journal already
// there), so that no run of this window can write over it; only a start may do this, as no run is
// under way then. Later calls look only at the held journals. A journal whose entries are all
// settled is removed; one with entries away keeps just those. The renames a run did that are found
// done go to the run journal (`keep_in_run_journal`), which the window keeps until the saved list
// records their rows, so that a crash or a close before then finds them again.
TagJournalsFound check_tag_journals(const std::filesystem::path& data_folder, bool at_start);

}  // namespace kestrune
