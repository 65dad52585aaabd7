// The Loudness section: the figures' texts, the short-term chart, the streaming table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "views/report_sections.hpp"
#include "views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using Path = ui::DrawCommand::Path;

constexpr ui::RectF kSection{0, 0, 308, 0};
constexpr float kLh10 = 12.5f, kLhv = 15;
// kChartTop = 28 + 2 × (12.5 + 1 + 15) + 16 = 101. The short-term strip below it is 28 tall, so
// its bottom is at 129.
constexpr float kChartTop = 28 + 2 * (kLh10 + 1 + kLhv) + 16;

TEST(LoudnessSection, FigureTexts) {
    struct Case {
        const char* why;
        double value;
        std::string want;
    };
    // Correlations print with two decimals and a sign. 0.97 still counts as healthy, while 0.971
    // reads as near mono, since it still rounds to +0.97. 0.3 is healthy, 0 is very wide and −0.2
    // is out of phase. NaN gives only the dash.
    const Case stereo[] = {
        {"healthy", 0.85, "+0.85 healthy"},
        {"out of phase", -0.2, "\u22120.20 out of phase"},
        {"0.97 is still healthy", 0.97, "+0.97 healthy"},
        {"above 0.97 is near mono", 0.971, "+0.97 near mono"},
        {"0.3 is healthy", 0.3, "+0.30 healthy"},
        {"0 is very wide", 0.0, "+0.00 very wide"},
        {"not a number has no reading", std::nan(""), "\u2014"},
    };
    for (const auto& c : stereo) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(stereo_text(c.value), c.want);
    }
    // Against a −14 reference, −14.2 is within half a decibel and shows as ±0. −9 is 5 louder and
    // shows as −5.0 dB, the amount a service turns it down. −18 is 4 quieter and shows as "4.0
    // under". −13.5 is exactly half a decibel loud and already shows −0.5 dB, not ±0.
    const Case spotify[] = {
        {"within half a decibel", -14.2, "\u00B10 dB"},
        {"turned down", -9, "\u22125.0 dB"},
        {"under the reference", -18, "4.0 under"},
        {"exactly half a decibel loud", -13.5, "\u22120.5 dB"},
    };
    for (const auto& c : spotify) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(streaming_text(c.value, -14), c.want);
    }
}

AnalysisResult loud(std::optional<double> loudness, std::vector<float> short_term = {}) {
    // The figures are fixed: a short-term max of −10.04 (shown as −10.0 LUFS) and a sample peak of
    // 0.4 (shown as +0.4 dBFS). Momentary max and stereo correlation stay unset, and
    // FiguresAndMissingOnes expects them as the two dashes. The signal report is always present.
    AnalysisResult r;
    r.loudness = loudness;
    LoudnessProfile p;
    p.shortTerm = std::move(short_term);
    p.shortTermMax = -10.04;
    r.loudnessProfile = p;
    r.signal = SignalReport{};
    r.signal->samplePeak = 0.4;
    return r;
}

TEST(LoudnessSection, StreamingTableByService) {
    struct Case {
        const char* why;
        std::optional<double> loudness;
        std::vector<std::pair<std::string, std::size_t>> values;  // text and palette slot, service order
    };
    const std::string zero = "\u00B10 dB", dash = "\u2014";
    // There are six services in table order. The second reads −1.8 dB at −14.2 and 2.0 under at
    // −18, which fits a −16 reference. The sixth reads −0.8 dB and 3.0 under, which fits −15. The
    // ±0 text uses slot 39, turned down uses 16, under uses 38, and a missing loudness gives
    // dashes in slot 18.
    const Case cases[] = {
        {"-14.2 LUFS",
         -14.2,
         {{zero, 39}, {"\u22121.8 dB", 16}, {zero, 39}, {zero, 39}, {zero, 39}, {"\u22120.8 dB", 16}}},
        {"-18 LUFS",
         -18.0,
         {{"4.0 under", 38},
          {"2.0 under", 38},
          {"4.0 under", 38},
          {"4.0 under", 38},
          {"4.0 under", 38},
          {"3.0 under", 38}}},
        {"no loudness",
         std::nullopt,
         {{dash, 18}, {dash, 18}, {dash, 18}, {dash, 18}, {dash, 18}, {dash, 18}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        const AnalysisResult r = loud(c.loudness);
        draw_loudness_section(f.ui, kSection, &r);
        std::vector<std::pair<std::string, std::size_t>> got;
        for (const auto* t : f.texts()) {
            // Only end-aligned texts in one of the four value slots are collected. This skips the
            // start-aligned service names and keeps the values in drawing order.
            if (t->align != ui::TextAlign::end) continue;
            for (std::size_t s : {16u, 18u, 38u, 39u})
                if (t->colour == f.slot(s)) got.emplace_back(t->text, s);
        }
        EXPECT_EQ(got, c.values);
        // Deezer, the sixth, sits in the right column of the third row.
        const auto* deezer = f.text("Deezer");
        ASSERT_TRUE(deezer);
        // The table has two columns of (308 − 8) / 2 = 150 with an 8 gap. Deezer's box starts at x
        // 158 and y = 101 + 36 + 12.5 + 4 + 2 × 14.5 = 182.5.
        const float cw = (kSection.w - 8) / 2;
        testing::expect_rect(testing::box_of(*deezer),
                             {cw + 8, kChartTop + 36 + kLh10 + 4 + 2 * (kLh10 + 2), cw, kLh10});
    }
}

TEST(LoudnessSection, ChartNeedsFourValuesAndStaysInItsStrip) {
    struct Case {
        const char* why;
        std::vector<float> series;
        std::optional<double> loudness;
        std::size_t paths;  // area, curve, dashed line
        float want_first_y;
    };
    const float bottom = kChartTop + 28;
    // The strip maps 0..−40 dB onto its 28 DIP and clamps at both ends. −10 lies 28 × 10 / 40 = 7
    // down, −45 clamps to the bottom and +2 clamps to the top. Fewer than four values leave only
    // the empty strip, with no tooltip. Without a loudness the dashed reference line is dropped.
    const Case cases[] = {
        {"three values: the empty strip only", {-10, -10, -10}, -14.0, 0, 0},
        {"four values: area, curve and the dashed line", {-10, -10, -10, -10}, -14.0, 3, kChartTop + 7},
        {"all at -45 runs along the bottom", {-45, -45, -45, -45}, -14.0, 3, bottom},
        {"above 0 runs along the top", {2, 2, 2, 2}, -14.0, 3, kChartTop},
        {"no loudness, no dashed line", {-10, -10, -10, -10}, std::nullopt, 2, kChartTop + 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        const AnalysisResult r = loud(c.loudness, c.series);
        draw_loudness_section(f.ui, kSection, &r);
        const auto paths = f.all<Path>();
        ASSERT_EQ(paths.size(), c.paths);
        EXPECT_EQ(f.region_with("Short-term loudness") != nullptr, c.paths > 0);
        if (c.paths == 0) continue;
        // paths[1] is the curve. It starts at the first value's y and ends at the strip's right
        // edge (x 308 here), stroked 1.25 wide and unfilled. The area in paths[0] holds the series
        // plus three more segments, closing along the bottom.
        const auto& start = std::get<ui::PathSegment::MoveTo>(paths[1]->segments[0].value);
        EXPECT_FLOAT_EQ(start.y, c.want_first_y);
        const auto& last = std::get<ui::PathSegment::LineTo>(paths[1]->segments.back().value);
        EXPECT_FLOAT_EQ(last.x, kSection.w);
        EXPECT_EQ(paths[1]->stroke.width, 1.25f);
        EXPECT_FALSE(paths[1]->fill);
        EXPECT_EQ(paths[0]->segments.size(), c.series.size() + 3) << "the area closes along the bottom";
        if (c.paths == 3) {
            EXPECT_EQ(paths[2]->stroke.kind, ui::StrokeKind::dashed);
            const auto& dash = std::get<ui::PathSegment::MoveTo>(paths[2]->segments[0].value);
            // The dashed line stands at the integrated loudness, −14: 28 × 14 / 40 = 9.8 below
            // kChartTop.
            EXPECT_FLOAT_EQ(dash.y, kChartTop + 28 * 14 / 40.0f);
        }
    }
}

TEST(LoudnessSection, FiguresAndMissingOnes) {
    Frame f;
    const AnalysisResult r = loud(-14.0);
    draw_loudness_section(f.ui, kSection, &r);
    EXPECT_TRUE(f.has_text("\u221210.0 LUFS")) << "short-term max";
    EXPECT_TRUE(f.has_text("+0.4 dBFS")) << "sample peak with its sign";
    EXPECT_EQ(f.text("Momentary max")->colour, f.slot(38));
    // Momentary max and the stereo correlation are missing.
    std::size_t dashes = 0;
    // Only dashes in slot 16 are counted, so dashes drawn in another slot are left out.
    for (const auto* t : f.texts())
        if (t->text == "\u2014" && t->colour == f.slot(16)) ++dashes;
    EXPECT_EQ(dashes, 2u);
    EXPECT_TRUE(f.region_with("The loudest 400 ms"));
}

TEST(LoudnessSection, WithoutReadingsPulsesStripAndCaption) {
    Frame f;
    // With no result, the only text is the "On streaming" caption and there are no hit regions.
    draw_loudness_section(f.ui, kSection, nullptr);
    EXPECT_EQ(f.text_strings(), std::vector<std::string>{"On streaming"});
    const auto rects = f.all<ui::DrawCommand::Rect>();
    ASSERT_EQ(rects.size(), 3u);  // figures pulse, empty strip, table pulse
    // Of the three rects, the middle one is the empty strip. It spans the section width at
    // kChartTop, is 28 tall and is filled with slot 16 at 0.03 alpha.
    testing::expect_rect(testing::box_of(*rects[1]), {0, kChartTop, kSection.w, 28});
    EXPECT_EQ(rects[1]->fill, testing::alpha_of(f.slot(16), 0.03f));
    EXPECT_TRUE(f.ui.hit_regions.empty());
}

}  // namespace
}  // namespace kestrune::views
