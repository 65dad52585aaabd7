#pragma once
// The window's pixels in memory shared with the X server (MIT-SHM), for the presenter: one segment
// as big as the screen (or the window, if bigger), drawn into directly and kept while the window
// changes size, where SDL's own window surface would make a new segment for every size.
#include <SDL.h>

#include <memory>

#include "render/presenter.hpp"

namespace kestrune::platform {

// Shared pixels for `window`; nullptr off X11, where the server has no MIT-SHM (a display over the
// network) or the window's visual is not 24-bit true colour in the host's byte order.
std::unique_ptr<render::WindowPixels> make_x11_shared_pixels(SDL_Window* window);

}  // namespace kestrune::platform
