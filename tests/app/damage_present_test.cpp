// Small changes present small areas: a hover, a caret blink and a progress tick in a real window's
// frames redraw and upload only the rectangles that changed, and the window's pixels then equal a
// full redraw of the same frame.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "app/actions.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "app/ui_event.hpp"
#include "render/presenter.hpp"
#include "render/render_fixture.hpp"
#include "support/app_builder.hpp"
#include "ui/text_field.hpp"

namespace kestrune::ui {
using namespace kestrune::app;
namespace {

using testing::AppOptions;
using testing::AppUnderTest;
using testing::synthesised_files;

constexpr float kWidth = 1100, kHeight = 720;
constexpr float kDpi = 144;  // 1.5: DIPs fall between device pixels

class DamagePresent : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no SDL video driver: " << SDL_GetError();
        window_ = SDL_CreateWindow("kestrune test", 0, 0, 1650, 1080, SDL_WINDOW_HIDDEN);
        if (window_ == nullptr) GTEST_SKIP() << "no SDL window: " << SDL_GetError();
    }
    void TearDown() override {
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    SDL_Window* window_ = nullptr;
};

struct Case {
    const char* name;
    std::function<void(App&)> before;            // after the files settled
    std::function<void(App&, double now)> change;  // between the full frame and the damaged ones
    double last_frame;                            // when the last damaged frame is drawn
};

// Share of the window's pixels in the rectangles.
double share(const render::PresentReport& report) {
    double area = 0;
    for (const render::DeviceRect& r : report.rects) area += static_cast<double>(r.w) * r.h;
    return area / (1650.0 * 1080.0);
}

TEST_F(DamagePresent, AHoverACaretBlinkAndAProgressTickPresentOnlyTheirRectangles) {
    const Case cases[] = {
        {"a hover over the second row of the list", nullptr,
         [](App& app, double now) { handle_event(app, UiEvent{event::PointerMoved{120, 150}}, now); }, 6.6},
        {"the search field's caret blinking", [](App& app) { app.focused_field = kSearchField; }, nullptr,
         6.0 + kCaretBlink_s},
        {"a download's progress",
         [](App& app) {
             handle_event(app, UiEvent{event::UpdateInfo{UpdateInfo::downloading("3.2.3", 0.42f)}}, 0);
         },
         [](App& app, double now) {
             handle_event(app, UiEvent{event::UpdateInfo{UpdateInfo::downloading("3.2.3", 0.47f)}}, now);
         },
         6.6},
    };
    const auto& files = synthesised_files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppUnderTest t{AppOptions{.dark = false, .size = {kWidth, kHeight}, .files = {files.song, files.short_song}}};
        if (c.before) c.before(t.app);
        render::Renderer renderer = render::testing::make_renderer(kDpi);
        ASSERT_TRUE(render::attach_to_window(renderer, window_, {1650, 1080}).ok());
        const WindowMetrics metrics{kWidth, kHeight, false, true};
        const Rgba clear = t.app.palette[Slot::window_background];
        for (int i = 1; i <= 10; ++i) run_frame(t.app, metrics, 0.1 * i);
        ASSERT_TRUE(render::draw_and_present(renderer, run_frame(t.app, metrics, 6.0).draw_list, clear).ok());
        EXPECT_TRUE(renderer.last_present.whole) << "the first frame is drawn whole";

        if (c.change) c.change(t.app, 6.0);
        DrawList last;
        int damaged = 0;
        for (double now = 6.0 + 1.0 / 60; now <= c.last_frame + 1e-9; now += 1.0 / 60) {
            last = run_frame(t.app, metrics, now).draw_list;
            ASSERT_TRUE(render::draw_and_present(renderer, last, clear).ok());
            EXPECT_FALSE(renderer.last_present.whole) << "at " << now;
            EXPECT_FALSE(renderer.last_present.whole_window) << "the window is handed the rectangles alone";
            EXPECT_LT(share(renderer.last_present), 0.05) << "at " << now;
            if (!renderer.last_present.rects.empty()) ++damaged;
        }
        EXPECT_GT(damaged, 0) << "something changed";

        // The back buffer, drawn piece by piece, against the last frame drawn whole. A card drawn
        // afresh and one copied from its kept image may round a blended pixel a level apart.
        render::SurfacePtr whole = render::testing::draw(renderer, last, kWidth, kHeight, clear);
        cairo_surface_t* back = renderer.window->back_buffer.get();
        const render::testing::Diff diff = render::testing::compare(back, whole.get());
        EXPECT_LT(diff.mean, 0.005);
        EXPECT_EQ(diff.fraction_off, 0.0);
        // What the window was handed, rectangle by rectangle, against the same.
        SDL_Surface* surface = SDL_GetWindowSurface(window_);
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        ASSERT_EQ(surface->format->BytesPerPixel, 4);
        render::SurfacePtr shown(cairo_image_surface_create_for_data(static_cast<unsigned char*>(surface->pixels),
                                                                     CAIRO_FORMAT_ARGB32, surface->w, surface->h,
                                                                     surface->pitch));
        const render::testing::Diff window_diff = render::testing::compare(shown.get(), whole.get());
        EXPECT_LT(window_diff.mean, 0.005);
        EXPECT_EQ(window_diff.fraction_off, 0.0);
    }
}

// A dialog's first frame adds its panel fully transparent: no pixel changes and none is drawn or
// handed to the window, yet the frame starts the panel's image and keeps the page under it (taken
// from the back buffer, which shows it already), so the next frame (the scrim's first) only fades
// that image in. Once open, the window shows what a whole redraw shows.
TEST_F(DamagePresent, ADialogsFirstFrameDrawsNothingAndKeepsThePage) {
    const auto& files = synthesised_files();
    AppUnderTest t{AppOptions{.dark = false, .size = {kWidth, kHeight}, .files = {files.song, files.short_song}}};
    render::Renderer renderer = render::testing::make_renderer(kDpi);
    ASSERT_TRUE(render::attach_to_window(renderer, window_, {1650, 1080}).ok());
    const WindowMetrics metrics{kWidth, kHeight, false, true};
    const Rgba clear = t.app.palette[Slot::window_background];
    for (int i = 1; i <= 10; ++i) run_frame(t.app, metrics, 0.1 * i);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(render::draw_and_present(renderer, run_frame(t.app, metrics, 6.0).draw_list, clear).ok());

    // The test apps start with motion off; a window's dialog opens in motion.
    t.app.animations.reduce_motion = false;
    perform_action(t.app, action::ShowShortcuts{});
    double now = 6.0;
    ASSERT_TRUE(render::draw_and_present(renderer, run_frame(t.app, metrics, now).draw_list, clear).ok());
    EXPECT_FALSE(renderer.last_present.whole);
    EXPECT_TRUE(renderer.last_present.rects.empty()) << "no pixel of the first frame changes";
    EXPECT_EQ(renderer.backdrop_cache.builds, 1u) << "the page under the dialog is kept";
    EXPECT_EQ(renderer.pages_taken, 1u) << "from the back buffer's pixels, not drawn again";
    EXPECT_TRUE(renderer.layer_cache.build) << "the panel's image is on its way";
    render::wait_for_layer_build(renderer);
    now += 1.0 / 60;
    ASSERT_TRUE(render::draw_and_present(renderer, run_frame(t.app, metrics, now).draw_list, clear).ok());
    EXPECT_EQ(renderer.backdrop_cache.builds, 1u) << "the scrim's first frame fades the kept page";
    DrawList last;
    for (; now < 7.5; now += 1.0 / 60) {
        last = run_frame(t.app, metrics, now).draw_list;
        ASSERT_TRUE(render::draw_and_present(renderer, last, clear).ok());
    }
    render::SurfacePtr whole = render::testing::draw(renderer, last, kWidth, kHeight, clear);
    const render::testing::Diff diff = render::testing::compare(renderer.window->back_buffer.get(), whole.get());
    EXPECT_LT(diff.mean, 0.005);
    EXPECT_EQ(diff.fraction_off, 0.0);
}

}  // namespace
}  // namespace kestrune::ui
