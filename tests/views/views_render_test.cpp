// The views without their own render test drawn by the real renderer and measurer, each against a
// committed golden image (KESTRUNE_UPDATE_GOLDEN=1 rewrites them), with a probe where the layout
// fixes a colour.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/cache.hpp"
#include "render/offscreen.hpp"
#include "render/render_fixture.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"
#include "ui/palette.hpp"
#include "views/dialogs.hpp"
#include "views/player_card.hpp"
#include "views/settings_view.hpp"
#include "views/top_bar.hpp"

namespace kestrune::views {
namespace {

namespace fs = std::filesystem;
using render::testing::Pixel;

// A frame on the real measurer with every motion at its end.
struct RenderFrame {
    std::unique_ptr<ui::TextMeasure> measurer;
    ui::AnimationStore store;
    ui::ScrollStates scrolls;
    ui::Ui ui;

    explicit RenderFrame(bool dark = false) {
        auto made = render::create_text_measurer();
        EXPECT_TRUE(made.ok());
        measurer = std::make_unique<render::TextMeasurer>(std::move(made).value());
        store.reduce_motion = true;
        ui::anim_store_begin_frame(store, 5);
        ui.text_measure = measurer.get();
        ui.animations = &store;
        ui.scroll_states = &scrolls;
        ui.palette = ui::build_palette(dark);
    }
};

// Renders the frame's list, checks it against tests/views/golden/<name>.png and returns the image.
render::SurfacePtr expect_golden(const ui::Ui& ui, int w, int h, const std::string& name) {
    // The process id in the temporary name keeps test processes running at the same time from
    // writing to the same file.
    const fs::path out =
        fs::temp_directory_path() / ("kestrune-" + name + "-" + std::to_string(::getpid()) + ".png");
    render::Renderer renderer = render::testing::make_renderer(96);
    // The window background slot is the fill behind the draw list, so pixels the views leave
    // uncovered still have the colour the golden was made with.
    EXPECT_TRUE(
        render::render_to_png(renderer, ui.draw_list, ui.palette[ui::Slot::window_background], w, h, out)
            .ok());
    render::SurfacePtr image = render::testing::read_png(out);
    // The temporary file is only needed for the read-back, so it is removed before any comparison
    // that could fail.
    fs::remove(out);
    const fs::path golden = fs::path(KESTRUNE_SOURCE_DIR) / "tests/views/golden" / (name + ".png");
    // If the variable is set, whatever its value, the golden is overwritten with the same render,
    // so the comparison below then checks the image against itself.
    if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
        EXPECT_TRUE(render::render_to_png(renderer, ui.draw_list, ui.palette[ui::Slot::window_background], w,
                                          h, golden)
                        .ok());
    }
    EXPECT_TRUE(fs::exists(golden)) << "run with KESTRUNE_UPDATE_GOLDEN=1 to make " << golden;
    // A missing golden fails the test but still returns the rendered image, so the callers' pixel
    // probes run and report too.
    if (!fs::exists(golden)) return image;
    render::SurfacePtr want = render::testing::read_png(golden);
    // A golden of a different size fails here before the diff is read.
    EXPECT_EQ(cairo_image_surface_get_width(want.get()), w);
    EXPECT_EQ(cairo_image_surface_get_height(want.get()), h);
    const render::testing::Diff diff = render::testing::compare(image.get(), want.get());
    // Both limits must hold. For the 900 by 2260 settings page, 0.002 of its 2,034,000 pixels
    // allows fewer than 4,068 pixels off.
    EXPECT_LT(diff.mean, 0.5);
    EXPECT_LT(diff.fraction_off, 0.002);
    return image;
}

// Only red, green and blue are compared; alpha is ignored. Palette components in 0..1 are scaled
// to 0..255, with a tolerance of 3: a component of 0.5 accepts 124.5 to 130.5.
void expect_pixel(cairo_surface_t* image, int x, int y, const ui::Rgba& c) {
    const Pixel p = render::testing::pixel_at(image, x, y);
    EXPECT_NEAR(p.r, c.r * 255, 3) << x << "," << y;
    EXPECT_NEAR(p.g, c.g * 255, 3) << x << "," << y;
    EXPECT_NEAR(p.b, c.b * 255, 3) << x << "," << y;
}

TEST(ViewsRender, PlayerCardOfAPlayingFile) {
    AnalysisResult r;
    r.duration = 200;
    r.key = KeyReading{};
    r.key->key = {9, KeyMode::minor};
    r.key->sections = {{0, 120, {9, KeyMode::minor}}, {120, 200, {0, KeyMode::major}}};
    r.tempo = TempoReading{};
    r.tempo->bpm = 124;
    r.tempo->firstBeat = 0.2;
    for (int i = 0; i < 160; ++i) {
        // The 160 peaks lie between 0.35 and 0.65 and the RMS values between 0.15 and 0.25, so the
        // bars vary without any reaching zero.
        r.waveform.peaks.push_back(static_cast<float>(0.35 + 0.3 * std::abs(std::sin(i / 7.0))));
        r.waveform.rms.push_back(static_cast<float>(0.15 + 0.1 * std::abs(std::sin(i / 5.0))));
    }
    LibraryFile row;
    row.id = 3;
    row.path = "/music/track.flac";
    row.state = FileState::analysed(r);

    RenderFrame f;
    // The card height depends on the row and its reading, so the image height is derived from it.
    // With the 16-DIP margins on each side, the image is h + 32 tall, and 720 = 16 + 688 + 16
    // wide.
    const float h = player_card_height(row, &r);
    const PlayerCardView view{.rect = {16, 16, 688, h},
                              .file = row,
                              .reading = &r,
                              .current = true,
                              .playing = true,
                              .position_s = 80,
                              .click_on_beats = true,
                              .match_loudness = true,
                              .gain_db = -2.34,
                              .device_name = "Built-in Audio Analog Stereo"};
    draw_player_card(f.ui, view);
    // An empty clip stack means every clip the view pushed was popped before the frame ends.
    EXPECT_TRUE(f.ui.clip_stack.empty());
    render::SurfacePtr image = expect_golden(f.ui, 720, static_cast<int>(h) + 32, "player-card");
    // The play disc's accent, left of its icon.
    expect_pixel(image.get(), 16 + 16 + 8, 16 + 16 + 34, f.ui.palette[ui::Slot::accent_fill]);
}

TEST(ViewsRender, TopBarOverACollapsedList) {
    RenderFrame f;
    ui::TextField search;
    ui::text_field_set_text(search, "128");
    const TopBarView view{.window_w = 1000,
                          .sw = 0,
                          .tw = 240,
                          .list_shown = false,
                          .view_mode = ViewMode::WholeList,
                          .has_rows = true,
                          .any_analysed = true,
                          .search = search,
                          .channel = "dev",
                          .version_text = "1.4.0"};
    draw_top_bar(f.ui, view);
    EXPECT_TRUE(f.ui.clip_stack.empty());
    // The image is exactly the bar's 52-DIP height and the 1000-DIP window width given in the
    // view.
    render::SurfacePtr image = expect_golden(f.ui, 1000, 52, "top-bar");
    // With the list collapsed the bar has its own fill, here between the toggle and the name.
    expect_pixel(image.get(), 52, 4, f.ui.palette[ui::Slot::pane_surface]);
}

TEST(ViewsRender, WelcomeTourReadingPage) {
    RenderFrame f;
    DialogsView view;
    view.dialog = DialogKind::Tour;
    view.window_w = 600;
    view.window_h = 480;
    view.tour_step = 2;
    dialogs_overlay(f.ui, view);
    EXPECT_TRUE(f.ui.clip_stack.empty());
    render::SurfacePtr image = expect_golden(f.ui, 600, 480, "welcome-tour-2");
    // The first waveform bar of the reading card is in the accent colour: the card's corner is
    // (300 - 150, 240 - 205 + 24 + 75 - 52), its bars start 18 DIP in and stand around y + 86.
    expect_pixel(image.get(), 150 + 18 + 1, 82 + 86, f.ui.palette[ui::Slot::accent_fill]);
}

TEST(ViewsRender, WholeSettingsPage) {
    RenderFrame f;
    Prefs prefs;
    prefs.automaticallyChecks = false;  // the background-download switch dims
    prefs.delivery.maxTruePeak = -0.3;
    prefs.delivery.name = "Custom spec";
    const StemSplitterStatus stems = StemsInstalling{"Fetching the model", 0.426f};
    const SettingsView view{.prefs = prefs,
                            .cache = CacheFigures{12345, 48'000'000},
                            .editor_present = true,
                            .stem_splitter = stems,
                            .version_text = "1.4.0",
                            .build_text = "812",
                            .channel = "beta",
                            .last_check_ticks = 134'000'000'000'000'000,
                            .now_ticks = 134'000'000'000'000'000 + 3 * 3600 * kTicksPerSecond};
    // The page is made tall enough that nothing has to scroll, so one image shows every section.
    const ui::RectF page{0, 0, 900, 2260};
    settings_view(f.ui, view, page);
    EXPECT_TRUE(f.ui.clip_stack.empty());
    // If the content outgrew the page, part of it would be clipped and missing from the golden, so
    // this is checked before comparing.
    EXPECT_LE(f.scrolls[3].content_height, page.h) << "the whole page fits the image";
    render::SurfacePtr image = expect_golden(f.ui, 900, 2260, "settings-page");
    // The first icon tile (the Tempo range row's) is in the accent colour beside its icon.
    const auto* tile = [&]() -> const ui::DrawCommand::Rect* {
        // The first 32-wide Rect with radius 8 in draw order is taken as the tile, so a new Rect
        // of that shape drawn earlier would change which one is probed.
        for (const auto& c : f.ui.draw_list)
            if (const auto* r = std::get_if<ui::DrawCommand::Rect>(&c.value);
                r && r->w == 32 && r->radius == 8)
                return r;
        return nullptr;
    }();
    ASSERT_NE(tile, nullptr);
    // The 36 is the margin that centres the column: (900 - 828) / 2.
    EXPECT_FLOAT_EQ(tile->x, 36 + 19) << "a 828-DIP column centred in 900";
    // The probe sits 3 DIP inside the tile's left edge, to the left of the icon, so it reads the
    // tile's fill and not the glyph.
    expect_pixel(image.get(), static_cast<int>(tile->x) + 3, static_cast<int>(tile->y) + 16,
                 f.ui.palette[ui::Slot::accent_fill]);
}

}  // namespace
}  // namespace kestrune::views
