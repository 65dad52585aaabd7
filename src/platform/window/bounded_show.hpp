#pragma once
// Showing the window without waiting without end for the window manager.
//
// On X11 under a window manager, SDL 2.26 shows a window by asking for the map and then waiting
// for the server's word that it was mapped, with no limit. A window manager that is slow (a loaded
// desktop), stopped for a while, or that lost the request would hold the UI thread there, and with
// it every hand-over, save and close. The wait is bounded; the window's loop then runs while the
// window is not on screen yet, and looks again and asks again now and then (window.hpp).
#include <SDL.h>

#include <chrono>

namespace kestrune::platform {

// How long the start waits at most for the window manager to map the window before its loop runs.
// A desktop that answers maps it well within this; a later map is taken as it comes.
inline constexpr std::chrono::seconds kWindowMapWait{2};

// Shows the window as SDL_ShowWindow does. Where SDL waits for the map (X11), a watch ends that
// wait once `bound` has passed, by telling SDL the map came; the window is then looked at, and the
// answer is whether it really is mapped. Elsewhere (Wayland) the answer is true.
bool show_window_within(SDL_Window* window, std::chrono::milliseconds bound);

// Whether the window is mapped now (X11); elsewhere true.
bool window_mapped(SDL_Window* window);

// Asks the window manager once more to map the window and raise it, without waiting for it (X11);
// elsewhere a raise.
void ask_to_map_again(SDL_Window* window);

}  // namespace kestrune::platform
