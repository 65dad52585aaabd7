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
    // In the order of the target files, each with the file its reading was made of (checked again
    // before a rename). Shared, never changed: a run's thread renames by it as it is shown.
    SharedTagPlan plan;
    // Set after a run in which some renames failed, or a Rename refused while others were under way.
    std::optional<std::string> message;
    std::size_t target_count = 0;  // the files the command targets
    // The file work away from the UI thread that the dialog waits for: its plan being made, or its
    // renames being done. Meanwhile it shows so and renames nothing.
    enum class Work : std::uint8_t { none = 0, planning = 1, renaming = 2 };
    Work work = Work::none;
    std::uint64_t ticket = 0;  // the work's number
    // What the button and the note say of `plan`, counted when it was made or changed; none: not
    // counted (the plan is counted where it is read).
    std::optional<TagPlanCounts> counts{};
    // The list's marks when the targets were taken: a path changed in place, or rows moved or
    // removed, since then make a plan over those targets one over stale names, dropped and made
    // again.
    std::uint64_t paths_version = 0;
    std::uint64_t rows_moved = 0;
    // While planning, the targets still being taken from the rows, a slice at each frame: taking
    // 200,000 at once held the window for a tenth of a second, and far longer on a busy machine.
    struct Gathering {
        std::vector<TagTarget> targets;
        std::size_t next = 0;            // the next row to look at
        std::size_t end = 0;             // the rows listed when the taking began; rows added later wait
        bool selected_only = false;      // two or more listed rows are selected: those alone
        std::size_t selection_size = 0;  // the selection's size then: a new selection starts again
        bool operator==(const Gathering&) const = default;
    };
    std::optional<Gathering> gathering{};
    // `target_count` is not yet known (the targets are being taken): the sentence that counts them
    // waits.
    bool counting = false;
    // How far the plan got (0 to 1) once it takes longer than a second.
    std::optional<float> progress{};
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
