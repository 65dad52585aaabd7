#pragma once
// The toolkit's passive pieces: the edge and the surfaces views lay themselves out on (surface edge,
// card, popover panel), small labels (badge, caption), the tooltip, the indicators of work and
// status (loading pulse, progress bar, spinner, status marks) and the tilted file cards of the drop
// well and the tour. None records a hit region.
//
// Colours are palette slots of the frame. Nothing is drawn for a colour whose alpha is 0.001 or
// less, nor for a rectangle without width or height. Shadows are knockout Shadow commands with no
// spread. Only the pulse and the spinner depend on the frame time; both keep frames coming.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"
#include "ui/icons.hpp"
#include "ui/palette.hpp"

namespace kestrune::ui {

// The rectangle's 1-DIP border, a dark hairline ring in the dark palette, and white highlights
// along the top and bottom edges, all scaled by `strength` (0 draws none of them, though the four
// highlight bands still push and pop their clip layers).
void draw_surface_edge(Ui& ui, const RectF& rect, float radius, float strength);

// A raised card: a soft shadow in the light palette only, the card fill and a full surface edge.
void draw_card(Ui& ui, const RectF& rect, float radius);

// The panel of popovers and dialogs: a wide and a tight shadow, the popover fill and its outline.
void draw_popover_panel(Ui& ui, const RectF& rect, float radius);

struct BadgeSize {
    float w = 0, h = 0;
    bool operator==(const BadgeSize&) const = default;
};

// The colours of a badge: its fill, its code's ink and its caption's ink. A tinted badge is inked in
// the ramp's deepest blue (light) or its palest (dark) on a faint tint of that ink, a solid one in
// white on the deep accent blue, so that its small text reads at 4.5:1 on every row it sits on,
// selected and hovered ones included.
struct BadgeColours {
    Rgba fill, code, caption;
};
BadgeColours badge_colours(const Palette& palette, bool solid);

// A pill whose left edge is x and vertical centre y: a code in tabular figures and an optional
// fainter caption after it; `solid` fills it with the accent. Returns its size.
BadgeSize draw_badge(Ui& ui, float x, float y, std::string_view code, std::optional<std::string_view> caption,
                     bool solid);

// A small secondary label, left-aligned and vertically centred in rect.
void draw_caption(Ui& ui, const RectF& rect, std::string_view text);

// The hover tooltip: a wrapped text in a shadowed box below and right of the pointer, flipped above
// it and pulled left to stay 6 DIPs inside the window, faded as a whole by `opacity`.
void draw_tooltip(Ui& ui, std::string_view text, float pointer_x, float pointer_y, float window_w,
                  float window_h, float opacity);

// A placeholder block while a reading loads: breathes between alpha 0.05 and 0.10 every 1.8 s and
// asks for frames; with reduced motion it rests at 0.07 and asks for none.
void draw_loading_pulse(Ui& ui, const RectF& rect, float radius);

// A 4-DIP bar centred vertically in rect: the track, and the fill for `fraction` (clamped to 0..1,
// a NaN counting as 0) that never shrinks below a 4-DIP dot.
void draw_progress_bar(Ui& ui, const RectF& rect, float fraction);

// An arc that turns, growing and shrinking between 25 and 265 degrees every 2 s. Always asks for
// another frame, reduced motion or not.
void draw_spinner(Ui& ui, float cx, float cy, float radius, Rgba colour);

enum class StatusMark : std::uint8_t { CheckMark = 0, CrossMark = 1, InfoMark = 2, WarningMark = 3 };

// A status mark of `size` DIPs centred on (cx, cy): the disc, triangle or icon in `colour`, the
// symbol on it in `mark_colour`.
void draw_status_mark(Ui& ui, float cx, float cy, float size, StatusMark kind, Rgba colour, Rgba mark_colour);

// What a fan of file cards shares: the base position, the scale and the palette.
struct FileCardPlacement {
    float x = 0, y = 0;
    float scale = 1;
    const Palette& palette;
};

// One file card, 64 x 80 DIPs at scale 1, centred on (x + dx * scale, y + dy * scale) and turned
// by `rotation_deg` about its centre; a highlighted card lifts higher and shows its icon in the
// accent colour.
void draw_file_card(const FileCardPlacement& placement, DrawList& list, Icon icon, float rotation_deg,
                    float dx, float dy, bool highlighted);

}  // namespace kestrune::ui
