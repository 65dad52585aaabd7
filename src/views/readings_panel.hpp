#pragma once
// The card of the one-file page with the headline readings of one file: five reading cards (Key,
// Tempo, Loudness, True peak, Length) in one row from 660 DIP on, else in two rows, and the loudness
// scale under them. While the readings are absent (queued or analysing) every card breathes a
// placeholder; when they arrive while the panel shows, the values fade in. The Tempo card carries
// the tempo-factor control (Half, 1×, Double) whose clicks the controller carries out.
#include <cstdint>

#include "model/library.hpp"
#include "engine/records.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

enum class ReadingCard : std::uint8_t { Key = 0, Tempo = 1, Loudness = 2, TruePeak = 3, Length = 4 };

// The number of card rows for a panel `width` DIP wide: 1 from 660 DIP on, else 2.
int reading_card_rows(float width);

// The height the page gives the panel: rows x (J + 64) + (rows - 1) x 17 + 72, J being the card
// label's line height.
float readings_panel_height(ui::TextMeasure& measure, float width);

// The panel in `rect` for `row`; `readings` is the row's reading when it is analysed, else null.
void readings_panel(ui::Ui& ui, const ui::RectF& rect, const LibraryFile& row,
                    const AnalysisResult* readings);

}  // namespace kestrune::views
