// The confidence gauge: words, bar fill, caption and tooltip by level and counts; the empty state;
// the bar's animation keyed by the counts.
#include "views/confidence_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using Rect = ui::DrawCommand::Rect;

// Both line heights are 1.25 × the font sizes 12 and 10. kLine stacks the word line, 10 DIP for
// the bar and its gaps, and the caption line, 37.5 in all.
constexpr float kLh12 = 15, kLh10 = 12.5f;  // the fake measurer's line heights
constexpr ui::RectF kLine{10, 50, 200, kLh12 + 10 + kLh10};

// Designated initialisers make each case name the level and both counts.
Confidence conf(ConfidenceLevel level, std::uint32_t agreeing, std::uint32_t total) {
    return Confidence{.level = level, .agreeing = agreeing, .total = total};
}

// With counts, the fill is agreeing / total of the width (5 / 6 × 200 ≈ 166.67), but never less
// than a 4-DIP stub. With no counts it falls back on the level: 1, 0.6 or 0.3 of the width.
TEST(ConfidenceLine, WordsBarCaptionAndTooltip) {
    struct Case {
        const char* why;
        Confidence c;
        float want_fill;
        const char* word;
        // These are the level's colours: high uses 39 and 42, medium 40 and 43, unsure 17 for
        // both.
        std::size_t word_slot, bar_slot;
        const char* caption;
        const char* tooltip;
    };
    const Case cases[] = {
        {"share of agreeing windows", conf(ConfidenceLevel::high, 5, 6), 200 * 5 / 6.0f, "High", 39, 42,
         "5 of 6 agree", "Key confidence: High. 5 of 6 sections agreed."},
        {"nothing agreed still shows a 4-DIP stub", conf(ConfidenceLevel::unsure, 0, 6), 4, "Unsure", 17, 17,
         "0 of 6 agree", "Key confidence: Unsure. 0 of 6 sections agreed."},
        {"no windows, high: full", conf(ConfidenceLevel::high, 0, 0), 200, "High", 39, 42,
         "Too short to cross-check", "Key confidence: High. 0 of 0 sections agreed."},
        {"no windows, medium: 0.6", conf(ConfidenceLevel::medium, 0, 0), 120, "Medium", 40, 43,
         "Too short to cross-check", "Key confidence: Medium. 0 of 0 sections agreed."},
        {"no windows, unsure: 0.3", conf(ConfidenceLevel::unsure, 0, 0), 60, "Unsure", 17, 17,
         "Too short to cross-check", "Key confidence: Unsure. 0 of 0 sections agreed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        f.store.reduce_motion = true;  // the bar at its target at once
        draw_confidence_line(f.ui, kLine, "Key", &c.c, 0);
        const auto* word = f.text(c.word);
        ASSERT_TRUE(word);
        EXPECT_EQ(word->colour, f.slot(c.word_slot));
        EXPECT_EQ(word->style.weight, 2);
        EXPECT_EQ(word->align, ui::TextAlign::end);
        EXPECT_EQ(f.text("Key")->style.weight, 0);
        const auto rects = f.all<Rect>();
        ASSERT_EQ(rects.size(), 2u);
        // The track is the first rect: full width, 4 high, and 3 below the word line at 50 + 15 +
        // 3 = 68. The fill rect follows it.
        testing::expect_rect(testing::box_of(*rects[0]), {10, 50 + kLh12 + 3, 200, 4});
        EXPECT_EQ(rects[0]->fill, f.slot(45));
        EXPECT_NEAR(rects[1]->w, c.want_fill, 1e-3);
        EXPECT_EQ(rects[1]->fill, f.slot(c.bar_slot));
        const auto* caption = f.text(c.caption);
        ASSERT_TRUE(caption);
        EXPECT_EQ(caption->colour, f.slot(18));
        // The caption sits at 68 + 7 = 75, below the 4-DIP bar and a 3-DIP gap.
        EXPECT_NEAR(caption->y, 50 + kLh12 + 3 + 7, 1e-4);
        ASSERT_EQ(f.ui.hit_regions.size(), 1u);
        EXPECT_EQ(f.ui.hit_regions[0].tooltip, c.tooltip);
        // The region is inert: it spans the whole line only to carry the tooltip.
        EXPECT_EQ(f.ui.hit_regions[0].id, ui::WidgetId::of(ui::WidgetKind::Inert));
        testing::expect_rect(f.ui.hit_regions[0].rect, kLine);
    }
}

// With no reading the value becomes an em dash, and only the empty track is drawn.
TEST(ConfidenceLine, WithoutAConfidenceNothingIsHoverable) {
    Frame f;
    draw_confidence_line(f.ui, kLine, "Tempo", nullptr, 1);
    EXPECT_EQ(f.text_strings(), (std::vector<std::string>{"Tempo", "\u2014"}));
    EXPECT_EQ(f.text("\u2014")->colour, f.slot(17));
    ASSERT_EQ(f.all<Rect>().size(), 1u);  // the empty track
    EXPECT_TRUE(f.ui.hit_regions.empty());
}

// At zero width the track and the region are dropped, yet the fill keeps its 4-DIP minimum.
TEST(ConfidenceLine, ZeroWidthKeepsTheStubAndTextsButNoTrackOrRegion) {
    Frame f;
    const Confidence c = conf(ConfidenceLevel::medium, 2, 4);
    draw_confidence_line(f.ui, {10, 50, 0, 40}, "Key", &c, 0);
    const auto rects = f.all<Rect>();
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0]->w, 4);
    EXPECT_TRUE(f.has_text("Key") && f.has_text("Medium"));
    EXPECT_TRUE(f.ui.hit_regions.empty());
}

// The bar's animation is keyed by the counts and by the index argument. A same-level reading with
// other counts, or another index, starts over.
TEST(ConfidenceLine, BarRestartsOnlyWhenTheCountsChange) {
    const Confidence first = conf(ConfidenceLevel::high, 5, 6), other = conf(ConfidenceLevel::high, 4, 6);
    // The fill is the second rect, after the track; at() throws instead of reading past the end if
    // it is missing.
    const auto fill = [](const Frame& f) { return f.all<Rect>().at(1)->w; };
    Frame f(false, 10);
    draw_confidence_line(f.ui, kLine, "Key", &first, 0);
    EXPECT_EQ(fill(f), 4) << "grows from 0 after its delay";
    f.end();
    f.begin(12);
    draw_confidence_line(f.ui, kLine, "Key", &first, 0);
    EXPECT_NEAR(fill(f), 200 * 5 / 6.0f, 0.5);
    f.end();
    f.begin(12.1);
    draw_confidence_line(f.ui, kLine, "Key", &first, 0);
    EXPECT_NEAR(fill(f), 200 * 5 / 6.0f, 0.5) << "the same reading keeps its bar";
    f.end();
    f.begin(12.2);
    draw_confidence_line(f.ui, kLine, "Key", &other, 0);
    EXPECT_EQ(fill(f), 4) << "other counts: a new bar from 0";
    f.end();
    f.begin(12.25);
    draw_confidence_line(f.ui, kLine, "Key", &other, 1);
    EXPECT_EQ(fill(f), 4) << "another index is another bar";
}

}  // namespace
}  // namespace kestrune::views
