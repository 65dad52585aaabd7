#include "render/presenter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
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

// Window pixels of the test's own: memory of a fixed capacity, and the rectangles each put named.
struct RecordingPixels final : WindowPixels {
    static constexpr int kCapacityW = 120, kCapacityH = 90;
    std::vector<std::uint32_t> memory = std::vector<std::uint32_t>(kCapacityW * kCapacityH);
    std::vector<PixelSize> reserved;
    std::vector<std::vector<DeviceRect>> puts;
    unsigned char* reserve(PixelSize size, int& stride) override {
        reserved.push_back(size);
        if (size.width > kCapacityW || size.height > kCapacityH) return nullptr;
        stride = kCapacityW * 4;
        return reinterpret_cast<unsigned char*>(memory.data());
    }
    bool put(std::span<const DeviceRect> rects) override {
        puts.emplace_back(rects.begin(), rects.end());
        return true;
    }
    std::uint32_t at(int x, int y) const { return memory[static_cast<std::size_t>(y * kCapacityW + x)]; }
    bool keeps = false;  // the window keeps what it shows across a change of size
    bool keeps_pixels_on_resize() const override { return keeps; }
};

// With window pixels the back buffer is their memory: a frame is drawn right there and only its
// rectangles are put, a change of size within their capacity keeps the same memory, and an area
// put again draws nothing.
TEST_F(SdlWindow, WindowPixelsAreDrawnIntoDirectlyAndKeptAcrossSizes) {
    Renderer renderer = make_renderer(96);
    auto owned = std::make_unique<RecordingPixels>();
    RecordingPixels& pixels = *owned;
    ASSERT_TRUE(attach_to_window(renderer, window_, {80, 60}, WindowPresent::rectangles, std::move(owned)).ok());
    ASSERT_TRUE(renderer.window->pixels);
    EXPECT_EQ(cairo_image_surface_get_data(renderer.window->back_buffer.get()),
              reinterpret_cast<unsigned char*>(pixels.memory.data()));

    const ui::DrawList list{filled_rect(0, 0, 40, 60, {1, 0, 0, 1})};
    ASSERT_TRUE(draw_and_present(renderer, list, {0, 0, 1, 1}).ok());
    ASSERT_EQ(pixels.puts.size(), 1u);
    EXPECT_EQ(pixels.puts.back(), (std::vector<DeviceRect>{{0, 0, 80, 60}})) << "the first frame is put whole";
    EXPECT_EQ(pixels.at(10, 30), 0xFFFF0000u);
    EXPECT_EQ(pixels.at(70, 30), 0xFF0000FFu);

    const ui::DrawList moved{filled_rect(0, 0, 40, 60, {1, 0, 0, 1}), filled_rect(60, 10, 4, 4, {0, 1, 0, 1})};
    ASSERT_TRUE(draw_and_present(renderer, moved, {0, 0, 1, 1}).ok());
    ASSERT_EQ(pixels.puts.size(), 2u);
    ASSERT_EQ(pixels.puts.back().size(), 1u);
    const DeviceRect r = pixels.puts.back()[0];
    EXPECT_TRUE(r.x <= 60 && r.y <= 10 && r.x + r.w >= 64 && r.y + r.h >= 14 && r.w * r.h < 80 * 60 / 4)
        << r.x << "," << r.y << " " << r.w << "x" << r.h;
    EXPECT_EQ(pixels.at(61, 11), 0xFF00FF00u);

    // Smaller, then back to the capacity: the same memory, and a whole frame of each size.
    for (const PixelSize size : {PixelSize{70, 50}, PixelSize{120, 90}}) {
        ASSERT_TRUE(resize_renderer(renderer, size, 96).ok());
        EXPECT_EQ(cairo_image_surface_get_data(renderer.window->back_buffer.get()),
                  reinterpret_cast<unsigned char*>(pixels.memory.data()));
        ASSERT_TRUE(draw_and_present(renderer, list, {0, 0, 1, 1}).ok());
        EXPECT_EQ(pixels.puts.back(),
                  (std::vector<DeviceRect>{{0, 0, static_cast<int>(size.width), static_cast<int>(size.height)}}));
    }
    EXPECT_EQ(pixels.at(110, 80), 0xFF0000FFu);

    // An exposed area, partly outside the window, is put again cut to it; nothing is drawn.
    pixels.memory[5 * RecordingPixels::kCapacityW + 5] = 0xFF123456u;
    ASSERT_TRUE(present_again(renderer, std::vector<DeviceRect>{{100, 70, 40, 40}}).ok());
    EXPECT_EQ(pixels.puts.back(), (std::vector<DeviceRect>{{100, 70, 20, 20}}));
    EXPECT_EQ(renderer.last_present.put, (std::vector<DeviceRect>{{100, 70, 20, 20}}));
    EXPECT_EQ(pixels.at(5, 5), 0xFF123456u);
}

// After a change of size, a window that kept what it showed is handed only what the frame drew or
// moved: the part that stayed put (a sidebar, a background that only grew) is not put again. One
// that forgot it gets the whole frame.
TEST_F(SdlWindow, AResizedWindowThatKeptItsPixelsGetsOnlyWhatChanged) {
    // A background and a sidebar that grow with the window, and a box anchored to its right edge.
    const auto page = [](float w, float h) {
        return ui::DrawList{filled_rect(0, 0, w, h, {1, 1, 1, 1}), filled_rect(0, 0, 30, h, {0.9f, 0.9f, 0.9f, 1}),
                            filled_rect(w - 20, 10, 12, 12, {1, 0, 0, 1})};
    };
    for (const bool keeps : {true, false}) {
        SCOPED_TRACE(keeps ? "kept" : "forgotten");
        Renderer renderer = make_renderer(96);
        auto owned = std::make_unique<RecordingPixels>();
        RecordingPixels& pixels = *owned;
        pixels.keeps = keeps;
        ASSERT_TRUE(attach_to_window(renderer, window_, {100, 80}, WindowPresent::rectangles, std::move(owned)).ok());
        ASSERT_TRUE(draw_and_present(renderer, page(100, 80), {1, 1, 1, 1}).ok());
        ASSERT_TRUE(resize_renderer(renderer, {96, 77}, 96).ok());
        ASSERT_TRUE(draw_and_present(renderer, page(96, 77), {1, 1, 1, 1}).ok());
        ASSERT_TRUE(renderer.last_present.reused);
        EXPECT_EQ(pixels.at(80, 15), 0xFFFF0000u) << "the box moved with the edge";
        EXPECT_EQ(pixels.at(90, 15), 0xFFFFFFFFu) << "where it was is background again";
        if (!keeps) {
            EXPECT_EQ(pixels.puts.back(), (std::vector<DeviceRect>{{0, 0, 96, 77}}));
            continue;
        }
        long area = 0;
        for (const DeviceRect& r : pixels.puts.back()) {
            area += static_cast<long>(r.w) * r.h;
            EXPECT_FALSE(r.x < 30 && r.y < 77 && r.x + r.w > 0) << "the sidebar stayed: " << r.x << "," << r.y;
        }
        EXPECT_GT(area, 12 * 12);
        EXPECT_LT(area, 96 * 77 / 10);
        EXPECT_FALSE(renderer.last_present.whole_window);
    }
}

// Window pixels that give no memory are left for SDL's window surface.
TEST_F(SdlWindow, WindowPixelsWithoutMemoryLeaveTheWindowsSurface) {
    Renderer renderer = make_renderer(96);
    ASSERT_TRUE(attach_to_window(renderer, window_, {200, 100}, WindowPresent::rectangles,
                                 std::make_unique<RecordingPixels>())
                    .ok());
    EXPECT_FALSE(renderer.window->pixels);
    EXPECT_TRUE(renderer.window->through_surface);
}

}  // namespace
}  // namespace kestrune::render
