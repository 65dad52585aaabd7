#pragma once
// The top block of the one-file page: the file's name as a large title, one line of facts under it
// (format, sample rate, channels, length, size), and two round icon buttons at the right that copy
// the file's readings and show the file in its folder. Records draw commands, the buttons' "hover"
// and "press-spring" motions and their hit regions; the controller acts on the recorded ids.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/library.hpp"
#include "ui/frame_context.hpp"
#include "ui/icons.hpp"

namespace kestrune::views {

// The height the page reserves for the header: 8 + the title's line height + 2 + the subtitle's.
float detail_header_height(ui::TextMeasure& measure);

// The header for `row` with its top-left corner at (x, y), `width` DIP wide.
void detail_header(ui::Ui& ui, float x, float y, float width, const LibraryFile& row);

// The facts line under the title: "Missing" for a missing file; else the upper-cased extension (or
// "Audio"), for an analysed file the sample rate, channels and length, and last the size, joined
// with " · ". A waiting row (queued or analysing) whose size is not known yet (0) shows no size.
std::string detail_subtitle(const LibraryFile& row);

// The title: the file name without its extension, as text (U+FFFD for bytes that are not UTF-8);
// empty for a path without a file name.
std::string detail_title(const LibraryFile& row);

// One round icon button of the header: a faint disc that doubles on hover, the icon blending from
// secondary to primary text, a press that shrinks it by 7 %. A disabled button is drawn at 40 %
// opacity and records no region.
void draw_header_buttons(ui::Ui& ui, const ui::RectF& rect, const ui::WidgetId& id, ui::Icon icon,
                         bool enabled, std::string_view tooltip);

// "512 bytes", "23 KB" (rounded up), "4.2 MB" / "23 MB", "1.5 GB": units of 1024.
std::string format_byte_size(std::uint64_t bytes);

}  // namespace kestrune::views
