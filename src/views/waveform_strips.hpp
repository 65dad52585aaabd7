#pragma once
// The middle of the player card's top section: the file's waveform as a row of thin rounded bars
// that rise from left to right when first shown, the beat grid as ticks along its edges, the played
// part in the accent colour with a playhead, a time label while the pointer hovers over it, and
// under it the key and tempo section strips. The card records the waveform rect as the file's
// `WaveformScrub` region (hand cursor); a press there starts the controller's scrub drag. Each
// section segment is an `Inert` region that carries the section's text as its tooltip.
//
// The card calls `draw_waveform`, then draws its time column, then calls `draw_section_strips`.
// Both only record draw commands, hit regions and the "wave-rise" animation.
#include <cstddef>
#include <string>

#include "engine/records.hpp"
#include "model/library.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

inline constexpr float kWaveformHeight = 48;
inline constexpr float kBarPitch = 3.5f;  // a 2-DIP bar and its 1.5-DIP gap
// The bars are recorded in runs of this many, each run as two paths: its unplayed bars, then its
// played ones (either possibly without segments).
inline constexpr std::size_t kBarsPerPath = 8;

// The waveform's rect in a card whose corner is (card.x, card.y): left x + 72, top y + 16, width
// max(card width - 32, 0) - 120 (negative on a card too narrow to hold it), height 48.
ui::RectF waveform_rect(const ui::RectF& card);

// The waveform in `area` (from `waveform_rect`) for the row, with the played fraction `progress`
// (0..1; 0 when the file is not the player's current one). `reading` is the row's reading when it
// is analysed, else null. Without a reading or peaks: a flat line, a spinner while the row waits or
// is analysed, and no scrub region.
void draw_waveform(ui::Ui& ui, const ui::RectF& area, float progress, const LibraryFile& row,
                   const AnalysisResult* reading);

// draw_waveform in its three parts, in this order: the spinner or the beat ticks and bars (with the
// scrub region), the playhead (nothing at progress 0 or without peaks), and the time label under a
// hovering pointer. The card draws the playhead outside the kept layers that hold the rest, so
// that a playhead step leaves the card's kept images as they are.
void draw_waveform_bars(ui::Ui& ui, const ui::RectF& area, float progress, const LibraryFile& row,
                        const AnalysisResult* reading);
void draw_playhead(ui::Ui& ui, const ui::RectF& area, float progress, const AnalysisResult* reading);
void draw_waveform_hover(ui::Ui& ui, const ui::RectF& area, const LibraryFile& row, const AnalysisResult* reading);

// The key sections strip (when the key has sections) and the tempo sections strip (when there are
// tempo sections) under the waveform in `area`, 52 and 72 DIP below its top; the tempo strip moves
// up to 52 when there is no key strip. Nothing without a reading.
void draw_section_strips(ui::Ui& ui, const ui::RectF& area, const LibraryFile& row,
                         const AnalysisResult* reading);

// A key section's tooltip: "A minor, 0:00–1:23".
std::string key_section_tooltip(const KeySection& section);

}  // namespace kestrune::views
