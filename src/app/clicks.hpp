#pragma once
// What a completed click does: a press and a release over the same widget id. Command widgets
// (kinds 0 to 30) run through `run_command`; the other kinds are handled by `handle_click`. Presses
// that act at once (text fields, rows, the splitter, scroll bars, the waveform) are the pointer
// handling's; a click on them does nothing more.
#include "ui/frame_context.hpp"
#include "ui/widget_id.hpp"

namespace kestrune::app {

struct App;

// `rect` is the clicked region's rectangle (all zero when there is none); menus the click opens
// hang 2 DIPs below it.
void handle_click(App& app, const ui::WidgetId& widget, const ui::RectF& rect);

// Carries out one command widget: most become an action, a few queue an effect directly, step a
// dialog, clear a text field or close the settings page.
void run_command(App& app, const ui::WidgetId& widget);

}  // namespace kestrune::app
