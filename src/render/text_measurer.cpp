// The text measurer: layouts measured once and remembered.
#include "render/text_measurer.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/numeric.hpp"
#include "render/text_layout.hpp"
#include "ui/text_bounds.hpp"

namespace kestrune::render {
namespace {

// Large enough for any line of the UI, small enough for pango's integer units.
constexpr float kUnbounded = 100000.0f;

// What a style is laid out ahead with: letters, figures and the signs the list's texts use (the
// minus and infinity of absent readings, the flat and sharp of key names, dashes, quotes and the
// ellipsis), so that a face the text face lacks is found and loaded ahead too.
constexpr std::string_view kAheadSample =
    "Ag Qy 0123456789 .,:;%/()[]+- \u2212\u221E \u266D\u266F \u2013\u2014 \u201C\u201D\u2019 \u2026 \u00B7";

// Adds `style` to `styles` unless one there shares its fonts. A size no font takes is left out: it
// never loads any, and would otherwise be added at every text.
void add_style(std::vector<ui::TextStyle>& styles, const ui::TextStyle& style) {
    if (!(style.size > 0.0f) || !std::isfinite(style.size)) return;
    const TextFormatKey key = text_format_key(style);
    for (const ui::TextStyle& s : styles)
        if (text_format_key(s) == key) return;
    styles.push_back(style);
}

}  // namespace

// The thread that lays styles out ahead, and the slot through which it takes the measurer's place.
// From `lay_out_ahead` on, the factory in use lives in `in_use`: the measurer's own, then the one
// made ahead. The measurer's thread takes it out while it lays a text out and puts it back after;
// the other thread swaps its factory in only while it is there (never waiting for it), under
// `lock`, and only once `pending` is empty: a style the measurer's own factory laid out first is
// laid out in the one made ahead too. The measurer's thread takes `lock` only to note such a style,
// and the other holds it for no more than two swaps; the factory replaced goes after it is let go.
struct TextMeasurer::Ahead {
    std::atomic<bool> stop{false};
    std::atomic<bool> swapped{false};  // `in_use` holds the factory made ahead; the other is gone
    std::atomic<bool> making{true};    // the thread holds a factory of its own or is making one
    std::atomic<TextFactory*> in_use{nullptr};  // owned; null while the measurer's thread uses it
    std::mutex lock;
    std::vector<ui::TextStyle> pending;  // styles first laid out by the measurer's own factory meanwhile
    std::thread thread;
    // A measurer that ends meanwhile waits for the style being laid out at most.
    ~Ahead() {
        stop.store(true, std::memory_order_relaxed);
        if (thread.joinable()) thread.join();
        delete in_use.load(std::memory_order_acquire);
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
    // No line shows more: a name of megabytes is neither shaped nor kept whole.
    text = ui::first_characters(text, wrap ? ui::kMaxWrappedCharacters : ui::kMaxLaidOutCharacters);
    const KeyView key{text, measure_style_bits(style), wrap ? std::bit_cast<std::uint32_t>(max_width) : 0u};
    if (auto it = layouts_.find(key); it != layouts_.end()) {
        busy_ = false;
        return it->second;
    }

    TextMetrics answer;
    // The factory is this thread's until it is put back (see Ahead).
    TextFactory* const factory = ahead_ ? ahead_->in_use.exchange(nullptr, std::memory_order_acquire) : text_.get();
    struct PutBack {
        Ahead* ahead;
        TextFactory* factory;
        ~PutBack() {
            if (ahead) ahead->in_use.store(factory, std::memory_order_release);
        }
    } put_back{ahead_.get(), factory};
    if (!factory->has_format(style)) note_new_style(style);
    const std::size_t formats_here = factory->format_count();
    const auto layout =
        wrap ? create_text_layout(*factory, text, style, max_width, kUnbounded,
                                  TextLayoutFlags{.wrap = true, .valign = ui::VerticalAlign::middle})
             : create_text_layout(*factory, text, style, kUnbounded, kUnbounded, std::nullopt);
    if (factory->format_count() > formats_here) ++first_laid_out_here_;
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
    // The styles this thread laid out already come after those asked for: their fonts are loaded
    // here, so only the hand-over waits for them.
    styles.insert(styles.end(), laid_out_here_.begin(), laid_out_here_.end());
    laid_out_here_.clear();
    laid_out_here_.shrink_to_fit();
    auto ahead = std::make_unique<Ahead>();
    auto body = [ahead = ahead.get(), styles = std::move(styles), on_thread = std::move(on_thread)]() mutable {
        struct Done {
            Ahead* ahead;
            ~Done() { ahead->making.store(false, std::memory_order_release); }
        };
        try {
            const Done done{ahead};
            if (on_thread) on_thread();
            auto made = TextFactory::create();
            if (!made.ok()) return;
            std::unique_ptr<TextFactory> factory = std::move(made).value();
            while (!ahead->stop.load(std::memory_order_relaxed)) {
                for (const ui::TextStyle& style : styles) {
                    if (ahead->stop.load(std::memory_order_relaxed)) return;
                    if (factory->has_format(style)) continue;
                    const auto layout =
                        create_text_layout(*factory, kAheadSample, style, kUnbounded, kUnbounded, std::nullopt);
                    if (layout.ok()) (void)layout->metrics();
                }
                styles.clear();
                std::unique_ptr<TextFactory> replaced;
                {
                    const std::lock_guard<std::mutex> hold(ahead->lock);
                    styles.swap(ahead->pending);
                    TextFactory* own = ahead->in_use.load(std::memory_order_acquire);
                    if (styles.empty() && own != nullptr &&
                        ahead->in_use.compare_exchange_strong(own, factory.get(), std::memory_order_acq_rel)) {
                        factory.release();
                        replaced.reset(own);
                        ahead->swapped.store(true, std::memory_order_release);
                    }
                }
                if (replaced) return;  // the measurer's own factory and its fonts are let go here
                // The measurer's thread is laying a text out: again once it is done.
                if (styles.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (...) {
            // Nothing was handed over: the measurer keeps its own factory for every style.
        }
    };
    ahead->in_use.store(text_.release(), std::memory_order_release);
    try {
        ahead->thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        // No thread: every style is laid out here, as without one.
        text_.reset(ahead->in_use.exchange(nullptr));
        return;
    }
    ahead_ = std::move(ahead);
}

bool TextMeasurer::laid_out_ahead() const {
    return ahead_ && ahead_->swapped.load(std::memory_order_acquire);
}

std::size_t TextMeasurer::text_factories() const {
    return ahead_ && !laid_out_ahead() && ahead_->making.load(std::memory_order_acquire) ? 2 : 1;
}

void TextMeasurer::note_new_style(const ui::TextStyle& style) {
    if (!ahead_) {
        add_style(laid_out_here_, style);
        return;
    }
    // Swapped or not, the factory in hand is not swapped meanwhile: when it is the measurer's own,
    // the one made ahead lays this style out too before it takes over.
    if (ahead_->swapped.load(std::memory_order_acquire)) return;
    const std::lock_guard<std::mutex> hold(ahead_->lock);
    add_style(ahead_->pending, style);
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
