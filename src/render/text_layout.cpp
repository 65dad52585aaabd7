// Laying out the UI's texts with pango from a string and a text style.
#include "render/text_layout.hpp"

#include <glib.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "base/numeric.hpp"
#include "render/text_fonts.hpp"
#include "ui/text_bounds.hpp"
#include "ui/text_measure.hpp"

namespace kestrune::render {
namespace {

constexpr double kPangoScale = PANGO_SCALE;
// Sizes beyond this are no font size a UI asks for; pango's integer units overflow not far above.
constexpr float kMaxFontSize = 100000.0f;
// Inter's optical size follows the font size between these sizes; the text cut is drawn to 14,
// the display cut to 32, and the nearer of the two serves each size.
constexpr float kOpszMin = 14.0f, kOpszMax = 32.0f;

[[noreturn]] void stop(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// DIPs to pango units, or -1 (no limit) when the value does not fit pango's integers.
int to_pango_extent(double dips) {
    const double units = std::floor(dips * kPangoScale);
    if (!(units < static_cast<double>(INT_MAX))) return -1;
    return std::max(0, static_cast<int>(units));
}

// A box side as the layout takes it: at least 1 (a NaN counting as 1).
float box_side(float v) { return v >= 1.0f ? v : 1.0f; }

// Valid UTF-8 without NUL bytes, which pango would refuse or cut at.
std::string valid_text(std::string_view text) {
    std::string out;
    const char* end = nullptr;
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end) &&
        end == text.data() + text.size()) {
        out.assign(text);
    } else {
        char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        out = fixed;
        g_free(fixed);
    }
    std::string clean;
    clean.reserve(out.size());
    for (char c : out) {
        if (c == '\0')
            clean += "\xEF\xBF\xBD";
        else
            clean += c;
    }
    return clean;
}

float fraction_of(ui::TextAlign a) {
    switch (a) {
        case ui::TextAlign::centre: return 0.5f;
        case ui::TextAlign::end: return 1.0f;
        default: return 0.0f;
    }
}
float fraction_of(ui::VerticalAlign a) {
    switch (a) {
        case ui::VerticalAlign::middle: return 0.5f;
        case ui::VerticalAlign::bottom: return 1.0f;
        default: return 0.0f;
    }
}

PangoAlignment pango_alignment(ui::TextAlign a) {
    switch (a) {
        case ui::TextAlign::centre: return PANGO_ALIGN_CENTER;
        case ui::TextAlign::end: return PANGO_ALIGN_RIGHT;
        default: return PANGO_ALIGN_LEFT;
    }
}

// A line's width without its trailing white space, in pango units, as pango lays it out (the
// letter spacing of its ends not yet added).
struct LineWidths {
    int with_trailing = 0;
    int without_trailing = 0;
    bool empty = true;
    bool trailing_space = false;  // without_trailing is then the leading edge of that space
};

LineWidths line_widths(PangoLayoutLine* line, const char* text) {
    LineWidths w;
    PangoRectangle logical{};
    pango_layout_line_get_extents(line, nullptr, &logical);
    w.with_trailing = logical.width;
    w.without_trailing = logical.width;
    const int start = line->start_index;
    const int end = start + line->length;
    w.empty = line->length <= 0;
    if (w.empty) {
        w.without_trailing = 0;
        return w;
    }
    // Walk back over the trailing white space (pango's line excludes the paragraph separator).
    int t = end;
    while (t > start) {
        const char* prev = g_utf8_find_prev_char(text + start, text + t);
        if (prev == nullptr) break;
        if (!g_unichar_isspace(g_utf8_get_char(prev))) break;
        t = static_cast<int>(prev - text);
    }
    if (t == end) return w;
    w.trailing_space = true;
    if (t == start) {
        w.without_trailing = 0;
        return w;
    }
    if (line->resolved_dir == PANGO_DIRECTION_RTL) {  // the UI's texts are left to right
        w.trailing_space = false;
        return w;
    }
    int x = 0;
    pango_layout_line_index_to_x(line, t, FALSE, &x);
    w.without_trailing = std::clamp(x - logical.x, 0, logical.width);
    return w;
}

}  // namespace

// ---- keys ----

std::uint32_t font_weight(const ui::TextStyle& style) {
    if (style.family == ui::FontFamily::icons) return 400;
    return 400u + 100u * style.weight;
}

TextFormatKey text_format_key(const ui::TextStyle& style) {
    return TextFormatKey{style.family, saturating_u32(static_cast<double>(style.size * 100.0f)),
                         font_weight(style)};
}

std::size_t TextFormatKeyHash::operator()(const TextFormatKey& k) const {
    const std::uint64_t packed = (static_cast<std::uint64_t>(k.size_x100) << 32) ^
                                 (static_cast<std::uint64_t>(k.weight) << 8) ^
                                 static_cast<std::uint64_t>(k.family);
    return std::hash<std::uint64_t>{}(packed);
}

void FontDescriptionDeleter::operator()(PangoFontDescription* d) const { pango_font_description_free(d); }

// ---- TextLayout ----

TextLayout::TextLayout(PangoLayout* layout, float box_w, float box_h, float spacing, bool pango_aligns,
                       ui::TextAlign align, ui::VerticalAlign valign)
    : layout_(layout),
      box_w_(box_w),
      box_h_(box_h),
      spacing_(spacing),
      pango_aligns_(pango_aligns),
      align_(align),
      valign_(valign) {
    place();
}

TextLayout::TextLayout(TextLayout&& other) noexcept { *this = std::move(other); }

TextLayout& TextLayout::operator=(TextLayout&& other) noexcept {
    if (this != &other) {
        if (layout_) g_object_unref(layout_);
        layout_ = std::exchange(other.layout_, nullptr);
        box_w_ = other.box_w_;
        box_h_ = other.box_h_;
        spacing_ = other.spacing_;
        pango_aligns_ = other.pango_aligns_;
        align_ = other.align_;
        valign_ = other.valign_;
        origin_x_ = other.origin_x_;
        origin_y_ = other.origin_y_;
    }
    return *this;
}

TextLayout::~TextLayout() {
    if (layout_) g_object_unref(layout_);
}

void TextLayout::place() {
    PangoRectangle logical{};
    pango_layout_get_extents(layout_, nullptr, &logical);
    const bool has_text = pango_layout_get_character_count(layout_) > 0;
    // Pango leaves the half spacing before a line's first and after its last character out.
    const float lead = has_text ? spacing_ / 2.0f : 0.0f;
    if (pango_aligns_) {
        // Pango places the line without those halves in its width: shift it back by the part of
        // the missing spacing the alignment moved it by.
        origin_x_ = lead - 2.0f * lead * fraction_of(align_);
    } else {
        const float block_w = static_cast<float>(logical.width / kPangoScale) + 2.0f * lead;
        origin_x_ =
            (box_w_ - block_w) * fraction_of(align_) - static_cast<float>(logical.x / kPangoScale) + lead;
    }
    const float block_h = static_cast<float>(logical.height / kPangoScale);
    origin_y_ = (box_h_ - block_h) * fraction_of(valign_) - static_cast<float>(logical.y / kPangoScale);
}

LayoutMetrics TextLayout::metrics() const {
    LayoutMetrics m;
    PangoRectangle logical{};
    pango_layout_get_extents(layout_, nullptr, &logical);
    const char* text = pango_layout_get_text(layout_);
    int widest = 0, widest_trimmed = 0;
    bool any_text = false;
    PangoLayoutIter* iter = pango_layout_get_iter(layout_);
    int left = INT_MAX;
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        PangoRectangle line_rect{};
        pango_layout_iter_get_line_extents(iter, nullptr, &line_rect);
        const LineWidths w = line_widths(line, text);
        const int pad = w.empty ? 0 : static_cast<int>(std::lround(spacing_ * kPangoScale));
        widest = std::max(widest, w.with_trailing + pad);
        if (!w.empty) {
            any_text = true;
            // A line's first character gains half a spacing before it; one that ends in white space
            // loses that space with its spacing, which pango had split around the boundary.
            int trimmed = w.without_trailing + pad;
            if (w.trailing_space) trimmed = w.without_trailing > 0 ? w.without_trailing + pad / 2 : 0;
            widest_trimmed = std::max(widest_trimmed, trimmed);
            left = std::min(left, line_rect.x);
        }
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);

    m.width_including_trailing_whitespace = static_cast<float>(widest / kPangoScale);
    m.width = static_cast<float>(widest_trimmed / kPangoScale);
    m.height = static_cast<float>(logical.height / kPangoScale);
    m.left = origin_x_ + (any_text ? static_cast<float>(left / kPangoScale) - spacing_ / 2.0f : 0.0f);
    m.top = origin_y_ + static_cast<float>(logical.y / kPangoScale);
    m.baseline = static_cast<float>(pango_layout_get_baseline(layout_) / kPangoScale);
    m.line_count = static_cast<std::uint32_t>(pango_layout_get_line_count(layout_));
    return m;
}

InkBox TextLayout::ink_box() const {
    PangoRectangle ink{};
    pango_layout_get_extents(layout_, &ink, nullptr);
    if (ink.width <= 0 || ink.height <= 0) return {};
    return InkBox{origin_x_ + static_cast<float>(ink.x / kPangoScale),
                  origin_y_ + static_cast<float>(ink.y / kPangoScale),
                  static_cast<float>(ink.width / kPangoScale), static_cast<float>(ink.height / kPangoScale)};
}

bool TextLayout::overhangs() const {
    const InkBox ink = ink_box();
    if (ink.w <= 0 || ink.h <= 0) return false;
    return ink.x < 0 || ink.y < 0 || ink.x + ink.w > box_w_ || ink.y + ink.h > box_h_;
}

void TextLayout::draw(cairo_t* cr, float x, float y, const ui::Rgba& colour) const {
    cairo_save(cr);
    const auto component = [](float c) { return std::isnan(c) ? 0.0 : static_cast<double>(c); };
    cairo_set_source_rgba(cr, component(colour.r), component(colour.g), component(colour.b),
                          component(colour.a));
    cairo_move_to(cr, static_cast<double>(x) + origin_x_, static_cast<double>(y) + origin_y_);
    pango_cairo_show_layout(cr, layout_);
    cairo_restore(cr);
}

// ---- TextFactory ----

TextFactory::~TextFactory() {
    formats_.clear();
    if (context_) g_object_unref(context_);
    if (font_map_) g_object_unref(font_map_);
}

Result<std::unique_ptr<TextFactory>, TextError> TextFactory::create() {
    FcConfig* config = font_config();
    std::unique_ptr<TextFactory> f(new TextFactory());
    f->font_map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (f->font_map_ == nullptr) return Err(TextError{"pango could not make a font map"});
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(f->font_map_), config);
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(f->font_map_), 96.0);
    f->context_ = pango_font_map_create_context(f->font_map_);
    if (f->context_ == nullptr) return Err(TextError{"pango could not make a context"});

    // The same options wherever text is measured or drawn: unhinted metrics and unrounded glyph
    // positions keep a text's width independent of the device scale.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(f->context_, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(f->context_, 96.0);
    pango_context_set_round_glyph_positions(f->context_, FALSE);
    pango_context_set_language(f->context_, pango_language_from_string("en-gb"));

    f->inter_ = choose_font_family(config, kInterFamily, "") == kInterFamily;
    f->text_family_ = f->inter_ ? kInterFamily : "sans-serif";
    f->display_family_ =
        f->inter_ ? choose_font_family(config, kInterDisplayFamily, kInterFamily) : "sans-serif";
    f->mono_family_ = choose_font_family(config, kMonoFamily, "monospace");
    return f;
}

const std::string& TextFactory::family_for(const ui::TextStyle& style) const {
    if (style.family == ui::FontFamily::mono) return mono_family_;
    const float opsz = std::clamp(std::isnan(style.size) ? kOpszMin : style.size, kOpszMin, kOpszMax);
    return opsz >= (kOpszMin + kOpszMax) / 2.0f ? display_family_ : text_family_;
}

const PangoFontDescription* TextFactory::format_for(const ui::TextStyle& style, TextError& error) {
    if (formats_busy_) stop("text format cache used re-entrantly");
    formats_busy_ = true;
    const TextFormatKey key = text_format_key(style);
    const PangoFontDescription* result = nullptr;
    if (auto it = formats_.find(key); it != formats_.end()) {
        result = it->second.get();
    } else if (!(style.size > 0.0f) || !(style.size <= kMaxFontSize) ||
               std::lround(style.size * kPangoScale) < 1) {
        error.message = "not a usable font size";
    } else {
        PangoFontDescription* d = pango_font_description_new();
        const std::string& family = family_for(style);
        pango_font_description_set_family(d, family.c_str());
        pango_font_description_set_absolute_size(d, static_cast<double>(style.size) * kPangoScale);
        pango_font_description_set_weight(d, static_cast<PangoWeight>(key.weight));
        if (inter_ && family != mono_family_) {
            const std::string axes = "wght=" + std::to_string(key.weight);
            pango_font_description_set_variations(d, axes.c_str());
        }
        result = d;
        formats_.emplace(key, std::unique_ptr<PangoFontDescription, FontDescriptionDeleter>(d));
    }
    formats_busy_ = false;
    return result;
}

// ---- create_text_layout ----

Result<TextLayout, TextError> create_text_layout(TextFactory& factory, std::string_view text,
                                                 const ui::TextStyle& style, float max_width,
                                                 float max_height,
                                                 const std::optional<TextLayoutFlags>& flags) {
    TextError error;
    const PangoFontDescription* format = factory.format_for(style, error);
    if (format == nullptr) return Err(error);

    const TextLayoutFlags f = flags.value_or(TextLayoutFlags{});
    const float box_w = box_side(max_width), box_h = box_side(max_height);

    PangoLayout* layout = pango_layout_new(factory.context_);
    if (layout == nullptr) return Err(TextError{"pango could not make a layout"});
    pango_layout_set_font_description(layout, format);
    // Shaping costs the whole text however little of it shows. A line cut with an ellipsis shows
    // less than its box's width in characters at the narrowest advance; any other text no more than
    // a screen's width of them.
    const std::size_t shown = f.wrap       ? ui::kMaxWrappedCharacters
                              : f.ellipsis ? ui::visible_characters(style, box_w)
                                           : ui::kMaxLaidOutCharacters;
    const std::string clean = valid_text(ui::first_characters(text, shown));
    pango_layout_set_text(layout, clean.c_str(), static_cast<int>(clean.size()));

    PangoAttrList* attrs = pango_attr_list_new();
    int spacing_units = 0;
    if (std::isfinite(style.letter_spacing)) {
        const double units = std::round(static_cast<double>(style.letter_spacing) * kPangoScale);
        // Beyond a few thousand DIPs a spacing means nothing; keep pango's integers sane.
        spacing_units = static_cast<int>(std::clamp(units, -1.0e8, 1.0e8));
    }
    if (spacing_units != 0) pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(spacing_units));
    if (f.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (style.tabular) pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum=1"));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);

    const float spacing = static_cast<float>(spacing_units / kPangoScale);
    pango_layout_set_alignment(layout, pango_alignment(f.align));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // Pango breaks lines counting the spacing of both ends, as the box does, and drops it after.
    const int width = to_pango_extent(box_w);
    bool pango_aligns = false;
    if ((f.wrap || f.ellipsis) && width >= 0) {
        pango_layout_set_width(layout, width);
        pango_aligns = true;
        if (f.ellipsis) {
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
            if (f.wrap) {
                const int height = to_pango_extent(box_h);
                // Wrapped text is trimmed only where it runs out of the box's height.
                if (height >= 0)
                    pango_layout_set_height(layout, std::max(height, 1));
                else
                    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
            }
        }
    }
    return TextLayout(layout, box_w, box_h, spacing, pango_aligns, f.align, f.valign);
}

}  // namespace kestrune::render
