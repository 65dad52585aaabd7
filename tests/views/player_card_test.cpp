/*
 * These tests draw the player card into the Frame fixture and check its texts, hit regions, icons,
 * layers and wake time, along with the helpers behind it: player_card_height, loudness_gain_text,
 * output_device_name and seconds_to_next_playing_change. A ShownRow pairs a library row with the
 * reading its page shows. view_of turns it into a PlayerCardView whose height comes from
 * player_card_height and whose reading points into that ShownRow, so the ShownRow must outlive
 * every use of the view. card_layers splits a draw list into kept layers and loose commands, to
 * check that a playhead step touches only the loose commands.
 */
#include "views/player_card.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ui/icons.hpp"
#include "views/views_fixture.hpp"
#include "views/waveform_strips.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using ui::DrawCommand;
using ui::WidgetId;
using ui::WidgetKind;

// Every hit region except the link button must carry this id as its row.
constexpr std::uint64_t kFile = 21;

AnalysisResult reading(bool key, bool first_beat) {
    // The reading is 180 s long with key {9, minor}, shown as "Am" and "A minor", at 120 BPM. The
    // first beat at 0.25 s is only set on request, as is the key. The waveform has 50 bars, flat
    // peaks of 0.5 and RMS of 0.2.
    AnalysisResult r;
    r.duration = 180;
    if (key) {
        r.key = KeyReading{};
        r.key->key = {9, KeyMode::minor};
    }
    r.tempo = TempoReading{};
    r.tempo->bpm = 120;
    if (first_beat) r.tempo->firstBeat = 0.25;
    r.waveform.peaks.assign(50, 0.5f);
    r.waveform.rms.assign(50, 0.2f);
    return r;
}

// A row and the whole reading its page shows (the row itself keeps less).
struct ShownRow {
    // The reading is kept beside the row, because the card takes it through a separate pointer
    // rather than from the row's state.
    LibraryFile row;
    std::optional<AnalysisResult> reading;
};

ShownRow row_in(FileState state) {
    LibraryFile row;
    row.id = kFile;
    row.path = "/music/set/track.flac";
    row.state = std::move(state);
    // row_in never attaches a reading, even for a state that has one. Only analysed() does.
    return {std::move(row), std::nullopt};
}
ShownRow analysed(const AnalysisResult& r) {
    ShownRow shown = row_in(FileState::analysed(r));
    shown.reading = r;
    return shown;
}

PlayerCardView view_of(const ShownRow& shown) {
    // The view points into `shown`, so a temporary ShownRow would leave the view dangling. The
    // card's height is computed from the same row and reading that it draws.
    const AnalysisResult* reading = shown.reading ? &*shown.reading : nullptr;
    return PlayerCardView{.rect = {0, 0, 640, player_card_height(shown.row, reading)},
                          .file = shown.row,
                          .reading = reading,
                          .device_name = "System output"};
}

// Whether the list holds the icon's first path as draw_icon records it in `rect`.
bool has_icon(const Frame& f, const ui::RectF& rect, ui::Icon icon, float size, bool filled) {
    // The icon is drawn into a fresh list in slot 36, and the card must contain a command equal to
    // that list's first one. The rect, size, fill and colour therefore all have to match exactly.
    ui::DrawList probe;
    ui::draw_icon(probe, rect, icon, size, f.slot(36), filled);
    for (const auto& c : f.ui.draw_list)
        if (c == probe.front()) return true;
    return false;
}

TEST(PlayerCard, ChipsFollowTheReading) {
    struct Case {
        const char* name;
        ShownRow row;
        std::vector<std::string> chips;  // labels, left to right
        bool chips_clickable;
    };
    // Queued files show all three chips with generic labels and no regions. Analysed files take
    // the key's short name for the hear chip, and a chip is dropped when its reading is missing.
    const Case cases[] = {
        {"queued: all three, disabled",
         row_in(FileState::queued()),
         {"Click on beats", "Hear key", "Match loudness"},
         false},
        {"analysed with key and first beat",
         analysed(reading(true, true)),
         {"Click on beats", "Hear Am", "Match loudness"},
         true},
        {"no first beat: no click chip", analysed(reading(true, false)), {"Hear Am", "Match loudness"}, true},
        {"no key: no hear chip", analysed(reading(false, true)), {"Click on beats", "Match loudness"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f;
        draw_player_card(f.ui, view_of(c.row));
        std::vector<std::string> labels;
        for (const auto* t : f.texts())
            if (t->style.size == 12 && !t->style.tabular && t->text != "System output")
                labels.push_back(t->text);
        EXPECT_EQ(labels, c.chips);
        // The match-loudness region stands for all the chips being clickable.
        const bool chip_regions = f.has_region(WidgetKind::ToggleMatchLoudness);
        EXPECT_EQ(chip_regions, c.chips_clickable);
        EXPECT_EQ(f.has_region(WidgetKind::RowPlay), c.chips_clickable) << "play needs a reading";
        EXPECT_TRUE(f.has_region(WidgetKind::PlayThroughMenu)) << "the device control is always active";
        if (!c.chips_clickable) {
            // Each disabled chip sits in a scale layer and a 45 % opacity layer.
            int faded = 0;
            // Each disabled chip adds one 45 % opacity layer, so a queued card has exactly three.
            for (const auto* l : f.all<DrawCommand::PushLayer>()) faded += l->opacity == 0.45f;
            EXPECT_EQ(faded, 3) << "one per chip";
        }
    }
}

TEST(PlayerCard, ChipTooltipsNameTheKeyAndTheTarget) {
    Frame f;
    draw_player_card(f.ui, view_of(analysed(reading(true, true))));
    ASSERT_NE(f.region_with("Plays a A minor chord at this track\u2019s tuning."), nullptr);
    ASSERT_NE(f.region_with("Plays every file at the same loudness (\u221216.0 LUFS)"), nullptr);
    ASSERT_NE(f.region_with("Play through: System output"), nullptr);
    const auto* play = f.region_with("Play (Space)");
    ASSERT_NE(play, nullptr);
    // The play region is a 40 × 40 square, 16 from the left, centred 40 down the card (16 + 24).
    testing::expect_rect(play->rect, {16, 16 + 24 - 20, 40, 40});
}

TEST(PlayerCard, GainTextOnlyWhileMatchingTheCurrentFile) {
    const std::string minus = "\xE2\x88\x92", plus_minus = "\xC2\xB1";
    struct Case {
        double gain;
        std::string want;
    };
    // Gains are shown with one decimal and a sign. ±0.05 rounds away from zero to ±0.1. 0.04, and
    // NaN too, give ±0.0.
    const Case cases[] = {
        {0.05, "+0.1 dB"}, {-0.05, minus + "0.1 dB"}, {0.04, plus_minus + "0.0 dB"},
        {3.24, "+3.2 dB"}, {-1.5, minus + "1.5 dB"},  {std::nan(""), plus_minus + "0.0 dB"}};
    for (const auto& c : cases) EXPECT_EQ(loudness_gain_text(c.gain), c.want) << c.gain;

    struct Show {
        bool match, current;
        bool shown;
    };
    // The gain text appears only when matching is on and the card shows the current file. It is
    // absent if either is off.
    for (const Show s : {Show{true, true, true}, Show{false, true, false}, Show{true, false, false}}) {
        Frame f;
        const ShownRow row = analysed(reading(true, true));
        PlayerCardView v = view_of(row);
        v.match_loudness = s.match;
        v.current = s.current;
        v.gain_db = 3.24;
        draw_player_card(f.ui, v);
        EXPECT_EQ(f.has_text("+3.2 dB"), s.shown) << s.match << s.current;
    }
}

TEST(PlayerCard, OutputDeviceNameFallsBackToTheSystemOutput) {
    const std::vector<OutputDevice> devices = {{"hw:0", "Speakers"}, {"hw:1", "Headphones"}};
    // The chosen id is looked up among the devices. "System output" stands in when nothing is
    // chosen, when the id is no longer listed, or when the list is empty.
    EXPECT_EQ(output_device_name(devices, std::string("hw:1")), "Headphones");
    EXPECT_EQ(output_device_name(devices, std::string("gone")), "System output") << "chosen, since unplugged";
    EXPECT_EQ(output_device_name(devices, std::nullopt), "System output");
    EXPECT_EQ(output_device_name({}, std::string("hw:0")), "System output");
}

TEST(PlayerCard, PauseIconAndElapsedTimeOnlyForTheCurrentPlayingFile) {
    struct Case {
        const char* name;
        bool current, playing;
        const char* tooltip;
        ui::Icon icon;
        const char* elapsed;
        std::size_t elapsed_slot;
    };
    // Position 75.5 s rounds to 76 s, shown as "1:16" in slot 16 for the current file. Another
    // file shows "0:00" in slot 17. The length always shows as "3:00". Only the current, playing
    // file gets the pause icon and its tooltip.
    const Case cases[] = {
        {"current and playing", true, true, "Pause (Space)", ui::Icon::pause, "1:16", 16},
        {"current, paused", true, false, "Play (Space)", ui::Icon::play, "1:16", 16},
        {"another file plays", false, false, "Play (Space)", ui::Icon::play, "0:00", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f;
        const ShownRow row = analysed(reading(true, true));
        PlayerCardView v = view_of(row);
        v.current = c.current;
        v.playing = c.playing;
        v.position_s = 75.5;
        draw_player_card(f.ui, v);
        EXPECT_NE(f.region_with(c.tooltip), nullptr);
        const ui::RectF square{16, 20, 40, 40};
        // The play icon's box sits 1 DIP to the right of the square (x 17), while the pause icon
        // uses the square itself.
        const ui::RectF icon_box = c.icon == ui::Icon::play ? ui::RectF{17, 20, 40, 40} : square;
        EXPECT_TRUE(has_icon(f, icon_box, c.icon, 17, true));
        const auto* elapsed = f.text(c.elapsed);
        ASSERT_NE(elapsed, nullptr);
        EXPECT_EQ(elapsed->colour, f.slot(c.elapsed_slot));
        EXPECT_EQ(elapsed->align, ui::TextAlign::end);
        EXPECT_TRUE(f.has_text("3:00"));
        // While it plays the card asks for a frame when its picture next changes, not at once.
        EXPECT_FALSE(f.ui.needs_frame);
        // A wake time is set only while playing. It equals now plus seconds_to_next_playing_change
        // for the waveform's width, the 180 s length and the position.
        ASSERT_EQ(f.ui.wake_at.has_value(), c.playing);
        if (c.playing) {
            EXPECT_DOUBLE_EQ(*f.ui.wake_at,
                             f.ui.now + seconds_to_next_playing_change(waveform_rect(v.rect).w, 180, 75.5));
        }
    }
}

// The next frame while a file plays: when the playhead reaches its next half DIP or the elapsed
// time (rounded to whole seconds) its next value, whichever comes first; never sooner than a step
// of the playhead takes (at most a tenth of a second), never later than a quarter of a second;
// 2 ms past the change.
TEST(PlayerCard, APlayingCardIsDrawnAgainWhenItsPictureChanges) {
    struct Case {
        const char* name;
        float width;
        double duration, position, expected;
    };
    // At width 250 and length 100 the playhead moves 2.5 DIP/s, so half a DIP takes 0.2 s. From
    // 10.03 s (25.075 DIP) the next half DIP, 25.5, comes at 10.2 s, 0.17 later and before the
    // elapsed time's change at 10.5 s. From 10.15 s it would come 0.05 later, but the floor of
    // min(0.2, 0.1) = 0.1 applies. At width 1000 a step is 0.05 s, which is itself the floor. With
    // no waveform, or no length, only the elapsed time and the 0.25 cap remain.
    const Case cases[] = {
        {"the playhead's next half DIP (every 0.2 s)", 250, 100, 10.03, 0.17 + 0.002},
        {"a tenth later at the soonest (the position moves in the device's periods)", 250, 100, 10.15, 0.1 + 0.002},
        {"a step later at the soonest (every 0.05 s)", 1000, 100, 10.049, 0.05 + 0.002},
        {"the elapsed time's next second first", 500, 10000, 10.35, 0.15 + 0.002},
        {"but not sooner than a tenth", 500, 10000, 10.45, 0.1 + 0.002},
        {"an hour's track: at most a quarter second", 500, 3600, 10.5, 0.25 + 0.002},
        {"no waveform: the elapsed time", 0, 100, 3.7, 0.25 + 0.002},
        {"no waveform, the second just before", 0, 100, 3.4, 0.1 + 0.002},
        {"no length", 500, 0, 1.2, 0.25 + 0.002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(seconds_to_next_playing_change(c.width, c.duration, c.position), c.expected, 1e-9);
    }
    // A NaN position must still yield a wake no later than the 0.25 cap plus its 2 ms.
    EXPECT_LE(seconds_to_next_playing_change(500, 100, std::numeric_limits<double>::quiet_NaN()), 0.252);
}

// The card's kept layers (each a list of commands) and the commands outside them.
struct CardLayers {
    // Each kept entry holds the commands inside one top-level kept layer. The push and its
    // matching pop are not stored.
    std::vector<ui::DrawList> kept;
    ui::DrawList loose;
};
CardLayers card_layers(const ui::DrawList& list) {
    CardLayers out;
    // A top-level PushLayer with `keep` opens a new kept list. Nested pushes and their pops stay
    // inside that list and adjust `depth`. Only the pop that brings `depth` back to 0 is dropped.
    // Everything at depth 0 goes to `loose`.
    int depth = 0;
    for (const DrawCommand& c : list) {
        const auto* push = std::get_if<DrawCommand::PushLayer>(&c.value);
        if (depth == 0 && push != nullptr && push->keep) {
            out.kept.emplace_back();
            depth = 1;
            continue;
        }
        if (depth == 0) {
            out.loose.push_back(c);
            continue;
        }
        if (push != nullptr) ++depth;
        if (std::holds_alternative<DrawCommand::PopLayer>(c.value) && --depth == 0) continue;
        out.kept.back().push_back(c);
    }
    return out;
}

// While a file plays, the playhead steps a device pixel every few frames: it is drawn outside the
// card's kept layers, so that a step leaves their images as they are. The first (the card, its
// bars) changes only when the playhead passes a bar, the second (the time column, the strips, the
// chips) only when the elapsed time does. (Bar i is played from x 74 + 3.5 i; the playhead is at
// 72 + 488 * position / 180.)
TEST(PlayerCard, APlayheadStepLeavesTheCardsKeptLayersAsTheyWere) {
    struct Case {
        const char* name;
        double from_s, to_s;
        bool bars_change, time_changes;
    };
    // The playhead is at 72 + 488 × t / 180. From 75.5 s (276.7) to 75.6 s (277.0) it stays
    // between bar 57 (273.5) and bar 58 (277). By 75.8 s (277.5) it has passed bar 58. From 76.4 s
    // to 76.6 s the rounded elapsed time goes from 1:16 to 1:17.
    const Case cases[] = {
        {"a step between two bars", 75.5, 75.6, false, false},
        {"passing bar 58", 75.6, 75.8, true, false},
        {"the elapsed time's next second", 76.4, 76.6, false, true},
    };
    const ShownRow row = analysed(reading(true, true));
    const auto frame = [&](double position) {
        Frame f;
        PlayerCardView v = view_of(row);
        v.current = true;
        v.playing = true;
        v.position_s = position;
        draw_player_card(f.ui, v);
        return card_layers(f.ui.draw_list);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CardLayers before = frame(c.from_s), now = frame(c.to_s);
        // Both frames must have exactly two kept layers, or the comparisons below would pair the
        // wrong layers.
        ASSERT_EQ(now.kept.size(), 2u);
        ASSERT_EQ(before.kept.size(), 2u);
        EXPECT_EQ(before.kept[0] != now.kept[0], c.bars_change);
        EXPECT_EQ(before.kept[1] != now.kept[1], c.time_changes);
        // Outside them: the playhead's shadow and line, which moved.
        ASSERT_EQ(now.loose.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<DrawCommand::Shadow>(now.loose[0].value));
        EXPECT_TRUE(std::holds_alternative<DrawCommand::Rect>(now.loose[1].value));
        EXPECT_NE(before.loose, now.loose);
    }
}

TEST(PlayerCard, MissingAndFailedFilesOfferTheirWayOut) {
    struct Case {
        const char* name;
        FileState state;
        std::vector<std::uint8_t> kinds;  // regions in order
        std::vector<std::string> must_show;
    };
    const auto k = [](WidgetKind w) { return static_cast<std::uint8_t>(w); };
    // Missing files offer locate and remove, and failed files offer show-in-folder and
    // analyse-again, all in that region order. Only the damaged failure adds the community link
    // and its lead-in text.
    const Case cases[] = {
        {"missing",
         FileState::missing(),
         {k(WidgetKind::LocateFile), k(WidgetKind::RemoveFile)},
         {"Missing", "Locate\u2026", "Remove from List"}},
        {"damaged: with the community hint",
         FileState::failed(FailureKind::damaged),
         {k(WidgetKind::ShowFileInExplorer), k(WidgetKind::AnalyseFileAgain), k(WidgetKind::LinkButton)},
         {"Damaged", "Show in Folder", "Analyse Again", "Plays fine elsewhere? ",
          "Tell us on the Kestrune Discord"}},
        {"protected: no hint",
         FileState::failed(FailureKind::protected_),
         {k(WidgetKind::ShowFileInExplorer), k(WidgetKind::AnalyseFileAgain)},
         {"Show in Folder"}},
        {"no audio track: no hint",
         FileState::failed(FailureKind::noAudioTrack),
         {k(WidgetKind::ShowFileInExplorer), k(WidgetKind::AnalyseFileAgain)},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f;
        const ShownRow row = row_in(c.state);
        draw_player_card(f.ui, view_of(row));
        EXPECT_EQ(f.region_kinds(), c.kinds)
            << "no play button, no chips without a reading of a file that is there";
        for (const auto& s : c.must_show) EXPECT_TRUE(f.has_text(s)) << s;
        for (const auto& r : f.ui.hit_regions)
            if (!r.id.is(WidgetKind::LinkButton)) {
                // Every action region except the link refers to the file's own row.
                EXPECT_EQ(r.id.row, kFile);
            }
    }
    Frame f;
    draw_player_card(f.ui, view_of(row_in(FileState::missing())));
    bool names_folder = false;
    // For a missing file, the explanation names the parent folder of the row's path, /music/set.
    for (const auto* t : f.texts()) names_folder |= t->text.starts_with("It was in /music/set. It may have");
    EXPECT_TRUE(names_folder);
}

TEST(PlayerCard, HeightGrowsWithTheStripsAndTheBlocks) {
    AnalysisResult strips = reading(true, true);
    // Key sections and tempo sections add the strips, and the card grows by 40. Cards for missing
    // or failed files have no reading, and their heights depend on the state: 177 or 193 on top of
    // the same 48.
    strips.key->sections = {{0, 90, {9, KeyMode::minor}}, {90, 180, {0, KeyMode::major}}};
    strips.tempoSections = {{0, 90, 120}, {90, 180, 124}};
    const AnalysisResult plain = reading(true, true);
    EXPECT_EQ(player_card_height(analysed(plain).row, &plain), 48 + 64);
    EXPECT_EQ(player_card_height(analysed(strips).row, &strips), 88 + 64);
    EXPECT_EQ(player_card_height(row_in(FileState::missing()).row, nullptr), 48 + 177);
    EXPECT_EQ(player_card_height(row_in(FileState::failed(FailureKind::empty)).row, nullptr), 48 + 193);
}

}  // namespace
}  // namespace kestrune::views

namespace kestrune::views {
namespace {

// At the least window size with the widest sidebar the card is narrow: the chips give way to the
// output-device control (their icons alone, named by their tooltips) and the two never overlap.
TEST(PlayerCard, NarrowCardChipsNeverOverlapTheDeviceControl) {
    // At 640 the chips keep their labels. At 420 and 300 they drop them, and in every case each
    // chip region ends before the device control begins. The long device name makes that control
    // as wide as this test allows.
    for (const float width : {640.0f, 420.0f, 300.0f}) {
        SCOPED_TRACE(width);
        Frame f;
        const ShownRow row = analysed(reading(true, true));
        PlayerCardView v = view_of(row);
        v.rect.w = width;
        v.device_name = "Built-in Audio Analog Stereo";
        draw_player_card(f.ui, v);
        const ui::HitRegion* device = nullptr;
        float chips_end = 0;
        for (const auto& r : f.ui.hit_regions) {
            if (r.id.is(WidgetKind::PlayThroughMenu)) device = &r;
            if (r.id.is(WidgetKind::ToggleMatchLoudness) || r.id.is(WidgetKind::HearKey) ||
                r.id.is(WidgetKind::ToggleClickOnBeats))
                chips_end = std::max(chips_end, r.rect.x + r.rect.w);
        }
        ASSERT_NE(device, nullptr);
        EXPECT_LE(chips_end, device->rect.x) << "a chip runs under the device control";
        const bool labelled = f.text("Match loudness") != nullptr;
        EXPECT_EQ(labelled, width == 640.0f) << "labels only where they fit";
        if (!labelled) {
            // A bare chip's tooltip starts with its label, "Match loudness.", before the
            // description, so the chip is still named without its text.
            const auto* chip = f.region_with("Match loudness. Plays every file at the same loudness (\u221216.0 LUFS), "
                                             "so you compare the music, not the level. Never pushes peaks over "
                                             "\u22121 dBTP.");
            EXPECT_NE(chip, nullptr) << "the tooltip names the bare chip";
        }
    }
}

}  // namespace
}  // namespace kestrune::views
