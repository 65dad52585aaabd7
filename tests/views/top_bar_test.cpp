/*
 * These tests check what draw_top_bar records for a TopBarView built by bar(): the order of its
 * hit regions across pages and list states, where the search field, add button, mode switch, menu
 * and badge sit for a given window width, the tooltips, and the close button's hover colours.
 * region_names turns each region into "kind" or "kind.sub" so that whole sequences can be compared
 * at once. Each case draws into a fresh Frame.
 */
#include "views/top_bar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "views/views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using ui::WidgetId;
using ui::WidgetKind;

// One default text field is shared by every view the tests build.
const ui::TextField kSearch{};

// sw and tw are both 260 and the channel is "stable", so only the width and the two list flags
// vary between calls. Fields that are not named keep their defaults.
TopBarView bar(float w, bool rows = true, bool analysed = true) {
    return TopBarView{.window_w = w,
                      .sw = 260,
                      .tw = 260,
                      .has_rows = rows,
                      .any_analysed = analysed,
                      .search = kSearch,
                      .channel = "stable",
                      .version_text = "1.4.0"};
}

// An Inert region, or one whose sub is 0, is named by its kind alone. snprintf cuts any longer
// name to fit the 8-byte buffer.
std::vector<std::string> region_names(const Frame& f) {
    std::vector<std::string> out;
    for (const auto& r : f.ui.hit_regions) {
        const bool with_sub = r.id.kind != static_cast<std::uint8_t>(WidgetKind::Inert) && r.id.sub;
        char name[8];
        if (with_sub)
            std::snprintf(name, sizeof name, "%u.%u", unsigned{r.id.kind}, unsigned{r.id.sub});
        else
            std::snprintf(name, sizeof name, "%u", unsigned{r.id.kind});
        out.emplace_back(name);
    }
    return out;
}

TEST(TopBar, RegionsByPageAndRows) {
    struct Case {
        const char* name;
        TopBarView view;
        std::vector<std::string> regions;  // kind.sub in recording order; 59 is Inert
    };
    TopBarView settings = bar(1200);
    settings.settings_open = true;
    TopBarView empty = bar(1200, false, false);
    TopBarView queued = bar(1200, true, false);
    TopBarView no_caption = bar(1200);
    no_caption.draws_caption_buttons = false;
    // The caption buttons are 32.1 to 32.3. Without readings, 35.1 and 35.2 drop out. An empty
    // list also loses 34, 34.1 and the 33 toggle, which leaves an inert 59 in its place. The
    // settings page keeps only Back (13), the caption buttons and 35.3.
    const Case cases[] = {
        {"files with readings",
         bar(1200),
         {"33", "32.1", "32.2", "32.3", "36", "59", "35", "35.1", "35.2", "59", "34", "34.1", "35.3"}},
        {"no readings yet: tag and export stay quiet",
         queued,
         {"33", "32.1", "32.2", "32.3", "36", "59", "35", "59", "34", "34.1", "35.3"}},
        {"an empty list: no toggle, no mode segments (the toggle keeps its inert cover)",
         empty,
         {"59", "32.1", "32.2", "32.3", "36", "59", "35", "59", "35.3"}},
        {"the settings page: Back, caption buttons and the menu only",
         settings,
         {"13", "32.1", "32.2", "32.3", "35.3"}},
        {"no caption buttons",
         no_caption,
         {"33", "36", "59", "35", "35.1", "35.2", "59", "34", "34.1", "35.3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f;
        draw_top_bar(f.ui, c.view);
        EXPECT_EQ(region_names(f), c.regions);
        // Caption buttons are also counted on their own in caption_regions, three when they are
        // drawn.
        EXPECT_EQ(f.ui.caption_regions.size(), c.view.draws_caption_buttons ? 3u : 0u);
    }
}

TEST(TopBar, PositionsFollowTheWindowAndTheSidebar) {
    struct Case {
        const char* name;
        float w;
        bool caption;
        float search_x, search_w;
        bool menu_shown;
    };
    // R = W - 138 - 8 (or W - 8); s = clamp(R + 8 - 260 - 589, 150, 324).
    const Case cases[] = {
        {"wide: the search field at its widest", 1400, true, 1254 - 324, 324, true},
        {"middle", 1200, true, 1054 - 213, 213, true},
        {"without caption buttons the field ends at W - 8", 1200, false, 1192 - 324, 324, true},
        // "Kestrune" is 8 x 6.5 = 52 wide at 13 DIP; the menu needs a + 68 <= m, a = 275.
        {"narrow: the field stops at 150, the menu gives way to the mode switch", 800, true, 654 - 150, 150,
         false},
    };
    // At W 1200 with caption buttons: R = 1200 - 146 = 1054 and s = clamp(1062 - 849) = 213, so
    // the field starts at 841. At W 800, 662 - 849 falls below 150, so s stops at 150.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f;
        TopBarView v = bar(c.w);
        v.draws_caption_buttons = c.caption;
        draw_top_bar(f.ui, v);
        const auto* field = f.region(WidgetId::with_sub(WidgetKind::TextField, 0));
        ASSERT_NE(field, nullptr);
        // The field's own region leaves its 10-DIP right padding to the bar.
        testing::expect_rect(field->rect, {c.search_x, 8, c.search_w - 10, 36});
        // The add button and the mode switch are placed back from the field's left edge. At W
        // 1200, g = 722.5, so the add button starts at 723 and the whole-list segment at 673.75.
        const float g = c.search_x - 118.5f;
        const auto* add = f.region(WidgetId::with_sub(WidgetKind::TopBarButton, 0));
        ASSERT_NE(add, nullptr);
        testing::expect_rect(add->rect, {g + 0.5f, 8, 36.5f, 36});
        const auto* whole = f.region(WidgetId::with_sub(WidgetKind::SetViewMode, 1));
        ASSERT_NE(whole, nullptr);
        testing::expect_rect(whole->rect, {g - 89.5f + 40.75f, 12, 36.75f, 28});
        const auto* menu = f.region(WidgetId::with_sub(WidgetKind::TopBarButton, 3));
        EXPECT_EQ(menu != nullptr, c.menu_shown);
        // The menu's region starts 8 before the name at x 275 and is 68 wide, the name's 52 plus
        // 16.
        if (menu) testing::expect_rect(menu->rect, {275 - 8, 12, 52 + 16, 28});
        // The app name is drawn only when the menu is.
        EXPECT_EQ(f.has_text("Kestrune"), c.menu_shown);
    }
}

TEST(TopBar, TooltipsSayWhatEachControlDoes) {
    Frame f;
    TopBarView v = bar(1400);
    // With the list hidden, the toggle's tooltip offers to show it.
    v.list_shown = false;
    draw_top_bar(f.ui, v);
    EXPECT_EQ(f.region(WidgetId::of(WidgetKind::ToggleFileList))->tooltip, "Show the file list (Ctrl+L)");
    EXPECT_EQ(f.region(WidgetId::with_sub(WidgetKind::TopBarButton, 2))->tooltip,
              "Export: CSV to Downloads (Ctrl+Shift+E) or CSV\u2026 (Ctrl+E)");
    EXPECT_EQ(f.region(WidgetId::with_sub(WidgetKind::SetViewMode, 0))->tooltip,
              "One file (Ctrl+1 \u00B7 Ctrl+Tab switches)");
    EXPECT_EQ(f.region(WidgetId::with_sub(WidgetKind::TopBarButton, 3))->tooltip, "Menu (F10)");
    // The close button carries no tooltip.
    EXPECT_FALSE(f.region(WidgetId::with_sub(WidgetKind::WindowButton, 3))->tooltip);
}

TEST(TopBar, ChannelBadgeOnlyForAChannelOtherThanBetaAndRelease) {
    struct Case {
        const char* channel;
        const char* badge;  // null: none
        const char* tooltip;
    };
    const Case cases[] = {
        {"dev", "DEV", "Dev Beta \u00B7 version 1.4.0"},
        {"alpha", "ALPHA", "Alpha \u00B7 version 1.4.0"},
        {"beta", nullptr, nullptr},
        {"stable", nullptr, nullptr},
        {"release", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        Frame f;
        TopBarView v = bar(1400);
        v.channel = c.channel;
        draw_top_bar(f.ui, v);
        // For a channel without a badge, the lookup uses a control-character prefix and expects no
        // region to match.
        const auto* badge = f.region_with(c.tooltip ? c.tooltip : "\x01");
        EXPECT_EQ(badge != nullptr, c.badge != nullptr);
        if (!c.badge) continue;
        ASSERT_TRUE(f.has_text(c.badge));
        EXPECT_TRUE(badge->id.is(WidgetKind::Inert));
        // Badge text at 9 DIP: 4.5 per character, plus 12; it starts 12 DIP after the name.
        testing::expect_rect(badge->rect, {275 + 52 + 12, 18, 4.5f * std::string(c.badge).size() + 12, 16});
    }
}

TEST(TopBar, CloseButtonTurnsRedAndWhiteOnHover) {
    Frame f;
    const WidgetId close = WidgetId::with_sub(WidgetKind::WindowButton, 3);
    f.ui.hovered = close;
    // The close button is both hovered and pressed for this frame.
    f.ui.pressed = close;
    draw_top_bar(f.ui, bar(1200));
    bool red = false;
    for (const auto* r : f.all<ui::DrawCommand::Rect>())
        if (r->x == 1200 - 46 && r->fill) red |= *r->fill == ui::Rgba{0.7686f, 0.1686f, 0.1098f, 0.9f};
    EXPECT_TRUE(red);
    bool white_icon = false;
    for (const auto* p : f.all<ui::DrawCommand::Path>())
        white_icon |= p->stroke.colour == ui::Rgba{1, 1, 1, 1};
    EXPECT_TRUE(white_icon);
}

}  // namespace
}  // namespace kestrune::views
