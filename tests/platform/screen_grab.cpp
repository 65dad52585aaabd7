/*
 * Copies an X display's whole root window, pixel by pixel, into a Cairo RGB24 surface and saves it
 * as a PNG; returns false when the display will not open, the screen cannot be read or the write
 * fails.
 */
#include "screen_grab.hpp"

#include <cairo.h>

#include <cstdint>

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestrune::testing {

bool grab_x_screen(const std::string& display, const std::filesystem::path& png) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    const Window root = DefaultRootWindow(x);
    XWindowAttributes attributes{};
    // The root window's size is the screen's, so the grab covers all of it.
    XGetWindowAttributes(x, root, &attributes);
    XImage* image = XGetImage(x, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    bool written = false;
    if (image != nullptr) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image->width, image->height);
        // Flush before writing the surface's data directly, and mark it dirty afterwards, as Cairo
        // asks.
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < image->height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
            // XGetPixel copes with any image layout; the mask clears the top byte, which RGB24
            // leaves unused.
            for (int px = 0; px < image->width; ++px)
                row[px] = static_cast<std::uint32_t>(XGetPixel(image, px, y)) & 0x00FFFFFFu;
        }
        cairo_surface_mark_dirty(surface);
        written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        XDestroyImage(image);
    }
    XCloseDisplay(x);
    return written;
}

}  // namespace kestrune::testing
