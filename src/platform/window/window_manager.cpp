// Asking an X11 window manager for a keyboard move or size, and ringing its bell.
#include "platform/window/window_manager.hpp"

// Kept apart from the rest of the window code: the X11 headers define macros (None, Bool, Status,
// Success) that must not reach it.
#include <SDL_syswm.h>

namespace kestrune::platform {

namespace {

// The X11 side of the window, if the window is on X11.
bool x11_of(SDL_Window* window, Display*& display, ::Window& xwindow) {
    if (window == nullptr) return false;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return false;
    display = info.info.x11.display;
    xwindow = info.info.x11.window;
    return display != nullptr && xwindow != 0;
}

// Whether a running EWMH window manager lists `atom` among what it supports.
bool wm_supports(Display* display, Atom atom) {
    const ::Window root = DefaultRootWindow(display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A window manager announces itself with a check window on the root, which names itself; a
    // root that names a window that is gone (or another's) is what a window manager that ended left.
    const Atom check_atom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const auto check_of = [&](::Window of) -> ::Window {
        ::Window named = 0;
        data = nullptr;
        // A window that went away fails this read with BadWindow: the X error handler lets it.
        if (XGetWindowProperty(display, of, check_atom, 0, 1, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr && type == XA_WINDOW && format == 32 && count == 1)
            named = static_cast<::Window>(reinterpret_cast<const long*>(data)[0]);
        if (data != nullptr) XFree(data);
        return named;
    };
    const ::Window check = check_of(root);
    if (check == 0 || check_of(check) != check) return false;

    data = nullptr;
    if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), 0, 4096, False,
                           XA_ATOM, &type, &format, &count, &after, &data) != Success)
        return false;
    bool found = false;
    if (data != nullptr && type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
        for (unsigned long i = 0; i < count && !found; ++i) found = static_cast<Atom>(atoms[i]) == atom;
    }
    if (data != nullptr) XFree(data);
    return found;
}

constexpr long kSizeKeyboard = 9;   // _NET_WM_MOVERESIZE_SIZE_KEYBOARD
constexpr long kMoveKeyboard = 10;  // _NET_WM_MOVERESIZE_MOVE_KEYBOARD
constexpr long kFromApplication = 1;

}  // namespace

bool keyboard_move_size_available(SDL_Window* window) {
    Display* display = nullptr;
    ::Window xwindow = 0;
    if (!x11_of(window, display, xwindow)) return false;
    return wm_supports(display, XInternAtom(display, "_NET_WM_MOVERESIZE", False));
}

bool begin_keyboard_move_size(SDL_Window* window, bool size) {
    Display* display = nullptr;
    ::Window xwindow = 0;
    if (!x11_of(window, display, xwindow)) return false;
    const Atom moveresize = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
    if (!wm_supports(display, moveresize)) return false;
    int x = 0, y = 0;
    SDL_GetGlobalMouseState(&x, &y);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xwindow;
    event.xclient.message_type = moveresize;
    event.xclient.format = 32;
    event.xclient.data.l[0] = x;
    event.xclient.data.l[1] = y;
    event.xclient.data.l[2] = size ? kSizeKeyboard : kMoveKeyboard;
    event.xclient.data.l[3] = 0;  // no button: the keyboard drives it
    event.xclient.data.l[4] = kFromApplication;
    const Status sent = XSendEvent(display, DefaultRootWindow(display), False,
                                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    return sent != 0;
}

bool ring_bell(SDL_Window* window) {
    Display* display = nullptr;
    ::Window xwindow = 0;
    if (!x11_of(window, display, xwindow)) return false;
    XBell(display, 0);  // the desktop's own bell at its own volume
    XFlush(display);
    return true;
}

bool x11_destroy_notice(const SDL_Event& event) {
    if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr) return false;
    const SDL_SysWMmsg& msg = *event.syswm.msg;
    return msg.subsystem == SDL_SYSWM_X11 && msg.msg.x11.event.type == DestroyNotify;
}

bool x11_window_destroyed(const SDL_Event& event, SDL_Window* window) {
    if (!x11_destroy_notice(event)) return false;
    Display* display = nullptr;
    ::Window xwindow = 0;
    return x11_of(window, display, xwindow) && event.syswm.msg->msg.x11.event.xdestroywindow.window == xwindow;
}

}  // namespace kestrune::platform
