// The text styles of the file list's rows and of the page they open with.
#include "views/list_text_styles.hpp"

namespace kestrune::views {
namespace {

ui::TextStyle text(float size, std::uint8_t weight, bool tabular = false, float spacing = 0) {
    return ui::TextStyle{
        .size = size, .letter_spacing = spacing, .weight = weight, .family = ui::FontFamily::text, .tabular = tabular};
}

}  // namespace

std::vector<ui::TextStyle> list_text_styles() {
    return {
        // The sidebar's rows: name, state and Camelot code.
        text(13, 1),
        text(10, 0, true),
        text(11, 3, true),
        // The one-file page of the current row: its header, readings, confidence lines, loudness,
        // delivery checks, waveform and player.
        text(22, 2, false, -0.3f),
        text(12, 0, true),
        text(28, 2, true),
        text(0.14f * 92.0f, 3, true),  // the Camelot wheel's codes, on its 92 DIP side
        text(10, 2, false, 1),
        text(10, 2),
        text(10.5f, 1),
        text(12, 1),
        text(12, 2, true),
        // The table's rows, when the list is shown whole: cells, figures, delivery, count, titles.
        text(13, 0),
        text(13, 0, true),
        text(12, 0),
        text(11, 2, true),
        text(11, 1),
    };
}

}  // namespace kestrune::views
