// Reading a drag's XDND messages from SDL's copies of the X events.
#include "platform/window/drag_over.hpp"

// Kept apart from the rest of the window code: the X11 headers define macros (None, Bool, Status,
// Success) that must not reach it.
#include <SDL_syswm.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#endif

namespace kestrune::platform {

DragOverMessage drag_over_message([[maybe_unused]] const SDL_Event& event) {
    DragOverMessage out;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (event.type != SDL_SYSWMEVENT) return out;
    const SDL_SysWMmsg* msg = event.syswm.msg;
    if (msg == nullptr || msg->subsystem != SDL_SYSWM_X11) return out;
    const XEvent& x = msg->msg.x11.event;
    if (x.type != ClientMessage || x.xclient.format != 32) return out;
    // One display per process; its atoms are asked for once (made where missing: SDL itself never
    // asks for XdndLeave, which a source then makes after the cache was filled).
    struct Atoms {
        Display* display = nullptr;
        Atom enter = 0, position = 0, leave = 0, drop = 0, type_list = 0, uri_list = 0;
    };
    static Atoms atoms;
    if (atoms.display != x.xclient.display) {
        atoms.display = x.xclient.display;
        atoms.enter = XInternAtom(atoms.display, "XdndEnter", False);
        atoms.position = XInternAtom(atoms.display, "XdndPosition", False);
        atoms.leave = XInternAtom(atoms.display, "XdndLeave", False);
        atoms.drop = XInternAtom(atoms.display, "XdndDrop", False);
        atoms.type_list = XInternAtom(atoms.display, "XdndTypeList", False);
        atoms.uri_list = XInternAtom(atoms.display, "text/uri-list", False);
    }
    const Atom type = x.xclient.message_type;
    out.source = static_cast<unsigned long>(x.xclient.data.l[0]);
    if (type == atoms.enter) {
        out.kind = DragOverMessage::Kind::enter;
        // Up to three types ride in the message; more are in the source's XdndTypeList.
        if ((x.xclient.data.l[1] & 1) != 0) {
            Atom actual = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(atoms.display, out.source, atoms.type_list, 0, 1024, False, XA_ATOM,
                                   &actual, &format, &count, &after, &data) == Success &&
                data != nullptr && format == 32) {
                const auto* list = reinterpret_cast<const Atom*>(data);
                for (unsigned long i = 0; i < count && !out.files; ++i) out.files = list[i] == atoms.uri_list;
            }
            if (data != nullptr) XFree(data);
        } else {
            for (int i = 2; i <= 4 && !out.files; ++i)
                out.files = static_cast<Atom>(x.xclient.data.l[i]) == atoms.uri_list;
        }
    } else if (type == atoms.position) {
        out.kind = DragOverMessage::Kind::position;
        const auto packed = static_cast<unsigned long>(x.xclient.data.l[2]);
        out.root_x = static_cast<int>((packed >> 16) & 0xffff);
        out.root_y = static_cast<int>(packed & 0xffff);
    } else if (type == atoms.leave) {
        out.kind = DragOverMessage::Kind::leave;
    } else if (type == atoms.drop) {
        out.kind = DragOverMessage::Kind::drop;
    }
#endif
    return out;
}

bool drag_source_gone([[maybe_unused]] SDL_Window* window, [[maybe_unused]] unsigned long source) {
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || source == 0 || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE ||
        info.subsystem != SDL_SYSWM_X11)
        return false;
    // A window that went away fails the request (the program's X error handler logs it).
    XWindowAttributes attributes;
    return XGetWindowAttributes(info.info.x11.display, static_cast<Window>(source), &attributes) == 0;
#else
    return false;
#endif
}

}  // namespace kestrune::platform
