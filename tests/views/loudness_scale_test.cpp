// The loudness meter: where the marks stand on the -36..0 scale, their colours, tooltips and the
// placeholder.
#include "views/loudness_scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using Rect = ui::DrawCommand::Rect;
using Path = ui::DrawCommand::Path;

constexpr float kX = 20, kTop = 100, kWidth = 360;
// kTrack is the top of the 6-high track, 13 below kTop. Every expected mark, band and label
// position is measured from it.
constexpr float kTrack = kTop + 13;

AnalysisResult readings(std::optional<double> loudness, double true_peak, std::optional<double> low = {},
                        std::optional<double> high = {}) {
    // The loudness profile is always attached, but either range end may be missing. Loudness
    // itself is optional, while the true peak always has a value.
    AnalysisResult r;
    r.loudness = loudness;
    r.truePeak = true_peak;
    LoudnessProfile p;
    p.rangeLow = low;
    p.rangeHigh = high;
    r.loudnessProfile = p;
    return r;
}

// The Rect commands filled with the given colour.
std::vector<const Rect*> rects_in(const Frame& f, ui::Rgba fill) {
    // The match is on the exact colour. That is how the opaque slot-31 marker, the slot-31 band at
    // 0.32 alpha and the emphasised tick at 0.45 alpha are told apart, since all of them are Rect
    // commands.
    std::vector<const Rect*> out;
    for (const Rect* r : f.all<Rect>())
        if (r->fill == fill) out.push_back(r);
    return out;
}

TEST(LoudnessScale, MarksStandWhereTheirLevelsAre) {
    struct Case {
        const char* why;
        AnalysisResult r;
        std::optional<float> want_marker_x;                // centre of the marker
        std::optional<std::pair<float, float>> want_band;  // left and width
    };
    // The scale maps −36..0 onto the width and clamps at both ends. −14 lands at 22 / 36 × 360 =
    // 220, −40 clamps to 0, and +3 clamps to 360. For the range, −20 lands at 160 and −8 at 280,
    // so the band is 120 wide. The range −10..−9.9 would be 1 wide, but it is widened to 6 from
    // its low end at 260. A range with only one end draws neither a band nor a tooltip.
    const Case cases[] = {
        {"-14 LUFS on the emphasised tick", readings(-14.0, -3), kX + 220, std::nullopt},
        {"below -36 at the left end", readings(-40.0, -3), kX, std::nullopt},
        {"above 0 at the right end", readings(3.0, -3), kX + kWidth, std::nullopt},
        {"no loudness, no marker", readings(std::nullopt, -3), std::nullopt, std::nullopt},
        {"range -20..-8 on 360 DIP", readings(-12.0, -3, -20.0, -8.0), kX + 240, std::pair{kX + 160, 120.0f}},
        {"a narrow range is 6 DIP from its low end", readings(-12.0, -3, -10.0, -9.9), kX + 240,
         std::pair{kX + 260, 6.0f}},
        {"half a range draws no band", readings(-12.0, -3, -10.0, std::nullopt), kX + 240, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        draw_loudness_scale(f.ui, kX, kTop, kWidth, &c.r);
        const auto markers = rects_in(f, f.slot(31));
        const auto* tooltip = f.region_with("Integrated loudness");
        if (c.want_marker_x) {
            ASSERT_EQ(markers.size(), 1u);
            // The marker is 3 wide, centred on its x, and starts 4 above the track, 14 tall. Its
            // tooltip region is larger, 9 × 20, around the same centre. Each marker brings one
            // Shadow command.
            testing::expect_rect(testing::box_of(*markers[0]), {*c.want_marker_x - 1.5f, kTrack - 4, 3, 14});
            ASSERT_TRUE(tooltip);
            testing::expect_rect(tooltip->rect, {*c.want_marker_x - 4.5f, kTrack - 7, 9, 20});
            EXPECT_EQ(f.all<ui::DrawCommand::Shadow>().size(), 1u);
        } else {
            EXPECT_TRUE(markers.empty());
            EXPECT_FALSE(tooltip);
        }
        const auto bands = rects_in(f, testing::alpha_of(f.slot(31), 0.32f));
        const auto* band_tip = f.region_with("Loudness range");
        if (c.want_band) {
            ASSERT_EQ(bands.size(), 1u);
            testing::expect_rect(testing::box_of(*bands[0]),
                                 {c.want_band->first, kTrack, c.want_band->second, 6});
            ASSERT_TRUE(band_tip);
        } else {
            EXPECT_TRUE(bands.empty());
            EXPECT_FALSE(band_tip);
        }
    }
    // The emphasised tick crosses the track exactly where -14 LUFS stands.
    Frame f;
    const AnalysisResult r = readings(-14.0, -3);
    draw_loudness_scale(f.ui, kX, kTop, kWidth, &r);
    const auto ticks = rects_in(f, testing::alpha_of(f.slot(16), 0.45f));
    ASSERT_EQ(ticks.size(), 1u);
    // The emphasised tick is 1 wide, centred on x 220, and starts 3 above the track, 12 tall. It
    // is the only Rect in slot 16 at 0.45 alpha, so the other ticks must use a different colour.
    testing::expect_rect(testing::box_of(*ticks[0]), {kX + 220 - 0.5f, kTrack - 3, 1, 12});
}

TEST(LoudnessScale, TruePeakTriangleColourAndTooltips) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* why;
        double peak;
        bool hot;  // drawn in slot 44, inside the ceiling zone
        const char* tooltip;
    };
    // −0.3 and +0.4 are hot, but exactly −1.0 is drawn in the normal colour, so the hot colour
    // begins only above −1. Infinite or NaN peaks draw no triangle and no tooltip, and `continue`
    // skips the geometry checks for them.
    const Case cases[] = {
        {"just under 0 is hot", -0.3, true, "True peak \u22120.3 dBTP"},
        {"over 0 with a plus", 0.4, true, "True peak +0.4 dBTP"},
        {"exactly -1 is normal", -1.0, false, "True peak \u22121.0 dBTP"},
        {"infinite: no triangle", inf, false, nullptr},
        {"not a number: no triangle", nan, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        const AnalysisResult r = readings(-14.0, c.peak, -20.0, -8.0);
        draw_loudness_scale(f.ui, kX, kTop, kWidth, &r);
        const auto paths = f.all<Path>();
        if (!c.tooltip) {
            EXPECT_TRUE(paths.empty());
            EXPECT_FALSE(f.region_with("True peak"));
            continue;
        }
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(paths[0]->fill, c.hot ? f.slot(44) : testing::alpha_of(f.slot(16), 0.75f));
        // The expected x comes from the same public loudness_scale_fraction that the scale uses,
        // so the test follows the mapping rather than a copy of it.
        const float px = kX + loudness_scale_fraction(c.peak) * kWidth;
        ASSERT_EQ(paths[0]->segments.size(), 4u);
        // The triangle has four segments. The third ends at its tip, 2 above the track at the
        // peak's x, and its tooltip region is 14 × 10, centred on that x and sitting on the
        // track's top.
        EXPECT_EQ(paths[0]->segments[2], ui::PathSegment(ui::PathSegment::LineTo{px, kTrack - 2}));
        const auto* tip = f.region_with("True peak");
        ASSERT_TRUE(tip);
        EXPECT_EQ(*tip->tooltip, c.tooltip);
        testing::expect_rect(tip->rect, {px - 7, kTrack - 10, 14, 10});
    }
    // The three tooltips come in the order band, marker, triangle, with the figures as written.
    Frame f;
    // −14.04 is shown with one decimal as −14.0. The tooltips are listed in drawing order, so this
    // also pins band, marker, triangle as the order of drawing.
    const AnalysisResult r = readings(-14.04, -0.3, -20.0, -8.0);
    draw_loudness_scale(f.ui, kX, kTop, kWidth, &r);
    EXPECT_EQ(f.tooltips(),
              (std::vector<std::string>{"Loudness range: \u221220.0 to \u22128.0 LUFS",
                                        "Integrated loudness \u221214.0 LUFS", "True peak \u22120.3 dBTP"}));
}

TEST(LoudnessScale, TicksCeilingAndTrack) {
    Frame f;
    // With no loudness and no range, the only texts are the nine tick labels. Of those, only "−14"
    // is bold (weight 2), and every label is size 9 and top-aligned.
    const AnalysisResult r = readings(std::nullopt, -6.0);
    draw_loudness_scale(f.ui, kX, kTop, kWidth, &r);
    EXPECT_EQ(f.text_strings(), (std::vector<std::string>{"\u221236", "\u221230", "\u221224", "\u221218",
                                                          "\u221214", "\u22129", "\u22126", "\u22123", "0"}));
    for (const auto* t : f.texts()) {
        SCOPED_TRACE(t->text);
        EXPECT_EQ(t->style.weight, t->text == "\u221214" ? 2 : 0);
        EXPECT_EQ(t->style.size, 9);
        EXPECT_EQ(t->valign, ui::VerticalAlign::top);
    }
    // Each label box is 30 wide and centred on its tick, so "0" spans kX + 345..375 and starts 12
    // below the track's top.
    testing::expect_rect(testing::box_of(*f.text("0")), {kX + kWidth - 15, kTrack + 12, 30, 12});
    // Track, then the same shape in the ceiling colour clipped to the last decibel.
    ASSERT_GE(f.ui.draw_list.size(), 4u);
    const auto& track = std::get<Rect>(f.ui.draw_list[0].value);
    testing::expect_rect(testing::box_of(track), {kX, kTrack, kWidth, 6});
    EXPECT_EQ(track.fill, testing::alpha_of(f.slot(16), 0.07f));
    const auto& clip = std::get<ui::DrawCommand::PushLayer>(f.ui.draw_list[1].value);
    ASSERT_TRUE(clip.clip);
    EXPECT_NEAR(clip.clip->x, kX + kWidth * 35 / 36, 1e-3);
    EXPECT_NEAR(clip.clip->w, kWidth / 36, 1e-3);
    const auto& zone = std::get<Rect>(f.ui.draw_list[2].value);
    testing::expect_rect(testing::box_of(zone), {kX, kTrack, kWidth, 6});
    EXPECT_EQ(zone.fill, testing::alpha_of(f.slot(44), 0.18f));
    EXPECT_EQ(f.ui.draw_list[3].kind(), ui::DrawCommand::Kind::pop_layer);
    EXPECT_TRUE(f.ui.clip_stack.empty());
}

TEST(LoudnessScale, ZeroWidthStacksEverythingAtTheLeft) {
    Frame f;
    const AnalysisResult r = readings(-14.0, -3, -20.0, -8.0);
    // At width 0 the track and the ceiling zone are skipped. The range band keeps its 6-wide
    // minimum starting at kX, and every label box is centred on kX, so its x is kX − 15.
    draw_loudness_scale(f.ui, kX, kTop, 0, &r);
    for (const Rect* rect : f.all<Rect>())
        EXPECT_NE(rect->fill, testing::alpha_of(f.slot(16), 0.07f)) << "no track";
    EXPECT_TRUE(rects_in(f, testing::alpha_of(f.slot(44), 0.18f)).empty()) << "no ceiling zone";
    const auto band = rects_in(f, testing::alpha_of(f.slot(31), 0.32f));
    ASSERT_EQ(band.size(), 1u);
    testing::expect_rect(testing::box_of(*band[0]), {kX, kTrack, 6, 6});
    for (const auto* t : f.texts()) EXPECT_FLOAT_EQ(t->x, kX - 15);
}

TEST(LoudnessScale, WithoutReadingsOnlyAPulse) {
    Frame f;
    draw_loudness_scale(f.ui, kX, kTop, kWidth, nullptr);
    // With no readings, the whole list is one placeholder rect, 16 tall, starting 8 below kTop and
    // spanning the width. It asks for another frame and adds no hit regions.
    ASSERT_EQ(f.ui.draw_list.size(), 1u);
    testing::expect_rect(testing::box_of(std::get<Rect>(f.ui.draw_list[0].value)),
                         {kX, kTop + 8, kWidth, 16});
    EXPECT_TRUE(f.ui.needs_frame);
    EXPECT_TRUE(f.ui.hit_regions.empty());
}

}  // namespace
}  // namespace kestrune::views
