#pragma once
// The Renderer: everything one window (or one snapshot run) draws with — the logo image, the
// executor's caches, the text and shadow collaborators and, once attached to a window, the
// on-screen target. UI thread only; nothing here is locked.
//
// Sections: errors and sizes · stroke styles · the Renderer record · creation · drawing a frame.
#include <cairo.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "render/bands.hpp"
#include "render/draw_executor.hpp"
#include "render/path_geometry.hpp"
#include "render/two_generation_cache.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render {

// ---- errors and sizes ----

// Why creating, drawing, presenting or writing failed, as a text for the user or the log.
struct RenderError {
    std::string message;
};

template <class T>
using RenderResult = Result<T, RenderError>;
struct Done {};

struct PixelSize {
    std::uint32_t width = 1, height = 1;
    bool operator==(const PixelSize&) const = default;
};

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// ---- stroke styles ----

// How an outline is stroked beyond its width and colour. Solid styles have round caps and joins;
// dashed ones the same caps and joins with their dashes, lengths in DIPs.
struct StrokeStyle {
    bool dashed = false;
    double dash = 0, gap = 0, offset = 0;
};

// The key under which styles are shared: dash, gap and offset in hundredths of a DIP (truncated,
// saturating, NaN as 0) and the width's bit pattern. Every solid stroke has the all-zero key.
struct StrokeKey {
    std::uint32_t dash = 0, gap = 0;
    std::int32_t offset = 0;
    std::uint32_t width_bits = 0;
    bool operator==(const StrokeKey&) const = default;
};
StrokeKey stroke_key(const ui::Stroke& stroke);

struct StrokeKeyHash {
    std::size_t operator()(const StrokeKey& k) const;
};

// More than this many distinct styles empties the map before the next one is stored.
inline constexpr std::size_t kMaxStrokeStyles = 64;

// ---- the Renderer record ----

// The key of a rounded clip's mask: the bit patterns of x, y, w, h and radius.
struct ClipKey {
    std::array<std::uint32_t, 5> bits{};
    bool operator==(const ClipKey&) const = default;
};

// The key of the logo drawn at one size on the device: the bit patterns of its device width and
// height and of where its left and top edges fall within their pixels.
struct LogoKey {
    std::array<std::uint64_t, 4> bits{};
    bool operator==(const LogoKey&) const = default;
};

// The logo while it lands somewhere new each frame (sliding in): resampled once at its device size
// and shifted to each place, keyed by that size (the bit patterns of its device width and height).
// `last` is the place the last logo was drawn at and `last_missed` whether it had no image there.
struct MovingLogo {
    LogoKey last;
    bool last_missed = false;
    std::array<std::uint64_t, 2> size{};
    SurfacePtr image;
    double phase_x = 0, phase_y = 0;  // where in its first pixel the logo starts in `image`
};

// The logo resampled for where a logo moved by the layers around it comes to rest (a picture sliding
// into a dialog), made on a thread of its own (`making`) while the motion shows it shifted, then
// kept (`image`) for the first frame at rest and the next motion to that place.
struct LogoAhead {
    LogoKey key;
    std::future<SurfacePtr> making;
    SurfacePtr image;
};

// A rectangle of whole device pixels.
struct DeviceRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const DeviceRect&) const = default;
};

// What the last present drew and uploaded to the window: the whole frame, or only these
// rectangles (none when nothing had changed). `whole_window` says whether the window system was
// then handed the whole frame (as a renderer's present always does) or only those rectangles.
struct PresentReport {
    bool whole = true;
    std::vector<DeviceRect> rects;
    bool whole_window = true;
    // What the window system was handed when not the whole frame: the drawn rectangles and any
    // asked to be put again (an exposed area), cut to the window.
    std::vector<DeviceRect> put;
    // Whether a frame at a new size took part of its pixels from the last frame (moved, not drawn).
    bool reused = false;
    // Wall time, milliseconds: drawing into the back buffer, and copying and putting it to the window.
    double draw_ms = 0, put_ms = 0;
};

// The page under an open dialog, kept as an image while it holds still: a frame whose list draws
// the same page and the same backdrop (a translucent rectangle over the whole target, at the top
// level) copies the image instead of drawing them. Keyed by the page's commands, the clear colour
// and the target's size and scale; the backdrop joins the image once it is the same in two frames
// in a row (the dialog has finished opening). One image of the target's size at most, dropped with
// the first frame that has no backdrop; its memory is kept as `spare` for the next dialog's page
// (faulting in a fresh 4K image costs its first frame tens of milliseconds), replaced by an image
// of another size when the window's changes. Before the first dialog that memory is made ready on a
// thread of its own (`preparing`) once the window has kept its size for a while: faulting it in
// within a dialog's first frames would hold them up for as long (on a virtual machine, 100 ms).
struct PreparedMemory {
    SurfacePtr page, reserve;
};
struct BackdropCache {
    ui::DrawList page;                       // the commands under the backdrop, as drawn into `image`
    std::optional<ui::DrawCommand> backdrop;  // in `image` too, when it held still
    ui::Rgba clear;
    SurfacePtr image;
    SurfacePtr spare;            // the memory of the last image, for the next one of its size
    ui::DrawList previous_page;  // the last frame's page while none is cached: a page seen twice is kept
    std::optional<ui::DrawCommand> previous_backdrop;
    // The last frame had no dialog: the page under a dialog's first scrim is the one the window
    // showed before it, kept at once (a page that changes under an open dialog is kept once seen
    // twice).
    bool no_dialog_before = true;
    std::uint64_t hits = 0, builds = 0;  // frames drawn from the image; images made
    std::future<PreparedMemory> preparing;  // the next spare and the layers' reserve, being faulted in
    PixelSize steady_size;               // the window's size, and since when it has held it
    std::chrono::steady_clock::time_point steady_since;
};

// The content of layers marked `keep`, each drawn once into an image of the device pixels it covers
// and then only copied (through the layer's transform, at its opacity) while it stays the same.
// An entry is keyed by the layer's content commands, its clip, the matrix it is drawn under (the
// layers' around it, without its own transform) and the target's scale; a frame that does not draw
// an entry drops it. A still layer's image is made the second frame it is seen (the first draws it
// through a passing image, so that both frames give the same pixels), a fading or moving one's at once, as drawing it needs an image anyway; a fading or
// moving one whose content changes in part from one frame to the next (a dialog's picture sliding
// in while the dialog fades in) has its image drawn again only where it changed. Images stay
// within kMaxLayerImageBytes together.
struct LayerCacheEntry {
    ui::DrawList content;  // the commands between the layer's push and its pop
    std::optional<ui::LayerClip> clip;
    std::array<double, 6> matrix{};  // xx yx xy yy x0 y0 of the layers around it
    double scale = 1;                // device pixels per DIP
    int x = 0, y = 0;                // the image's top-left device pixel under `matrix`
    SurfacePtr image;                // absent until made
    bool used = false;               // drawn in the current frame
    bool moved = false;              // drawn faded or scaled once: an opening dialog's panel
    // Drawn into the image of the page under an open dialog: kept while that image stands in for
    // the page, so that the page shown again when the dialog closes (and the next dialog's first
    // frame over it) copies the layer rather than making its image afresh.
    bool under_page = false;
    // A still layer without an image drawn as usual into the page image under an opening dialog: the
    // page's next frame counts as its first sight again (see draw_kept_layer).
    bool plain_under_page = false;
};
inline constexpr std::size_t kMaxLayerImageBytes = std::size_t{96} << 20;
// What the panels drawn ahead were drawn for: the target's size and DPI, and the caller's key for
// the rest their content depends on (the palette, the texts).
struct PanelsAheadFor {
    PixelSize target;
    float dpi = 96;
    std::uint64_t key = 0;
    bool operator==(const PanelsAheadFor&) const = default;
};
// A fading or moving layer's image being drawn on a thread of its own (draw_executor.cpp).
struct LayerBuild;
struct LayerBuildDeleter {
    void operator()(LayerBuild* build) const;
};
struct LayerCache {
    std::vector<LayerCacheEntry> entries;
    bool drawing_page_image = false;  // the page under a dialog is being drawn into its image
    // The images of the entries the last frame dropped, for a layer whose content changes from one
    // frame to the next to draw into again instead of new memory; dropped after one more frame.
    std::vector<SurfacePtr> spare;
    // The memory of the biggest image dropped since (or made ready with the page's, half a window),
    // for the next big layer to draw on: a dialog's panel at 4K is megabytes, which a fresh image
    // would spend its first frame faulting in.
    SurfacePtr reserve;
    // An opening dialog's panel is drawn on a thread with a renderer of its own, so that no frame of
    // the opening spends tens of milliseconds on it: the frames before it is ready show the scrim
    // without the panel. At most one is on its way; the thread's renderer stays for the next.
    std::unique_ptr<LayerBuild, LayerBuildDeleter> build;
    // The panel of the dialog closed last, image and all, for the same dialog opening again at the
    // same size, scale and theme: its opening then only copies it. Dropped when the window's size
    // changes.
    std::optional<LayerCacheEntry> closed;
    PixelSize closed_target;
    // The panels of the dialogs whose content is fixed (a key or a menu opens them), drawn on the
    // build thread while the window is at rest (draw_panels_ahead): their openings take them rather
    // than spend their first frames drawing them beside the window's. `ahead_for` says for what
    // they were last asked; it is cleared when an opening takes one (the next rest draws it again)
    // and they are dropped when the target's size changes.
    std::vector<LayerCacheEntry> ahead;
    std::optional<PanelsAheadFor> ahead_for;
    std::optional<PixelSize> ahead_target;  // the size of the target they were drawn for
    std::uint64_t taken_ahead = 0;  // openings that took their panel drawn ahead
    std::uint64_t drawn_ahead = 0;  // panels drawn ahead
    std::uint64_t hits = 0, builds = 0;  // layers copied from an image; images made
    std::uint64_t redraws = 0;           // images drawn again only where their content changed
    std::uint64_t built_aside = 0;       // images made on the build thread
    std::uint64_t reopened = 0;          // closed panels shown again
    std::size_t image_bytes() const;
};

// What a target already shows when a frame is drawn into it, where the caller knows: the list last
// drawn into it (whole, or where it changed since the one before) over `clear`. A window keeps that
// list anyway, to find what changed. A dialog's first frame over that very page takes the page's
// image from these pixels instead of drawing the page again.
struct TargetShows {
    std::span<const ui::DrawCommand> commands;
    ui::Rgba clear;
};

struct WindowTarget;  // presenter.hpp
struct WindowTargetDeleter {
    void operator()(WindowTarget* target) const;
};

struct Renderer {
    float dpi = 96;                             // the target's DPI: commands are in DIPs
    PixelSize pixel_size;                       // the window target's size; 1 x 1 until attached
    std::optional<ui::DrawList> last_commands;  // the list last presented, for the frame skip and damage
    ui::Rgba last_clear;                        // the clear colour it was presented over
    PresentReport last_present;

    std::unique_ptr<TextRenderer> text;       // draws Text commands when present
    std::unique_ptr<ShadowRenderer> shadows;  // draws Shadow commands when present
    SurfacePtr logo;                          // the decoded logo; absent when decoding failed

    std::unordered_map<StrokeKey, StrokeStyle, StrokeKeyHash> stroke_styles;
    TwoGenerationCache<GeometryKey, PathGeometry> geometry_cache;
    TwoGenerationCache<ClipKey, PathGeometry> rounded_rect_cache;
    // The logo resampled to the device pixels it covers, so that a frame showing it only copies it.
    TwoGenerationCache<LogoKey, SurfacePtr> logo_cache;
    MovingLogo moving_logo;
    std::optional<LogoAhead> logo_ahead;
    std::uint64_t logo_resamples = 0;  // logo images resampled on this renderer's own thread
    bool draws_aside = false;          // the build thread's renderer: what it makes, it makes at once
    BackdropCache backdrop_cache;
    LayerCache layer_cache;

    // Splits the whole-window copies and the scaled panel of an opening dialog over a few threads;
    // absent, they are drawn by cairo on this thread.
    std::unique_ptr<BandPool> bands;

    std::unique_ptr<WindowTarget, WindowTargetDeleter> window;  // absent off screen

    // While a frame is drawn only within some rectangles (draw_frame_within): the target and those
    // rectangles in its device pixels, so that a command reaching none of them is skipped even
    // where they lie far apart (the strips a resize leaves to draw).
    cairo_surface_t* drawing_within_target = nullptr;
    std::span<const DeviceRect> drawing_within;
    // While a frame is drawn: what its target shows already, when the caller said (draw_frame).
    std::optional<TargetShows> target_shows;
    // Dialogs' first frames whose page image was taken from the target's pixels, not drawn.
    std::uint64_t pages_taken = 0;
};

// The style for a solid or dashed stroke from `stroke_styles`, made on a miss. std::nullopt for a
// dash pattern cairo cannot use (negative, non-finite or vanishing lengths): such an outline is
// drawn with the default style instead (flat caps, mitred joins, no dashes).
std::optional<StrokeStyle> get_or_create_stroke_style(Renderer& renderer, const ui::Stroke& stroke);

// ---- creation ----

// A renderer drawing at `dpi` (96 = 100 %), with empty caches, its text and shadow collaborators
// and the logo decoded (a logo that cannot be decoded is left out). Fails for a DPI that is not a
// positive finite number and when the fonts cannot be set up.
RenderResult<Renderer> create_renderer(float dpi);

// The embedded logo decoded into a premultiplied ARGB32 image.
RenderResult<SurfacePtr> decode_embedded_logo();

// Starts making the memory of the page image under a dialog (and the layers' reserve for its
// panel) ready, for a target of `size` pixels, on a thread of its own; nothing when there is an
// image or spare of that size or they are on their way. The build thread's renderer is made ready
// too, the first time. With `wait`, returns once they are ready.
void prepare_page_image(Renderer& renderer, PixelSize size, bool wait = false);

// Whether the build thread has its renderer for drawing at the renderer's DPI (waits for a build
// on its way first).
bool build_renderer_ready(Renderer& renderer);

// Returns once the kept layer's image being drawn on the build thread, if any, is ready; the next
// frame drawing the layer takes it.
void wait_for_layer_build(Renderer& renderer);

// Whether the panels of `for_what` are to be drawn ahead: the window has kept its size for a second
// (as for the page image's memory) and they were not asked for since, nor taken.
bool panels_ahead_due(const Renderer& renderer, const PanelsAheadFor& for_what);

// Draws ahead, on the build thread, the kept layers at the top level of `lists` (each the first
// frame of a dialog's opening, or its panel alone), for `for_what`: a panel already drawn ahead
// with the same content, or the last closed one, is kept as it is; the others are dropped. An
// opening whose first frame draws one of them the same takes its image. Returns at once; with
// `wait`, once they are drawn.
void draw_panels_ahead(Renderer& renderer, std::span<const ui::DrawList> lists, const PanelsAheadFor& for_what,
                       bool wait = false);

// ---- drawing a frame ----

// An ARGB32 image of `size` pixels at the renderer's DPI (device scale dpi / 96). Fails for a zero
// side and for sizes cairo cannot hold (above 32767 pixels a side, or out of memory).
RenderResult<SurfacePtr> create_target(const Renderer& renderer, PixelSize size);

// Draws a whole frame into `target`: render_draw_list between the context's creation and its
// final status check, which reports a failed frame as an error.
// `shows`, when given, is what the target holds already (see TargetShows).
RenderResult<Done> draw_frame(Renderer& renderer, cairo_surface_t* target,
                              std::span<const ui::DrawCommand> commands, ui::Rgba clear,
                              std::optional<TargetShows> shows = std::nullopt);

// draw_frame limited to `rects` (device pixels): the pixels outside them are left as they were.
RenderResult<Done> draw_frame_within(Renderer& renderer, cairo_surface_t* target,
                                     std::span<const ui::DrawCommand> commands, ui::Rgba clear,
                                     std::span<const DeviceRect> rects,
                                     std::optional<TargetShows> shows = std::nullopt);

}  // namespace kestrune::render
