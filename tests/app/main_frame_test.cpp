// The main frame over real App states: which view shows and which takes input, the page's scroll
// height, the overlays, and one checker of what every frame must hold, run over a table of states.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/frame.hpp"
#include "support/app_builder.hpp"
#include "ui/scroll_area.hpp"

namespace kestrune::ui {
using namespace kestrune::app;
namespace {

using testing::AppOptions;
using testing::AppUnderTest;
using testing::synthesised_files;
namespace fs = std::filesystem;

// Every frame in these tests passes the same two flags, and the size comes from the app's current
// viewport.
WindowMetrics window_of(const App& app) { return {app.viewport_size.w, app.viewport_size.h, false, true}; }

// A second of frames, then one more well after: every motion at rest (motion is reduced anyway).
FrameOutput settle(App& app) {
    // Times 0.1 to 1.0, then a jump to 6.0. Only the last frame's output is returned, and the
    // app's regions are left as that frame wrote them.
    for (int i = 1; i <= 10; ++i) run_frame(app, window_of(app), 0.1 * i);
    return run_frame(app, window_of(app), 6.0);
}

// Reads app.hit_regions, so it only tells about the most recent run_frame.
bool has_region(const App& app, WidgetKind kind) {
    for (const HitRegion& r : app.hit_regions)
        if (r.id.is(kind)) return true;
    return false;
}

// Matches whole text exactly and returns the first hit or nullptr. A cut or altered text is
// therefore not found, which ALongNoticeIsShownWhole relies on.
const DrawCommand::Text* find_text(const DrawList& list, std::string_view text) {
    for (const DrawCommand& c : list)
        if (const auto* t = std::get_if<DrawCommand::Text>(&c.value); t && t->text == text) return t;
    return nullptr;
}

// Returns 0 when no row is in that state. The caller passes the result on unchecked.
std::uint64_t first_id_with(const App& app, FileStateKind kind) {
    for (const LibraryFile& r : app.library.rows)
        if (r.state.is(kind)) return r.id;
    return 0;
}

// ---- What every frame holds ----

bool shows(const Rgba& c) { return c.a > 0.001f; }

// Every layer opened is closed and none is closed that was not opened; nothing is recorded that
// cannot be seen (a colour at alpha 0.001 or less, a shape without width or height, an empty
// text); no region of a control that is off; no one-line text wider than its box.
void expect_frame_invariants(const App& app, const DrawList& list, std::span<const WidgetId> disabled) {
    // Counts open layers. It must never drop below zero mid-list and must end at zero.
    int depth = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE("command " + std::to_string(i));
        const DrawCommand& c = list[i];
        // if constexpr picks the checks per command type at compile time. Command types with no
        // branch here pass unchecked.
        std::visit(
            [&](const auto& cmd) {
                using C = std::decay_t<decltype(cmd)>;
                if constexpr (std::is_same_v<C, DrawCommand::PushLayer>) {
                    ++depth;
                } else if constexpr (std::is_same_v<C, DrawCommand::PopLayer>) {
                    EXPECT_GT(depth, 0) << "a layer closed that was never opened";
                    --depth;
                } else if constexpr (std::is_same_v<C, DrawCommand::Rect> ||
                                     std::is_same_v<C, DrawCommand::Ellipse>) {
                    // Rects and ellipses need strictly positive width and height. Zero or negative
                    // both fail.
                    EXPECT_TRUE(cmd.w > 0 && cmd.h > 0) << "a shape without area";
                    // A stroke only counts as visible if it is not StrokeKind::none and its colour
                    // has alpha above 0.001. Otherwise the fill must exist and be visible.
                    const bool stroke_shows = cmd.stroke.kind != StrokeKind::none && shows(cmd.stroke.colour);
                    EXPECT_TRUE(stroke_shows || (cmd.fill && shows(*cmd.fill))) << "an invisible shape";
                } else if constexpr (std::is_same_v<C, DrawCommand::Line>) {
                    EXPECT_TRUE(shows(cmd.colour)) << "an invisible line";
                } else if constexpr (std::is_same_v<C, DrawCommand::Path>) {
                    const bool stroke_shows = cmd.stroke.kind != StrokeKind::none && shows(cmd.stroke.colour);
                    EXPECT_TRUE(stroke_shows || (cmd.fill && shows(*cmd.fill))) << "an invisible path";
                } else if constexpr (std::is_same_v<C, DrawCommand::Text>) {
                    EXPECT_FALSE(cmd.text.empty()) << "an empty text";
                    EXPECT_TRUE(shows(cmd.colour)) << "an invisible text: " << cmd.text;
                    // Wrapped text may run over several lines, so only single-line text is
                    // measured. It uses the same measurer that drew it, with 1 px of slack for
                    // rounding.
                    if (!cmd.wrap) {
                        const float width = app.measure->text_width(cmd.text, cmd.style);
                        EXPECT_LE(width, cmd.w + 1) << "\"" << cmd.text << "\" spills out of its box";
                    }
                }
            },
            c.value);
    }
    EXPECT_EQ(depth, 0) << "layers left open";
    // Every region is compared with every disabled id, so one stray region of a disabled control
    // fails.
    for (const HitRegion& r : app.hit_regions)
        for (const WidgetId& off : disabled)
            EXPECT_FALSE(widget_id_eq(r.id, off))
                << "a region for a control that is off, kind " << int(r.id.kind);
}

// One row of the state table: the name for the trace, how to build the app, an optional tweak, and
// the controls that must stay inert.
struct StateCase {
    const char* name;
    AppOptions options;
    // May be null. The loop only calls it when set.
    std::function<void(App&)> setup;
    std::vector<WidgetId> disabled;  // controls that must record no region in this state
};

const WidgetId kToggleList = WidgetId::of(WidgetKind::ToggleFileList);
// The second argument separates ids of the same kind. Sub 0 and sub 1 are the two view-mode
// buttons.
const WidgetId kOneFileMode = WidgetId::with_sub(WidgetKind::SetViewMode, 0);
const WidgetId kWholeListMode = WidgetId::with_sub(WidgetKind::SetViewMode, 1);
const WidgetId kTag = WidgetId::with_sub(WidgetKind::TopBarButton, 1);
const WidgetId kExport = WidgetId::with_sub(WidgetKind::TopBarButton, 2);

TEST(MainFrame, EveryFrameHoldsTheInvariants) {
    const auto& f = synthesised_files();
    const std::vector<fs::path> three = {f.song, f.short_song, f.not_audio};
    // With no files, the list toggle, both view modes, tag and export must record no region. A
    // failed file keeps the view controls but drops tag and export.
    const StateCase cases[] = {
        {"empty list", {}, nullptr, {kToggleList, kOneFileMode, kWholeListMode, kTag, kExport}},
        {"empty list asking for the table",
         {},
         [](App& a) { a.view_mode = ViewMode::WholeList; },
         {kToggleList, kOneFileMode, kWholeListMode, kTag, kExport}},
        {"one file, wide", {.size = {1280, 900}, .files = {f.song}}, nullptr, {}},
        {"one file in a small window", {.dark = true, .size = {560, 420}, .files = {f.song}}, nullptr, {}},
        {"a failed file", {.files = {f.not_audio}}, nullptr, {kTag, kExport}},
        {"the table", {.files = three}, [](App& a) { a.view_mode = ViewMode::WholeList; }, {}},
        {"two selected",
         {.files = three},
         [](App& a) {
             // Indexes rows 0 and 1, so this case loads the three files.
             set_selection(a.library, {a.library.rows[0].id, a.library.rows[1].id});
         },
         {}},
        {"settings open", {.files = {f.song}}, [](App& a) { a.settings_open = true; }, {}},
        {"about dialog",
         {.dark = true, .size = {1100, 720}, .files = {f.song}},
         [](App& a) { a.dialog = AboutDialog{}; },
         {}},
        {"restart dialog",
         {.files = {f.song}},
         [](App& a) {
             a.update_info = UpdateInfo::ready("3.7.0", "<p>Faster scans.</p>");
             a.dialog = RestartToUpdateDialog{};
         },
         {}},
        {"what's new",
         {},
         [](App& a) {
             a.dialog = WhatsNewDialog{"3.7.0", {{.list_item = 1, .heading = 0, .text = "Faster"}}};
         },
         {}},
        {"shortcuts",
         {.size = {700, 500}, .files = {}},
         [](App& a) { a.dialog = KeyboardShortcutsDialog{}; },
         {}},
        {"tour, third page", {}, [](App& a) { a.dialog = TourDialog{2}; }, {}},
        {"notice, drag-over, update and a queued file in the table",
         {.files = three},
         [](App& a) {
             // Several overlays at once, to check that they nest their layers correctly together.
             // The queued row is the third file.
             a.view_mode = ViewMode::WholeList;
             a.notice = "Analysing the first 500 of 812 files.";
             a.notice_until = 100;
             a.drop_hover = PointF{300, 300};
             a.update_info = UpdateInfo::downloading("3.7.0", 0.42f);
             a.library.queue.push_back(a.library.rows[2].id);
         },
         {}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh app, so no state leaks from one case into the next.
        AppUnderTest t{c.options};
        if (c.setup) c.setup(t.app);
        const FrameOutput out = settle(t.app);
        expect_frame_invariants(t.app, out.draw_list, c.disabled);
    }
}

// A notice longer than the window is wide wraps in a taller panel and is shown whole, at the
// window's first size with the file list beside it.
TEST(MainFrame, ALongNoticeIsShownWhole) {
    const auto& f = synthesised_files();
    AppUnderTest t{AppOptions{.files = {f.song, f.short_song}}};
    const std::string text =
        "No file dialog is available to choose where to save. Install xdg-desktop-portal or zenity, or "
        "save the CSV in Downloads with the CSV button (Ctrl+Shift+E).";
    // A notice_until of 100 keeps the notice on through settle's last frame at time 6.0.
    t.app.notice = text;
    t.app.notice_until = 100;
    const FrameOutput out = settle(t.app);
    // A non-null exact match proves the notice was not cut. Together with wrap and the right-edge
    // check, it shows the notice wrapped inside the viewport.
    const DrawCommand::Text* shown = find_text(out.draw_list, text);
    ASSERT_NE(shown, nullptr) << "the notice is cut";
    EXPECT_TRUE(shown->wrap);
    EXPECT_LE(shown->x + shown->w, t.app.viewport_size.w);
    expect_frame_invariants(t.app, out.draw_list, {});
}

// ---- Which view shows, and which takes input ----

TEST(MainFrame, AnEmptyListShowsTheStartPageWhateverTheMode) {
    AppUnderTest t{AppOptions{}};
    // WholeList is requested, yet an empty list must still show the start page's drop well and
    // headline, with no table or sidebar.
    t.app.view_mode = ViewMode::WholeList;
    const FrameOutput out = settle(t.app);
    EXPECT_TRUE(has_region(t.app, WidgetKind::DropWell));
    EXPECT_FALSE(has_region(t.app, WidgetKind::SortColumn)) << "no table";
    EXPECT_FALSE(has_region(t.app, WidgetKind::SidebarRow)) << "no sidebar";
    EXPECT_NE(find_text(out.draw_list, "Know your track."), nullptr);
}

TEST(MainFrame, SeveralSelectedFilesShowTheEmptyStateNotTheFirstFile) {
    const auto& f = synthesised_files();
    AppUnderTest t{AppOptions{.files = {f.song, f.short_song}}};
    set_selection(t.app.library, {t.app.library.rows[0].id, t.app.library.rows[1].id});
    const FrameOutput out = settle(t.app);
    // The count shown in the heading follows the two-file selection. A ShowTable region must
    // appear while the single-file header's CopyReadings does not.
    EXPECT_NE(find_text(out.draw_list, "2 Files Selected"), nullptr);
    EXPECT_TRUE(has_region(t.app, WidgetKind::ShowTable));
    EXPECT_FALSE(has_region(t.app, WidgetKind::CopyReadings)) << "no detail header";
}

// Mid-slide both views are drawn; only the one switched to keeps its regions.
TEST(MainFrame, DuringTheSlideOnlyTheTargetViewTakesInput) {
    AppUnderTest t{AppOptions{.files = {synthesised_files().song}}};
    App& app = t.app;
    // Motion is turned back on so that the switch really slides. Twenty frames up to time 2.0 let
    // the first page settle.
    app.animations.reduce_motion = false;
    for (int i = 1; i <= 20; ++i) run_frame(app, window_of(app), 0.1 * i);
    ASSERT_TRUE(has_region(app, WidgetKind::CopyReadings));

    struct Case {
        const char* name;
        ViewMode to;
        WidgetKind kept, dropped;
    };
    const Case cases[] = {
        {"to the table", ViewMode::WholeList, WidgetKind::SortColumn, WidgetKind::CopyReadings},
        {"back to the file", ViewMode::OneFile, WidgetKind::CopyReadings, WidgetKind::SortColumn},
    };
    // Continues the clock from 2.0. Each case runs its switch at now, samples at now+0.1, finishes
    // at now+2.0, then moves on by 3 s so the next switch starts from rest.
    double now = 2.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.view_mode = c.to;
        run_frame(app, window_of(app), now);
        // 0.1 s into the slide, both views draw text, but has_region must find only the target
        // view's controls.
        const FrameOutput mid = run_frame(app, window_of(app), now + 0.1);
        EXPECT_TRUE(mid.animating);
        EXPECT_NE(find_text(mid.draw_list, "Night Drive (Extended Mix)"), nullptr) << "the page is drawn";
        EXPECT_NE(find_text(mid.draw_list, "Camelot"), nullptr) << "the table is drawn";
        EXPECT_TRUE(has_region(app, c.kept));
        EXPECT_FALSE(has_region(app, c.dropped));
        for (int i = 2; i <= 20; ++i) run_frame(app, window_of(app), now + 0.1 * i);
        now += 3;
    }
}

// A failed file's page holds only the header and the player card, and its scroll height says so.
TEST(MainFrame, FailedFilePageIsOnlyHeaderAndCard) {
    const auto& f = synthesised_files();
    AppUnderTest t{AppOptions{.files = {f.song, f.not_audio}}};
    App& app = t.app;
    struct Case {
        const char* name;
        FileStateKind state;
        bool readings;
    };
    const Case cases[] = {{"analysed", FileStateKind::Analysed, true},
                          {"failed", FileStateKind::Failed, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The analysed case selects the song and the failed case selects the non-audio file. Each
        // settles before measuring.
        select_only(app.library, first_id_with(app, c.state));
        const FrameOutput out = settle(app);
        const LibraryFile& row = *single_selected_file(app.library);
        // The page width is the content width less 32, capped at 1040. For example, content_w 1000
        // gives 968, and content_w 1200 gives 1168, capped to 1040.
        const float content_w = app.viewport_size.w - sidebar_target_width(app);
        const OneFilePageHeights h =
            one_file_page_heights(app, *app.measure, row, std::min(content_w - 32, 1040.0f));
        EXPECT_EQ(h.readings_shown, c.readings);
        // The header and player card plus 32 always count. Readings and report plus 16 count only
        // when readings show, so a failed file's total is header + card + 32.
        const float expect_total =
            h.header + h.player_card + 32 + (c.readings ? h.readings + h.report + 16 : 0);
        EXPECT_FLOAT_EQ(h.total, expect_total);
        // The main pane's scroll height must equal the computed total, so a failed page cannot
        // scroll past its card.
        EXPECT_FLOAT_EQ(app.scroll.at(static_cast<std::uint8_t>(ScrollArea::MainPane)).content_height,
                        h.total);
        // The readings heading is drawn exactly when readings_shown is true.
        EXPECT_EQ(find_text(out.draw_list, "KEY & TEMPO") != nullptr, c.readings);
    }
}

// ---- Overlays ----

TEST(MainFrame, DropOverlayOnlyOverAListWithRows) {
    struct Case {
        const char* name;
        bool rows;
        bool overlay;
    };
    const Case cases[] = {{"rows: the overlay", true, true},
                          {"no rows: the start page's well reacts instead", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppUnderTest t{AppOptions{.files = c.rows ? std::vector<fs::path>{synthesised_files().short_song}
                                                  : std::vector<fs::path>{}}};
        // The same hover point is used in both cases. Only the presence of rows decides who reacts
        // to it.
        t.app.drop_hover = PointF{400, 400};
        const FrameOutput out = settle(t.app);
        EXPECT_EQ(find_text(out.draw_list, "Add to Kestrune") != nullptr, c.overlay);
        // Without rows, the start page's well must show its own release prompt instead of the
        // overlay.
        if (!c.rows) {
            EXPECT_NE(find_text(out.draw_list, "Release to analyse"), nullptr);
        }
    }
}

// With the sidebar hidden the analysis panel floats over the content's lower left, above the
// update panel; with the sidebar shown it sits at the sidebar's foot instead.
TEST(MainFrame, FloatingPanelsStackOverTheContentWhenTheSidebarIsHidden) {
    const auto& f = synthesised_files();
    AppUnderTest t{AppOptions{.size = {1100, 720}, .files = {f.song, f.short_song}}};
    App& app = t.app;
    // A download in progress and a queued row make both the update panel and the analysis panel
    // appear.
    app.update_info = UpdateInfo::downloading("3.7.0", 0.5f);
    app.library.queue.push_back(app.library.rows[1].id);
    struct Case {
        const char* name;
        ViewMode mode;
        // In the table mode the sidebar is hidden, so the caption lies 16 to 276 px from the left.
        // In one-file mode it lies within the first 200 px.
        float min_x, max_x;  // where the "Analysing" caption may lie
    };
    const Case cases[] = {
        {"table: floating over the content", ViewMode::WholeList, 16, 276},
        {"one file: at the sidebar's foot", ViewMode::OneFile, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.view_mode = c.mode;
        const FrameOutput out = settle(app);
        const DrawCommand::Text* caption = find_text(out.draw_list, "Analysing");
        ASSERT_NE(caption, nullptr);
        EXPECT_GE(caption->x, c.min_x);
        EXPECT_LE(caption->x, c.max_x);
        // The window is 720 high. The caption must sit above 720 − 16 − 56 = 648, the top of the
        // update panel.
        EXPECT_LT(caption->y, 720 - 16 - 56) << "above the update panel";
    }
}

TEST(MainFrame, DialogIsRecordedLastAndCaptionDragAreaAfterTheButtons) {
    AppUnderTest t{AppOptions{.files = {synthesised_files().song}}};
    t.app.dialog = AboutDialog{};
    settle(t.app);
    ASSERT_FALSE(t.app.hit_regions.empty());
    // The last region must be the dialog's own, so it is the one hit above everything else.
    EXPECT_TRUE(t.app.hit_regions.back().id.is(WidgetKind::DialogClose) ||
                t.app.hit_regions.back().id.is(WidgetKind::LinkButton))
        << "the dialog's own regions lie on top";
    // Four caption regions, with the drag area last, after the buttons.
    ASSERT_EQ(t.app.caption_regions.size(), 4u);
    EXPECT_EQ(t.app.caption_regions.back().kind, CaptionKind::DragArea);
}

}  // namespace
}  // namespace kestrune::ui
