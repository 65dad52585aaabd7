// The draw-list executor.
//
// Sections: layer bounds (the first pass) · shapes · layers · render_draw_list.
#include "render/draw_executor.hpp"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <cstring>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "render/cairo_util.hpp"
#include "render/damage.hpp"
#include "render/image_memory.hpp"
#include "render/path_geometry.hpp"
#include "render/renderer.hpp"
#include "render/text_renderer.hpp"
#include "base/siphash.hpp"

namespace kestrune::render {

std::size_t LayerCache::image_bytes() const {
    std::size_t bytes = 0;
    auto add = [&bytes](const SurfacePtr& image) {
        if (image)
            bytes += static_cast<std::size_t>(cairo_image_surface_get_stride(image.get())) *
                     static_cast<std::size_t>(cairo_image_surface_get_height(image.get()));
    };
    for (const LayerCacheEntry& e : entries) add(e.image);
    for (const SurfacePtr& image : spare) add(image);
    if (closed) add(closed->image);
    for (const LayerCacheEntry& e : ahead) add(e.image);
    return bytes;
}

namespace {

using ui::DrawCommand;

// ---- layer bounds ----

// An axis-aligned rectangle by its edges.
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool positive() const { return x1 > x0 && y1 > y0; }
};

Box box_of(double x, double y, double w, double h) {
    return {std::min(x, x + w), std::min(y, y + h), std::max(x, x + w), std::max(y, y + h)};
}

Box grown(Box b, double by) { return {b.x0 - by, b.y0 - by, b.x1 + by, b.y1 + by}; }

bool finite_box(const Box& b) {
    return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1);
}

void unite(std::optional<Box>& acc, const Box& b) {
    if (!finite_box(b)) return;
    if (!acc) {
        acc = b;
        return;
    }
    acc->x0 = std::min(acc->x0, b.x0);
    acc->y0 = std::min(acc->y0, b.y0);
    acc->x1 = std::max(acc->x1, b.x1);
    acc->y1 = std::max(acc->y1, b.y1);
}

// The box of a shape with an outline: grown by half the width and a pixel of antialiasing.
Box shape_extent(float x, float y, float w, float h, const ui::Stroke& stroke) {
    const double p = stroke.kind == ui::StrokeKind::none ? 0.0 : stroke.width / 2.0 + 1.0;
    return grown({x, y, x + std::max(w, 0.0f), y + std::max(h, 0.0f)}, p);
}

std::optional<Box> path_extent(const DrawCommand::Path& path) {
    double p = path.stroke.kind == ui::StrokeKind::none ? 1.0 : path.stroke.width + 1.0;
    std::optional<Box> box;
    auto add = [&box](float x, float y) { unite(box, Box{x, y, x, y}); };
    for (const ui::PathSegment& segment : path.segments) {
        if (const auto* s = std::get_if<ui::PathSegment::MoveTo>(&segment.value)) add(s->x, s->y);
        if (const auto* s = std::get_if<ui::PathSegment::LineTo>(&segment.value)) add(s->x, s->y);
        if (const auto* s = std::get_if<ui::PathSegment::ArcTo>(&segment.value)) {
            add(s->x, s->y);
            p = std::max(p, 2.0 * s->radius + 1.0);
        }
        if (const auto* s = std::get_if<ui::PathSegment::CubicTo>(&segment.value)) {
            add(s->c1x, s->c1y);
            add(s->c2x, s->c2y);
            add(s->x, s->y);
        }
    }
    if (box) box = grown(*box, p);
    return box;
}

// Where a command may draw, in its layer's coordinates; none for layer commands.
std::optional<Box> command_extent(const DrawCommand& command) {
    switch (command.kind()) {
        case DrawCommand::Kind::rect: {
            const auto& c = std::get<DrawCommand::Rect>(command.value);
            return shape_extent(c.x, c.y, c.w, c.h, c.stroke);
        }
        case DrawCommand::Kind::ellipse: {
            const auto& c = std::get<DrawCommand::Ellipse>(command.value);
            return shape_extent(c.x, c.y, c.w, c.h, c.stroke);
        }
        case DrawCommand::Kind::line: {
            const auto& c = std::get<DrawCommand::Line>(command.value);
            const double p = std::max(c.width, 1.0f) + 1.0;
            return grown(
                {std::min(c.x1, c.x2), std::min(c.y1, c.y2), std::max(c.x1, c.x2), std::max(c.y1, c.y2)}, p);
        }
        case DrawCommand::Kind::path: return path_extent(std::get<DrawCommand::Path>(command.value));
        case DrawCommand::Kind::text: {
            const auto& c = std::get<DrawCommand::Text>(command.value);
            return box_of(c.x, c.y, c.w, c.h);
        }
        case DrawCommand::Kind::image: {
            const auto& c = std::get<DrawCommand::Image>(command.value);
            return box_of(c.x, c.y, c.w, c.h);
        }
        case DrawCommand::Kind::shadow: {
            const auto& c = std::get<DrawCommand::Shadow>(command.value);
            // The blur's three box passes reach about three standard deviations (1.5 x blur).
            return grown(box_of(c.x + c.dx, c.y + c.dy, c.w, c.h),
                         static_cast<double>(c.spread) + 1.5 * std::fabs(static_cast<double>(c.blur)) + 1.0);
        }
        case DrawCommand::Kind::push_layer:
        case DrawCommand::Kind::pop_layer: return std::nullopt;
    }
    return std::nullopt;
}

Box transformed_bounds(const Box& b, const ui::Transform& t) {
    std::optional<Box> out;
    for (const auto& [x, y] : {std::pair{b.x0, b.y0}, {b.x1, b.y0}, {b.x0, b.y1}, {b.x1, b.y1}}) {
        const double tx = x * t.m11 + y * t.m21 + t.dx;
        const double ty = x * t.m12 + y * t.m22 + t.dy;
        unite(out, Box{tx, ty, tx, ty});
    }
    return out.value_or(Box{});
}

// The content rectangle of every PushLayer, in list order: what its commands (and nested layers)
// may touch, cut to its clip. A layer whose content lies wholly outside its clip adds nothing to
// the layer around it.
std::vector<Box> compute_layer_bounds(std::span<const DrawCommand> commands) {
    struct Open {
        const DrawCommand::PushLayer* layer;
        std::size_t index;
        std::optional<Box> acc;
    };
    std::vector<Box> bounds;
    std::vector<Open> open;
    auto close_innermost = [&](bool pass_outward) {
        Open closing = std::move(open.back());
        open.pop_back();
        Box r = closing.acc.value_or(Box{});
        if (const auto& clip = closing.layer->clip) {
            const Box c = box_of(clip->x, clip->y, clip->w, clip->h);
            r = {std::max(r.x0, c.x0), std::max(r.y0, c.y0), std::min(r.x1, c.x1), std::min(r.y1, c.y1)};
            r.x1 = std::max(r.x1, r.x0);
            r.y1 = std::max(r.y1, r.y0);
        }
        bounds[closing.index] = r;
        if (pass_outward && r.positive() && !open.empty()) {
            const auto& t = closing.layer->transform;
            unite(open.back().acc, t ? transformed_bounds(r, *t) : r);
        }
    };
    for (const DrawCommand& command : commands) {
        if (const auto* push = std::get_if<DrawCommand::PushLayer>(&command.value)) {
            open.push_back({push, bounds.size(), std::nullopt});
            bounds.emplace_back();
        } else if (command.kind() == DrawCommand::Kind::pop_layer) {
            if (!open.empty()) close_innermost(true);
        } else if (!open.empty()) {
            if (auto extent = command_extent(command)) unite(open.back().acc, *extent);
        }
    }
    while (!open.empty()) close_innermost(false);
    return bounds;
}

// ---- shapes ----

struct CairoSink {
    cairo_t* cr;
    void move_to(double x, double y) { cairo_move_to(cr, x, y); }
    void line_to(double x, double y) { cairo_line_to(cr, x, y); }
    void curve_to(double x1, double y1, double x2, double y2, double x3, double y3) {
        cairo_curve_to(cr, x1, y1, x2, y2, x3, y3);
    }
    void close() { cairo_close_path(cr); }
};

bool strokes(const ui::Stroke& stroke) {
    return stroke.kind != ui::StrokeKind::none && std::isfinite(stroke.width) && stroke.width > 0;
}

// Fills and outlines the current path, then clears it. A solid outline of a rect or ellipse is
// plain (flat caps, mitred joins keep square corners sharp); a dashed one takes its dash style.
void fill_and_outline(Renderer& renderer, cairo_t* cr, const std::optional<ui::Rgba>& fill,
                      const ui::Stroke& stroke, bool dashes_allowed, double outline_length) {
    if (fill) {
        set_colour(cr, *fill);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_fill_preserve(cr);
    }
    if (strokes(stroke)) {
        std::optional<StrokeStyle> style;
        if (dashes_allowed && stroke.kind == ui::StrokeKind::dashed)
            style = dashes_within_reason(get_or_create_stroke_style(renderer, stroke), outline_length);
        apply_stroke_style(cr, style);
        set_colour(cr, stroke.colour);
        cairo_set_line_width(cr, stroke.width);
        cairo_stroke_preserve(cr);
    }
    cairo_new_path(cr);
}

void draw_rect(Renderer& renderer, cairo_t* cr, const DrawCommand::Rect& c) {
    if (!finite_all({c.x, c.y, c.w, c.h, c.radius})) return;
    cairo_new_path(cr);
    if (c.radius > 0.01f) {
        CairoSink sink{cr};
        trace_rounded_rect(sink, c.x, c.y, c.w, c.h, c.radius, c.radius);
    } else {
        cairo_rectangle(cr, c.x, c.y, c.w, c.h);
    }
    fill_and_outline(renderer, cr, c.fill, c.stroke, true, 2.0 * (std::fabs(c.w) + std::fabs(c.h)));
}

void draw_ellipse(Renderer& renderer, cairo_t* cr, const DrawCommand::Ellipse& c) {
    if (!finite_all({c.x, c.y, c.w, c.h})) return;
    constexpr double kKappa = 0.5522847498307936;
    const double cx = c.x + c.w / 2.0, cy = c.y + c.h / 2.0;
    const double rx = std::fabs(c.w / 2.0), ry = std::fabs(c.h / 2.0);
    const double kx = kKappa * rx, ky = kKappa * ry;
    cairo_new_path(cr);
    cairo_move_to(cr, cx + rx, cy);
    cairo_curve_to(cr, cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
    cairo_curve_to(cr, cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
    cairo_curve_to(cr, cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
    cairo_curve_to(cr, cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
    cairo_close_path(cr);
    // Ellipse outlines are always solid: no view records a dashed one.
    fill_and_outline(renderer, cr, c.fill, c.stroke, false, 0.0);
}

void draw_line(Renderer& renderer, cairo_t* cr, const DrawCommand::Line& c) {
    if (!finite_all({c.width, c.x1, c.y1, c.x2, c.y2})) return;
    float x1 = c.x1, y1 = c.y1, x2 = c.x2, y2 = c.y2;
    double width = c.width;
    std::optional<StrokeStyle> style;
    if (c.width > 0) {
        ui::Stroke solid;
        solid.kind = ui::StrokeKind::solid;
        solid.width = c.width;
        style = get_or_create_stroke_style(renderer, solid);
    } else {
        // A hairline: one device pixel wide, on the centre of a pixel row (horizontal lines) or
        // column (all others), so it stays crisp at every scale.
        const float s = renderer.dpi / 96.0f;
        auto snap = [s](float v) { return (std::floor(v * s) + 0.5f) / s; };
        if (std::fabs(y1 - y2) < 0.01f) {
            y1 = snap(y1);
            y2 = snap(y2);
        } else {
            x1 = snap(x1);
            x2 = snap(x2);
        }
        width = 1.0 / s;
    }
    cairo_new_path(cr);
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    apply_stroke_style(cr, style);
    set_colour(cr, c.colour);
    cairo_set_line_width(cr, width);
    cairo_stroke(cr);
}

bool usable_transform(cairo_t* cr, const cairo_matrix_t& m);

// Paints the logo in its own coordinates (0, 0, width, height), edge pixels repeated outwards so its
// border stays sharp inside its box.
void paint_logo(cairo_t* cr, cairo_surface_t* logo, cairo_filter_t filter, double opacity) {
    cairo_set_source_surface(cr, logo, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filter);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, cairo_image_surface_get_width(logo), cairo_image_surface_get_height(logo));
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, opacity);
}

// The logo resampled for the device, and where its image goes: at whole device pixels (copied), or
// shifted by a fraction of a pixel (filtered).
struct DeviceLogo {
    cairo_surface_t* image = nullptr;
    double shift_x = 0, shift_y = 0;
    bool on_its_way = false;  // no image: the one it is shifted from is still being made
};

// Where the logo lands on the device under the matrix `m` (the logo's own coordinates to DIPs): its
// key, the device rectangle of whole pixels it touches and where in its first pixel it starts. None
// for a matrix that rotates or mirrors, or a logo too big or too small to keep an image of.
struct LogoPlace {
    LogoKey key;
    std::uint64_t hash = 0;
    double left = 0, top = 0;  // device position of its top-left corner
    double x0 = 0, y0 = 0;     // the whole device pixel it starts in
    double dw = 0, dh = 0;     // its device size
    int pw = 0, ph = 0;        // the whole device pixels it touches
    double sx = 0, sy = 0;     // logo pixels to device pixels
};

std::optional<LogoPlace> logo_place(const cairo_matrix_t& m, double scale, cairo_surface_t* logo) {
    if (m.xy != 0 || m.yx != 0 || !(m.xx > 0) || !(m.yy > 0)) return std::nullopt;
    const double lw = cairo_image_surface_get_width(logo), lh = cairo_image_surface_get_height(logo);
    LogoPlace p;
    p.left = m.x0 * scale, p.top = m.y0 * scale;
    p.dw = m.xx * lw * scale, p.dh = m.yy * lh * scale;
    p.x0 = std::floor(p.left), p.y0 = std::floor(p.top);
    const double pw = std::ceil(p.left + p.dw) - p.x0, ph = std::ceil(p.top + p.dh) - p.y0;
    if (!(pw >= 1 && ph >= 1 && pw <= 4096 && ph <= 4096)) return std::nullopt;
    p.pw = static_cast<int>(pw), p.ph = static_cast<int>(ph);
    p.sx = m.xx * scale, p.sy = m.yy * scale;
    p.key = LogoKey{{std::bit_cast<std::uint64_t>(p.dw), std::bit_cast<std::uint64_t>(p.dh),
                     std::bit_cast<std::uint64_t>(p.left - p.x0), std::bit_cast<std::uint64_t>(p.top - p.y0)}};
    SipHasher13 h;
    for (std::uint64_t b : p.key.bits) h.write_u64(b);
    p.hash = h.finish();
    return p;
}

// The logo resampled onto `w` x `h` transparent device pixels, `sx` x `sy` device pixels a logo
// pixel, its corner `phase` into the first pixel: the one resampling every logo image comes from, on
// whichever thread, so that equal inputs give equal pixels.
SurfacePtr resample_logo(cairo_surface_t* logo, cairo_filter_t filter, double sx, double sy, double phase_x,
                         double phase_y, int w, int h) {
    SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_t* c = cairo_create(image.get());
    cairo_translate(c, phase_x, phase_y);
    cairo_scale(c, sx, sy);
    paint_logo(c, logo, filter, 1.0);
    const bool ok = cairo_status(c) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(c);
    cairo_surface_flush(image.get());
    return ok ? std::move(image) : nullptr;
}

constexpr std::chrono::microseconds kForever = std::chrono::hours(1);
// How long a frame waits for the image at rest of a logo it shows moving.
constexpr std::chrono::microseconds kAheadWait{3000};

// The logo resampled for the place `rest` (where a logo moved by the layers around it comes to rest),
// made on a thread of its own when first asked for and kept: the frames of its motion shift it, and
// the first at rest shows it as it is, with no resampling on this thread. A renderer drawing aside
// makes it at once. Waits for it at most `wait` when it is still on its way; null when it is not
// ready by then or cannot be made.
cairo_surface_t* logo_at_rest(Renderer& renderer, const LogoPlace& rest, cairo_surface_t* logo, cairo_filter_t filter,
                              std::chrono::microseconds wait) {
    std::optional<LogoAhead>& ahead = renderer.logo_ahead;
    if (!ahead || !(ahead->key == rest.key)) {
        ahead.emplace();
        ahead->key = rest.key;
        bool started = false;
        if (!renderer.draws_aside) {
            // The thread resamples a copy of its own: the logo is only ever read, but cairo's source
            // bookkeeping is not meant to be shared between threads.
            SurfacePtr copy(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(logo),
                                                       cairo_image_surface_get_height(logo)));
            if (cairo_surface_status(copy.get()) == CAIRO_STATUS_SUCCESS) {
                cairo_surface_flush(logo);
                cairo_surface_flush(copy.get());
                const int stride = cairo_image_surface_get_stride(logo);
                if (stride == cairo_image_surface_get_stride(copy.get())) {
                    std::memcpy(cairo_image_surface_get_data(copy.get()), cairo_image_surface_get_data(logo),
                                static_cast<std::size_t>(stride) *
                                    static_cast<std::size_t>(cairo_image_surface_get_height(logo)));
                    cairo_surface_mark_dirty(copy.get());
                    std::promise<SurfacePtr> promise;
                    ahead->making = promise.get_future();
                    try {
                        std::thread([promise = std::move(promise), copy = std::move(copy), filter, rest]() mutable {
                            promise.set_value(resample_logo(copy.get(), filter, rest.sx, rest.sy, rest.left - rest.x0,
                                                            rest.top - rest.y0, rest.pw, rest.ph));
                        }).detach();
                        started = true;
                    } catch (const std::system_error&) {
                        ahead->making = {};
                    }
                }
            }
        }
        if (!started) {
            ahead->image =
                resample_logo(logo, filter, rest.sx, rest.sy, rest.left - rest.x0, rest.top - rest.y0, rest.pw, rest.ph);
            ++renderer.logo_resamples;
        }
    }
    if (ahead->making.valid()) {
        if (wait < kForever && ahead->making.wait_for(wait) != std::future_status::ready) return nullptr;
        ahead->image = ahead->making.get();
    }
    return ahead->image.get();
}

// Resampling the logo with the best filter costs milliseconds a frame, so it is done once for each
// place on the device it lands on: the logo as `cr` would draw it (its current matrix in the logo's
// coordinates), on transparent pixels spanning the whole device pixels it touches. A logo moved by
// the layers around it (`rest` is its matrix with their transforms left out: every motion here
// comes to rest there) is shifted, filtered, from its image at rest, made ahead on a thread of its
// own (see logo_at_rest); one that lands somewhere new frame after frame otherwise (the layout
// around it changing) is resampled once at its size and shifted to each place until it holds
// still. Only for a matrix that neither rotates nor mirrors; no image otherwise or when none can be
// made.
DeviceLogo logo_at_device_size(Renderer& renderer, cairo_t* cr, cairo_surface_t* logo, cairo_filter_t filter,
                               const cairo_matrix_t& rest_matrix) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    const double scale = renderer.dpi / 96.0;
    const std::optional<LogoPlace> place = logo_place(m, scale, logo);
    if (!place) return {};
    const LogoKey& key = place->key;
    const double left = place->left, top = place->top, x0 = place->x0, y0 = place->y0;
    const std::uint64_t hash = place->hash;
    MovingLogo& moving = renderer.moving_logo;
    const bool slides = moving.last_missed && !(moving.last == key);
    const LogoKey previous = moving.last;
    moving.last = key;
    if (SurfacePtr* found = renderer.logo_cache.find(hash, key)) {
        moving.last_missed = false;
        moving.image.reset();  // held still
        return {found->get()};
    }
    const std::optional<LogoPlace> rest = logo_place(rest_matrix, scale, logo);
    if (rest && rest->key == key && renderer.logo_ahead && renderer.logo_ahead->key == key) {
        // Come to rest where its image was made ahead.
        if (cairo_surface_t* made = logo_at_rest(renderer, *rest, logo, filter, kForever)) {
            moving.last_missed = false;
            moving.image.reset();
            return {renderer.logo_cache.insert(hash, key, SurfacePtr(cairo_surface_reference(made))).get()};
        }
    }
    moving.last_missed = true;
    const std::array<std::uint64_t, 2> size{key.bits[0], key.bits[1]};
    if (rest && !(rest->key == key) && rest->key.bits[0] == key.bits[0] && rest->key.bits[1] == key.bits[1] &&
        !(slides && moving.image && moving.size == size)) {
        // Moved by the layers around it: shifted from its image at rest, which a frame waits for a
        // moment at most (as for a dialog's panel on its way).
        if (cairo_surface_t* made = logo_at_rest(renderer, *rest, logo, filter, kAheadWait)) {
            moving.image.reset(cairo_surface_reference(made));
            moving.phase_x = rest->left - rest->x0;
            moving.phase_y = rest->top - rest->y0;
            moving.size = size;
            return {moving.image.get(), left - x0 - moving.phase_x, top - y0 - moving.phase_y};
        }
        if (renderer.logo_ahead && renderer.logo_ahead->making.valid()) {
            DeviceLogo plain;
            plain.on_its_way = true;
            return plain;
        }
    }
    auto resample = [&](double phase_x, double phase_y, int w, int hh) -> SurfacePtr {
        ++renderer.logo_resamples;
        return resample_logo(logo, filter, place->sx, place->sy, phase_x, phase_y, w, hh);
    };
    if (slides) {
        if (!moving.image || moving.size != size) {
            // The last frame's logo, resampled for its place at this size, is shifted from there:
            // a resampling at 4K takes tens of milliseconds (the tour's opening made two).
            SipHasher13 ph;
            for (std::uint64_t b : previous.bits) ph.write_u64(b);
            SurfacePtr* last = previous.bits[0] == key.bits[0] && previous.bits[1] == key.bits[1]
                                   ? renderer.logo_cache.find(ph.finish(), previous)
                                   : nullptr;
            if (last != nullptr && *last) {
                moving.image.reset(cairo_surface_reference(last->get()));
                moving.phase_x = std::bit_cast<double>(previous.bits[2]);
                moving.phase_y = std::bit_cast<double>(previous.bits[3]);
            } else {
                moving.image = resample(0, 0, static_cast<int>(std::ceil(place->dw)), static_cast<int>(std::ceil(place->dh)));
                moving.phase_x = moving.phase_y = 0;
            }
            moving.size = size;
        }
        if (moving.image) return {moving.image.get(), left - x0 - moving.phase_x, top - y0 - moving.phase_y};
    }
    SurfacePtr image = resample(left - x0, top - y0, place->pw, place->ph);
    if (!image) return {};
    return {renderer.logo_cache.insert(hash, key, std::move(image)).get()};
}

// The filter the logo is resampled with under `m` (the logo's own coordinates to DIPs): how many logo
// pixels one device pixel spans along each axis decides. Beyond 1024 the logo would be under half a
// pixel across and pixman's fixed-point transform overflows, which cairo reports as running out of
// memory: such an image is not drawn (none). Above 16 cairo's best filter would need an enormous
// kernel; its good filter caps the kernel.
std::optional<cairo_filter_t> logo_filter(cairo_matrix_t m, double scale) {
    m.xx *= scale, m.yx *= scale, m.xy *= scale, m.yy *= scale;
    const double shrink =
        cairo_matrix_invert(&m) == CAIRO_STATUS_SUCCESS
            ? std::max({std::fabs(m.xx), std::fabs(m.yx), std::fabs(m.xy), std::fabs(m.yy)})
            : std::numeric_limits<double>::infinity();
    if (!(shrink <= 1024)) return std::nullopt;
    return shrink <= 16 ? CAIRO_FILTER_BEST : CAIRO_FILTER_GOOD;
}

// The matrix placing the logo in the image command's box, in its coordinates; none for a box it
// cannot be placed in.
std::optional<cairo_matrix_t> logo_box(const Renderer& renderer, const DrawCommand::Image& c) {
    cairo_surface_t* logo = renderer.logo.get();
    if (logo == nullptr || !finite_all({c.opacity, c.x, c.y, c.w, c.h}) || !(c.w > 0 && c.h > 0)) return std::nullopt;
    const int width = cairo_image_surface_get_width(logo), height = cairo_image_surface_get_height(logo);
    if (width <= 0 || height <= 0) return std::nullopt;
    cairo_matrix_t place;
    cairo_matrix_init(&place, c.w / width, 0, 0, c.h / height, c.x, c.y);
    return place;
}

// A renderer drawing a layer aside meets a logo in a layer still fully transparent (a dialog's
// picture about to fade and slide in): it makes the logo's image at rest at once, for the window's
// frames that show it moving to take (see logo_at_rest).
void prepare_hidden_logo(Renderer& renderer, const DrawCommand::Image& c, const cairo_matrix_t& rest) {
    const std::optional<cairo_matrix_t> place = logo_box(renderer, c);
    if (!renderer.draws_aside || !place) return;
    cairo_matrix_t rest_matrix;
    cairo_matrix_multiply(&rest_matrix, &*place, &rest);
    const double scale = renderer.dpi / 96.0;
    const std::optional<cairo_filter_t> filter = logo_filter(rest_matrix, scale);
    const std::optional<LogoPlace> at_rest = logo_place(rest_matrix, scale, renderer.logo.get());
    if (filter && at_rest) logo_at_rest(renderer, *at_rest, renderer.logo.get(), *filter, kForever);
}

// `rest` is the matrix the list's layers started from (the image's with their transforms left out).
void draw_image(Renderer& renderer, cairo_t* cr, const DrawCommand::Image& c, const cairo_matrix_t& rest) {
    const std::optional<cairo_matrix_t> place = logo_box(renderer, c);
    if (!place || !usable_transform(cr, *place)) return;
    cairo_surface_t* logo = renderer.logo.get();
    cairo_save(cr);
    cairo_transform(cr, &*place);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    const double scale = renderer.dpi / 96.0;
    const std::optional<cairo_filter_t> filter = logo_filter(m, scale);
    if (!filter) {
        cairo_restore(cr);
        return;
    }
    cairo_matrix_t rest_matrix;
    cairo_matrix_multiply(&rest_matrix, &*place, &rest);
    const DeviceLogo cached = logo_at_device_size(renderer, cr, logo, *filter, rest_matrix);
    if (cached.image != nullptr) {
        // The cached pixels sit on whole device pixels: copied, not filtered again (unless shifted).
        double x0 = 0, y0 = 0;
        cairo_user_to_device(cr, &x0, &y0);
        cairo_identity_matrix(cr);
        cairo_scale(cr, 1.0 / scale, 1.0 / scale);
        cairo_set_source_surface(cr, cached.image, std::floor(x0 * scale) + cached.shift_x,
                                 std::floor(y0 * scale) + cached.shift_y);
        if (cached.shift_x != 0 || cached.shift_y != 0)
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint_with_alpha(cr, unit_value(c.opacity));
        cairo_restore(cr);
        return;
    }
    // A moving logo whose image at rest is still on its way: this frame of the motion draws it with
    // the good filter, a fraction of the time.
    paint_logo(cr, logo, cached.on_its_way ? CAIRO_FILTER_GOOD : *filter, unit_value(c.opacity));
    cairo_restore(cr);
}

// ---- layers ----

// What a PushLayer did, so its PopLayer can undo it. Every layer saves the context's state; a
// layer that fades pushes a group; a layer that hides its content (a transform that collapses
// the plane, an unusable clip, opacity 0) counts in `hidden` until it is closed.
struct LayerOp {
    bool group = false;
    bool hides = false;
    double opacity = 1;
};

cairo_matrix_t to_cairo(const ui::Transform& t) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.m11, t.m12, t.m21, t.m22, t.dx, t.dy);
    return m;
}

// Whether `m` can be applied before the current transform and keep it usable: every entry of
// both it and the product finite, and the product neither collapsing the plane (cairo's sticky
// error) nor so stretched or squashed in any direction that stroking under it would build pens and
// polygons of millions of vertices (a width of 100 under a scale of 1e-22 stalls a frame for
// seconds, then runs out of memory). Content drawn that small is invisible anyway, and the
// program's own transforms stay within a few times the display scale.
bool usable_transform(cairo_t* cr, const cairo_matrix_t& m) {
    auto finite = [](const cairo_matrix_t& t) {
        return std::isfinite(t.xx) && std::isfinite(t.yx) && std::isfinite(t.xy) && std::isfinite(t.yy) &&
               std::isfinite(t.x0) && std::isfinite(t.y0);
    };
    if (!finite(m)) return false;
    cairo_matrix_t current, product;
    cairo_get_matrix(cr, &current);
    cairo_matrix_multiply(&product, &m, &current);
    if (!finite(product)) return false;
    // The singular values of the linear part: how far it scales along its longest and shortest
    // directions.
    const double e = (product.xx + product.yy) / 2, f = (product.xx - product.yy) / 2;
    const double g = (product.yx + product.xy) / 2, h = (product.yx - product.xy) / 2;
    const double q = std::hypot(e, h), r = std::hypot(f, g);
    const double longest = q + r, shortest = std::fabs(q - r);
    return shortest >= 1e-3 && longest <= 1e4;
}

ClipKey clip_key(const ui::LayerClip& clip) {
    return ClipKey{{std::bit_cast<std::uint32_t>(clip.x), std::bit_cast<std::uint32_t>(clip.y),
                    std::bit_cast<std::uint32_t>(clip.w), std::bit_cast<std::uint32_t>(clip.h),
                    std::bit_cast<std::uint32_t>(clip.radius)}};
}

std::uint64_t clip_hash(const ClipKey& key) {
    SipHasher13 h;
    for (std::uint32_t bits : key.bits) h.write_u32(bits);
    return h.finish();
}

LayerOp push_layer(Renderer& renderer, cairo_t* cr, const DrawCommand::PushLayer& layer, const Box& bounds,
                   bool inside_hidden) {
    LayerOp op;
    cairo_save(cr);
    if (inside_hidden) return op;
    if (layer.transform) {
        const cairo_matrix_t m = to_cairo(*layer.transform);
        if (!usable_transform(cr, m)) {
            op.hides = true;
            return op;
        }
        cairo_transform(cr, &m);
    }
    if (const auto& clip = layer.clip) {
        if (!finite_all({clip->x, clip->y, clip->w, clip->h, clip->radius})) {
            op.hides = true;
            return op;
        }
        cairo_new_path(cr);
        if (clip->radius > 0.01f) {
            const ClipKey key = clip_key(*clip);
            const std::uint64_t hash = clip_hash(key);
            const PathGeometry* mask = renderer.rounded_rect_cache.find(hash, key);
            if (mask == nullptr)
                mask = &renderer.rounded_rect_cache.insert(
                    hash, key, rounded_rect_geometry(clip->x, clip->y, clip->w, clip->h, clip->radius));
            const cairo_path_t view = mask->view();
            cairo_append_path(cr, &view);
        } else {
            cairo_rectangle(cr, clip->x, clip->y, clip->w, clip->h);
        }
        cairo_clip(cr);
    }
    const double opacity =
        std::isnan(layer.opacity) ? 1.0 : std::clamp(static_cast<double>(layer.opacity), 0.0, 1.0);
    if (opacity < 0.999) {
        if (opacity <= 0) {
            op.hides = true;
            return op;
        }
        // The group only needs to cover what the layer draws.
        const Box content = grown(bounds, 1.0);
        if (finite_box(content)) {
            cairo_new_path(cr);
            cairo_rectangle(cr, content.x0, content.y0, content.x1 - content.x0, content.y1 - content.y0);
            cairo_clip(cr);
        }
        cairo_push_group(cr);
        op.group = true;
        op.opacity = opacity;
    }
    return op;
}

void pop_layer(cairo_t* cr, const LayerOp& op) {
    if (op.group) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, op.opacity);
    }
    cairo_restore(cr);
}

// Whether everything the command may touch lies within 2^22 device pixels of the origin. cairo
// keeps coordinates in 24.8 fixed point (about 8.4 million pixels each way); beyond that its
// results are garbage and a huge outline can exhaust memory, so such a command — which no view
// records — is skipped.
bool within_device_range(const Renderer& renderer, cairo_t* cr, const DrawCommand& command) {
    constexpr double kLimit = 4194304.0;
    const std::optional<Box> extent = command_extent(command);
    if (!extent) return true;
    if (!finite_box(*extent)) return false;
    const double scale = renderer.dpi / 96.0;
    for (const auto& [ux, uy] : {std::pair{extent->x0, extent->y0},
                                 {extent->x1, extent->y0},
                                 {extent->x0, extent->y1},
                                 {extent->x1, extent->y1}}) {
        double x = ux, y = uy;
        cairo_user_to_device(cr, &x, &y);
        if (!(std::fabs(x * scale) <= kLimit && std::fabs(y * scale) <= kLimit)) return false;
    }
    return true;
}

// What a command may touch, taken generously for the tests below that skip it: two DIPs more than
// its extent, and a shadow's blur twice. Nothing when its extent is unknown or not finite.
std::optional<Box> generous_extent(const DrawCommand& command) {
    std::optional<Box> extent = command_extent(command);
    if (!extent || !finite_box(*extent)) return std::nullopt;
    double reach = 2;
    if (const auto* shadow = std::get_if<DrawCommand::Shadow>(&command.value))
        reach += std::isfinite(shadow->blur) ? 0.5 * std::fabs(static_cast<double>(shadow->blur)) : 0.0;
    return grown(*extent, reach);
}

// Whether the command cannot touch any pixel inside the context's clip, which a partial redraw
// (a moving playhead, a caret) makes a few small rectangles: then laying out its text or building
// its path is skipped.
bool outside_clip(cairo_t* cr, const DrawCommand& command) {
    const std::optional<Box> reach = generous_extent(command);
    if (!reach) return false;
    const Box b = *reach;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
    if (b.x1 < x0 || b.x0 > x1 || b.y1 < y0 || b.y0 > y1) return true;
    // A knocked-out shadow leaves its rectangle's inside untouched: a panel's, around a picture
    // that moves inside the panel, need not be made (at 4K, tens of milliseconds) for its redraw.
    // Inside means within the rectangle less its corners' radius, a DIP to spare for antialiasing.
    if (const auto* shadow = std::get_if<DrawCommand::Shadow>(&command.value); shadow != nullptr && shadow->knockout) {
        const double r = std::max(static_cast<double>(shadow->radius), 0.0) + 1;
        const double sx0 = shadow->x, sy0 = shadow->y, sx1 = sx0 + shadow->w, sy1 = sy0 + shadow->h;
        const auto within = [&](double ax0, double ay0, double ax1, double ay1) {
            return x0 >= ax0 && y0 >= ay0 && x1 <= ax1 && y1 <= ay1;
        };
        if (within(sx0 + r, sy0 + 1, sx1 - r, sy1 - 1) || within(sx0 + 1, sy0 + r, sx1 - 1, sy1 - r)) return true;
    }
    return false;
}

// Whether the command reaches none of the rectangles a frame drawn only within them is limited to
// (see Renderer::drawing_within), when drawing on that frame's target: the clip's extents alone
// span the whole window once the rectangles lie far apart.
bool outside_rects(const Renderer& renderer, cairo_t* cr, const DrawCommand& command) {
    if (renderer.drawing_within.empty() || cairo_get_target(cr) != renderer.drawing_within_target) return false;
    const std::optional<Box> reach = generous_extent(command);
    if (!reach) return false;
    const Box b = *reach;
    const double scale = renderer.dpi / 96.0;
    std::optional<Box> device;
    for (const auto& [ux, uy] : {std::pair{b.x0, b.y0}, {b.x1, b.y0}, {b.x0, b.y1}, {b.x1, b.y1}}) {
        double x = ux, y = uy;
        cairo_user_to_device(cr, &x, &y);
        unite(device, Box{x * scale, y * scale, x * scale, y * scale});
    }
    if (!device || !finite_box(*device)) return false;
    return std::none_of(renderer.drawing_within.begin(), renderer.drawing_within.end(), [&](const DeviceRect& r) {
        return device->x1 > r.x && device->x0 < r.x + r.w && device->y1 > r.y && device->y0 < r.y + r.h;
    });
}

// Whether the text's em size on the target is one the font engine can set: at most 16384 device
// pixels (FreeType refuses far larger sizes and cairo then fails the whole frame).
bool text_size_in_range(const Renderer& renderer, cairo_t* cr, const DrawCommand::Text& text) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    const double stretch = std::max(std::hypot(m.xx, m.yx), std::hypot(m.xy, m.yy)) * renderer.dpi / 96.0;
    return std::fabs(text.style.size) * stretch <= 16384.0;
}

// Whether the list starts by filling the whole target with an opaque colour, which leaves nothing of
// the clear to see: the main frame paints the window's background that way, and clearing first
// would fill every pixel twice.
bool first_command_covers_target(const Renderer& renderer, cairo_t* cr,
                                 std::span<const ui::DrawCommand> commands) {
    if (commands.empty()) return false;
    const auto* r = std::get_if<DrawCommand::Rect>(&commands.front().value);
    if (r == nullptr || !r->fill || r->stroke.kind != ui::StrokeKind::none || r->radius > 0.01f ||
        !(r->fill->a >= 1.0f) || !finite_all({r->x, r->y, r->w, r->h}))
        return false;
    cairo_surface_t* target = cairo_get_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return false;
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || m.x0 != 0 || m.y0 != 0) return false;
    const double scale = renderer.dpi / 96.0;
    return r->x <= 0 && r->y <= 0 && r->w > 0 && r->h > 0 &&
           (static_cast<double>(r->x) + r->w) * scale >= cairo_image_surface_get_width(target) &&
           (static_cast<double>(r->y) + r->h) * scale >= cairo_image_surface_get_height(target);
}

// ---- banded drawing ----

// The pixels `cr` draws on, for the band operations to write directly: an ARGB32 image that is the
// context's own target (no group pushed, no device offset). Flushed: cairo's pending drawing is in.
std::optional<PixelImage> direct_target(cairo_t* cr) {
    cairo_surface_t* target = cairo_get_group_target(cr);
    if (target != cairo_get_target(cr) || cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32)
        return std::nullopt;
    double ox = 0, oy = 0;
    cairo_surface_get_device_offset(target, &ox, &oy);
    if (ox != 0 || oy != 0) return std::nullopt;
    cairo_surface_flush(target);
    unsigned char* data = cairo_image_surface_get_data(target);
    if (data == nullptr) return std::nullopt;
    return PixelImage{reinterpret_cast<std::uint32_t*>(data), cairo_image_surface_get_width(target),
                      cairo_image_surface_get_height(target), cairo_image_surface_get_stride(target)};
}

// The context's clip in device pixels, when it is a set of rectangles on whole pixels (the whole
// target without a clip, the damage rectangles of a partial redraw).
std::optional<std::vector<PixelRect>> device_clip(cairo_t* cr) {
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_scale(cr, 1 / sx, 1 / sy);
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    cairo_restore(cr);
    std::optional<std::vector<PixelRect>> rects;
    if (list->status == CAIRO_STATUS_SUCCESS) {
        rects.emplace();
        for (int i = 0; i < list->num_rectangles && rects; ++i) {
            const cairo_rectangle_t& r = list->rectangles[i];
            const double edges[] = {r.x, r.y, r.x + r.width, r.y + r.height};
            if (std::any_of(std::begin(edges), std::end(edges), [](double v) {
                    return !(std::fabs(v) < 1e7) || std::fabs(v - std::round(v)) > 1e-6;
                })) {
                rects.reset();
                break;
            }
            rects->push_back({static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                              static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height))});
        }
    }
    cairo_rectangle_list_destroy(list);
    return rects;
}

PixelImage pixels_of(cairo_surface_t* image) {
    cairo_surface_flush(image);
    return {reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image)), cairo_image_surface_get_width(image),
            cairo_image_surface_get_height(image), cairo_image_surface_get_stride(image)};
}

// The pixel a translucent backdrop leaves over a transparent one: what it adds to every pixel it
// covers, drawn by cairo so the banded fade gives exactly the pixels drawing it would.
std::optional<std::uint32_t> backdrop_pixel(Renderer& renderer, const DrawCommand::Rect& backdrop, double scale) {
    SurfacePtr one(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
    if (cairo_surface_status(one.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    cairo_surface_set_device_scale(one.get(), scale, scale);
    cairo_t* c = cairo_create(one.get());
    draw_rect(renderer, c, backdrop);
    const bool drawn = cairo_status(c) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(c);
    if (!drawn) return std::nullopt;
    return pixels_of(one.get()).data[0];
}

// Paints the page image over the whole of `cr`'s clip, and the fading backdrop over it when there is
// one, in one banded pass: every pixel read and written once, where copying and then blending reads
// and writes the window twice. False when the target or its clip does not allow it.
bool paint_page_in_bands(Renderer& renderer, cairo_t* cr, cairo_surface_t* page, const DrawCommand::Rect* backdrop) {
    if (!renderer.bands) return false;
    const std::optional<PixelImage> target = direct_target(cr);
    if (!target || cairo_image_surface_get_width(page) != target->width ||
        cairo_image_surface_get_height(page) != target->height)
        return false;
    const std::optional<std::vector<PixelRect>> rects = device_clip(cr);
    if (!rects) return false;
    std::uint32_t over = 0;
    if (backdrop != nullptr) {
        double sx = 1, sy = 1;
        cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
        const std::optional<std::uint32_t> pixel = backdrop_pixel(renderer, *backdrop, sx);
        if (!pixel || sx != sy) return false;
        over = *pixel;
    }
    fade_image(*renderer.bands, pixels_of(page), *target, over, *rects);
    cairo_surface_mark_dirty(cairo_get_target(cr));
    return true;
}

// Copies the page image over the whole of `cr`'s clip through cairo, where the banded pass cannot,
// and leaves `cr` with the plain matrix and operator drawing goes on with.
void copy_page_image(cairo_t* cr, cairo_surface_t* page) {
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, page, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_identity_matrix(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

// Paints `image` (whose pixels `cr`'s current matrix places) over the target at `opacity`, filtered
// as cairo's good filter filters a scale near 1 (bilinear), in bands. False when the target, its
// clip or the matrix does not allow it.
bool paint_image_in_bands(Renderer& renderer, cairo_t* cr, cairo_surface_t* image, double opacity) {
    if (!renderer.bands) return false;
    const std::optional<PixelImage> target = direct_target(cr);
    if (!target) return false;
    const std::optional<std::vector<PixelRect>> clip = device_clip(cr);
    if (!clip) return false;
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
    cairo_matrix_t m;  // image pixels to device pixels
    cairo_get_matrix(cr, &m);
    m.xx *= sx, m.xy *= sx, m.x0 *= sx;
    m.yx *= sy, m.yy *= sy, m.y0 *= sy;
    // Filtering reaches no further than half a pixel out of a source scaled by less than 4/3: the
    // good filter is bilinear there and smooths more than that beyond.
    if (m.xy != 0 || m.yx != 0 || !(m.xx > 0.75 && m.yy > 0.75)) return false;
    const double iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
    const double left = std::floor(m.x0) - 1, top = std::floor(m.y0) - 1;
    const double right = std::ceil(m.x0 + m.xx * iw) + 1, bottom = std::ceil(m.y0 + m.yy * ih) + 1;
    if (!(std::fabs(left) < 1e6 && std::fabs(top) < 1e6 && std::fabs(right) < 1e6 && std::fabs(bottom) < 1e6))
        return false;
    cairo_matrix_t inverse = m;
    if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return false;
    pixman_f_transform_t f{};
    f.m[0][0] = inverse.xx, f.m[0][1] = inverse.xy, f.m[0][2] = inverse.x0;
    f.m[1][0] = inverse.yx, f.m[1][1] = inverse.yy, f.m[1][2] = inverse.y0;
    f.m[2][2] = 1;
    pixman_transform_t transform;
    if (!pixman_transform_from_pixman_f_transform(&transform, &f)) return false;
    std::vector<PixelRect> rects;
    for (const PixelRect& r : *clip) {
        const int x0 = std::max(r.x, static_cast<int>(left)), y0 = std::max(r.y, static_cast<int>(top));
        const int x1 = std::min(r.x + r.w, static_cast<int>(right)), y1 = std::min(r.y + r.h, static_cast<int>(bottom));
        if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    const auto alpha = static_cast<std::uint16_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 65535.0));
    paint_transformed(*renderer.bands, pixels_of(image), transform, alpha, *target, rects);
    cairo_surface_mark_dirty(cairo_get_target(cr));
    return true;
}

}  // namespace

// ---- render_draw_list ----

namespace {

void execute(Renderer& renderer, cairo_t* cr, std::span<const ui::DrawCommand> commands, bool keep_layers);

// ---- kept layers ----

// For every command, the index of the PopLayer that closes it when it is a PushLayer (the list's
// size when none does); unused for other commands.
std::vector<std::size_t> matching_pops(std::span<const ui::DrawCommand> commands) {
    std::vector<std::size_t> match(commands.size(), commands.size());
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (commands[i].kind() == DrawCommand::Kind::push_layer) open.push_back(i);
        if (commands[i].kind() == DrawCommand::Kind::pop_layer && !open.empty()) {
            match[open.back()] = i;
            open.pop_back();
        }
    }
    return match;
}

std::array<double, 6> matrix_values(const cairo_matrix_t& m) { return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}; }

// Adds the layer's clip to `cr`'s path and clips to it.
void clip_to(Renderer& renderer, cairo_t* cr, const ui::LayerClip& clip) {
    cairo_new_path(cr);
    if (clip.radius > 0.01f) {
        const ClipKey key = clip_key(clip);
        const std::uint64_t hash = clip_hash(key);
        const PathGeometry* mask = renderer.rounded_rect_cache.find(hash, key);
        if (mask == nullptr)
            mask = &renderer.rounded_rect_cache.insert(hash, key,
                                                       rounded_rect_geometry(clip.x, clip.y, clip.w, clip.h, clip.radius));
        const cairo_path_t view = mask->view();
        cairo_append_path(cr, &view);
    } else {
        cairo_rectangle(cr, clip.x, clip.y, clip.w, clip.h);
    }
    cairo_clip(cr);
}

const cairo_user_data_key_t kBlockKey{};

std::size_t bytes_of(cairo_surface_t* image) {
    return static_cast<std::size_t>(cairo_image_surface_get_stride(image)) *
           static_cast<std::size_t>(cairo_image_surface_get_height(image));
}

// An ARGB32 image of `w` x `h` drawing on the memory of `block` (taken, and kept alive by the image),
// when the block holds enough; null otherwise, the block left as it was. Its pixels are not cleared.
SurfacePtr image_over(SurfacePtr& block, int w, int h) {
    if (!block) return nullptr;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
    if (stride <= 0 || h <= 0 || static_cast<std::size_t>(stride) * static_cast<std::size_t>(h) > bytes_of(block.get()))
        return nullptr;
    cairo_surface_flush(block.get());
    SurfacePtr view(cairo_image_surface_create_for_data(cairo_image_surface_get_data(block.get()), CAIRO_FORMAT_ARGB32,
                                                        w, h, stride));
    if (cairo_surface_status(view.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_t* raw = block.get();
    if (cairo_surface_set_user_data(view.get(), &kBlockKey, raw,
                                    [](void* b) { cairo_surface_destroy(static_cast<cairo_surface_t*>(b)); }) !=
        CAIRO_STATUS_SUCCESS)
        return nullptr;
    (void)block.release();
    return view;
}

// Keeps the memory of a dropped image as the layers' reserve when it is big and bigger than the
// reserve's: the block under an image made over one, else the image itself.
void keep_as_reserve(LayerCache& cache, SurfacePtr image) {
    if (!image) return;
    if (auto* block = static_cast<cairo_surface_t*>(cairo_surface_get_user_data(image.get(), &kBlockKey))) {
        cairo_surface_reference(block);
        image.reset(block);
    }
    if (cairo_image_surface_get_data(image.get()) == nullptr || bytes_of(image.get()) < kHugeBufferBytes) return;
    if (!cache.reserve || bytes_of(image.get()) > bytes_of(cache.reserve.get())) cache.reserve = std::move(image);
}

// Draws the content of a layer into a transparent image of `w` x `h` device pixels whose top-left
// pixel is (x, y) under `matrix`; nullptr when no image can be made or drawing it fails.
SurfacePtr draw_layer_image(Renderer& renderer, const cairo_matrix_t& matrix, const LayerCacheEntry& entry, int w,
                            int h) {
    SurfacePtr image;
    std::vector<SurfacePtr>& spare = renderer.layer_cache.spare;
    const auto reuse = std::find_if(spare.begin(), spare.end(), [w, h](const SurfacePtr& s) {
        return cairo_image_surface_get_width(s.get()) == w && cairo_image_surface_get_height(s.get()) == h;
    });
    bool reused = reuse != spare.end();
    if (reused) {
        image = std::move(*reuse);
        spare.erase(reuse);
    } else if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4 >= kHugeBufferBytes &&
               (image = image_over(renderer.layer_cache.reserve, w, h))) {
        reused = true;  // memory drawn on before: cleared below
    } else {
        image = create_image(w, h);
    }
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_set_device_scale(image.get(), entry.scale, entry.scale);
    cairo_t* ic = cairo_create(image.get());
    if (reused) {
        cairo_set_operator(ic, CAIRO_OPERATOR_CLEAR);
        cairo_paint(ic);
        cairo_set_operator(ic, CAIRO_OPERATOR_OVER);
    }
    cairo_matrix_t m = matrix;
    m.x0 -= entry.x / entry.scale;
    m.y0 -= entry.y / entry.scale;
    cairo_set_matrix(ic, &m);
    if (entry.clip) clip_to(renderer, ic, *entry.clip);
    execute(renderer, ic, entry.content, false);
    const bool drawn = cairo_status(ic) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(ic);
    if (!drawn) return nullptr;
    cairo_surface_flush(image.get());
    // From here on its pixels are copied one to one onto device pixels.
    cairo_surface_set_device_scale(image.get(), 1, 1);
    return image;
}

// Draws a still kept layer that has no image yet (seen for the first time, or beyond the images'
// budget) the way its image would show it: its content into a transparent image, then that image
// over the target. Drawing the content straight onto the target rounds its antialiased edges
// differently from compositing an image of it, so a frame showing the layer from its image and one
// drawing it afresh would not agree pixel for pixel (a resize moving what one drew next to what the
// other draws would show seams). Only the part of the layer's image box (x, y, w, h device pixels)
// within the context's clip is drawn: a frame drawn within a few rectangles draws the layer there
// alone. False when no image can be made.
bool draw_through_image(Renderer& renderer, cairo_t* cr, const cairo_matrix_t& parent,
                        std::span<const ui::DrawCommand> content, const std::optional<ui::LayerClip>& clip,
                        double scale, int x, int y, int w, int h) {
    double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_scale(cr, 1 / scale, 1 / scale);
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);  // in device pixels
    cairo_restore(cr);
    const int x0 = std::max(x, static_cast<int>(std::max(std::floor(cx0), -1e9)));
    const int y0 = std::max(y, static_cast<int>(std::max(std::floor(cy0), -1e9)));
    int x1 = std::min(x + w, static_cast<int>(std::min(std::ceil(cx1), 1e9)));
    int y1 = std::min(y + h, static_cast<int>(std::min(std::ceil(cy1), 1e9)));
    if (x1 <= x0 || y1 <= y0) return true;
    // Within a few rectangles far apart (the strips a resize leaves to draw), only those are drawn
    // into the image, not all that lies between them.
    std::vector<DeviceRect> within;
    if (!renderer.drawing_within.empty() && cairo_get_target(cr) == renderer.drawing_within_target) {
        int bx1 = x0, by1 = y0;
        for (const DeviceRect& r : renderer.drawing_within) {
            const int rx0 = std::max(r.x, x0), ry0 = std::max(r.y, y0);
            const int rx1 = std::min(r.x + r.w, x1), ry1 = std::min(r.y + r.h, y1);
            if (rx1 <= rx0 || ry1 <= ry0) continue;
            within.push_back({rx0, ry0, rx1 - rx0, ry1 - ry0});
            bx1 = std::max(bx1, rx1), by1 = std::max(by1, ry1);
        }
        if (within.empty()) return true;
        x1 = bx1, y1 = by1;
    }
    // The image starts where the layer's own would, whatever part of it is drawn: the content lands
    // on the same pixels of it as in the layer's image, so that the part drawn is that image's.
    SurfacePtr image = create_image(x1 - x, y1 - y);
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return false;
    cairo_surface_set_device_scale(image.get(), scale, scale);
    cairo_t* ic = cairo_create(image.get());
    cairo_scale(ic, 1 / scale, 1 / scale);
    cairo_new_path(ic);
    if (within.empty())
        cairo_rectangle(ic, x0 - x, y0 - y, x1 - x0, y1 - y0);
    for (const DeviceRect& r : within) cairo_rectangle(ic, r.x - x, r.y - y, r.w, r.h);
    cairo_clip(ic);
    cairo_matrix_t m = parent;
    m.x0 -= x / scale;
    m.y0 -= y / scale;
    cairo_set_matrix(ic, &m);
    if (clip) clip_to(renderer, ic, *clip);
    execute(renderer, ic, content, false);
    const bool drawn = cairo_status(ic) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(ic);
    if (!drawn) return false;
    cairo_surface_flush(image.get());
    cairo_surface_set_device_scale(image.get(), 1, 1);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_scale(cr, 1 / scale, 1 / scale);
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo_clip(cr);
    cairo_set_source_surface(cr, image.get(), x, y);
    cairo_paint(cr);
    cairo_restore(cr);
    return true;
}

// ---- a panel's image drawn aside ----

}  // namespace

struct LayerBuild {
    float dpi = 96;
    // The thread's own renderer (a text renderer with a pango context of its own, shadows and
    // caches): only the thread touches it while an image is on its way.
    std::unique_ptr<Renderer> helper;
    LayerCacheEntry job;  // the layer drawn; its image comes through `image`
    cairo_matrix_t matrix{};
    int w = 0, h = 0;
    SurfacePtr reserve;  // memory made ready for a big image, handed to the thread
    std::future<SurfacePtr> image;
    // The image at rest of a logo moving within the layer, made with it: the window's renderer takes
    // it, so that the frames showing the layer's content move the logo without resampling it.
    std::optional<LogoAhead> logo_ahead;
    // Panels drawn ahead at rest (draw_panels_ahead): the thread gives each entry its image, after
    // the build it was started behind, if any.
    struct AheadJob {
        LayerCacheEntry entry;
        cairo_matrix_t matrix{};
        int w = 0, h = 0;
    };
    std::vector<AheadJob> ahead;
};

void LayerBuildDeleter::operator()(LayerBuild* build) const {
    if (build != nullptr && build->image.valid()) build->image.wait();
    delete build;
}

namespace {

// On the build thread: the thread's renderer for drawing at the build's DPI, made when it has none
// (fonts set up, the logo decoded: milliseconds). False when it cannot be made.
bool ready_helper(LayerBuild& b) {
    if (b.helper && b.helper->dpi == b.dpi) return true;
    auto helper = std::make_unique<Renderer>();
    helper->dpi = b.dpi;
    helper->draws_aside = true;
    if (!attach_text_and_shadows(*helper).ok()) return false;
    if (auto logo = decode_embedded_logo()) helper->logo = std::move(logo).value();
    b.helper = std::move(helper);
    return true;
}

// On the build thread, after its drawing: hands the logo's image at rest over to the window's
// renderer and ends the thread renderer's frame for its caches.
void end_build(LayerBuild& b, Renderer& r) {
    if (r.logo_ahead && r.logo_ahead->image) {
        b.logo_ahead.emplace();
        b.logo_ahead->key = r.logo_ahead->key;
        b.logo_ahead->image.reset(cairo_surface_reference(r.logo_ahead->image.get()));
    }
    r.geometry_cache.end_frame();
    r.rounded_rect_cache.end_frame();
    r.logo_cache.end_frame();
    if (r.text) r.text->end_frame();
}

// On the build thread: the job's image drawn by the thread's renderer.
SurfacePtr draw_aside(LayerBuild& b) {
    if (!ready_helper(b)) return nullptr;
    Renderer& r = *b.helper;
    if (b.reserve) r.layer_cache.reserve = std::move(b.reserve);
    SurfacePtr image = draw_layer_image(r, b.matrix, b.job, b.w, b.h);
    b.reserve = std::move(r.layer_cache.reserve);  // back to the window's renderer when not drawn on
    b.logo_ahead.reset();
    end_build(b, r);
    return image;
}

// On the build thread: the images of the panels asked for ahead, by the thread's renderer, with
// the image at rest of a logo about to slide into one of them.
void draw_ahead(LayerBuild& b) {
    if (b.ahead.empty() || !ready_helper(b)) return;
    Renderer& r = *b.helper;
    for (LayerBuild::AheadJob& job : b.ahead) job.entry.image = draw_layer_image(r, job.matrix, job.entry, job.w, job.h);
    end_build(b, r);
}

// How long a frame waits for a layer's image on its way before drawing without it.
constexpr std::chrono::microseconds kBuildWait{3000};

bool build_on_its_way(const LayerCache& cache) { return cache.build && cache.build->image.valid(); }

// Starts drawing a layer's image on the build thread; false when one is on its way already or no
// thread can be started (the layer is then drawn here).
bool start_build(Renderer& renderer, const cairo_matrix_t& parent, std::span<const DrawCommand> content,
                 const std::optional<ui::LayerClip>& clip, double scale, int x, int y, int w, int h) {
    LayerCache& cache = renderer.layer_cache;
    if (build_on_its_way(cache)) return false;
    if (!cache.build) cache.build.reset(new LayerBuild);
    LayerBuild& b = *cache.build;
    b.dpi = renderer.dpi;
    b.job = LayerCacheEntry{};
    b.job.content.assign(content.begin(), content.end());
    b.job.clip = clip;
    b.job.matrix = matrix_values(parent);
    b.job.scale = scale;
    b.job.x = x;
    b.job.y = y;
    b.matrix = parent;
    b.w = w;
    b.h = h;
    if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4 >= kHugeBufferBytes && cache.reserve)
        b.reserve = std::move(cache.reserve);
    try {
        b.image = std::async(std::launch::async, [&b] { return draw_aside(b); });
    } catch (const std::system_error&) {
        if (b.reserve) cache.reserve = std::move(b.reserve);
        return false;
    }
    return true;
}

// Takes the build thread's image once it is ready (waiting for it at most `wait`) into the entries,
// not yet used: a layer drawing its content (or content that differs from it in part) takes it,
// else the frame's end drops it as any other. False while it is still on its way.
bool collect_build(Renderer& renderer, std::chrono::microseconds wait) {
    LayerCache& cache = renderer.layer_cache;
    if (!build_on_its_way(cache)) return true;
    if (cache.build->image.wait_for(wait) != std::future_status::ready) return false;
    SurfacePtr image = cache.build->image.get();
    // A logo moving in the layer: its image at rest, unless this renderer has it or is making it.
    if (std::optional<LogoAhead>& made = cache.build->logo_ahead;
        made && (!renderer.logo_ahead || !(renderer.logo_ahead->key == made->key)))
        renderer.logo_ahead = std::move(made);
    cache.build->logo_ahead.reset();
    for (LayerBuild::AheadJob& job : cache.build->ahead) {
        if (!job.entry.image) continue;
        job.entry.used = false;
        cache.ahead.push_back(std::move(job.entry));
        ++cache.drawn_ahead;
    }
    cache.build->ahead.clear();
    LayerCacheEntry entry = std::move(cache.build->job);
    cache.build->job = LayerCacheEntry{};
    if (cache.build->reserve && !cache.reserve) cache.reserve = std::move(cache.build->reserve);
    cache.build->reserve.reset();
    if (!image) return true;
    entry.image = std::move(image);
    entry.used = false;
    entry.moved = true;
    cache.entries.push_back(std::move(entry));
    ++cache.built_aside;
    return true;
}

// The entry of a kept layer drawn last frame at the same place, size and scale whose content has
// since changed in part (a picture sliding in within a dialog that is itself still fading in), with
// its image drawn again only where the two contents differ; nullptr when there is none, or when so
// much changed that drawing the image afresh is as cheap. Only for layers drawn at the top level
// (no transform around them), where the content's coordinates are the window's.
LayerCacheEntry* redraw_changed_part(Renderer& renderer, const cairo_matrix_t& parent,
                                     std::span<const ui::DrawCommand> content, const std::optional<ui::LayerClip>& clip,
                                     double scale, int x, int y, int w, int h) {
    if (parent.xx != 1 || parent.yy != 1 || parent.xy != 0 || parent.yx != 0 || parent.x0 != 0 || parent.y0 != 0 ||
        x < 0 || y < 0)
        return nullptr;
    const std::array<double, 6> key = matrix_values(parent);
    for (LayerCacheEntry& e : renderer.layer_cache.entries) {
        if (e.used || !e.image || e.matrix != key || e.scale != scale || e.clip != clip || e.x != x || e.y != y ||
            cairo_image_surface_get_width(e.image.get()) != w || cairo_image_surface_get_height(e.image.get()) != h)
            continue;
        const std::optional<std::vector<DeviceRect>> damage = damage_between(
            e.content, content, PixelSize{static_cast<std::uint32_t>(x + w), static_cast<std::uint32_t>(y + h)}, scale);
        if (!damage) return nullptr;
        cairo_surface_set_device_scale(e.image.get(), scale, scale);
        cairo_t* ic = cairo_create(e.image.get());
        cairo_scale(ic, 1 / scale, 1 / scale);  // the damage is in device pixels, the image's from (x, y)
        cairo_new_path(ic);
        for (const DeviceRect& r : *damage) cairo_rectangle(ic, r.x - x, r.y - y, r.w, r.h);
        cairo_clip(ic);
        cairo_set_operator(ic, CAIRO_OPERATOR_CLEAR);
        cairo_paint(ic);
        cairo_set_operator(ic, CAIRO_OPERATOR_OVER);
        cairo_identity_matrix(ic);
        cairo_translate(ic, -x / scale, -y / scale);
        if (clip) clip_to(renderer, ic, *clip);
        execute(renderer, ic, content, false);
        const bool drawn = cairo_status(ic) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(ic);
        cairo_surface_flush(e.image.get());
        cairo_surface_set_device_scale(e.image.get(), 1, 1);
        if (!drawn) {
            e.image.reset();
            return nullptr;
        }
        e.content.assign(content.begin(), content.end());
        ++renderer.layer_cache.redraws;
        return &e;
    }
    return nullptr;
}

// Paints a kept layer's image where the layer's content goes: through the layer's own transform
// (filtered) or, without one, pixel for pixel.
void paint_layer_image(Renderer& renderer, cairo_t* cr, const LayerCacheEntry& entry, const cairo_matrix_t& parent,
                       const std::optional<cairo_matrix_t>& transform, double opacity) {
    cairo_save(cr);
    if (transform) {
        cairo_matrix_t inverse = parent;
        cairo_matrix_invert(&inverse);
        cairo_transform(cr, &*transform);
        cairo_transform(cr, &inverse);
        cairo_translate(cr, entry.x / entry.scale, entry.y / entry.scale);
        cairo_scale(cr, 1 / entry.scale, 1 / entry.scale);
        // A dialog scaling in fills a large part of the window every frame: on several threads.
        if (paint_image_in_bands(renderer, cr, entry.image.get(), opacity)) {
            cairo_restore(cr);
            return;
        }
        cairo_set_source_surface(cr, entry.image.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    } else {
        cairo_identity_matrix(cr);
        cairo_scale(cr, 1 / entry.scale, 1 / entry.scale);
        cairo_set_source_surface(cr, entry.image.get(), entry.x, entry.y);
    }
    if (opacity < 0.999)
        cairo_paint_with_alpha(cr, opacity);
    else
        cairo_paint(cr);
    cairo_restore(cr);
}

// Where a kept layer's image lies: the device pixels its content (`bounds`) covers under the layers
// around it (`parent`), with one to spare for antialiasing; none for an image beyond 8192 pixels a
// side or placed absurdly far away.
struct LayerPlace {
    int x = 0, y = 0, w = 0, h = 0;
};
std::optional<LayerPlace> layer_place(const cairo_matrix_t& parent, const Box& bounds, double scale) {
    std::optional<Box> device;
    for (const auto& [ux, uy] : {std::pair{bounds.x0, bounds.y0}, {bounds.x1, bounds.y0}, {bounds.x0, bounds.y1},
                                 {bounds.x1, bounds.y1}}) {
        double x = ux, y = uy;
        cairo_matrix_transform_point(&parent, &x, &y);
        unite(device, Box{x * scale, y * scale, x * scale, y * scale});
    }
    if (!device) return std::nullopt;
    const double x0 = std::floor(device->x0) - 1, y0 = std::floor(device->y0) - 1;
    const double x1 = std::ceil(device->x1) + 1, y1 = std::ceil(device->y1) + 1;
    if (!(x1 - x0 <= 8192 && y1 - y0 <= 8192 && std::fabs(x0) <= 1e6 && std::fabs(y0) <= 1e6)) return std::nullopt;
    return LayerPlace{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

// Whether `e` holds the image of a layer with this content, drawn under `matrix` at `scale` with `clip`.
bool same_layer(const LayerCacheEntry& e, std::span<const DrawCommand> content, const std::array<double, 6>& matrix,
                double scale, const std::optional<ui::LayerClip>& clip) {
    return e.content.size() == content.size() && e.matrix == matrix && e.scale == scale && e.clip == clip &&
           ui::draw_lists_equal(e.content, content);
}

// Draws the kept layer `commands[at]` (closed at `pop`) from its image, making the image when the
// layer is due one. False when the layer is to be drawn as usual instead; true when it was drawn
// (or draws nothing) and the commands up to its pop are done.
bool draw_kept_layer(Renderer& renderer, cairo_t* cr, std::span<const ui::DrawCommand> commands, std::size_t at,
                     std::size_t pop, const Box& bounds) {
    if (pop >= commands.size()) return false;
    const auto& layer = std::get<DrawCommand::PushLayer>(commands[at].value);
    const double opacity =
        std::isnan(layer.opacity) ? 1.0 : std::clamp(static_cast<double>(layer.opacity), 0.0, 1.0);
    // An opening dialog starts fully transparent: nothing of it shows, but its image is started
    // then, so that it is ready (or nearly) by the frames that show it.
    if (!bounds.positive() || (opacity <= 0 && !layer.transform)) return true;
    if (layer.clip && !finite_all({layer.clip->x, layer.clip->y, layer.clip->w, layer.clip->h, layer.clip->radius}))
        return true;
    std::optional<cairo_matrix_t> transform;
    if (layer.transform && !(*layer.transform == ui::Transform{})) {  // the identity copies pixel for pixel
        transform = to_cairo(*layer.transform);
        if (!usable_transform(cr, *transform)) return true;
    }
    cairo_matrix_t parent;
    cairo_get_matrix(cr, &parent);
    const double scale = renderer.dpi / 96.0;
    const std::optional<LayerPlace> place = layer_place(parent, bounds, scale);
    if (!place) return false;
    const double x0 = place->x, y0 = place->y;
    const int w = place->w, h = place->h;
    const std::span<const DrawCommand> content = commands.subspan(at + 1, pop - at - 1);

    LayerCache& cache = renderer.layer_cache;
    const std::array<double, 6> key = matrix_values(parent);
    const bool moving = transform.has_value() || opacity < 0.999;
    collect_build(renderer, std::chrono::microseconds(0));
    const auto same = [&](const LayerCacheEntry& e) { return same_layer(e, content, key, scale, layer.clip); };
    const auto find = [&]() -> LayerCacheEntry* {
        for (LayerCacheEntry& e : cache.entries)
            if (same(e)) return &e;
        return nullptr;
    };
    LayerCacheEntry* entry = find();
    // A dialog that has opened before its image was ready: the image is nearly there, and drawing
    // the layer here would take as long.
    if (entry == nullptr && !moving && build_on_its_way(cache) && same(cache.build->job) &&
        collect_build(renderer, std::chrono::milliseconds(500)))
        entry = find();
    // A dialog whose panel was drawn ahead while the window was at rest: its opening only copies it.
    const auto take_ahead = [&]() -> LayerCacheEntry* {
        const auto it = std::find_if(cache.ahead.begin(), cache.ahead.end(),
                                     [&](const LayerCacheEntry& e) { return e.image && same(e); });
        if (it == cache.ahead.end()) return nullptr;
        cache.entries.push_back(std::move(*it));
        cache.ahead.erase(it);
        cache.ahead_for.reset();  // drawn again at the next rest
        ++cache.taken_ahead;
        return &cache.entries.back();
    };
    if (entry == nullptr && moving) entry = take_ahead();
    // The same dialog opening again: its panel as it was closed.
    if (entry == nullptr && moving && cache.closed && cache.closed->image && same(*cache.closed)) {
        cache.entries.push_back(std::move(*cache.closed));
        cache.closed.reset();
        entry = &cache.entries.back();
        ++cache.reopened;
    }
    // A frame redrawing only other rectangles skips a layer it cannot show, keeping its image for
    // the frames that do (an image it does not have yet is left for one of them to make).
    double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
    cairo_save(cr);
    if (transform) cairo_transform(cr, &*transform);
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);  // in the layer's own coordinates
    cairo_restore(cr);
    const bool big = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4 >= kHugeBufferBytes;
    if (cx1 <= bounds.x0 - 1 || cx0 >= bounds.x1 + 1 || cy1 <= bounds.y0 - 1 || cy0 >= bounds.y1 + 1) {
        if (entry != nullptr) entry->used = true;
        // A dialog's panel still fully transparent leaves its pixels alone, so the frame may not
        // redraw them: its image is started all the same.
        if (entry == nullptr && moving && big && opacity <= 0 && !build_on_its_way(cache))
            start_build(renderer, parent, content, layer.clip, scale, static_cast<int>(x0), static_cast<int>(y0), w, h);
        return true;
    }
    // A layer changed in part (a moving dialog's panel; a still card whose waveform's played bars or
    // elapsed time moved on) has that part drawn again into the image it had, rather than drawn anew.
    if (entry == nullptr)
        entry = redraw_changed_part(renderer, parent, content, layer.clip, scale, static_cast<int>(x0),
                                    static_cast<int>(y0), w, h);
    // A big fading or moving layer (a dialog's panel; a card is quick to draw) with no image to start
    // from has it drawn on the build thread. A frame
    // waits a moment for it (frames come 16 ms apart, so one started a frame before is often ready),
    // then shows what is under the layer without it rather than take the tens of milliseconds a
    // dialog's panel takes to draw at 4K.
    if (entry == nullptr && moving && big &&
        (build_on_its_way(cache) || start_build(renderer, parent, content, layer.clip, scale, static_cast<int>(x0),
                                                static_cast<int>(y0), w, h))) {
        if (!collect_build(renderer, opacity <= 0 ? std::chrono::microseconds(0) : kBuildWait)) return true;
        entry = find();
        if (entry == nullptr) entry = take_ahead();  // it was being drawn ahead
        if (entry == nullptr)
            entry = redraw_changed_part(renderer, parent, content, layer.clip, scale, static_cast<int>(x0),
                                        static_cast<int>(y0), w, h);
        if (entry == nullptr) return true;  // the image came for content since changed beyond repair
    }
    if (entry == nullptr && opacity <= 0) return true;
    if (entry == nullptr) {
        LayerCacheEntry fresh;
        fresh.content.assign(content.begin(), content.end());
        fresh.clip = layer.clip;
        fresh.matrix = key;
        fresh.scale = scale;
        fresh.x = static_cast<int>(x0);
        fresh.y = static_cast<int>(y0);
        fresh.used = true;
        fresh.plain_under_page = cache.drawing_page_image;
        cache.entries.push_back(std::move(fresh));
        entry = &cache.entries.back();
        // A still layer seen once may be about to change: it is kept as an image from its second
        // frame on.
        if (!moving)
            return draw_through_image(renderer, cr, parent, content, layer.clip, scale, static_cast<int>(x0),
                                      static_cast<int>(y0), w, h);
    }
    entry->used = true;
    if (moving) entry->moved = true;
    if (opacity <= 0) return true;
    // A still layer seen once before the window went idle (a card) is seen again when a dialog opens
    // over it and the page is drawn into the page image. Its image is not made then: at 4K that is
    // tens of milliseconds of drawing and of faulting in memory in the opening's first frame, for a
    // layer the dialog's frames show from the page image anyway. It is drawn as usual, and the
    // page's next frame counts as its first sight again: only a layer the page keeps drawing gets
    // its image.
    if (!entry->image && !moving) {
        if (cache.drawing_page_image) {
            entry->plain_under_page = true;
            return false;
        }
        if (entry->plain_under_page) {
            entry->plain_under_page = false;
            return false;
        }
    }
    if (!entry->image) {
        const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        if (cache.image_bytes() + bytes > kMaxLayerImageBytes)
            return !moving && draw_through_image(renderer, cr, parent, content, layer.clip, scale,
                                                 static_cast<int>(x0), static_cast<int>(y0), w, h);
        entry->image = draw_layer_image(renderer, parent, *entry, w, h);
        if (!entry->image) return false;
        ++cache.builds;
    }
    paint_layer_image(renderer, cr, *entry, parent, transform, opacity);
    ++cache.hits;
    return true;
}

// Drops the images of the layers the frame did not draw, but for the last dialog panel's (drawn
// while it opened): kept for the same dialog opening again on a target of `target` pixels.
void end_layer_frame(LayerCache& cache, PixelSize target) {
    for (SurfacePtr& image : cache.spare) keep_as_reserve(cache, std::move(image));
    cache.spare.clear();
    if (cache.closed && !(cache.closed_target == target)) {
        keep_as_reserve(cache, std::move(cache.closed->image));
        cache.closed.reset();
    }
    if (cache.ahead_target && !(*cache.ahead_target == target)) {
        cache.ahead.clear();  // drawn for another size
        cache.ahead_target.reset();
        cache.ahead_for.reset();
    }
    for (LayerCacheEntry& e : cache.entries) {
        if (e.used || !e.moved || !e.image) continue;
        if (cache.closed) keep_as_reserve(cache, std::move(cache.closed->image));
        cache.closed = std::move(e);
        cache.closed->used = false;
        cache.closed_target = target;
        e.image.reset();
    }
    for (LayerCacheEntry& e : cache.entries)
        if (!e.used && e.image && cache.spare.size() < 2) cache.spare.push_back(std::move(e.image));
    std::erase_if(cache.entries, [](const LayerCacheEntry& e) { return !e.used; });
    for (LayerCacheEntry& e : cache.entries) e.used = false;
}

// Draws `commands` in order over what the target holds and closes the layers they left open. Layers
// marked `keep` come from their images unless `keep_layers` is false (inside such an image).
void execute(Renderer& renderer, cairo_t* cr, std::span<const ui::DrawCommand> commands, bool keep_layers) {
    const std::vector<Box> layer_bounds = compute_layer_bounds(commands);
    // The matrix the commands start from: the layers' transforms are the only ones added to it.
    cairo_matrix_t rest;
    cairo_get_matrix(cr, &rest);
    std::vector<std::size_t> pops;
    if (keep_layers &&
        std::any_of(commands.begin(), commands.end(), [](const DrawCommand& c) {
            const auto* push = std::get_if<DrawCommand::PushLayer>(&c.value);
            return push != nullptr && push->keep;
        }))
        pops = matching_pops(commands);
    std::vector<LayerOp> layer_ops;
    std::size_t next_layer = 0;
    int hidden = 0;

    for (std::size_t i = 0; i < commands.size(); ++i) {
        const DrawCommand& command = commands[i];
        switch (command.kind()) {
            case DrawCommand::Kind::push_layer: {
                const Box& bounds = layer_bounds[next_layer++];
                const auto& push = std::get<DrawCommand::PushLayer>(command.value);
                if (push.keep && !pops.empty() && hidden == 0 &&
                    draw_kept_layer(renderer, cr, commands, i, pops[i], bounds)) {
                    // Skip the content, and the bounds of the layers nested in it.
                    for (std::size_t j = i + 1; j < pops[i]; ++j)
                        if (commands[j].kind() == DrawCommand::Kind::push_layer) ++next_layer;
                    i = pops[i];
                    continue;
                }
                LayerOp op = push_layer(renderer, cr, push, bounds, hidden > 0);
                if (op.hides) ++hidden;
                layer_ops.push_back(op);
                continue;
            }
            case DrawCommand::Kind::pop_layer:
                if (!layer_ops.empty()) {
                    if (layer_ops.back().hides) --hidden;
                    pop_layer(cr, layer_ops.back());
                    layer_ops.pop_back();
                }
                continue;
            default: break;
        }
        if (hidden > 0 && renderer.draws_aside && command.kind() == DrawCommand::Kind::image)
            prepare_hidden_logo(renderer, std::get<DrawCommand::Image>(command.value), rest);
        if (hidden > 0 || !within_device_range(renderer, cr, command) || outside_clip(cr, command) ||
            outside_rects(renderer, cr, command))
            continue;
        switch (command.kind()) {
            case DrawCommand::Kind::rect:
                draw_rect(renderer, cr, std::get<DrawCommand::Rect>(command.value));
                break;
            case DrawCommand::Kind::ellipse:
                draw_ellipse(renderer, cr, std::get<DrawCommand::Ellipse>(command.value));
                break;
            case DrawCommand::Kind::line:
                draw_line(renderer, cr, std::get<DrawCommand::Line>(command.value));
                break;
            case DrawCommand::Kind::path:
                draw_path(renderer, cr, std::get<DrawCommand::Path>(command.value));
                break;
            case DrawCommand::Kind::text:
                if (renderer.text &&
                    text_size_in_range(renderer, cr, std::get<DrawCommand::Text>(command.value)))
                    renderer.text->draw_text(cr, std::get<DrawCommand::Text>(command.value));
                break;
            case DrawCommand::Kind::shadow:
                if (renderer.shadows)
                    renderer.shadows->draw_shadow(cr, std::get<DrawCommand::Shadow>(command.value));
                break;
            case DrawCommand::Kind::image:
                draw_image(renderer, cr, std::get<DrawCommand::Image>(command.value), rest);
                break;
            case DrawCommand::Kind::push_layer:
            case DrawCommand::Kind::pop_layer: break;
        }
    }

    while (!layer_ops.empty()) {
        pop_layer(cr, layer_ops.back());
        layer_ops.pop_back();
    }
    cairo_identity_matrix(cr);
}

// Fills the target (within the context's clip) with `clear`, unless the list's first command does.
void clear_target(Renderer& renderer, cairo_t* cr, std::span<const ui::DrawCommand> commands, ui::Rgba clear) {
    cairo_identity_matrix(cr);
    const bool covered = first_command_covers_target(renderer, cr, commands);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    set_colour(cr, clear);
    if (!covered) cairo_paint(cr);
    cairo_restore(cr);
    cairo_identity_matrix(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

// ---- the page under a dialog ----

// Where the list lays a backdrop over everything before it: the first command at the top level
// (no layer open) after the first that is a plain translucent rectangle covering the whole target.
std::optional<std::size_t> backdrop_index(const Renderer& renderer, cairo_t* cr,
                                          std::span<const ui::DrawCommand> commands) {
    cairo_surface_t* target = cairo_get_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return std::nullopt;
    const double scale = renderer.dpi / 96.0;
    const double tw = cairo_image_surface_get_width(target), th = cairo_image_surface_get_height(target);
    int depth = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const DrawCommand& command = commands[i];
        if (command.kind() == DrawCommand::Kind::push_layer) ++depth;
        if (command.kind() == DrawCommand::Kind::pop_layer && depth > 0) --depth;
        const auto* r = std::get_if<DrawCommand::Rect>(&command.value);
        if (i == 0 || depth != 0 || r == nullptr || !r->fill || r->stroke.kind != ui::StrokeKind::none ||
            r->radius > 0.01f || !(r->fill->a < 1.0f) || !finite_all({r->x, r->y, r->w, r->h}))
            continue;
        if (r->x <= 0 && r->y <= 0 && r->w > 0 && r->h > 0 && (static_cast<double>(r->x) + r->w) * scale >= tw &&
            (static_cast<double>(r->y) + r->h) * scale >= th)
            return i;
    }
    return std::nullopt;
}

// Takes the page memory being made ready as the spare (waiting for the rest of it: faulting it in
// here would take as long), unless there is a spare already.
void take_prepared_page(Renderer& renderer) {
    BackdropCache& c = renderer.backdrop_cache;
    if (!c.preparing.valid()) return;
    PreparedMemory prepared = c.preparing.get();
    if (!c.spare && prepared.page) c.spare = std::move(prepared.page);
    if (!renderer.layer_cache.reserve && prepared.reserve) renderer.layer_cache.reserve = std::move(prepared.reserve);
}

// A new page image of `tw` x `th` pixels, on the memory of the last page image or that made ready
// for it when it has the size (a fresh one is slow to fault in).
SurfacePtr page_image_memory(Renderer& renderer, int tw, int th) {
    BackdropCache& c = renderer.backdrop_cache;
    take_prepared_page(renderer);
    SurfacePtr image;
    if (c.spare && cairo_image_surface_get_width(c.spare.get()) == tw &&
        cairo_image_surface_get_height(c.spare.get()) == th)
        image = std::move(c.spare);
    else
        image = create_image(tw, th);
    c.spare.reset();
    return image;
}

// Draws `page` into a new page image of `tw` x `th` pixels at the device scale (sx, sy), on the
// memory of the last page image or that made ready for it when it has the size (a fresh one is slow
// to fault in); false when it cannot be drawn. The kept layers it draws become the page's.
bool draw_page_image(Renderer& renderer, std::span<const ui::DrawCommand> page, ui::Rgba clear, int tw, int th,
                     double sx, double sy) {
    BackdropCache& c = renderer.backdrop_cache;
    SurfacePtr image = page_image_memory(renderer, tw, th);
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return false;
    cairo_surface_set_device_scale(image.get(), sx, sy);
    cairo_t* ic = cairo_create(image.get());
    clear_target(renderer, ic, page, clear);
    // The page is the frame's first drawing: the kept layers it uses are the page's.
    for (LayerCacheEntry& e : renderer.layer_cache.entries) e.under_page = false;
    renderer.layer_cache.drawing_page_image = true;
    execute(renderer, ic, page, true);
    renderer.layer_cache.drawing_page_image = false;
    for (LayerCacheEntry& e : renderer.layer_cache.entries) e.under_page = e.used;
    const bool drawn = cairo_status(ic) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(ic);
    if (!drawn) return false;
    c.image = std::move(image);
    ++c.builds;
    return true;
}

// Whether the target already shows `page` and nothing else, over `clear`: the caller said the last
// frame drawn into it was that very list (a window's page before a dialog opens over it).
bool target_shows_page(const Renderer& renderer, std::span<const ui::DrawCommand> page, ui::Rgba clear) {
    const std::optional<TargetShows>& shows = renderer.target_shows;
    return shows && shows->clear == clear && ui::draw_lists_equal(shows->commands, page);
}

// Takes the page image from the target's own pixels, which show the page already (target_shows_page),
// on the memory kept for it as draw_page_image does: copying them costs a fraction of drawing the
// page again. The kept layers the last frame drew (all there are: the frame's end drops the others)
// are the page's, as drawing the page into the image would have made them. False when the target's
// pixels cannot be read.
bool take_page_from_target(Renderer& renderer, cairo_t* cr, int tw, int th, double sx, double sy) {
    cairo_surface_t* target = cairo_get_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32 ||
        cairo_image_surface_get_data(target) == nullptr)
        return false;
    BackdropCache& c = renderer.backdrop_cache;
    SurfacePtr image = page_image_memory(renderer, tw, th);
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return false;
    const PixelImage from = pixels_of(target), to = pixels_of(image.get());
    if (renderer.bands) {
        fade_image(*renderer.bands, from, to, 0, {PixelRect{0, 0, tw, th}});
    } else {
        for (int y = 0; y < th; ++y)
            std::memcpy(reinterpret_cast<unsigned char*>(to.data) + static_cast<std::ptrdiff_t>(y) * to.stride,
                        reinterpret_cast<const unsigned char*>(from.data) + static_cast<std::ptrdiff_t>(y) * from.stride,
                        static_cast<std::size_t>(tw) * 4);
    }
    cairo_surface_mark_dirty(image.get());
    cairo_surface_set_device_scale(image.get(), sx, sy);
    for (LayerCacheEntry& e : renderer.layer_cache.entries) {
        e.under_page = true;
        // As draw_kept_layer marks a still layer without an image drawn into the page image.
        if (!e.image && !e.moved) e.plain_under_page = true;
    }
    c.image = std::move(image);
    ++c.builds;
    ++renderer.pages_taken;
    return true;
}

// Where a dialog about to open lies in a list with no backdrop yet: a kept layer at the top level,
// still fully transparent and moved (it scales in as it fades in), whose content covers at least a
// big image's worth of device pixels (a card fading in is far smaller, or inside a layer).
std::optional<std::size_t> opening_dialog_index(const Renderer& renderer, cairo_t* cr,
                                                std::span<const ui::DrawCommand> commands) {
    cairo_surface_t* target = cairo_get_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return std::nullopt;
    int depth = 0;
    std::size_t pushes = 0;
    std::optional<std::size_t> at;
    std::size_t nth = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto* push = std::get_if<DrawCommand::PushLayer>(&commands[i].value);
        if (push != nullptr) {
            if (depth == 0 && i > 0 && push->keep && push->transform && push->opacity <= 0) {
                at = i;
                nth = pushes;
                break;
            }
            ++depth;
            ++pushes;
        }
        if (commands[i].kind() == DrawCommand::Kind::pop_layer && depth > 0) --depth;
    }
    if (!at) return std::nullopt;
    const std::vector<Box> bounds = compute_layer_bounds(commands);
    if (nth >= bounds.size() || !bounds[nth].positive() || !finite_box(bounds[nth])) return std::nullopt;
    const double scale = renderer.dpi / 96.0;
    const double pixels = (bounds[nth].x1 - bounds[nth].x0) * scale * (bounds[nth].y1 - bounds[nth].y0) * scale;
    if (!(pixels * 4 >= static_cast<double>(kHugeBufferBytes))) return std::nullopt;
    return at;
}

// The frame before a dialog's first with a backdrop (its panel still fully transparent) draws the
// page under it into the page image and copies that to the target: the next frame, which fades the
// backdrop in, then only fades the image instead of drawing the page and fading it in one frame.
// Where the target shows that page already (the window's last frame), the image is taken from its
// pixels and nothing is drawn on it: the frame changes no pixel.
// Returns where drawing goes on (the dialog's layer); nothing when the page was drawn as usual.
std::optional<std::size_t> paint_page_before_dialog(Renderer& renderer, cairo_t* cr,
                                                    std::span<const ui::DrawCommand> commands, std::size_t at,
                                                    ui::Rgba clear) {
    BackdropCache& c = renderer.backdrop_cache;
    const std::span<const ui::DrawCommand> page = commands.first(at);
    cairo_surface_t* target = cairo_get_target(cr);
    const int tw = cairo_image_surface_get_width(target), th = cairo_image_surface_get_height(target);
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(target, &sx, &sy);
    bool usable = c.image && !c.backdrop && c.clear == clear && cairo_image_surface_get_width(c.image.get()) == tw &&
                  cairo_image_surface_get_height(c.image.get()) == th;
    if (usable) {
        double isx = 1, isy = 1;
        cairo_surface_get_device_scale(c.image.get(), &isx, &isy);
        usable = isx == sx && isy == sy && ui::draw_lists_equal(c.page, page);
    }
    const bool shown = target_shows_page(renderer, page, clear);
    if (!usable) {
        if (c.image) c.spare = std::move(c.image);
        c.page.clear();
        c.backdrop.reset();
        if (!(shown && take_page_from_target(renderer, cr, tw, th, sx, sy)) &&
            !draw_page_image(renderer, page, clear, tw, th, sx, sy))
            return std::nullopt;
        c.page.assign(page.begin(), page.end());
        c.clear = clear;
    }
    c.previous_page.clear();
    c.previous_backdrop.reset();
    c.no_dialog_before = true;
    cairo_surface_flush(c.image.get());
    for (LayerCacheEntry& e : renderer.layer_cache.entries)
        if (e.under_page) e.used = true;
    if (shown) return at;
    if (!paint_page_in_bands(renderer, cr, c.image.get(), nullptr)) copy_page_image(cr, c.image.get());
    ++c.hits;
    return at;
}

// Paints the cached page (and backdrop) under the backdrop at `at`, making the image when the page
// is the one the last frame drew. Returns where drawing goes on: at the backdrop, or after it when
// the image holds it; nothing when the page was not painted from the image.
std::optional<std::size_t> paint_cached_page(Renderer& renderer, cairo_t* cr, std::span<const ui::DrawCommand> commands,
                                             std::size_t at, ui::Rgba clear) {
    BackdropCache& c = renderer.backdrop_cache;
    const bool first_of_dialog = c.no_dialog_before;
    c.no_dialog_before = false;
    const std::span<const ui::DrawCommand> page = commands.first(at);
    const DrawCommand& backdrop = commands[at];
    cairo_surface_t* target = cairo_get_target(cr);
    const int tw = cairo_image_surface_get_width(target), th = cairo_image_surface_get_height(target);
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(target, &sx, &sy);

    bool usable = c.image && c.clear == clear && cairo_image_surface_get_width(c.image.get()) == tw &&
                  cairo_image_surface_get_height(c.image.get()) == th && (!c.backdrop || *c.backdrop == backdrop);
    if (usable) {
        double isx = 1, isy = 1;
        cairo_surface_get_device_scale(c.image.get(), &isx, &isy);
        usable = isx == sx && isy == sy && ui::draw_lists_equal(c.page, page);
    }
    if (!usable) {
        // The same page under another scrim, or at another scale: made again at once.
        if (c.image && c.clear == clear && ui::draw_lists_equal(c.page, page)) c.previous_page = std::move(c.page);
        if (c.image) c.spare = std::move(c.image);
        c.backdrop.reset();
        c.page.clear();
        // A page drawn once may be about to change again (a list filling in under the dialog): the
        // image is made only for a page the frame before drew as well, or for the page a dialog
        // opens over, drawn into the image at once so that its next frames only copy it.
        if (first_of_dialog) {
            c.previous_page.assign(page.begin(), page.end());
            c.clear = clear;
            c.previous_backdrop.reset();
        } else if (!(c.clear == clear && ui::draw_lists_equal(c.previous_page, page))) {
            c.previous_page.assign(page.begin(), page.end());
            c.clear = clear;
            c.previous_backdrop = backdrop;
            return std::nullopt;
        }
        if (!draw_page_image(renderer, page, clear, tw, th, sx, sy)) return std::nullopt;
        c.page = std::move(c.previous_page);
        c.previous_page.clear();
    }
    // A backdrop the same as the last frame's has stopped fading in: it joins the image.
    if (!c.backdrop && c.previous_backdrop == backdrop) {
        cairo_t* ic = cairo_create(c.image.get());
        draw_rect(renderer, ic, std::get<DrawCommand::Rect>(backdrop.value));
        const bool drawn = cairo_status(ic) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(ic);
        if (drawn) {
            c.backdrop = backdrop;
        } else {
            c.image.reset();
            c.page.clear();
            return std::nullopt;
        }
    }
    c.previous_backdrop = backdrop;
    cairo_surface_flush(c.image.get());
    // The page's kept layers are not drawn while the image stands in for them, but they are the
    // page's all the same: dropping them would have the page's first frame after the dialog, or the
    // next dialog's first frame over it, make each of their images again (at 4K, tens of
    // milliseconds of drawing and of faulting in fresh memory).
    for (LayerCacheEntry& e : renderer.layer_cache.entries)
        if (e.under_page) e.used = true;

    // The page with the backdrop still fading in over it, or with the backdrop in it, in one pass.
    if (paint_page_in_bands(renderer, cr, c.image.get(),
                            c.backdrop ? nullptr : &std::get<DrawCommand::Rect>(backdrop.value))) {
        ++c.hits;
        return at + 1;
    }
    copy_page_image(cr, c.image.get());
    ++c.hits;
    return c.backdrop ? at + 1 : at;
}

void forget_page(Renderer& renderer, cairo_t* cr) {
    BackdropCache& c = renderer.backdrop_cache;
    if (c.image) c.spare = std::move(c.image);
    if (c.preparing.valid() && c.preparing.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        take_prepared_page(renderer);
    cairo_surface_t* target = cairo_get_target(cr);
    if (c.spare && (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
                    cairo_image_surface_get_width(target) != cairo_image_surface_get_width(c.spare.get()) ||
                    cairo_image_surface_get_height(target) != cairo_image_surface_get_height(c.spare.get())))
        c.spare.reset();  // the window has another size now
    c.page.clear();
    c.page.shrink_to_fit();
    c.backdrop.reset();
    c.previous_page.clear();
    c.previous_page.shrink_to_fit();
    c.previous_backdrop.reset();
    c.no_dialog_before = true;
}

}  // namespace

void wait_for_layer_build(Renderer& renderer) {
    if (renderer.layer_cache.build && renderer.layer_cache.build->image.valid()) renderer.layer_cache.build->image.wait();
}

bool panels_ahead_due(const Renderer& renderer, const PanelsAheadFor& for_what) {
    const LayerCache& cache = renderer.layer_cache;
    if (cache.ahead_for && *cache.ahead_for == for_what) return false;
    const BackdropCache& c = renderer.backdrop_cache;
    return c.steady_size == for_what.target && std::chrono::steady_clock::now() - c.steady_since >= std::chrono::seconds(1);
}

namespace {

// The parts of a panel that move while it opens (the tour's picture fading in as it rises: a layer
// inside the panel's own, faded or moved) are drawn again into its image by every frame of the
// opening, on this thread, through a group the size of the part. At 4K that group is a few hundred
// kilobytes the allocator hands out fresh the first time: the opening's first frame showing the
// panel spent half a millisecond faulting it in. Drawn here at rest, half faded onto a scratch
// image as big as the part, they leave that memory with the allocator for the opening's frames,
// along with the shadows' images. Twice: the allocator may map the first blocks that big alone and
// give them back to the system, and keep only the next ones in its heap. The logo is left out: its
// image at rest comes from the build thread with the panels' images.
void rehearse_moving_parts(Renderer& renderer, std::span<const DrawCommand> content, double scale) {
    const std::vector<std::size_t> pops = matching_pops(content);
    for (std::size_t i = 0; i < content.size(); ++i) {
        const auto* push = std::get_if<DrawCommand::PushLayer>(&content[i].value);
        if (push == nullptr) continue;
        const std::size_t pop = pops[i];
        if (pop >= content.size()) break;
        const bool fades = !(push->opacity >= 0.999f);
        const bool moves = push->transform && !(*push->transform == ui::Transform{});
        if (fades || moves) {
            ui::DrawList part;
            for (std::size_t j = i; j <= pop; ++j)
                if (content[j].kind() != DrawCommand::Kind::image) part.push_back(content[j]);
            if (fades) std::get<DrawCommand::PushLayer>(part.front().value).opacity = 0.5f;
            const std::vector<Box> bounds = compute_layer_bounds(part);
            cairo_matrix_t identity;
            cairo_matrix_init_identity(&identity);
            if (!bounds.empty() && bounds.front().positive())
                if (const std::optional<LayerPlace> place = layer_place(identity, grown(bounds.front(), 2), scale))
                    for (int round = 0; round < 2; ++round) {
                        SurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, place->w, place->h));
                        if (cairo_surface_status(scratch.get()) != CAIRO_STATUS_SUCCESS) break;
                        cairo_surface_set_device_scale(scratch.get(), scale, scale);
                        cairo_surface_set_device_offset(scratch.get(), -place->x, -place->y);
                        cairo_t* cr = cairo_create(scratch.get());
                        execute(renderer, cr, part, false);
                        cairo_destroy(cr);
                    }
        }
        i = pop;
    }
}

}  // namespace

void draw_panels_ahead(Renderer& renderer, std::span<const ui::DrawList> lists, const PanelsAheadFor& for_what,
                       bool wait) {
    LayerCache& cache = renderer.layer_cache;
    collect_build(renderer, std::chrono::microseconds(0));
    // Panels still being drawn ahead for something else: asked again at a later rest.
    if (build_on_its_way(cache) && !cache.build->ahead.empty()) {
        if (!wait) return;
        collect_build(renderer, kForever);
    }
    const double scale = renderer.dpi / 96.0;
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    const std::array<double, 6> key = matrix_values(identity);
    std::vector<LayerCacheEntry> kept;
    std::vector<LayerBuild::AheadJob> jobs;
    for (const ui::DrawList& list : lists) {
        const std::vector<Box> bounds = compute_layer_bounds(list);
        const std::vector<std::size_t> pops = matching_pops(list);
        std::size_t layer = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].kind() != DrawCommand::Kind::push_layer) continue;
            const std::size_t at = layer++;
            const auto& push = std::get<DrawCommand::PushLayer>(list[i].value);
            const std::size_t pop = pops[i];
            if (pop >= list.size()) break;
            // The layer's own content is all it draws; the layers within it draw into its image.
            for (std::size_t j = i + 1; j < pop; ++j)
                if (list[j].kind() == DrawCommand::Kind::push_layer) ++layer;
            const std::span<const DrawCommand> content(list.data() + i + 1, pop - i - 1);
            const Box& box = bounds[at];
            if (push.keep && box.positive() &&
                !(push.clip && !finite_all({push.clip->x, push.clip->y, push.clip->w, push.clip->h, push.clip->radius})))
                if (const std::optional<LayerPlace> place = layer_place(identity, box, scale)) {
                    const auto same = [&](const LayerCacheEntry& e) {
                        return e.image && same_layer(e, content, key, scale, push.clip);
                    };
                    if (const auto it = std::find_if(cache.ahead.begin(), cache.ahead.end(), same);
                        it != cache.ahead.end()) {
                        kept.push_back(std::move(*it));
                        cache.ahead.erase(it);
                    } else if (cache.closed && same(*cache.closed)) {
                        kept.push_back(std::move(*cache.closed));  // shown last, as it is now
                        cache.closed.reset();
                    } else if (std::none_of(jobs.begin(), jobs.end(), [&](const LayerBuild::AheadJob& j) {
                                   return same_layer(j.entry, content, key, scale, push.clip);
                               })) {
                        LayerBuild::AheadJob job;
                        job.entry.content.assign(content.begin(), content.end());
                        job.entry.clip = push.clip;
                        job.entry.matrix = key;
                        job.entry.scale = scale;
                        job.entry.x = place->x;
                        job.entry.y = place->y;
                        job.entry.moved = true;
                        job.matrix = identity;
                        job.w = place->w;
                        job.h = place->h;
                        jobs.push_back(std::move(job));
                    }
                }
            i = pop;
        }
    }
    // A panel whose content changes while it opens (the tour's picture fading in) has that part
    // drawn again on this thread, shadows and all: their images are made now, at rest, rather than
    // by the opening's first frames. They serve the same shadow anywhere, so a scratch pixel will do.
    if (renderer.shadows) {
        SurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
        cairo_surface_set_device_scale(scratch.get(), scale, scale);
        cairo_t* cr = cairo_create(scratch.get());
        const auto warm = [&](std::span<const DrawCommand> content) {
            for (const DrawCommand& command : content)
                if (const auto* shadow = std::get_if<DrawCommand::Shadow>(&command.value))
                    renderer.shadows->draw_shadow(cr, *shadow);
        };
        for (const LayerCacheEntry& e : kept) warm(e.content);
        for (const LayerBuild::AheadJob& job : jobs) warm(job.entry.content);
        cairo_destroy(cr);
    }
    for (const LayerCacheEntry& e : kept) rehearse_moving_parts(renderer, e.content, scale);
    for (const LayerBuild::AheadJob& job : jobs) rehearse_moving_parts(renderer, job.entry.content, scale);
    for (LayerCacheEntry& e : kept) e.used = false;
    cache.ahead = std::move(kept);
    cache.ahead_for = for_what;
    cache.ahead_target = for_what.target;
    if (jobs.empty()) return;
    if (!cache.build) {
        cache.build.reset(new LayerBuild);
        cache.build->dpi = renderer.dpi;
    }
    LayerBuild& b = *cache.build;
    // Behind the build on its way, if any (the thread's renderer being made ready): the thread's
    // renderer is the one both draw with.
    std::future<SurfacePtr> before = std::move(b.image);
    b.ahead = std::move(jobs);
    try {
        b.image = std::async(std::launch::async, [&b, before = std::move(before)]() mutable {
            SurfacePtr image = before.valid() ? before.get() : SurfacePtr();
            draw_ahead(b);
            return image;
        });
    } catch (const std::system_error&) {
        b.ahead.clear();  // no thread: the openings draw their panels as before
        return;
    }
    if (wait) collect_build(renderer, kForever);
}

bool build_renderer_ready(Renderer& renderer) {
    wait_for_layer_build(renderer);
    const LayerBuild* b = renderer.layer_cache.build.get();
    return b != nullptr && b->helper && b->helper->dpi == renderer.dpi;
}

void prepare_page_image(Renderer& renderer, PixelSize size, bool wait) {
    BackdropCache& c = renderer.backdrop_cache;
    const auto has_size = [&size](const SurfacePtr& image) {
        return image && cairo_image_surface_get_width(image.get()) == static_cast<int>(size.width) &&
               cairo_image_surface_get_height(image.get()) == static_cast<int>(size.height);
    };
    if (!c.preparing.valid() && !has_size(c.image) && !has_size(c.spare)) {
        const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
        const bool reserve = !renderer.layer_cache.reserve;
        c.preparing = std::async(std::launch::async, [w, h, reserve] {
            // Writing a zero into every page faults it in as the drawing would.
            const auto faulted = [](int width, int height) {
                SurfacePtr image = create_image(width, height);
                if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return SurfacePtr();
                unsigned char* data = cairo_image_surface_get_data(image.get());
                const std::size_t bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(image.get())) *
                                          static_cast<std::size_t>(height);
                for (std::size_t i = 0; i < bytes; i += 4096) reinterpret_cast<volatile unsigned char*>(data)[i] = 0;
                return image;
            };
            PreparedMemory prepared;
            prepared.page = faulted(w, h);
            // Half the window holds the biggest dialog's panel with its shadow.
            if (reserve) prepared.reserve = faulted(w, std::max(h / 2, 1));
            return prepared;
        });
    }
    // The build thread's renderer is made ready too: a first dialog's panel would otherwise wait for
    // its fonts and logo. Its empty result is collected as any build's.
    LayerCache& layers = renderer.layer_cache;
    if (!layers.build) {
        auto build = std::unique_ptr<LayerBuild, LayerBuildDeleter>(new LayerBuild);
        build->dpi = renderer.dpi;
        LayerBuild& b = *build;
        try {
            b.image = std::async(std::launch::async, [&b] {
                ready_helper(b);
                return SurfacePtr();
            });
            layers.build = std::move(build);
        } catch (const std::system_error&) {
            // no thread: the first build makes it
        }
    }
    if (wait && c.preparing.valid()) c.preparing.wait();
    if (wait) wait_for_layer_build(renderer);
}

void render_draw_list(Renderer& renderer, cairo_t* cr, std::span<const ui::DrawCommand> commands,
                      ui::Rgba clear, bool partial) {
    cairo_identity_matrix(cr);
    std::span<const ui::DrawCommand> rest = commands;
    std::optional<std::size_t> from;
    if (const auto at = backdrop_index(renderer, cr, commands)) {
        from = paint_cached_page(renderer, cr, commands, *at, clear);
    } else if (const auto dialog = opening_dialog_index(renderer, cr, commands)) {
        from = paint_page_before_dialog(renderer, cr, commands, *dialog, clear);
        if (!from) forget_page(renderer, cr);
    } else {
        forget_page(renderer, cr);  // no dialog open
    }
    if (from) {
        rest = commands.subspan(*from);
    } else {
        clear_target(renderer, cr, commands, clear);
    }
    execute(renderer, cr, rest, true);

    cairo_surface_t* target = cairo_get_target(cr);
    const PixelSize target_size =
        cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE
            ? PixelSize{static_cast<std::uint32_t>(cairo_image_surface_get_width(target)),
                        static_cast<std::uint32_t>(cairo_image_surface_get_height(target))}
            : renderer.pixel_size;
    end_layer_frame(renderer.layer_cache, target_size);
    const auto turn = [partial](std::size_t this_frame) {
        return !partial || this_frame > kMostLayoutsKeptThroughPartialFrames;
    };
    if (turn(renderer.geometry_cache.this_frame_size())) renderer.geometry_cache.end_frame();
    if (turn(renderer.rounded_rect_cache.this_frame_size())) renderer.rounded_rect_cache.end_frame();
    if (turn(renderer.logo_cache.this_frame_size())) renderer.logo_cache.end_frame();
    if (renderer.text && turn(renderer.text->layouts_this_frame())) renderer.text->end_frame();
}

}  // namespace kestrune::render
