#pragma once
// One row of a file-name tagging plan: what the planner decided for one target file. The planner
// and the renaming belong to the controller; the Tag Filenames dialog shows the rows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "engine/written_tag.hpp"

namespace kestrune {

enum class TagPlanStatus : std::uint8_t {
    Rename = 0,         // the file gets the new name
    AlreadyTagged = 1,  // the new name equals the current one
    NameTaken = 2,      // the new name is taken by a file or by another row
    NothingToAdd = 3,   // the tagger adds nothing to this name
    CantRename = 4,     // the file cannot or must not be renamed; `reason` says why
};

struct TagPlanRow {
    std::filesystem::path current;
    std::filesystem::path renamed;  // equal to `current` when nothing is added
    TagPlanStatus status = TagPlanStatus::NothingToAdd;
    std::string reason{};  // with `CantRename`: what the user is told, a sentence
    WrittenTag tag{};      // with `Rename`: the tag the new name holds, for the row to record
    bool operator==(const TagPlanRow&) const = default;
};

// What the dialog says of a whole plan: its button counts the renames, its note tells of taken
// names. Counted once per plan, never per frame: a plan of 200,000 rows is 20 MB to walk.
struct TagPlanCounts {
    std::size_t renames = 0;  // rows with `Rename`
    std::size_t taken = 0;    // rows with `NameTaken`
    bool operator==(const TagPlanCounts&) const = default;
};

inline TagPlanCounts count_tag_plan(std::span<const TagPlanRow> plan) {
    TagPlanCounts counts;
    for (const TagPlanRow& row : plan) {
        counts.renames += row.status == TagPlanStatus::Rename ? 1 : 0;
        counts.taken += row.status == TagPlanStatus::NameTaken ? 1 : 0;
    }
    return counts;
}

}  // namespace kestrune
