#pragma once
// What the window's source files share among themselves and nothing else includes: the delivery
// guard and the small SDL helpers that several of them use.
#include <SDL.h>

#include "platform/window/popup_menu.hpp"
#include "platform/window/window.hpp"

namespace kestrune::platform {

// Marks the controller as running on this thread for its life: an event, an action, a frame or the
// hit test. Every way in checks `can_deliver` first.
class DeliveryGuard {
   public:
    DeliveryGuard();
    ~DeliveryGuard();
    DeliveryGuard(const DeliveryGuard&) = delete;
    DeliveryGuard& operator=(const DeliveryGuard&) = delete;
};

// True when the window has its state and no delivery runs.
bool can_deliver(const Window& window);

// Window units to DIPs. With the DPI taken from the drawable's ratio the two are the same; the
// factor stays for a DPI that comes from elsewhere.
float dip_factor(const Window& window);

bool sdl_maximised(SDL_Window* window);

// Keeps the window's position and size while it is neither maximised nor minimised.
void record_normal_rect(Window& window);

// Brings the window forward, with the activation a second launch handed on when there is one.
void raise_window(Window& window);

// One frame, inside the guard.
void paint_frame(Window& window);

// One frame, unless a delivery runs.
void guarded_paint(Window& window);

// Ends the open menu when the step closed it: its choice goes to the controller, or for the caption
// menu to the window itself.
void close_menu(Window& window, MenuStep step);

}  // namespace kestrune::platform
