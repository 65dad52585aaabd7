#pragma once
// A stand-in for the toolkit's text link, which other work is building at the same time. It follows
// the toolkit's description of the widget, so the views record what they will record once the
// toolkit has it; when the toolkit's own version lands, this one goes.
#include <string_view>

#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"
#include "ui/widget_id.hpp"

namespace kestrune::views {

// Clickable text in the link colour, underlined while hovered, vertically centred on y; records a
// Hand region 2 DIPs larger on every side. Returns the label's width.
float text_link(ui::Ui& ui, float x, float y, const ui::WidgetId& id, std::string_view label,
                const ui::TextStyle& style);

}  // namespace kestrune::views
