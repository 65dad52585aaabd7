// Presenting frames in an SDL window through a cairo back buffer and a streaming texture.
#include "render/presenter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "render/damage.hpp"
#include "render/resize_reuse.hpp"

namespace kestrune::render {

namespace {

RenderError sdl_error(const char* what) { return RenderError{std::string(what) + ": " + SDL_GetError()}; }

PixelSize at_least_one(PixelSize size) { return {std::max(size.width, 1u), std::max(size.height, 1u)}; }

// A texture and back buffer of `size` for an attached window.
RenderResult<Done> make_buffers(Renderer& renderer, PixelSize size) {
    WindowTarget& target = *renderer.window;
    if (target.texture != nullptr) {
        SDL_DestroyTexture(target.texture);
        target.texture = nullptr;
    }
    target.back_buffer.reset();
    target.presented_surface = nullptr;
    if (target.pixels) {
        int stride = 0;
        unsigned char* memory = target.pixels->reserve(size, stride);
        if (memory == nullptr) return Err{RenderError{"can't get the window's shared memory"}};
        SurfacePtr shared(cairo_image_surface_create_for_data(memory, CAIRO_FORMAT_ARGB32, static_cast<int>(size.width),
                                                              static_cast<int>(size.height), stride));
        const double scale = renderer.dpi / 96.0;
        cairo_surface_set_device_scale(shared.get(), scale, scale);
        if (const cairo_status_t status = cairo_surface_status(shared.get()); status != CAIRO_STATUS_SUCCESS)
            return Err{RenderError{std::string("can't draw into the window's memory: ") + cairo_status_to_string(status)}};
        target.back_buffer = std::move(shared);
        return Done{};
    }
    auto back_buffer = create_target(renderer, size);
    if (!back_buffer) return Err{back_buffer.error()};
    if (target.through_surface) {
        target.back_buffer = std::move(back_buffer).value();
        return Done{};
    }
    target.texture = SDL_CreateTexture(target.sdl, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                       static_cast<int>(size.width), static_cast<int>(size.height));
    if (target.texture == nullptr) return Err{sdl_error("can't make the window's texture")};
    SDL_SetTextureBlendMode(target.texture, SDL_BLENDMODE_NONE);
    target.back_buffer = std::move(back_buffer).value();
    return Done{};
}

// The video drivers whose window surface is put to the window system a rectangle at a time.
bool driver_puts_rectangles() {
    const char* driver = SDL_GetCurrentVideoDriver();
    return driver != nullptr && (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "dummy") == 0);
}

// Copies `rects` of the back buffer into the window's surface (cut to both) and puts them to the
// window; `whole` puts the whole back buffer instead. `put` says what was put when not whole.
RenderResult<Done> present_to_surface(WindowTarget& target, std::span<const DeviceRect> rects, bool& whole,
                                      std::vector<DeviceRect>& put) {
    SDL_Surface* surface = SDL_GetWindowSurface(target.window);
    if (surface == nullptr) return Err{sdl_error("can't get the window's surface")};
    cairo_surface_t* back_buffer = target.back_buffer.get();
    const int bw = cairo_image_surface_get_width(back_buffer), bh = cairo_image_surface_get_height(back_buffer);
    // A surface SDL made anew (the window was resized or shown again) holds none of the last frame.
    whole = whole || surface != target.presented_surface || surface->w != target.presented_w ||
            surface->h != target.presented_h;
    const int w = std::min(bw, surface->w), h = std::min(bh, surface->h);
    std::vector<SDL_Rect> puts;
    if (whole) {
        puts.push_back({0, 0, w, h});
    } else {
        for (const DeviceRect& r : rects) {
            const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
            const int x1 = std::min(r.x + r.w, w), y1 = std::min(r.y + r.h, h);
            if (x1 > x0 && y1 > y0) puts.push_back({x0, y0, x1 - x0, y1 - y0});
        }
    }
    if (!puts.empty()) {
        // XRGB words take cairo's ARGB words as they are; other formats are converted.
        const Uint32 format = surface->format->format == SDL_PIXELFORMAT_RGB888 ? Uint32{SDL_PIXELFORMAT_ARGB8888}
                                                                                 : surface->format->format;
        const int bytes = surface->format->BytesPerPixel;
        const int stride = cairo_image_surface_get_stride(back_buffer);
        const unsigned char* pixels = cairo_image_surface_get_data(back_buffer);
        if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return Err{sdl_error("can't lock the window's surface")};
        bool copied = true;
        for (const SDL_Rect& r : puts) {
            const unsigned char* from = pixels + static_cast<std::ptrdiff_t>(r.y) * stride + static_cast<std::ptrdiff_t>(r.x) * 4;
            auto* to = static_cast<unsigned char*>(surface->pixels) + static_cast<std::ptrdiff_t>(r.y) * surface->pitch +
                       static_cast<std::ptrdiff_t>(r.x) * bytes;
            if (format == SDL_PIXELFORMAT_ARGB8888) {
                for (int row = 0; row < r.h; ++row)
                    std::memcpy(to + static_cast<std::ptrdiff_t>(row) * surface->pitch,
                                from + static_cast<std::ptrdiff_t>(row) * stride, static_cast<std::size_t>(r.w) * 4);
            } else if (SDL_ConvertPixels(r.w, r.h, SDL_PIXELFORMAT_ARGB8888, from, stride, format, to, surface->pitch) != 0) {
                copied = false;
                break;
            }
        }
        if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
        if (!copied) return Err{sdl_error("can't copy the frame to the window's surface")};
        if (SDL_UpdateWindowSurfaceRects(target.window, puts.data(), static_cast<int>(puts.size())) != 0)
            return Err{sdl_error("can't update the window")};
    }
    put.clear();
    if (!whole)
        for (const SDL_Rect& r : puts) put.push_back({r.x, r.y, r.w, r.h});
    target.presented_surface = surface;
    target.presented_w = surface->w;
    target.presented_h = surface->h;
    return Done{};
}

}  // namespace

WindowTarget::~WindowTarget() {
    if (texture != nullptr) SDL_DestroyTexture(texture);
    if (sdl != nullptr) SDL_DestroyRenderer(sdl);
}

void WindowTargetDeleter::operator()(WindowTarget* target) const { delete target; }

RenderResult<Done> attach_to_window(Renderer& renderer, SDL_Window* window, PixelSize size, WindowPresent how,
                                    std::unique_ptr<WindowPixels> pixels) {
    size = at_least_one(size);
    renderer.window.reset();
    auto target = std::unique_ptr<WindowTarget, WindowTargetDeleter>(new WindowTarget);
    target->window = window;
    if (how == WindowPresent::rectangles && driver_puts_rectangles()) {
        // SDL would otherwise draw its window surface through a texture of its own, uploaded and
        // presented whole at every update. The user's setting of the same name still decides.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        if (pixels && !SDL_GetHintBoolean(SDL_HINT_FRAMEBUFFER_ACCELERATION, SDL_FALSE)) {
            int stride = 0;
            if (pixels->reserve(size, stride) != nullptr) {
                target->pixels = std::move(pixels);
                target->through_surface = true;
            }
        }
        if (!target->through_surface) target->through_surface = SDL_GetWindowSurface(window) != nullptr;
    }
    if (!target->through_surface) {
        target->sdl = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        // Without a usable graphics device, the software renderer draws the same frames.
        if (target->sdl == nullptr) target->sdl = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
        if (target->sdl == nullptr) return Err{sdl_error("can't make the window's renderer")};
        SDL_RendererInfo info{};
        target->vsync = SDL_GetRendererInfo(target->sdl, &info) == 0 && (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
    }
    renderer.window = std::move(target);
    if (auto made = make_buffers(renderer, size); !made) {
        renderer.window.reset();
        return made;
    }
    renderer.pixel_size = size;
    renderer.last_commands.reset();
    return Done{};
}

std::chrono::microseconds pacing_interval(const Renderer& renderer) {
    if (renderer.window && !renderer.window->through_surface && renderer.window->vsync)
        return std::chrono::microseconds{0};
    int hz = 60;
    if (renderer.window) {
        SDL_DisplayMode mode{};
        const int display = SDL_GetWindowDisplayIndex(renderer.window->window);
        if (display >= 0 && SDL_GetDesktopDisplayMode(display, &mode) == 0 && mode.refresh_rate >= 24)
            hz = std::min(mode.refresh_rate, 360);
    }
    return std::chrono::microseconds{1'000'000 / hz};
}

bool needs_resize(const Renderer& renderer, PixelSize size, float dpi) {
    return at_least_one(size) != renderer.pixel_size || !(std::fabs(dpi - renderer.dpi) < 0.01f);
}

RenderResult<Done> resize_renderer(Renderer& renderer, PixelSize size, float dpi) {
    if (!(std::isfinite(dpi) && dpi > 0))
        return Err{RenderError{"can't draw at " + std::to_string(dpi) + " DPI"}};
    size = at_least_one(size);
    const bool same_dpi = std::fabs(dpi - renderer.dpi) < 0.01f;
    // Geometry is kept per DPI; a move to a screen of another DPI builds it afresh.
    if (!same_dpi) renderer.geometry_cache.clear();
    renderer.dpi = dpi;
    const PixelSize before = renderer.pixel_size;
    std::optional<ui::DrawList> last = std::move(renderer.last_commands);
    renderer.pixel_size = size;
    renderer.last_commands.reset();
    if (!renderer.window) return Done{};
    WindowTarget& target = *renderer.window;
    // The window's shared memory keeps its rows where they were when its address and row length
    // stay: the next frame can take from the one in it.
    const unsigned char* data = target.back_buffer ? cairo_image_surface_get_data(target.back_buffer.get()) : nullptr;
    const int stride = target.back_buffer ? cairo_image_surface_get_stride(target.back_buffer.get()) : 0;
    PixelSize last_size = before;
    ui::Rgba last_clear = renderer.last_clear;
    if (!last && target.held) {  // resized again before a frame was drawn
        last = std::move(target.held);
        last_size = target.held_size;
        last_clear = target.held_clear;
    }
    target.held.reset();
    auto made = make_buffers(renderer, size);
    if (made && same_dpi && last && target.pixels && data != nullptr &&
        cairo_image_surface_get_data(target.back_buffer.get()) == data &&
        cairo_image_surface_get_stride(target.back_buffer.get()) == stride) {
        target.held = std::move(last);
        target.held_size = last_size;
        target.held_clear = last_clear;
    }
    return made;
}

namespace {

// After a present: once the window has kept its size for a second (not while it is being resized),
// the memory a dialog's page image needs is made ready in the background.
void prepare_for_dialogs(Renderer& renderer) {
    BackdropCache& c = renderer.backdrop_cache;
    const auto now = std::chrono::steady_clock::now();
    if (!(c.steady_size == renderer.pixel_size)) {
        c.steady_size = renderer.pixel_size;
        c.steady_since = now;
    } else if (now - c.steady_since >= std::chrono::seconds(1)) {
        prepare_page_image(renderer, renderer.pixel_size);
    }
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Puts `rects` (or the whole frame, when `whole`) to the window: from the shared memory, else
// through SDL's window surface. `put` says what was put when not whole.
RenderResult<Done> present_rects(WindowTarget& target, PixelSize size, std::span<const DeviceRect> rects,
                                 bool& whole, std::vector<DeviceRect>& put) {
    if (!target.pixels) return present_to_surface(target, rects, whole, put);
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    put.clear();
    if (whole) {
        put.push_back({0, 0, w, h});
    } else {
        for (const DeviceRect& r : rects) {
            const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
            const int x1 = std::min(r.x + r.w, w), y1 = std::min(r.y + r.h, h);
            if (x1 > x0 && y1 > y0) put.push_back({x0, y0, x1 - x0, y1 - y0});
        }
    }
    const bool ok = put.empty() || target.pixels->put(put);
    if (whole) put.clear();
    if (!ok) return Err{RenderError{"can't put the frame to the window"}};
    return Done{};
}

// Shows the back buffer through the renderer: the whole texture, whatever changed.
RenderResult<Done> present_texture(WindowTarget& target) {
    if (SDL_RenderCopy(target.sdl, target.texture, nullptr, nullptr) != 0)
        return Err{sdl_error("can't draw the window's texture")};
    SDL_RenderPresent(target.sdl);
    return Done{};
}

}  // namespace

RenderResult<Done> draw_and_present(Renderer& renderer, ui::DrawList commands, ui::Rgba clear,
                                    std::span<const DeviceRect> also_put) {
    const std::optional<ui::DrawList> before = std::move(renderer.last_commands);
    renderer.last_commands.reset();
    if (!renderer.window || !renderer.window->back_buffer)
        return Err{RenderError{"the renderer has no window to present to"}};
    WindowTarget& target = *renderer.window;
    cairo_surface_t* back_buffer = target.back_buffer.get();
    const double scale = renderer.dpi / 96.0;
    const auto started = Clock::now();

    // The back buffer still holds the frame last presented: only where the lists differ is drawn
    // again and uploaded.
    std::optional<std::vector<DeviceRect>> damage;
    if (before && renderer.last_clear == clear)
        damage = damage_between(*before, commands, renderer.pixel_size, scale);
    // Lists that differ only where nothing shows (a dialog's panel added fully transparent) change
    // no pixel, but the frame is still run over no pixels: it starts what the next frames need (the
    // panel's image, the page's under the dialog).
    const bool unseen_change = damage && damage->empty() && before && !ui::draw_lists_equal(*before, commands);
    // Where the frame is drawn only where it changed, the back buffer shows the last list whole.
    std::optional<TargetShows> shows;
    if (damage) shows = TargetShows{*before, clear};
    renderer.last_present = PresentReport{};
    renderer.last_present.whole = !damage;
    renderer.last_present.rects = damage.value_or(std::vector<DeviceRect>{});

    // A frame at a new size takes what it can of the one still in the memory.
    std::optional<ResizeReuse> reuse;
    if (!before && target.held && target.held_clear == clear) {
        reuse = reuse_after_resize(*target.held, target.held_size, commands, renderer.pixel_size, scale);
    }
    target.held.reset();
    if (reuse) {
        renderer.last_present.reused = true;
        renderer.last_present.whole = false;
        renderer.last_present.rects = reuse->redraw;
    }

    if (target.through_surface) {
        if (reuse) {
            apply_moves(back_buffer, reuse->moves);
            if (!reuse->redraw.empty())
                if (auto drawn = draw_frame_within(renderer, back_buffer, commands, clear, reuse->redraw); !drawn)
                    return drawn;
        } else if (!damage) {
            if (auto drawn = draw_frame(renderer, back_buffer, commands, clear); !drawn) return drawn;
        } else if (!damage->empty() || unseen_change) {
            if (auto drawn = draw_frame_within(renderer, back_buffer, commands, clear, *damage, shows); !drawn)
                return drawn;
        }
        renderer.last_present.draw_ms = ms_since(started);
        const auto putting = Clock::now();
        bool whole = !damage;
        std::vector<DeviceRect> puts = damage ? renderer.last_present.rects : std::vector<DeviceRect>{};
        // A window that kept its last frame through the resize already shows what stayed put.
        if (reuse && target.pixels && target.pixels->keeps_pixels_on_resize()) {
            whole = false;
            puts = reuse->redraw;
            for (const PixelMove& m : reuse->moves) puts.push_back(m.to);
        }
        puts.insert(puts.end(), also_put.begin(), also_put.end());
        if (auto presented = present_rects(target, renderer.pixel_size, puts, whole, renderer.last_present.put);
            !presented)
            return presented;
        renderer.last_present.whole_window = whole;
        renderer.last_present.put_ms = ms_since(putting);
        renderer.last_commands = std::move(commands);
        renderer.last_clear = clear;
        prepare_for_dialogs(renderer);
        return Done{};
    }

    if (!damage) {
        if (auto drawn = draw_frame(renderer, back_buffer, commands, clear); !drawn) return drawn;
        renderer.last_present.draw_ms = ms_since(started);
        if (SDL_UpdateTexture(target.texture, nullptr, cairo_image_surface_get_data(back_buffer),
                              cairo_image_surface_get_stride(back_buffer)) != 0)
            return Err{sdl_error("can't update the window's texture")};
    } else if (!damage->empty() || unseen_change) {
        if (auto drawn = draw_frame_within(renderer, back_buffer, commands, clear, *damage, shows); !drawn)
            return drawn;
        renderer.last_present.draw_ms = ms_since(started);
        const int stride = cairo_image_surface_get_stride(back_buffer);
        const unsigned char* pixels = cairo_image_surface_get_data(back_buffer);
        for (const DeviceRect& r : *damage) {
            const SDL_Rect rect{r.x, r.y, r.w, r.h};
            if (SDL_UpdateTexture(target.texture, &rect,
                                  pixels + static_cast<std::ptrdiff_t>(r.y) * stride + static_cast<std::ptrdiff_t>(r.x) * 4,
                                  stride) != 0)
                return Err{sdl_error("can't update the window's texture")};
        }
    }
    const auto putting = Clock::now();
    if (auto presented = present_texture(target); !presented) return presented;
    renderer.last_present.put_ms = ms_since(putting);
    renderer.last_commands = std::move(commands);
    renderer.last_clear = clear;
    prepare_for_dialogs(renderer);
    return Done{};
}

RenderResult<Done> present_again(Renderer& renderer, std::span<const DeviceRect> rects) {
    if (!renderer.window || !renderer.window->back_buffer)
        return Err{RenderError{"the renderer has no window to present to"}};
    WindowTarget& target = *renderer.window;
    const auto started = Clock::now();
    renderer.last_present = PresentReport{};
    renderer.last_present.whole = false;
    if (target.through_surface) {
        bool whole = false;
        if (auto presented = present_rects(target, renderer.pixel_size, rects, whole, renderer.last_present.put);
            !presented)
            return presented;
        renderer.last_present.whole_window = whole;
    } else if (auto presented = present_texture(target); !presented) {
        return presented;
    }
    renderer.last_present.put_ms = ms_since(started);
    return Done{};
}

}  // namespace kestrune::render
