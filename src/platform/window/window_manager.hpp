#pragma once
// Asking the desktop's window manager to move or size the window from the keyboard, as a title
// bar's menu does, and ringing its bell. Only an X11 window manager that announces _NET_WM_MOVERESIZE can; elsewhere
// (Wayland, no window manager) the caption menu shows Move and Size greyed.
#include <SDL.h>

namespace kestrune::platform {

// Whether the window manager moves and sizes this window from the keyboard.
bool keyboard_move_size_available(SDL_Window* window);

// Hands the window to the window manager's keyboard move (or size); false when that cannot be.
bool begin_keyboard_move_size(SDL_Window* window, bool size);

// Rings the desktop's bell for a window on X11 (XBell at the base volume); false elsewhere, where
// nothing sounds.
bool ring_bell(SDL_Window* window);

// Whether the event is SDL's copy of an X DestroyNotify, of any window.
bool x11_destroy_notice(const SDL_Event& event);

// Whether the event is the X server's word that the window was destroyed: by another program (such
// as `xdotool windowclose`), since the program's own destruction comes after it has let go of it.
bool x11_window_destroyed(const SDL_Event& event, SDL_Window* window);

}  // namespace kestrune::platform
