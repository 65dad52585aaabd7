#pragma once
// Showing the window without waiting without end for the window manager.
//
// On X11 under a window manager, SDL 2.26 shows a window by asking for the map and then waiting
// for the server's word that it was mapped, with no limit. A window manager that never maps it
// (hung, or one that lost the request) holds the start there, and with it the single-instance
// lock that makes every later launch hand its work to a window that never comes.
#include <SDL.h>

#include <chrono>

namespace kestrune::platform {

// How long the start waits at most for the window manager to map the window. A busy desktop maps
// it in a second or two; far longer means it will not.
inline constexpr std::chrono::seconds kWindowMapWait{15};

// Shows the window as SDL_ShowWindow does. Where SDL waits for the map (X11), a watch ends that
// wait once `bound` has passed, by telling SDL the map came; the window is then looked at, and the
// answer is whether it really is mapped. Elsewhere (Wayland) the answer is true.
bool show_window_within(SDL_Window* window, std::chrono::milliseconds bound);

}  // namespace kestrune::platform
