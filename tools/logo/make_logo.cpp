// Draws the logo: a rounded square in a blue-to-violet gradient holding a faint key ring and a
// white waveform of nine rounded bars. Writes a 512 x 512 RGBA PNG to the path given.
#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kSize = 512;

void rounded_square(cairo_t* cr, double x, double y, double side, double radius) {
    constexpr double kPi = 3.14159265358979323846;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + side - radius, y + radius, radius, -kPi / 2, 0);
    cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, kPi / 2);
    cairo_arc(cr, x + radius, y + side - radius, radius, kPi / 2, kPi);
    cairo_arc(cr, x + radius, y + radius, radius, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

void draw_logo(cairo_t* cr) {
    constexpr double kPi = 3.14159265358979323846;
    // Background tile.
    cairo_pattern_t* tile = cairo_pattern_create_linear(32, 32, 480, 480);
    cairo_pattern_add_color_stop_rgb(tile, 0.0, 0.29, 0.42, 1.00);
    cairo_pattern_add_color_stop_rgb(tile, 1.0, 0.52, 0.24, 0.96);
    rounded_square(cr, 32, 32, 448, 104);
    cairo_set_source(cr, tile);
    cairo_fill(cr);
    cairo_pattern_destroy(tile);

    // A faint ring, the wheel of keys, with a brighter arc for the key found.
    cairo_set_line_width(cr, 18);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.22);
    cairo_arc(cr, 256, 256, 168, 0, 2 * kPi);
    cairo_stroke(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_arc(cr, 256, 256, 168, -kPi / 2 - 0.28, -kPi / 2 + 0.28);
    cairo_stroke(cr);

    // The waveform: nine bars, tallest at the centre.
    constexpr int kBars = 9;
    constexpr double kBarWidth = 20, kGap = 12;
    const double heights[kBars] = {0.30, 0.52, 0.78, 0.62, 1.00, 0.70, 0.84, 0.48, 0.28};
    const double total = kBars * kBarWidth + (kBars - 1) * kGap;
    cairo_set_source_rgb(cr, 1, 1, 1);
    for (int i = 0; i < kBars; ++i) {
        const double h = 36 + 184 * heights[i];
        const double x = 256 - total / 2 + i * (kBarWidth + kGap);
        cairo_new_path(cr);
        const double r = kBarWidth / 2;
        cairo_arc(cr, x + r, 256 - h / 2 + r, r, kPi, 2 * kPi);
        cairo_arc(cr, x + r, 256 + h / 2 - r, r, 0, kPi);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    draw_logo(cr);
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "can't write %s: %s\n", argv[1], cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
