#pragma once
// The toolkit's pieces of the main frame: the two panels at the foot of the file list (a pending
// update, the running analysis batch) with the edge they share, the status line under each
// file-list row, the top bar's icon button and the text of the update-channel badge.
//
// They read a few values of the application state, passed in, and record draw commands and hit
// regions; the controller resolves the clicks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/analysis_queue.hpp"
#include "model/folder_scan.hpp"
#include "model/library.hpp"
#include "model/settings.hpp"
#include "ui/frame_context.hpp"
#include "ui/icons.hpp"

namespace kestrune::views {

// What the update banner shows of the App's update information.
struct UpdateBanner {
    enum class Stage : std::uint8_t { None, Downloading, Ready, Installing };
    Stage stage = Stage::None;
    std::string_view version;
    std::optional<float> progress;   // Downloading: 0 to 1, none while the size is unknown
    bool has_release_notes = false;  // Ready: the "What’s new" link opens them
};

// The update panel by stage: a download with its percentage and bar (a sweeping bar while the size
// is unknown), a verified update with its Restart button, or the restart under way.
void draw_update_banner(const UpdateBanner& update, ui::Ui& ui, const ui::RectF& rect);

// The analysis panel: "Analysing", "{finished} of {files}" and the batch's size-weighted bar.
void draw_analysis_progress(const BatchProgress& progress, ui::Ui& ui, const ui::RectF& rect);

// The scan panel while folders are looked through: "Looking for audio files", "{found} found" and a
// sweeping bar; once every walk is over and listed rows are looked at again, "Checking listed
// files", "{checked} of {to_check}" and its bar.
void draw_scan_progress(const ScanFigures& scan, ui::Ui& ui, const ui::RectF& rect);

// The tinted background and surface edge both panels share.
void panel_edge(ui::Ui& ui, const ui::RectF& rect);

// The second line of a file-list row: its state, the failure, or the key and tempo of a reading
// ("A minor · 120.00 BPM"); the key is left out when the notation is Camelot only.
std::string row_status_text(const LibraryFile& row, KeyNotation notation);

// The short name of why a file gave no reading: "Not an audio file", "Damaged", ...
std::string_view failure_title(FailureKind kind);

// An icon button of the top bar in the hover-fill look, shrinking a little while pressed. A disabled
// one draws its icon faint and records an inert region without tooltip, so it still hides what lies
// beneath it from hover. An empty tooltip records none.
void toolbar_icon_button(ui::Ui& ui, const ui::RectF& rect, const ui::WidgetId& id, ui::Icon icon, bool enabled,
                         std::string_view tooltip);

// The badge beside the version for a non-default update channel: "BETA" for "beta", none for
// "stable", "release" and "production" (exact, case-sensitive), any other name upper-cased.
std::optional<std::string> channel_badge_text(std::string_view channel);

}  // namespace kestrune::views
