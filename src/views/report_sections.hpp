#pragma once
// The bodies of the report's three sections. Each is given the section rect (x, y, w; the height is
// not used) whose top holds the 20-DIP heading, starts its content 28 DIP below y, and takes the
// file's readings or null while the file has none (placeholders breathe then).
#include <array>
#include <string>
#include <string_view>

#include "model/delivery.hpp"
#include "engine/records.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

// Key & tempo: the Camelot wheel (or a grey disc without a key), the key and tempo confidence lines
// beside it, a second possible key, and the three keys a DJ can mix into.
void draw_key_tempo_section(ui::Ui& ui, const ui::RectF& rect, const AnalysisResult* readings);

struct StreamingReference {
    std::string_view service;
    double reference_lufs;
};
// The services whose loudness normalisation the Loudness section shows, in display order.
inline constexpr std::array<StreamingReference, 6> STREAMING_REFERENCES = {{
    {"Spotify", -14},
    {"Apple", -16},
    {"YouTube", -14},
    {"Amazon", -14},
    {"Tidal", -14},
    {"Deezer", -15},
}};

// "+0.85 healthy", "−0.20 out of phase": the stereo correlation as the Loudness section words it.
std::string stereo_text(double correlation);

// What a service's normalisation does to integrated loudness L: "±0 dB" within half a decibel of
// its reference, "−2.3 dB" turned down, "2.0 under" below it.
std::string streaming_text(double loudness, double reference);

// Loudness: four loudness and signal figures, the short-term loudness over the track with the
// integrated loudness dashed, and what six streaming services' normalisation would do.
void draw_loudness_section(ui::Ui& ui, const ui::RectF& rect, const AnalysisResult* readings);

// Delivery: a summary pill beside the heading, one row per check of the target, and a link that
// names the target and opens its settings.
void draw_delivery_section(ui::Ui& ui, const ui::RectF& rect, const DeliverySpec& target,
                           const AnalysisResult* readings);

}  // namespace kestrune::views
