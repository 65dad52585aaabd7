// The Delivery section: the summary pill, the check rows' marks, values and tooltips, the link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views/report_sections.hpp"
#include "views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;

constexpr ui::RectF kSection{10, 20, 300, 0};
constexpr float kRow = 15 + 4;  // line height of the 12-DIP label style + 4

// A master that meets the built-in target: 48 kHz, 24-bit lossless, true peak -1.5 dBTP.
AnalysisResult good_master() {
    AnalysisResult r;
    r.sampleRate = 48000;
    r.format = SourceFormat{"FLAC", 24, false, true};
    r.truePeak = -1.5;
    r.loudness = -14.0;
    r.signal = SignalReport{};
    r.signal->samplePeak = -2;
    return r;
}

TEST(DeliverySection, PillSumsUpTheChecks) {
    struct Case {
        const char* why;
        double true_peak;
        const char* pill;
        std::size_t colour;
        const char* tooltip;
    };
    const Case cases[] = {
        {"a master that passes", -1.5, "Passes", 39, "Passes"},
        {"one failed check", -0.5, "1 issue", 40, "1 issue: True peak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        AnalysisResult r = good_master();
        r.truePeak = c.true_peak;
        draw_delivery_section(f.ui, kSection, default_delivery_spec(), &r);
        const auto* pill = f.text(c.pill);
        ASSERT_TRUE(pill);
        EXPECT_EQ(pill->colour, f.slot(c.colour));
        // Flush right, centred on the 20-DIP heading band; the text 25 DIP in.
        const float pw = 5.0f * std::string_view(c.pill).size() + 33, ph = 12.5f + 6;
        EXPECT_FLOAT_EQ(pill->x, kSection.x + kSection.w - pw + 25);
        EXPECT_FLOAT_EQ(pill->y, kSection.y + 10 - ph / 2);
        const auto* region = f.region_with(c.tooltip);
        ASSERT_TRUE(region);
        testing::expect_rect(region->rect, {kSection.x + kSection.w - pw, kSection.y + 10 - ph / 2, pw, ph});
        EXPECT_EQ(*region->tooltip, c.tooltip);
        // The passing pill's mark is the filled seal icon in slot 39; an issue's is the warning triangle.
        bool seal = false, warning = false;
        for (const auto* p : f.all<ui::DrawCommand::Path>()) {
            if (p->fill == f.slot(39)) seal = true;
            if (p->fill == f.slot(40)) warning = true;
        }
        EXPECT_EQ(seal, c.colour == 39);
        EXPECT_EQ(warning, c.colour == 40);
        if (c.colour == 39) {
            // The check shows: after the filled seal comes its check, stroked in the card's colour.
            const auto paths = f.all<ui::DrawCommand::Path>();
            std::size_t i = 0;
            while (i < paths.size() && paths[i]->fill != f.slot(39)) ++i;
            ASSERT_LT(i + 1, paths.size());
            const auto* check = paths[i + 1];
            EXPECT_EQ(check->stroke.colour, f.slot(11));
            EXPECT_FALSE(check->fill.has_value());
            EXPECT_EQ(check->segments.size(), 3u);
        }
    }
}

TEST(DeliverySection, RowsByStatus) {
    Frame f;
    AnalysisResult r = good_master();
    r.truePeak = -0.5;  // fails
    r.signal.reset();   // clipping and silences cannot be judged
    draw_delivery_section(f.ui, kSection, default_delivery_spec(), &r);
    const auto* failed = f.text("\u22120.5 dBTP");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->colour, f.slot(41));
    EXPECT_EQ(failed->align, ui::TextAlign::end);
    EXPECT_EQ(f.text("48 kHz")->colour, f.slot(16));
    // Rows follow the heading's gap in check order, one row height apart.
    const auto* rate = f.text("Sample rate");
    ASSERT_TRUE(rate);
    EXPECT_FLOAT_EQ(rate->y, kSection.y + 28);
    EXPECT_FLOAT_EQ(rate->x, kSection.x + 22);
    EXPECT_FLOAT_EQ(f.text("True peak")->y, kSection.y + 28 + 3 * kRow);
    // Marks: discs for pass (slot 42) and fail (slot 44); the info icon, outline only, in slot 38.
    std::size_t pass = 0, fail = 0;
    for (const auto* e : f.all<ui::DrawCommand::Ellipse>()) {
        pass += e->fill == f.slot(42);
        fail += e->fill == f.slot(44);
    }
    EXPECT_EQ(pass, 3u);  // sample rate, lossless, bit depth
    EXPECT_EQ(fail, 1u);
    std::size_t info = 0;
    for (const auto* p : f.all<ui::DrawCommand::Path>())
        if (p->stroke.colour == f.slot(38) && !p->fill) ++info;
    EXPECT_GE(info, 4u);  // clipping, two silences, loudness: one or more paths each
    EXPECT_TRUE(f.region_with("Spec: \u22121.0 dBTP or lower"));
    EXPECT_TRUE(f.region_with("Shown, not judged by this spec.")) << "loudness without limits";
}

TEST(DeliverySection, LongValueTakesAtMostItsShare) {
    Frame f;
    AnalysisResult r = good_master();
    r.format->isLossless = false;
    r.format->codec = std::string(80, 'X');  // "XXX…, lossy"
    draw_delivery_section(f.ui, {0, 0, 60, 0}, default_delivery_spec(), &r);
    bool seen = false;
    std::size_t labels = 0;
    for (const auto* t : f.texts()) {
        if (t->text.starts_with("XXX")) {
            seen = true;
            EXPECT_FLOAT_EQ(t->w, 0.55f * 60 + 1);
            EXPECT_TRUE(t->text.ends_with("\u2026"));
        }
        if (t->x == 22) {
            ++labels;
            EXPECT_FLOAT_EQ(t->w, 10) << t->text << ": a label keeps 10 DIP";
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(labels, 8u);
}

TEST(DeliverySection, WithoutReadingsPulsesAndTheLink) {
    Frame f;
    draw_delivery_section(f.ui, kSection, default_delivery_spec(), nullptr);
    const auto pulses = f.all<ui::DrawCommand::Rect>();
    ASSERT_EQ(pulses.size(), 7u);
    for (std::size_t i = 0; i < pulses.size(); ++i)
        testing::expect_rect(testing::box_of(*pulses[i]),
                             {kSection.x, kSection.y + 28 + i * kRow + 3, 0.6f * kSection.w, kRow - 6});
    EXPECT_EQ(f.text_strings(), std::vector<std::string>{"Streaming master \u00B7 Edit\u2026"});
    ASSERT_EQ(f.ui.hit_regions.size(), 1u);
    const auto& link = f.ui.hit_regions[0];
    EXPECT_EQ(link.id, ui::WidgetId::with_sub(ui::WidgetKind::LinkButton, 7));
    EXPECT_EQ(link.cursor, ui::CursorShape::Hand);
    const float lh10 = 12.5f, centre = kSection.y + 28 + 7 * kRow + 8 + lh10 / 2;
    EXPECT_FLOAT_EQ(link.rect.y, centre - lh10 / 2 - 2);
}

}  // namespace
}  // namespace kestrune::views
