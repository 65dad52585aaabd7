#pragma once
// The on-screen presenter: a Renderer attached to an SDL window draws each frame into a cairo
// image (the back buffer, the window's pixel size at the renderer's DPI) and hands it to the window
// in one of two ways:
//  - through the window's own surface, where only the changed rectangles are copied and put to the
//    window system (on X11 a shared-memory put of each): a caret blink at 4K costs a few hundred
//    pixels, not the whole window. Nothing waits for vertical sync here, so the window loop paces
//    animations itself (pacing_interval). Where the window system shares memory with the program
//    (WindowPixels), the back buffer is that memory and the rectangles are put from it directly;
//  - through an SDL renderer: a streaming texture takes the changed rectangles, but every present
//    shows the whole texture; the renderer waits for vertical sync, which paces the frames. This is
//    the way where SDL offers no surface of its own to the window (Wayland), or where asked for.
// Any failure here means the window has lost its target: the caller drops the Renderer and creates
// a new one at the next paint (also on SDL_RENDER_DEVICE_RESET).
#include <SDL.h>

#include <chrono>
#include <memory>
#include <span>

#include "render/renderer.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render {

// Pixels the window system reads itself, in memory it shares with the program (X11's MIT-SHM):
// the back buffer is drawn right there and a present only names the rectangles to show, with no
// copy. The memory is kept across changes of size up to what it holds, so a window being resized
// needs neither fresh memory (faulting in 33 MB for each step at 4K) nor a new shared segment.
class WindowPixels {
   public:
    virtual ~WindowPixels() = default;
    // Memory for a frame of `size` pixels, ARGB32 words in rows `stride` bytes apart, holding what
    // was drawn in it before where it was kept; nullptr when none can be had.
    virtual unsigned char* reserve(PixelSize size, int& stride) = 0;
    // Shows `rects` of the memory (device pixels, inside the last size reserved) on the window and
    // returns once the window system has read them. False when it failed.
    virtual bool put(std::span<const DeviceRect> rects) = 0;
    // Whether the window keeps what it shows across a change of its size, at its top left (an X
    // window with north-west bit gravity): a frame after a resize then puts only what it drew or
    // moved, and the window system reports (as exposed) any area it did not keep.
    virtual bool keeps_pixels_on_resize() const { return false; }
};

enum class WindowPresent {
    rectangles,  // the window's surface where the video driver puts rectangles, else the renderer
    renderer,    // always the renderer
};

struct WindowTarget {
    SDL_Window* window = nullptr;
    // The surface path: the window's surface (SDL's, never freed here) and the one last presented
    // to, whose size and address say whether it still holds the last frame. With `pixels` the
    // back buffer is the window system's shared memory instead, and SDL's surface is not used.
    bool through_surface = false;
    std::unique_ptr<WindowPixels> pixels;
    SDL_Surface* presented_surface = nullptr;
    int presented_w = 0, presented_h = 0;
    // The renderer path.
    SDL_Renderer* sdl = nullptr;
    SDL_Texture* texture = nullptr;  // ARGB8888, the same words as cairo's ARGB32
    bool vsync = false;
    SurfacePtr back_buffer;
    // After a change of size in the same memory: the frame it still holds, its size and clear
    // colour, for the next frame to take what it can of (see resize_reuse.hpp).
    std::optional<ui::DrawList> held;
    PixelSize held_size;
    ui::Rgba held_clear;
    ~WindowTarget();
};

// Attaches to `window` the way `how` asks (see WindowPresent; the user's SDL_FRAMEBUFFER_ACCELERATION
// may still route SDL's surface through a texture), with a back buffer of `size` pixels (each side
// at least 1), and records the size in the renderer. Where rectangles are put, `pixels` (when
// given and it gives memory) takes the place of SDL's window surface.
RenderResult<Done> attach_to_window(Renderer& renderer, SDL_Window* window, PixelSize size,
                                    WindowPresent how = WindowPresent::rectangles,
                                    std::unique_ptr<WindowPixels> pixels = nullptr);

// How long the window loop waits between the frames of an animation: zero where the present itself
// waits for vertical sync, else one refresh of the window's display (60 per second when unknown).
std::chrono::microseconds pacing_interval(const Renderer& renderer);

// Whether the window's pixel size or DPI (by 0.01 or more) differs from what the renderer draws.
bool needs_resize(const Renderer& renderer, PixelSize size, float dpi);

// Takes the new size and DPI: a DPI change empties the geometry cache, the last presented list is
// forgotten, and an attached window gets a new texture and back buffer. A back buffer in the same
// shared memory keeps the last frame (`held`), for the next frame to take from (resize_reuse.hpp).
RenderResult<Done> resize_renderer(Renderer& renderer, PixelSize size, float dpi);

// Draws `commands` over `clear` into the back buffer and presents it. After a frame presented over
// the same clear colour, only the rectangles where the two lists differ are drawn and uploaded (see
// damage.hpp), and through the window's surface only they and `also_put` (device pixels: an area
// the window system lost) are put to the window; `last_present` says what was. The last presented
// list is dropped first and becomes `commands` only after a successful present.
RenderResult<Done> draw_and_present(Renderer& renderer, ui::DrawList commands, ui::Rgba clear,
                                    std::span<const DeviceRect> also_put = {});

// Presents the frame the back buffer holds again, nothing drawn: through the window's surface only
// `rects` (device pixels, cut to the window) are put, through the renderer the whole texture. For
// an area the window system lost while the frame stayed the same. `last_present` says what was put.
RenderResult<Done> present_again(Renderer& renderer, std::span<const DeviceRect> rects);

}  // namespace kestrune::render
