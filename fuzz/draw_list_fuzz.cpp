// Feeds arbitrary draw lists through the executor: whatever the commands hold (NaN, infinities,
// huge or degenerate values, unbalanced layers), drawing must neither crash nor leave the cairo
// context in an error state, so the frame is never lost to one bad command.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/renderer.hpp"
#include "ui/draw_list.hpp"

namespace {

using kestrune::ui::DrawCommand;
using kestrune::ui::PathSegment;

// Hands out the input bytes in order and returns 0 once they run out. A short input therefore
// still builds whole commands, filled with zeros.
class Reader {
   public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Mostly small, plausible values; sometimes raw bit patterns (NaN, infinities, huge numbers).
    float number() {
        const std::uint8_t mode = byte();
        if (mode < 200)
            return static_cast<float>(static_cast<std::int8_t>(byte())) * (mode % 4 == 0 ? 0.25f : 1.0f);
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = (bits << 8) | byte();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    kestrune::ui::Rgba colour() { return {number(), number(), number(), number()}; }
    kestrune::ui::Stroke stroke() {
        kestrune::ui::Stroke s;
        // Taking the byte modulo 3 keeps the kind among the first three enumerators.
        s.kind = static_cast<kestrune::ui::StrokeKind>(byte() % 3);
        s.dash = number();
        s.gap = number();
        s.dash_offset = number();
        s.colour = colour();
        s.width = number();
        return s;
    }

   private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The first byte modulo 9 picks the command; 8 falls to the default and pops a layer. Pops are
// drawn as often as pushes, with nothing pairing them, so lists may end unbalanced either way.
DrawCommand read_command(Reader& in) {
    switch (in.byte() % 9) {
        case 0: {
            DrawCommand::Rect c{in.number(), in.number(), in.number(), in.number(),
                                in.number(), in.stroke(), {}};
            if (in.byte() & 1) c.fill = in.colour();
            return c;
        }
        case 1: {
            DrawCommand::Ellipse c{in.number(), in.number(), in.number(), in.number(), in.stroke(), {}};
            if (in.byte() & 1) c.fill = in.colour();
            return c;
        }
        case 2:
            return DrawCommand::Line{in.number(), in.number(), in.number(),
                                     in.number(), in.number(), in.colour()};
        case 3: {
            DrawCommand::Path c;
            c.stroke = in.stroke();
            if (in.byte() & 1) c.fill = in.colour();
            // A path holds 0 to 11 segments in any order, so it may lack a leading MoveTo or
            // consist only of Close segments.
            for (int n = in.byte() % 12; n > 0; --n) {
                switch (in.byte() % 5) {
                    case 0: c.segments.push_back(PathSegment::MoveTo{in.number(), in.number()}); break;
                    case 1: c.segments.push_back(PathSegment::LineTo{in.number(), in.number()}); break;
                    case 2:
                        c.segments.push_back(
                            PathSegment::ArcTo{in.number(), in.number(), in.number(), in.byte(), in.byte()});
                        break;
                    case 3:
                        c.segments.push_back(PathSegment::CubicTo{in.number(), in.number(), in.number(),
                                                                  in.number(), in.number(), in.number()});
                        break;
                    default: c.segments.push_back(PathSegment::Close{}); break;
                }
            }
            return c;
        }
        case 4: {
            DrawCommand::Text c;
            c.x = in.number();
            c.y = in.number();
            c.w = in.number();
            c.h = in.number();
            // The string is fixed, so only the box varies.
            c.text = "Text";
            return c;
        }
        case 5: {
            DrawCommand::Shadow c;
            c.x = in.number();
            c.y = in.number();
            c.w = in.number();
            c.h = in.number();
            c.blur = in.number();
            return c;
        }
        case 6: return DrawCommand::Image{in.number(), in.number(), in.number(), in.number(), in.number()};
        case 7: {
            DrawCommand::PushLayer c;
            if (in.byte() & 1)
                c.clip =
                    kestrune::ui::LayerClip{in.number(), in.number(), in.number(), in.number(), in.number()};
            if (in.byte() & 1)
                c.transform = kestrune::ui::Transform{in.number(), in.number(), in.number(),
                                                      in.number(), in.number(), in.number()};
            c.opacity = in.number();
            return c;
        }
        default: return DrawCommand::PopLayer{};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One renderer for the whole run (decoding the logo each time would dominate), emptied of
    // every cache so each input starts from the same state.
    static kestrune::render::Renderer& renderer =
        *new kestrune::render::Renderer(std::move(kestrune::render::create_renderer(96)).value());
    // Clearing these caches stops one input's cached entries from changing how the next input
    // draws.
    renderer.stroke_styles.clear();
    renderer.geometry_cache.clear();
    renderer.rounded_rect_cache.clear();

    Reader in(data, size);
    // The DPI ranges from 48 to 303, taken from the first byte.
    renderer.dpi = 48.0f + static_cast<float>(in.byte());
    kestrune::ui::DrawList list;
    while (!in.empty() && list.size() < 64) list.push_back(read_command(in));
    auto target = kestrune::render::create_target(renderer, {48, 32});
    if (!target) std::abort();
    // Two frames: the second runs on the caches the first one filled.
    for (int frame = 0; frame < 2; ++frame) {
        // Each frame clears to opaque white. A failed draw prints its message before aborting, so
        // the crash report says which step failed.
        auto drawn = kestrune::render::draw_frame(renderer, target->get(), list, {1, 1, 1, 1});
        if (!drawn) {
            std::fprintf(stderr, "%s\n", drawn.error().message.c_str());
            std::abort();
        }
    }
    return 0;
}
