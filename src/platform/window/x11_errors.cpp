// An Xlib error handler that logs a failed request instead of ending the process.
#include "platform/window/x11_errors.hpp"

#include <atomic>
#include <cstdio>

// Last: Xlib's macros (None, Status, Bool) must not reach other headers.
#include <X11/Xlib.h>

namespace kestrune::platform {

namespace {

std::atomic<std::uint64_t> g_errors{0};

// Errors are logged up to this many; a flood of them (a window manager gone mad) is only counted.
constexpr std::uint64_t kLoggedErrors = 20;

int log_and_carry_on(Display* display, XErrorEvent* error) {
    const std::uint64_t count = g_errors.fetch_add(1) + 1;
    if (count > kLoggedErrors) return 0;
    char text[160] = "";
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "Kestrune: X error ignored: %s (request %d.%d, resource 0x%lx)%s\n", text,
                 static_cast<int>(error->request_code), static_cast<int>(error->minor_code),
                 static_cast<unsigned long>(error->resourceid),
                 count == kLoggedErrors ? "; further X errors are not logged" : "");
    return 0;
}

}  // namespace

void install_x11_error_handler() { XSetErrorHandler(log_and_carry_on); }

std::uint64_t x11_errors_met() { return g_errors.load(); }

}  // namespace kestrune::platform
