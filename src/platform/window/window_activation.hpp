#pragma once
// Bringing the window forward with the activation a launcher handed on. A window manager or
// compositor refuses a window that takes the focus by itself (focus-stealing prevention), but lets
// it through with the token of the launch the user just made: on Wayland the xdg-activation
// token, on X11 the time stamp inside the startup-notification id.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/window/single_instance.hpp"

struct SDL_Window;

namespace kestrune::platform {

// The X server time in a startup-notification id ("…_TIME<digits>"), the launch's own moment;
// nothing when the id carries none (or an unusable one).
std::optional<std::uint32_t> startup_id_time(std::string_view startup_id);

// Asks the window system to activate the window with the token that fits it: Wayland's token on a
// Wayland window, the startup id's time on an X11 one. False when there was nothing to use or the
// request could not be made; the caller raises the window its ordinary way as well.
bool activate_with_token(SDL_Window* window, const ActivationToken& token);

}  // namespace kestrune::platform
