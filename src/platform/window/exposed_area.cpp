// Reading exposed areas from SDL's copies of the X events.
#include "platform/window/exposed_area.hpp"

// Kept apart from the rest of the window code: the X11 headers define macros (None, Bool, Status,
// Success) that must not reach it.
#include <SDL_syswm.h>

namespace kestrune::platform {

std::optional<ExposedArea> exposed_area([[maybe_unused]] const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (event.type != SDL_SYSWMEVENT) return std::nullopt;
    const SDL_SysWMmsg* msg = event.syswm.msg;
    if (msg == nullptr || msg->subsystem != SDL_SYSWM_X11) return std::nullopt;
    const XEvent& x = msg->msg.x11.event;
    if (x.type != Expose) return std::nullopt;
    return ExposedArea{x.xexpose.window, x.xexpose.serial, x.xexpose.x, x.xexpose.y, x.xexpose.width,
                       x.xexpose.height};
#else
    return std::nullopt;
#endif
}

namespace {

#if defined(SDL_VIDEO_DRIVER_X11)
bool x11_info(SDL_Window* window, SDL_SysWMinfo& info) {
    SDL_VERSION(&info.version);
    return window != nullptr && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11;
}
#endif

}  // namespace

unsigned long x11_window_of([[maybe_unused]] SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    if (x11_info(window, info)) return info.info.x11.window;
#endif
    return 0;
}

unsigned long x11_next_request([[maybe_unused]] SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    if (x11_info(window, info)) return NextRequest(info.info.x11.display);
#endif
    return 0;
}

}  // namespace kestrune::platform
