#pragma once
// The dialog open over the window; the App holds at most one. The controller opens and closes it;
// the overlay only draws it.
//
// The file-name tagging dialog is added with the tagging plan it shows.
#include <cstdint>
#include <string>
#include <variant>

namespace kestrune::ui {

struct RestartToUpdateDialog {
    bool operator==(const RestartToUpdateDialog&) const = default;
};
struct WhatsNewDialog {
    std::string version;
    std::string notes;  // HTML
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

using Dialog =
    std::variant<RestartToUpdateDialog, WhatsNewDialog, AboutDialog, TourDialog, KeyboardShortcutsDialog>;

}  // namespace kestrune::ui
