#pragma once
// One step of undo or redo: rows taken out of the file list, or a tagging run's renames.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "model/library.hpp"
#include "model/tag_run.hpp"

namespace kestrune::app {

// A row as it was before its removal, with its place in the list then (counted over all rows).
struct RemovedRow {
    std::uint64_t index = 0;
    LibraryFile row;
};

struct RemovedRows {
    std::vector<RemovedRow> rows;                 // in their former list order
    IdSet selection;  // the selection just before the removal
    std::string_view label;                       // "Remove from List" or "Clear List"
};

// A tagging run's renames, each with the file it moved: their undo and redo move those very files.
struct RenamedFiles {
    std::vector<RenameEntry> renames;  // in the order the files were renamed
    // A run's step taken from its journal: its number, by which the records still owed to its rows
    // find it wherever undo and redo have moved it (journal_recovery.hpp); 0 for any other step.
    std::uint64_t recovered = 0;
};

using UndoRecord = std::variant<RemovedRows, RenamedFiles>;

}  // namespace kestrune::app
