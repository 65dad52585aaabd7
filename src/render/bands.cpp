// Banded pixel work: the pool, the faded copy and the transformed paint.
#include "render/bands.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrune::render {

// ---- the pool ----

BandPool::BandPool(unsigned workers) {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads than asked: the caller does more of each job
        }
    }
}

BandPool::~BandPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void BandPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || next_ < bands_; });
        if (stop_) return;
        while (next_ < bands_) {
            const unsigned band = next_++, bands = bands_;
            BandFn fn = fn_;
            void* context = context_;
            lock.unlock();
            fn(context, band, bands);
            lock.lock();
            if (++finished_ == bands_) done_.notify_one();
        }
    }
}

void BandPool::run(unsigned bands, BandFn fn, void* context) {
    if (bands == 0) return;
    if (bands == 1 || workers_.empty()) {
        for (unsigned band = 0; band < bands; ++band) fn(context, band, bands);
        return;
    }
    std::unique_lock lock(mutex_);
    fn_ = fn;
    context_ = context;
    bands_ = bands;
    next_ = 0;
    finished_ = 0;
    lock.unlock();
    wake_.notify_all();
    lock.lock();
    while (next_ < bands_) {
        const unsigned band = next_++;
        lock.unlock();
        fn(context, band, bands);
        lock.lock();
        ++finished_;
    }
    done_.wait(lock, [this] { return finished_ == bands_; });
    // Nothing left to claim: the workers sleep until the next job.
    bands_ = 0;
    next_ = 0;
}

unsigned default_band_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores <= 1 ? 0 : std::min(cores - 1, 3u);
}

RowRange band_rows(int top, int bottom, unsigned band, unsigned bands) {
    if (bottom <= top || bands == 0) return {top, top};
    const long long rows = bottom - top;
    return {top + static_cast<int>(rows * band / bands), top + static_cast<int>(rows * (band + 1) / bands)};
}

// ---- the faded copy ----

namespace {

// x * a / 255 for each 8-bit component, rounded as pixman does: t = x * a + 128, (t + (t >> 8)) >> 8.
std::uint32_t scale_pixel(std::uint32_t p, std::uint32_t a) {
    std::uint32_t rb = (p & 0x00ff00ffu) * a + 0x00800080u;
    rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
    std::uint32_t ag = ((p >> 8) & 0x00ff00ffu) * a + 0x00800080u;
    ag = (ag + ((ag >> 8) & 0x00ff00ffu)) & 0xff00ff00u;
    return rb | ag;
}

// Adds two pixels component by component, saturating at 255.
std::uint32_t add_saturated(std::uint32_t a, std::uint32_t b) {
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t sum = ((a >> shift) & 0xffu) + ((b >> shift) & 0xffu);
        out |= std::min(sum, 255u) << shift;
    }
    return out;
}

}  // namespace

void fade_row(const std::uint32_t* src, std::uint32_t* dst, std::size_t count, std::uint32_t over) {
    const std::uint32_t keep = 255 - (over >> 24);
    if (over == 0) {
        std::memmove(dst, src, count * sizeof(std::uint32_t));
        return;
    }
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i factor = _mm_set1_epi16(static_cast<short>(keep));
    const __m128i half = _mm_set1_epi16(0x0080);
    const __m128i spread = _mm_set1_epi16(0x0101);
    const __m128i colour = _mm_set1_epi32(static_cast<int>(over));
    auto scale = [&](__m128i wide) {  // eight 16-bit components
        const __m128i t = _mm_adds_epu16(_mm_mullo_epi16(wide, factor), half);
        return _mm_mulhi_epu16(t, spread);
    };
    for (; i + 4 <= count; i += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i lo = scale(_mm_unpacklo_epi8(p, zero));
        const __m128i hi = scale(_mm_unpackhi_epi8(p, zero));
        const __m128i out = _mm_adds_epu8(_mm_packus_epi16(lo, hi), colour);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), out);
    }
#endif
    for (; i < count; ++i) dst[i] = add_saturated(over, scale_pixel(src[i], keep));
}

namespace {

// The parts of `rects` within both images and rows [first, last).
template <class F>
void for_each_part(const std::vector<PixelRect>& rects, int width, int height, RowRange rows, F&& f) {
    for (const PixelRect& r : rects) {
        const int x0 = std::max(r.x, 0), x1 = std::min(r.x + r.w, width);
        const int y0 = std::max({r.y, 0, rows.first}), y1 = std::min({r.y + r.h, height, rows.last});
        if (x1 > x0 && y1 > y0) f(PixelRect{x0, y0, x1 - x0, y1 - y0});
    }
}

// The rows the rectangles span within an image of `height` rows.
RowRange rows_of(const std::vector<PixelRect>& rects, int height) {
    int top = height, bottom = 0;
    for (const PixelRect& r : rects) {
        if (r.w <= 0 || r.h <= 0) continue;
        top = std::min(top, std::max(r.y, 0));
        bottom = std::max(bottom, std::min(r.y + r.h, height));
    }
    return {top, std::max(top, bottom)};
}

// Bands of at least this many rows: below that the hand-over costs more than it saves.
constexpr int kMinBandRows = 64;

unsigned band_count(const BandPool& pool, RowRange rows) {
    const int span = rows.last - rows.first;
    if (span <= 0) return 0;
    return std::clamp(static_cast<unsigned>(span / kMinBandRows), 1u, pool.threads());
}

std::uint32_t* row_of(const PixelImage& image, int y) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(image.data) +
                                            static_cast<std::ptrdiff_t>(y) * image.stride);
}

}  // namespace

void fade_image(BandPool& pool, const PixelImage& page, const PixelImage& target, std::uint32_t over,
                const std::vector<PixelRect>& rects) {
    const int width = std::min(page.width, target.width), height = std::min(page.height, target.height);
    const RowRange rows = rows_of(rects, height);
    auto band = [&](unsigned b, unsigned n) {
        for_each_part(rects, width, height, band_rows(rows.first, rows.last, b, n), [&](const PixelRect& part) {
            for (int y = part.y; y < part.y + part.h; ++y)
                fade_row(row_of(page, y) + part.x, row_of(target, y) + part.x, static_cast<std::size_t>(part.w), over);
        });
    };
    pool.run(band_count(pool, rows), band);
}

// ---- the transformed paint ----

void paint_transformed(BandPool& pool, const PixelImage& source, const pixman_transform_t& transform,
                       std::uint16_t opacity, const PixelImage& target, const std::vector<PixelRect>& rects) {
    const RowRange rows = rows_of(rects, target.height);
    auto band = [&](unsigned b, unsigned n) {
        // Each band has images of its own: pixman validates an image on first use, which is no
        // job for two threads at once. Only these small records are made; the pixels are shared.
        pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, source.width, source.height, source.data,
                                                       source.stride);
        pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, target.width, target.height, target.data,
                                                       target.stride);
        const pixman_color_t alpha{0, 0, 0, opacity};
        pixman_image_t* mask = opacity == 0xffff ? nullptr : pixman_image_create_solid_fill(&alpha);
        if (src != nullptr && dst != nullptr && (mask != nullptr || opacity == 0xffff)) {
            pixman_image_set_transform(src, &transform);
            pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
            pixman_image_set_repeat(src, PIXMAN_REPEAT_NONE);
            for_each_part(rects, target.width, target.height, band_rows(rows.first, rows.last, b, n),
                          [&](const PixelRect& part) {
                              pixman_image_composite32(PIXMAN_OP_OVER, src, mask, dst, part.x, part.y, part.x, part.y,
                                                       part.x, part.y, part.w, part.h);
                          });
        }
        if (mask != nullptr) pixman_image_unref(mask);
        if (dst != nullptr) pixman_image_unref(dst);
        if (src != nullptr) pixman_image_unref(src);
    };
    pool.run(band_count(pool, rows), band);
}

}  // namespace kestrune::render
