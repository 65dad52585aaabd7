// The window shown, with the wait for the window manager's map bounded.
#include "platform/window/bounded_show.hpp"

// Kept apart from the rest of the window code: the X11 headers define macros (None, Bool, Status,
// Success) that must not reach it.
#include <SDL_syswm.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kestrune::platform {

bool show_window_within(SDL_Window* window, std::chrono::milliseconds bound) {
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE ||
        info.subsystem != SDL_SYSWM_X11 || info.info.x11.display == nullptr) {
        SDL_ShowWindow(window);
        return true;
    }
    Display* display = info.info.x11.display;
    const ::Window xwindow = info.info.x11.window;
    const char* name = DisplayString(display);
    const std::string display_name = name != nullptr ? name : "";

    struct Watch {
        std::mutex lock;
        std::condition_variable changed;
        bool shown = false;
        bool told = false;  // the watch told SDL the map came
    } watch;
    // SDL waits on the window's own connection, which no other thread may use: the word that the
    // map came goes out on a connection of the watch's own, as a MapNotify sent to the window,
    // which SDL takes as the server's.
    std::thread watcher([&watch, &display_name, xwindow, bound] {
        std::unique_lock held(watch.lock);
        if (watch.changed.wait_for(held, bound, [&] { return watch.shown; })) return;
        watch.told = true;
        held.unlock();
        Display* own = XOpenDisplay(display_name.c_str());
        if (own == nullptr) return;
        XEvent event{};
        event.xmap.type = MapNotify;
        event.xmap.send_event = True;
        event.xmap.display = own;
        event.xmap.event = xwindow;
        event.xmap.window = xwindow;
        event.xmap.override_redirect = False;
        XSendEvent(own, xwindow, False, StructureNotifyMask, &event);
        XSync(own, False);
        XCloseDisplay(own);
    });
    SDL_ShowWindow(window);
    bool told = false;
    {
        std::lock_guard held(watch.lock);
        watch.shown = true;
        told = watch.told;
    }
    watch.changed.notify_all();
    watcher.join();
    if (!told) return true;
    // The window manager may have mapped it just as the watch spoke.
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, xwindow, &attributes) != 0 && attributes.map_state != IsUnmapped;
#else
    (void)bound;
    SDL_ShowWindow(window);
    return true;
#endif
}

namespace {

#if defined(SDL_VIDEO_DRIVER_X11)
// The window's X11 connection and window, when it is an X11 window.
bool x11_window(SDL_Window* window, Display** display, ::Window* xwindow) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11 ||
        info.info.x11.display == nullptr)
        return false;
    *display = info.info.x11.display;
    *xwindow = info.info.x11.window;
    return true;
}
#endif

}  // namespace

bool window_mapped(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    Display* display = nullptr;
    ::Window xwindow = 0;
    if (!x11_window(window, &display, &xwindow)) return true;
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, xwindow, &attributes) != 0 && attributes.map_state != IsUnmapped;
#else
    (void)window;
    return true;
#endif
}

void ask_to_map_again(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    Display* display = nullptr;
    ::Window xwindow = 0;
    if (x11_window(window, &display, &xwindow)) {
        // The window manager takes this as a new map request; SDL is not asked, since it would wait.
        XMapRaised(display, xwindow);
        XFlush(display);
        return;
    }
#endif
    if (window != nullptr) SDL_RaiseWindow(window);
}

}  // namespace kestrune::platform
