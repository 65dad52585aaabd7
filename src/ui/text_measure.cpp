// The bounds of what a text can show, shared by the fitting of views and the layouts themselves.
#include "ui/text_measure.hpp"

#include <cmath>

#include "base/natural_order.hpp"

namespace kestrune::ui {

std::size_t visible_characters(const TextStyle& style, float width) {
    // Letter spacing below zero can bring glyphs closer than the bound: no bound but the fixed one.
    const float advance = style.size * kMinAdvanceEm + std::fmin(style.letter_spacing, 0.0f);
    if (!(advance > 0.0f) || !(width < static_cast<float>(kMaxLaidOutCharacters) * advance))
        return kMaxLaidOutCharacters;
    // One more than fits at the narrowest advance: a text cut there is still too wide, so it is cut
    // with an ellipsis just as the whole text would be.
    return static_cast<std::size_t>(std::fmax(width, 0.0f) / advance) + 2;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) (void)next_code_point(text, at);
    return text.substr(0, at);
}

std::string_view last_characters(std::string_view text, std::size_t count) {
    std::size_t at = text.size();
    for (std::size_t n = 0; n < count && at > 0; ++n) {
        --at;
        // Back over up to three continuation bytes to the byte that leads them.
        for (int k = 0; k < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++k) --at;
    }
    return text.substr(at);
}

}  // namespace kestrune::ui
