#pragma once
// The on-screen presenter: a Renderer attached to an SDL window draws each frame into a cairo
// image (the back buffer, the window's pixel size at the renderer's DPI), copies it into a
// streaming texture and presents it. The SDL renderer waits for vertical sync, which paces the
// frames. Any failure here means the window has lost its renderer: the caller drops the Renderer
// and creates a new one at the next paint (also on SDL_RENDER_DEVICE_RESET).
#include <SDL.h>

#include "render/renderer.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render {

struct WindowTarget {
    SDL_Renderer* sdl = nullptr;
    SDL_Texture* texture = nullptr;  // ARGB8888, the same words as cairo's ARGB32
    SurfacePtr back_buffer;
    ~WindowTarget();
};

// Creates the SDL renderer (accelerated with vsync, else software) for `window`, a texture and a
// back buffer of `size` pixels (each side at least 1), and records the size in the renderer.
RenderResult<Done> attach_to_window(Renderer& renderer, SDL_Window* window, PixelSize size);

// Whether the window's pixel size or DPI (by 0.01 or more) differs from what the renderer draws.
bool needs_resize(const Renderer& renderer, PixelSize size, float dpi);

// Takes the new size and DPI: a DPI change empties the geometry cache, the last presented list is
// forgotten, and an attached window gets a new texture and back buffer.
RenderResult<Done> resize_renderer(Renderer& renderer, PixelSize size, float dpi);

// Draws `commands` over `clear` into the back buffer and presents it. After a frame presented over
// the same clear colour, only the rectangles where the two lists differ are drawn and uploaded (see
// damage.hpp); `last_present` says what was. The last presented list is dropped first and becomes
// `commands` only after a successful present.
RenderResult<Done> draw_and_present(Renderer& renderer, ui::DrawList commands, ui::Rgba clear);

}  // namespace kestrune::render
