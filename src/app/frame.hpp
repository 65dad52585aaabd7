#pragma once
// The frame: once per paint the window layer (and the snapshot mode, for each frame it renders)
// hands the App the window's size and the time and gets back the whole window as one draw list.
//
// Sections:
//   1. What the window layer passes and gets back
//   2. The frame driver
//   3. The main frame
//   4. The update channel's name, cached in the App
//
// The frame driver does the App's time-driven housekeeping (the first-run tour, the debounced write
// of the saved list, the expiry of the notice), builds the frame context from the App, has the main
// frame record every view into it, resolves the tooltip, the hover and the cursor against the
// regions just recorded and keeps those regions in the App for the event handler. UI thread only;
// never re-entered.
#include <string>
#include <vector>

#include "app/app.hpp"
#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::app {

// ---- 1. What the window layer passes and gets back ----

struct WindowMetrics {
    float width = 0;   // client size, DIPs
    float height = 0;  // DIPs
    bool maximised = false;
    bool draws_caption_buttons = true;  // the frame draws the minimise, maximise and close buttons
};

struct FrameOutput {
    ui::DrawList draw_list;
    std::vector<ui::CaptionRegion> caption_regions;  // a copy stays in the App for the hit test
    bool animating = false;                      // another frame must follow at once
    ui::CursorShape cursor = ui::CursorShape::Arrow;
    // Where typed text goes, DIPs: the caret of the focused field, or of the search field that
    // typing would start; none when typing reaches nothing (a dialog, the settings page, an empty
    // list with no field focused), so the window can stop its text input there.
    std::optional<ui::RectF> text_input;
};

// ---- 2. The frame driver ----

// One frame at UI time `now`, in this order: the window facts and the time stored in the App, the
// first-run tour opened when it is due, the saved list written when its save fell due, a notice
// dropped 0.6 s after its expiry, the main frame recorded, the tooltip drawn over everything, the
// animation store settled, the regions moved into the App, the hover and the cursor resolved.
FrameOutput run_frame(App& app, const WindowMetrics& metrics, double now);

// ---- 3. The main frame ----

inline constexpr float kTopBarHeight = 52;

// Records the whole window into `ui`: the background, the settings page or the sidebar with the
// view area, the top bar and the title-bar drag area, the drop overlay, the floating panels, the
// notice and, last, the open dialog. Reads the App; besides `ui` it changes only the stores the
// frame context borrows from it (animations, scroll states) and the visible-rows memos.
void build_main_frame(App& app, ui::Ui& ui);

// Records the dialogs a key or a click opens (the keyboard shortcuts, the tagging preview, about, the
// tour's pages) into a frame context of its own and drops what they recorded: the texts they
// measure are then measured already when one opens. Measuring them the first time (their fonts
// loaded, their lines shaped) would hold up the opening's first frame by milliseconds. Once per
// App: a window calls it when it has shown a frame and has nothing to animate.
void measure_dialogs_ahead(App& app, const WindowMetrics& metrics);

// The first frame's dialog overlay of each dialog whose panel holds nothing of the files (the tour's
// first page, the keyboard shortcuts, about), recorded as its opening would record it now: the
// window has their panels drawn ahead while it is at rest, so that no opening spends its first
// frames drawing one. None while a dialog is open.
std::vector<ui::DrawList> dialog_panels_ahead(App& app, const WindowMetrics& metrics);

// A key for what those panels show beyond the window's size and scale (the palette, the focus, the
// version and channel texts): panels drawn ahead for another key are drawn again.
std::uint64_t dialog_panels_key(App& app);

// The sidebar's width the frame animates towards: the setting clamped to 200..380 while the file
// list shows (settings closed, rows present, the one-file view, the list not hidden), else 0.
float sidebar_target_width(const App& app);

// The heights of the one-file page's sections for the selected row, and the page's total height.
struct OneFilePageHeights {
    float header = 0, player_card = 0, readings = 0, report = 0;
    bool readings_shown = false;  // failed and missing files show only the header and the card
    float total = 0;
};
OneFilePageHeights one_file_page_heights(App& app, ui::TextMeasure& measure, const LibraryFile& row,
                                         float width);

// ---- 4. The update channel ----

// The channel's name ("beta" without a usable file), read from the App's channel file the first
// time it is asked for and kept.
const std::string& update_channel_name(App& app);

// Reads the channel file again: for whoever changes the channel or applies the update options.
void refresh_update_channel(App& app);

}  // namespace kestrune::app
