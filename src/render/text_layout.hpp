#pragma once
// Fonts and text layouts: every text of the UI is laid out by create_text_layout, over pango, from
// a string and a TextStyle. A TextFactory holds the font map, the context and the font
// descriptions made so far; the renderer and the text measurer each own one, made the same way and
// over the same font configuration, so a text measures exactly as it is later drawn.
//
// Where pango and the layout model of the UI differ, the difference is computed here:
// - letter spacing is added half before and half after every character, the line's first and last
//   included (pango leaves the line's ends out), so n characters gain n x spacing;
// - an unwrapped text is aligned in its box and a text block placed vertically by offsets;
// - the width of wrapped lines leaves out their trailing white space;
// - overhangs come from the ink rectangle.
// Glyph positions are not rounded and metrics are not hinted: a layout's size in DIPs is the same at
// every device scale.
//
// Sections: keys and flags · metrics · TextLayout · TextFactory · create_text_layout.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "ui/draw_list.hpp"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoContext PangoContext;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoFontDescription PangoFontDescription;

namespace kestrune::render {

struct TextError {
    std::string message;
};

// ---- keys and flags ----

// The key of a font description: two styles that differ only in letter spacing or tabular figures
// share one. `size_x100` is the size in hundredths of a DIP, truncated (negative gives 0, beyond the
// range the largest u32); `weight` is 400 for the Icons family, else 400 + 100 x the weight step.
struct TextFormatKey {
    ui::FontFamily family = ui::FontFamily::text;
    std::uint32_t size_x100 = 0;
    std::uint32_t weight = 400;
    bool operator==(const TextFormatKey&) const = default;
};
TextFormatKey text_format_key(const ui::TextStyle& style);

struct TextFormatKeyHash {
    std::size_t operator()(const TextFormatKey& k) const;
};

// The font weight of a style: 400 + 100 x step, 400 for the Icons family.
std::uint32_t font_weight(const ui::TextStyle& style);

// What a Text command asks of its layout beyond the style. Without flags a layout does not wrap and
// is aligned to the start and the top.
struct TextLayoutFlags {
    bool wrap = false;
    bool ellipsis = false;  // trims, at character granularity, what does not fit
    bool underline = false;
    ui::TextAlign align = ui::TextAlign::start;
    ui::VerticalAlign valign = ui::VerticalAlign::top;
};

// ---- metrics ----

// The laid-out text, in DIPs, relative to the top-left corner of the layout's box.
struct LayoutMetrics {
    float left = 0, top = 0;  // of the text block
    float width = 0;          // widest line without its trailing white space
    float width_including_trailing_whitespace = 0;
    float height = 0;    // sum of the line heights
    float baseline = 0;  // from the top of the first line to its baseline
    std::uint32_t line_count = 0;
};

struct InkBox {
    float x = 0, y = 0, w = 0, h = 0;  // w or h 0: nothing is drawn
};

// ---- TextLayout ----

class TextFactory;

// One laid-out text in a box of max width x max height. Move-only; owns its pango layout.
class TextLayout {
   public:
    TextLayout(TextLayout&& other) noexcept;
    TextLayout& operator=(TextLayout&& other) noexcept;
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;
    ~TextLayout();

    LayoutMetrics metrics() const;
    // The rectangle the glyphs (and underline) cover, relative to the box.
    InkBox ink_box() const;
    // Whether any ink lies outside the box (0, 0, max width, max height).
    bool overhangs() const;
    float box_width() const { return box_w_; }
    float box_height() const { return box_h_; }

    // Draws the text with its box's top-left corner at (x, y) of `cr`'s current coordinates, in
    // the colour given (not premultiplied). Leaves the context's state as it found it.
    void draw(cairo_t* cr, float x, float y, const ui::Rgba& colour) const;

   private:
    friend Result<TextLayout, TextError> create_text_layout(TextFactory&, std::string_view,
                                                            const ui::TextStyle&, float, float,
                                                            const std::optional<TextLayoutFlags>&);
    TextLayout(PangoLayout* layout, float box_w, float box_h, float spacing, bool pango_aligns,
               ui::TextAlign align, ui::VerticalAlign valign);
    void place();

    PangoLayout* layout_ = nullptr;
    float box_w_ = 1, box_h_ = 1;
    float spacing_ = 0;         // letter spacing as pango applies it
    bool pango_aligns_ = true;  // pango places lines in its width; else this class aligns the block
    ui::TextAlign align_ = ui::TextAlign::start;
    ui::VerticalAlign valign_ = ui::VerticalAlign::top;
    float origin_x_ = 0, origin_y_ = 0;  // where pango's origin lies in the box
};

// ---- TextFactory ----

struct FontDescriptionDeleter {
    void operator()(PangoFontDescription* d) const;
};

// Fonts, the pango context and the font descriptions made so far. UI thread only; a re-entrant use
// of its cache is a broken invariant and stops the program.
class TextFactory {
   public:
    ~TextFactory();
    TextFactory(const TextFactory&) = delete;
    TextFactory& operator=(const TextFactory&) = delete;

    // Fails only when pango cannot make a font map or context; a missing font file only changes
    // the families chosen.
    static Result<std::unique_ptr<TextFactory>, TextError> create();

    const std::string& text_family() const { return text_family_; }
    const std::string& display_family() const { return display_family_; }
    const std::string& mono_family() const { return mono_family_; }
    bool has_inter() const { return inter_; }
    // The family a style's text is set in (optical size chosen by size for Inter).
    const std::string& family_for(const ui::TextStyle& style) const;
    std::size_t format_count() const { return formats_.size(); }
    // Whether a text in `style` was laid out here before: its fonts are then loaded.
    bool has_format(const ui::TextStyle& style) const { return formats_.contains(text_format_key(style)); }

   private:
    TextFactory() = default;
    friend Result<TextLayout, TextError> create_text_layout(TextFactory&, std::string_view,
                                                            const ui::TextStyle&, float, float,
                                                            const std::optional<TextLayoutFlags>&);
    const PangoFontDescription* format_for(const ui::TextStyle& style, TextError& error);

    PangoFontMap* font_map_ = nullptr;
    PangoContext* context_ = nullptr;
    bool inter_ = false;
    std::string text_family_, display_family_, mono_family_;
    std::unordered_map<TextFormatKey, std::unique_ptr<PangoFontDescription, FontDescriptionDeleter>,
                       TextFormatKeyHash>
        formats_;
    bool formats_busy_ = false;
};

// ---- create_text_layout ----

// Lays `text` (UTF-8; invalid bytes show as U+FFFD) out in `style` in a box of max width x max
// height (each at least 1). Fails when the style's size is not a usable font size (not above 0,
// not finite, or beyond 100,000 DIPs).
Result<TextLayout, TextError> create_text_layout(TextFactory& factory, std::string_view text,
                                                 const ui::TextStyle& style, float max_width,
                                                 float max_height,
                                                 const std::optional<TextLayoutFlags>& flags);

}  // namespace kestrune::render
