// The sidebar file list: count, rows by state, the foot reserve, sliding and the splitter.
#include "views/sidebar_list.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ui/widget_draw.hpp"
#include "views/paint.hpp"
#include "views/table_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::all_of;
using testing::expect_rect;
using testing::find_text;
using testing::ListFixture;
using testing::plain_reading;
using testing::regions_of;
using testing::texts_of;
using ui::RectF;
using ui::WidgetId;
using ui::WidgetKind;

// Test fixture that holds every input the sidebar list takes. Each test sets fields, adds rows and
// calls draw. sw and tw both start at 300, the window is 800 high, there is no search or update
// banner, and rows are full size with both key notations.
struct Sidebar : ListFixture {
    std::string search;
    bool compact = false;
    KeyNotation notation = KeyNotation::both;
    float sw = 300, tw = 300, window_h = 800;
    std::optional<views::UpdateBanner> update;
    // The list records its scroll state here through ui.scroll_states, and the tests read entry 0
    // after a frame to get the viewport and content heights.
    ui::ScrollStates scroll;

    // Draws one frame with the given widget hovered. scroll_states must be attached before
    // sidebar_file_list runs, and frames.end() closes the frame before the Ui is returned.
    ui::Ui draw(WidgetId hovered = WidgetId::none()) {
        ui::Ui ui = frames.begin(100, hovered);
        ui.scroll_states = &scroll;
        // An empty optional is passed as nullptr, which means no update banner.
        sidebar_file_list(
            {library, search, compact, notation, sw, tw, window_h, update ? &*update : nullptr, memos}, ui);
        frames.end();
        return ui;
    }
};

// The lists look only at the rows from `first_row_near` on: it must never pass the first row whose
// bottom reaches the viewport, as the lists compute it, for any scroll offset.
TEST(SidebarList, TheFirstRowLookedAtIsNeverPastTheFirstRowShown) {
    // Row pitch and stride pairs. A stride one above the pitch gives separated rows (46/47 full,
    // 30/31 compact), and an equal stride gives packed rows.
    const struct {
        float pitch, stride;
    } lists[] = {{46, 47}, {30, 31}, {30, 30}, {24, 24}};
    for (const auto& list : lists) {
        // Offsets cover zero, fractions, exact multiples, a negative value and large values where
        // float steps are coarse.
        for (float offset : {0.0f, 0.5f, 23.9f, 47.0f, 1000.0f, 4699953.0f, 4700000.0f, 2349999.5f, -10.0f}) {
            SCOPED_TRACE(offset);
            std::size_t shown = 0;  // as the list tests a row: its bottom at or below the top
            const float top = 71.5f;
            while (static_cast<float>(shown) * list.stride + top - offset + list.pitch < top) ++shown;
            // Passing offset minus pitch asks where a row top must sit for the row's bottom to
            // reach the viewport. For the trace above, first_row_near(1, 47) must return 0 or 1.
            const std::size_t first = first_row_near(offset - list.pitch, list.stride);
            EXPECT_LE(first, shown);
            EXPECT_LE(shown - first, 2u) << "starts near the viewport";
        }
    }
    // A NaN offset and a zero stride both give row 0.
    EXPECT_EQ(first_row_near(std::numeric_limits<float>::quiet_NaN(), 47), 0u);
    EXPECT_EQ(first_row_near(100, 0), 0u);
}

TEST(SidebarList, FootPanelsShortenTheListViewport) {
    struct Case {
        const char* name;
        bool update, analysing;
        float reserve;
    };
    const Case cases[] = {
        {"neither", false, false, 0},
        {"an update", true, false, 68},
        {"an analysis", false, true, 68},
        {"both stack 8 apart", true, true, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sidebar s;
        const std::uint64_t id = s.add("/m/a.wav", FileState::queued());
        // Queuing the row's id is what shows the analysis panel and its "Analysing" text.
        if (c.analysing) s.library.queue.push_back(id);
        if (c.update) {
            s.update.emplace();
            s.update->stage = views::UpdateBanner::Stage::Ready;
            s.update->version = "2.0";
        }
        const ui::Ui ui = s.draw();
        // The viewport is the window height less 4, less the foot reserve, less the 71.5 where
        // rows start. With both panels this is 800 - 4 - 128 - 71.5 = 596.5. Each panel alone
        // reserves 68, and both together reserve 128.
        EXPECT_FLOAT_EQ(s.scroll.at(0).viewport_height, 800 - 4 - c.reserve - 71.5f);
        // One full row of stride 47 plus 8 below it, whatever panels are shown.
        EXPECT_FLOAT_EQ(s.scroll.at(0).content_height, 47 + 8);
        EXPECT_EQ(find_text(ui, "Analysing") != nullptr, c.analysing);
        EXPECT_TRUE(ui::layers_balanced(ui.draw_list));
    }
}

TEST(SidebarList, RowsSlideWithThePanelAndTheSplitterNeedsWidth) {
    struct Case {
        const char* name;
        float sw;
        bool compact;
        bool splitter;
    };
    const Case cases[] = {
        {"open", 300, false, true},
        {"compact rows", 300, true, true},
        {"sliding out keeps the row width", 150, false, true},
        {"below 100 the splitter is gone", 90, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sidebar s;
        s.sw = c.sw;
        s.compact = c.compact;
        s.add("/m/a.wav", FileState::queued());
        s.add("/m/b.wav", FileState::queued());
        const ui::Ui ui = s.draw();
        const auto rows = regions_of(ui, WidgetKind::SidebarRow);
        ASSERT_EQ(rows.size(), 2u);
        // Rows keep a 300-wide layout and shift left by 300 - sw as the panel narrows. With sw 150
        // the row spans -140 to 140, which clips to x 0 and width 140. With sw 90 it spans -200 to
        // 80, which clips to x 0 and width 80.
        const float pitch = c.compact ? 30 : 46, x0 = c.sw - 300;
        // Regions are clipped to the sidebar {0, 52, sw, H - 52}.
        const float left = std::max(x0 + 10, 0.0f), right = std::min(x0 + 290, c.sw);
        // The second row starts one stride (pitch + 1) below the first, which starts at 71.5.
        expect_rect(rows[1]->rect, {left, 71.5f + pitch + 1, right - left, pitch});
        const auto splitter = regions_of(ui, WidgetKind::SidebarSplitter);
        ASSERT_EQ(splitter.size(), c.splitter ? 1u : 0u);
        if (c.splitter) {
            // The splitter is 8 wide, centred on x = sw, and runs from 52 down to the 800 window
            // bottom, so its height is 748.
            expect_rect(splitter[0]->rect, {c.sw - 4, 52, 8, 748});
            EXPECT_EQ(splitter[0]->cursor, ui::CursorShape::ResizeHorizontal);
            EXPECT_EQ(&ui.hit_regions.back(), splitter[0]) << "recorded last, over the view area";
        }
    }
}

TEST(SidebarList, RowTextsAndControlsByState) {
    struct Case {
        const char* name;
        FileState state;
        bool compact;
        KeyNotation notation;
        std::vector<std::string> texts;  // every text recorded in the list after the count
        WidgetKind extra;                // a control the row records besides itself, or None
    };
    // An analysed state with a tempo, and a copy with the tempo removed to check the compact row's
    // second text.
    const auto analysed = FileState::analysed(plain_reading());
    AnalysisResult no_tempo = plain_reading();
    no_tempo.tempo.reset();
    const Case cases[] = {
        {"queued",
         FileState::queued(),
         false,
         KeyNotation::both,
         {"Song", "Waiting\u2026"},
         WidgetKind::None},
        {"analysed",
         analysed,
         false,
         KeyNotation::both,
         {"8A", "Song", "A minor \u00B7 120.00 BPM"},
         WidgetKind::None},
        {"musical notation shows no badge",
         analysed,
         false,
         KeyNotation::musical,
         {"Song", "A minor \u00B7 120.00 BPM"},
         WidgetKind::None},
        {"compact analysed shows the tempo alone",
         analysed,
         true,
         KeyNotation::both,
         {"8A", "Song", "120.00"},
         WidgetKind::None},
        {"compact without a tempo has no second text",
         FileState::analysed(no_tempo),
         true,
         KeyNotation::both,
         {"8A", "Song"},
         WidgetKind::None},
        {"failed",
         FileState::failed(FailureKind::damaged),
         false,
         KeyNotation::both,
         {"Song", "Damaged"},
         WidgetKind::ShowFileInExplorer},
        {"missing",
         FileState::missing(),
         false,
         KeyNotation::both,
         {"Locate\u2026", "Song", "Missing"},
         WidgetKind::LocateFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sidebar s;
        s.compact = c.compact;
        s.notation = c.notation;
        // The row shows the file stem "Song", not the path or extension.
        const std::uint64_t id = s.add("/m/Song.wav", c.state);
        const ui::Ui ui = s.draw();
        std::vector<std::string> texts = texts_of(ui);
        ASSERT_FALSE(texts.empty());
        // The count text is recorded before any row and is singular for one file. It is removed so
        // the rest can be compared in order.
        EXPECT_EQ(texts.front(), "1 file");
        texts.erase(texts.begin());
        EXPECT_EQ(texts, c.texts);
        // The name is drawn in palette colour 17 for a missing file and 16 otherwise.
        EXPECT_EQ(find_text(ui, "Song")->colour,
                  ui.palette.colours[c.state.is(FileStateKind::Missing) ? 17 : 16]);
        if (c.extra != WidgetKind::None) {
            const auto extra = regions_of(ui, c.extra);
            ASSERT_EQ(extra.size(), 1u);
            EXPECT_EQ(extra[0]->id.row, id);
            if (c.extra == WidgetKind::ShowFileInExplorer) {
                EXPECT_EQ(extra[0]->tooltip, "Show in Folder");
                // A 24-square button whose right edge is at 282, centred on the first full row:
                // 71.5 + 23 is that row's middle.
                expect_rect(extra[0]->rect, {282 - 24, 71.5f + 23 - 12, 24, 24});
            } else {
                EXPECT_EQ(extra[0]->cursor, ui::CursorShape::Hand);
            }
        }
    }
}

TEST(SidebarList, CountSearchAndSelection) {
    Sidebar s;
    const std::uint64_t a = s.add("/m/alpha.wav", FileState::queued());
    s.add("/m/beta.wav", FileState::queued());
    s.library.selection.insert(a);
    // Hovered and selected: the selection fill, and no hover tint (it is scaled by 1 - s).
    ui::Ui ui = s.draw(WidgetId::with_row(WidgetKind::SidebarRow, a));
    // The count names the total when there is no search.
    EXPECT_NE(find_text(ui, "2 files"), nullptr);
    const auto rects = all_of<ui::DrawCommand::Rect>(ui);
    // The selection fill uses the list_row_hover slot.
    EXPECT_TRUE(std::any_of(rects.begin(), rects.end(),
                            [&](const auto& r) { return r.fill == ui.palette[ui::Slot::list_row_hover]; }));
    // The hover tint would be primary text at alpha 0.05. A selected row never shows it, even when
    // hovered.
    const ui::Rgba tint = ui::with_alpha(ui.palette[ui::Slot::primary_text], 0.05f);
    EXPECT_FALSE(std::any_of(rects.begin(), rects.end(), [&](const auto& r) { return r.fill == tint; }));

    s.search = "zz";
    ui = s.draw();
    // With a search that matches nothing, the count reads matches "of" total.
    EXPECT_NE(find_text(ui, "0 of 2"), nullptr);
    const auto* none = find_text(ui, "No files match \u201Czz\u201D.");
    ASSERT_NE(none, nullptr);
    EXPECT_FLOAT_EQ(none->x, 16);
    // The message sits 16 from the left and 20 below the list top of 71.5.
    EXPECT_FLOAT_EQ(none->y, 91.5f);
    EXPECT_TRUE(regions_of(ui, WidgetKind::SidebarRow).empty());
    // With no rows shown there is no content to scroll, so no scroll bar is recorded.
    EXPECT_TRUE(regions_of(ui, WidgetKind::ScrollBar).empty()) << "nothing to scroll";
}

}  // namespace
}  // namespace kestrune::views
