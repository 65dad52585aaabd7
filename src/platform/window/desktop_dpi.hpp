#pragma once
// The DPI an X11 desktop asks programs to draw at. X11 windows are sized in pixels, so SDL's drawable
// and window sizes are always the same there; a desktop scaled beyond 96 DPI says so through the
// "Xft.dpi" entry of the X server's resource database (the RESOURCE_MANAGER property of the first
// screen's root window), which xrdb and the desktops' settings daemons keep.
#include <SDL.h>

#include <optional>
#include <string_view>

namespace kestrune::platform {

// The value of "Xft.dpi" in an X resource database's text ("name:\tvalue" lines; "!" starts a
// comment; the last entry of a name wins). Absent without the entry, and for a value that is not a
// number alone, not above 0 or above 960 (ten times 96, a misprint rather than a screen).
std::optional<float> parse_xft_dpi(std::string_view resources);

// The desktop's DPI for a window on an X11 display, read afresh from the server; absent on other
// window systems and where the desktop sets none.
std::optional<float> read_desktop_dpi(SDL_Window* window);

// Asks the X server to report changes of the resource database, and lets exactly those through
// SDL's queue as SDL_SYSWMEVENT, with the XDND messages of a drag over the window and the areas
// exposed (every other window-system message is dropped before it is queued).
// Does nothing on other window systems. Call once, after the window exists.
void watch_desktop_resources(SDL_Window* window);

}  // namespace kestrune::platform
