// The main frame's panels, row status line, top-bar icon button and channel badge: texts exactly as
// shown, geometry, hit regions and the frames they ask for, over several frames where motion counts.
#include "views/banners.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/fake_measure.hpp"

namespace kestrune::ui {
using namespace kestrune::views;
namespace {

// The App's side: the retained animation store, one frame at a time.
struct Frames {
    // Text widths come from the fake measurer, whose width_of the tests use to predict title
    // boxes.
    FakeMeasure measure;
    // Kept across frames, so motions continue from one begin to the next.
    AnimationStore store;
    bool dark = false;

    // The Ui points at this object's measurer and store, so a Frames must outlive every Ui it
    // begins.
    Ui begin(double now, WidgetId hovered = WidgetId::none(),
             std::optional<WidgetId> pressed = std::nullopt) {
        // The store's clock is set first so every animate in the frame reads the same now; entries
        // asked for in this frame survive the next end.
        anim_store_begin_frame(store, now);
        Ui ui;
        ui.text_measure = &measure;
        ui.animations = &store;
        ui.palette = build_palette(dark);
        ui.now = now;
        ui.hovered = hovered;
        ui.pressed = pressed;
        return ui;
    }
    // Whether the frame needs another one at once, as the frame driver decides it.
    bool end(const Ui& ui) { return anim_store_end_frame(store) || ui.needs_frame; }
};

// Copies every command of type T, in draw order.
template <class T>
std::vector<T> all_of(const DrawList& list) {
    std::vector<T> out;
    for (const DrawCommand& c : list)
        if (const T* v = std::get_if<T>(&c.value)) out.push_back(*v);
    return out;
}

// Returns the first text command whose text matches exactly, or null; the pointer points into
// ui.draw_list.
const DrawCommand::Text* text_with(const Ui& ui, std::string_view text) {
    for (const DrawCommand& c : ui.draw_list)
        if (const auto* t = std::get_if<DrawCommand::Text>(&c.value); t && t->text == text) return t;
    return nullptr;
}

RectF box_of(const DrawCommand::Text& t) { return {t.x, t.y, t.w, t.h}; }
RectF box_of(const DrawCommand::Rect& r) { return {r.x, r.y, r.w, r.h}; }

// The rects drawn with slot 31 (progress fills, sweeping segments) — after the panel's own rects.
std::vector<DrawCommand::Rect> accent_rects(const Ui& ui) {
    std::vector<DrawCommand::Rect> out;
    for (const auto& r : all_of<DrawCommand::Rect>(ui.draw_list))
        if (r.fill && *r.fill == ui.palette[ui::Slot::accent_fill]) out.push_back(r);
    return out;
}

// A 260 x 56 panel: text starts at x 52, the bar is 206 wide, the icon disc is centred at y 128.
constexpr RectF kPanel{10, 100, 260, 56};
// 52 + 206 = 258, which is 12 DIPs short of the panel's right edge at 10 + 260 = 270.
constexpr float kTextX = 52;
constexpr float kBarW = 206;

// The banner's input in each stage, for version 2.4.
UpdateBanner downloading(std::optional<float> progress) {
    // Every helper uses version 2.4, which the titles such as "Downloading 2.4" expect.
    UpdateBanner b;
    b.stage = UpdateBanner::Stage::Downloading;
    b.version = "2.4";
    b.progress = progress;
    return b;
}
UpdateBanner ready(bool has_release_notes) {
    UpdateBanner b;
    b.stage = UpdateBanner::Stage::Ready;
    b.version = "2.4";
    b.has_release_notes = has_release_notes;
    return b;
}
UpdateBanner installing() {
    UpdateBanner b;
    b.stage = UpdateBanner::Stage::Installing;
    b.version = "2.4";
    return b;
}

// ---- Panels --------------------------------------------------------------------------------------

TEST(PanelEdge, TintByThemeThenTheSurfaceEdge) {
    // A banner with no update draws only the panel: a rect of radius 14, filled with the primary
    // text colour at an alpha that depends on the theme and without stroke, then the surface
    // edge's four layers, with no text and no hit regions.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Frames f;
        f.dark = dark;
        Ui ui = f.begin(1);
        draw_update_banner(UpdateBanner{}, ui, kPanel);  // no update: the edge alone
        const auto rects = all_of<DrawCommand::Rect>(ui.draw_list);
        ASSERT_FALSE(rects.empty());
        EXPECT_EQ(box_of(rects[0]), kPanel);
        EXPECT_EQ(rects[0].radius, 14);
        Rgba tint = ui.palette[ui::Slot::primary_text];
        tint.a = dark ? 0.06f : 0.04f;
        EXPECT_EQ(rects[0].fill, tint);
        EXPECT_EQ(rects[0].stroke.kind, StrokeKind::none);
        EXPECT_EQ(all_of<DrawCommand::PushLayer>(ui.draw_list).size(), 4u) << "the surface edge's bands";
        EXPECT_TRUE(ui.hit_regions.empty());
        EXPECT_TRUE(all_of<DrawCommand::Text>(ui.draw_list).empty());
    }
}

// The cases fit floor(progress * 100) clamped to [0, 100], with NaN read as 0: 0.996 shows 99 %
// and 1.4 shows 100 %. The fill is progress * 206 wide, clamped to the bar, and 4 DIPs at zero or
// NaN.
TEST(UpdateBanner, DownloadPercentageIsRoundedDownAndClamped) {
    struct Case {
        const char* why;
        float progress;
        const char* want;
        float fill_w;
    };
    const Case cases[] = {
        {"rounded down", 0.996f, "99%", 0.996f * kBarW},
        {"a whole percent stays whole", 0.42f, "42%", 0.42f * kBarW},
        {"another whole percent", 0.29f, "29%", 0.29f * kBarW},
        {"done", 1.0f, "100%", kBarW},
        {"above 1 still 100 %", 1.4f, "100%", kBarW},
        {"just started", 0.0f, "0%", 4},
        {"NaN counts as nothing yet", std::numeric_limits<float>::quiet_NaN(), "0%", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Frames f;
        Ui ui = f.begin(1);
        draw_update_banner(downloading(c.progress), ui, kPanel);
        const auto* pct = text_with(ui, c.want);
        ASSERT_NE(pct, nullptr);
        // The percentage spans the whole 206-wide text row and is drawn end-aligned in tabular
        // figures, so it sits against the right edge.
        EXPECT_EQ(box_of(*pct), (RectF{kTextX, 109, kBarW, 18}));
        EXPECT_EQ(pct->align, TextAlign::end);
        EXPECT_TRUE(pct->style.tabular);
        EXPECT_EQ(pct->colour, ui.palette[ui::Slot::secondary_text]);

        // The title leaves room for the percentage and 8 DIPs.
        const auto* title = text_with(ui, "Downloading 2.4");
        ASSERT_NE(title, nullptr);
        // For example, the title is 206 wide minus the measured width of "42%" minus 8.
        const float pct_w = FakeMeasure::width_of(c.want) + 8;
        EXPECT_EQ(box_of(*title), (RectF{kTextX, 109, kBarW - pct_w, 18}));
        EXPECT_EQ(title->style.weight, 2);

        const auto fills = accent_rects(ui);
        ASSERT_EQ(fills.size(), 1u);
        EXPECT_NEAR(fills[0].w, c.fill_w, 1e-3f);
        // 100 + 34 + 1 = 135, the same y as the unknown-size track.
        EXPECT_FLOAT_EQ(fills[0].y, 100 + 34 + 1);  // the 4-DIP bar centred in its 6-DIP box
    }
}

// The first report is shown at once; a later one eases the fill toward it and asks for frames
// until it gets there, checked here at 0.05 s steps and again at t = 3.
TEST(UpdateBanner, DownloadBarEasesToNewProgressAndAsksForFramesUntilThere) {
    Frames f;
    const UpdateBanner at20 = downloading(0.2f);
    const UpdateBanner at60 = downloading(0.6f);
    {
        Ui ui = f.begin(1);
        draw_update_banner(at20, ui, kPanel);
        EXPECT_FALSE(ui.needs_frame) << "a first report shows at once";
        // f.end combines the store's answer with ui.needs_frame, so both must be false for a bar
        // that is already in place.
        EXPECT_FALSE(f.end(ui));
    }
    {
        Ui ui = f.begin(1.1);
        draw_update_banner(at60, ui, kPanel);
        EXPECT_TRUE(ui.needs_frame);
        EXPECT_TRUE(f.end(ui));
    }
    float last = 0;
    for (double t = 1.15; t < 1.6; t += 0.05) {
        Ui ui = f.begin(t);
        draw_update_banner(at60, ui, kPanel);
        f.end(ui);
        // Keeps the fraction filled in the last stepped frame, at about 1.55 s.
        last = accent_rects(ui)[0].w / kBarW;
    }
    Ui settled = f.begin(3);
    draw_update_banner(at60, settled, kPanel);
    EXPECT_NEAR(last, 0.6f, 0.02f);
    EXPECT_FALSE(settled.needs_frame);
    EXPECT_NEAR(accent_rects(settled)[0].w, 0.6f * kBarW, 0.1f);
}

// The cases fit a 1.4 s cycle whose phase stands for t in the formula above, where 267.8 = 206 +
// 61.8 carries the segment across the track plus its own length. At 0.7 s the phase is 0.5, so x =
// 52 + 133.9 - 61.8 = 124.1. At 0.14 s the phase is 0.1, the segment spans 16.98 to 78.78 and is
// clipped to 26.78 wide. At 2.8 s the phase is 0 and nothing shows.
TEST(UpdateBanner, UnknownSizeSweepsAndKeepsRepainting) {
    struct Case {
        const char* why;
        double now;
        bool reduce;
        std::optional<RectF> segment;
    };
    // Segment 61.8 long, starting at 52 + 267.8 t - 61.8 and clipped to the track [52, 258].
    const Case cases[] = {
        {"entering from the left", 0.14, false, RectF{52, 135, 26.78f, 4}},
        {"in the middle", 0.7, false, RectF{124.1f, 135, 61.8f, 4}},
        {"leaving on the right", 1.33, false, RectF{244.61f, 135, 13.39f, 4}},
        {"a whole cycle later it is out of sight again", 2.8, false, std::nullopt},
        {"reduced motion rests at the left end, outside the track", 0.7, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Frames f;
        f.store.reduce_motion = c.reduce;
        Ui ui = f.begin(c.now);
        draw_update_banner(downloading(std::nullopt), ui, kPanel);
        // An unknown size keeps asking for frames in every case, reduced motion included.
        EXPECT_TRUE(ui.needs_frame);
        EXPECT_EQ(text_with(ui, "0%"), nullptr) << "no percentage without a size";
        const auto* title = text_with(ui, "Downloading 2.4");
        ASSERT_NE(title, nullptr);
        // With no percentage the title takes the whole 206.
        EXPECT_FLOAT_EQ(title->w, kBarW);

        const auto rects = all_of<DrawCommand::Rect>(ui.draw_list);
        bool track = false;
        for (const auto& r : rects)
            track |=
                box_of(r) == RectF{kTextX, 135, kBarW, 4} && r.fill == ui.palette[ui::Slot::progress_track];
        // The track is drawn across the full bar whatever the segment does.
        EXPECT_TRUE(track);
        const auto segments = accent_rects(ui);
        ASSERT_EQ(segments.size(), c.segment ? 1u : 0u);
        if (c.segment) {
            EXPECT_NEAR(segments[0].x, c.segment->x, 1e-2f);
            EXPECT_NEAR(segments[0].w, c.segment->w, 1e-2f);
            EXPECT_EQ(segments[0].y, 135);
        }
    }
}

// The title stops 6 DIPs before the 72-wide Restart button, which sits 10 DIPs in from the panel's
// right edge at 270, giving 270 - 10 - 72 - 52 - 6 = 130 wide.
TEST(UpdateBanner, ReadyOffersRestartAndTheNotesLinkOnlyWithNotes) {
    for (const bool notes : {true, false}) {
        SCOPED_TRACE(notes ? "with notes" : "without notes");
        Frames f;
        Ui ui = f.begin(1);
        draw_update_banner(ready(notes), ui, kPanel);
        const auto* title = text_with(ui, "Kestrune 2.4");
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(box_of(*title), (RectF{kTextX, 109, 270 - 10 - 72 - kTextX - 6, 18}));

        // Hit regions come in drawing order: Restart first, then the notes link only when there
        // are notes.
        ASSERT_EQ(ui.hit_regions.size(), notes ? 2u : 1u);
        EXPECT_EQ(ui.hit_regions[0].id, WidgetId::of(WidgetKind::OpenRestartDialog));
        // 188 = 270 - 10 - 72, and y 114 with height 28 centres the button on 128, the icon disc's
        // centre.
        EXPECT_EQ(ui.hit_regions[0].rect, (RectF{188, 114, 72, 28}));
        EXPECT_NE(text_with(ui, "Restart"), nullptr);
        if (notes) {
            EXPECT_EQ(ui.hit_regions[1].id, WidgetId::with_sub(WidgetKind::LinkButton, 5));
            EXPECT_NE(text_with(ui, "What\u2019s new"), nullptr);
        }
        const auto discs = all_of<DrawCommand::Ellipse>(ui.draw_list);
        ASSERT_EQ(discs.size(), 1u);
        EXPECT_EQ(discs[0].fill, ui.palette[ui::Slot::accent_fill]);
        // 22 + 10 and 118 + 10 put the disc's centre at (32, 128).
        EXPECT_EQ((RectF{discs[0].x, discs[0].y, discs[0].w, discs[0].h}), (RectF{22, 118, 20, 20}));
    }
}

// Reduced motion is on, yet the installing stage still asks for frames and draws one
// accent-stroked path, with a title and a secondary-coloured note on two lines and nothing to
// click.
TEST(UpdateBanner, InstallingSpinsWithItsTwoLines) {
    Frames f;
    f.store.reduce_motion = true;
    Ui ui = f.begin(1);
    draw_update_banner(installing(), ui, kPanel);
    EXPECT_TRUE(ui.needs_frame) << "the spinner turns with reduced motion too";
    const auto paths = all_of<DrawCommand::Path>(ui.draw_list);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].stroke.colour, ui.palette[ui::Slot::accent_fill]);
    const auto* title = text_with(ui, "Installing 2.4\u2026");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(box_of(*title), (RectF{kTextX, 109, 208, 18}));
    const auto* note = text_with(ui, "Kestrune will reopen");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(box_of(*note), (RectF{kTextX, 129, 208, 16}));
    EXPECT_EQ(note->colour, ui.palette[ui::Slot::secondary_text]);
    EXPECT_TRUE(ui.hit_regions.empty());
}

// Label and count share one 232-wide box, one start-aligned and one end-aligned; the fill is
// fraction * 232, here 0.25 * 232 = 58.
TEST(AnalysisPanel, CountsAndEasedBar) {
    Frames f;
    Ui ui = f.begin(1);
    draw_analysis_progress({.finished = 3, .files = 10, .fraction = 0.25}, ui, kPanel);
    const auto* label = text_with(ui, "Analysing");
    const auto* count = text_with(ui, "3 of 10");
    ASSERT_NE(label, nullptr);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(box_of(*label), (RectF{24, 110, 232, 18}));
    EXPECT_EQ(box_of(*count), box_of(*label));
    EXPECT_EQ(label->align, TextAlign::start);
    EXPECT_EQ(count->align, TextAlign::end);
    EXPECT_TRUE(count->style.tabular);
    EXPECT_FLOAT_EQ(accent_rects(ui)[0].w, 58);
    f.end(ui);

    // A new fraction starts the spring from the value shown, then the bar moves toward it.
    const BatchProgress later{.finished = 9, .files = 10, .fraction = 0.9};
    // The new fraction arrives at 1.05: that frame still shows 58 and starts the motion, and 70 ms
    // later the width lies between 58 and 0.9 * 232 = 208.8.
    Ui start = f.begin(1.05);
    draw_analysis_progress(later, start, kPanel);
    EXPECT_FLOAT_EQ(accent_rects(start)[0].w, 58);
    EXPECT_TRUE(f.end(start));
    Ui next = f.begin(1.12);
    draw_analysis_progress(later, next, kPanel);
    const float w = accent_rects(next)[0].w;
    EXPECT_GT(w, 58);
    EXPECT_LT(w, 0.9f * 232);
    EXPECT_TRUE(f.end(next));
}

// ---- Row status ----------------------------------------------------------------------------------

LibraryFile analysed_row(std::optional<MusicalKey> key, std::optional<double> bpm, double factor = 1.0) {
    // Key and tempo are filled only when given, so each can be absent on its own.
    AnalysisResult r;
    if (key) {
        r.key.emplace();
        r.key->key = *key;
    }
    if (bpm) {
        r.tempo.emplace();
        r.tempo->bpm = *bpm;
    }
    LibraryFile row;
    row.id = 1;
    row.state = FileState::analysed(std::move(r));
    // The factor multiplies the shown BPM: 120 * 0.5 = 60 and 87.33 * 2 = 174.66.
    row.tempo_factor = factor;
    return row;
}

LibraryFile row_in(FileState state) {
    LibraryFile row;
    row.id = 1;
    row.state = std::move(state);
    return row;
}

// Queued, running, missing and failed rows show a fixed text per state, with two failure kinds
// sharing one. Analysed rows join the key and the BPM (two decimals) with a middle dot, and
// Camelot-only notation drops the musical key, so a key without a tempo reads as having no
// content.
TEST(RowStatus, TextByState) {
    const MusicalKey a_minor{.tonic = 9, .mode = KeyMode::minor};
    const MusicalKey d_flat{.tonic = 1, .mode = KeyMode::major};
    const MusicalKey c_sharp_minor{.tonic = 1, .mode = KeyMode::minor};
    struct Case {
        const char* why;
        LibraryFile row;
        KeyNotation notation;
        std::string want;
    };
    const Case cases[] = {
        {"waiting", row_in(FileState::queued()), KeyNotation::both, "Waiting…"},
        {"running", row_in(FileState::analysing()), KeyNotation::both, "Analysing…"},
        {"missing", row_in(FileState::missing()), KeyNotation::both, "Missing"},
        {"unreadable", row_in(FileState::failed(FailureKind::unreadable)), KeyNotation::both,
         "Not an audio file"},
        {"not audio", row_in(FileState::failed(FailureKind::notAudio)), KeyNotation::both,
         "Not an audio file"},
        {"unsupported", row_in(FileState::failed(FailureKind::unsupported)), KeyNotation::both,
         "Format not supported"},
        {"damaged", row_in(FileState::failed(FailureKind::damaged)), KeyNotation::both, "Damaged"},
        {"protected", row_in(FileState::failed(FailureKind::protected_)), KeyNotation::both,
         "Protected by DRM"},
        {"no audio track", row_in(FileState::failed(FailureKind::noAudioTrack)), KeyNotation::both,
         "No audio track"},
        {"empty", row_in(FileState::failed(FailureKind::empty)), KeyNotation::both, "No audio in this file"},
        {"key and tempo", analysed_row(a_minor, 120.0), KeyNotation::both, "A minor · 120.00 BPM"},
        {"half time", analysed_row(a_minor, 120.0, 0.5), KeyNotation::musical, "A minor · 60.00 BPM"},
        {"double time, rounded to hundredths", analysed_row(std::nullopt, 87.33, 2.0), KeyNotation::both,
         "174.66 BPM"},
        {"major spelling", analysed_row(d_flat, std::nullopt), KeyNotation::both, "D♭ major"},
        {"minor spelling", analysed_row(c_sharp_minor, std::nullopt), KeyNotation::both, "C♯ minor"},
        {"key alone", analysed_row(a_minor, std::nullopt), KeyNotation::musical, "A minor"},
        {"neither", analysed_row(std::nullopt, std::nullopt), KeyNotation::both,
         "No tonal or rhythmic content"},
        {"Camelot only drops the key", analysed_row(a_minor, 120.0), KeyNotation::camelot, "120.00 BPM"},
        {"Camelot only with a key and no tempo", analysed_row(a_minor, std::nullopt), KeyNotation::camelot,
         "No tonal or rhythmic content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(row_status_text(c.row, c.notation), c.want);
    }
}

// ---- Top-bar icon button -------------------------------------------------------------------------

const WidgetId kExport = WidgetId::with_sub(WidgetKind::TopBarButton, 2);
// The button's centre is (316, 26), the point scale_of expects it to scale about.
constexpr RectF kButton{300, 10, 32, 32};

// A uniform scale s about (316, 26) needs an offset of (1 - s) times the centre, so s = 0.94 gives
// dx = 18.96 and dy = 1.56.
float scale_of(const Ui& ui) {
    const auto pushes = all_of<DrawCommand::PushLayer>(ui.draw_list);
    EXPECT_FALSE(pushes.empty());
    EXPECT_TRUE(pushes.front().transform);
    const Transform& t = *pushes.front().transform;
    EXPECT_FLOAT_EQ(t.m11, t.m22);
    EXPECT_NEAR(t.dx, (1 - t.m11) * 316, 1e-3f) << "scaled about the centre";
    EXPECT_NEAR(t.dy, (1 - t.m11) * 26, 1e-3f);
    return t.m11;
}

// One Frames carries the press spring across the steps: the button shrinks only while it is both
// hovered and pressed, and springs back when either ends.
TEST(ToolbarButton, PressSpringsAndReleasesWhenDraggedOff) {
    struct Step {
        const char* why;
        double now;
        bool hovered, pressed;
        bool want_shrunk;
    };
    // The press spring is released at the frame whose target changes, so that frame still shows
    // the value it starts from.
    const Step steps[] = {
        {"hovered: full size", 1.0, true, false, false},
        {"pressed: the spring is released", 1.1, true, true, false},
        {"pressed a moment later: shrunk", 1.25, true, true, true},
        {"held", 2.0, true, true, true},
        {"dragged off while held: the spring back starts", 2.1, false, true, true},
        {"off and held: back to full size", 3.5, false, true, false},
        {"back on: pressed again", 3.6, true, true, false},
        {"and shrinks again", 3.8, true, true, true},
    };
    Frames f;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.why);
        // Pressed stays on the button while the pointer is off it, as in a drag; only hovered
        // changes.
        Ui ui = f.begin(s.now, s.hovered ? kExport : WidgetId::none(),
                        s.pressed ? std::optional<WidgetId>(kExport) : std::nullopt);
        toolbar_icon_button(ui, kButton, kExport, Icon::export_, true, "Export");
        const float scale = scale_of(ui);
        if (s.want_shrunk) {
            EXPECT_LT(scale, 0.999f);
            EXPECT_GE(scale, 0.94f - 0.03f) << "6 % at rest, a little more at the spring's overshoot";
        } else {
            EXPECT_NEAR(scale, 1.0f, 1e-3f);
        }
        // Every step registers one hit region over the whole button, with its tooltip.
        ASSERT_EQ(ui.hit_regions.size(), 1u);
        EXPECT_EQ(ui.hit_regions[0].id, kExport);
        EXPECT_EQ(ui.hit_regions[0].tooltip, "Export");
        EXPECT_EQ(ui.hit_regions[0].rect, kButton);
        f.end(ui);
    }
}

// Disabled, the button ignores hover and press over several frames: no scale change, strokes in
// the disabled colour, an inert hit region without tooltip, and its layer popped as the last
// command.
TEST(ToolbarButton, DisabledIsFaintInertAndIgnoresPointer) {
    Frames f;
    for (const double now : {1.0, 1.1, 1.5}) {
        Ui ui = f.begin(now, kExport, kExport);
        toolbar_icon_button(ui, kButton, kExport, Icon::export_, false, "Export");
        EXPECT_NEAR(scale_of(ui), 1.0f, 1e-6f);
        const auto paths = all_of<DrawCommand::Path>(ui.draw_list);
        ASSERT_FALSE(paths.empty());
        for (const auto& p : paths) EXPECT_EQ(p.stroke.colour, ui.palette[ui::Slot::disabled_text]);
        ASSERT_EQ(ui.hit_regions.size(), 1u);
        EXPECT_EQ(ui.hit_regions[0].id, WidgetId::of(WidgetKind::Inert));
        EXPECT_FALSE(ui.hit_regions[0].tooltip);
        EXPECT_EQ(ui.draw_list.back().kind(), DrawCommand::Kind::pop_layer);
        f.end(ui);
    }
}

TEST(ToolbarButton, EnabledIconInPrimaryTextAndNoEmptyTooltip) {
    Frames f;
    Ui ui = f.begin(1);
    toolbar_icon_button(ui, kButton, kExport, Icon::export_, true, "Export");
    const auto paths = all_of<DrawCommand::Path>(ui.draw_list);
    ASSERT_FALSE(paths.empty());
    for (const auto& p : paths) EXPECT_EQ(p.stroke.colour, ui.palette[ui::Slot::primary_text]);

    Ui bare = f.begin(1.1);
    // An empty tooltip string gives no tooltip at all.
    toolbar_icon_button(bare, kButton, kExport, Icon::export_, true, "");
    ASSERT_EQ(bare.hit_regions.size(), 1u);
    EXPECT_FALSE(bare.hit_regions[0].tooltip) << "no empty tooltip box";
}

// ---- Channel badge -------------------------------------------------------------------------------

TEST(ChannelBadge, DefaultChannelsHaveNoneOthersAreUpperCased) {
    // Only the exact lower-case default names give no badge; any other name is upper-cased with
    // full Unicode case mapping, and invalid UTF-8 bytes become replacement characters.
    struct Case {
        const char* name;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"beta", "BETA"},
        {"Beta", "BETA"},  // by upper-casing, not by the exact match
        {"stable", std::nullopt},
        {"release", std::nullopt},
        {"production", std::nullopt},
        {"Stable", "STABLE"},  // compared exactly: a capital makes it another channel
        {"nightly-2", "NIGHTLY-2"},
        {"straße", "STRASSE"},   // a full mapping, not the one-to-one one
        {"insider", "INSIDER"},  // no locale tailoring of "i"
        {"ﬁeld", "FIELD"},       // the ligature expands
        {"a\xff"
         "b",
         "A\uFFFD"
         "B"},  // broken UTF-8 shows as replacement characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(channel_badge_text(c.name), c.want);
    }
}

}  // namespace
}  // namespace kestrune::ui
