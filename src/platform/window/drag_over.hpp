#pragma once
// Files dragged over the window under X11. SDL2 reports only the drop, so the drag's own XDND
// messages are read from SDL's copy of each X event (SDL_SYSWMEVENT) while SDL still answers the
// protocol itself: XdndEnter and XdndPosition mean files are over the window, XdndLeave that they
// left, XdndDrop that SDL's drop events follow. Nothing on other window systems.
#include <SDL.h>

namespace kestrune::platform {

struct DragOverMessage {
    enum class Kind : unsigned char { none, enter, position, leave, drop };
    Kind kind = Kind::none;
    int root_x = 0, root_y = 0;  // the pointer on the screen, for `position`
};

// What the event tells of a drag over a window; `none` for every other event.
DragOverMessage drag_over_message(const SDL_Event& event);

}  // namespace kestrune::platform
