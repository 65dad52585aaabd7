#pragma once
// The draw-list executor: turns one frame's DrawList into cairo drawing on a target whose device
// scale is dpi / 96, so every command is in device-independent pixels.
//
// Text and shadows are drawn by collaborators the Renderer is given (TextRenderer, ShadowRenderer
// below); without one, those commands draw nothing and the rest of the frame is unaffected.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ui/draw_list.hpp"

typedef struct _cairo cairo_t;

namespace kestrune::render {

struct Renderer;

// Draws Text commands. The executor calls draw_text with the cairo context in the command's
// coordinate system (the current matrix holds the enclosing layers' transforms, the clip their
// clips); the implementation lays the text out in the command's box (caching layouts by the
// two-generation rule), sets the colour and draws it at (x, y), clipped to the box when its glyphs
// overhang it. It must leave the context's matrix, clip and source as it found them (cairo_save /
// cairo_restore) and must not put the context into an error state. end_frame is called once after
// the last command of a frame that draws the whole target, or of a partial one when this frame's
// layouts have grown past kMostLayoutsKeptThroughPartialFrames: the moment to change cache
// generations.
class TextRenderer {
   public:
    virtual ~TextRenderer() = default;
    virtual void draw_text(cairo_t* cr, const ui::DrawCommand::Text& text) = 0;
    virtual void end_frame() = 0;
    virtual std::size_t layouts_this_frame() const { return 0; }
};

// Frames that redraw only some rectangles leave the rest of the window as it was: its texts and
// shapes are still shown though not drawn, and are drawn again whenever a rectangle over them is (a
// playing track's elapsed time, ticking each second, over its neighbours' boxes). The caches of
// layouts and shapes keep their generation through such frames, unless this many have been made
// or used since it began.
inline constexpr std::size_t kMostLayoutsKeptThroughPartialFrames = 512;

// Draws Shadow commands, under the same contract as TextRenderer::draw_text: the shadow's shape
// is at (x, y) in the context's current coordinates.
class ShadowRenderer {
   public:
    virtual ~ShadowRenderer() = default;
    virtual void draw_shadow(cairo_t* cr, const ui::DrawCommand::Shadow& shadow) = 0;
};

// Executes `commands` on `cr`: clears the target within the context's clip (the whole target for a
// fresh context; a caller redrawing only some rectangles clips to them first) with `clear`
// (premultiplied by its alpha),
// draws every command in order, closes layers left open and swaps the generations of the caches.
// The caller owns `cr` and checks cairo_status(cr) afterwards: a failure there is a lost frame.
// Nothing here puts `cr` into an error state on account of a command's values: a NaN or
// non-invertible transform hides its layer's content, an unusable dash pattern strokes solid,
// and a shape with a non-finite coordinate is skipped.
// `partial`: the context is clipped to some rectangles of a target that otherwise keeps the last
// frame (see kMostLayoutsKeptThroughPartialFrames).
void render_draw_list(Renderer& renderer, cairo_t* cr, std::span<const ui::DrawCommand> commands,
                      ui::Rgba clear, bool partial = false);

}  // namespace kestrune::render
