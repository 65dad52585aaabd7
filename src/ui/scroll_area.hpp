#pragma once
// Scroll areas: a clipped viewport whose content is drawn shifted up by an offset, and the thin
// overlay scroll bar drawn over it. The App keeps one `ScrollState` per area id; the controller
// moves its target offset on wheel, key and thumb-drag input, and these functions ease the drawn
// offset toward it, clip the content, record where wheel input is accepted and draw the bar.
//
// Per frame, for one area:
//   const float off = scroll_area(ui, area, rect, content_height);  // opens a clip
//   ... draw the content at y - off, record its hit regions inside the clip ...
//   draw_scroll_bar(ui, area, rect);                                 // closes it, draws the bar
#include <cstdint>

#include "ui/frame_context.hpp"

namespace kestrune::ui {

// The program's scroll areas by id.
enum class ScrollArea : std::uint8_t {
    SidebarList = 0,
    MainPane = 1,
    TableArea = 2,
    SettingsPage = 3,
    TagPreview = 4,  // rows of 44 DIPs
    ReleaseNotes = 5,
    ShortcutsDialog = 6,
};

inline constexpr float kScrollEase_s = 0.22f;
inline constexpr double kScrollBarLinger_s = 1.2;  // the bar shows this long after a scroll input

// The largest offset: content height less viewport height, never below 0 (nor NaN).
float max_scroll_offset(const ScrollState& state);

// What every scroll input (wheel, keys, thumb drag) does to a state: the offset becomes `offset`
// clamped to [0, max_scroll_offset] by the stored heights, and `last_scrolled` becomes `now`.
void apply_scroll_input(ScrollState& state, float offset, double now);

// Stores the heights (creating the area's state zeroed on first use), re-clamps the target offset,
// records the rect as a `ScrollRegion` and opens a clip on it. Returns the offset to draw with this
// frame: the target eased over 0.22 s, kept within [0, max offset]. An area drawn for the first time
// starts at its target without motion.
float scroll_area(Ui& ui, std::uint8_t area, const RectF& viewport, float content_height);

// Closes the clip `scroll_area` opened for the same area and rect, then, when the content is more
// than 0.5 DIP taller than the viewport, draws the track and thumb and records the thumb's hit
// region (12 DIPs wide, also while the bar is faded out). Asks for a frame 1.25 s after the last
// scroll input, when the bar starts to fade.
void draw_scroll_bar(Ui& ui, std::uint8_t area, const RectF& viewport);

}  // namespace kestrune::ui
