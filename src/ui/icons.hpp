#pragma once
// The built-in icons: 48 outline drawings, each a short list of paths in a unit box (x right, y
// down) designed on a 24-unit grid with 2-unit round-capped strokes, and `draw_icon`, which scales
// one of them to a size in DIPs, centres it in a rectangle on whole DIPs and appends one Path
// command per icon path.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::ui {

inline constexpr std::size_t kIconCount = 48;

// Indexes ICON_NAMES and the icon table. Two pairs share their drawing: cancel with close, copy
// with restore.
enum class Icon : std::uint8_t {
    add,
    appearance,
    arrow_down,
    arrow_up,
    back,
    cancel,
    check,
    chevron_down,
    chevron_right,
    chevron_up,
    close,
    copy,
    csv,
    delete_,
    density,
    dial,
    download,
    export_,
    folder,
    folder_open,
    help,
    info,
    keyboard,
    list,
    lock,
    maximise,
    menu,
    metronome,
    minimise,
    more,
    music_note,
    pause,
    play,
    queued,
    refresh,
    remove,
    restore,
    seal_check,
    search,
    shield,
    speaker,
    table,
    tag,
    volume,
    volume_low,
    waiting,
    warning,
    waveform,
};
static_assert(static_cast<std::size_t>(Icon::waveform) + 1 == kIconCount);

// The icons' names in table order (`delete_` and `export_` above are "delete" and "export").
inline constexpr std::array<std::string_view, kIconCount> ICON_NAMES = {
    "add",          "appearance",    "arrow_down", "arrow_up", "back",     "cancel",      "check",
    "chevron_down", "chevron_right", "chevron_up", "close",    "copy",     "csv",         "delete",
    "density",      "dial",          "download",   "export",   "folder",   "folder_open", "help",
    "info",         "keyboard",      "list",       "lock",     "maximise", "menu",        "metronome",
    "minimise",     "more",          "music_note", "pause",    "play",     "queued",      "refresh",
    "remove",       "restore",       "seal_check", "search",   "shield",   "speaker",     "table",
    "tag",          "volume",        "volume_low", "waiting",  "warning",  "waveform",
};

// One step of an icon outline. MoveTo and LineTo use p[0], p[1] (the end point); CubicTo uses all
// six (first control point, second control point, end point); Close uses none. A kind outside
// these four is drawn as Close.
struct IconSegment {
    enum class Kind : std::uint32_t { move_to = 0, line_to = 1, cubic_to = 2, close = 3 };
    Kind kind = Kind::close;
    std::array<float, 6> p{};
    bool operator==(const IconSegment&) const = default;
};

inline constexpr std::uint8_t kIconRound = 1;     // cap and join: round
inline constexpr std::uint8_t kIconFillOnly = 3;  // join value of a path that is filled, never stroked

struct IconPath {
    float width = 1.0f / 12.0f;  // stroke width as a fraction of the icon size: 2 units of 24
    std::uint8_t cap = kIconRound;
    std::uint8_t join = kIconRound;
    std::vector<IconSegment> segments;  // in the unit box
    float opacity = 1;
    std::uint8_t filled = 0;  // filled whatever `draw_icon` is asked (only the hole of `tag`)
};

// The paths of one icon, in drawing order (two for `tag`, one for every other icon); empty for a
// value outside the table. The table is built once, on first use, and never changes.
std::span<const IconPath> icon_paths(Icon icon);

// Appends the icon's paths, centred in `rect` on whole DIPs and scaled to `size` DIPs: each path
// stroked (unless fill-only) with 1.5 x max(size / 20, 1) DIPs, and filled as well when `filled`
// or the path's own flag says so. Nothing is appended for a size that is not above 0, a colour
// alpha of 0.001 or less, or an icon outside the table.
void draw_icon(DrawList& list, const RectF& rect, Icon icon, float size, Rgba colour, bool filled);

// What `draw_icon` does with an icon's paths, for any list of them: per path, alpha = colour alpha x
// opacity (opacity below 0 counting as 0, the product capped at 1); a path at 0.001 or less is
// skipped; a path whose join is kIconFillOnly gets no stroke.
void draw_icon_paths(DrawList& list, const RectF& rect, std::span<const IconPath> paths, float size,
                     Rgba colour, bool filled);

}  // namespace kestrune::ui
