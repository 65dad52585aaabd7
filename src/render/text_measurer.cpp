// The text measurer: layouts measured once and remembered.
#include "render/text_measurer.hpp"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "base/numeric.hpp"
#include "render/text_layout.hpp"

namespace kestrune::render {
namespace {

// Large enough for any line of the UI, small enough for pango's integer units.
constexpr float kUnbounded = 100000.0f;

// What a style is laid out ahead with: letters, figures and the signs the list's texts use (the
// minus and infinity of absent readings, the flat and sharp of key names, dashes, quotes and the
// ellipsis), so that a face the text face lacks is found and loaded ahead too.
constexpr std::string_view kAheadSample =
    "Ag Qy 0123456789 .,:;%/()[]+- \u2212\u221E \u266D\u266F \u2013\u2014 \u201C\u201D\u2019 \u2026 \u00B7";

}  // namespace

// The thread that lays styles out ahead and what it hands over. `factory` is the thread's until it
// sets `ready`, and the measurer's from then on.
struct TextMeasurer::Ahead {
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::unique_ptr<TextFactory> factory;
    std::thread thread;
    // A measurer that ends meanwhile waits for the style being laid out at most.
    ~Ahead() {
        stop.store(true, std::memory_order_relaxed);
        if (thread.joinable()) thread.join();
    }
};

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
    TextFactory& factory = factory_for(style);
    const std::size_t formats_here = text_->format_count();
    const auto layout =
        wrap ? create_text_layout(factory, text, style, max_width, kUnbounded,
                                  TextLayoutFlags{.wrap = true, .valign = ui::VerticalAlign::middle})
             : create_text_layout(factory, text, style, kUnbounded, kUnbounded, std::nullopt);
    if (text_->format_count() > formats_here) ++first_laid_out_here_;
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

void TextMeasurer::lay_out_ahead(std::vector<ui::TextStyle> styles, std::function<void()> on_thread) {
    if (ahead_) return;
    ahead_ = std::make_unique<Ahead>();
    Ahead* ahead = ahead_.get();
    auto body = [ahead, styles = std::move(styles), on_thread = std::move(on_thread)] {
        try {
            if (on_thread) on_thread();
            auto made = TextFactory::create();
            if (!made.ok()) return;
            std::unique_ptr<TextFactory> factory = std::move(made).value();
            for (const ui::TextStyle& style : styles) {
                if (ahead->stop.load(std::memory_order_relaxed)) return;
                const auto layout =
                    create_text_layout(*factory, kAheadSample, style, kUnbounded, kUnbounded, std::nullopt);
                if (layout.ok()) (void)layout->metrics();
            }
            ahead->factory = std::move(factory);
            ahead->ready.store(true, std::memory_order_release);
        } catch (...) {
            // Nothing was handed over: every style is laid out by the measurer's own thread.
        }
    };
    try {
        ahead->thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        ahead_.reset();  // no thread: every style is laid out here, as without one
    }
}

bool TextMeasurer::laid_out_ahead() const {
    return ahead_text_ != nullptr || (ahead_ && ahead_->ready.load(std::memory_order_acquire));
}

TextFactory& TextMeasurer::factory_for(const ui::TextStyle& style) {
    if (ahead_text_ == nullptr && ahead_ && ahead_->ready.load(std::memory_order_acquire))
        ahead_text_ = std::move(ahead_->factory);
    if (ahead_text_ != nullptr && ahead_text_->has_format(style)) return *ahead_text_;
    return *text_;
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
