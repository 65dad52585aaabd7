#pragma once
// The frame context: one `Ui` per frame, handed to every view and widget as its first argument.
// Widgets never report clicks: while they draw they record rectangles (hit, caption and scroll
// regions) that the controller and the window layer resolve against later pointer input.
//
// Sections:
//   1. Rectangles, cursor shapes and the three region records
//   2. The `Ui` record
//   3. Recording: hit regions and the clip stack
//   4. Hover, press and asking for frames (what widgets read and set)
//   5. Resolving against the regions after a frame (what the frame driver does)
//   6. Text helper
//
// Regions recorded later lie on top: every consumer walks a region list from its end and takes the
// first rectangle that contains the point, left and top edges inclusive, right and bottom
// exclusive. A region is clipped when it is recorded, so content scrolled out of a clipped area can
// be neither hovered nor clicked. All coordinates are DIPs; times are UI seconds.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/animation.hpp"
#include "ui/draw_list.hpp"
#include "ui/palette.hpp"
#include "ui/text_measure.hpp"
#include "ui/widget_id.hpp"

namespace kestrune::ui {

// ---- 1. Rectangles, cursor shapes and regions ------------------------------------------------

struct RectF {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const RectF&) const = default;
    bool contains(float px, float py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// The overlap of two rectangles: left and top the larger, right and bottom the smaller, width and
// height never below 0.
RectF intersect_rects(const RectF& a, const RectF& b);

enum class CursorShape : std::uint8_t { Arrow = 0, Hand = 1, IBeam = 2, ResizeHorizontal = 3 };

struct HitRegion {
    std::optional<std::string> tooltip;
    WidgetId id;
    RectF rect;  // already intersected with the clip in force when it was recorded
    CursorShape cursor = CursorShape::Arrow;
};

// Part of the custom window frame; only the main frame records them.
enum class CaptionKind : std::uint8_t { DragArea = 0, Minimise = 1, Maximise = 2, Close = 3 };
struct CaptionRegion {
    RectF rect;
    CaptionKind kind = CaptionKind::DragArea;
};

// A scrollable area for wheel input; the wheel goes to the last-recorded region under the pointer.
struct ScrollRegion {
    RectF rect;
    std::uint8_t area = 0;
};

// Retained state of one scroll area, kept in the App between frames. A state looked up and missing
// starts with all four fields 0.
struct ScrollState {
    double last_scrolled = 0;  // UI seconds
    float offset = 0;          // the target; the drawn offset eases toward it
    float content_height = 0;
    float viewport_height = 0;
};
using ScrollStates = std::map<std::uint8_t, ScrollState>;

struct PointerState {
    bool inside = false;  // the pointer lies over the window's client area
    float x = 0, y = 0;
};

inline constexpr std::uint8_t kNoFocusedField = 3;

// ---- 2. The frame context --------------------------------------------------------------------

// Lives for one frame. It owns its lists (they start empty) and borrows the measurer, the
// animation store and the scroll map from the App. `hovered` and `pressed` are inputs: only the
// controller changes them, between frames.
struct Ui {
    std::optional<double> wake_at;  // earliest time some widget wants another frame
    DrawList draw_list;
    std::vector<HitRegion> hit_regions;
    std::vector<CaptionRegion> caption_regions;
    std::vector<ScrollRegion> scroll_regions;
    std::vector<RectF> clip_stack;  // each entry already intersected with the one below it
    WidgetId hovered;               // resolved after the previous frame
    std::optional<WidgetId> pressed;
    TextMeasure* text_measure = nullptr;
    AnimationStore* animations = nullptr;
    ScrollStates* scroll_states = nullptr;
    double now = 0;
    PointerState pointer;
    Palette palette;
    bool window_focused = false;
    bool needs_frame = false;    // a widget asked for another frame at once
    bool toolbar_style = false;  // set by the main frame while it draws its top bar
    std::uint8_t focused_field = kNoFocusedField;
    // Set by the text field that typing reaches (the focused one, or the search field when none
    // is focused): its caret, where an input method places its window.
    std::uint8_t typing_field = kNoFocusedField;
    std::optional<RectF> typing_caret;
};

// ---- 3. Recording ----------------------------------------------------------------------------

// Appends a region for rect clipped to the top of the clip stack; a region left with no width or
// height (or a NaN one) is dropped together with its tooltip.
void add_hit_region(Ui& ui, const RectF& rect, const WidgetId& id, CursorShape cursor,
                    std::optional<std::string> tooltip = std::nullopt);

// Pushes rect intersected with the current clip, and appends a PushLayer whose clip is rect itself
// with the given corner radius (the renderer intersects nested clips on its own).
void push_clip(Ui& ui, const RectF& rect, float radius);

// Drops the top clip when there is one; always appends a PopLayer.
void pop_clip(Ui& ui);

// ---- 4. Hover, press and frames --------------------------------------------------------------

inline bool is_hovered(const Ui& ui, const WidgetId& id) { return widget_id_eq(ui.hovered, id); }

// Pressed only while also hovered: a press dragged off its widget loses its pressed look until
// the pointer returns.
inline bool is_pressed(const Ui& ui, const WidgetId& id) {
    return ui.pressed && widget_id_eq(*ui.pressed, id) && is_hovered(ui, id);
}

// Hovered, or pressed wherever the pointer is: the scroll bar's thumb stays wide while dragged.
inline bool is_engaged(const Ui& ui, const WidgetId& id) {
    return is_hovered(ui, id) || (ui.pressed && widget_id_eq(*ui.pressed, id));
}

// For a widget that will change look at a known later time: keeps the earliest such time.
void request_wake(Ui& ui, double at);

// The staggered entrance of element `index` and the fade-in of list row `row_index` (see
// animation.hpp), recorded into this frame: they use its store, draw list and `needs_frame`.
float entrance_anim(Ui& ui, std::uint64_t index);
bool fade_in_row(Ui& ui, float progress, std::size_t row_index);

// ---- 5. Resolving after a frame --------------------------------------------------------------

inline constexpr double kTooltipDelay_s = 0.6;
inline constexpr double kTooltipFade_s = 0.12;

// The topmost region containing the point (the last recorded one), or null.
const HitRegion* topmost_region_at(std::span<const HitRegion> regions, float x, float y);

// The id under the pointer after a frame. With the pointer inside the window it is the topmost
// region's id, or the none id over no region; when that differs from `hovered`, `hovered` takes it
// and `hover_since` becomes `now` (the tooltip delay starts again). With the pointer outside,
// nothing changes. Returns whether the hovered id changed.
bool resolve_hover(WidgetId& hovered, double& hover_since, std::span<const HitRegion> regions,
                   const PointerState& pointer, double now);

// The click a release completes: the pointer is inside the window, something was pressed, and the
// topmost region under the pointer carries an id equal to the pressed one (a press on one file's
// row released on another's is no click). The caller clears the pressed id either way.
std::optional<WidgetId> completed_click(const std::optional<WidgetId>& pressed,
                                        std::span<const HitRegion> regions, const PointerState& pointer);

// The cursor of the topmost region under the pointer; Arrow outside the window or over no region.
// (A drag in progress overrides it; that is the controller's.)
CursorShape region_cursor_at(std::span<const HitRegion> regions, const PointerState& pointer);

struct TooltipToDraw {
    std::string_view text;  // borrowed from the frame's region
    float opacity = 0;      // below 1 while fading in: the caller asks for another frame
};

// The tooltip of a frame whose regions are recorded: the topmost region under the pointer has one,
// its id is the hovered one, nothing is pressed, no drag runs, the pointer is inside the window,
// and the hovered id has not changed for 0.6 s. It then fades in over 0.12 s.
std::optional<TooltipToDraw> tooltip_to_draw(const Ui& ui, bool drag_in_progress, double hover_since);

// ---- 6. Text helper --------------------------------------------------------------------------

// The first n characters (Unicode scalar values) of a UTF-8 text; the whole text when it has fewer.
std::string char_prefix(std::string_view text, std::size_t n);

}  // namespace kestrune::ui
