/*
 * Checks what the welcome tour draws on each of its four steps: the title, the two footer buttons,
 * the row of progress dots, the reading picture on step 2, and the fade-in of a newly shown page.
 * Each test opens a Frame, calls welcome_tour_content (or dialogs_overlay) once per frame, and
 * then inspects the draw commands, texts and hit regions recorded in that frame. Positions
 * expected below are worked out from the content rectangle kContent, so moving it means
 * recomputing them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "views/dialogs.hpp"
#include "views/views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using ui::DrawCommand;
using ui::WidgetKind;

// The content area at x 100, y 80, 472 wide and 290 high; the title box, the dots row and the pill
// positions below are all derived from these four figures.
const ui::RectF kContent{100, 80, 472, 290};

TEST(WelcomeTour, PagesTheirButtonsAndDots) {
    struct Case {
        std::uint8_t step;
        const char* title;
        const char* confirm;
        const char* back;
    };
    // Step 0 offers "Skip" as its second button, the middle steps "Back", and the last step's
    // confirm reads "Get Started".
    const Case cases[] = {
        {0, "Welcome to Kestrune", "Show Me", "Skip"},
        {1, "Drop your music in", "Next", "Back"},
        {2, "Read it, then hear it", "Next", "Back"},
        {3, "Mix and tag", "Get Started", "Back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Frame f;
        const auto buttons = welcome_tour_content(f.ui, kContent, c.step);
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(buttons[0].label, c.confirm);
        EXPECT_TRUE(buttons[0].primary && buttons[0].enabled);
        EXPECT_TRUE(buttons[0].id.is(WidgetKind::DialogConfirm));
        EXPECT_EQ(buttons[1].label, c.back);
        EXPECT_FALSE(buttons[1].primary);
        EXPECT_TRUE(buttons[1].id.is(WidgetKind::DialogBack));
        // The content function only returns the buttons; their clickable regions come later from
        // the footer, so none may exist yet.
        EXPECT_TRUE(f.ui.hit_regions.empty()) << "the footer records the buttons' regions";

        const auto* title = f.text(c.title);
        ASSERT_NE(title, nullptr);
        testing::expect_rect(testing::box_of(*title), {100, 250, 472, 28});

        // The dots row: 60 DIP centred, one 18-wide pill at the step's place, three 8-wide dots.
        std::vector<float> pills, dots;
        for (const auto* r : f.all<DrawCommand::Rect>()) {
            // The dots row lies on the content's bottom edge, at y 80 + 290 - 8 = 362 with height
            // 8, and any rectangle elsewhere is skipped.
            if (r->y != 80 + 290 - 8 || r->h != 8) continue;
            (r->w == 18 ? pills : dots).push_back(r->x);
            if (r->w == 18) {
                EXPECT_EQ(*r->fill, f.slot(31));
            }
        }
        ASSERT_EQ(pills.size(), 1u);
        EXPECT_EQ(dots.size(), 3u);
        // The 60-wide row is centred at 100 + 472 / 2 = 336, so it starts at 306, and each step
        // moves the pill 14 to the right: step 3 puts it at 306 + 42 = 348.
        EXPECT_FLOAT_EQ(pills[0], 100 + 236 - 30 + 14.0f * c.step);
    }
}

// On step 2 the picture is made of 2-wide, radius-1 bars between 3 and 15 high, with 24 bars in
// slot 31 followed by 24 in slot 35 at 0.35 alpha.
TEST(WelcomeTour, ReadingPictureBarsSplitIntoPlayedAndRest) {
    Frame f;
    welcome_tour_content(f.ui, kContent, 2);
    int played = 0, rest = 0;
    for (const auto* r : f.all<DrawCommand::Rect>()) {
        if (r->w != 2 || r->radius != 1) continue;
        EXPECT_GE(r->h, 3.0f);
        EXPECT_LE(r->h, 15.0f);
        if (*r->fill == f.slot(31)) {
            ++played;
            EXPECT_EQ(rest, 0) << "the played bars come first";
        } else {
            EXPECT_EQ(*r->fill, testing::alpha_of(f.slot(35), 0.35f));
            ++rest;
        }
    }
    EXPECT_EQ(played, 24);
    EXPECT_EQ(rest, 24);
    EXPECT_TRUE(f.has_text("A minor") && f.has_text("140.00") && f.has_text("8A"));
}

TEST(WelcomeTour, EachPageSpringsInWhenFirstShown) {
    // The page's own layer is the first pushed layer with neither a transform nor a clip; -1 means
    // that no such layer was drawn.
    const auto page_opacity = [](const Frame& f) {
        for (const auto* l : f.all<DrawCommand::PushLayer>())
            if (!l->transform && !l->clip) return l->opacity;
        return -1.0f;
    };
    // The first frame opens at time 10 and the next at 12, long enough for the page to settle at
    // full opacity; the third comes only 0.02 later and shows a different step.
    Frame f(false, 10);
    welcome_tour_content(f.ui, kContent, 1);
    EXPECT_EQ(page_opacity(f), 0.0f);
    // While the page is still fading in, the frame asks for another frame.
    EXPECT_TRUE(f.ui.needs_frame);
    f.end();
    f.begin(12);
    welcome_tour_content(f.ui, kContent, 1);
    EXPECT_NEAR(page_opacity(f), 1.0f, 1e-3);
    f.end();
    f.begin(12.02);
    welcome_tour_content(f.ui, kContent, 2);
    EXPECT_LT(page_opacity(f), 0.5f) << "a new page starts from nothing";

    Frame still;
    // With reduce_motion the page is drawn fully opaque at once, and no further frame is
    // requested.
    still.store.reduce_motion = true;
    welcome_tour_content(still.ui, kContent, 3);
    EXPECT_EQ(page_opacity(still), 1.0f);
    EXPECT_FALSE(still.ui.needs_frame);
}

TEST(WelcomeTour, OverlayDrawsTheTourForItsStep) {
    Frame f;
    // Motion is turned off so that a single overlay call draws the step fully, and its footer
    // records the confirm and back regions.
    f.store.reduce_motion = true;
    DialogsView view;
    view.dialog = DialogKind::Tour;
    view.window_w = 1000;
    view.window_h = 800;
    view.tour_step = 3;
    dialogs_overlay(f.ui, view);
    EXPECT_TRUE(f.has_text("Mix and tag"));
    EXPECT_TRUE(f.has_region(WidgetKind::DialogConfirm));
    EXPECT_TRUE(f.has_region(WidgetKind::DialogBack));
}

}  // namespace
}  // namespace kestrune::views
