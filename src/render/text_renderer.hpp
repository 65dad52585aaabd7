#pragma once
// The renderer's text collaborator: Text commands laid out with the renderer's own TextFactory
// (made exactly as the measurer's) and kept from frame to frame by the two-generation rule.
#include <cstdint>
#include <memory>
#include <string>

#include "render/draw_executor.hpp"
#include "render/renderer.hpp"
#include "render/text_layout.hpp"
#include "render/two_generation_cache.hpp"

namespace kestrune::render {

// The key of a Text command's layout: everything but its position and colour, floats by their bit
// patterns, the text byte for byte.
struct TextLayoutKey {
    std::string text;
    std::uint32_t size = 0, letter_spacing = 0;
    std::uint8_t weight = 0, family = 0;
    bool tabular = false;
    std::uint32_t w = 0, h = 0;
    std::uint8_t align = 0, valign = 0;
    bool wrap = false, ellipsis = false, underline = false;
    bool operator==(const TextLayoutKey&) const = default;
};
TextLayoutKey text_layout_key(const ui::DrawCommand::Text& text);
std::uint64_t text_layout_hash(const TextLayoutKey& key);

class PangoTextRenderer final : public TextRenderer {
   public:
    explicit PangoTextRenderer(std::unique_ptr<TextFactory> factory) : text_(std::move(factory)) {}
    void draw_text(cairo_t* cr, const ui::DrawCommand::Text& text) override;
    void end_frame() override { layouts_.end_frame(); }

    std::size_t layouts_this_frame() const override { return layouts_.this_frame_size(); }
    std::size_t layouts_last_frame() const { return layouts_.last_frame_size(); }

   private:
    struct Cached {
        TextLayout layout;
        bool overhangs = false;
    };
    std::unique_ptr<TextFactory> text_;
    TwoGenerationCache<TextLayoutKey, Cached> layouts_;
};

// Gives `renderer` its text collaborator and a shadow collaborator that blurs; fails only when the
// text factory cannot be made.
RenderResult<Done> attach_text_and_shadows(Renderer& renderer);

}  // namespace kestrune::render
