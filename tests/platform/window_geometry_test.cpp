/*
 * Pins the window-frame arithmetic with table-driven cases. They cover which part of the title bar
 * a point hits and how edge resize bands override that caption result. They also cover where a
 * window first opens, whether a saved placement is usable or must be moved onto a display, how DPI
 * scales the least window size and how it is capped by the usable area. The last cases turn redraw
 * deadlines into a timer delay. SCOPED_TRACE or the failure message prints each row's reason.
 */
#include "platform/window/window_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ui/widget_id.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using ui::CaptionKind;
using ui::CaptionRegion;
using ui::HitRegion;
using ui::WidgetId;
using ui::WidgetKind;

namespace {

// A title bar 1000 wide and 40 high: the drag area under three caption buttons at the right, and a
// search field drawn over the drag area.
struct TitleBar {
    // The drag area spans the whole bar, so the buttons lie on top of it, and a point in both must
    // classify as the button.
    std::vector<CaptionRegion> captions{
        {{0, 0, 1000, 40}, CaptionKind::DragArea},
        {{862, 0, 46, 40}, CaptionKind::Minimise},
        {{908, 0, 46, 40}, CaptionKind::Maximise},
        {{954, 0, 46, 40}, CaptionKind::Close},
    };
    // A hit on the text field turns a drag point into client, while a WindowButton widget does
    // not.
    std::vector<HitRegion> hits{
        {std::nullopt,
         WidgetId::with_sub(WidgetKind::TextField, 0),
         {300, 6, 200, 28},
         ui::CursorShape::IBeam},
        {std::nullopt,
         WidgetId::with_sub(WidgetKind::WindowButton, 3),
         {954, 0, 46, 40},
         ui::CursorShape::Arrow},
        // A window button's widget reaching past its caption region counts like the bare title bar.
        {std::nullopt,
         WidgetId::with_sub(WidgetKind::WindowButton, 1),
         {850, 0, 58, 40},
         ui::CursorShape::Arrow},
    };
};

}  // namespace

TEST(WindowFrame, CaptionClassification) {
    const TitleBar bar;
    struct Case {
        const char* why;
        float x, y;
        CaptionHit want;
    };
    // Regions are half-open: x 1000 and y 40 fall outside the 1000 by 40 drag area, while 999.5,
    // 39.5 is still inside the close button. NaN fails every bound comparison, so it lands in
    // client.
    const Case cases[] = {
        {"bare title bar", 100, 20, CaptionHit::Drag},
        {"widget over the drag area", 350, 20, CaptionHit::Client},
        {"minimise", 870, 20, CaptionHit::Minimise},
        {"maximise", 930, 5, CaptionHit::Maximise},
        {"close", 999.5f, 39.5f, CaptionHit::Close},
        {"window button widget outside its region", 855, 20, CaptionHit::Drag},
        {"right edge of the drag area is outside", 1000, 20, CaptionHit::Client},
        {"below the title bar", 100, 40, CaptionHit::Client},
        {"NaN is never inside", std::nanf(""), 20, CaptionHit::Client},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(classify_caption_point(bar.captions, bar.hits, c.x, c.y), c.want);
    }
    EXPECT_EQ(classify_caption_point({}, bar.hits, 100, 20), CaptionHit::Client)
        << "no caption regions at all";
}

TEST(WindowFrame, ResizeBandsThenCaption) {
    // The cases imply a top band of rows 0 to 7 and corners reaching 16 units along the top, twice
    // the inset of 8.
    const FrameSize normal{1000, 700, 8, 4, false};
    FrameSize maximised = normal;
    maximised.maximised = true;
    struct Case {
        const char* why;
        const FrameSize& frame;
        int x, y;
        CaptionHit caption;
        FrameHit want;
    };
    // Over a caption button only rows 0 and 1 resize, so x 990, y 1 is the top-right corner but y
    // 2 is the button. Away from the buttons the top band runs down to y 7, and a maximised frame
    // has no bands.
    const Case cases[] = {
        {"top band over the drag area", normal, 500, 7, CaptionHit::Drag, FrameHit::ResizeTop},
        {"below the band the title bar drags", normal, 500, 8, CaptionHit::Drag, FrameHit::Caption},
        {"top left corner reaches 2 x inset", normal, 15, 3, CaptionHit::Drag, FrameHit::ResizeTopLeft},
        {"only 2 units of band over a button", normal, 990, 1, CaptionHit::Close, FrameHit::ResizeTopRight},
        {"the rest of the button is client", normal, 980, 2, CaptionHit::Close, FrameHit::Client},
        {"button away from the corner", normal, 930, 1, CaptionHit::Maximise, FrameHit::ResizeTop},
        {"the close button reaches the right edge", normal, 999, 20, CaptionHit::Close, FrameHit::Client},
        {"right edge elsewhere", normal, 997, 300, CaptionHit::Client, FrameHit::ResizeRight},
        {"left edge", normal, 0, 300, CaptionHit::Client, FrameHit::ResizeLeft},
        {"bottom", normal, 500, 699, CaptionHit::Client, FrameHit::ResizeBottom},
        {"bottom right corner", normal, 990, 698, CaptionHit::Client, FrameHit::ResizeBottomRight},
        {"inside", normal, 500, 300, CaptionHit::Client, FrameHit::Client},
        {"maximised: no bands, the button is client", maximised, 980, 0, CaptionHit::Close, FrameHit::Client},
        {"maximised: the title bar still drags", maximised, 500, 0, CaptionHit::Drag, FrameHit::Caption},
        {"maximised: edges are client", maximised, 0, 699, CaptionHit::Client, FrameHit::Client},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(frame_hit_test(c.frame, c.x, c.y, c.caption), c.want);
    }
    // A DPI below 96 is raised to 96 before the bands are scaled.
    EXPECT_EQ(frame_bands(100, 100, 144, false).inset, 12);
    EXPECT_EQ(frame_bands(100, 100, 72, false).border, 4) << "below 96 DPI counts as 96";
}

TEST(WindowPlacement, FirstPlacementAndSavedOnes) {
    // The first placement is 1100 by 720, centred in the work area: (1920 − 1100) / 2 = 410 and
    // (1040 − 720) / 2 = 160.
    EXPECT_EQ(initial_placement({0, 0, 1920, 1040}, 96), (IntRect{410, 160, 1100, 720}));
    // A work area too small for 1100 by 720 gets a 16-unit margin all round: 1024 − 32 = 992 and
    // 728 − 32 = 696.
    EXPECT_EQ(initial_placement({0, 0, 1024, 728}, 96), (IntRect{16, 16, 992, 696}));
    // Offsets add to the display's origin: 1920 + 410 = 2330 and 30 + (1050 − 720) / 2 = 195. At
    // 72 DPI the window is sized as at 96.
    EXPECT_EQ(initial_placement({1920, 30, 1920, 1050}, 72), (IntRect{2330, 195, 1100, 720}))
        << "a second display, and a DPI below 96";
    EXPECT_EQ(initial_placement({0, 0, 3840, 2160}, 192), (IntRect{820, 360, 2200, 1440}));

    const std::vector<IntRect> displays{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* why;
        std::optional<WindowPlacement> saved;
        bool want;
    };
    // The second display spans x 1920 to 3200. A window starting at x 3200 only shares that edge
    // and is rejected, while one at 3100 overlaps the display by 100.
    const Case cases[] = {
        {"none saved", std::nullopt, false},
        {"on the first display", WindowPlacement{100, 100, 900, 600, true}, true},
        {"partly on the second", WindowPlacement{3100, 900, 400, 400, false}, true},
        {"200 wide is too small", WindowPlacement{100, 100, 200, 600, false}, false},
        {"200 high is too small", WindowPlacement{100, 100, 600, 200, false}, false},
        {"on no display", WindowPlacement{-5000, -5000, 900, 600, false}, false},
        {"touching only an edge", WindowPlacement{3200, 0, 900, 600, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(placement_usable(c.saved, displays), c.want);
    }

    struct Fit {
        const char* why;
        WindowPlacement saved;
        WindowPlacement want;
    };
    // A window hanging off the second display is pulled back until its far corner meets the
    // display's: 3200 − 400 = 2800 and 1024 − 400 = 624.
    const Fit fits[] = {
        {"inside: unchanged", {100, 100, 900, 600, true}, {100, 100, 900, 600, true}},
        {"larger than every display: the display it starts on", {0, 0, 65535, 65535, false},
         {0, 0, 1920, 1080, false}},
        {"hanging off the second display: moved in", {3100, 900, 400, 400, false}, {2800, 624, 400, 400, false}},
    };
    for (const Fit& f : fits) {
        SCOPED_TRACE(f.why);
        const WindowPlacement got = fit_placement(f.saved, displays);
        EXPECT_EQ(got, f.want);
    }
}

TEST(WindowScale, DpiAndLeastSize) {
    EXPECT_EQ(window_dpi(1100, 1100), 96.0f);
    EXPECT_EQ(window_dpi(2200, 1100), 192.0f) << "a desktop scaled by 2";
    EXPECT_EQ(window_dpi(0, 1100), 96.0f);
    // The least size is 820 by 560 at 96 DPI and scales by DPI / 96, so 144 gives 1230 by 840.
    // Both 72 and NaN yield the 96 DPI size.
    EXPECT_EQ(min_window_size(144), (IntRect{0, 0, 1230, 840}));
    EXPECT_EQ(min_window_size(72), (IntRect{0, 0, 820, 560}));
    EXPECT_EQ(min_window_size(std::nanf("")), (IntRect{0, 0, 820, 560}));
}

TEST(WindowScale, LeastSizeFitsTheUsableArea) {
    struct Case {
        const char* what;
        IntRect least;
        std::optional<IntRect> usable;
        IntRect want;
    };
    // Each side of the least size is capped by the matching side of the usable area regardless of
    // the area's origin, so a panel's 1048-unit height caps 1120 at 1048. An absent or zero-sized
    // area leaves the least size unchanged.
    const Case cases[] = {
        {"200 % on 1920 x 1080: taller than the screen's 540 units", {0, 0, 820, 560}, IntRect{0, 0, 960, 540},
         {0, 0, 820, 540}},
        {"a panel takes part of the height", {0, 0, 1640, 1120}, IntRect{0, 32, 1920, 1048}, {0, 0, 1640, 1048}},
        {"both ways too large", {0, 0, 1640, 1120}, IntRect{0, 0, 800, 600}, {0, 0, 800, 600}},
        {"fits: unchanged", {0, 0, 820, 560}, IntRect{0, 0, 1920, 1080}, {0, 0, 820, 560}},
        {"no area known", {0, 0, 820, 560}, std::nullopt, {0, 0, 820, 560}},
        {"an empty area is no area", {0, 0, 820, 560}, IntRect{0, 0, 0, 0}, {0, 0, 820, 560}},
    };
    for (const auto& c : cases) EXPECT_EQ(clamp_least_size(c.least, c.usable), c.want) << c.what;
}

TEST(FrameTimer, DeadlinesAndDelays) {
    const std::optional<double> none;
    const std::vector<std::optional<double>> deadlines{none, 12.5, none, 10.65, 30.0};
    EXPECT_EQ(earliest_deadline(deadlines), 10.65);
    EXPECT_EQ(earliest_deadline(std::vector<std::optional<double>>{none, none}), std::nullopt);
    // A deadline the frame just drawn has met arms no timer: the tooltip shown at 2.61 s while the
    // pointer rests on it would redraw the idle window every 10 ms.
    EXPECT_EQ(earliest_deadline_after(deadlines, 11.0), 12.5);
    EXPECT_EQ(earliest_deadline_after(std::vector<std::optional<double>>{2.61, none}, 40.0), std::nullopt);
    // earliest_deadline_after counts only deadlines strictly later than now, so a deadline equal
    // to now arms no timer.
    EXPECT_EQ(earliest_deadline_after(std::vector<std::optional<double>>{40.0}, 40.0), std::nullopt);

    struct Case {
        const char* why;
        double deadline, now;
        int want_ms;
    };
    // The delay is the gap to the deadline in milliseconds, (10.65 − 10.0) × 1000 = 650, held
    // between 10 ms and one minute. Past, very near and infinite deadlines therefore all land on a
    // bound.
    const Case cases[] = {
        {"a notice expiring at 10 s fades until 10.65 s", 10.65, 10.0, 650},
        {"3 ms ahead waits the least 10 ms", 5.003, 5.0, 10},
        {"in the past fires after 10 ms", 1.0, 5.0, 10},
        {"5 minutes ahead waits one minute", 300.0, 0.0, 60000},
        {"infinitely far waits one minute", std::numeric_limits<double>::infinity(), 0.0, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(frame_timer_delay_ms(c.deadline, c.now), c.want_ms);
    }
}
