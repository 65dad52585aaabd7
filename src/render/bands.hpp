#pragma once
// Whole-window pixel work split into horizontal bands over a few threads.
//
// Copying a 4K page image, fading it under a dialog's scrim and painting a scaled panel over it
// touch every one of eight million pixels each frame; each pixel's result depends on nothing but
// its own inputs, so bands of rows can be done at once on separate cores and give the same
// pixels as one pass. BandPool runs one such job at a time: the calling thread takes bands too,
// the workers sleep between jobs (an idle window costs nothing) and nothing is allocated per job.
#include <pixman.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::render {

class BandPool {
   public:
    // A pool whose jobs run on the calling thread and `workers` threads beside it (none: every
    // band on the caller).
    explicit BandPool(unsigned workers);
    ~BandPool();  // wakes and joins the workers
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;

    // The threads a job runs on: the workers and the caller.
    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // The processor time the workers have spent since they started, milliseconds (a benchmark adds
    // it to the calling thread's own to count the work of a frame and nothing else).
    double workers_cpu_ms();

    // Calls fn(context, band, bands) for every band in [0, bands), on the caller and the workers,
    // and returns once every band is done. `fn` must not throw. One job at a time: UI thread only.
    using BandFn = void (*)(void* context, unsigned band, unsigned bands) noexcept;
    void run(unsigned bands, BandFn fn, void* context);

    template <class F>
    void run(unsigned bands, F& f) {
        run(bands, [](void* c, unsigned band, unsigned n) noexcept { (*static_cast<F*>(c))(band, n); }, &f);
    }

   private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    BandFn fn_ = nullptr;
    void* context_ = nullptr;
    unsigned bands_ = 0, next_ = 0, finished_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// The workers a renderer's pool gets on this machine: one fewer than its cores, at most three
// (memory bandwidth, not arithmetic, bounds the copies beyond that).
unsigned default_band_workers();

// The rows [first, last) of band `band` of `bands` splitting rows [top, bottom) evenly.
struct RowRange {
    int first = 0, last = 0;
};
RowRange band_rows(int top, int bottom, unsigned band, unsigned bands);

// A rectangle of pixels in an image.
struct PixelRect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Whether the pixel work may use the processor's 256-bit vectors (AVX2) where it has them, as it
// does by default: they give the same pixels as the 128-bit steps, twice as many at a time. Returns
// whether the processor has them (tests check both widths against the same pixels). Not to be
// changed while a job runs.
bool allow_wide_vectors(bool allowed);

// One row of `count` premultiplied ARGB32 pixels: dst = over + src * (255 - alpha(over)) / 255,
// rounded as pixman composites a solid colour OVER (so the result is the same pixel as copying
// `src` and then filling it with `over`); a plain copy for a transparent `over`.
void fade_row(const std::uint32_t* src, std::uint32_t* dst, std::size_t count, std::uint32_t over);

// An ARGB32 image's pixels as the band operations see them.
struct PixelImage {
    std::uint32_t* data = nullptr;
    int width = 0, height = 0;
    int stride = 0;  // bytes
};

// Writes `page` faded under `over` (see fade_row) into `target` within `rects` (clipped to both
// images, which have the same size), in bands over `pool`.
void fade_image(BandPool& pool, const PixelImage& page, const PixelImage& target, std::uint32_t over,
                const std::vector<PixelRect>& rects);

// Composites `source` OVER `target` through `transform` (target pixel to source pixel, as pixman
// takes it) with bilinear filtering, transparent outside the source, at `opacity` (0..65535),
// within `rects` (clipped to the target), in bands over `pool`.
void paint_transformed(BandPool& pool, const PixelImage& source, const pixman_transform_t& transform,
                       std::uint16_t opacity, const PixelImage& target, const std::vector<PixelRect>& rects);

}  // namespace kestrune::render
