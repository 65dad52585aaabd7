#pragma once
// The two pages of the one-file view that show no file: the start page of an empty list (a title,
// a subtitle and a drop well that lights up while files are dragged over the window) and the empty
// state of a list with no single file selected. Both draw in the content rect right of the sidebar
// and below the top bar; their clicks (the well, the "choose files" link, Show Table) are the
// controller's.
#include <cstddef>

#include "ui/frame_context.hpp"

namespace kestrune::views {

// `dragging`: files are being dragged over the window.
void start_page(ui::Ui& ui, const ui::RectF& content, bool dragging);

// `selected`: the number of selected files (any but exactly one).
void empty_state(ui::Ui& ui, const ui::RectF& content, std::size_t selected);

}  // namespace kestrune::views
