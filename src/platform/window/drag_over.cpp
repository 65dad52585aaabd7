// Reading a drag's XDND messages from SDL's copies of the X events.
#include "platform/window/drag_over.hpp"

// Kept apart from the rest of the window code: the X11 headers define macros (None, Bool, Status,
// Success) that must not reach it.
#include <SDL_syswm.h>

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
        Atom enter = 0, position = 0, leave = 0, drop = 0;
    };
    static Atoms atoms;
    if (atoms.display != x.xclient.display) {
        atoms.display = x.xclient.display;
        atoms.enter = XInternAtom(atoms.display, "XdndEnter", False);
        atoms.position = XInternAtom(atoms.display, "XdndPosition", False);
        atoms.leave = XInternAtom(atoms.display, "XdndLeave", False);
        atoms.drop = XInternAtom(atoms.display, "XdndDrop", False);
    }
    const Atom type = x.xclient.message_type;
    if (type == atoms.enter) {
        out.kind = DragOverMessage::Kind::enter;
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

}  // namespace kestrune::platform
