/*
 * Checks the header shown for one library file: the helpers that turn its path, state and size
 * into a title, a facts line and a byte size, and the drawing that lays those texts out beside two
 * round buttons. Drawing tests build a Frame, call the view once or over several begin/end pairs,
 * then read back the recorded texts, layers, ellipses, paths and hit regions. Which buttons are
 * enabled follows the file's state. Hover and press come from the ids set on f.ui before drawing.
 */
#include "views/detail_header.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "views/views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using ui::DrawCommand;
using ui::WidgetId;
using ui::WidgetKind;

// Every row shares id 3; only the path, state and size vary.
LibraryFile row_of(const char* path, FileState state, std::uint64_t size) {
    LibraryFile row;
    row.path = path;
    row.id = 3;
    row.size = size;
    row.state = std::move(state);
    return row;
}

// Only rate, channels and duration are set; together with format and size they make up the
// analysed facts line.
FileState analysed(double rate, std::uint32_t channels, double duration) {
    AnalysisResult r;
    r.sampleRate = rate;
    r.channelCount = channels;
    r.duration = duration;
    return FileState::analysed(r);
}

// The title is the file name without its last extension, kept whole when its only dot leads it,
// and empty for "..". The facts line starts with the upper-cased extension, or Audio when there is
// none. An analysed file adds rate, channels and duration; a missing file shows that word alone.
TEST(DetailHeader, TitleAndFactsLine) {
    struct Case {
        const char* name;
        LibraryFile row;
        const char* want_title;
        const char* want_subtitle;
    };
    // Rates show one decimal in kHz unless whole, as in 48 kHz. Durations round to the nearest
    // second, so 3599.4 stays 59:59 while 3599.5 becomes 1:00:00. A size of 0 is dropped only
    // while queued or analysing; a failed file still shows 0 bytes.
    const Case cases[] = {
        {"analysed: every fact", row_of("/m/track.flac", analysed(44100, 2, 187), 4404019), "track",
         "FLAC \xC2\xB7 44.1 kHz \xC2\xB7 Stereo \xC2\xB7 3:07 \xC2\xB7 4.2 MB"},
        {"queued: format and size only", row_of("/m/track.flac", FileState::queued(), 24536678), "track",
         "FLAC \xC2\xB7 23 MB"},
        {"failed: format and size only",
         row_of("/m/notes.final.wav", FileState::failed(FailureKind::damaged), 100), "notes.final",
         "WAV \xC2\xB7 100 bytes"},
        {"missing: that word alone", row_of("/m/track.flac", FileState::missing(), 24536678), "track",
         "Missing"},
        {"a name whose only dot leads it", row_of("/m/.wav", FileState::queued(), 1), ".wav",
         "Audio \xC2\xB7 1 bytes"},
        {"an empty extension", row_of("/m/song.", FileState::queued(), 1), "song", "Audio \xC2\xB7 1 bytes"},
        {"no extension", row_of("/m/song", FileState::failed(FailureKind::damaged), 0), "song",
         "Audio \xC2\xB7 0 bytes"},
        {"upper-casing by the full mapping", row_of("/m/a.straße", FileState::failed(FailureKind::damaged), 0),
         "a", "STRASSE \xC2\xB7 0 bytes"},
        {"bytes that are not UTF-8", row_of("/m/\xFF.mp3", FileState::queued(), 1), "\xEF\xBF\xBD",
         "MP3 \xC2\xB7 1 bytes"},
        {"a path ending in ..", row_of("/m/..", FileState::queued(), 1), "", "Audio \xC2\xB7 1 bytes"},
        {"waiting, its size not known yet: no size", row_of("/m/track.flac", FileState::queued(), 0), "track",
         "FLAC"},
        {"analysing, its size not known yet: no size", row_of("/m/track.flac", FileState::analysing(), 0),
         "track", "FLAC"},
        {"11025 Hz rounds the binary value", row_of("/a.wav", analysed(11025, 1, 0), 0), "a",
         "WAV \xC2\xB7 11.0 kHz \xC2\xB7 Mono \xC2\xB7 0:00 \xC2\xB7 0 bytes"},
        {"22050 Hz, six channels", row_of("/a.wav", analysed(22050, 6, 0), 0), "a",
         "WAV \xC2\xB7 22.1 kHz \xC2\xB7 6 ch \xC2\xB7 0:00 \xC2\xB7 0 bytes"},
        {"just under an hour", row_of("/a.wav", analysed(48000, 2, 3599.4), 0), "a",
         "WAV \xC2\xB7 48 kHz \xC2\xB7 Stereo \xC2\xB7 59:59 \xC2\xB7 0 bytes"},
        {"half a second more is an hour", row_of("/a.wav", analysed(48000, 2, 3599.5), 0), "a",
         "WAV \xC2\xB7 48 kHz \xC2\xB7 Stereo \xC2\xB7 1:00:00 \xC2\xB7 0 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail_title(c.row), c.want_title);
        EXPECT_EQ(detail_subtitle(c.row), c.want_subtitle);
    }
}

// Below 1024 the size is plain bytes. KB rounds up, so 1025 is 2 KB and 1048575 is 1024 KB. MB
// shows one decimal only below 10: 10485759 is 9.99999 MB and prints as 10.0. Both GB cases keep
// one decimal, and no unit goes above GB.
TEST(DetailHeader, ByteSizes) {
    struct Case {
        std::uint64_t n;
        const char* want;
    };
    const Case cases[] = {
        {0, "0 bytes"},         {1023, "1023 bytes"},
        {1024, "1 KB"},         {1025, "2 KB"},  // kilobytes round up
        {1048575, "1024 KB"},   {1048576, "1.0 MB"},
        {10485759, "10.0 MB"},  // one decimal below 10
        {10485760, "10 MB"},    {1073741823, "1024 MB"},
        {1073741824, "1.0 GB"}, {5497558138880, "5120.0 GB"},  // no unit above GB
    };
    for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.n), c.want) << c.n;
}

// The header starts at (10, 20) and is 600 wide. Its content width C is 600 − 2 × 16 = 568,
// starting at x 26.
TEST(DetailHeader, LayoutOfTextAndButtons) {
    Frame f;
    detail_header(f.ui, 10, 20, 600, row_of("/m/track.flac", analysed(44100, 2, 187), 1000));
    // Fake lines: title 27.5, subtitle 15; C = 568.
    EXPECT_FLOAT_EQ(detail_header_height(f.measure), 8 + 27.5f + 2 + 15);
    const auto* title = f.text("track");
    ASSERT_NE(title, nullptr);
    // The title ends at 26 + 484 = 510, 16 DIP short of the first button at 526.
    testing::expect_rect(testing::box_of(*title), {26, 28, 484, 27.5f});
    EXPECT_EQ(title->colour, f.slot(16));
    EXPECT_EQ(title->style.size, 22);
    EXPECT_EQ(title->style.letter_spacing, -0.3f);
    const auto texts = f.texts();
    ASSERT_EQ(texts.size(), 2u);
    // The subtitle starts 2 below the title: 28 + 27.5 + 2 = 57.5.
    testing::expect_rect(testing::box_of(*texts[1]), {26, 57.5f, 484, 15});
    EXPECT_EQ(texts[1]->colour, f.slot(17));
    EXPECT_TRUE(texts[1]->style.tabular);

    ASSERT_EQ(f.ui.hit_regions.size(), 2u);
    // The 30-DIP buttons are centred on the 44.5-DIP text block: 20 + 8 + 22.25 − 15 = 35.25.
    const float top = 20 + 8 + 44.5f / 2 - 15;
    // The copy button sits at 578 − 52 = 526 and the folder button at 578 − 14 = 564, leaving 8
    // between them.
    testing::expect_rect(f.ui.hit_regions[0].rect, {10 + 568 - 52, top, 30, 30});
    testing::expect_rect(f.ui.hit_regions[1].rect, {10 + 568 - 14, top, 30, 30});
    EXPECT_FLOAT_EQ(f.ui.hit_regions[1].rect.x + 30, 10 + 600 - 16);  // 16 DIP from the right edge
}

// Copy is enabled only for the analysed file. Show in Folder is disabled only for the missing one.
TEST(DetailHeader, ButtonsFollowTheFileState) {
    struct Case {
        const char* name;
        FileState state;
        bool copy, folder;
    };
    const Case cases[] = {
        {"analysed", analysed(48000, 2, 10), true, true},
        {"queued", FileState::queued(), false, true},
        {"failed", FileState::failed(FailureKind::unsupported), false, true},
        {"missing", FileState::missing(), false, false},
    };
    const WidgetId copy = WidgetId::of(WidgetKind::CopyReadings);
    const WidgetId folder = WidgetId::of(WidgetKind::ShowInExplorer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each state is drawn twice, hovering each button in turn, so a tooltip never comes from
        // hover alone.
        for (const WidgetId& hovered : {copy, folder}) {
            Frame f;
            f.ui.pointer = {true, 0, 0};
            f.ui.hovered = hovered;  // hovering a disabled button still records nothing
            detail_header(f.ui, 0, 0, 600, row_of("/m/a.wav", c.state, 0));
            std::vector<std::string> tooltips = f.tooltips();
            std::vector<std::string> want;
            if (c.copy) want.push_back("Copy readings (Ctrl+Shift+C)");
            if (c.folder) want.push_back("Show in Folder (Ctrl+Shift+R)");
            EXPECT_EQ(tooltips, want);
            // Each disabled button sits inside an extra 0.4 opacity layer.
            int faded_layers = 0;
            for (const auto* layer : f.all<DrawCommand::PushLayer>())
                if (layer->opacity == 0.4f) ++faded_layers;
            EXPECT_EQ(faded_layers, int{!c.copy} + int{!c.folder});
            // Equal push and pop counts mean each fade layer is closed again.
            EXPECT_EQ(f.all<DrawCommand::PushLayer>().size(), f.all<DrawCommand::PopLayer>().size());
        }
    }
}

TEST(DetailHeader, ButtonHoverAndPress) {
    const WidgetId id = WidgetId::of(WidgetKind::CopyReadings);
    const ui::RectF rect{100, 50, 30, 30};
    struct Case {
        const char* name;
        bool hovered, pressed;
        float disc_alpha, scale;
        std::size_t icon_slot;
    };
    const Case cases[] = {
        {"at rest: faint disc, secondary icon", false, false, 0.05f, 1, 17},
        {"hovered: twice as strong, primary icon", true, false, 0.10f, 1, 16},
        {"pressed off the button: not pressed", false, true, 0.05f, 1, 17},
        {"pressed and hovered: shrinks by 7 %", true, true, 0.10f, 0.93f, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f;
        if (c.hovered) f.ui.hovered = id;
        if (c.pressed) f.ui.pressed = id;
        draw_header_buttons(f.ui, rect, id, ui::Icon::copy, true, "tip");
        const auto ellipses = f.all<DrawCommand::Ellipse>();
        ASSERT_EQ(ellipses.size(), 1u);
        // The disc fills the button rect exactly; only its alpha follows hover.
        testing::expect_rect({ellipses[0]->x, ellipses[0]->y, ellipses[0]->w, ellipses[0]->h}, rect);
        testing::expect_rgba(*ellipses[0]->fill, testing::alpha_of(f.slot(16), c.disc_alpha));
        const auto layer = f.all<DrawCommand::PushLayer>().at(0);
        ASSERT_TRUE(layer->transform);
        EXPECT_FLOAT_EQ(layer->transform->m11, c.scale);
        // The scale pivots on the centre (115, 65), so x' = s·x + (1 − s)·115. At 0.93 the offsets
        // are 8.05 and 4.55; at rest they are 0.
        EXPECT_FLOAT_EQ(layer->transform->dx, (1 - c.scale) * 115);
        EXPECT_FLOAT_EQ(layer->transform->dy, (1 - c.scale) * 65);
        const auto icon = f.all<DrawCommand::Path>();
        ASSERT_FALSE(icon.empty());
        // The icon's first path is stroked in the secondary slot 17 at rest and in the primary
        // slot 16 when hovered.
        EXPECT_EQ(icon[0]->stroke.colour, f.slot(c.icon_slot));
    }
}

// The button is drawn once enabled while hovered and pressed, then twice disabled, at 10.05 and
// 10.1.
TEST(DetailHeader, ADisabledButtonSettlesItsPress) {
    const WidgetId id = WidgetId::of(WidgetKind::CopyReadings);
    Frame f;
    f.ui.hovered = id;
    f.ui.pressed = id;
    draw_header_buttons(f.ui, {0, 0, 30, 30}, id, ui::Icon::copy, true, "tip");
    // The file lost its reading while the button was held: the press springs back all the same.
    for (double t : {10.05, 10.1}) {
        f.end();
        f.begin(t);
        draw_header_buttons(f.ui, {0, 0, 30, 30}, id, ui::Icon::copy, false, "tip");
    }
    // While disabled it adds no hit region, so it gives neither tooltip nor click.
    EXPECT_TRUE(f.ui.hit_regions.empty());
    const float scale = f.all<DrawCommand::PushLayer>().at(0)->transform->m11;
    // A scale strictly between the pressed 0.93 and the rest value 1 shows the spring moving back
    // rather than jumping.
    EXPECT_GT(scale, 0.93f);
    EXPECT_LT(scale, 1.0f);
    // store.used holds the animation ids the drawing touched: the press spring still runs, while
    // the hover animation is not touched.
    EXPECT_TRUE(f.store.used.contains(ui::widget_anim_id("press-spring", id)));
    EXPECT_FALSE(f.store.used.contains(ui::widget_anim_id("hover", id)));
}

}  // namespace
}  // namespace kestrune::views
