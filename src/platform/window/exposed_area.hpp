#pragma once
// Areas of the window the X server lost (another window moved off them) and asks to be drawn
// again. SDL2 reports only that something was exposed; the X events themselves, read from SDL's
// copies (SDL_SYSWMEVENT), carry each area. What the window drew last is still in its back buffer,
// so an exposed area is put again from there instead of drawing the whole window anew. Nothing on
// other window systems: a Wayland compositor keeps the window's last buffer and exposes nothing.
#include <SDL.h>

#include <optional>

namespace kestrune::platform {

struct ExposedArea {
    unsigned long window = 0;  // the X window it belongs to
    unsigned long serial = 0;  // the last request the server had read when it lost the area
    int x = 0, y = 0, w = 0, h = 0;  // window pixels
};

// The area an X11 Expose event names; std::nullopt for every other event.
std::optional<ExposedArea> exposed_area(const SDL_Event& event);

// The X window behind `window`, 0 when it is not an X11 window.
unsigned long x11_window_of(SDL_Window* window);

// The number the next request on `window`'s X connection will get (0 off X11): an area lost
// before a put with that number or a later one was covered by the put.
unsigned long x11_next_request(SDL_Window* window);

}  // namespace kestrune::platform
