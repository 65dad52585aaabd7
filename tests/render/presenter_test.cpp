#include "render/presenter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "render_fixture.hpp"

namespace kestrune::render {
namespace {

using namespace testing;
using ui::DrawCommand;
using ui::Rgba;

TEST(Presenter, ResizesOnlyForANewSizeOrADpiChangeOfAHundredth) {
    Renderer renderer = make_renderer(96);
    renderer.pixel_size = {800, 600};
    struct Case {
        const char* name;
        PixelSize size;
        float dpi;
        bool want;
    };
    const Case cases[] = {
        {"same size and DPI", {800, 600}, 96, false},
        {"DPI change below 0.01", {800, 600}, 96.005f, false},
        {"DPI change of 0.01", {800, 600}, 96.01f, true},
        {"one pixel wider", {801, 600}, 96, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needs_resize(renderer, c.size, c.dpi), c.want);
    }
    renderer.pixel_size = {1, 1};
    EXPECT_FALSE(needs_resize(renderer, {0, 0}, 96)) << "a minimised window draws at 1 x 1";
}

TEST(Presenter, ResizeForgetsTheLastListAndADpiChangeTheGeometry) {
    Renderer renderer = make_renderer(96);
    const ui::DrawList list{
        DrawCommand::Path{.stroke = {},
                          .fill = Rgba{1, 0, 0, 1},
                          .segments = {ui::PathSegment::MoveTo{0, 0}, ui::PathSegment::LineTo{4, 4},
                                       ui::PathSegment::LineTo{0, 4}}}};
    draw(renderer, list, 8, 8);
    renderer.last_commands = list;
    ASSERT_TRUE(resize_renderer(renderer, {20, 10}, 96).ok());
    EXPECT_FALSE(renderer.last_commands.has_value());
    EXPECT_EQ(renderer.geometry_cache.last_frame_size(), 1u) << "same DPI keeps the geometry";
    ASSERT_TRUE(resize_renderer(renderer, {20, 10}, 144).ok());
    EXPECT_EQ(renderer.geometry_cache.last_frame_size(), 0u);
    EXPECT_EQ(renderer.dpi, 144);
    EXPECT_EQ(renderer.pixel_size, (PixelSize{20, 10}));
}

// The presenter on a real SDL window, with SDL's dummy video driver unless another is chosen.
class SdlWindow : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no SDL video driver: " << SDL_GetError();
        window_ = SDL_CreateWindow("kestrune test", 0, 0, 80, 60, SDL_WINDOW_HIDDEN);
        if (window_ == nullptr) GTEST_SKIP() << "no SDL window: " << SDL_GetError();
    }
    void TearDown() override {
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // The pixel the window holds at (x, y), as 0xAARRGGBB: its surface's, or its renderer's.
    std::uint32_t window_pixel(Renderer& renderer, int x, int y) {
        std::uint32_t word = 0;
        if (renderer.window->through_surface) {
            SDL_Surface* surface = SDL_GetWindowSurface(window_);
            EXPECT_NE(surface, nullptr) << SDL_GetError();
            if (surface == nullptr) return 0;
            EXPECT_EQ(surface->format->BytesPerPixel, 4);
            std::memcpy(&word, static_cast<const unsigned char*>(surface->pixels) + y * surface->pitch + 4 * x, 4);
            return word | 0xFF000000u;
        }
        SDL_Rect one{x, y, 1, 1};
        EXPECT_EQ(SDL_RenderReadPixels(renderer.window->sdl, &one, SDL_PIXELFORMAT_ARGB8888, &word, 4), 0)
            << SDL_GetError();
        return word;
    }

    SDL_Window* window_ = nullptr;
};

TEST_F(SdlWindow, PresentsTheFrameAndKeepsItsListForTheSkipTest) {
    struct Case {
        const char* name;
        WindowPresent how;
        bool through_surface;
    };
    const Case cases[] = {
        {"through the window's surface", WindowPresent::rectangles, true},
        {"through a renderer", WindowPresent::renderer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer renderer = make_renderer(96);
        ASSERT_TRUE(attach_to_window(renderer, window_, {80, 60}, c.how).ok());
        EXPECT_EQ(renderer.window->through_surface, c.through_surface);
        EXPECT_EQ(renderer.pixel_size, (PixelSize{80, 60}));

        const ui::DrawList list{filled_rect(0, 0, 40, 60, {1, 0, 0, 1})};
        const auto presented = draw_and_present(renderer, list, {0, 0, 1, 1});
        ASSERT_TRUE(presented.ok()) << presented.error().message;
        EXPECT_TRUE(renderer.last_present.whole_window);
        ASSERT_TRUE(renderer.last_commands.has_value());
        EXPECT_TRUE(ui::draw_lists_equal(*renderer.last_commands, list));
        EXPECT_EQ(window_pixel(renderer, 10, 30), 0xFFFF0000u);
        EXPECT_EQ(window_pixel(renderer, 70, 30), 0xFF0000FFu);

        // A small change: the window is handed only its rectangle where the surface takes
        // rectangles; a renderer presents the whole texture.
        const ui::DrawList moved{filled_rect(0, 0, 40, 60, {1, 0, 0, 1}), filled_rect(60, 10, 4, 4, {0, 1, 0, 1})};
        ASSERT_TRUE(draw_and_present(renderer, moved, {0, 0, 1, 1}).ok());
        EXPECT_FALSE(renderer.last_present.whole);
        EXPECT_EQ(renderer.last_present.whole_window, !c.through_surface);
        EXPECT_EQ(window_pixel(renderer, 61, 11), 0xFF00FF00u);
        EXPECT_EQ(window_pixel(renderer, 70, 30), 0xFF0000FFu);

        // Twice the DPI on the same pixels: the rect now covers the whole width.
        ASSERT_TRUE(resize_renderer(renderer, {80, 60}, 192).ok());
        ASSERT_TRUE(draw_and_present(renderer, list, {0, 0, 1, 1}).ok());
        EXPECT_TRUE(renderer.last_present.whole_window);
        EXPECT_EQ(window_pixel(renderer, 70, 30), 0xFFFF0000u);
    }
}

TEST_F(SdlWindow, PacesAnimationsItselfUnlessThePresentWaitsForVerticalSync) {
    Renderer renderer = make_renderer(96);
    ASSERT_TRUE(attach_to_window(renderer, window_, {80, 60}).ok());
    ASSERT_TRUE(renderer.window->through_surface);
    const auto interval = pacing_interval(renderer);
    EXPECT_GE(interval.count(), 1'000'000 / 360);
    EXPECT_LE(interval.count(), 1'000'000 / 24);
}

TEST_F(SdlWindow, ARendererWithoutAWindowCannotPresent) {
    Renderer renderer = make_renderer(96);
    renderer.last_commands = ui::DrawList{};
    EXPECT_FALSE(draw_and_present(renderer, {}, {0, 0, 0, 1}).ok());
    EXPECT_FALSE(renderer.last_commands.has_value());
}

}  // namespace
}  // namespace kestrune::render
