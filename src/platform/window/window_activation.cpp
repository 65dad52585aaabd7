// Bringing the window forward with the activation token a launcher handed on.
#include "platform/window/window_activation.hpp"

// Kept apart from the rest of the window code: the X11 headers define macros that must not reach it.
#include <SDL.h>
#include <SDL_syswm.h>
#include <wayland-client.h>

#include <cstring>
#include <string>

namespace kestrune::platform {

namespace {

// ---- Wayland: the xdg-activation protocol (staging, version 1) ----
// Only its requests are used, so its interfaces are spelled out here rather than generated.

extern const wl_interface activation_token_interface;

// Each message's type list starts at an offset into this table, with one slot per argument in its
// signature and null for arguments that are not objects. So "activate" reads slots 0 and 1 (token
// string, then surface), "get_activation_token" reads slot 2, and "set_serial" reads slots 3 and
// 4.
const wl_interface* activation_types[] = {
    nullptr,                      // activate: token (string)
    &wl_surface_interface,        //           surface
    &activation_token_interface,  // get_activation_token: id
    nullptr,                      // set_serial: serial
    &wl_seat_interface,           //             seat
    &wl_surface_interface,        // set_surface
};

// A request's position here is its opcode: destroy 0, get_activation_token 1, activate 2.
// `kDestroy` and `kActivate` must keep matching these positions.
const wl_message activation_requests[] = {
    {"destroy", "", activation_types},
    {"get_activation_token", "n", activation_types + 2},
    {"activate", "so", activation_types},
};
const wl_message token_requests[] = {
    {"set_serial", "uo", activation_types + 3}, {"set_app_id", "s", activation_types},
    {"set_surface", "o", activation_types + 5}, {"commit", "", activation_types},
    {"destroy", "", activation_types},
};
// The token's single event, "done", carries the token string. Nothing here creates a token object,
// so it never arrives.
const wl_message token_events[] = {{"done", "s", activation_types}};

// Version 1, with three requests and no events. This name is what `on_global` compares the
// advertised interfaces against.
const wl_interface activation_interface = {"xdg_activation_v1", 1, 3, activation_requests, 0, nullptr};
const wl_interface activation_token_interface = {"xdg_activation_token_v1", 1, 5, token_requests, 1,
                                                 token_events};

// These are the opcodes of "destroy" and "activate" in `activation_requests`, which is the order
// `wl_proxy_marshal_flags` sends by.
constexpr std::uint32_t kDestroy = 0;
constexpr std::uint32_t kActivate = 2;

// `on_global` fills this during one roundtrip. `activation` stays null when the compositor does
// not advertise xdg_activation_v1.
struct Globals {
    wl_registry* registry = nullptr;
    wl_proxy* activation = nullptr;
};

// Only the first matching global is bound, at version 1. Any later one is skipped because
// `activation` is no longer null.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    if (globals->activation == nullptr && std::strcmp(interface, activation_interface.name) == 0)
        globals->activation = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &activation_interface, 1));
}
// Removals can be ignored because the registry lives for one roundtrip only.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

// True means only that the activate request was sent. It says nothing of whether the compositor
// raised the window.
bool activate_on_wayland(wl_display* display, wl_surface* surface, const std::string& token) {
    if (display == nullptr || surface == nullptr || token.empty()) return false;
    // A queue of its own, so that SDL's events stay where SDL dispatches them.
    wl_event_queue* queue = wl_display_create_queue(display);
    if (queue == nullptr) return false;
    // A wrapper of the display bound to the private queue. The registry made through it delivers
    // its globals there, not on SDL's queue.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    bool done = false;
    if (wrapper != nullptr) {
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
        Globals globals;
        globals.registry = wl_display_get_registry(wrapper);
        if (globals.registry != nullptr) {
            wl_registry_add_listener(globals.registry, &registry_listener, &globals);
            // The roundtrip on the private queue runs `on_global` for every advertised global
            // before `activation` is checked.
            if (wl_display_roundtrip_queue(display, queue) >= 0 && globals.activation != nullptr) {
                wl_proxy_marshal_flags(globals.activation, kActivate, nullptr,
                                       wl_proxy_get_version(globals.activation), 0, token.c_str(), surface);
                done = true;
            }
            // The activation object is destroyed whether or not activate was sent. The flag frees
            // its proxy along with the request.
            if (globals.activation != nullptr)
                wl_proxy_marshal_flags(globals.activation, kDestroy, nullptr,
                                       wl_proxy_get_version(globals.activation), WL_MARSHAL_FLAG_DESTROY);
            wl_registry_destroy(globals.registry);
        }
        // This pushes activate and the destroys to the compositor at once, rather than waiting for
        // SDL's next flush.
        wl_display_flush(display);
        wl_proxy_wrapper_destroy(wrapper);
    }
    // The queue goes last, once every proxy placed on it is gone.
    wl_event_queue_destroy(queue);
    return done;
}

// ---- X11: _NET_ACTIVE_WINDOW with the launch's time ----

bool activate_on_x11(Display* display, ::Window window, std::uint32_t time) {
    // EWMH expects this message sent to the root window with both substructure masks, where the
    // window manager hears it. The send is not checked, so any valid display and window give true.
    if (display == nullptr || window == 0) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // from an application
    event.xclient.data.l[1] = static_cast<long>(time);
    event.xclient.data.l[2] = 0;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
    return true;
}

}  // namespace

// Reads the decimal digits after the last "_TIME", so "x_TIME4821" gives 4821. No digits, more
// than ten, any non-digit, zero, or a value above 4294967295 give none. The ten-digit limit keeps
// the sum within 64 bits.
std::optional<std::uint32_t> startup_id_time(std::string_view startup_id) {
    const std::size_t at = startup_id.rfind("_TIME");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = startup_id.substr(at + 5);
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Wayland uses `token.wayland`, and X11 uses the time from `token.startup_id`. A failed handle
// query, another subsystem, or a driver SDL was built without gives false.
bool activate_with_token(SDL_Window* window, const ActivationToken& token) {
    if (window == nullptr || token.empty()) return false;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return false;
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
    if (info.subsystem == SDL_SYSWM_WAYLAND)
        return activate_on_wayland(info.info.wl.display, info.info.wl.surface, token.wayland);
#endif
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.subsystem == SDL_SYSWM_X11) {
        const auto time = startup_id_time(token.startup_id);
        return time && activate_on_x11(info.info.x11.display, info.info.x11.window, *time);
    }
#endif
    return false;
}

}  // namespace kestrune::platform
