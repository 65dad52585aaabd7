#pragma once
// Runs an opened window's events the way its loop does, for tests on SDL's dummy video driver.
#include <SDL.h>

#include <chrono>
#include <functional>

#include "platform/start/gui_start.hpp"
#include "platform/window/window.hpp"

namespace kestrune::testing {

// Handles SDL's events as the window's loop would, drawing when asked or when the frame timer is due, until `done` holds or 20 s
// passed. False when the time ran out.
inline bool pump_until(platform::GuiSession& session, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, 20) != 0) platform::handle_sdl_event(*session.window, event, session.run);
        if (!session.window->state) continue;
        platform::WindowState& s = *session.window->state;
        if (s.frame_timer && std::chrono::steady_clock::now() >= *s.frame_timer) {
            s.frame_timer.reset();
            s.invalid = true;
        }
        if (s.invalid) {
            s.invalid = false;
            platform::paint_now(*session.window);
        }
    }
    return true;
}

}  // namespace kestrune::testing
