#pragma once
// Soft shadows of rounded rectangles. Cairo has no blur, so a shadow's shape is rasterised into an
// alpha-only (A8) image at the device scale, blurred in software by three box passes each way (an
// almost-Gaussian of the asked standard deviation), knocked out where the Shadow command says, kept
// in a cache, and painted through the cached image as a mask in the shadow's colour. When no image
// can be made (blur turned off, a shape too large for an image) the shadow is drawn as a stack of
// plain rounded rectangles instead.
//
// Away from its corners a shadow is the same all along each side, so a long one is made for a
// shorter rectangle only (its corners, and a stretch of each side a few pixels long) and painted in
// nine pieces: the corners as they are, the sides by repeating one column or row of the image. A
// dialog's panel at 4K then blurs and keeps an image of a few hundred pixels a side instead of
// millions of pixels, which a dialog's first frame would otherwise spend most of its time on.
//
// Sections: blur · cache key · ShadowCache and the renderer's collaborator · the stacked fallback.
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "render/draw_executor.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render {

// ---- blur ----

// Widths (odd, in pixels) of three successive box filters whose combined standard deviation is
// nearest `sigma` pixels. A sigma below about 0.6 gives three widths of 1 (no blur).
struct BoxWidths {
    int w[3] = {1, 1, 1};
};
BoxWidths box_widths_for_sigma(double sigma);

// Blurs an 8-bit alpha image in place: three horizontal then three vertical box passes. Pixels
// beyond the image count as 0, so the image needs margins of (sum of the box radii) to keep all
// of the blurred shape. `stride` is in bytes.
void box_blur_a8(std::span<std::uint8_t> pixels, int width, int height, int stride, const BoxWidths& boxes);

// Scales an 8-bit alpha image up by the whole factor `k` with bilinear filtering between pixel
// centres (edges extended): dst is (width x k) x (height x k), every pixel written.
void upscale_a8(const std::uint8_t* src, int width, int height, int src_stride, int k, std::uint8_t* dst,
                int dst_stride);

// ---- cache key ----

// A shadow's identity, without its position: one cached image serves the same shadow anywhere. The
// blur counts in quarter DIPs (NaN 0, beyond the range the nearest limit) and the colour in
// 8 bits per channel, so smaller changes make no new image.
struct ShadowKey {
    std::uint32_t w = 0, h = 0, radius = 0, dx = 0, dy = 0, spread = 0;  // bit patterns
    std::int32_t blur_quarters = 0;
    std::uint8_t rgba[4] = {};
    bool knockout = false;
    bool operator==(const ShadowKey& o) const;
};
ShadowKey shadow_key(const ui::DrawCommand::Shadow& shadow);

struct ShadowKeyHash {
    std::size_t operator()(const ShadowKey& k) const;
};

// ---- ShadowCache ----

// Only a shadow whose whole image would have this many pixels or more is sliced: painting nine
// pieces costs a card's small shadow more than making its image saves.
inline constexpr double kMinSlicedPixels = 1 << 19;

// At this many entries the cache is emptied before the next one is stored.
inline constexpr std::size_t kMaxShadowEntries = 385;

// The images of the shadows drawn so far, at one device scale. UI thread only.
class ShadowCache {
   public:
    // `blur` false draws every shadow as the stacked fallback (no images are made). `skip_middle`
    // false composites a knocked-out shadow's whole mask, empty middle included (for comparison).
    // A shadow whose whole image would have `slice_from` pixels or more is sliced where it is long
    // enough (0: every one that is; infinity: none).
    explicit ShadowCache(bool blur = true, bool skip_middle = true, double slice_from = kMinSlicedPixels)
        : blur_(blur), skip_middle_(skip_middle), slice_from_(slice_from) {}

    // Draws `shadow` on `cr` in its current coordinates (DIPs), rasterised at `device_scale`
    // device pixels per DIP (dpi / 96). A change of device scale empties the cache. Leaves the
    // context's state as it found it and never puts it into an error state: a shadow with a
    // non-finite position or size draws nothing.
    void draw(cairo_t* cr, const ui::DrawCommand::Shadow& shadow, double device_scale);

    std::size_t size() const { return entries_.size(); }
    // The bytes of every kept image.
    std::size_t image_bytes() const;

   private:
    struct SurfaceDeleter {
        void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    };
    using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
    struct Entry {
        std::unique_ptr<std::uint8_t[]> pixels;  // the mask's pixels when they are not cairo's own
        Surface mask;                            // null: the shadow has no area
        int origin_x = 0, origin_y = 0;  // device pixel of the mask where the shape's (x, y) lies
        // A sliced mask: the whole shadow's mask is this one with column `split_x` repeated
        // `stretch_x` more times (and row `split_y` `stretch_y` more times); `column` and `row` are
        // copies of that column and row, for painting the sides. No stretch: the mask is whole.
        int split_x = 0, split_y = 0, stretch_x = 0, stretch_y = 0;
        Surface column, row;
        int width() const;   // of the whole shadow's mask
        int height() const;
    };
    // The image of a shadow, or nothing when none can be made.
    static std::optional<Entry> make_entry(const ui::DrawCommand::Shadow& shadow, double scale, double slice_from);
    // Clips `cr` to the ring of a knocked-out shadow's mask, leaving out its empty middle.
    static void clip_to_knocked_out_ring(cairo_t* cr, const ui::DrawCommand::Shadow& shadow, const Entry& entry,
                                         double scale);
    // Masks `cr`'s source with a sliced entry's nine pieces; the current matrix puts the mask's
    // pixel (0, 0) at user point (origin_x, origin_y).
    static void mask_sliced(cairo_t* cr, const Entry& entry, double scale);
    // A sliced entry's mask at the whole shadow's size; null when it cannot be made.
    static Surface whole_mask(const Entry& entry);

    bool blur_;
    bool skip_middle_;
    double slice_from_;
    double scale_ = 0;
    std::unordered_map<ShadowKey, Entry, ShadowKeyHash> entries_;
};

// The renderer's shadow collaborator: a ShadowCache at the device scale of the target drawn on.
class BlurShadowRenderer final : public ShadowRenderer {
   public:
    explicit BlurShadowRenderer(bool blur = true) : cache_(blur) {}
    // The shadow is rasterised at the device scale of the context's target (dpi / 96).
    void draw_shadow(cairo_t* cr, const ui::DrawCommand::Shadow& shadow) override;
    const ShadowCache& cache() const { return cache_; }

   private:
    ShadowCache cache_;
};

// ---- the stacked fallback ----

// Draws `shadow` as 3 to 12 rounded rectangles grown step by step around its moved and spread
// shape, the outermost and faintest first; it does not knock out the shape.
void draw_shadow_rings(cairo_t* cr, const ui::DrawCommand::Shadow& shadow);

}  // namespace kestrune::render
