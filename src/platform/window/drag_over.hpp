#pragma once
// Files dragged over the window under X11. SDL2 reports only the drop, so the drag's own XDND
// messages are read from SDL's copy of each X event (SDL_SYSWMEVENT) while SDL still answers the
// protocol itself: XdndEnter and XdndPosition mean a drag is over the window (it carries files when
// its offer holds "text/uri-list"), XdndLeave that it left, XdndDrop that it ended here (SDL's drop
// events follow when it takes the drop). Nothing on other window systems.
#include <SDL.h>

namespace kestrune::platform {

struct DragOverMessage {
    enum class Kind : unsigned char { none, enter, position, leave, drop };
    Kind kind = Kind::none;
    int root_x = 0, root_y = 0;  // the pointer on the screen, for `position`
    unsigned long source = 0;    // the drag source's window
    bool files = false;          // `enter`: the offer holds a list of files ("text/uri-list")
};

// What the event tells of a drag over a window; `none` for every other event.
DragOverMessage drag_over_message(const SDL_Event& event);

// Whether the drag source's window is gone from the window's display (its program ended or dropped
// the drag without a word). False where it cannot be told.
bool drag_source_gone(SDL_Window* window, unsigned long source);

}  // namespace kestrune::platform
