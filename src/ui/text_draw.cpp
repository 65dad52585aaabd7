// Text fitted into the space a view gives it, with an ellipsis where it does not fit.
#include "ui/text_draw.hpp"

#include <cassert>

#include "base/natural_order.hpp"
#include "ui/text_bounds.hpp"
#include "ui/widget_draw.hpp"

namespace kestrune::ui {
namespace {

bool fits(TextMeasure& measurer, std::string_view candidate, const TextStyle& style, float width) {
    return measurer.text_width(candidate, style) <= width;  // a NaN width fits nothing
}

std::string encode(std::span<const char32_t> characters) {
    std::string out;
    out.reserve(characters.size() + kEllipsis.size());
    for (const char32_t c : characters) append_utf8(out, c);
    return out;
}

// The largest k in [0, n] for which fits_k(k) holds, assuming it holds for every smaller k once it
// holds for k; 0 when it holds for none.
template <class Fits>
std::size_t largest_fitting(std::size_t n, Fits&& fits_k) {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (fits_k(mid)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

bool records_nothing(const RectF& box, const Rgba& colour) {
    // Written so that a NaN alpha, width or height also records nothing.
    return !(colour.a > 0.001f) || !(box.w > 0) || !(box.h > 0);
}

void record_text(Ui& ui, const RectF& box, std::string text, const TextStyle& style, const Rgba& colour,
                 bool wrap, TextAlign align, VerticalAlign valign) {
    push_text(ui.draw_list, box, std::move(text), colour, style, align, valign, wrap);
}

}  // namespace

std::vector<char32_t> utf8_to_code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
    return out;
}

std::string_view trim_end_white_space(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_white_space(next_code_point(text, i))) end = i;
    }
    return text.substr(0, end);
}

std::string middle_ellipsis(std::span<const char32_t> characters, std::size_t keep) {
    if (keep >= characters.size()) return encode(characters);
    const std::size_t tail = keep / 2;
    std::string out = encode(characters.first(keep - tail));
    out += kEllipsis;
    for (const char32_t c : characters.last(tail)) append_utf8(out, c);
    return out;
}

std::string fit_text_end(TextMeasure& measurer, std::string_view text, const TextStyle& style, float width) {
    // Only what the width can show is measured: a longer text cannot fit, and its cut lies within.
    const std::string_view head = first_characters(text, visible_characters(style, width));
    // An empty text has nothing to cut; without this, a negative width would turn it into "…".
    if (text.empty() || (head.size() == text.size() && fits(measurer, text, style, width))) return std::string(text);
    const std::vector<char32_t> chars = utf8_to_code_points(head);
    std::string candidate;
    const std::size_t keep = largest_fitting(chars.size(), [&](std::size_t k) {
        candidate = encode(std::span(chars).first(k));
        candidate += kEllipsis;
        return fits(measurer, candidate, style, width);
    });
    std::string line = encode(std::span(chars).first(keep));
    line.resize(trim_end_white_space(line).size());
    line += kEllipsis;
    return line;
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            out += ' ';
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {  // U+0085
            out += ' ';
            ++i;
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {  // U+2028, U+2029
            out += ' ';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void draw_text_line(Ui& ui, const RectF& rect, std::string_view given, const TextStyle& style,
                    const Rgba& colour, TextAlign align) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    if (records_nothing(rect, colour)) return;
    // One character beyond what the width shows keeps the cut (and its ellipsis) where it was.
    const std::string text = one_line(first_characters(given, visible_characters(style, rect.w) + 1));
    std::string line = fit_text_end(*ui.text_measure, text, style, rect.w);
    if (line.empty()) return;
    record_text(ui, rect, std::move(line), style, colour, false, align, VerticalAlign::middle);
}

void draw_text_fit_middle(Ui& ui, const RectF& rect, std::string_view given, const TextStyle& style,
                          const Rgba& colour) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    if (given.empty() || records_nothing(rect, colour)) return;
    TextMeasure& measurer = *ui.text_measure;
    // A line shows fewer than `shown` characters, so a cut keeps fewer than that many from either
    // end: only the ends are looked at, and a text longer than both together cannot fit.
    const std::size_t shown = visible_characters(style, rect.w);
    const bool long_text = first_characters(given, 2 * shown).size() < given.size();
    const std::string text =
        long_text ? one_line(first_characters(given, shown)) + one_line(last_characters(given, shown)) : one_line(given);
    std::string line;
    if (!long_text && fits(measurer, text, style, rect.w)) {
        line = std::string(text);
    } else {
        const std::vector<char32_t> chars = utf8_to_code_points(text);
        // Of the ends alone, every cut but the whole is the cut of the whole text.
        const std::size_t most = long_text ? chars.size() - 1 : chars.size();
        const std::size_t keep = largest_fitting(most, [&](std::size_t k) {
            return fits(measurer, middle_ellipsis(chars, k), style, rect.w);
        });
        line = middle_ellipsis(chars, keep);
    }
    record_text(ui, rect, std::move(line), style, colour, false, TextAlign::start, VerticalAlign::middle);
}

float draw_paragraph(Ui& ui, float x, float y, float width, std::string_view text, const TextStyle& style,
                     const Rgba& colour, TextAlign align) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    text = first_characters(text, kMaxWrappedCharacters);
    const float h = ui.text_measure->measure_text_layout(text, style, true, width).height;
    const RectF box{x, y, width, h + 2};
    if (!text.empty() && !records_nothing(box, colour)) {
        record_text(ui, box, std::string(text), style, colour, true, align, VerticalAlign::top);
    }
    return h;
}

}  // namespace kestrune::ui
