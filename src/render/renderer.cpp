// The Renderer: its making, its caches and drawing one frame.
#include "render/renderer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "base/numeric.hpp"
#include "render/image_memory.hpp"
#include "render/logo.hpp"
#include "render/text_renderer.hpp"
#include "base/siphash.hpp"

namespace kestrune::render {

namespace {

std::int32_t saturating_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(x);
}

// A dash pattern cairo accepts and can stroke in reasonable time: finite, not negative, and with
// a period of at least a hundredth of a DIP (cairo rejects an all-zero pattern, and a vanishing
// one would cut a long outline into millions of dashes).
bool usable_dashes(double dash, double gap, double offset) {
    return std::isfinite(dash) && std::isfinite(gap) && std::isfinite(offset) && dash >= 0 && gap >= 0 &&
           dash + gap >= 0.01;
}

struct PngReader {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

cairo_status_t read_png_bytes(void* closure, unsigned char* data, unsigned int length) {
    auto* reader = static_cast<PngReader*>(closure);
    // The subtraction cannot wrap, because `position` only grows after this check and so never
    // passes the size; a read past the end fails the whole decode.
    if (reader->bytes.size() - reader->position < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reader->bytes.data() + reader->position, length);
    reader->position += length;
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Dash lengths are keyed in hundredths of a DIP: a dash of 1.5 gives 150, and an offset of -3e7
// saturates at the lowest int32. Sub-hundredth differences share a key, and therefore a style.
StrokeKey stroke_key(const ui::Stroke& stroke) {
    if (stroke.kind != ui::StrokeKind::dashed) return {};
    return StrokeKey{
        .dash = saturating_u32(stroke.dash * 100.0f),
        .gap = saturating_u32(stroke.gap * 100.0f),
        .offset = saturating_i32(stroke.dash_offset * 100.0f),
        .width_bits = std::bit_cast<std::uint32_t>(stroke.width),
    };
}

std::size_t StrokeKeyHash::operator()(const StrokeKey& k) const {
    SipHasher13 h;
    h.write_u32(k.dash);
    h.write_u32(k.gap);
    h.write_i32(k.offset);
    h.write_u32(k.width_bits);
    return static_cast<std::size_t>(h.finish());
}

std::optional<StrokeStyle> get_or_create_stroke_style(Renderer& renderer, const ui::Stroke& stroke) {
    const StrokeKey key = stroke_key(stroke);
    // A hit returns a copy of the style stored under the key. A rejected dash pattern is never
    // stored, so it is checked again on every call.
    if (auto it = renderer.stroke_styles.find(key); it != renderer.stroke_styles.end()) return it->second;

    StrokeStyle style;
    if (stroke.kind == ui::StrokeKind::dashed) {
        // Dashes are kept in stroke widths, as the pattern scales with the outline it belongs to;
        // a width under 0.01 counts as 0.01 there.
        const float unit = std::max(stroke.width, 0.01f);
        style.dashed = true;
        // For a width of at least 0.01 this gives back the dash itself. Below that, it shrinks
        // with the width: width 0.005 and dash 2 give 2 / 0.01 * 0.005 = 1.
        style.dash = static_cast<double>(stroke.dash / unit) * stroke.width;
        style.gap = static_cast<double>(stroke.gap / unit) * stroke.width;
        style.offset = static_cast<double>(stroke.dash_offset / unit) * stroke.width;
        if (!usable_dashes(style.dash, style.gap, style.offset)) return std::nullopt;
    }
    // The map is emptied only once it already holds more than kMaxStrokeStyles entries, so it can
    // reach 65 entries before the next miss clears it.
    if (renderer.stroke_styles.size() > kMaxStrokeStyles) renderer.stroke_styles.clear();
    renderer.stroke_styles.emplace(key, style);
    return style;
}

RenderResult<SurfacePtr> decode_embedded_logo() {
    PngReader reader{embedded_logo_png()};
    // On a failure cairo hands back a surface in an error state, so the status check below is what
    // catches a bad or truncated stream.
    SurfacePtr image(cairo_image_surface_create_from_png_stream(read_png_bytes, &reader));
    if (const cairo_status_t status = cairo_surface_status(image.get()); status != CAIRO_STATUS_SUCCESS)
        return Err{RenderError{std::string("can't decode the logo: ") + cairo_status_to_string(status)}};
    return image;
}

RenderResult<Renderer> create_renderer(float dpi) {
    if (!(std::isfinite(dpi) && dpi > 0))
        return Err{RenderError{"can't draw at " + std::to_string(dpi) + " DPI"}};
    Renderer renderer;
    renderer.dpi = dpi;
    // Without text and shadow support the renderer is not made, whereas a logo that fails to
    // decode only leaves `logo` empty.
    if (auto attached = attach_text_and_shadows(renderer); !attached) return Err{attached.error()};
    if (auto logo = decode_embedded_logo()) renderer.logo = std::move(logo).value();
    renderer.bands = std::make_unique<BandPool>(default_band_workers());
    return renderer;
}

RenderResult<SurfacePtr> create_target(const Renderer& renderer, PixelSize size) {
    const std::string size_text = std::to_string(size.width) + " x " + std::to_string(size.height);
    if (size.width == 0 || size.height == 0)
        return Err{RenderError{"can't draw an image of " + size_text + " pixels"}};
    // cairo takes signed sizes; anything above its limit of 32767 is refused below.
    const int width = static_cast<int>(std::min<std::uint32_t>(size.width, 1u << 30));
    const int height = static_cast<int>(std::min<std::uint32_t>(size.height, 1u << 30));
    SurfacePtr target = create_image(width, height);
    if (const cairo_status_t status = cairo_surface_status(target.get()); status != CAIRO_STATUS_SUCCESS)
        return Err{RenderError{"can't make an image of " + size_text +
                               " pixels: " + cairo_status_to_string(status)}};
    // At 144 DPI the scale is 1.5, so a 100-DIP command covers 150 device pixels.
    const double scale = renderer.dpi / 96.0;
    cairo_surface_set_device_scale(target.get(), scale, scale);
    if (const cairo_status_t status = cairo_surface_status(target.get()); status != CAIRO_STATUS_SUCCESS)
        return Err{RenderError{std::string("can't scale the image: ") + cairo_status_to_string(status)}};
    return target;
}

RenderResult<Done> draw_frame(Renderer& renderer, cairo_surface_t* target,
                              std::span<const ui::DrawCommand> commands, ui::Rgba clear,
                              std::optional<TargetShows> shows) {
    cairo_t* cr = cairo_create(target);
    // `shows` is visible to the executor only while this list draws. Resetting it afterwards keeps
    // a later frame from reading a span into memory the caller may have freed.
    renderer.target_shows = shows;
    render_draw_list(renderer, cr, commands, clear);
    renderer.target_shows.reset();
    // The status must be read before the context is destroyed.
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    // The flush runs even after a failed frame, so the pixels are complete before anything reads
    // the surface memory directly, such as a texture upload or a put to the window.
    cairo_surface_flush(target);
    if (status != CAIRO_STATUS_SUCCESS)
        return Err{RenderError{std::string("drawing failed: ") + cairo_status_to_string(status)}};
    return Done{};
}

RenderResult<Done> draw_frame_within(Renderer& renderer, cairo_surface_t* target,
                                     std::span<const ui::DrawCommand> commands, ui::Rgba clear,
                                     std::span<const DeviceRect> rects, std::optional<TargetShows> shows) {
    cairo_t* cr = cairo_create(target);
    // The rectangles are in device pixels; the context's units are DIPs.
    const double scale = renderer.dpi / 96.0;
    // Undoing the target's device scale makes one unit here one device pixel, so the rectangles
    // can be added exactly as given.
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    cairo_new_path(cr);
    for (const DeviceRect& r : rects) cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    // The clip survives the reset of the matrix. The list is then drawn in DIPs under the device
    // scale, as in draw_frame, while staying confined to the rectangles.
    cairo_identity_matrix(cr);
    // These fields hold the caller's target and span only for this call. They are cleared again
    // below before anything can outlive them.
    renderer.drawing_within_target = target;
    renderer.drawing_within = rects;
    renderer.target_shows = shows;
    render_draw_list(renderer, cr, commands, clear, true);
    renderer.target_shows.reset();
    renderer.drawing_within_target = nullptr;
    renderer.drawing_within = {};
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    if (status != CAIRO_STATUS_SUCCESS)
        return Err{RenderError{std::string("drawing failed: ") + cairo_status_to_string(status)}};
    return Done{};
}

}  // namespace kestrune::render
