#pragma once
// Xlib's own answer to a failed request is to print it and end the process. A request can fail
// through no fault of ours: a window of another program (a drag's source, a window manager's check
// window, a dock) may go away between learning its id and asking about it. The program's handler
// logs such an error and carries on; the call that met it sees its failure as usual.
#include <cstdint>

namespace kestrune::platform {

// Makes the logging handler Xlib's, for every connection of the process (the window's included);
// the handler that was there before is dropped. Call after the window system has started (SDL sets
// its own on start-up). Harmless where the window is not on X11.
void install_x11_error_handler();

// How many X errors the handler has met since the process started.
std::uint64_t x11_errors_met();

}  // namespace kestrune::platform
