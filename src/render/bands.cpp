// Banded pixel work: the pool, the faded copy and the transformed paint.
#include "render/bands.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include <pthread.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KESTRUNE_WIDE_VECTORS 1
#endif

namespace kestrune::render {

// ---- the vector width ----

namespace {

bool processor_has_wide_vectors() {
#if defined(KESTRUNE_WIDE_VECTORS)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Read on every row by the band threads; only tests change it, between jobs.
std::atomic<bool> wide_allowed{true};

bool wide() {
    static const bool has = processor_has_wide_vectors();
    return has && wide_allowed.load(std::memory_order_relaxed);
}

}  // namespace

bool allow_wide_vectors(bool allowed) {
    wide_allowed.store(allowed);
    return processor_has_wide_vectors();
}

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

double BandPool::workers_cpu_ms() {
    double ms = 0;
    for (std::thread& t : workers_) {
        clockid_t clock{};
        timespec spent{};
        if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &spent) == 0)
            ms += static_cast<double>(spent.tv_sec) * 1e3 + static_cast<double>(spent.tv_nsec) / 1e6;
    }
    return ms;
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

#if defined(KESTRUNE_WIDE_VECTORS)
// fade_row's eight pixels at a time: the same arithmetic as its four at a time, on 256-bit vectors
// (each half unpacked and packed again within itself). Returns how many pixels it did.
__attribute__((target("avx2"))) std::size_t fade_wide(const std::uint32_t* src, std::uint32_t* dst, std::size_t count,
                                                      std::uint32_t keep, std::uint32_t over) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i factor = _mm256_set1_epi16(static_cast<short>(keep));
    const __m256i half = _mm256_set1_epi16(0x0080);
    const __m256i spread = _mm256_set1_epi16(0x0101);
    const __m256i colour = _mm256_set1_epi32(static_cast<int>(over));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i lo = _mm256_mulhi_epu16(
            _mm256_adds_epu16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(p, zero), factor), half), spread);
        const __m256i hi = _mm256_mulhi_epu16(
            _mm256_adds_epu16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(p, zero), factor), half), spread);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm256_adds_epu8(_mm256_packus_epi16(lo, hi), colour));
    }
    return i;
}
#endif

}  // namespace

void fade_row(const std::uint32_t* src, std::uint32_t* dst, std::size_t count, std::uint32_t over) {
    const std::uint32_t keep = 255 - (over >> 24);
    if (over == 0) {
        std::memmove(dst, src, count * sizeof(std::uint32_t));
        return;
    }
    std::size_t i = 0;
#if defined(KESTRUNE_WIDE_VECTORS)
    if (wide()) i = fade_wide(src, dst, count, keep, over);
#endif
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

namespace {

#if defined(__SSE2__)

// x * m / 255 in each 16-bit lane holding an 8-bit value, rounded as pixman does.
__m128i multiply_un8(__m128i x, __m128i m) {
    const __m128i t = _mm_adds_epu16(_mm_mullo_epi16(x, m), _mm_set1_epi16(0x0080));
    return _mm_mulhi_epu16(t, _mm_set1_epi16(0x0101));
}

// Each pixel's alpha in all four of its 16-bit lanes.
__m128i expand_alpha(__m128i x) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
}

// Four pixels `s` times the mask, OVER the four at `dst`, as pixman composites them.
void over_four(__m128i s, __m128i mask, bool masked, std::uint32_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = _mm_unpacklo_epi8(s, zero), hi = _mm_unpackhi_epi8(s, zero);
    if (masked) {
        lo = multiply_un8(lo, mask);
        hi = multiply_un8(hi, mask);
    }
    const __m128i inverse = _mm_set1_epi16(0x00ff);
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    const __m128i dlo = multiply_un8(_mm_unpacklo_epi8(d, zero), _mm_xor_si128(expand_alpha(lo), inverse));
    const __m128i dhi = multiply_un8(_mm_unpackhi_epi8(d, zero), _mm_xor_si128(expand_alpha(hi), inverse));
    const __m128i out = _mm_adds_epu8(_mm_packus_epi16(lo, hi), _mm_packus_epi16(dlo, dhi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
}

// Composites `part` of `target` with `source` scaled along the axes by the transform (target
// pixel to source pixel, no rotation or shear) through the bilinear filter, transparent outside
// the source, times `mask` (8 bits) when `masked`: the pixels pixman's scaled bilinear path gives,
// at a third of its cost. A pixel's filter is separable, so each target row first blends its two
// source rows into `blend` (16 bits a component, with a transparent pixel at either end) and each
// target pixel then blends two neighbours of that.
struct ScaledScratch {
    std::vector<std::uint16_t> blend;
    std::vector<std::int32_t> columns, weights;
};

#if defined(KESTRUNE_WIDE_VECTORS)
// The vertical blend of a row, four source pixels at a time on 256-bit vectors: the same products
// and sums as two at a time. `upper` and `lower` are both rows of the source (one of them standing
// in, with a weight of 0, for a row outside it). Returns how many pixels it did.
__attribute__((target("avx2"))) int blend_rows_wide(const std::uint32_t* upper, const std::uint32_t* lower, int top,
                                                    int bottom, int w, std::uint16_t* out) {
    const __m256i weight_top = _mm256_set1_epi16(static_cast<short>(top));
    const __m256i weight_bottom = _mm256_set1_epi16(static_cast<short>(bottom));
    int c = 0;
    for (; c + 4 <= w; c += 4) {
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + c)));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + c)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * c),
                            _mm256_add_epi16(_mm256_mullo_epi16(a, weight_top), _mm256_mullo_epi16(b, weight_bottom)));
    }
    return c;
}

#define KESTRUNE_AVX2 __attribute__((target("avx2"), always_inline)) inline

// x * m / 255 in each 16-bit lane holding an 8-bit value, rounded as pixman does.
KESTRUNE_AVX2 __m256i multiply_un8_wide(__m256i x, __m256i m) {
    const __m256i t = _mm256_adds_epu16(_mm256_mullo_epi16(x, m), _mm256_set1_epi16(0x0080));
    return _mm256_mulhi_epu16(t, _mm256_set1_epi16(0x0101));
}

// Each pixel's alpha in all four of its 16-bit lanes.
KESTRUNE_AVX2 __m256i expand_alpha_wide(__m256i x) {
    return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(x, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
}

// The filtered pixels for target columns c and c + 1 (`blend`, `columns` and `weights` as
// scaled_part makes them, indexed from column `first`), each as 4 x int32 in its half.
KESTRUNE_AVX2 __m256i two_samples(const std::uint16_t* blend, const std::int32_t* columns, const std::int32_t* weights,
                                  std::size_t i) {
    const __m256i pair = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blend + columns[i]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(blend + columns[i + 1])), 1);
    const __m256i w = _mm256_setr_epi32(weights[i], weights[i], weights[i], weights[i], weights[i + 1], weights[i + 1],
                                        weights[i + 1], weights[i + 1]);
    const __m256i mixed = _mm256_madd_epi16(_mm256_unpacklo_epi16(pair, _mm256_srli_si256(pair, 8)), w);
    return _mm256_srli_epi32(mixed, 14);  // the weights' 7 bits, twice
}

// The horizontal blend and the OVER of target columns [x, last) of a row, eight at a time on
// 256-bit vectors: per pixel the same arithmetic as four at a time (see scaled_part). Returns the
// first column it left for the narrower steps.
__attribute__((target("avx2"))) int sample_row_wide(const std::uint16_t* blend, const std::int32_t* columns,
                                                    const std::int32_t* weights, int first, int x, int last,
                                                    std::uint8_t mask, bool masked, std::uint32_t* dst) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i mask16 = _mm256_set1_epi16(mask);
    const __m256i inverse = _mm256_set1_epi16(0x00ff);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; x + 8 <= last; x += 8) {
        // Packed per half, columns x, x+2, x+4, x+6 and x+1, x+3, x+5, x+7: put back in order.
        const std::size_t i = static_cast<std::size_t>(x - first);
        const __m256i p = _mm256_permutevar8x32_epi32(
            _mm256_packus_epi16(_mm256_packs_epi32(two_samples(blend, columns, weights, i),
                                                   two_samples(blend, columns, weights, i + 2)),
                                _mm256_packs_epi32(two_samples(blend, columns, weights, i + 4),
                                                   two_samples(blend, columns, weights, i + 6))),
            order);
        if (_mm256_testz_si256(p, p)) continue;  // transparent: the target stays as it is
        __m256i lo = _mm256_unpacklo_epi8(p, zero), hi = _mm256_unpackhi_epi8(p, zero);
        if (masked) {
            lo = multiply_un8_wide(lo, mask16);
            hi = multiply_un8_wide(hi, mask16);
        }
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + x));
        const __m256i dlo =
            multiply_un8_wide(_mm256_unpacklo_epi8(d, zero), _mm256_xor_si256(expand_alpha_wide(lo), inverse));
        const __m256i dhi =
            multiply_un8_wide(_mm256_unpackhi_epi8(d, zero), _mm256_xor_si256(expand_alpha_wide(hi), inverse));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x),
                            _mm256_adds_epu8(_mm256_packus_epi16(lo, hi), _mm256_packus_epi16(dlo, dhi)));
    }
    return x;
}

#undef KESTRUNE_AVX2
#endif

void scaled_part(const PixelImage& source, const pixman_transform_t& t, std::uint8_t mask, bool masked,
                 const PixelImage& target, const PixelRect& part, ScaledScratch& scratch) {
    constexpr int kBits = 7, kRange = 1 << kBits;  // pixman's bilinear weights
    const std::int64_t unit_x = t.matrix[0][0], unit_y = t.matrix[1][1];
    // Where pixman puts the first pixel of a row: the transform of its centre, less half a pixel.
    auto origin = [](std::int64_t unit, std::int64_t offset, int at) {
        return unit * at + offset + ((unit * 0x8000 + 0x8000) >> 16) - 0x8000;
    };
    const int w = source.width, h = source.height;
    std::vector<std::uint16_t>& blend = scratch.blend;
    blend.assign((static_cast<std::size_t>(w) + 3) * 4, 0);  // pixels -1 .. w, and one for a wide load
    const __m128i mask16 = _mm_set1_epi16(mask);
    const __m128i zero = _mm_setzero_si128();
    alignas(16) std::int32_t lanes[4][4];
#if defined(KESTRUNE_WIDE_VECTORS)
    const bool use_wide = wide();
#endif
    // Every row takes the same columns: for each target column, where its pair of source pixels
    // lies in `blend` and their weights. Columns whose pair lies wholly outside the source stay
    // as they are and are left out at either end.
    const std::int64_t fx0 = origin(unit_x, t.matrix[0][2], part.x);
    auto left_of = [&](int x) { return (fx0 + unit_x * (x - part.x)) >> 16; };
    int first = part.x, last = part.x + part.w;
    while (first < last && left_of(first) < -1) ++first;
    while (last > first && left_of(last - 1) >= w) --last;
    if (first >= last) return;
    std::vector<std::int32_t>& columns = scratch.columns;
    std::vector<std::int32_t>& weights = scratch.weights;
    columns.resize(static_cast<std::size_t>(last - first));
    weights.resize(static_cast<std::size_t>(last - first));
    for (int x = first; x < last; ++x) {
        const std::int64_t fx = fx0 + unit_x * (x - part.x);
        const int wr = static_cast<int>((fx >> (16 - kBits)) & (kRange - 1));
        columns[static_cast<std::size_t>(x - first)] = static_cast<std::int32_t>(4 * ((fx >> 16) + 1));
        weights[static_cast<std::size_t>(x - first)] = (wr << 16) | (kRange - wr);
    }
    for (int y = part.y; y < part.y + part.h; ++y) {
        const std::int64_t fy = origin(unit_y, t.matrix[1][2], y);
        const std::int64_t top = fy >> 16;
        const int wb = static_cast<int>((fy >> (16 - kBits)) & (kRange - 1)), wt = kRange - wb;
        if (top < -1 || top >= h) continue;  // both rows outside: nothing to paint
        const auto* upper = top >= 0 ? row_of(source, static_cast<int>(top)) : nullptr;
        const auto* lower = top + 1 < h ? row_of(source, static_cast<int>(top) + 1) : nullptr;
        const __m128i weight_top = _mm_set1_epi16(static_cast<short>(upper ? wt : 0));
        const __m128i weight_bottom = _mm_set1_epi16(static_cast<short>(lower ? wb : 0));
        std::uint16_t* out = blend.data() + 4;
        int c = 0;
#if defined(KESTRUNE_WIDE_VECTORS)
        if (use_wide)
            c = blend_rows_wide(upper ? upper : lower, lower ? lower : upper, upper ? wt : 0, lower ? wb : 0, w, out);
#endif
        for (; c + 2 <= w; c += 2) {
            const __m128i a = upper ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(upper + c)) : zero;
            const __m128i b = lower ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lower + c)) : zero;
            const __m128i v = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), weight_top),
                                            _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), weight_bottom));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * c), v);
        }
        for (; c < w; ++c) {
            const __m128i a = upper ? _mm_cvtsi32_si128(static_cast<int>(upper[c])) : zero;
            const __m128i b = lower ? _mm_cvtsi32_si128(static_cast<int>(lower[c])) : zero;
            const __m128i v = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), weight_top),
                                            _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), weight_bottom));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * c), v);
        }

        std::uint32_t* dst = row_of(target, y);
        auto sample = [&](int x) -> __m128i {  // the filtered pixel for target column x, as 4 x int32
            const std::size_t i = static_cast<std::size_t>(x - first);
            const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blend.data() + columns[i]));
            const __m128i mixed = _mm_madd_epi16(_mm_unpacklo_epi16(pair, _mm_srli_si128(pair, 8)),
                                                 _mm_set1_epi32(weights[i]));
            return _mm_srli_epi32(mixed, 2 * kBits);
        };
        int x = first;
#if defined(KESTRUNE_WIDE_VECTORS)
        if (use_wide) x = sample_row_wide(blend.data(), columns.data(), weights.data(), first, x, last, mask, masked, dst);
#endif
        for (; x + 4 <= last; x += 4) {
            const __m128i p = _mm_packus_epi16(_mm_packs_epi32(sample(x), sample(x + 1)),
                                               _mm_packs_epi32(sample(x + 2), sample(x + 3)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(p, zero)) != 0xffff) over_four(p, mask16, masked, dst + x);
        }
        if (x < last) {  // the last few, through a copy of four
            alignas(16) std::uint32_t tail[4] = {};
            const int n = last - x;
            for (int i = 0; i < n; ++i) tail[i] = dst[x + i];
            for (int i = 0; i < 4; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(lanes[i]), i < n ? sample(x + i) : zero);
            const __m128i p = _mm_packus_epi16(
                _mm_packs_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes[0])),
                                _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[1]))),
                _mm_packs_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes[2])),
                                _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[3]))));
            over_four(p, mask16, masked, tail);
            for (int i = 0; i < n; ++i) dst[x + i] = tail[i];
        }
    }
}

#endif

// Whether `t` only scales (by a factor pixman's bilinear filter takes) and moves.
bool scales_along_axes(const pixman_transform_t& t) {
    return t.matrix[0][1] == 0 && t.matrix[1][0] == 0 && t.matrix[2][0] == 0 && t.matrix[2][1] == 0 &&
           t.matrix[2][2] == pixman_fixed_1 && t.matrix[0][0] > 0 && t.matrix[1][1] > 0;
}

}  // namespace

void paint_transformed(BandPool& pool, const PixelImage& source, const pixman_transform_t& transform,
                       std::uint16_t opacity, const PixelImage& target, const std::vector<PixelRect>& rects) {
    const RowRange rows = rows_of(rects, target.height);
#if defined(__SSE2__)
    if (scales_along_axes(transform) && source.width < (1 << 15) && source.height < (1 << 15)) {
        auto band = [&](unsigned b, unsigned n) {
            ScaledScratch scratch;
            for_each_part(rects, target.width, target.height, band_rows(rows.first, rows.last, b, n),
                          [&](const PixelRect& part) {
                              scaled_part(source, transform, static_cast<std::uint8_t>(opacity >> 8), opacity != 0xffff,
                                          target, part, scratch);
                          });
        };
        pool.run(band_count(pool, rows), band);
        return;
    }
#endif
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
