// Reading an X11 desktop's Xft.dpi and the window's DPI from it.
#include "platform/window/desktop_dpi.hpp"

#include <SDL_syswm.h>

#include <charconv>
#include <cmath>
#include <string>

#include "platform/window/drag_over.hpp"
#include "platform/window/exposed_area.hpp"
#include "platform/window/window_manager.hpp"

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace kestrune::platform {

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::optional<float> dpi_value(std::string_view text) {
    text = trim(text);
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || value <= 0.0f || value > 960.0f) return std::nullopt;
    return value;
}

#if defined(SDL_VIDEO_DRIVER_X11)

::Display* x11_display(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return nullptr;
    if (info.subsystem != SDL_SYSWM_X11) return nullptr;
    return info.info.x11.display;
}

// The property as the server holds it now (Xlib's own copy is only the one read at connection).
std::string resource_database(::Display* display) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // Up to 4 MiB, in 32-bit units; a database is a few kilobytes.
    if (XGetWindowProperty(display, RootWindow(display, 0), XA_RESOURCE_MANAGER, 0, 1L << 20, False,
                           XA_STRING, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && type == XA_STRING && format == 8) {
        text.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return text;
}

struct ChainedFilter {
    SDL_EventFilter previous = nullptr;
    void* previous_data = nullptr;
};

bool is_resource_change(const SDL_Event& event) {
    const SDL_SysWMmsg* msg = event.syswm.msg;
    if (msg == nullptr || msg->subsystem != SDL_SYSWM_X11) return false;
    const XEvent& x = msg->msg.x11.event;
    return x.type == PropertyNotify && x.xproperty.atom == XA_RESOURCE_MANAGER &&
           x.xproperty.window == RootWindow(x.xproperty.display, 0);
}

// Runs on whichever thread pushes an event; it keeps no state of its own.
int keep_resource_changes(void* data, SDL_Event* event) {
    if (event->type == SDL_SYSWMEVENT)
        return is_resource_change(*event) || drag_over_message(*event).kind != DragOverMessage::Kind::none ||
                       exposed_area(*event) || x11_destroy_notice(*event)
                   ? 1
                   : 0;
    const auto* chained = static_cast<const ChainedFilter*>(data);
    return chained->previous != nullptr ? chained->previous(chained->previous_data, event) : 1;
}

#endif

}  // namespace

std::optional<float> parse_xft_dpi(std::string_view resources) {
    std::optional<float> found;
    while (!resources.empty()) {
        const auto end = resources.find('\n');
        std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
        line = trim(line);
        if (line.empty() || line.front() == '!') continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "Xft.dpi") continue;
        // A later entry replaces an earlier one, also when it is not a number.
        found = dpi_value(line.substr(colon + 1));
    }
    return found;
}

std::optional<float> read_desktop_dpi([[maybe_unused]] SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (::Display* display = x11_display(window)) return parse_xft_dpi(resource_database(display));
#endif
    return std::nullopt;
}

void watch_desktop_resources([[maybe_unused]] SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    ::Display* display = x11_display(window);
    if (display == nullptr) return;
    const ::Window root = RootWindow(display, 0);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, root, &attributes) == 0) return;
    // Added to what this connection already hears from the root window, never in its place.
    XSelectInput(display, root, attributes.your_event_mask | PropertyChangeMask);
    XFlush(display);
    auto* chained = new ChainedFilter;  // lives as long as the filter, which is the process
    SDL_GetEventFilter(&chained->previous, &chained->previous_data);
    SDL_SetEventFilter(keep_resource_changes, chained);
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
#endif
}

}  // namespace kestrune::platform
