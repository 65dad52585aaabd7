#pragma once
// The dialog open over the window; the App holds at most one. The controller opens and closes it;
// the overlay only draws it.
//
// The alternatives are in the order of the overlay's `DialogKind`, so `index()` is its number.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/tag_plan.hpp"
#include "model/tag_run.hpp"
#include "views/dialogs.hpp"

namespace kestrune::app {

// The file-name tagging preview: what a run would do to each target file.
struct TagFilenamesDialog {
    std::vector<TagPlanRow> plan;  // in the order of the target files
    // Set after a run in which some renames failed, or a Rename refused while others were under way.
    std::optional<std::string> message;
    std::size_t target_count = 0;  // the files the command targets
    // The file work away from the UI thread that the dialog waits for: its plan being made, or its
    // renames being done. Meanwhile it shows so and renames nothing.
    enum class Work : std::uint8_t { none = 0, planning = 1, renaming = 2 };
    Work work = Work::none;
    std::uint64_t ticket = 0;  // the work's number
    // Beside `plan`, row for row: the file each reading was made of, checked again before a rename.
    std::vector<std::optional<FileStamp>> made_of{};
    bool operator==(const TagFilenamesDialog&) const = default;
};

struct RestartToUpdateDialog {
    bool operator==(const RestartToUpdateDialog&) const = default;
};
struct WhatsNewDialog {
    std::string version;
    std::vector<views::NoteLine> notes;  // the release notes as display lines
    bool operator==(const WhatsNewDialog&) const = default;
};
struct AboutDialog {
    bool operator==(const AboutDialog&) const = default;
};
struct TourDialog {
    std::uint8_t step = 0;  // 0 to 3
    bool operator==(const TourDialog&) const = default;
};
struct KeyboardShortcutsDialog {
    bool operator==(const KeyboardShortcutsDialog&) const = default;
};

using Dialog = std::variant<TagFilenamesDialog, RestartToUpdateDialog, WhatsNewDialog, AboutDialog,
                            TourDialog, KeyboardShortcutsDialog>;

}  // namespace kestrune::app
