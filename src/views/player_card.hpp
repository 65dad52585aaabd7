#pragma once
// The player card of the one-file page: a round play/pause button, the waveform with its section
// strips (waveform_strips.hpp) and the elapsed and total time on top; under it, by the file's state,
// three toggle chips (click on beats, hear the key, match loudness) with the output-device control,
// the explanation of a missing file with "Locate…" and "Remove from List", or the reason a file
// could not be read with "Show in Folder" and "Analyse Again". It records draw commands, animation
// values and hit regions; every click is the controller's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/records.hpp"
#include "model/library.hpp"
#include "model/player.hpp"
#include "ui/frame_context.hpp"
#include "ui/icons.hpp"

namespace kestrune::views {

// What the card reads of the App: the row, its reading and the player's facts about it.
struct PlayerCardView {
    ui::RectF rect;  // the card; its height comes from player_card_height
    const LibraryFile& file;
    const AnalysisResult* reading = nullptr;  // the row's reading when it is analysed, else null
    bool current = false;                     // the player's current track is this file
    bool playing = false;                     // current, and the player plays (is_playing)
    bool decode_pending = false;              // the player's pending load is for this file
    double position_s = 0;                    // the play head of the current track (play_head_seconds)
    bool chord_playing = false;               // is_chord_playing
    bool click_on_beats = false;
    bool match_loudness = false;
    double gain_db = 0;                 // the player's loudness-match gain
    std::string_view device_name = {};  // output_device_name of the player's list and choice
};

// The height the page gives the card: the top section (48, plus 20 for a key sections strip, plus
// 20 for a tempo sections strip), then 64 for the chips row, 177 for a missing file's block or 193
// for a failed file's block.
float player_card_height(const LibraryFile& file, const AnalysisResult* reading);

// The chosen device's name when it is in the list, else "System output" (the system's default
// device, which the list does not mark).
std::string output_device_name(std::span<const OutputDevice> devices,
                               const std::optional<std::string>& chosen);

// The match-loudness chip's value: "+3.2 dB", "−1.5 dB", "±0.0 dB" (a sign only from 0.05 dB on).
std::string loudness_gain_text(double gain_db);

// The card, every frame the one-file page shows a file. While the file plays it asks for the next
// frame when the picture next changes (seconds_to_next_playing_change), not at every refresh: at 4K
// the playhead of a 3-minute track moves a device pixel about every 60 ms, and drawing it 60 times
// a second cost a tenth of a core.
void draw_player_card(ui::Ui& ui, const PlayerCardView& view);

// The playhead is drawn again once it has moved this many DIPs (a device pixel at 2x).
inline constexpr float kPlayheadStep = 0.5f;
// The longest wait between two frames while a file plays, and the shortest (unless the playhead
// steps sooner).
inline constexpr double kLongestPlayingWait = 0.25;
inline constexpr double kShortestPlayingWait = 0.1;

// Seconds from `position` until the playing card's picture changes: the playhead on a waveform
// `wave_width` DIPs wide for a track of `duration` seconds reaches its next kPlayheadStep, or the
// elapsed time (whole seconds, rounded) its next value; never sooner than one step of the playhead
// takes (at most kShortestPlayingWait), at most kLongestPlayingWait, plus 2 ms.
double seconds_to_next_playing_change(float wave_width, double duration, double position);

// One toggle chip of the card with its left edge at x and top at y, 24 DIP high; returns its width.
// A disabled chip is drawn at 45 % opacity and records no region.
float draw_player_chips(ui::Ui& ui, float x, float y, const ui::WidgetId& id, ui::Icon icon,
                        std::string_view label, std::optional<std::string_view> value, bool on, bool enabled,
                        std::string_view tooltip);

}  // namespace kestrune::views
