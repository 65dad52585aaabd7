// Soft shadows of rounded rectangles, blurred in software and kept between frames.
#include "render/shadow_blur.hpp"
#include "render/image_memory.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace kestrune::render {
namespace {

// Images beyond this many pixels on a side or in all are not made; such a shadow draws as rings.
constexpr int kMaxMaskSide = 16384;
constexpr std::int64_t kMaxMaskPixels = std::int64_t{1} << 26;
// Mask origins stay far inside int, whatever the shape's offset.
constexpr double kMaxOrigin = 1.0e8;

bool finite(float v) { return std::isfinite(v); }

// A colour component for cairo: NaN as 0.
double component(float c) { return std::isnan(c) ? 0.0 : static_cast<double>(c); }

// A rounded rectangle path; the radius is limited to half the shorter side and never negative.
void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double r) {
    r = std::clamp(r, 0.0, std::min(w, h) / 2.0);
    if (!(r > 0.0)) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2.0, 0.0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0.0, M_PI / 2.0);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2.0, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3.0 * M_PI / 2.0);
    cairo_close_path(cr);
}

// The corner radius of the shadow's own rectangle: at most half its shorter side, a NaN radius
// counting as that half.
double shape_radius(const ui::DrawCommand::Shadow& s) {
    const double half = std::min(static_cast<double>(s.w), static_cast<double>(s.h)) / 2.0;
    if (std::isnan(s.radius)) return std::max(half, 0.0);
    return std::clamp(static_cast<double>(s.radius), 0.0, std::max(half, 0.0));
}

std::uint8_t colour_byte(float c) {
    const double v = std::round(static_cast<double>(c) * 255.0);
    if (!(v > 0.0)) return 0;
    return static_cast<std::uint8_t>(std::min(v, 255.0));
}

// The blur's working images: floats of the mask's size, 6 MB each for a dialog's shadow at 4K, in
// huge pages so that making the shadow is not mostly faulting them in.
using Floats = std::vector<float, HugePageAllocator<float>>;

// Three box passes down the columns of a row-major float image, with a running sum per column
// advanced a row at a time so the inner loops run along contiguous, vectorisable rows. Samples
// beyond the image count as 0. `next` and `sum` are scratch of the image's size and width.
void column_passes(Floats& image, Floats& next, Floats& sum, int width,
                   int height, const BoxWidths& boxes) {
    const std::size_t w = static_cast<std::size_t>(width);
    for (int pass = 0; pass < 3; ++pass) {
        const int r = (boxes.w[pass] - 1) / 2;
        if (r == 0) continue;
        const float scale = 1.0f / static_cast<float>(2 * r + 1);
        std::fill(sum.begin(), sum.begin() + static_cast<std::ptrdiff_t>(w), 0.0f);
        for (int y = 0; y < std::min(r, height); ++y) {
            const float* src = &image[static_cast<std::size_t>(y) * w];
            for (std::size_t x = 0; x < w; ++x) sum[x] += src[x];
        }
        for (int y = 0; y < height; ++y) {
            if (y + r < height) {
                const float* add = &image[static_cast<std::size_t>(y + r) * w];
                for (std::size_t x = 0; x < w; ++x) sum[x] += add[x];
            }
            float* dst = &next[static_cast<std::size_t>(y) * w];
            for (std::size_t x = 0; x < w; ++x) dst[x] = sum[x] * scale;
            if (y - r >= 0) {
                const float* sub = &image[static_cast<std::size_t>(y - r) * w];
                for (std::size_t x = 0; x < w; ++x) sum[x] -= sub[x];
            }
        }
        std::swap(image, next);
    }
}

// out (width x height) = the transpose of in (height x width), in cache-sized tiles.
void transpose(const Floats& in, Floats& out, int in_width, int in_height) {
    constexpr int kTile = 32;
    const std::size_t iw = static_cast<std::size_t>(in_width), ih = static_cast<std::size_t>(in_height);
    for (int y0 = 0; y0 < in_height; y0 += kTile)
        for (int x0 = 0; x0 < in_width; x0 += kTile)
            for (int y = y0; y < std::min(y0 + kTile, in_height); ++y)
                for (int x = x0; x < std::min(x0 + kTile, in_width); ++x)
                    out[static_cast<std::size_t>(x) * ih + static_cast<std::size_t>(y)] =
                        in[static_cast<std::size_t>(y) * iw + static_cast<std::size_t>(x)];
}

}  // namespace

// ---- blur ----

BoxWidths box_widths_for_sigma(double sigma) {
    BoxWidths b;
    if (!(sigma > 0.0) || !std::isfinite(sigma)) return b;
    // Three boxes of widths wl or wu = wl + 2, mixed so that their variances ((w^2 - 1) / 12 each)
    // add up to sigma^2 as nearly as odd widths allow.
    const double ideal = std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0);
    int wl = static_cast<int>(std::floor(ideal));
    if (wl % 2 == 0) --wl;
    wl = std::max(wl, 1);
    const int wu = wl + 2;
    const double m_ideal = (12.0 * sigma * sigma - 3.0 * wl * wl - 12.0 * wl - 9.0) / (-4.0 * wl - 4.0);
    const int m = std::clamp(static_cast<int>(std::lround(m_ideal)), 0, 3);
    for (int i = 0; i < 3; ++i) b.w[i] = i < m ? wl : wu;
    return b;
}

void box_blur_a8(std::span<std::uint8_t> pixels, int width, int height, int stride, const BoxWidths& boxes) {
    if (width <= 0 || height <= 0) return;
    const bool any = boxes.w[0] > 1 || boxes.w[1] > 1 || boxes.w[2] > 1;
    if (!any) return;
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    Floats image(w * h), other(w * h), sum(std::max(w, h));
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            image[y * w + x] = pixels[y * static_cast<std::size_t>(stride) + x];

    // Along the rows: as columns of the transposed image. Then down the columns.
    transpose(image, other, width, height);
    std::swap(image, other);
    column_passes(image, other, sum, height, width, boxes);
    transpose(image, other, height, width);
    std::swap(image, other);
    column_passes(image, other, sum, width, height, boxes);

    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const float v = image[y * w + x] + 0.5f;
            pixels[y * static_cast<std::size_t>(stride) + x] =
                static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
}

void upscale_a8(const std::uint8_t* src, int width, int height, int src_stride, int k, std::uint8_t* dst,
                int dst_stride) {
    if (width <= 0 || height <= 0 || k <= 0) return;
    // Output pixel i samples the source at (i + 0.5) / k - 0.5: between the centres of source pixels
    // j0 and j0 + 1, with weight t on the second. The pattern repeats every k pixels.
    std::vector<int> lo(static_cast<std::size_t>(k));
    std::vector<float> t(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) {
        const double u = (i + 0.5) / k - 0.5;
        lo[static_cast<std::size_t>(i)] = static_cast<int>(std::floor(u));
        t[static_cast<std::size_t>(i)] = static_cast<float>(u - std::floor(u));
    }
    const auto clamp_index = [](int j, int n) { return std::clamp(j, 0, n - 1); };

    // Rows first, into floats, at the source's height.
    const std::size_t out_w = static_cast<std::size_t>(width) * static_cast<std::size_t>(k);
    std::vector<float> rows(out_w * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = src + static_cast<std::ptrdiff_t>(y) * src_stride;
        float* out = &rows[static_cast<std::size_t>(y) * out_w];
        for (int x = 0; x < width; ++x)
            for (int i = 0; i < k; ++i) {
                const int j = x + lo[static_cast<std::size_t>(i)];
                const float a = in[clamp_index(j, width)], b = in[clamp_index(j + 1, width)];
                const float w = t[static_cast<std::size_t>(i)];
                out[static_cast<std::size_t>(x) * static_cast<std::size_t>(k) + static_cast<std::size_t>(i)] =
                    a + (b - a) * w;
            }
    }
    // Then columns, a whole output row at a time.
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < k; ++i) {
            const int j = y + lo[static_cast<std::size_t>(i)];
            const float* a = &rows[static_cast<std::size_t>(clamp_index(j, height)) * out_w];
            const float* b = &rows[static_cast<std::size_t>(clamp_index(j + 1, height)) * out_w];
            const float w = t[static_cast<std::size_t>(i)];
            std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(y * k + i) * dst_stride;
            for (std::size_t x = 0; x < out_w; ++x)
                out[x] = static_cast<std::uint8_t>(a[x] + (b[x] - a[x]) * w + 0.5f);
        }
}

// ---- cache key ----

bool ShadowKey::operator==(const ShadowKey& o) const {
    return w == o.w && h == o.h && radius == o.radius && dx == o.dx && dy == o.dy && spread == o.spread &&
           blur_quarters == o.blur_quarters && std::memcmp(rgba, o.rgba, 4) == 0 && knockout == o.knockout;
}

ShadowKey shadow_key(const ui::DrawCommand::Shadow& s) {
    ShadowKey k;
    k.w = std::bit_cast<std::uint32_t>(s.w);
    k.h = std::bit_cast<std::uint32_t>(s.h);
    k.radius = std::bit_cast<std::uint32_t>(s.radius);
    k.dx = std::bit_cast<std::uint32_t>(s.dx);
    k.dy = std::bit_cast<std::uint32_t>(s.dy);
    k.spread = std::bit_cast<std::uint32_t>(s.spread);
    const double q = std::round(static_cast<double>(s.blur) * 4.0);
    if (std::isnan(q))
        k.blur_quarters = 0;
    else
        k.blur_quarters = static_cast<std::int32_t>(std::clamp(q, -2147483648.0, 2147483647.0));
    k.rgba[0] = colour_byte(s.colour.r);
    k.rgba[1] = colour_byte(s.colour.g);
    k.rgba[2] = colour_byte(s.colour.b);
    k.rgba[3] = colour_byte(s.colour.a);
    k.knockout = s.knockout;
    return k;
}

std::size_t ShadowKeyHash::operator()(const ShadowKey& k) const {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&h](std::uint64_t v) {
        h ^= v;
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    };
    mix(k.w);
    mix(k.h);
    mix(k.radius);
    mix(k.dx);
    mix(k.dy);
    mix(k.spread);
    mix(static_cast<std::uint32_t>(k.blur_quarters));
    std::uint32_t rgba = 0;
    std::memcpy(&rgba, k.rgba, 4);
    mix(rgba);
    mix(k.knockout);
    return std::hash<std::uint64_t>{}(h);
}

// ---- ShadowCache ----

std::optional<ShadowCache::Entry> ShadowCache::make_entry(const ui::DrawCommand::Shadow& whole, double scale,
                                                         double slice_from) {
    // The shape: the rectangle moved by (dx, dy) and grown by spread on every side; its corners
    // grow with a positive spread and keep their radius when it shrinks.
    const double r = shape_radius(whole);
    const double corner = r + std::max(static_cast<double>(whole.spread), 0.0);
    {
        const double left = static_cast<double>(whole.dx) - whole.spread;
        const double top = static_cast<double>(whole.dy) - whole.spread;
        const double width = static_cast<double>(whole.w) + 2.0 * whole.spread;
        const double height = static_cast<double>(whole.h) + 2.0 * whole.spread;
        if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(width) || !std::isfinite(height) ||
            std::isinf(whole.blur))
            return std::nullopt;
        if (!(width > 0.0) || !(height > 0.0)) return Entry{};
    }

    // A NaN blur gives the smallest deviation, as a negative one does.
    const double blur = std::isnan(whole.blur) ? 0.0 : static_cast<double>(whole.blur);
    const double sigma = std::max(blur / 2.0, 0.1) * scale;
    // A wide blur is computed on a coarser grid (k x k device pixels a cell, at least 3 cells a
    // deviation, so the fall-off stays smooth) and scaled up: the work drops by k squared.
    const int k = std::clamp(static_cast<int>(sigma / 3.0), 1, 16);
    const double grid = scale / k;
    const BoxWidths boxes = box_widths_for_sigma(sigma / k);
    const int reach = (boxes.w[0] - 1) / 2 + (boxes.w[1] - 1) / 2 + (boxes.w[2] - 1) / 2;
    const int pad = reach + 2;  // the blur's whole support, plus the shape's antialiased edge

    // Slicing: the columns of the mask change only within the corners' reach of either side (the
    // shape's corner and the blur beyond it, the cut's corner); between them every column is the
    // same. A side much longer than that is made shorter by a whole number of cells, so the grid
    // and the cut keep their places relative to both ends, and a stretch of `band` device pixels
    // of equal columns stays either side of the one that is repeated.
    const auto edge_for = [&](float offset) {
        return std::max(std::fabs(static_cast<double>(offset)) + std::fabs(static_cast<double>(whole.spread)) + corner,
                        r) * scale +
               (reach + 3.0) * k + 4.0;
    };
    const double edge_x = edge_for(whole.dx), edge_y = edge_for(whole.dy);
    const double band = 2.0 * std::max(k, 4);
    // Only a big shadow is sliced: painting nine pieces costs a small one more than it saves.
    const double whole_pixels = (static_cast<double>(whole.w) * scale + 2.0 * edge_x) *
                                (static_cast<double>(whole.h) * scale + 2.0 * edge_y);
    const auto stretch_of = [&](float side, double edge) {
        const double spare = static_cast<double>(side) * scale - 2.0 * edge - 2.0 * band;
        if (std::isnan(whole.radius) || !(whole_pixels >= slice_from) || !(spare >= 2.0 * k) || !(spare < 1e7))
            return 0;
        return k * static_cast<int>(std::floor(spare / k));
    };
    const int stretch_x = stretch_of(whole.w, edge_x), stretch_y = stretch_of(whole.h, edge_y);
    ui::DrawCommand::Shadow s = whole;
    s.w = static_cast<float>(static_cast<double>(whole.w) - stretch_x / scale);
    s.h = static_cast<float>(static_cast<double>(whole.h) - stretch_y / scale);
    const double left = static_cast<double>(s.dx) - s.spread, top = static_cast<double>(s.dy) - s.spread;
    const double width = static_cast<double>(s.w) + 2.0 * s.spread;
    const double height = static_cast<double>(s.h) + 2.0 * s.spread;

    const double x0 = std::floor(left * grid), y0 = std::floor(top * grid);
    const double x1 = std::ceil((left + width) * grid), y1 = std::ceil((top + height) * grid);
    const double cells_w = x1 - x0 + 2.0 * pad, cells_h = y1 - y0 + 2.0 * pad;
    const double mask_w = cells_w * k, mask_h = cells_h * k;
    if (!(mask_w <= kMaxMaskSide) || !(mask_h <= kMaxMaskSide) ||
        mask_w * mask_h > static_cast<double>(kMaxMaskPixels))
        return std::nullopt;
    if (x0 < -kMaxOrigin || y0 < -kMaxOrigin || x0 > kMaxOrigin || y0 > kMaxOrigin) return std::nullopt;

    std::unique_ptr<cairo_surface_t, SurfaceDeleter> cells(
        cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(cells_w), static_cast<int>(cells_h)));
    if (cairo_surface_status(cells.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    const int cell_x = static_cast<int>(x0) - pad, cell_y = static_cast<int>(y0) - pad;
    {
        cairo_t* c = cairo_create(cells.get());
        // Cell (i, j) covers grid cell (cell_x + i, cell_y + j) of the shape's local space.
        cairo_translate(c, -cell_x, -cell_y);
        cairo_scale(c, grid, grid);
        rounded_rect_path(c, left, top, width, height, corner);
        cairo_set_source_rgba(c, 0, 0, 0, 1);
        cairo_fill(c);
        const bool ok = cairo_status(c) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(c);
        if (!ok) return std::nullopt;
    }
    cairo_surface_flush(cells.get());
    unsigned char* data = cairo_image_surface_get_data(cells.get());
    const int stride = cairo_image_surface_get_stride(cells.get());
    box_blur_a8(
        std::span<std::uint8_t>(data, static_cast<std::size_t>(stride) * static_cast<std::size_t>(cells_h)),
        static_cast<int>(cells_w), static_cast<int>(cells_h), stride, boxes);
    cairo_surface_mark_dirty(cells.get());

    Entry entry;
    entry.origin_x = cell_x * k;
    entry.origin_y = cell_y * k;
    if (k == 1) {
        entry.mask = std::move(cells);
    } else {
        // The mask's every pixel is written by the upscaling, so its memory need not be cleared.
        const int w = static_cast<int>(mask_w), h = static_cast<int>(mask_h);
        const int dst_stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, w);
        entry.pixels.reset(
            new std::uint8_t[static_cast<std::size_t>(dst_stride) * static_cast<std::size_t>(h)]);
        upscale_a8(data, static_cast<int>(cells_w), static_cast<int>(cells_h), stride, k, entry.pixels.get(),
                   dst_stride);
        entry.mask.reset(
            cairo_image_surface_create_for_data(entry.pixels.get(), CAIRO_FORMAT_A8, w, h, dst_stride));
        if (cairo_surface_status(entry.mask.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    }
    if (s.knockout) {
        // Keep the shadow only outside the rectangle itself, cut at full resolution.
        cairo_t* m = cairo_create(entry.mask.get());
        cairo_translate(m, -entry.origin_x, -entry.origin_y);
        cairo_scale(m, scale, scale);
        rounded_rect_path(m, 0.0, 0.0, s.w, s.h, r);
        cairo_set_operator(m, CAIRO_OPERATOR_DEST_OUT);
        cairo_fill(m);
        cairo_surface_flush(entry.mask.get());
        const bool ok = cairo_status(m) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(m);
        if (!ok) return std::nullopt;
    }
    if (stretch_x > 0 || stretch_y > 0) {
        // The repeated column and row: the middle of the shorter rectangle, in the mask's pixels.
        const int mw = cairo_image_surface_get_width(entry.mask.get());
        const int mh = cairo_image_surface_get_height(entry.mask.get());
        entry.split_x = std::clamp(static_cast<int>(std::floor(s.w * scale / 2.0)) - entry.origin_x, 0, mw - 1);
        entry.split_y = std::clamp(static_cast<int>(std::floor(s.h * scale / 2.0)) - entry.origin_y, 0, mh - 1);
        entry.stretch_x = stretch_x;
        entry.stretch_y = stretch_y;
        cairo_surface_flush(entry.mask.get());
        const unsigned char* src = cairo_image_surface_get_data(entry.mask.get());
        const int stride = cairo_image_surface_get_stride(entry.mask.get());
        entry.column.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, mh));
        entry.row.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, mw, 1));
        if (cairo_surface_status(entry.column.get()) != CAIRO_STATUS_SUCCESS ||
            cairo_surface_status(entry.row.get()) != CAIRO_STATUS_SUCCESS)
            return std::nullopt;
        unsigned char* column = cairo_image_surface_get_data(entry.column.get());
        const int column_stride = cairo_image_surface_get_stride(entry.column.get());
        for (int y = 0; y < mh; ++y)
            column[static_cast<std::ptrdiff_t>(y) * column_stride] =
                src[static_cast<std::ptrdiff_t>(y) * stride + entry.split_x];
        std::memcpy(cairo_image_surface_get_data(entry.row.get()), src + static_cast<std::ptrdiff_t>(entry.split_y) * stride,
                    static_cast<std::size_t>(mw));
        cairo_surface_mark_dirty(entry.column.get());
        cairo_surface_mark_dirty(entry.row.get());
    }
    return entry;
}

int ShadowCache::Entry::width() const { return mask ? cairo_image_surface_get_width(mask.get()) + stretch_x : 0; }
int ShadowCache::Entry::height() const { return mask ? cairo_image_surface_get_height(mask.get()) + stretch_y : 0; }

std::size_t ShadowCache::image_bytes() const {
    std::size_t bytes = 0;
    for (const auto& [key, e] : entries_)
        for (const Surface* image : {&e.mask, &e.column, &e.row})
            if (*image)
                bytes += static_cast<std::size_t>(cairo_image_surface_get_stride(image->get())) *
                         static_cast<std::size_t>(cairo_image_surface_get_height(image->get()));
    return bytes;
}

namespace {

// One piece of a sliced mask along one axis: the device pixels [from, to) and where the mask's
// pixels go there: as they are (0), the repeated column or row (1), or moved on by the stretch (2).
struct Piece {
    double from, to;
    int source;
};

// The pieces along one axis. `device(u)` is the device coordinate of the whole mask's pixel edge u.
// The cuts fall on whole device pixels inside the stretch of equal columns, so each device pixel
// (and the pixels the filtering reads around it) gets the value the whole mask would give it.
template <class Device>
std::vector<Piece> pieces(int split, int stretch, int size, Device device) {
    // The whole mask's extent, with room for the filtering: cairo's coordinates stay small.
    const double lo = std::floor(device(0)) - 2, hi = std::ceil(device(size)) + 2;
    if (stretch <= 0) return {{lo, hi, 0}};
    const double a = std::floor(device(split + 0.5)), b = std::floor(device(split + stretch + 0.5));
    if (!(b > a)) return {{lo, a, 0}, {a, hi, 2}};
    return {{lo, a, 0}, {a, b, 1}, {b, hi, 2}};
}

}  // namespace

ShadowCache::Surface ShadowCache::whole_mask(const Entry& e) {
    const int w = e.width(), h = e.height();
    Surface whole(cairo_image_surface_create(CAIRO_FORMAT_A8, w, h));
    if (cairo_surface_status(whole.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(e.mask.get());
    const unsigned char* src = cairo_image_surface_get_data(e.mask.get());
    const int src_stride = cairo_image_surface_get_stride(e.mask.get());
    unsigned char* dst = cairo_image_surface_get_data(whole.get());
    const int dst_stride = cairo_image_surface_get_stride(whole.get());
    const int mw = cairo_image_surface_get_width(e.mask.get());
    for (int y = 0; y < h; ++y) {
        const int sy = y <= e.split_y ? y : std::max(y - e.stretch_y, e.split_y);
        const unsigned char* in = src + static_cast<std::ptrdiff_t>(sy) * src_stride;
        unsigned char* out = dst + static_cast<std::ptrdiff_t>(y) * dst_stride;
        std::memcpy(out, in, static_cast<std::size_t>(e.split_x) + 1);
        std::memset(out + e.split_x + 1, in[e.split_x], static_cast<std::size_t>(e.stretch_x));
        std::memcpy(out + e.split_x + 1 + e.stretch_x, in + e.split_x + 1,
                    static_cast<std::size_t>(mw - e.split_x - 1));
    }
    cairo_surface_mark_dirty(whole.get());
    return whole;
}

void ShadowCache::mask_sliced(cairo_t* cr, const Entry& e, double scale) {
    cairo_matrix_t m;  // mask pixels to device pixels
    cairo_get_matrix(cr, &m);
    m.xx *= scale, m.xy *= scale, m.x0 *= scale;
    m.yx *= scale, m.yy *= scale, m.y0 *= scale;
    const double ox = e.origin_x, oy = e.origin_y;
    const auto xs = pieces(e.split_x, e.stretch_x, e.width(), [&](double u) { return (ox + u) * m.xx + m.x0; });
    const auto ys = pieces(e.split_y, e.stretch_y, e.height(), [&](double v) { return (oy + v) * m.yy + m.y0; });
    cairo_matrix_t user;
    cairo_get_matrix(cr, &user);
    for (const Piece& py : ys)
        for (const Piece& px : xs) {
            cairo_save(cr);
            cairo_identity_matrix(cr);
            cairo_scale(cr, 1.0 / scale, 1.0 / scale);
            cairo_new_path(cr);
            cairo_rectangle(cr, px.from, py.from, px.to - px.from, py.to - py.from);
            cairo_clip(cr);
            cairo_set_matrix(cr, &user);
            cairo_surface_t* image = px.source == 1 ? (py.source == 1 ? nullptr : e.column.get())
                                     : py.source == 1 ? e.row.get()
                                                      : e.mask.get();
            const double at_x = ox + (px.source == 1 ? e.split_x : px.source == 2 ? e.stretch_x : 0);
            const double at_y = oy + (py.source == 1 ? e.split_y : py.source == 2 ? e.stretch_y : 0);
            if (image == nullptr) {
                // The middle: one value throughout.
                cairo_surface_flush(e.mask.get());
                const unsigned char value =
                    cairo_image_surface_get_data(e.mask.get())[static_cast<std::ptrdiff_t>(e.split_y) *
                                                                   cairo_image_surface_get_stride(e.mask.get()) +
                                                               e.split_x];
                if (value != 0) cairo_paint_with_alpha(cr, value / 255.0);
            } else {
                cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
                cairo_matrix_t place;
                cairo_matrix_init_translate(&place, -at_x, -at_y);
                cairo_pattern_set_matrix(pattern, &place);
                // The repeated column or row fills its piece; the mask itself ends where it ends.
                if (image != e.mask.get()) cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
                cairo_mask(cr, pattern);
                cairo_pattern_destroy(pattern);
            }
            cairo_restore(cr);
        }
}

// A knocked-out shadow is empty inside its rectangle, yet compositing its mask costs the same for
// every pixel of the mask: for a large card nearly all of that is spent on the empty middle. Where
// the context is not rotated, the drawing is clipped to the mask's box less the middle, in whole
// device pixels, which leaves every pixel as the full composite would (a zero mask changes nothing).
// The middle is the cross of the rectangle's straight stretches between its corners, kept two
// device pixels clear of the edge: the antialiased cut and the mask's filtering reach one.
void ShadowCache::clip_to_knocked_out_ring(cairo_t* cr, const ui::DrawCommand::Shadow& s, const Entry& e,
                                           double scale) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (m.xy != 0.0 || m.yx != 0.0 || !(m.xx > 0.0) || !(m.yy > 0.0)) return;
    const double r = shape_radius(s);
    // Device pixels of user point (x, y).
    const auto dev_x = [&](double x) { return (x * m.xx + m.x0) * scale; };
    const auto dev_y = [&](double y) { return (y * m.yy + m.y0) * scale; };
    const double ux = s.x, uy = s.y;
    const double margin = 2.0 * std::max({1.0, m.xx, m.yy});
    // The box the mask covers, widened to whole pixels.
    const double mx0 = std::floor(dev_x(ux) + e.origin_x * m.xx - 1.0);
    const double my0 = std::floor(dev_y(uy) + e.origin_y * m.yy - 1.0);
    const double mx1 = std::ceil(mx0 + e.width() * m.xx + 2.0);
    const double my1 = std::ceil(my0 + e.height() * m.yy + 2.0);
    // The cross: tall (between the corners' columns) and wide (between their rows), in whole pixels.
    const double tx0 = std::ceil(dev_x(ux + r) + margin), tx1 = std::floor(dev_x(ux + s.w - r) - margin);
    const double ty0 = std::ceil(dev_y(uy) + margin), ty1 = std::floor(dev_y(uy + s.h) - margin);
    const double wx0 = std::ceil(dev_x(ux) + margin), wx1 = std::floor(dev_x(ux + s.w) - margin);
    const double wy0 = std::ceil(dev_y(uy + r) + margin), wy1 = std::floor(dev_y(uy + s.h - r) - margin);
    const bool tall = tx1 > tx0 && ty1 > ty0, wide = wx1 > wx0 && wy1 > wy0;
    if (!tall && !wide) return;
    if (!std::isfinite(mx0) || !std::isfinite(my0) || !std::isfinite(mx1) || !std::isfinite(my1) ||
        std::fabs(mx0) > kMaxOrigin || std::fabs(my0) > kMaxOrigin || std::fabs(mx1) > kMaxOrigin ||
        std::fabs(my1) > kMaxOrigin)
        return;
    // The ring as bands of rows: each band is the mask's width less the part of the cross in it.
    std::vector<double> rows{my0, my1};
    if (tall) rows.insert(rows.end(), {ty0, ty1});
    if (wide) rows.insert(rows.end(), {wy0, wy1});
    for (double& y : rows) y = std::clamp(y, my0, my1);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    cairo_new_path(cr);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const double y0 = rows[i], y1 = rows[i + 1], mid = (y0 + y1) / 2;
        double cut0 = mx1, cut1 = mx1;  // the cross's columns in this band, if any
        if (wide && mid > wy0 && mid < wy1) {
            cut0 = wx0;
            cut1 = wx1;
        } else if (tall && mid > ty0 && mid < ty1) {
            cut0 = tx0;
            cut1 = tx1;
        }
        cut0 = std::clamp(cut0, mx0, mx1);
        cut1 = std::clamp(cut1, cut0, mx1);
        if (cut0 > mx0) cairo_rectangle(cr, mx0, y0, cut0 - mx0, y1 - y0);
        if (mx1 > cut1) cairo_rectangle(cr, cut1, y0, mx1 - cut1, y1 - y0);
    }
    cairo_restore(cr);  // the path is kept: it is not part of the saved state
    cairo_clip(cr);
}

void ShadowCache::draw(cairo_t* cr, const ui::DrawCommand::Shadow& s, double device_scale) {
    if (!finite(s.x) || !finite(s.y) || !finite(s.w) || !finite(s.h) || !finite(s.dx) || !finite(s.dy) ||
        !finite(s.spread))
        return;
    if (!blur_) {
        draw_shadow_rings(cr, s);
        return;
    }
    const double scale = std::isfinite(device_scale) && device_scale > 0.0 ? device_scale : 1.0;
    if (scale != scale_) {
        entries_.clear();
        scale_ = scale;
    }

    const ShadowKey key = shadow_key(s);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        std::optional<Entry> made = make_entry(s, scale, slice_from_);
        if (!made) {
            draw_shadow_rings(cr, s);  // the next frame tries again
            return;
        }
        if (entries_.size() >= kMaxShadowEntries) entries_.clear();
        it = entries_.emplace(key, std::move(*made)).first;
    }
    const Entry& e = it->second;
    if (!e.mask) return;

    cairo_save(cr);
    if (s.knockout && skip_middle_) clip_to_knocked_out_ring(cr, s, e, scale);
    cairo_translate(cr, s.x, s.y);
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    cairo_set_source_rgba(cr, component(s.colour.r), component(s.colour.g), component(s.colour.b),
                          component(s.colour.a));
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (e.stretch_x == 0 && e.stretch_y == 0) {
        cairo_mask_surface(cr, e.mask.get(), e.origin_x, e.origin_y);
    } else if (m.xy == 0 && m.yx == 0 && m.xx > 0 && m.yy > 0) {
        mask_sliced(cr, e, scale);
    } else if (const Surface whole = whole_mask(e)) {
        // Turned: the pieces' edges would not fall on pixels, so the whole mask is put together.
        cairo_mask_surface(cr, whole.get(), e.origin_x, e.origin_y);
    }
    cairo_restore(cr);
}

void BlurShadowRenderer::draw_shadow(cairo_t* cr, const ui::DrawCommand::Shadow& shadow) {
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
    cache_.draw(cr, shadow, sx);
}

// ---- the stacked fallback ----

void draw_shadow_rings(cairo_t* cr, const ui::DrawCommand::Shadow& s) {
    const double half_blur = std::round(static_cast<double>(s.blur) / 2.0);
    const int n = std::clamp(half_blur > 0.0 ? static_cast<int>(std::min(half_blur, 12.0)) : 0, 3, 12);
    double total = 0.0;
    for (int k = 1; k <= n; ++k) total += 1.0 - static_cast<double>(k) / (n + 1);

    const double bx = static_cast<double>(s.x) + s.dx - s.spread,
                 by = static_cast<double>(s.y) + s.dy - s.spread;
    const double bw = std::max(static_cast<double>(s.w) + 2.0 * s.spread, 0.0);
    const double bh = std::max(static_cast<double>(s.h) + 2.0 * s.spread, 0.0);
    const double br = static_cast<double>(s.radius) + s.spread;

    cairo_save(cr);
    for (int k = n; k >= 1; --k) {
        const double e = k * static_cast<double>(s.blur) / n * 0.6;
        const double weight = 1.0 - static_cast<double>(k) / (n + 1);
        const double alpha = std::min(std::max(weight / total * 1.6, 0.0) * component(s.colour.a), 1.0);
        const double x = bx - e, y = by - e;
        const double w = std::max(bw + 2.0 * e, 0.0), h = std::max(bh + 2.0 * e, 0.0);
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) ||
            !std::isfinite(alpha))
            continue;
        cairo_new_path(cr);
        rounded_rect_path(cr, x, y, w, h, std::isfinite(br + e) ? br + e : 0.0);
        cairo_set_source_rgba(cr, component(s.colour.r), component(s.colour.g), component(s.colour.b), alpha);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

}  // namespace kestrune::render
