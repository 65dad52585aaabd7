/*
 * Tests PNG output from the renderer. They cover how a size in DIPs becomes a pixel size at a DPI,
 * writing RGBA files that keep transparency, rejecting sizes an image cannot hold, leaving no
 * partial or temporary file when a write fails, and reading pixel rows by their stride. They also
 * check the embedded logo's header and compare a fixed scene against probe colours and committed
 * golden images. Each PngOutput test gets its own temporary folder in SetUp, removed again in
 * TearDown, and files() lets a test check which names are left there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <vector>

#include "render/logo.hpp"
#include "render/offscreen.hpp"
#include "render_fixture.hpp"

namespace kestrune::render {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ui::DrawCommand;
using ui::PathSegment;
using ui::Rgba;

// A fresh folder per test, removed afterwards.
class PngOutput : public ::testing::Test {
   protected:
    void SetUp() override {
        // The process id and the test name both go into the folder name, so concurrent test
        // processes and different tests never share a folder; remove_all first clears anything
        // left under that name by an earlier run.
        dir_ = fs::temp_directory_path() / ("kestrune-render-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Returns bare file names rather than full paths, so results compare directly against literals
    // like "shot.png". The order follows directory_iterator and is unspecified, which is why
    // callers only compare against lists of zero or one name.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
        return out;
    }

    fs::path dir_;
};

// Pixels are DIPs times dpi/96, rounded half away from zero. For example, 1100 x 720 at 144 DPI
// gives 1650 x 1080, and 0.5 and 2.5 at 96 DPI give 1 and 3. Negative sizes and NaN clamp to 0,
// and anything past 32 bits saturates at 4294967295.
TEST_F(PngOutput, PixelSizeIsTheDipSizeScaledAndRoundedHalfAway) {
    struct Case {
        const char* name;
        float dpi, width, height;
        PixelSize want;
    };
    const Case cases[] = {
        {"snapshot default at 144 DPI", 144, 1100, 720, {1650, 1080}},
        {"at 96 DPI pixels are DIPs", 96, 1100, 720, {1100, 720}},
        {"half a pixel rounds up", 96, 0.5f, 2.5f, {1, 3}},
        {"negative and NaN give 0", 96, -4, std::numeric_limits<float>::quiet_NaN(), {0, 0}},
        {"beyond 32 bits saturates", 96, 1e20f, 1, {4294967295u, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer renderer = make_renderer(c.dpi);
        EXPECT_EQ(pixel_size_for(renderer, c.width, c.height), c.want);
    }
}

TEST_F(PngOutput, WritesAnRgbaImageOfThePixelSizeKeepingTransparency) {
    Renderer renderer = make_renderer(144);
    const fs::path out = dir_ / "shot.png";
    const ui::DrawList list{filled_rect(0, 0, 10, 10, {1, 0, 0, 1})};
    // At 144 DPI the 40 x 20 DIP image is 60 x 30 pixels. The 10-DIP rect covers pixels 0 to 15,
    // so (7,7) is inside it and (40,20) lies outside, left at the fully transparent clear colour.
    ASSERT_TRUE(render_to_png(renderer, list, {0, 0, 0, 0}, 40, 20, out).ok());
    SurfacePtr image = read_png(out);
    EXPECT_EQ(cairo_image_surface_get_width(image.get()), 60);
    EXPECT_EQ(cairo_image_surface_get_height(image.get()), 30);
    EXPECT_EQ(pixel_at(image.get(), 7, 7).a, 255);
    EXPECT_EQ(pixel_at(image.get(), 40, 20).a, 0);  // never drawn: stays fully transparent

    // A half-transparent clear colour is stored as such: red at alpha 0.5.
    ASSERT_TRUE(render_to_png(renderer, {}, {1, 0, 0, 0.5f}, 4, 4, out).ok());
    SurfacePtr half = read_png(out);
    // Cairo reads pixels back premultiplied, so full red at alpha 0.5 reads as about 128 for both
    // red and alpha. The tolerance of 1 absorbs the rounding of 127.5.
    EXPECT_NEAR(pixel_at(half.get(), 1, 1).a, 128, 1);
    EXPECT_NEAR(pixel_at(half.get(), 1, 1).r, 128, 1);
    // The second write goes to the same path and must replace shot.png, not leave a second file or
    // a temporary one beside it.
    EXPECT_EQ(files(), std::vector<fs::path>{"shot.png"});  // no temporary file left behind
}

TEST_F(PngOutput, SizesOutsideWhatAnImageCanHoldAreErrors) {
    Renderer renderer = make_renderer();
    struct Case {
        const char* name;
        float width, height;
    };
    // At 96 DPI a height of 0.4 rounds to 0 pixels, and 40000 pixels exceeds cairo's 32767 limit.
    // Every case must fail with a non-empty message.
    const Case cases[] = {
        {"zero width", 0, 10},
        {"zero height after rounding", 10, 0.4f},
        {"beyond cairo's 32767-pixel limit", 40000, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = render_to_png(renderer, {}, {1, 1, 1, 1}, c.width, c.height, dir_ / "x.png");
        ASSERT_FALSE(written.ok());
        EXPECT_FALSE(written.error().message.empty());
    }
    // None of the failing sizes may create a file, temporary or final.
    EXPECT_TRUE(files().empty());
}

TEST_F(PngOutput, FailedWriteLeavesNoPartialFile) {
    Renderer renderer = make_renderer();
    // The folder does not exist: nothing can be created.
    EXPECT_FALSE(render_to_png(renderer, {}, {1, 1, 1, 1}, 8, 8, dir_ / "missing" / "x.png").ok());

    // The target is a folder: the encoded temporary file cannot be moved over it and is removed.
    fs::create_directory(dir_ / "taken.png");
    // Here the encoding succeeds and only the final move fails, so this exercises cleanup of the
    // temporary file after encoding.
    const auto written = render_to_png(renderer, {}, {1, 1, 1, 1}, 8, 8, dir_ / "taken.png");
    ASSERT_FALSE(written.ok());
    // The error message must name the target path, so the caller can tell which write failed.
    EXPECT_NE(written.error().message.find("taken.png"), std::string::npos);
    // Only the blocking folder remains, which shows the temporary file was removed.
    EXPECT_EQ(files(), std::vector<fs::path>{"taken.png"});
    EXPECT_TRUE(fs::is_directory(dir_ / "taken.png"));

    // An earlier image at the path survives a failed write untouched.
    const fs::path earlier = dir_ / "earlier.png";
    ASSERT_TRUE(render_to_png(renderer, {}, {0, 1, 0, 1}, 8, 8, earlier).ok());
    const auto before = fs::file_size(earlier);
    // An 8-pixel RGBA row needs 32 bytes, so a stride of 8 is rejected. Since the file size stays
    // the same, the rejection happens without replacing the earlier image.
    EXPECT_FALSE(write_png_file(earlier, 8, 8, 8, std::vector<std::uint8_t>(64)).ok());  // stride too short
    EXPECT_EQ(fs::file_size(earlier), before);
}

// Each row holds 8 bytes of pixels but starts 16 bytes after the previous one, so the 0xAB padding
// must be skipped and never appear as pixels.
TEST_F(PngOutput, RowsFartherApartThanTheirWidthAreWrittenByTheirStride) {
    // 2 x 2 pixels with 16-byte rows: opaque red, blue / green, transparent; padding is garbage.
    std::vector<std::uint8_t> rows(32, 0xAB);
    // Each pixel's bytes are blue, green, red, alpha in memory, as the reads below confirm:
    // {0,0,255,255} comes back as red.
    const std::uint8_t px[4][4] = {{0, 0, 255, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 0, 0}};
    std::memcpy(&rows[0], px[0], 4);
    std::memcpy(&rows[4], px[1], 4);
    std::memcpy(&rows[16], px[2], 4);
    std::memcpy(&rows[20], px[3], 4);
    const fs::path out = dir_ / "stride.png";
    ASSERT_TRUE(write_png_file(out, 2, 2, 16, rows).ok());
    SurfacePtr image = read_png(out);
    EXPECT_EQ(pixel_at(image.get(), 0, 0).r, 255);
    EXPECT_EQ(pixel_at(image.get(), 1, 0).b, 255);
    EXPECT_EQ(pixel_at(image.get(), 0, 1).g, 255);
    EXPECT_EQ(pixel_at(image.get(), 1, 1).a, 0);
}

TEST(Logo, IsA512SquareRgbaPng) {
    const auto bytes = embedded_logo_png();
    // A PNG needs 33 bytes to reach the end of its IHDR chunk: the 8-byte signature plus 25 bytes
    // of chunk (4 length, 4 type, 13 data, 4 CRC).
    ASSERT_GT(bytes.size(), 33u);
    const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_TRUE(std::equal(signature, signature + 8, bytes.begin()));
    // Reads a big-endian 32-bit value. After the signature, the IHDR length and its type tag, the
    // width sits at byte 16 and the height at byte 20.
    auto be32 = [&bytes](std::size_t at) {
        // The first byte is widened to 32 bits before the shift by 24, so a byte of 128 or more
        // cannot overflow a signed int.
        return (std::uint32_t{bytes[at]} << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) |
               bytes[at + 3];
    };
    EXPECT_EQ(be32(16), 512u);  // IHDR width
    EXPECT_EQ(be32(20), 512u);  // IHDR height
    EXPECT_EQ(bytes[24], 8);    // bit depth
    EXPECT_EQ(bytes[25], 6);    // colour type: RGBA
}

// ---- the fixed scene, against committed golden images ----

constexpr Rgba kInk{0.11f, 0.12f, 0.16f, 1}, kAccent{0.20f, 0.40f, 0.95f, 1}, kWarm{0.95f, 0.45f, 0.15f, 1};
constexpr Rgba kGreen{0.15f, 0.65f, 0.35f, 1}, kPaper{0.97f, 0.97f, 0.98f, 1};

// Builds one list covering every command kind: rounded and dashed rects, lines at fractional
// coordinates, ellipses, paths with an arc and cubics, nested clips, transforms, opacity layers
// and the logo image. Each PushLayer is matched by a PopLayer.
ui::DrawList fixed_scene() {
    ui::DrawList list;
    // Cards: rounded rects filled and outlined, a dashed rounded outline, a square dashed one.
    list.push_back(DrawCommand::Rect{.x = 10,
                                     .y = 10,
                                     .w = 90,
                                     .h = 60,
                                     .radius = 10,
                                     .stroke = solid_stroke(1, kInk),
                                     .fill = Rgba{1, 1, 1, 1}});
    list.push_back(DrawCommand::Rect{.x = 110,
                                     .y = 10,
                                     .w = 90,
                                     .h = 60,
                                     .radius = 14,
                                     .stroke = dashed_stroke(2, kAccent, 6, 4),
                                     .fill = {}});
    list.push_back(DrawCommand::Rect{.x = 210,
                                     .y = 10,
                                     .w = 100,
                                     .h = 60,
                                     .radius = 0,
                                     .stroke = dashed_stroke(1.5f, kWarm, 3, 3, 1.5f),
                                     .fill = Rgba{1, 0.9f, 0.8f, 1}});
    // Hairlines: horizontal, vertical and diagonal; and a thick line with round ends.
    list.push_back(DrawCommand::Line{0, 10, 80.3f, 310, 80.3f, kInk});
    list.push_back(DrawCommand::Line{0, 160.6f, 85, 160.6f, 235, kInk});
    list.push_back(DrawCommand::Line{-1, 10, 90, 60, 130, kInk});
    list.push_back(DrawCommand::Line{6, 70, 95, 140, 95, kWarm});
    // Ellipses.
    list.push_back(DrawCommand::Ellipse{.x = 20,
                                        .y = 140,
                                        .w = 60,
                                        .h = 40,
                                        .stroke = solid_stroke(3, kAccent),
                                        .fill = Rgba{0.85f, 0.9f, 1, 1}});
    list.push_back(DrawCommand::Ellipse{.x = 90, .y = 140, .w = 30, .h = 30, .stroke = {}, .fill = kGreen});
    // Paths: a check mark (outline only), a pie slice with an arc, a heart of cubics with a dashed edge.
    list.push_back(DrawCommand::Path{.stroke = solid_stroke(3, kGreen),
                                     .fill = {},
                                     .segments = {PathSegment::MoveTo{70, 110}, PathSegment::LineTo{78, 118},
                                                  PathSegment::LineTo{94, 102}}});
    list.push_back(
        DrawCommand::Path{.stroke = solid_stroke(1, kInk),
                          .fill = kWarm,
                          .segments = {PathSegment::MoveTo{130, 130}, PathSegment::LineTo{130, 105},
                                       PathSegment::ArcTo{155, 130, 25, 1, 0}, PathSegment::Close{}}});
    list.push_back(DrawCommand::Path{
        .stroke = dashed_stroke(1, kInk, 2, 2),
        .fill = Rgba{0.9f, 0.2f, 0.35f, 1},
        .segments = {PathSegment::MoveTo{100, 205}, PathSegment::CubicTo{60, 180, 85, 160, 100, 178},
                     PathSegment::CubicTo{115, 160, 140, 180, 100, 205}, PathSegment::Close{}}});
    // Nested clips: a square clip inside a rounded one; a wide rect shows only inside both.
    list.push_back(clip_layer(180, 100, 60, 60, 16));
    list.push_back(clip_layer(190, 90, 80, 40));
    list.push_back(filled_rect(150, 80, 150, 100, kAccent));
    list.push_back(DrawCommand::PopLayer{});
    list.push_back(DrawCommand::PopLayer{});
    // A rotated group and a scaled one.
    const float c = std::cos(std::numbers::pi_v<float> / 6), s = std::sin(std::numbers::pi_v<float> / 6);
    list.push_back(transform_layer({c, s, -s, c, 280, 120}));
    list.push_back(DrawCommand::Rect{
        .x = -15, .y = -15, .w = 30, .h = 30, .radius = 4, .stroke = solid_stroke(1, kInk), .fill = kGreen});
    list.push_back(DrawCommand::PopLayer{});
    // Doubles sizes from (250,160), so the 12 x 8 ellipse covers 24 x 16 DIPs.
    list.push_back(transform_layer({2, 0, 0, 2, 250, 160}));
    list.push_back(DrawCommand::Ellipse{
        .x = 0, .y = 0, .w = 12, .h = 8, .stroke = solid_stroke(0.5f, kInk), .fill = kWarm});
    list.push_back(DrawCommand::PopLayer{});
    // A faded, rounded layer holding overlapping shapes, and a nearly opaque one.
    list.push_back(
        DrawCommand::PushLayer{.clip = ui::LayerClip{20, 190, 80, 40, 12}, .transform = {}, .opacity = 0.6f});
    list.push_back(filled_rect(10, 180, 60, 60, kAccent));
    list.push_back(filled_rect(40, 200, 70, 40, kWarm));
    list.push_back(DrawCommand::PopLayer{});
    list.push_back(DrawCommand::PushLayer{
        .clip = ui::LayerClip{150, 180, 60, 50, 8}, .transform = {}, .opacity = 0.9995f});
    list.push_back(filled_rect(140, 170, 80, 70, kGreen));
    list.push_back(DrawCommand::PopLayer{});
    // The logo, whole and faded.
    list.push_back(DrawCommand::Image{.opacity = 1, .x = 220, .y = 176, .w = 48, .h = 48});
    list.push_back(DrawCommand::Image{.opacity = 0.4f, .x = 272, .y = 196, .w = 32, .h = 32});
    return list;
}

// Each DPI renders 320 x 240 DIPs on opaque paper, giving 320 x 240 pixels at 96 DPI and 480 x 360
// at 144. Probes must match within 3 levels, and the file must match its golden image.
TEST_F(PngOutput, FixedSceneMatchesProbesAndGoldenImages) {
    struct Case {
        float dpi;
        const char* golden;
    };
    const Case cases[] = {{96, "scene-96.png"}, {144, "scene-144.png"}};
    // Probe points in DIPs with the colour expected there at every DPI.
    struct Probe {
        const char* what;
        float x, y;
        Rgba want;
    };
    const Probe probes[] = {
        {"inside the first card", 55, 40, {1, 1, 1, 1}},
        {"outside the first card's rounded corner", 11, 11, kPaper},
        {"inside the filled square dashed card", 260, 40, {1, 0.9f, 0.8f, 1}},
        {"ellipse fill", 50, 160, {0.85f, 0.9f, 1, 1}},
        {"pie slice", 138, 120, kWarm},
        {"nested clips: inside both", 210, 115, kAccent},
        {"nested clips: inside the square one only, outside the rounded one", 245, 115, kPaper},
        {"nested clips: inside the rounded one only", 210, 150, kPaper},
        {"rotated square's centre", 280, 120, kGreen},
        {"nearly opaque rounded layer", 180, 205, kGreen},
        {"faded layer: blue at 0.6 over paper",
         30,
         215,
         {0.6f * kAccent.r + 0.4f * kPaper.r, 0.6f * kAccent.g + 0.4f * kPaper.g,
          0.6f * kAccent.b + 0.4f * kPaper.b, 1}},
    };
    // When the variable is set, each fresh render is copied over its golden file before the
    // comparison, so that run accepts whatever was drawn.
    const bool update = std::getenv("KESTRUNE_UPDATE_GOLDEN") != nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        Renderer renderer = make_renderer(c.dpi);
        const fs::path out = dir_ / c.golden;
        ASSERT_TRUE(render_to_png(renderer, fixed_scene(), kPaper, 320, 240, out).ok());
        SurfacePtr image = read_png(out);
        // Probe points are scaled and truncated to pixels; for example, (55,40) at 144 DPI becomes
        // pixel (82,60).
        const double scale = c.dpi / 96.0;
        for (const Probe& p : probes) {
            SCOPED_TRACE(p.what);
            const Pixel got =
                pixel_at(image.get(), static_cast<int>(p.x * scale), static_cast<int>(p.y * scale));
            EXPECT_NEAR(got.r, p.want.r * 255, 3);
            EXPECT_NEAR(got.g, p.want.g * 255, 3);
            EXPECT_NEAR(got.b, p.want.b * 255, 3);
            EXPECT_EQ(got.a, 255);
        }

        // Golden images live in the source tree rather than the temporary folder, so they survive
        // TearDown.
        const fs::path golden = fs::path(KESTRUNE_SOURCE_DIR) / "tests/render/golden" / c.golden;
        if (update) fs::copy_file(out, golden, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(fs::exists(golden)) << "run with KESTRUNE_UPDATE_GOLDEN=1 to make " << golden;
        SurfacePtr want = read_png(golden);
        ASSERT_EQ(cairo_image_surface_get_width(want.get()), cairo_image_surface_get_width(image.get()));
        ASSERT_EQ(cairo_image_surface_get_height(want.get()), cairo_image_surface_get_height(image.get()));
        // These are the same thresholds as expect_same_as_golden: a mean difference under half a
        // level and under 0.2 % of pixels off by more than 4 levels.
        const Diff diff = compare(image.get(), want.get());
        EXPECT_LT(diff.mean, 0.5);
        EXPECT_LT(diff.fraction_off, 0.002);
    }
}

}  // namespace
}  // namespace kestrune::render
