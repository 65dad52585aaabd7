/*
 * Tests for readings_panel, drawn into a test Frame whose recorded texts, rects, lines and hit
 * regions are then inspected. Each test builds a reading from full_reading and may edit it. It
 * wraps the reading in a row with row_with, draws it with draw at a chosen width, and checks what
 * was recorded. The cases cover card wrapping by width, placeholders while a file waits, value and
 * sub-line formatting, true-peak colours and badges, and the tempo factor chips. Tests that span
 * frames call end and then begin with a later time, so animations advance between draws of the
 * same Frame.
 */
#include "views/readings_panel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "views/views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using ui::DrawCommand;
using ui::WidgetId;
using ui::WidgetKind;

// The fixed id every test row carries, so successive frames in one test draw the same file.
constexpr std::uint64_t kFile = 11;
const std::string kMinus = "\xE2\x88\x92";

// The values are chosen so the expected texts follow by arithmetic. 187 s reads 3:07, and the
// range is -13.5 - (-20) = 6.5 LU. PLR is -1.5 - (-14.2) = 12.7 dB, and +12 cents gives 440 *
// 2^(12/1200) ≈ 443.1 Hz.
AnalysisResult full_reading() {
    AnalysisResult r;
    r.duration = 187;
    r.key = KeyReading{};
    r.key->key = {9, KeyMode::minor};
    r.key->confidence = {ConfidenceLevel::high, 7, 9};
    r.tempo = TempoReading{};
    r.tempo->bpm = 120;
    r.loudness = -14.2;
    r.loudnessProfile = LoudnessProfile{};
    r.loudnessProfile->rangeLow = -20;
    r.loudnessProfile->rangeHigh = -13.5;
    r.truePeak = -1.5;
    r.tuningCents = 12;
    return r;
}

// A row and the whole reading its page shows (the row itself keeps less).
struct ShownRow {
    // Only what the row stores itself; the panel is also given the full reading through the
    // pointer below.
    LibraryFile row;
    // Points at a result owned by the caller, which must outlive this struct; null means the file
    // has no reading yet.
    const AnalysisResult* reading = nullptr;
};

// The factor becomes the row's tempo_factor, which scales the shown BPM: 120 at 0.5 reads 60.00.
ShownRow row_with(const AnalysisResult* r, double factor = 1.0) {
    LibraryFile row;
    row.id = kFile;
    row.tempo_factor = factor;
    // Only a non-null reading marks the row analysed; otherwise the row keeps its default state,
    // which these tests use as a waiting file.
    if (r) row.state = FileState::analysed(*r);
    return {std::move(row), r};
}

// The panel always sits at the origin and is 400 tall; only the width varies between tests.
void draw(Frame& f, float width, const ShownRow& shown) {
    readings_panel(f.ui, {0, 0, width, 400}, shown.row, shown.reading);
}

// 660 is the narrowest width that keeps all five cards on one row; at 659 they wrap, and LENGTH
// moves up into the first row after TEMPO. Labels are told apart from other text by their size 10
// and letter spacing 1.
TEST(ReadingsPanel, CardRowsByWidth) {
    struct Case {
        float width;
        int rows;
        std::vector<std::string> labels;  // in drawing order
    };
    const Case cases[] = {
        {660, 1, {"KEY", "TEMPO", "LOUDNESS", "TRUE PEAK", "LENGTH"}},
        {659, 2, {"KEY", "TEMPO", "LENGTH", "LOUDNESS", "TRUE PEAK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        Frame f;
        draw(f, c.width, row_with(nullptr));
        std::vector<std::string> labels;
        std::vector<float> tops;
        for (const auto* t : f.texts())
            if (t->style.size == 10 && t->style.letter_spacing == 1.0f) {
                labels.push_back(t->text);
                tops.push_back(t->y);
            }
        EXPECT_EQ(labels, c.labels);
        // J = 12.5 with the fake measurer: a second row starts J + 64 + 17 lower.
        EXPECT_FLOAT_EQ(tops.back(), c.rows == 1 ? 16 : 16 + 12.5f + 64 + 17);
        EXPECT_EQ(reading_card_rows(c.width), c.rows);
        // One row: 76.5 + 72 = 148.5. Two rows: 2 * 76.5 + 17 + 72 = 242.
        EXPECT_FLOAT_EQ(readings_panel_height(f.measure, c.width),
                        c.rows * (12.5f + 64) + (c.rows - 1) * 17 + 72);
        // Hairlines: one between each two cards of a row, and one across between the rows.
        std::vector<const DrawCommand::Line*> across;
        // Level lines are the hairline across the rows; every other line is a divider between two
        // cards of a row.
        for (const auto* l : f.all<DrawCommand::Line>())
            if (l->y1 == l->y2) across.push_back(l);
        // Five cards on one row need 4 dividers; rows of 3 and 2 need 2 + 1 = 3.
        EXPECT_EQ(f.all<DrawCommand::Line>().size() - across.size(), c.rows == 1 ? 4u : 3u);
        ASSERT_EQ(across.size(), c.rows == 1 ? 0u : 1u);
        if (c.rows == 2) {
            // The cross hairline sits 8 DIP below the first row's bottom, inside the 17-DIP gap
            // between rows.
            EXPECT_EQ(across[0]->y1, 16 + 12.5f + 64 + 8);
            EXPECT_EQ(across[0]->x1, 16);
            EXPECT_EQ(across[0]->x2, c.width - 16);
            EXPECT_EQ(across[0]->width, 0);
        }
    }
}

// A row without a reading has nothing to click, yet asks for more frames because its pulses keep
// animating.
TEST(ReadingsPanel, WaitingFileBreathesWithoutRegions) {
    Frame f;
    draw(f, 700, row_with(nullptr));
    EXPECT_TRUE(f.ui.hit_regions.empty());
    EXPECT_TRUE(f.ui.needs_frame);
    // Two pulses per card and the loudness scale's bar; the card itself has no pulse-sized rect.
    std::size_t pulses = 0;
    for (const auto* r : f.all<DrawCommand::Rect>())
        if (r->radius == 6) ++pulses;
    // 5 cards * 2 pulses + 1 scale bar = 11.
    EXPECT_EQ(pulses, 11u);
    EXPECT_EQ(f.texts().size(), 5u);  // the labels only
}

// Each case checks only that the listed texts are present, not their place or the absence of
// others.
TEST(ReadingsPanel, ValuesAndSubLines) {
    struct Case {
        const char* name;
        void (*edit)(AnalysisResult&);
        double factor;
        std::vector<std::string> want_texts;  // each must be among the recorded texts
    };
    const Case cases[] = {
        {"a full reading",
         [](AnalysisResult&) {},
         1.0,
         {"A minor", "8A", "High", "120.00", "BPM", kMinus + "14.2", "LUFS", "Range 6.5 LU", kMinus + "1.5",
          "dBTP", "PLR 12.7 dB", "3:07", "+12\xC2\xA2 \xC2\xB7 A = 443.1"}},
        {"half time", [](AnalysisResult&) {}, 0.5, {"60.00"}},
        {"double time", [](AnalysisResult&) {}, 2.0, {"240.00"}},
        {"no key, no tempo",
         [](AnalysisResult& r) {
             // With both readings gone, the cards show the placeholder value and the sub-lines
             // that name what is missing.
             r.key.reset();
             r.tempo.reset();
         },
         1.0,
         {"\xE2\x80\x94", "No tonal centre", "No steady pulse"}},
        {"no loudness, no range",
         [](AnalysisResult& r) {
             r.loudness.reset();
             // rangeLow stays set, yet the range and PLR both fall back to their placeholder once
             // one of their inputs is gone.
             r.loudnessProfile->rangeHigh.reset();
         },
         1.0,
         {kMinus + "\xE2\x88\x9E", "Range \xE2\x80\x94", "PLR \xE2\x80\x94"}},
        {"tuning under a cent", [](AnalysisResult& r) { r.tuningCents = 0.4; }, 1.0, {"A = 440 Hz"}},
        {"tuning flat",
         [](AnalysisResult& r) { r.tuningCents = -12.4; },
         1.0,
         {kMinus + "12\xC2\xA2 \xC2\xB7 A = 436.9"}},
        {"just under an hour", [](AnalysisResult& r) { r.duration = 3599.4; }, 1.0, {"59:59"}},
        {"an hour", [](AnalysisResult& r) { r.duration = 3599.5; }, 1.0, {"1:00:00"}},
        {"medium confidence",
         [](AnalysisResult& r) { r.key->confidence.level = ConfidenceLevel::medium; },
         1.0,
         {"Medium"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh reading for every case, so one case's edit never leaks into the next.
        AnalysisResult r = full_reading();
        c.edit(r);
        Frame f;
        draw(f, 700, row_with(&r, c.factor));
        const auto texts = f.text_strings();
        for (const auto& want : c.want_texts)
            EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;
    }
}

// HOT appears from -0.5 up to 0.0 and CLIPS at 0.3, so the badge thresholds lie between -1.0 and
// -0.5 and between 0.0 and 0.3. NaN is drawn like the quiet -1.0 case. The unit keeps slot 16 in
// every case.
TEST(ReadingsPanel, TruePeakLevels) {
    struct Case {
        double peak;
        std::size_t value_slot;
        const char* badge;  // null: none
        std::size_t badge_slot;
        const char* tooltip_start;
    };
    const Case cases[] = {
        {-1.0, 16, nullptr, 0, "Inter-sample peak"},
        {-0.5, 41, "HOT", 40, "Above the"},
        {0.0, 41, "HOT", 40, "Above the"},
        {0.3, 41, "CLIPS", 41, "Clips between samples"},
        {std::numeric_limits<double>::quiet_NaN(), 16, nullptr, 0, "Inter-sample peak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peak);
        AnalysisResult r = full_reading();
        r.truePeak = c.peak;
        Frame f;
        draw(f, 700, row_with(&r));
        const auto* unit = f.text("dBTP");
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->colour, f.slot(16));
        // The value is the Text recorded just before its unit.
        const auto texts = f.texts();
        const auto at = std::find(texts.begin(), texts.end(), unit);
        // This relies on the value being recorded immediately before its unit.
        EXPECT_EQ((*(at - 1))->colour, f.slot(c.value_slot));
        EXPECT_EQ(f.has_text("HOT") || f.has_text("CLIPS"), c.badge != nullptr);
        if (c.badge) {
            EXPECT_EQ(f.text(c.badge)->colour, f.slot(c.badge_slot));
        }
        EXPECT_NE(f.region_with(c.tooltip_start), nullptr);
    }
}

// Factor 0.5 selects the first chip. Each chip's width is its label width plus 16: 36, 26 and 46.
// With 2-DIP gaps before, between and after them, the track is 108 + 8 wide, and the second chip
// starts at 2 + 36 + 2 = 40.
TEST(ReadingsPanel, TempoFactorControl) {
    AnalysisResult r = full_reading();
    Frame f;
    draw(f, 700, row_with(&r, 0.5));
    // The control's region first, then the three chips on top of it.
    std::vector<const ui::HitRegion*> factor;
    for (const auto& region : f.ui.hit_regions)
        if (region.id.is(WidgetKind::SetTempoFactor) ||
            (region.tooltip && region.tooltip->starts_with("Half time, as detected")))
            factor.push_back(&region);
    // The track's region and three chip regions; the track is found by its tooltip because its id
    // is Inert.
    ASSERT_EQ(factor.size(), 4u);
    EXPECT_TRUE(factor[0]->id.is(WidgetKind::Inert));
    const char* tips[] = {"Half time", "As detected", "Double time"};
    for (std::uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(factor[i + 1]->id, WidgetId::with_sub(WidgetKind::SetTempoFactor, i));
        EXPECT_EQ(factor[i + 1]->tooltip, tips[i]);
    }
    // Chips: label widths 20, 10, 30 at 10 DIP plus 16; the track holds them with 2-DIP gaps.
    testing::expect_rect(factor[1]->rect, {factor[0]->rect.x + 2, factor[0]->rect.y + 2, 36, 14});
    testing::expect_rect(factor[2]->rect, {factor[0]->rect.x + 40, factor[0]->rect.y + 2, 26, 14});
    EXPECT_FLOAT_EQ(factor[0]->rect.w, 36 + 26 + 46 + 8);
    // Half is selected: its label on the accent, bold; the highlight sits under it.
    EXPECT_EQ(f.text("Half")->colour, f.slot(36));
    EXPECT_EQ(f.text("Half")->style.weight, 2);
    EXPECT_EQ(f.text("Double")->colour, f.slot(17));  // a choice not taken reads as secondary text
    bool highlight = false;
    for (const auto* rect : f.all<DrawCommand::Rect>())
        if (rect->radius == 7 && rect->x == factor[1]->rect.x && rect->w == 36) highlight = true;
    EXPECT_TRUE(highlight);
}

// After the factor changes, the number counts up over frames instead of jumping. At 10.1 it is
// still between 120 and 240 and more frames are requested; by 10.5 it has arrived.
TEST(ReadingsPanel, SwitchingTheFactorCountsTheNumber) {
    AnalysisResult r = full_reading();
    Frame f;
    draw(f, 700, row_with(&r, 1.0));
    EXPECT_TRUE(f.has_text("120.00"));
    f.end();
    f.begin(10.1);
    draw(f, 700, row_with(&r, 2.0));
    EXPECT_FALSE(f.has_text("240.00"));
    EXPECT_TRUE(f.ui.needs_frame);
    f.end();
    f.begin(10.5);
    draw(f, 700, row_with(&r, 2.0));
    EXPECT_TRUE(f.has_text("240.00"));
}

// A reading that is present on the first frame is shown at full opacity. One that arrives later
// starts fully transparent: at 10.1 its text is not recorded at all, and at 10.2 it is part way
// in.
TEST(ReadingsPanel, ArrivingReadingsFadeIn) {
    AnalysisResult r = full_reading();
    {
        Frame f;  // opened on an analysed file: shown at once
        draw(f, 700, row_with(&r));
        EXPECT_EQ(f.text("3:07")->colour.a, f.slot(16).a);
    }
    Frame f;
    draw(f, 700, row_with(nullptr));
    f.end();
    f.begin(10.1);
    draw(f, 700, row_with(&r));
    EXPECT_FALSE(f.has_text("3:07"));  // the fade starts from nothing this frame
    f.end();
    f.begin(10.2);
    draw(f, 700, row_with(&r));
    const auto* length = f.text("3:07");
    ASSERT_NE(length, nullptr);
    EXPECT_GT(length->colour.a, 0);
    EXPECT_LT(length->colour.a, f.slot(16).a);
    EXPECT_TRUE(f.ui.needs_frame);
    // During the fade the key card shows the arriving key, not the missing-key sub-line.
    EXPECT_EQ(f.text("No tonal centre"), nullptr);
}

}  // namespace
}  // namespace kestrune::views
