// The text measurer: layouts measured once and remembered.
#include "render/text_measurer.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/numeric.hpp"
#include "render/text_layout.hpp"

namespace kestrune::render {
namespace {

// Large enough for any line of the UI, small enough for pango's integer units.
constexpr float kUnbounded = 100000.0f;

}  // namespace

std::uint64_t measure_style_bits(const ui::TextStyle& style) {
    const std::uint64_t size = saturating_u64(static_cast<double>(style.size * 100.0f));
    const std::uint64_t spacing =
        saturating_u64(static_cast<double>(style.letter_spacing * 10.0f + 64.0f)) & 0x7F;
    return (size << 24) + (static_cast<std::uint64_t>(font_weight(style)) << 12) +
           (static_cast<std::uint64_t>(style.family) << 8) +
           (static_cast<std::uint64_t>(style.tabular) << 7) + spacing;
}

std::size_t TextMeasurer::KeyHash::operator()(const KeyView& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.text);
    h ^= std::hash<std::uint64_t>{}(k.style_bits) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint32_t>{}(k.wrap_width) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

TextMeasurer::TextMeasurer(std::unique_ptr<TextFactory> factory) : text_(std::move(factory)) {}
TextMeasurer::~TextMeasurer() = default;
TextMeasurer::TextMeasurer(TextMeasurer&&) noexcept = default;
TextMeasurer& TextMeasurer::operator=(TextMeasurer&&) noexcept = default;

TextMetrics TextMeasurer::measure_text_layout(std::string_view text, const ui::TextStyle& style, bool wrap,
                                              float max_width) {
    if (busy_) {
        std::fputs("text measurer used re-entrantly\n", stderr);
        std::abort();
    }
    busy_ = true;
    const KeyView key{text, measure_style_bits(style), wrap ? std::bit_cast<std::uint32_t>(max_width) : 0u};
    if (auto it = layouts_.find(key); it != layouts_.end()) {
        busy_ = false;
        return it->second;
    }

    TextMetrics answer;
    const auto layout =
        wrap ? create_text_layout(*text_, text, style, max_width, kUnbounded,
                                  TextLayoutFlags{.wrap = true, .valign = ui::VerticalAlign::middle})
             : create_text_layout(*text_, text, style, kUnbounded, kUnbounded, std::nullopt);
    if (layout.ok()) {
        const LayoutMetrics m = layout->metrics();
        answer.width = wrap ? m.width : std::max(m.width, m.width_including_trailing_whitespace);
        answer.height = m.height;
        answer.baseline = m.baseline;
        answer.line_count = m.line_count;
    }
    if (layouts_.size() > kMaxMeasuredTexts) layouts_.clear();
    layouts_.insert_or_assign(MeasureKey{std::string(text), key.style_bits, key.wrap_width}, answer);
    busy_ = false;
    return answer;
}

float TextMeasurer::text_width(std::string_view text, const ui::TextStyle& style) {
    return measure_text_layout(text, style, false, 0.0f).width;
}

float TextMeasurer::line_height(const ui::TextStyle& style) {
    return measure_text_layout("Ag", style, false, 0.0f).height;
}

Result<TextMeasurer, TextError> create_text_measurer() {
    auto factory = TextFactory::create();
    if (!factory.ok()) return Err(factory.error());
    return TextMeasurer(std::move(factory).value());
}

}  // namespace kestrune::render
