#pragma once
// The text styles the file list's rows bring to the window, in the table and in the sidebar's list,
// with what shows beside them once the list holds files. Their first layout loads their fonts; the
// window has them laid out ahead, off its own thread, before the first rows arrive.
#include <vector>

#include "ui/draw_list.hpp"

namespace kestrune::views {

std::vector<ui::TextStyle> list_text_styles();

}  // namespace kestrune::views
