// The report and the loudness scale of one analysed file drawn by the real renderer and measurer,
// against a committed golden image (KESTRUNE_UPDATE_GOLDEN=1 rewrites it), with probes at places
// whose colour the layout fixes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "render/offscreen.hpp"
#include "render/render_fixture.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"
#include "ui/palette.hpp"
#include "views/loudness_scale.hpp"
#include "views/report.hpp"

namespace kestrune::views {
namespace {

namespace fs = std::filesystem;
using render::testing::Pixel;

// A reading that fills every section of the report and the scale. There is one short-term value
// per second of its 180-s length, a sine swinging 4 LU around -10. The first 12 values are lowered
// by 20 - 1.6 * i (20 at i = 0, 2.4 at i = 11), so the curve climbs out of a quiet intro.
AnalysisResult analysed_file() {
    AnalysisResult r;
    r.duration = 180;
    r.sampleRate = 44100;
    r.channelCount = 2;
    KeyReading key;
    key.key = {9, KeyMode::minor};
    key.confidence = {ConfidenceLevel::high, 5, 6};
    key.alternative = MusicalKey{0, KeyMode::major};
    r.key = key;
    TempoReading tempo;
    tempo.bpm = 128;
    tempo.confidence = {ConfidenceLevel::medium, 4, 6};
    r.tempo = tempo;
    r.loudness = -9.2;
    r.truePeak = 0.3;
    LoudnessProfile p;
    p.integrated = -9.2;
    p.rangeLow = -12.4;
    p.rangeHigh = -6.1;
    p.momentaryMax = -5.3;
    p.shortTermMax = -6.8;
    for (int i = 0; i < 180; ++i)
        p.shortTerm.push_back(static_cast<float>(-10 + 4 * std::sin(i / 9.0) - (i < 12 ? 20 - 1.6 * i : 0)));
    r.loudnessProfile = p;
    SignalReport s;
    s.samplePeak = -0.2;
    s.leadingSilence = 0.1;
    s.trailingSilence = 1.2;
    s.correlation = 0.82;
    r.signal = s;
    r.format = SourceFormat{"FLAC", 24, false, true};
    return r;
}

// With reduce_motion set, every animation is at its end, so the picture does not depend on timing.
// The report fills 760x300 and the loudness scale is drawn below it at y 310, inside the 760x360
// image.
TEST(ReportRender, WideReportMatchesItsGoldenImage) {
    auto measurer = render::create_text_measurer();
    ASSERT_TRUE(measurer.ok());
    ui::AnimationStore store;
    store.reduce_motion = true;  // every motion at its end
    ui::anim_store_begin_frame(store, 5);
    ui::Ui ui;
    ui.text_measure = &*measurer;
    ui.animations = &store;
    ui.palette = ui::build_palette(false);
    const DeliverySpec target = default_delivery_spec();
    const AnalysisResult file = analysed_file();
    report_panel(ui, ReportState{0, target}, {0, 0, 760, 300}, &file);
    draw_loudness_scale(ui, 24, 310, 712, &file);
    // Every clip the views pushed must have been popped again.
    EXPECT_TRUE(ui.clip_stack.empty());

    // The process id in the name keeps parallel test runs from writing the same temporary file.
    const fs::path out =
        fs::temp_directory_path() / ("kestrune-views-" + std::to_string(::getpid()) + ".png");
    render::Renderer renderer = render::testing::make_renderer(96);
    ASSERT_TRUE(
        render::render_to_png(renderer, ui.draw_list, ui.palette[ui::Slot::window_background], 760, 360, out)
            .ok());
    render::SurfacePtr image = render::testing::read_png(out);
    fs::remove(out);

    // 8A (A minor) is lit on the wheel: the inner segment at 150 degrees, around its label point.
    const ui::Rgba accent = ui.palette[ui::Slot::accent_fill];
    // A tolerance of 3 out of 255 per channel allows for antialiasing at the probe.
    const Pixel lit = render::testing::pixel_at(image.get(), 41, 102);
    EXPECT_NEAR(lit.r, accent.r * 255, 3);
    EXPECT_NEAR(lit.g, accent.g * 255, 3);
    EXPECT_NEAR(lit.b, accent.b * 255, 3);

    const fs::path golden = fs::path(KESTRUNE_SOURCE_DIR) / "tests/views/golden/report-760.png";
    // When the variable is set, the golden file is rewritten first, so the comparison below then
    // matches by construction.
    if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
        ASSERT_TRUE(render::render_to_png(renderer, ui.draw_list, ui.palette[ui::Slot::window_background],
                                          760, 360, golden)
                        .ok());
    }
    render::testing::expect_same_as_golden(image.get(), golden);
}

}  // namespace
}  // namespace kestrune::views
