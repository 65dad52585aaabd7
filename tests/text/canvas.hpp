#pragma once
// A small ARGB image to draw on at a device scale, with the alpha of its pixels read back, for the
// text and shadow tests. Images are also written as PNG files into the test's temporary folder so
// that they can be looked at.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace kestrune::testing_canvas {

class Canvas {
   public:
    // width x height device pixels, `scale` device pixels per DIP.
    Canvas(int width, int height, double scale = 1.0) : scale_(scale) {
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_surface_set_device_scale(surface_, scale, scale);
        cr_ = cairo_create(surface_);
    }
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() { return cr_; }
    double scale() const { return scale_; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }

    // Alpha (0 to 255) of the device pixel (x, y).
    int alpha(int x, int y) {
        cairo_surface_flush(surface_);
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        std::uint32_t px;
        std::memcpy(&px, data + y * stride + x * 4, 4);
        return static_cast<int>(px >> 24);
    }

    // Bounding box of the pixels with alpha above 0, in device pixels; w = 0 when there are none.
    struct Box {
        int x = 0, y = 0, w = 0, h = 0;
    };
    Box ink() {
        int x0 = width(), y0 = height(), x1 = -1, y1 = -1;
        for (int y = 0; y < height(); ++y)
            for (int x = 0; x < width(); ++x)
                if (alpha(x, y) > 0) {
                    x0 = std::min(x0, x);
                    y0 = std::min(y0, y);
                    x1 = std::max(x1, x);
                    y1 = std::max(y1, y);
                }
        if (x1 < 0) return {};
        return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    }

    void clear() {
        cairo_save(cr_);
        cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr_);
        cairo_restore(cr_);
    }

    // Writes the image as <temporary folder>/<name>.png.
    void save(const std::string& name) {
        cairo_surface_flush(surface_);
        cairo_surface_write_to_png(surface_, (::testing::TempDir() + name + ".png").c_str());
    }

   private:
    double scale_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

}  // namespace kestrune::testing_canvas
