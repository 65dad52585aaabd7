// Every built-in icon drawn at the toolkit's sizes: its ink stays inside its box and it draws some.
// With KESTRUNE_ICON_SHEET_DIR set, the sheets are written there for a look ("icons-96.png",
// "icons-144.png").
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "render/offscreen.hpp"
#include "render_fixture.hpp"
#include "ui/icons.hpp"

namespace kestrune::render {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ui::Rgba;

// Paper is the sheet's background and the colour that inked() measures against; each icon is drawn
// once in ink and once in accent.
constexpr Rgba kPaper{0.97f, 0.97f, 0.98f, 1}, kInk{0.11f, 0.12f, 0.16f, 1}, kAccent{0.04f, 0.52f, 1, 1};
// Four sizes in two colours give 8 cells per icon, which is the 8 * kCell inside kColumn.
constexpr float kSizes[] = {14, 16, 20, 28};
// One column is 100 + 8 * 36 + 16 = 404 DIPs wide: a label, eight cells and a gap.
constexpr float kCell = 36, kLabel = 100, kColumn = kLabel + 8 * kCell + 16;
// Icon i goes in column i / 16 and row i % 16.
constexpr int kRows = 16;

// Records each drawn icon so the pixel check knows which box it should stay inside.
struct Placed {
    ui::Icon icon;
    float size;
    ui::RectF box;  // where draw_icon puts the icon: its origin and size
};

// Lays the icons out and fills `placed` in drawing order. For i = 17: column 1, row 1, x0 = 10 +
// 404 = 414, y = 46.
ui::DrawList icon_sheet(std::vector<Placed>& placed) {
    ui::DrawList list;
    for (std::size_t i = 0; i < ui::kIconCount; ++i) {
        const float x0 = 10 + kColumn * static_cast<float>(i / kRows);
        const float y = 10 + kCell * static_cast<float>(i % kRows);
        list.push_back(ui::DrawCommand::Text{.x = x0,
                                             .y = y,
                                             .w = kLabel - 4,
                                             .h = kCell,
                                             .text = std::string(ui::ICON_NAMES[i]),
                                             .colour = kInk,
                                             .style = {.size = 11},
                                             .valign = ui::VerticalAlign::middle});
        float x = x0 + kLabel;
        for (const Rgba& colour : {kInk, kAccent})
            for (float size : kSizes) {
                const ui::RectF cell{x, y, kCell, kCell};
                const auto icon = static_cast<ui::Icon>(i);
                ui::draw_icon(list, cell, icon, size, colour, false);
                // The box centres the icon in its cell and rounds it. For the first cell (x 110, y
                // 10) at size 14: 110 + 18 - 7 = 121 and 10 + 18 - 7 = 21, giving {121, 21, 14,
                // 14}. It has to match where draw_icon puts the icon, or the check reports ink
                // outside.
                placed.push_back({icon,
                                  size,
                                  {std::round(x + kCell / 2 - size / 2), std::round(y + kCell / 2 - size / 2),
                                   size, size}});
                x += kCell;
            }
    }
    return list;
}

// A pixel counts as ink when any channel is more than 8 levels (of 255) away from the paper's.
bool inked(const Pixel& p) {
    return std::abs(p.r - kPaper.r * 255) > 8 || std::abs(p.g - kPaper.g * 255) > 8 ||
           std::abs(p.b - kPaper.b * 255) > 8;
}

TEST(IconSheet, EveryIconInksItsBoxAndNothingAroundIt) {
    const char* keep = std::getenv("KESTRUNE_ICON_SHEET_DIR");
    // Without the variable, each process writes to its own temporary directory, which is deleted
    // at the end.
    const fs::path dir =
        keep ? fs::path(keep) : fs::temp_directory_path() / ("kestrune-icons-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<Placed> placed;
    const ui::DrawList list = icon_sheet(placed);
    // Sized for three columns of labels and cells, plus a 10-DIP margin on each side.
    const float width = 20 + kColumn * 3, height = 20 + kCell * kRows;
    for (float dpi : {96.0f, 144.0f}) {
        SCOPED_TRACE(dpi);
        Renderer renderer = make_renderer(dpi);
        const fs::path out = dir / ("icons-" + std::to_string(static_cast<int>(dpi)) + ".png");
        ASSERT_TRUE(render_to_png(renderer, list, kPaper, width, height, out).ok());
        // The PNG is read back, so the check sees the pixels exactly as they were written.
        SurfacePtr image(cairo_image_surface_create_from_png(out.c_str()));
        ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS);
        // Device pixels per DIP: 1 at 96 dpi and 1.5 at 144.
        const float px = dpi / 96;
        for (const Placed& p : placed) {
            SCOPED_TRACE(std::string(ui::ICON_NAMES[static_cast<std::size_t>(p.icon)]) + " at " +
                         std::to_string(p.size));
            // The cell around the icon, and the box grown by one DIP for the 1.5-DIP stroke that is
            // wider than 2 units at small sizes and for anti-aliasing.
            const float cx = p.box.x + p.size / 2 - kCell / 2, cy = p.box.y + p.size / 2 - kCell / 2;
            int inside = 0, outside = 0;
            // The first row and column are rounded up and the last ones truncated, so only pixels
            // wholly inside the cell are scanned.
            for (int y = static_cast<int>(std::ceil(cy * px)); y < static_cast<int>((cy + kCell) * px); ++y)
                for (int x = static_cast<int>(std::ceil(cx * px)); x < static_cast<int>((cx + kCell) * px);
                     ++x) {
                    if (!inked(pixel_at(image.get(), x, y))) continue;
                    // The pixel's centre, converted back to DIPs to compare with the box.
                    const float dx = (x + 0.5f) / px, dy = (y + 0.5f) / px;
                    const bool near = dx > p.box.x - 1 && dx < p.box.x + p.size + 1 && dy > p.box.y - 1 &&
                                      dy < p.box.y + p.size + 1;
                    ++(near ? inside : outside);
                }
            EXPECT_EQ(outside, 0);
            // At least a stroke's width along a third of the box's side.
            EXPECT_GT(inside, static_cast<int>(p.size * px * 1.5f * px / 3));
        }
    }
    // A directory given through the environment is kept for viewing.
    if (!keep) fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::render
