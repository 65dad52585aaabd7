#pragma once
// The draw list: what the views record each frame and the renderer executes. Plain values only —
// no drawing-library object, no reference to anything outside the command — so a frame can be
// compared with the last one and skipped when nothing changed.
//
// Units: device-independent pixels (DIPs, 96 per inch), origin at the top-left of the window's
// client area (or of the off-screen image), x to the right, y downwards. A command is read in the
// coordinate system of the innermost open PushLayer that carries a transform.
//
// Equality (the frame-skip test): every field of the kind compares equal, floats as IEEE values
// (a NaN is unequal to everything, 0 equals -0), texts byte for byte, optional values equal when
// both are absent or both present and equal. Strokes follow their own rule (see Stroke).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kestrune::ui {

// A colour, each component 0 to 1, not premultiplied; `a` is the opacity.
struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

// A 2-D affine transform: (x, y) maps to (x m11 + y m21 + dx, x m12 + y m22 + dy).
struct Transform {
    float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
    bool operator==(const Transform&) const = default;
};

enum class StrokeKind : std::uint32_t { solid = 0, dashed = 1, none = 2 };

// The outline of a Rect, Ellipse or Path, centred on the shape's edge. `dash`, `gap` and
// `dash_offset` count for dashed strokes only; every field is meaningless for `none`.
struct Stroke {
    StrokeKind kind = StrokeKind::none;
    float dash = 0;
    float gap = 0;
    float dash_offset = 0;  // moving it makes the dashes march
    Rgba colour;
    float width = 0;

    // Two None strokes are equal whatever else they hold; solid strokes ignore the dash fields.
    bool operator==(const Stroke& o) const {
        if (kind == StrokeKind::none || o.kind == StrokeKind::none) return kind == o.kind;
        if (kind != o.kind || !(colour == o.colour) || width != o.width) return false;
        return kind != StrokeKind::dashed || (dash == o.dash && gap == o.gap && dash_offset == o.dash_offset);
    }
};

// One step of a Path. A figure ends at the next MoveTo or at the end of the list; steps before the
// first MoveTo are ignored.
struct PathSegment {
    enum class Kind : std::uint8_t { move_to = 0, line_to = 1, arc_to = 2, cubic_to = 3, close = 4 };
    struct MoveTo {
        float x = 0, y = 0;
        bool operator==(const MoveTo&) const = default;
    };
    struct LineTo {
        float x = 0, y = 0;
        bool operator==(const LineTo&) const = default;
    };
    // A circular arc of `radius` from the current point to (x, y); `sweep` 1 = clockwise on screen,
    // `large_arc` 1 = the larger of the two possible arcs.
    struct ArcTo {
        float x = 0, y = 0, radius = 0;
        std::uint8_t sweep = 0, large_arc = 0;
        bool operator==(const ArcTo&) const = default;
    };
    struct CubicTo {
        float c1x = 0, c1y = 0, c2x = 0, c2y = 0, x = 0, y = 0;
        bool operator==(const CubicTo&) const = default;
    };
    // Marks the current figure as closed; it is joined back to its start when it ends.
    struct Close {
        bool operator==(const Close&) const = default;
    };

    std::variant<MoveTo, LineTo, ArcTo, CubicTo, Close> value;

    template <class T>
    requires std::is_constructible_v<decltype(value), T> PathSegment(T v) : value(std::move(v)) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const PathSegment&) const = default;
};

// Equal lengths and, at every position, the same kind with equal fields of that kind.
inline bool path_segments_eq(std::span<const PathSegment> a, std::span<const PathSegment> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

enum class FontFamily : std::uint8_t { text = 0, icons = 1, mono = 2 };
enum class TextAlign : std::uint8_t { start = 0, centre = 1, end = 2 };
enum class VerticalAlign : std::uint8_t { top = 0, middle = 1, bottom = 2 };

// How a text is set; also the key under which texts are measured.
struct TextStyle {
    float size = 13;           // em height, DIPs
    float letter_spacing = 0;  // extra DIPs per character, half before and half after it
    std::uint8_t weight = 0;   // font weight 400 + 100 x step (Icons always 400)
    FontFamily family = FontFamily::text;
    bool tabular = false;  // fixed-width figures
    bool operator==(const TextStyle&) const = default;
};

// A clip rectangle of a layer, rounded when `radius` is above 0.01.
struct LayerClip {
    float x = 0, y = 0, w = 0, h = 0, radius = 0;
    bool operator==(const LayerClip&) const = default;
};

// One recorded drawing operation. The alternatives' order is the kind byte.
struct DrawCommand {
    enum class Kind : std::uint8_t {
        rect = 0,
        ellipse = 1,
        line = 2,
        path = 3,
        text = 4,
        shadow = 5,
        image = 6,
        push_layer = 7,
        pop_layer = 8,
    };

    // The rectangle, filled first, then outlined; `radius` above 0.01 rounds every corner.
    struct Rect {
        float x = 0, y = 0, w = 0, h = 0, radius = 0;
        Stroke stroke;
        std::optional<Rgba> fill;
        bool operator==(const Rect&) const = default;
    };
    // The ellipse inscribed in the box, filled, then outlined.
    struct Ellipse {
        float x = 0, y = 0, w = 0, h = 0;
        Stroke stroke;
        std::optional<Rgba> fill;
        bool operator==(const Ellipse&) const = default;
    };
    // A line with round ends; a width of 0 or less is a hairline of one device pixel, snapped to
    // the centre of a pixel row (horizontal lines) or column (all others).
    struct Line {
        float width = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        Rgba colour;
        bool operator==(const Line&) const = default;
    };
    // The figures of the segments, filled (non-zero winding), then outlined.
    struct Path {
        Stroke stroke;
        std::optional<Rgba> fill;
        std::vector<PathSegment> segments;
        bool operator==(const Path&) const = default;
    };
    // A text laid out in its box and clipped to it.
    struct Text {
        float x = 0, y = 0, w = 0, h = 0;
        std::string text;  // UTF-8
        Rgba colour;
        TextStyle style;
        bool wrap = false;
        bool ellipsis = false;
        bool underline = false;
        TextAlign align = TextAlign::start;
        VerticalAlign valign = VerticalAlign::top;
        bool operator==(const Text&) const = default;
    };
    // A soft shadow of the rounded rectangle: moved by (dx, dy), grown by `spread`, blurred with a
    // standard deviation of blur / 2; `knockout` removes it inside the rectangle itself.
    struct Shadow {
        bool knockout = false;
        float x = 0, y = 0, w = 0, h = 0, radius = 0, dx = 0, dy = 0, spread = 0, blur = 0;
        Rgba colour;
        bool operator==(const Shadow&) const = default;
    };
    // The program's logo scaled into the box at the given opacity.
    struct Image {
        float opacity = 1, x = 0, y = 0, w = 0, h = 0;
        bool operator==(const Image&) const = default;
    };
    // Opens a layer: the transform applies up to the matching PopLayer (before the enclosing
    // layers' transforms), the clip is in the layer's transformed coordinates, and the opacity
    // fades the whole group as one. `keep` asks the renderer to keep the drawn content as an image
    // while it stays the same, so that later frames only copy it (faded and transformed as the
    // layer says): for large, mostly still content such as a card or a dialog.
    struct PushLayer {
        std::optional<LayerClip> clip;
        std::optional<Transform> transform;
        float opacity = 1;
        bool keep = false;
        bool operator==(const PushLayer&) const = default;
    };
    // Closes the innermost open PushLayer; does nothing when none is open.
    struct PopLayer {
        bool operator==(const PopLayer&) const = default;
    };

    std::variant<Rect, Ellipse, Line, Path, Text, Shadow, Image, PushLayer, PopLayer> value;

    template <class T>
    requires std::is_constructible_v<decltype(value), T> DrawCommand(T v) : value(std::move(v)) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const DrawCommand&) const = default;
};

// One frame, in painting order: later commands over earlier ones.
using DrawList = std::vector<DrawCommand>;

inline bool draw_lists_equal(std::span<const DrawCommand> a, std::span<const DrawCommand> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace kestrune::ui
