// The whole-list table: what the toolbar, header and rows record for a given list, sort and search.
#include "views/table_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/key_names.hpp"
#include "ui/scroll_area.hpp"
#include "ui/widget_draw.hpp"
#include "views/table_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::all_of;
using testing::expect_rect;
using testing::find_text;
using testing::has_icon;
using testing::ListFixture;
using testing::plain_reading;
using testing::regions_of;
using testing::texts_of;
using ui::DrawCommand;
using ui::Icon;
using ui::RectF;
using ui::WidgetId;
using ui::WidgetKind;

// With the toolbar and header taking the top 63 DIPs, the rows' band starts at y 50 + 63 = 113 and
// the viewport ends at 50 + 600 = 650. The tests below use both numbers.
constexpr RectF kR{0, 50, 1020, 600};  // u = 1: every column edge is its share

// Each draw passes search, sort and compact to table_view as they stand at the time of the call.
// scroll_keep outlives single draws, so a scroll applied between draws carries into the next
// frame.
struct Table : ListFixture {
    std::string search;
    std::optional<SortOrder> sort;
    bool compact = false;

    // Starts a frame at time now with the given widget hovered, records the table into r, ends the
    // frame and returns the recorded Ui for inspection. Later draws pass a larger now so that time
    // moves forward.
    ui::Ui draw(RectF r = kR, WidgetId hovered = WidgetId::none(), double now = 100) {
        ui::Ui ui = frames.begin(now, hovered);
        // This must be set before table_view runs, so the scroll area keeps its state in
        // scroll_keep. Tests later read entry 2 of it.
        ui.scroll_states = &scroll_keep;
        table_view({library, search, sort, compact, delivery, memos}, ui, r);
        frames.end();
        return ui;
    }
    ui::ScrollStates scroll_keep;
};

// The count reads "N file(s)" for the whole list, or "shown of total" under a search. The CSV
// button is clickable when any file in the whole list is analysed, whatever the search hides.
TEST(TableView, FileCountAndCsvButtonFollowTheWholeList) {
    struct Case {
        const char* name;
        int analysed, queued;
        std::string search;
        const char* count;
        bool csv_clickable;
    };
    // In the last case there is one analysed "keep 0" and two queued "wait" files. The search
    // "wait" shows 2 of 3 and hides the analysed file, yet the CSV button stays clickable.
    const Case cases[] = {
        {"empty list", 0, 0, "", "0 files", false},
        {"one file takes no s", 0, 1, "", "1 file", false},
        {"a search keeping 3 of 10", 3, 7, "keep", "3 of 10", true},
        {"the analysed file hidden by the search still enables the CSV button", 1, 2, "wait", "2 of 3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        // File names contain "keep" or "wait", so a case's search term picks out one group.
        for (int i = 0; i < c.analysed; ++i) t.add_analysed("/m/keep " + std::to_string(i) + ".wav");
        for (int i = 0; i < c.queued; ++i)
            t.add("/m/wait " + std::to_string(i) + ".wav", FileState::queued());
        t.search = c.search;
        const ui::Ui ui = t.draw();
        const auto* count = find_text(ui, c.count);
        ASSERT_NE(count, nullptr);
        // The count text starts 16 in from the left, on the toolbar row at y 50, 36 high and 510
        // wide, which is half of 1020.
        expect_rect({count->x, count->y, count->w, count->h}, {16, 50, 510, 36});
        // A dimmed button records no hit region, so zero regions means not clickable.
        EXPECT_EQ(regions_of(ui, WidgetKind::ExportCsvToDownloads).size(), c.csv_clickable ? 1u : 0u);
        // The dimmed button sits in a 45 % layer.
        const auto layers = all_of<DrawCommand::PushLayer>(ui);
        // The opacity is a float, so it is compared with a tolerance rather than for equality.
        const bool dimmed = std::any_of(layers.begin(), layers.end(),
                                        [](const auto& l) { return std::abs(l.opacity - 0.45f) < 1e-6f; });
        EXPECT_EQ(dimmed, !c.csv_clickable);
        // The draw list's layer pushes and pops must pair up whether or not the button is dimmed.
        EXPECT_TRUE(ui::layers_balanced(ui.draw_list));
    }
}

// The right-most control is recorded first. The Clear button sits 12 from the right edge: 1020 -
// 12 - 24 = 984, and 50 + 6 = 56 down.
TEST(TableView, ToolbarRegionsLieRightToLeftInRecordingOrder) {
    Table t;
    t.add_analysed("/m/a.wav");
    const ui::Ui ui = t.draw();
    // "CSV" is 30 wide in the fake measure: bw = 80, bx = 1020 - 39 - 80; "Sort: Date Added" is 148.
    ASSERT_GE(ui.hit_regions.size(), 3u);
    EXPECT_TRUE(ui.hit_regions[0].id.is(WidgetKind::ClearList));
    expect_rect(ui.hit_regions[0].rect, {984, 56, 24, 24});
    EXPECT_EQ(ui.hit_regions[0].tooltip, "Clear the list (Ctrl+Shift+Delete). Ctrl+Z brings it back.");
    EXPECT_TRUE(ui.hit_regions[1].id.is(WidgetKind::ExportCsvToDownloads));
    expect_rect(ui.hit_regions[1].rect, {901, 58, 80, 20});
    EXPECT_TRUE(ui.hit_regions[2].id.is(WidgetKind::SortMenu));
    // The sort control is its label width plus 34 for the arrow and padding: 148 + 34 = 182. It
    // sits 8 left of the CSV button, so sx = 901 - 8 - 182 = 711, and its region adds 4 on each
    // side: 707, width 190, from y 53 and 30 high.
    const float sw = 148 + 34, sx = 901 - 8 - sw;
    expect_rect(ui.hit_regions[2].rect, {sx - 4, 53, sw + 8, 30});
    EXPECT_NE(find_text(ui, "Sort: Date Added"), nullptr);
}

TEST(TableView, SortStateShowsInTheControlTheArrowsAndTheTooltips) {
    struct Case {
        const char* name;
        std::optional<SortOrder> sort;
        const char* label;
        Icon control_arrow;
        std::optional<TableColumn> arrow_column;  // where a chevron sits in the header
    };
    const Case cases[] = {
        {"list order", std::nullopt, "Sort: Date Added", Icon::arrow_up, std::nullopt},
        {"BPM descending", SortOrder{TableColumn::Bpm, false}, "Sort: BPM", Icon::arrow_down,
         TableColumn::Bpm},
        {"name ascending", SortOrder{TableColumn::Name, true}, "Sort: Name", Icon::arrow_up,
         TableColumn::Name},
        {"range is no column", SortOrder{TableColumn::Range, false}, "Sort: Range", Icon::arrow_down,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        t.sort = c.sort;
        const ui::Ui ui = t.draw();
        ASSERT_NE(find_text(ui, c.label), nullptr);
        // This uses the same layout formula as the toolbar test, but the label is measured with
        // the frame's own measure because the labels differ per case.
        const float sw = ui.text_measure->text_width(c.label, {}) + 34, sx = 901 - 8 - sw;
        // The control's arrow sits at sx, y 57, 14 by 22, at size 15. List order shows the upward
        // arrow.
        EXPECT_TRUE(has_icon(ui, {sx, 57, 14, 22}, c.control_arrow, 15, ui.palette[ui::Slot::primary_text]));
        const auto columns = regions_of(ui, WidgetKind::SortColumn);
        ASSERT_EQ(columns.size(), 8u) << "every shown column but Delivery";
        for (const auto* r : columns) {
            // The region's sub carries the column's enum value.
            const auto column = static_cast<TableColumn>(r->id.sub);
            EXPECT_NE(column, TableColumn::Delivery);
            std::string title(table_column_title(column));
            // The title is lowercased for the tooltip. The cast to unsigned char keeps tolower
            // defined for bytes above 127.
            for (char& ch : title) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const bool here = c.arrow_column == column;
            // Only the sorted column offers a reversal. For Range, which has no header column,
            // every column says "Sort by".
            EXPECT_EQ(r->tooltip, here ? "Sorted by " + title + ". Click to reverse." : "Sort by " + title);
        }
        // A chevron in the header only where the sort column is shown; a right-aligned title has
        // it before the title, so it never runs past the numbers' edge.
        const auto* bpm_title = find_text(ui, "BPM");
        ASSERT_NE(bpm_title, nullptr);
        // The chevron's box lies 15 left of the BPM title, on the header row that starts at y 86
        // (50 + 36), 12 by 26, at size 11.
        const bool bpm_arrow = has_icon(ui, {bpm_title->x - 15, 86, 12, 26}, Icon::chevron_down, 11,
                                        ui.palette[ui::Slot::secondary_text]);
        EXPECT_EQ(bpm_arrow, c.arrow_column == TableColumn::Bpm);
    }
}

// At width 2040 each share counts twice, and columns start from x 10.
TEST(TableView, ColumnTitlesAndRegionsSitOnTheirShares) {
    Table t;
    const RectF r{10, 0, 2040, 400};  // u = 2
    const ui::Ui ui = t.draw(r);
    struct Col {
        const char* title;
        float left, width;
        bool numeric;  // right-aligned over right-aligned numbers
    };
    // The widths add up to 1020, and each left is the running sum of the widths before it: 206 +
    // 75 = 281, + 113 = 394, and so on.
    const Col cols[] = {{"Name", 0, 206, false},    {"Camelot", 206, 75, false},   {"Key", 281, 113, false},
                        {"BPM", 394, 93, true},     {"Loudness", 487, 111, true}, {"True Peak", 598, 111, true},
                        {"Length", 709, 79, true},  {"Format", 788, 119, false},  {"Delivery", 907, 113, false}};
    const auto regions = regions_of(ui, WidgetKind::SortColumn);
    ASSERT_EQ(regions.size(), 8u);
    for (std::size_t i = 0; i < std::size(cols); ++i) {
        SCOPED_TRACE(cols[i].title);
        // For example, BPM starts at x = 10 + 2 × 394 = 798 and is 186 wide.
        const float x = 10 + 2 * cols[i].left;
        const auto* title = find_text(ui, cols[i].title);
        ASSERT_NE(title, nullptr);
        if (cols[i].numeric) {
            // The title's end meets the end of the cells' numbers.
            EXPECT_NEAR(title->x + title->w, x + 2 * cols[i].width - 9, 2.5f);
        } else {
            // Text titles are inset 11 from the column's left edge, and Name is inset 17.5.
            EXPECT_FLOAT_EQ(title->x, x + (i == 0 ? 17.5f : 11.0f));
        }
        // The header row sits 36 below r.y, under the toolbar.
        EXPECT_FLOAT_EQ(title->y, 36);
        // Delivery, the ninth column, records no region. The others come in column order, each 26
        // high.
        if (i < 8) expect_rect(regions[i]->rect, {x, 36, 2 * cols[i].width, 26});
    }
}

TEST(TableView, AnalysedRowCellsReadAsWritten) {
    struct Case {
        const char* name;
        // Each case changes the plain reading and, optionally, the tempo factor applied to the
        // row.
        void (*change)(AnalysisResult&, double& factor);
        std::vector<std::string> want;  // texts that must appear in the row
    };
    const Case cases[] = {
        {"plain reading",
         [](AnalysisResult&, double&) {},
         {"8A", "A minor", "120.00", "\u22129.0 LUFS", "\u22121.5 dBTP", "3:05",
          "FLAC \u00B7 24 \u00B7 44.1 kHz", "Passes"}},
        {"sections within 0.5 BPM read as one tempo",
         [](AnalysisResult& r, double&) {
             // These sections differ by 0.4 BPM, under 0.5, so the row shows one tempo.
             r.tempoSections = {{0, 10, 119.8}, {10, 20, 120.2}};
         },
         {"120.00"}},
        {"sections 120 to 128 read as a range, NaN passed over",
         [](AnalysisResult& r, double&) {
             // The NaN section is skipped, and the others read as a range joined by an en dash.
             r.tempoSections = {{0, 10, 120}, {10, 20, std::nan("")}, {20, 30, 128}};
         },
         {"120\u2013128"}},
        {"a doubled 60.004 BPM rounds to hundredths",
         [](AnalysisResult& r, double& f) {
             // 60.004 × 2 = 120.008, which shows to hundredths as 120.01.
             r.tempo->bpm = 60.004;
             f = 2;
         },
         {"120.01"}},
        {"an hour less 0.4 s", [](AnalysisResult& r, double&) { r.duration = 3599.6; }, {"1:00:00"}},
        {"59.4 s", [](AnalysisResult& r, double&) { r.duration = 59.4; }, {"0:59"}},
        {"48 kHz without a known format",
         [](AnalysisResult& r, double&) {
             // With no format known, the format cell shows the sample rate alone.
             r.sampleRate = 48000;
             r.format.reset();
         },
         {"48 kHz", "Passes"}},
        {"no loudness reads minus infinity, C major is 8B",
         [](AnalysisResult& r, double&) {
             r.loudness.reset();
             // A key of 0 in major mode reads as C major, and its Camelot cell as 8B.
             r.key->key = {0, KeyMode::major};
         },
         {"\u2212\u221E LUFS", "8B", "C major"}},
        {"true peak and silence both fail",
         [](AnalysisResult& r, double&) {
             // A -0.2 dBTP peak and 3 s of leading silence each fail a check, so the summary
             // counts 2 issues.
             r.truePeak = -0.2;
             r.signal->leadingSilence = 3;
         },
         {"\u22120.2 dBTP", "2 issues"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        AnalysisResult r = plain_reading();
        double factor = 1;
        c.change(r, factor);
        const std::uint64_t id = t.add_analysed("/music/Song.flac", r);
        // The tempo factor is set on the library row after adding, since add_analysed takes only
        // the path and the reading.
        t.library.rows[0].tempo_factor = factor;
        const ui::Ui ui = t.draw({0, 50, 4080, 600});  // u = 4: every cell text fits the fake measure
        const auto texts = texts_of(ui);
        for (const std::string& w : c.want)
            EXPECT_NE(std::find(texts.begin(), texts.end(), w), texts.end()) << w;
        // The name cell shows the file stem without its folder or extension.
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Song"), texts.end());
        // The Delivery cell carries the summary as its tooltip, over the row's own region.
        const auto rows = regions_of(ui, WidgetKind::TableRow);
        // The first region is the row's own. The second is the Delivery cell's region, which has
        // the same kind and row id.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1]->id.row, id);
        EXPECT_EQ(rows[1]->tooltip, delivery_issue_summary(check_delivery(t.delivery, r)));
        // The Delivery share starts at 907 × 4 = 3628 and is inset 9 on each side: x 3637, width
        // 434. The row's top is the band top plus 4.5, at 117.5.
        expect_rect(rows[1]->rect, {4 * 907 + 9, 113 + 4.5f, 4 * 113 - 18, 30});
    }
}

TEST(TableView, TruePeakTurnsRedOnlyAboveMinusOne) {
    // Each pair is a true peak and the palette slot its cell must use. Exactly -1.0 keeps slot 16,
    // while -0.9 and positive infinity both take slot 41.
    const std::pair<double, int> cases[] = {
        {-1.0, 16}, {-0.9, 41}, {std::numeric_limits<double>::infinity(), 41}};
    for (const auto& [peak, slot] : cases) {
        SCOPED_TRACE(peak);
        Table t;
        AnalysisResult r = plain_reading();
        r.truePeak = peak;
        t.add_analysed("/m/a.wav", r);
        const ui::Ui ui = t.draw();
        // The expected text comes from the same formatter, so the test does not depend on how
        // infinity is printed.
        const auto* cell = find_text(ui, format_signed_reading(peak) + " dBTP");
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->colour, ui.palette.colours[slot]);
        EXPECT_EQ(cell->align, ui::TextAlign::end);
    }
}

TEST(TableView, RowsWithoutReadingsShowTheirMarkAndNoCells) {
    Table t;
    const std::uint64_t failed = t.add("/m/broken.mp3", FileState::failed(FailureKind::protected_));
    const std::uint64_t missing = t.add("/m/gone.wav", FileState::missing());
    t.add("/m/later.wav", FileState::queued());
    const ui::Ui ui = t.draw();
    const auto rows = regions_of(ui, WidgetKind::TableRow);
    // row, mark (failed); row, mark (missing); row (queued).
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1]->id.row, failed);
    EXPECT_EQ(
        rows[1]->tooltip,
        "Protected by DRM. It\u2019s copy-protected, so no app can read its sound. Songs bought from online "
        "stores before 2009 often are.");
    // The mark region is 14 wide at x 16, spanning the first row's 30 DIPs from 117.5.
    expect_rect(rows[1]->rect, {16, 117.5f, 14, 30});
    EXPECT_EQ(rows[3]->id.row, missing);
    EXPECT_EQ(rows[3]->tooltip, "Missing. Right-click to locate it.");
    // The queued row is third, at 117.5 + 2 × 30 = 177.5. Its icon is drawn without a region of
    // its own.
    EXPECT_TRUE(has_icon(ui, {16, 177.5f, 14, 30}, Icon::queued, 12, ui.palette[ui::Slot::tertiary_text]));
    const auto* gone = find_text(ui, "gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->colour, ui.palette[ui::Slot::secondary_text]);
    // The name starts after the mark: 16 + 14 + 8 = 38.
    EXPECT_FLOAT_EQ(gone->x, 38);
    // A failed file's name keeps the primary colour, while the missing file's name is dimmed to
    // secondary.
    EXPECT_EQ(find_text(ui, "broken")->colour, ui.palette[ui::Slot::primary_text]);
    // Rows without readings draw no loudness cell.
    for (const std::string& s : texts_of(ui)) EXPECT_EQ(s.find("LUFS"), std::string::npos) << s;
}

TEST(TableView, StripesSelectionAndCompactRows) {
    struct Case {
        const char* name;
        bool compact;
        float row_h;
    };
    for (const Case& c : {Case{"regular", false, 30}, Case{"compact", true, 24}}) {
        SCOPED_TRACE(c.name);
        Table t;
        t.compact = c.compact;
        t.add("/m/a.wav", FileState::queued());
        const std::uint64_t b = t.add("/m/b.wav", FileState::queued());
        // The selected row is the second one, index 1, which is also the odd, striped row.
        t.library.selection.insert(b);
        const ui::Ui ui = t.draw();
        // For regular rows this is 2 × 30 + 16.5 = 76.5.
        EXPECT_FLOAT_EQ(t.scroll_keep.at(2).content_height, 2 * c.row_h + 16.5f);
        const float band = 113, top0 = band + 4.5f;
        // Row 1 (odd) has a stripe; the selection fill of a row selected since its first frame is full.
        std::vector<RectF> stripes, selected;
        for (const auto& rect : all_of<DrawCommand::Rect>(ui)) {
            if (rect.fill == ui.palette[ui::Slot::table_surface])
                stripes.push_back({rect.x, rect.y, rect.w, rect.h});
            if (rect.fill == ui.palette[ui::Slot::selected_table_row])
                selected.push_back({rect.x, rect.y, rect.w, rect.h});
        }
        // The filler is drawn first, on a 24-DIP rhythm from the end of the rows: k = 2 is even,
        // so its first stripe is at k = 3; then row 1's own stripe.
        ASSERT_GE(stripes.size(), 3u);
        // For regular rows the rows end at 117.5 + 60 = 177.5, so the filler stripes start at
        // 201.5 and 249.5. They span 1000 from x 10, leaving 10 on each side.
        expect_rect(stripes[0], {10, top0 + 2 * c.row_h + 24, 1000, 24});
        expect_rect(stripes[1], {10, top0 + 2 * c.row_h + 72, 1000, 24});
        // Row 1's own stripe comes last among the table_surface fills, at 147.5 for regular rows.
        expect_rect(stripes.back(), {10, top0 + c.row_h, 1000, c.row_h});
        ASSERT_EQ(selected.size(), 1u);
        // The selection fill covers exactly the rect of the row's stripe.
        expect_rect(selected[0], {10, top0 + c.row_h, 1000, c.row_h});
    }
}

TEST(TableView, HoverTintGivesWayToTheSelection) {
    struct Case {
        const char* name;
        bool selected;
        float tint_alpha;  // of the hover fill in the primary text colour
    };
    for (const Case& c : {Case{"hovered", false, 0.04f}, Case{"hovered and selected", true, 0}}) {
        SCOPED_TRACE(c.name);
        Table t;
        const std::uint64_t id = t.add("/m/a.wav", FileState::queued());
        if (c.selected) t.library.selection.insert(id);
        // The hovered id carries the row's id, so it matches the row under the pointer.
        const ui::Ui ui = t.draw(kR, WidgetId::with_row(WidgetKind::TableRow, id));
        // The exact hover tint is searched for, and a selected row must draw no fill of that
        // colour.
        const ui::Rgba tint = ui::with_alpha(ui.palette[ui::Slot::primary_text], 0.04f);
        const auto rects = all_of<DrawCommand::Rect>(ui);
        const bool tinted =
            std::any_of(rects.begin(), rects.end(), [&](const auto& r) { return r.fill == tint; });
        EXPECT_EQ(tinted, c.tint_alpha > 0);
    }
}

TEST(TableView, EmptyListStartsTheFillerOnTheSecondBand) {
    Table t;
    const ui::Ui ui = t.draw();
    std::vector<float> tops;
    for (const auto& rect : all_of<DrawCommand::Rect>(ui))
        if (rect.fill == ui.palette[ui::Slot::table_surface]) tops.push_back(rect.y);
    ASSERT_GE(tops.size(), 2u);
    // With no rows, the stripes start 24 and 72 below the first row's top, at 141.5 and 189.5.
    EXPECT_FLOAT_EQ(tops[0], 113 + 4.5f + 24);
    EXPECT_FLOAT_EQ(tops[1], 113 + 4.5f + 72);
    // 650 is the viewport's bottom, 50 + 600.
    for (const float top : tops) EXPECT_LT(top, 650) << "no stripe starts below the viewport";
    EXPECT_TRUE(regions_of(ui, WidgetKind::TableRow).empty());
    // The no-results hint belongs to a search only, not to an empty list.
    EXPECT_EQ(find_text(ui, "Check the spelling or try a new search."), nullptr);
}

TEST(TableView, ASearchWithoutMatchesSaysSoBelowTheHeader) {
    Table t;
    t.add_analysed("/m/a.wav");
    // The spaces around the search are kept verbatim inside the title's curly quotes.
    t.search = " zz ";
    const ui::Ui ui = t.draw();
    const auto* title = find_text(ui, "No Results for \u201C zz \u201D");
    ASSERT_NE(title, nullptr);
    // Halfway down the band: 113 + 537 / 2 = 381.5. The title spans the full 1020 from x 0, 26
    // high.
    const float mid = 113 + (650 - 113) / 2.0f;
    expect_rect({title->x, title->y, title->w, title->h}, {0, mid, 1020, 26});
    EXPECT_EQ(title->align, ui::TextAlign::centre);
    EXPECT_NE(find_text(ui, "Check the spelling or try a new search."), nullptr);
    EXPECT_TRUE(
        has_icon(ui, {490, mid - 50, 40, 40}, Icon::search, 33.5f, ui.palette[ui::Slot::tertiary_text]));
    EXPECT_NE(find_text(ui, "0 of 1"), nullptr);
    EXPECT_EQ(regions_of(ui, WidgetKind::SortColumn).size(), 8u) << "the header stays";
}

TEST(TableView, OnlyRowsMeetingTheViewportAreDrawn) {
    Table t;
    for (int i = 0; i < 100; ++i) t.add("/m/" + std::to_string(i) + ".wav", FileState::queued());
    // 600 - 63 = 537 DIPs of rows: rows 0..17 meet it (row 17 starts at 4.5 + 510 = 514.5).
    ui::Ui ui = t.draw();
    // 537 DIPs of 30-DIP rows is 17.9 rows, so rows 0 to 17 each meet the viewport.
    EXPECT_EQ(regions_of(ui, WidgetKind::TableRow).size(), 18u);
    // Scrolled by 300 at once (the state's target and drawn offset agree after the ease).
    ui::apply_scroll_input(t.scroll_keep.at(2), 300, 100);
    t.draw(kR, WidgetId::none(), 101);
    ui = t.draw(kR, WidgetId::none(), 102);
    const auto rows = regions_of(ui, WidgetKind::TableRow);
    ASSERT_FALSE(rows.empty());
    // Row 9 ends at 4.5 + 300 - 300 = 4.5 below the band top; row 9's top at -25.5 is partly hidden.
    EXPECT_EQ(rows.front()->id.row, t.library.rows[9].id);
    // Row 9's region is cut at the band top, 113, rather than starting above it.
    EXPECT_FLOAT_EQ(rows.front()->rect.y, 113) << "clipped to the viewport";
}

}  // namespace
}  // namespace kestrune::views
