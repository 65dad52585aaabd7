#include "render/presenter.hpp"

#include <cmath>
#include <string>

#include "render/damage.hpp"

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
    auto back_buffer = create_target(renderer, size);
    if (!back_buffer) return Err{back_buffer.error()};
    target.texture = SDL_CreateTexture(target.sdl, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                       static_cast<int>(size.width), static_cast<int>(size.height));
    if (target.texture == nullptr) return Err{sdl_error("can't make the window's texture")};
    SDL_SetTextureBlendMode(target.texture, SDL_BLENDMODE_NONE);
    target.back_buffer = std::move(back_buffer).value();
    return Done{};
}

}  // namespace

WindowTarget::~WindowTarget() {
    if (texture != nullptr) SDL_DestroyTexture(texture);
    if (sdl != nullptr) SDL_DestroyRenderer(sdl);
}

void WindowTargetDeleter::operator()(WindowTarget* target) const { delete target; }

RenderResult<Done> attach_to_window(Renderer& renderer, SDL_Window* window, PixelSize size) {
    size = at_least_one(size);
    renderer.window.reset();
    auto target = std::unique_ptr<WindowTarget, WindowTargetDeleter>(new WindowTarget);
    target->sdl = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    // Without a usable graphics device, the software renderer draws the same frames.
    if (target->sdl == nullptr) target->sdl = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (target->sdl == nullptr) return Err{sdl_error("can't make the window's renderer")};
    renderer.window = std::move(target);
    if (auto made = make_buffers(renderer, size); !made) {
        renderer.window.reset();
        return made;
    }
    renderer.pixel_size = size;
    renderer.last_commands.reset();
    return Done{};
}

bool needs_resize(const Renderer& renderer, PixelSize size, float dpi) {
    return at_least_one(size) != renderer.pixel_size || !(std::fabs(dpi - renderer.dpi) < 0.01f);
}

RenderResult<Done> resize_renderer(Renderer& renderer, PixelSize size, float dpi) {
    if (!(std::isfinite(dpi) && dpi > 0))
        return Err{RenderError{"can't draw at " + std::to_string(dpi) + " DPI"}};
    size = at_least_one(size);
    // Geometry is kept per DPI; a move to a screen of another DPI builds it afresh.
    if (!(std::fabs(dpi - renderer.dpi) < 0.01f)) renderer.geometry_cache.clear();
    renderer.dpi = dpi;
    renderer.pixel_size = size;
    renderer.last_commands.reset();
    if (!renderer.window) return Done{};
    return make_buffers(renderer, size);
}

RenderResult<Done> draw_and_present(Renderer& renderer, ui::DrawList commands, ui::Rgba clear) {
    const std::optional<ui::DrawList> before = std::move(renderer.last_commands);
    renderer.last_commands.reset();
    if (!renderer.window || !renderer.window->back_buffer)
        return Err{RenderError{"the renderer has no window to present to"}};
    WindowTarget& target = *renderer.window;
    cairo_surface_t* back_buffer = target.back_buffer.get();
    const double scale = renderer.dpi / 96.0;

    // The back buffer still holds the frame last presented: only where the lists differ is drawn
    // again and uploaded.
    std::optional<std::vector<DeviceRect>> damage;
    if (before && renderer.last_clear == clear)
        damage = damage_between(*before, commands, renderer.pixel_size, scale);
    renderer.last_present = PresentReport{.whole = !damage, .rects = damage.value_or(std::vector<DeviceRect>{})};

    if (!damage) {
        if (auto drawn = draw_frame(renderer, back_buffer, commands, clear); !drawn) return drawn;
        if (SDL_UpdateTexture(target.texture, nullptr, cairo_image_surface_get_data(back_buffer),
                              cairo_image_surface_get_stride(back_buffer)) != 0)
            return Err{sdl_error("can't update the window's texture")};
    } else if (!damage->empty()) {
        if (auto drawn = draw_frame_within(renderer, back_buffer, commands, clear, *damage); !drawn) return drawn;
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
    if (SDL_RenderCopy(target.sdl, target.texture, nullptr, nullptr) != 0)
        return Err{sdl_error("can't draw the window's texture")};
    SDL_RenderPresent(target.sdl);
    renderer.last_commands = std::move(commands);
    renderer.last_clear = clear;
    return Done{};
}

}  // namespace kestrune::render
