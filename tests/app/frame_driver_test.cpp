// The frame driver over a real App: housekeeping that falls due with time, and the hover, tooltip
// and cursor resolved against the regions a frame has just recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/actions.hpp"
#include "app/frame.hpp"
#include "model/saved_list.hpp"
#include "render/text_measurer.hpp"
#include "support/app_builder.hpp"
#include "ui/text_field.hpp"

namespace kestrune::ui {
using namespace kestrune::app;
namespace {

using testing::AppOptions;
using testing::AppUnderTest;
namespace fs = std::filesystem;

constexpr WindowMetrics kWindow{1100, 720, false, true};

const HitRegion* region_of(const App& app, WidgetKind kind) {
    for (const HitRegion& r : app.hit_regions)
        if (r.id.is(kind)) return &r;
    return nullptr;
}

PointF centre_of(const HitRegion& r) { return {r.rect.x + r.rect.w / 2, r.rect.y + r.rect.h / 2}; }

std::size_t texts_equal_to(const DrawList& list, std::string_view text) {
    std::size_t n = 0;
    for (const DrawCommand& c : list)
        if (const auto* t = std::get_if<DrawCommand::Text>(&c.value); t && t->text == text) ++n;
    return n;
}

TEST(FrameDriver, NoticeIsKeptWhileItFadesAndDroppedAfter) {
    struct Case {
        const char* name;
        double expired_ago;  // now minus the notice's expiry
        bool kept;
    };
    const Case cases[] = {
        {"still showing", -1.0, true},
        {"fading, 0.5 s past its expiry", 0.5, true},
        {"0.59 s past: still held", 0.59, true},
        {"0.7 s past: dropped in this frame", 0.7, false},
    };
    AppUnderTest t{AppOptions{}};
    t.app.animations.reduce_motion = false;  // the fade is what is looked at
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.app.notice = "Exported Kestrune Analysis.csv.";
        t.app.notice_until = 1000.0;
        run_frame(t.app, kWindow, 90.0);  // the notice rises
        run_frame(t.app, kWindow, 91.0);
        t.app.notice_until = 100.0 - c.expired_ago;
        const FrameOutput out = run_frame(t.app, kWindow, 100.0);
        EXPECT_EQ(t.app.notice.has_value(), c.kept);
        EXPECT_EQ(texts_equal_to(out.draw_list, "Exported Kestrune Analysis.csv.") > 0, c.kept);
    }
}

TEST(FrameDriver, FirstRunTourOpensOnTheFirstFrameWithNothingOpen) {
    struct Case {
        const char* name;
        bool toured, settings_open, dialog_open;
        bool opens;
    };
    const Case cases[] = {
        {"a first run with nothing open", false, false, false, true},
        {"the tour was taken before", true, false, false, false},
        {"the settings page is open: it waits", false, true, false, false},
        {"another dialog is open: it waits", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppUnderTest t{AppOptions{}};
        t.app.tour_pending = true;
        t.app.prefs.toured = c.toured;
        t.app.settings_open = c.settings_open;
        if (c.dialog_open) t.app.dialog = AboutDialog{};
        run_frame(t.app, kWindow, 1.0);
        EXPECT_EQ(t.app.dialog == std::optional<Dialog>(TourDialog{0}), c.opens);
        EXPECT_EQ(t.app.tour_pending, !c.opens) << "the request is kept until the tour opens";
    }
}

TEST(FrameDriver, SaveOfTheListRunsWhenDueEvenWithTheSettingsOpen) {
    AppUnderTest t{AppOptions{.files = {testing::synthesised_files().short_song}}};
    const fs::path saved = library_path(t.app.data_folder);
    fs::remove(saved);
    t.app.settings_open = true;
    t.app.library_save_at = 5.0;

    run_frame(t.app, kWindow, 4.9);
    EXPECT_FALSE(fs::exists(saved)) << "not yet due";
    EXPECT_EQ(t.app.library_save_at, 5.0);

    run_frame(t.app, kWindow, 5.0);
    EXPECT_FALSE(t.app.library_save_at.has_value());
    wait_for_library_save(t.app.library);
    EXPECT_TRUE(fs::exists(saved));
    run_frame(t.app, kWindow, 5.1);
    EXPECT_TRUE(t.app.library.list_on_disk);
}

// Changes arm the save a second after the last of them, so that a burst is written once; but
// changes that never pause for a second still get written no later than 1.2 s after the first one
// not yet saved (the write itself takes the rest of the 2 s a kill may lose).
TEST(FrameDriver, TheListIsSavedSoonAfterItsFirstUnsavedChangeWhateverFollows) {
    struct Case {
        const char* name;
        std::vector<double> changes;  // UI times of the changes
        std::vector<double> saves;    // UI times at which a frame hands a save over
    };
    const Case cases[] = {
        {"one change: a second later", {2.0}, {3.0}},
        {"a burst with a pause: once, a second after its last change", {2.0, 2.1, 2.2}, {3.2}},
        {"a change every 0.5 s: every 1.2 s at the latest",
         {2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0},
         {3.2, 4.7, 6.0}},
        {"a change every 0.1 s",
         {2.0, 2.1, 2.2, 2.3, 2.4, 2.5, 2.6, 2.7, 2.8, 2.9, 3.0, 3.1, 3.2, 3.3},
         {3.2, 4.3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppUnderTest t{AppOptions{.files = {testing::synthesised_files().short_song}}};
        wait_for_library_save(t.app.library);
        std::vector<double> saves;
        std::size_t next = 0;
        for (int tick = 200; tick <= 700; ++tick) {
            const double now = tick / 100.0;
            if (next < c.changes.size() && std::abs(c.changes[next] - now) < 1e-9) {
                ++next;
                t.app.now = now;
                t.app.library.dirty = true;
                arm_library_save(t.app);
            }
            const bool armed = t.app.library_save_at.has_value();
            run_frame(t.app, kWindow, now);
            if (armed && !t.app.library_save_at) saves.push_back(now);
        }
        ASSERT_EQ(saves.size(), c.saves.size());
        for (std::size_t i = 0; i < saves.size(); ++i)
            EXPECT_NEAR(saves[i], c.saves[i], 0.0101) << i;  // a frame every 10 ms
    }
}

// A due save is written on the saver's thread: the frame that hands it over leaves the list not on
// disk until the write's result comes back. A failing write is said once, when its result comes,
// and the list is written again at the next change.
TEST(FrameDriver, ABackgroundSaveThatFailsIsSaidOnceAndTriedAgain) {
    AppUnderTest t{AppOptions{.files = {testing::synthesised_files().short_song}}};
    const fs::path saved = library_path(t.app.data_folder);
    fs::remove(saved);
    fs::create_directories(saved / "in-the-way");
    const auto save_due_at = [&t](double at) {
        t.app.library_save_at = at;
        run_frame(t.app, kWindow, at);
        EXPECT_FALSE(t.app.library.list_on_disk) << "the frame itself wrote the list";
        wait_for_library_save(t.app.library);
        run_frame(t.app, kWindow, at + 0.1);
    };
    save_due_at(5.0);
    ASSERT_TRUE(t.app.notice);
    EXPECT_EQ(t.app.notice->rfind("Couldn\u2019t save the file list to " + saved.string() + ": Is a directory.", 0), 0u)
        << *t.app.notice;
    EXPECT_TRUE(t.app.library_file.failing);
    t.app.notice.reset();
    save_due_at(6.0);
    EXPECT_FALSE(t.app.notice) << "said again";
    EXPECT_FALSE(t.app.library.list_on_disk);
    fs::remove_all(saved);
    save_due_at(7.0);
    EXPECT_FALSE(t.app.library_file.failing);
    EXPECT_TRUE(t.app.library.list_on_disk);
    EXPECT_TRUE(fs::is_regular_file(saved));
}

TEST(FrameDriver, WindowFactsAndRegionsReachTheApp) {
    AppUnderTest t{AppOptions{}};
    const FrameOutput out = run_frame(t.app, {800, 500, true, false}, 3.0);
    EXPECT_EQ(t.app.viewport_size, (SizeF{800, 500}));
    EXPECT_TRUE(t.app.window_maximised);
    EXPECT_FALSE(t.app.caption_buttons);
    EXPECT_EQ(t.app.now, 3.0);
    ASSERT_EQ(out.caption_regions.size(), t.app.caption_regions.size());
    for (std::size_t i = 0; i < out.caption_regions.size(); ++i)
        EXPECT_EQ(out.caption_regions[i].rect, t.app.caption_regions[i].rect);
    // Without caption buttons only the title-bar drag area is left.
    ASSERT_EQ(out.caption_regions.size(), 1u);
    EXPECT_EQ(out.caption_regions[0].kind, CaptionKind::DragArea);
    EXPECT_EQ(out.caption_regions[0].rect, (RectF{0, 0, 800, 52}));
    EXPECT_NE(region_of(t.app, WidgetKind::DropWell), nullptr) << "the start page's regions are kept";
}

// The window's text input runs only where typing reaches something, and the input method is told
// where the caret is: the focused field's caret, or the search field's that typing would start.
TEST(FrameDriver, TypingHasAPlaceOnlyWhereItReachesSomething) {
    AppUnderTest t{AppOptions{}};
    EXPECT_FALSE(run_frame(t.app, kWindow, 1.0).text_input) << "an empty list: a letter starts nothing";

    append_row(t.app.library, fs::path("/music/a.wav"), FileState::queued(), 1);
    ++t.app.library.rows_version;
    const auto idle = run_frame(t.app, kWindow, 2.0).text_input;
    ASSERT_TRUE(idle) << "a letter starts a search";
    const HitRegion* field = region_of(t.app, WidgetKind::TextField);
    ASSERT_NE(field, nullptr);
    EXPECT_GE(idle->x, field->rect.x);
    EXPECT_LE(idle->x + idle->w, field->rect.x + field->rect.w);
    EXPECT_GT(idle->y + idle->h / 2, field->rect.y);
    EXPECT_LT(idle->y + idle->h / 2, field->rect.y + field->rect.h);

    t.app.focused_field = static_cast<std::uint8_t>(kSearchField);
    text_field_set_text(t.app.text_fields[kSearchField], "abc");
    const auto typed = run_frame(t.app, kWindow, 3.0).text_input;
    ASSERT_TRUE(typed);
    EXPECT_GT(typed->x, idle->x) << "the caret follows the text";

    t.app.dialog = AboutDialog{};
    EXPECT_FALSE(run_frame(t.app, kWindow, 4.0).text_input) << "a dialog takes no typing";
    t.app.dialog.reset();
    t.app.focused_field = kNoFocusedField;
    t.app.settings_open = true;
    EXPECT_FALSE(run_frame(t.app, kWindow, 5.0).text_input) << "the settings page starts no search";
}

// The well's tooltip needs the well hovered 0.6 s, fades in over 0.12 s while asking for frames,
// and is hidden by a press, a drag or the pointer leaving.
TEST(FrameDriver, TooltipWaitsFadesAndHides) {
    AppUnderTest t{AppOptions{}};
    App& app = t.app;
    run_frame(app, kWindow, 1.0);
    const HitRegion* well = region_of(app, WidgetKind::DropWell);
    ASSERT_NE(well, nullptr);
    ASSERT_TRUE(well->tooltip.has_value());
    const std::string tip = *well->tooltip;
    app.pointer = centre_of(*well);

    run_frame(app, kWindow, 2.0);
    EXPECT_TRUE(app.hovered.is(WidgetKind::DropWell));
    EXPECT_EQ(app.hover_since, 2.0) << "hover starts with the frame that finds it";

    struct Step {
        const char* name;
        double t;
        bool shown, animating;
    };
    const Step steps[] = {
        {"0.5 s: too early", 2.5, false, false},
        {"0.66 s: fading in", 2.66, true, true},
        {"0.8 s: fully shown", 2.8, true, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const FrameOutput out = run_frame(app, kWindow, s.t);
        EXPECT_EQ(texts_equal_to(out.draw_list, tip), s.shown ? 1u : 0u);
        EXPECT_EQ(out.animating, s.animating);
    }

    app.pressed = WidgetId::of(WidgetKind::DropWell);
    EXPECT_EQ(texts_equal_to(run_frame(app, kWindow, 3.0).draw_list, tip), 0u) << "pressed";
    app.pressed.reset();
    app.drag = ScrollThumbDrag{};
    EXPECT_EQ(texts_equal_to(run_frame(app, kWindow, 3.1).draw_list, tip), 0u) << "dragging";
    app.drag.reset();

    app.pointer.reset();
    EXPECT_EQ(texts_equal_to(run_frame(app, kWindow, 3.2).draw_list, tip), 0u) << "pointer outside";
    EXPECT_TRUE(app.hovered.is(WidgetKind::DropWell)) << "outside the window hover keeps its last value";
    EXPECT_EQ(app.hover_since, 2.0);
}

TEST(FrameDriver, CursorFollowsTheDragElseTheRegionUnderThePointer) {
    AppUnderTest t{AppOptions{}};
    App& app = t.app;
    run_frame(app, kWindow, 1.0);
    const HitRegion* link = nullptr;
    for (const HitRegion& r : app.hit_regions)
        if (r.id.is(WidgetKind::LinkButton)) link = &r;
    ASSERT_NE(link, nullptr);
    const PointF on_link = centre_of(*link);
    const PointF on_nothing{2, 700};

    struct Case {
        const char* name;
        std::optional<PointF> pointer;
        std::optional<Drag> drag;
        CursorShape want;
    };
    const Case cases[] = {
        {"over the choose-files link, which lies over the well", on_link, std::nullopt, CursorShape::Hand},
        {"over no region", on_nothing, std::nullopt, CursorShape::Arrow},
        {"outside the window", std::nullopt, std::nullopt, CursorShape::Arrow},
        {"a sidebar drag keeps its cursor off the splitter", on_link, SidebarResizeDrag{},
         CursorShape::ResizeHorizontal},
        {"a text selection keeps the I-beam", on_nothing, TextSelectionDrag{}, CursorShape::IBeam},
        {"a scroll-thumb drag shows the region's cursor", on_link, ScrollThumbDrag{}, CursorShape::Hand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.pointer = c.pointer;
        app.drag = c.drag;
        EXPECT_EQ(run_frame(app, kWindow, 2.0).cursor, c.want);
    }
}

// The dialogs' texts measured ahead: a dialog opening afterwards measures nothing new in its first
// frame (measuring it cold loads its fonts and shapes its lines: milliseconds), and its frames are
// the very ones an App that measured nothing ahead draws.
TEST(FrameDriver, DialogsMeasuredAheadOpenWithNothingLeftToMeasure) {
    struct Case {
        const char* name;
        std::function<void(App&)> open;
    };
    const Case cases[] = {
        {"the keyboard shortcuts", [](App& app) { perform_action(app, action::ShowShortcuts{}); }},
        {"the tour", [](App& app) { perform_action(app, action::TakeTheTour{}); }},
        {"about", [](App& app) { perform_action(app, action::ShowAbout{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppUnderTest ahead{AppOptions{}}, cold{AppOptions{}};
        for (AppUnderTest* t : {&ahead, &cold}) {
            t->app.animations.reduce_motion = false;
            run_frame(t->app, kWindow, 1.0);
        }
        measure_dialogs_ahead(ahead.app, kWindow);
        const auto& measurer = dynamic_cast<const render::TextMeasurer&>(*ahead.app.measure);
        const std::size_t measured = measurer.cached_answers();
        for (AppUnderTest* t : {&ahead, &cold}) c.open(t->app);
        for (const double now : {2.0, 2.0 + 1.0 / 60, 3.0}) {
            const FrameOutput a = run_frame(ahead.app, kWindow, now), b = run_frame(cold.app, kWindow, now);
            EXPECT_TRUE(draw_lists_equal(a.draw_list, b.draw_list)) << "at " << now;
            EXPECT_EQ(a.animating, b.animating) << "at " << now;
        }
        EXPECT_EQ(measurer.cached_answers(), measured) << "the opening measured a text not measured ahead";
    }
}

}  // namespace
}  // namespace kestrune::ui
