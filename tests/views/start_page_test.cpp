// The start page of an empty list and the empty state of a list without one selected file.
#include "views/start_page.hpp"

#include <gtest/gtest.h>

#include "ui/widget_draw.hpp"
#include "views/table_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::all_of;
using testing::expect_rect;
using testing::find_text;
using testing::regions_of;
using ui::RectF;
using ui::WidgetId;
using ui::WidgetKind;

// The fake measure: every line 16 high, a character 10 wide (a space 4), a wrapped text one line
// per started width. So H1 = 162 + 16 + 5 + 16 + 22 + 16 + 44 = 281.
constexpr float kWellH = 281;

// Begins a frame with the given widget hovered, draws only the start page into the content rect,
// and closes the frame before returning the Ui.
ui::Ui draw_start(ui::WidgetFrames& frames, const RectF& c, bool dragging,
                  WidgetId hovered = WidgetId::none()) {
    ui::Ui ui = frames.begin(10, hovered);
    start_page(ui, c, dragging);
    frames.end();
    return ui;
}

TEST(StartPage, BlockIsCentredButNeverCloserThan24ToTheTop) {
    struct Case {
        const char* name;
        RectF content;
        float well_w, wrap_w;
    };
    const Case cases[] = {
        {"wide and tall: the well and the wrap width at their caps", {300, 52, 1600, 1200}, 480, 720},
        {"narrow and short: 24 below the top, both 80 narrower than the page", {0, 52, 400, 300}, 320, 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::WidgetFrames frames;
        const ui::Ui ui = draw_start(frames, c.content, false);
        // Subtitle height is one 16-high line per started wrap width of the fake measured text. A
        // wider wrap width gives fewer lines.
        const float sh = 16 * std::ceil(ui::FakeMeasure::width_of(
                                            "Key, tempo, loudness and delivery checks in a moment, analysed "
                                            "entirely on this PC.") /
                                        c.wrap_w);
        // The block stacks the title (16), a gap of 8, the subtitle, 30, the well, 30 and a last
        // 16-high line.
        const float total = 16 + 8 + sh + 30 + kWellH + 30 + 16;
        // The block is centred vertically but starts at least 24 below the content top. For the
        // 300-high page the block is taller than the page, so top = 52 + 24 = 76.
        const float top = c.content.y + std::max(24.0f, (c.content.h - total) / 2);
        const auto* title = find_text(ui, "Know your track.");
        ASSERT_NE(title, nullptr);
        EXPECT_FLOAT_EQ(title->y, top);
        const float cx = c.content.x + c.content.w / 2;
        const auto wells = regions_of(ui, WidgetKind::DropWell);
        ASSERT_EQ(wells.size(), 1u);
        // The well is centred on the content's middle x. Its width is capped at 480 or is the page
        // width less 80 (400 - 80 = 320), and its top follows the subtitle and a gap of 30.
        expect_rect(wells[0]->rect, {cx - c.well_w / 2, top + 16 + 8 + sh + 30, c.well_w, kWellH});
        EXPECT_EQ(wells[0]->tooltip, "Choose files (Ctrl+O)");
        EXPECT_TRUE(ui::layers_balanced(ui.draw_list));
    }
}

TEST(StartPage, DraggingLightsTheWellAndHidesTheChooseLine) {
    struct Case {
        const char* name;
        bool dragging, hovered;
        const char* well_title;
        float outline_width;
        int outline_slot;  // -1: primary text colour at a low alpha
        bool choose_line;
    };
    const Case cases[] = {
        {"at rest", false, false, "Drop audio files or a folder", 1.5f, -1, true},
        {"hovered", false, true, "Drop audio files or a folder", 1.5f, -1, true},
        {"files dragged over the window", true, false, "Release to analyse", 2, 31, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::WidgetFrames frames;
        const ui::Ui ui = draw_start(frames, {0, 52, 1000, 800}, c.dragging,
                                     c.hovered ? WidgetId::of(WidgetKind::DropWell) : WidgetId::none());
        EXPECT_NE(find_text(ui, c.well_title), nullptr);
        // The choose line begins with "or ". It and its link button are present only when nothing
        // is being dragged.
        EXPECT_EQ(find_text(ui, "or ") != nullptr, c.choose_line);
        EXPECT_EQ(regions_of(ui, WidgetKind::LinkButton).size(), c.choose_line ? 1u : 0u);
        EXPECT_NE(
            find_text(ui,
                      "WAV  \u00B7  AIFF  \u00B7  MP3  \u00B7  M4A  \u00B7  FLAC  \u00B7  OGG  \u00B7  WMA  "
                      "\u00B7  VIDEO"),
            nullptr);
        const ui::DrawCommand::Rect* outline = nullptr;
        const auto rects = all_of<ui::DrawCommand::Rect>(ui);
        // Keeps the last dashed rectangle, which is the well's outline.
        for (const auto& r : rects)
            if (r.stroke.kind == ui::StrokeKind::dashed) outline = &r;
        ASSERT_NE(outline, nullptr);
        EXPECT_FLOAT_EQ(outline->stroke.width, c.outline_width);
        if (c.outline_slot >= 0) {
            EXPECT_EQ(outline->stroke.colour, ui.palette.colours[c.outline_slot]);
        } else {
            // A new id shows its target at once: lit 1 while hovered, else 0.
            EXPECT_NEAR(outline->stroke.colour.a, 0.16f + (c.hovered ? 0.12f : 0), 1e-6);
        }
        EXPECT_EQ(ui.needs_frame, c.dragging) << "the dashes march only while dragging";
        // The drop well grows by 2 % about its centre while dragging.
        const auto layers = all_of<ui::DrawCommand::PushLayer>(ui);
        ASSERT_FALSE(layers.empty());
        ASSERT_TRUE(layers[0].transform.has_value());
        // m11 is the horizontal scale of the first layer's transform.
        EXPECT_FLOAT_EQ(layers[0].transform->m11, c.dragging ? 1.02f : 1.0f);
    }
}

TEST(StartPage, TheLinkLiesAboveTheWell) {
    ui::WidgetFrames frames;
    const ui::Ui ui = draw_start(frames, {0, 52, 1000, 800}, false);
    const auto* well = regions_of(ui, WidgetKind::DropWell).at(0);
    const auto* link = regions_of(ui, WidgetKind::LinkButton).at(0);
    // The link is the first (sub 0) link button on the page.
    EXPECT_EQ(link->id.sub, 0);
    EXPECT_EQ(link->cursor, ui::CursorShape::Hand);
    EXPECT_LT(well, link) << "recorded after the well, so it wins clicks on its text";
    const float lx = link->rect.x + 1, ly = link->rect.y + link->rect.h / 2;
    // A point just inside the link's left edge at mid-height hits the link, while a point near the
    // well's corner, away from the link, hits the well.
    EXPECT_EQ(ui::topmost_region_at(ui.hit_regions, lx, ly), link);
    EXPECT_EQ(ui::topmost_region_at(ui.hit_regions, well->rect.x + 5, well->rect.y + 5), well);
}

TEST(EmptyState, TextsAndTheShowTableButtonBySelectionCount) {
    struct Case {
        std::size_t selected;
        const char* title;
        const char* hint;
        bool button;
    };
    const Case cases[] = {
        {0, "No File Selected", "Pick a file in the list to see its readings.", false},
        {2, "2 Files Selected", "Switch to the table to compare them side by side.", true},
        {7, "7 Files Selected", "Switch to the table to compare them side by side.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ui::WidgetFrames frames;
        ui::Ui ui = frames.begin(10);
        empty_state(ui, {200, 52, 800, 600}, c.selected);
        frames.end();
        const auto* title = find_text(ui, c.title);
        ASSERT_NE(title, nullptr);
        // The title box spans the 800-wide content from x 200 and is 26 high. Its top is 36 above
        // the content's middle, 52 + 600 / 2 = 352.
        expect_rect({title->x, title->y, title->w, title->h}, {200, 352 - 36, 800, 26});
        EXPECT_NE(find_text(ui, c.hint), nullptr);
        const auto buttons = regions_of(ui, WidgetKind::ShowTable);
        ASSERT_EQ(buttons.size(), c.button ? 1u : 0u);
        // The button is 110 by 28, centred on x 600 (200 + 800 / 2), with its top 20 below the
        // content's middle.
        if (c.button) expect_rect(buttons[0]->rect, {600 - 55, 352 + 20, 110, 28});
    }
}

}  // namespace
}  // namespace kestrune::views
