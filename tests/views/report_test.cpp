// The report: wide and tabbed layouts, the tab control, the section headings and their placement.
#include "views/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using Rect = ui::DrawCommand::Rect;

// One default delivery target, shared by every case.
const DeliverySpec kTarget = default_delivery_spec();

// Section headings are the only texts with letter spacing 1.
std::vector<const ui::DrawCommand::Text*> headings(const Frame& f) {
    std::vector<const ui::DrawCommand::Text*> out;
    for (const auto* t : f.texts())
        if (t->style.letter_spacing == 1) out.push_back(t);
    return out;
}

// At 720 DIP and wider, the three sections sit side by side with their headings at y 16. Below
// that, one card shows the selected tab, its heading drops to y 60 under the tab control, and
// three tab regions appear. A tab byte above 2 is treated as Delivery.
TEST(Report, LayoutByWidth) {
    struct Case {
        const char* why;
        float width;
        std::uint8_t tab;
        std::vector<std::string> headings;
        std::vector<float> heading_x;
        std::size_t tab_regions;
    };
    // Three cards and two 8-DIP gaps fill 720: 3 * 234.67 + 16 = 720; each heading sits 16 inside
    // its card.
    const float c = (720 - 16) / 3.0f;
    const Case cases[] = {
        {"720 DIP: three cards side by side",
         720,
         0,
         {"KEY & TEMPO", "LOUDNESS", "DELIVERY"},
         {16, 16 + c + 8, 16 + 2 * (c + 8)},
         0},
        {"a hair narrower: one card with tabs", 719.9f, 0, {"KEY & TEMPO"}, {16}, 3},
        {"a tab byte above 2 shows Delivery", 500, 7, {"DELIVERY"}, {16}, 3},
        {"tab 1 shows Loudness", 500, 1, {"LOUDNESS"}, {16}, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        Frame f;
        report_panel(f.ui, ReportState{k.tab, kTarget}, {0, 0, k.width, 400}, nullptr);
        const auto hs = headings(f);
        ASSERT_EQ(hs.size(), k.headings.size());
        for (std::size_t i = 0; i < hs.size(); ++i) {
            EXPECT_EQ(hs[i]->text, k.headings[i]);
            EXPECT_NEAR(hs[i]->x, k.heading_x[i], 1e-3);
            EXPECT_FLOAT_EQ(hs[i]->y, k.tab_regions ? 60 : 16);
            EXPECT_EQ(hs[i]->colour, f.slot(38));
        }
        std::size_t tabs = 0;
        for (const auto& r : f.ui.hit_regions) tabs += r.id.is(ui::WidgetKind::ReportTab);
        EXPECT_EQ(tabs, k.tab_regions);
    }
}

// Tab width t = (400 - 32 - 4) / 3 ≈ 121.33: the card loses 16 on each side and the track's 2-DIP
// insets take 4 more. The selected tab gets a bold label and a pill; the hovered tab 0 gets a fill
// of its own.
TEST(Report, TabsShowTheSelectedPillAndHoverOnlyOnOthers) {
    Frame f;
    const ReportState state{2, kTarget};
    const ui::RectF rect{0, 0, 400, 300};
    const float t = (400 - 32 - 4) / 3.0f;
    // Hover tab 0 for a while, then look at the frame.
    f.ui.hovered = ui::WidgetId::with_sub(ui::WidgetKind::ReportTab, 0);
    report_panel(f.ui, state, rect, nullptr);
    f.end();
    // A second, later frame lets the hover fill fade in.
    f.begin(11);
    report_panel(f.ui, state, rect, nullptr);
    const auto labels = std::vector<const ui::DrawCommand::Text*>{f.text("Key & Tempo"), f.text("Loudness"),
                                                                  f.text("Delivery")};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(labels[i]);
        EXPECT_EQ(labels[i]->style.weight, i == 2 ? 1 : 0);
        EXPECT_NEAR(labels[i]->x, 18 + i * t, 1e-3);
        EXPECT_EQ(labels[i]->style.size, 12);
    }
    const auto shadows = f.all<ui::DrawCommand::Shadow>();
    std::size_t pill = 0, hover = 0;
    for (const Rect* r : f.all<Rect>()) {
        if (r->h != 24) continue;
        if (r->fill == testing::alpha_of(f.slot(16), 0.16f)) {
            ++pill;
            EXPECT_NEAR(r->x, 18 + 2 * t, 1e-3);
        } else {
            ++hover;
            EXPECT_NEAR(r->x, 18, 1e-3) << "only the hovered, unselected tab";
        }
    }
    EXPECT_EQ(pill, 1u);
    EXPECT_EQ(hover, 1u);
    const auto region = f.ui.hit_regions.front();
    EXPECT_EQ(region.id, ui::WidgetId::with_sub(ui::WidgetKind::ReportTab, 0));
    testing::expect_rect(region.rect, {18, 18, t, 24});
    (void)shadows;

    // Hovering the selected tab adds no fill.
    Frame g;
    // Hovering the already selected tab leaves only the pill at height 24.
    g.ui.hovered = ui::WidgetId::with_sub(ui::WidgetKind::ReportTab, 2);
    report_panel(g.ui, state, rect, nullptr);
    g.end();
    g.begin(11);
    report_panel(g.ui, state, rect, nullptr);
    std::size_t fills = 0;
    for (const Rect* r : g.all<Rect>()) fills += r->h == 24;
    EXPECT_EQ(fills, 1u);
}

// At 35 DIP the 16-DIP margins leave 3 DIP, less than the 4 DIP of track insets. The track is
// drawn, but the tabs have no width, so they get no regions, pill or hover fill. At 32 DIP nothing
// is left for the track either.
TEST(Report, NarrowTabsKeepTheirLabelsOnly) {
    struct Case {
        const char* why;
        float width;
        bool track;
    };
    const Case cases[] = {{"35 DIP: no tab width", 35, true}, {"32 DIP: no track either", 32, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        report_panel(f.ui, ReportState{0, kTarget}, {0, 0, c.width, 300}, nullptr);
        EXPECT_TRUE(f.has_text("Key & Tempo") && f.has_text("Loudness") && f.has_text("Delivery"));
        for (const auto& r : f.ui.hit_regions) EXPECT_FALSE(r.id.is(ui::WidgetKind::ReportTab));
        EXPECT_TRUE(f.all<ui::DrawCommand::Shadow>().size() <= 1u) << "at most the card's own shadow";
        bool track = false;
        for (const Rect* r : f.all<Rect>()) {
            EXPECT_NE(r->h, 24) << "no pill or hover fill";
            track = track || (r->h == 28 && r->y == 16);
        }
        EXPECT_EQ(track, c.track);
    }
}

// At 900 wide, each card is (900 - 16) / 3 ≈ 294.67 wide and starts at i * (c + 8), flush with the
// panel's left edge. Without a reading, each section draws placeholders that keep requesting
// frames.
TEST(Report, WideCardsAndSectionsWithoutReadings) {
    Frame f;
    report_panel(f.ui, ReportState{0, kTarget}, {0, 0, 900, 320}, nullptr);
    const float c = (900 - 16) / 3.0f;
    std::size_t cards = 0;
    for (const Rect* r : f.all<Rect>())
        if (r->fill == f.slot(11) && r->radius == 20) {
            EXPECT_NEAR(r->x, cards * (c + 8), 1e-3);
            EXPECT_NEAR(r->w, c, 1e-3);
            ++cards;
        }
    EXPECT_EQ(cards, 3u);
    // Every section draws its placeholders: the Key & tempo caption, the streaming caption and the link.
    EXPECT_TRUE(f.has_text("Mixes with"));
    EXPECT_TRUE(f.has_text("On streaming"));
    EXPECT_TRUE(f.has_text("Streaming master \u00B7 Edit\u2026"));
    EXPECT_TRUE(f.ui.needs_frame);
}

}  // namespace
}  // namespace kestrune::views
