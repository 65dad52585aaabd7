// Drawing Text commands with layouts kept from frame to frame.
#include "render/text_renderer.hpp"

#include <cairo.h>

#include <bit>
#include <cmath>

#include "render/shadow_blur.hpp"
#include "base/siphash.hpp"

namespace kestrune::render {

// Floats go in by their bit patterns, so the key changes whenever a style or box value changes at
// all. Position and colour are left out, so a text that only moves or changes colour reuses its
// layout.
TextLayoutKey text_layout_key(const ui::DrawCommand::Text& t) {
    TextLayoutKey k;
    k.text = t.text;
    k.size = std::bit_cast<std::uint32_t>(t.style.size);
    k.letter_spacing = std::bit_cast<std::uint32_t>(t.style.letter_spacing);
    k.weight = t.style.weight;
    k.family = static_cast<std::uint8_t>(t.style.family);
    k.tabular = t.style.tabular;
    k.w = std::bit_cast<std::uint32_t>(t.w);
    k.h = std::bit_cast<std::uint32_t>(t.h);
    k.align = static_cast<std::uint8_t>(t.align);
    k.valign = static_cast<std::uint8_t>(t.valign);
    k.wrap = t.wrap;
    k.ellipsis = t.ellipsis;
    k.underline = t.underline;
    return k;
}

// The 0xFF byte after the text marks where the text ends. Every field the key compares is hashed,
// so equal keys always share a hash, and a collision only makes the cache rebuild that layout.
std::uint64_t text_layout_hash(const TextLayoutKey& k) {
    SipHasher13 h;
    h.write(k.text);
    h.write_u8(0xFF);
    h.write_u32(k.size);
    h.write_u32(k.letter_spacing);
    h.write_u8(k.weight);
    h.write_u8(k.family);
    h.write_u8(k.tabular);
    h.write_u32(k.w);
    h.write_u32(k.h);
    h.write_u8(k.align);
    h.write_u8(k.valign);
    h.write_u8(k.wrap);
    h.write_u8(k.ellipsis);
    h.write_u8(k.underline);
    return h.finish();
}

// A non-finite position returns before any lookup, so no layout is built or kept for it.
void PangoTextRenderer::draw_text(cairo_t* cr, const ui::DrawCommand::Text& t) {
    if (!std::isfinite(t.x) || !std::isfinite(t.y)) return;
    TextLayoutKey key = text_layout_key(t);
    const std::uint64_t hash = text_layout_hash(key);
    // A layout from last frame is promoted here, so a text drawn in consecutive frames is laid out
    // once.
    Cached* cached = layouts_.find(hash, key);
    if (cached == nullptr) {
        auto layout = create_text_layout(*text_, t.text, t.style, t.w, t.h,
                                         TextLayoutFlags{t.wrap, t.ellipsis, t.underline, t.align, t.valign});
        if (!layout.ok()) return;  // a text that cannot be laid out is skipped
        // Overhang is measured once, when the layout is built, so later frames need no ink query
        // to decide whether to clip.
        const bool overhangs = layout->overhangs();
        cached = &layouts_.insert(hash, std::move(key), Cached{std::move(layout).value(), overhangs});
    }
    // Only overhanging layouts pay for the save, clip and restore.
    if (cached->overhangs) {
        // Glyphs reaching out of the box are cut at its edges.
        cairo_save(cr);
        cairo_rectangle(cr, t.x, t.y, cached->layout.box_width(), cached->layout.box_height());
        cairo_clip(cr);
        cached->layout.draw(cr, t.x, t.y, t.colour);
        cairo_restore(cr);
    } else {
        cached->layout.draw(cr, t.x, t.y, t.colour);
    }
}

RenderResult<Done> attach_text_and_shadows(Renderer& renderer) {
    auto factory = TextFactory::create();
    // The factory's message is passed on as the render error.
    if (!factory.ok()) return Err(RenderError{factory.error().message});
    renderer.text = std::make_unique<PangoTextRenderer>(std::move(factory).value());
    renderer.shadows = std::make_unique<BlurShadowRenderer>();
    return Done{};
}

}  // namespace kestrune::render
