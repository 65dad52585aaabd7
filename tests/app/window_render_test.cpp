// Whole windows: App states built from synthesised files that the real engine analysed, each drawn
// by the frame driver and the real renderer and compared with a committed golden image
// (KESTRUNE_UPDATE_GOLDEN=1 rewrites them). Every image was looked at before it was committed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "model/player.hpp"
#include "render/offscreen.hpp"
#include "render/render_fixture.hpp"
#include "support/app_builder.hpp"

namespace kestrune::ui {
using namespace kestrune::app;
namespace {

namespace fs = std::filesystem;
using testing::AppOptions;
using testing::AppUnderTest;
using testing::synthesised_files;

struct Scene {
    const char* name;  // the golden image's name
    AppOptions options;
    std::function<void(App&)> setup;  // after the files settled, before the frames
};

// Settles the window over a second of frames and draws the last one.
DrawList settled_frame(App& app, float w, float h) {
    const WindowMetrics metrics{w, h, false, true};
    for (int i = 1; i <= 10; ++i) run_frame(app, metrics, 0.1 * i);
    return run_frame(app, metrics, 6.0).draw_list;
}

void expect_matches_golden(const Scene& scene) {
    SCOPED_TRACE(scene.name);
    AppUnderTest t{scene.options};
    if (scene.setup) scene.setup(t.app);
    const float w = scene.options.size.w, h = scene.options.size.h;
    const DrawList list = settled_frame(t.app, w, h);

    render::Renderer renderer = render::testing::make_renderer(96);
    const Rgba clear = t.app.palette[Slot::window_background];
    const fs::path out = fs::temp_directory_path() /
                         ("kestrune-window-" + std::to_string(::getpid()) + "-" + scene.name + ".png");
    ASSERT_TRUE(render::render_to_png(renderer, list, clear, w, h, out).ok());
    const fs::path golden =
        fs::path(KESTRUNE_SOURCE_DIR) / "tests/app/golden" / (std::string(scene.name) + ".png");
    if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
        fs::create_directories(golden.parent_path());
        fs::copy_file(out, golden, fs::copy_options::overwrite_existing);
    }
    render::SurfacePtr image = render::testing::read_png(out);
    fs::remove(out);
    render::testing::expect_same_as_golden(image.get(), golden);
}

AppOptions with(bool dark, SizeF size, std::vector<fs::path> files = {}) {
    return AppOptions{.dark = dark, .size = size, .files = std::move(files)};
}

TEST(WindowRender, StartPageInBothThemes) {
    expect_matches_golden({"start-light", with(false, {1100, 720}), nullptr});
    expect_matches_golden({"start-dark", with(true, {1100, 720}), nullptr});
}

TEST(WindowRender, OneFileWideAndNarrow) {
    const auto song = synthesised_files().song;
    expect_matches_golden({"one-file-wide-light", with(false, {1280, 900}, {song}), nullptr});
    expect_matches_golden({"one-file-wide-dark", with(true, {1280, 900}, {song}), nullptr});
    // Narrow: two rows of reading cards and the report as tabs.
    expect_matches_golden({"one-file-narrow-dark", with(true, {820, 1000}, {song}), nullptr});
}

TEST(WindowRender, TableOfSeveralFiles) {
    const auto& f = synthesised_files();
    expect_matches_golden({"table-light", with(false, {1100, 720}, {f.song, f.short_song, f.not_audio}),
                           [](App& app) { app.view_mode = ViewMode::WholeList; }});
}

TEST(WindowRender, DialogOverTheWindow) {
    expect_matches_golden({"about-dialog-dark", with(true, {1100, 720}, {synthesised_files().song}),
                           [](App& app) { app.dialog = AboutDialog{}; }});
}

TEST(WindowRender, SettingsPageAtTheTopAndAtDelivery) {
    expect_matches_golden({"settings-top-light", with(false, {1100, 720}, {synthesised_files().song}),
                           [](App& app) { app.settings_open = true; }});
    expect_matches_golden(
        {"settings-delivery-dark", with(true, {1100, 720}, {synthesised_files().song}), [](App& app) {
             app.settings_open = true;
             app.settings_scroll_to_delivery = true;
         }});
}

// Files dragged over a window with a list: the drop overlay over the content.
TEST(WindowRender, DragOverOverlay) {
    expect_matches_golden({"drag-over-light", with(false, {1100, 720}, {synthesised_files().song}),
                           [](App& app) { app.drop_hover = PointF{550, 360}; }});
}

// The least window size with the widest sidebar: the player card's chips give way to the output
// control (icons alone), never overlapping it.
TEST(WindowRender, NarrowPlayerCard) {
    expect_matches_golden({"narrow-card-light", with(false, {820, 560}, {synthesised_files().song}),
                           [](App& app) {
                               app.prefs.sidebarWidth = 380;
                               app.player.devices = {{"hw:1", "Built-in Audio Analog Stereo"}};
                               app.player.device = "hw:1";
                           }});
}

TEST(WindowRender, TourStep) {
    expect_matches_golden(
        {"tour-step-1-light", with(false, {1100, 720}), [](App& app) { app.dialog = TourDialog{1}; }});
}

// The song loaded by the real decoder and 12 s played: the pause button, the played part of the
// waveform and the elapsed time.
TEST(WindowRender, PlayerCardWhilePlaying) {
    expect_matches_golden(
        {"player-playing-dark", with(true, {1100, 720}, {synthesised_files().song}), [](App& app) {
             const LibraryFile& row = app.library.rows.front();
             toggle_play(app.player, row);
             const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             while (app.player.current_track != row.id && std::chrono::steady_clock::now() < limit) {
                 accept_decode_replies(app.player, app.library);
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             }
             ASSERT_EQ(app.player.current_track, row.id);
             PlayerSharedGuard shared = app.player.shared->lock();
             ASSERT_TRUE(shared);
             shared->position = 12 * shared->output_rate;
             shared->playing = true;
         }});
}

// No output device: Play was pressed, the file loaded and stays paused at 0:00, the notice says
// why and the card's device control says there is no device.
TEST(WindowRender, PlayerCardWithoutAnOutputDevice) {
    expect_matches_golden(
        {"player-no-device-dark", with(true, {1100, 720}, {synthesised_files().song}), [](App& app) {
             {
                 PlayerSharedGuard shared = app.player.shared->lock();
                 ASSERT_TRUE(shared);
                 shared->output_status = OutputStatus::NoDevice;  // as the audio thread leaves it
             }
             const LibraryFile& row = app.library.rows.front();
             toggle_play(app.player, row);
             const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             while (app.player.current_track != row.id && std::chrono::steady_clock::now() < limit) {
                 accept_decode_replies(app.player, app.library);
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             }
             ASSERT_EQ(app.player.current_track, row.id);
             EXPECT_FALSE(is_playing(app.player));
             handle_event(app, event::Wake{}, 5.0);  // the notice stays on past the settled frame
             ASSERT_TRUE(app.notice);
         }});
}

}  // namespace
}  // namespace kestrune::ui
