// The reading card's number with its unit: sizes after fitting, centring, the unit on the baseline.
#include "views/value_with_unit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;

constexpr ui::Rgba kInk{0.1f, 0.1f, 0.1f, 1}, kUnitInk{0.2f, 0.3f, 0.4f, 1};

// The fake measurer makes a character half its size wide: a 28-DIP value character is 14 wide and
// a 12-DIP unit character 6, so "−14.2" + "LUFS" + the 4-DIP gap is 98 wide unscaled.
TEST(ValueWithUnit, FitsScalesAndCentres) {
    struct Case {
        const char* why;
        float box_w;
        std::string value;
        std::optional<std::string> unit;
        float min_scale;
        float want_value_size, want_unit_size;
    };
    const Case cases[] = {
        {"short value in a wide box keeps 28 and 12", 200, "\u221214.2", "LUFS", 0.7f, 28, 12},
        {"both shrink by one factor", 80, "\u221214.2", "LUFS", 0.7f, 28 * 80 / 98.0f, 12 * 80 / 98.0f},
        {"the unit stops at 9 while the value shrinks on", 70, "\u221214.2", "LUFS", 0.7f, 20, 9},
        {"too narrow even at the minimum scale keeps the minimum sizes", 30, "\u221214.2", "LUFS", 0.7f,
         19.6f, 9},
        {"a key name may shrink to 0.6", 50, "F\u266F major", std::nullopt, 0.6f, 16.8f, 0},
        {"a value alone that fits", 100, "3:07", std::nullopt, 0.7f, 28, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        const ui::RectF box{10, 20, c.box_w, 36};
        draw_value_with_unit(f.ui, box, c.value,
                             c.unit ? std::optional<UnitText>(UnitText{*c.unit, kUnitInk}) : std::nullopt,
                             kInk, c.min_scale);
        const auto texts = f.texts();
        ASSERT_EQ(texts.size(), c.unit ? 2u : 1u);
        const auto& v = *texts[0];
        EXPECT_EQ(v.text, c.value);
        EXPECT_NEAR(v.style.size, c.want_value_size, 1e-4);
        EXPECT_TRUE(v.style.tabular);
        EXPECT_EQ(v.style.weight, 2);
        const float vw = testing::FakeMeasure::characters(c.value) * c.want_value_size / 2;
        const float uw = c.unit ? testing::FakeMeasure::characters(*c.unit) * c.want_unit_size / 2 + 4 : 0;
        // The group is centred, overflowing both sides alike when it must.
        EXPECT_NEAR(v.x, box.x + box.w / 2 - (vw + uw) / 2, 1e-3);
        EXPECT_NEAR(v.w, vw + 2, 1e-3);
        EXPECT_NEAR(v.y, box.y + (box.h - 1.25f * c.want_value_size) / 2, 1e-3);
        EXPECT_EQ(v.align, ui::TextAlign::start);
        EXPECT_EQ(v.valign, ui::VerticalAlign::top);
        if (!c.unit) continue;
        const auto& u = *texts[1];
        EXPECT_EQ(u.text, *c.unit);
        EXPECT_NEAR(u.style.size, c.want_unit_size, 1e-4);
        EXPECT_EQ(u.style.weight, 1);
        EXPECT_EQ(u.colour, kUnitInk);
        EXPECT_NEAR(u.x, v.x + vw + 4, 1e-3);
        // On the value's baseline: the value's top plus its baseline less the unit's baseline.
        EXPECT_NEAR(u.y, v.y + c.want_value_size - c.want_unit_size, 1e-3);
    }
}

TEST(ValueWithUnit, EmptyOrTransparentPartsAreLeftOutButKeepTheirPlace) {
    const ui::RectF box{0, 0, 100, 36};
    {
        SCOPED_TRACE("an empty value still places the unit 4 DIP after it");
        Frame f;
        draw_value_with_unit(f.ui, box, "", UnitText{"BPM", kUnitInk}, kInk, 0.7f);
        ASSERT_EQ(f.texts().size(), 1u);
        EXPECT_NEAR(f.texts()[0]->x, 50 - 22 / 2.0f + 4, 1e-4);  // unit 3 x 6 + 4 wide, centred
    }
    {
        SCOPED_TRACE("a transparent value draws only the unit");
        Frame f;
        draw_value_with_unit(f.ui, box, "120.00", UnitText{"BPM", kUnitInk}, {0, 0, 0, 0.001f}, 0.7f);
        EXPECT_EQ(f.text_strings(), std::vector<std::string>{"BPM"});
    }
    {
        SCOPED_TRACE("a transparent unit draws only the value");
        Frame f;
        draw_value_with_unit(f.ui, box, "120.00", UnitText{"BPM", {1, 1, 1, 0}}, kInk, 0.7f);
        EXPECT_EQ(f.text_strings(), std::vector<std::string>{"120.00"});
    }
}

}  // namespace
}  // namespace kestrune::views
