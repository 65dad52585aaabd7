// Draws 200 distinct card shadows (each blurred anew) and then the same 200 again from the cache,
// on a 1600 x 1000 DIP image at device scales 1 and 2, and prints the time per shadow.
#include <cairo.h>

#include <chrono>
#include <cstdio>

#include "render/shadow_blur.hpp"

namespace {

using kestrune::render::ShadowCache;
using Shadow = kestrune::ui::DrawCommand::Shadow;

// The UI's shadows: cards and panels of a few hundred DIPs with blurs of 8 to 32.
Shadow card(int i) {
    Shadow s;
    s.x = static_cast<float>(20 + (i * 37) % 1000);
    s.y = static_cast<float>(20 + (i * 53) % 600);
    s.w = static_cast<float>(160 + (i * 7) % 240);
    s.h = static_cast<float>(90 + (i * 11) % 200);
    s.radius = 12;
    s.dy = 4;
    s.blur = static_cast<float>(8 + (i % 4) * 8);
    s.knockout = i % 2 == 0;
    s.colour = {0, 0, 0, 0.18f};
    return s;
}

double time_ms(cairo_t* cr, ShadowCache& cache, double scale) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) cache.draw(cr, card(i), scale);
    cairo_surface_flush(cairo_get_target(cr));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    for (double scale : {1.0, 2.0}) {
        cairo_surface_t* surface = cairo_image_surface_create(
            CAIRO_FORMAT_ARGB32, static_cast<int>(1600 * scale), static_cast<int>(1000 * scale));
        cairo_surface_set_device_scale(surface, scale, scale);
        cairo_t* cr = cairo_create(surface);
        ShadowCache cache;
        const double uncached = time_ms(cr, cache, scale);
        const double cached = time_ms(cr, cache, scale);
        std::printf(
            "scale %.0f: 200 uncached shadows %.1f ms (%.3f ms each), 200 cached %.1f ms (%.3f ms each)\n",
            scale, uncached, uncached / 200, cached, cached / 200);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    return 0;
}
