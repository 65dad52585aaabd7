#pragma once
// The text measurer: lays texts out with its own TextFactory, made exactly as the renderer's, and
// keeps every answer, so measuring the same label every frame costs one hash lookup. UI thread only,
// but for the styles it is asked to lay out ahead, which a thread of their own prepares.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "ui/text_measure.hpp"

namespace kestrune::render {

// The interface lives with the UI toolkit, which holds it; the renderer provides it.
using ui::TextMeasure;
using ui::TextMetrics;

class TextFactory;
struct TextError;

// A style packed into 64 bits: size in hundredths of a DIP << 24, font weight << 12, family << 8,
// tabular << 7, and the letter spacing in tenths of a DIP plus 64 in the low 7 bits (so spacings
// that round to the same tenth share an answer).
std::uint64_t measure_style_bits(const ui::TextStyle& style);

struct MeasureKey {
    std::string text;
    std::uint64_t style_bits = 0;
    std::uint32_t wrap_width = 0;  // bits of the maximum width when wrapping, else 0
    bool operator==(const MeasureKey&) const = default;
};

// More entries than this empty the answers before the next one is stored.
inline constexpr std::size_t kMaxMeasuredTexts = 40000;

class TextMeasurer final : public TextMeasure {
   public:
    explicit TextMeasurer(std::unique_ptr<TextFactory> factory);
    ~TextMeasurer() override;
    TextMeasurer(TextMeasurer&&) noexcept;
    TextMeasurer& operator=(TextMeasurer&&) noexcept;

    TextMetrics measure_text_layout(std::string_view text, const ui::TextStyle& style, bool wrap,
                                    float max_width) override;
    float text_width(std::string_view text, const ui::TextStyle& style) override;
    float line_height(const ui::TextStyle& style) override;

    std::size_t cached_answers() const { return layouts_.size(); }

    // The first layout of a style loads its fonts and makes their shaping ready: a few milliseconds
    // each, which a frame that shows many new styles at once (the list's first rows) pays in full.
    // This lays `styles` out on a thread of its own, in a text factory of its own made exactly as
    // this one's, after `on_thread` ran there (to lower its priority); the styles this measurer
    // laid out before or meanwhile are laid out there too. Once that factory is ready it takes
    // over every style, and that thread lets this measurer's own factory go, between two texts
    // laid out here: one font map is kept, and a style already met finds its fonts loaded. Nothing
    // waits for it: a text met before it is ready is laid out here, as without it. The answers
    // are the same either way, both factories using the one font configuration. At most once per
    // measurer.
    void lay_out_ahead(std::vector<ui::TextStyle> styles, std::function<void()> on_thread = {});
    // Whether the styles laid out ahead are ready (the factory made there is the one in use).
    bool laid_out_ahead() const;
    // How many styles this measurer's own thread laid out first, loading their fonts itself.
    std::size_t styles_first_laid_out_here() const { return first_laid_out_here_; }
    // The text factories (each a font map and its fonts) this measurer holds: 2 from
    // `lay_out_ahead` until the one made there took over, else 1.
    std::size_t text_factories() const;

   private:
    struct Ahead;
    // A style the factory in use has not laid out yet: the one being made ahead lays it out too.
    void note_new_style(const ui::TextStyle& style);

    struct KeyView {
        std::string_view text;
        std::uint64_t style_bits;
        std::uint32_t wrap_width;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const MeasureKey& k) const {
            return (*this)(KeyView{k.text, k.style_bits, k.wrap_width});
        }
        std::size_t operator()(const KeyView& k) const;
    };
    struct KeyEq {
        using is_transparent = void;
        static KeyView view(const MeasureKey& k) { return {k.text, k.style_bits, k.wrap_width}; }
        static KeyView view(const KeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const KeyView x = view(a), y = view(b);
            return x.text == y.text && x.style_bits == y.style_bits && x.wrap_width == y.wrap_width;
        }
    };

    std::unique_ptr<TextFactory> text_;  // until styles are laid out ahead; then in `ahead_`
    std::unique_ptr<Ahead> ahead_;
    std::vector<ui::TextStyle> laid_out_here_;  // styles `text_` laid out before anything was laid out ahead
    std::unordered_map<MeasureKey, TextMetrics, KeyHash, KeyEq> layouts_;
    std::size_t first_laid_out_here_ = 0;
    bool busy_ = false;
};

// Fails only when the text factory cannot be made.
Result<TextMeasurer, TextError> create_text_measurer();

}  // namespace kestrune::render
