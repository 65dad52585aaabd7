#include "views/waveform_strips.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/tempo_factor.hpp"
#include "views/views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using ui::DrawCommand;
using ui::PathSegment;
using ui::RectF;
using ui::WidgetId;
using ui::WidgetKind;

constexpr std::uint64_t kFile = 7;
// A card whose waveform is 350 DIP wide, from (72, 16).
constexpr RectF kCard{0, 0, 502, 200};

// A row with the whole reading its page shows (the row itself keeps less).
struct ShownRow {
    LibraryFile row;
    std::optional<AnalysisResult> reading;
    ShownRow(LibraryFile r) : row(std::move(r)) {}  // NOLINT: a row without a reading shown
    ShownRow(LibraryFile r, AnalysisResult whole) : row(std::move(r)), reading(std::move(whole)) {}
};

ShownRow analysed_row(const AnalysisResult& reading, double tempo_factor = 1.0) {
    LibraryFile row;
    row.path = "/music/track.wav";
    row.id = kFile;
    row.tempo_factor = tempo_factor;
    row.state = FileState::analysed(reading);
    return {std::move(row), reading};
}

AnalysisResult reading_with_peaks(std::vector<float> peaks, double duration = 100) {
    AnalysisResult r;
    r.duration = duration;
    r.waveform.rms.assign(peaks.size(), 0.0f);
    r.waveform.peaks = std::move(peaks);
    return r;
}

// A frame whose motions jump to their targets, so the bars stand at full height.
Frame settled_frame() {
    Frame f;
    f.store.reduce_motion = true;
    return f;
}

void draw_whole(Frame& f, const ShownRow& shown, float progress, const RectF& card = kCard) {
    const RectF area = waveform_rect(card);
    const AnalysisResult* reading = shown.reading ? &*shown.reading : nullptr;
    draw_waveform(f.ui, area, progress, shown.row, reading);
    draw_section_strips(f.ui, area, shown.row, reading);
}

// The bars of a Path: each bar is MoveTo, ArcTo, LineTo, ArcTo, Close; gives (left x, height).
struct Bar {
    float x, h;
};
std::vector<Bar> bars_of(const DrawCommand::Path& p) {
    std::vector<Bar> out;
    for (std::size_t i = 0; i + 4 < p.segments.size(); i += 5) {
        const auto& m = std::get<PathSegment::MoveTo>(p.segments[i].value);
        const auto& l = std::get<PathSegment::LineTo>(p.segments[i + 2].value);
        const auto& a = std::get<PathSegment::ArcTo>(p.segments[i + 1].value);
        // Top of the bar is m.y - c, bottom is l.y + c, with c the arc radius.
        out.push_back({m.x, (l.y + a.radius) - (m.y - a.radius)});
    }
    return out;
}

// Every bar of the frame's paths, left to right.
std::vector<Bar> all_bars(const Frame& f) {
    std::vector<Bar> out;
    for (const auto* p : f.all<DrawCommand::Path>())
        for (const Bar& b : bars_of(*p)) out.push_back(b);
    std::stable_sort(out.begin(), out.end(), [](const Bar& a, const Bar& b) { return a.x < b.x; });
    return out;
}

std::vector<const DrawCommand::Rect*> rects_of_width(const Frame& f, float w) {
    std::vector<const DrawCommand::Rect*> out;
    for (const auto* r : f.all<DrawCommand::Rect>())
        if (r->w == w) out.push_back(r);
    return out;
}

TEST(Waveform, BarsCoverThePointsInIntegerSteps) {
    struct Case {
        const char* name;
        float card_w;  // waveform width = card_w - 152
        std::size_t points;
        std::size_t want_bars;
    };
    const Case cases[] = {
        {"1200 points on 350 DIP: 100 bars of 12 points", 502, 1200, 100},
        {"narrower than one bar pitch: still one bar", 154, 40, 1},
        {"a card too narrow for the waveform: one bar", 100, 40, 1},
        {"fewer points than bars: points repeat", 187, 3, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Peak i is (i + 1) / points, so a bar's height tells the last point it covers.
        std::vector<float> peaks;
        for (std::size_t i = 0; i < c.points; ++i) peaks.push_back(static_cast<float>(i + 1) / c.points);
        Frame f = settled_frame();
        draw_whole(f, analysed_row(reading_with_peaks(peaks)), 0, {0, 0, c.card_w, 200});
        const auto bars = all_bars(f);
        ASSERT_EQ(bars.size(), c.want_bars);
        for (std::size_t i = 0; i < bars.size(); ++i) {
            EXPECT_FLOAT_EQ(bars[i].x, 72 + 3.5f * i);
            const std::size_t s = i * c.points / c.want_bars;
            const std::size_t e = std::min(std::max((i + 1) * c.points / c.want_bars, s + 1), c.points);
            EXPECT_NEAR(bars[i].h, std::max(40 * 0.35f * peaks[e - 1], 1.5f), 1e-4) << "bar " << i;
        }
    }
}

TEST(Waveform, BarHeightMixesPeakAndRmsAndSkipsNaN) {
    AnalysisResult r = reading_with_peaks({0.5f, NAN, 0.2f});
    r.waveform.rms = {0.1f, 0.3f};  // shorter than the peaks: the third point's rms counts as 0
    Frame f = settled_frame();
    draw_whole(f, analysed_row(r), 0, {0, 0, 152 + 3 * 3.5f, 200});  // three bars, one point each
    const auto bars = bars_of(*f.all<DrawCommand::Path>().at(0));
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_NEAR(bars[0].h, 40 * (0.35f * 0.5f + 0.65f * 0.18f), 1e-4);
    EXPECT_NEAR(bars[1].h, 40 * (0.65f * 0.54f), 1e-4);  // a NaN peak counts as nothing
    EXPECT_NEAR(bars[2].h, 40 * (0.35f * 0.2f), 1e-4);

    // The first bar's outline: rounded caps of radius 1 at top and bottom, 2 DIP wide, clockwise.
    const auto& seg = f.all<DrawCommand::Path>().at(0)->segments;
    const float h = bars[0].h;
    const float y0 = 16 + 24 - h / 2;
    const auto& m = std::get<PathSegment::MoveTo>(seg[0].value);
    const auto& a1 = std::get<PathSegment::ArcTo>(seg[1].value);
    const auto& l = std::get<PathSegment::LineTo>(seg[2].value);
    const auto& a2 = std::get<PathSegment::ArcTo>(seg[3].value);
    EXPECT_FLOAT_EQ(m.x, 72);
    EXPECT_NEAR(m.y, y0 + 1, 1e-4);
    EXPECT_FLOAT_EQ(a1.x, 74);
    EXPECT_NEAR(a1.y, y0 + 1, 1e-4);
    EXPECT_FLOAT_EQ(l.x, 74);
    EXPECT_NEAR(l.y, y0 + h - 1, 1e-4);
    EXPECT_FLOAT_EQ(a2.x, 72);
    EXPECT_NEAR(a2.y, y0 + h - 1, 1e-4);
    for (const auto* arc : {&a1, &a2}) {
        EXPECT_EQ(arc->radius, 1);
        EXPECT_EQ(arc->sweep, 1);
        EXPECT_EQ(arc->large_arc, 0);
    }
    EXPECT_EQ(seg[4].kind(), PathSegment::Kind::close);
}

TEST(Waveform, ProgressSplitsPlayedBarsAndDrawsThePlayhead) {
    struct Case {
        const char* name;
        float progress;
        std::size_t want_unplayed, want_played;
        bool playhead;
    };
    // 100 bars at 72 + 3.5 i; a bar is played once the playhead reaches its right edge.
    const Case cases[] = {
        {"not started: every bar unplayed, no playhead", 0, 100, 0, false},
        {"halfway: bars ending by x 247 are played", 0.5f, 50, 50, true},
        {"finished: every bar played", 1, 0, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f = settled_frame();
        draw_whole(f, analysed_row(reading_with_peaks(std::vector<float>(1200, 0.5f))), c.progress);
        std::size_t unplayed = 0, played = 0;
        for (const auto* p : f.all<DrawCommand::Path>()) {
            ASSERT_TRUE(p->fill);
            if (*p->fill == f.slot(31))
                played += bars_of(*p).size();
            else {
                testing::expect_rgba(*p->fill, testing::alpha_of(f.slot(16), 0.22f));
                unplayed += bars_of(*p).size();
            }
        }
        EXPECT_EQ(unplayed, c.want_unplayed);
        EXPECT_EQ(played, c.want_played);
        const auto shadows = f.all<DrawCommand::Shadow>();
        const auto heads = rects_of_width(f, 1.5f);
        EXPECT_EQ(shadows.size(), c.playhead ? 1u : 0u);
        ASSERT_EQ(heads.size(), c.playhead ? 1u : 0u);
        if (c.playhead) {
            const float px = 72 + c.progress * 350;
            EXPECT_FALSE(shadows[0]->knockout);
            testing::expect_rect({shadows[0]->x, shadows[0]->y, shadows[0]->w, shadows[0]->h},
                                 {px - 1.5f, 16, 3, 48});
            testing::expect_rgba(shadows[0]->colour, testing::alpha_of(f.slot(31), 0.6f));
            testing::expect_rect(testing::box_of(*heads[0]), {px - 0.75f, 16, 1.5f, 48});
            testing::expect_rgba(*heads[0]->fill, testing::alpha_of(f.slot(16), 0.85f));
        }
    }
}

// A playhead frame redraws only what differs from the frame before: the playhead, and when it
// passes a bar, the two paths of that bar's run. The list keeps its length, so every other command
// keeps its place (and the frame its pixels).
TEST(Waveform, APlayheadPassingABarChangesOnlyTheRunOfThatBar) {
    struct Case {
        const char* name;
        float from_x, to_x;            // the playhead, DIPs (bar i is played from x 74 + 3.5 i)
        std::optional<std::size_t> run;  // the run whose paths change
    };
    const Case cases[] = {
        {"between two bars: the playhead alone", 172.1f, 172.6f, std::nullopt},
        {"passing bar 29: run 3", 175.2f, 175.8f, 3},
        {"passing bar 31, the last of run 3", 182.2f, 182.8f, 3},
        {"passing bar 32, the first of run 4", 185.8f, 186.2f, 4},
    };
    const ShownRow row = analysed_row(reading_with_peaks(std::vector<float>(1200, 0.5f)));
    const auto frame = [&](float x) {
        Frame f = settled_frame();
        draw_whole(f, row, (x - 72) / 350);
        return f.ui.draw_list;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ui::DrawList before = frame(c.from_x), now = frame(c.to_x);
        ASSERT_EQ(before.size(), now.size());
        std::vector<std::size_t> paths_changed;
        std::size_t path = 0, others = 0;
        for (std::size_t i = 0; i < now.size(); ++i) {
            const bool is_path = std::holds_alternative<DrawCommand::Path>(now[i].value);
            if (!(before[i] == now[i])) {
                if (is_path)
                    paths_changed.push_back(path);
                else
                    ++others;
            }
            if (is_path) ++path;
        }
        EXPECT_EQ(path, 2 * ((100 + kBarsPerPath - 1) / kBarsPerPath));  // two paths a run, empty or not
        EXPECT_EQ(others, 2u);                                          // the playhead's shadow and line
        if (c.run)
            EXPECT_EQ(paths_changed, (std::vector<std::size_t>{2 * *c.run, 2 * *c.run + 1}));
        else
            EXPECT_TRUE(paths_changed.empty());
    }
}

TEST(Waveform, BeatTicksNeedFourDipsBetweenBeats) {
    struct Case {
        const char* name;
        double bpm, factor, duration;
        std::optional<double> first_beat;
        std::size_t want_ticks;
    };
    const Case cases[] = {
        // 0.5 s beats over 10 s on 350 DIP: 17.5 DIP apart; beats at 0.1, 0.6, ... 9.6.
        {"wide enough", 120, 1.0, 10, 0.1, 20},
        {"half time doubles the interval", 120, 0.5, 10, 0.1, 10},
        {"beats 3.6 DIP apart: no ticks", 120, 1.0, 48.6, 0.1, 0},
        {"no first beat: no grid", 120, 1.0, 10, std::nullopt, 0},
        {"first beat past the end: no grid", 120, 1.0, 10, 10.5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisResult r = reading_with_peaks(std::vector<float>(100, 0.5f), c.duration);
        r.tempo = TempoReading{};
        r.tempo->bpm = c.bpm;
        r.tempo->firstBeat = c.first_beat;
        Frame f = settled_frame();
        draw_whole(f, analysed_row(r, c.factor), 0);
        const auto ticks = rects_of_width(f, 1);
        ASSERT_EQ(ticks.size(), 2 * c.want_ticks);
        for (std::size_t k = 0; k < c.want_ticks; ++k) {
            const auto* top = ticks[2 * k];
            const auto* bottom = ticks[2 * k + 1];
            const double interval = 60.0 / (c.bpm * c.factor);
            const float tx = static_cast<float>(72 + (*c.first_beat + k * interval) * 350 / c.duration - 0.5);
            const float h = k % 4 == 0 ? 6 : 3;
            testing::expect_rect(testing::box_of(*top), {tx, 16, 1, h});
            testing::expect_rect(testing::box_of(*bottom), {tx, 16 + 48 - h, 1, h});
            testing::expect_rgba(*top->fill, testing::alpha_of(f.slot(16), 0.18f));
        }
    }
}

TEST(Waveform, BeatTicksStartAtTheFirstBeatInsideTheStrip) {
    // A first beat before the track (a damaged or odd reading): the ticks begin at the first beat at
    // or after 0 s and keep the grid's downbeats; one far out records nothing and ends.
    struct Case {
        const char* name;
        double first_beat;
        std::size_t want_ticks;
        double want_first_s;
        std::size_t first_beat_number;  // counted from the reading's first beat, modulo 4
    };
    const Case cases[] = {
        {"a beat and a half early", -0.75, 20, 0.25, 2},
        {"a day early, on a downbeat", -1e5, 20, 0.0, 0},
        {"beyond counting", -1e300, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisResult r = reading_with_peaks(std::vector<float>(100, 0.5f), 10);
        r.tempo = TempoReading{};
        r.tempo->bpm = 120;
        r.tempo->firstBeat = c.first_beat;
        Frame f = settled_frame();
        draw_whole(f, analysed_row(r, 1.0), 0);
        const auto ticks = rects_of_width(f, 1);
        ASSERT_EQ(ticks.size(), 2 * c.want_ticks);
        for (std::size_t k = 0; k < c.want_ticks; ++k) {
            const float tx = static_cast<float>(72 + (c.want_first_s + k * 0.5) * 35 - 0.5);
            const float h = (c.first_beat_number + k) % 4 == 0 ? 6 : 3;
            testing::expect_rect(testing::box_of(*ticks[2 * k]), {tx, 16, 1, h});
        }
    }
}

TEST(Waveform, GridTempoRoundsTheScaledBpm) {
    EXPECT_EQ(bpm_at_factor(123.455, 1.0), 123.455);  // as detected: untouched
    EXPECT_DOUBLE_EQ(bpm_at_factor(120.5, 0.5), 60.25);
    EXPECT_DOUBLE_EQ(bpm_at_factor(127.333, 2.0), 254.67);
}

TEST(Waveform, RiseStartsFlatAndPlaysAgainAfterAFrameWithoutIt) {
    Frame f;  // motion on
    const ShownRow row = analysed_row(reading_with_peaks(std::vector<float>(1200, 1.0f)));
    auto heights = [&] {
        std::vector<float> out;
        for (const auto& b : all_bars(f)) out.push_back(b.h);
        return out;
    };
    draw_whole(f, row, 0);
    for (float h : heights()) EXPECT_FLOAT_EQ(h, 1.5f);
    f.end();

    f.begin(10.5);  // 0.45 s into the rise: the left bars lead
    draw_whole(f, row, 0);
    auto mid = heights();
    EXPECT_GT(mid.front(), mid.back());
    f.end();

    f.begin(11);  // finished
    draw_whole(f, row, 0);
    for (float h : heights()) EXPECT_FLOAT_EQ(h, 40.0f * (0.35f + 0.65f * 0.0f));
    f.end();

    f.begin(11.1);  // a frame without the waveform drops the rise
    f.end();
    f.begin(11.2);
    draw_whole(f, row, 0);
    for (float h : heights()) EXPECT_FLOAT_EQ(h, 1.5f);
}

TEST(Waveform, WithoutPeaksAFlatLineAndNoScrubRegion) {
    struct Case {
        const char* name;
        ShownRow row;
        bool spinner;
    };
    AnalysisResult no_peaks;
    no_peaks.duration = 60;
    no_peaks.key = KeyReading{};
    no_peaks.key->sections = {{0, 30, {9, KeyMode::minor}}, {30, 60, {0, KeyMode::major}}};
    LibraryFile queued, analysing, failed;
    queued.id = analysing.id = failed.id = kFile;
    analysing.state = FileState::analysing();
    failed.state = FileState::failed(FailureKind::damaged);
    const Case cases[] = {
        {"queued: spinner", queued, true},
        {"analysing: spinner", analysing, true},
        {"failed: no spinner", failed, false},
        {"analysed without peaks: the key strip still shows", analysed_row(no_peaks), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f;
        draw_whole(f, c.row, 0);
        const auto line = rects_of_width(f, 350);
        ASSERT_EQ(line.size(), 1u);
        testing::expect_rect(testing::box_of(*line[0]), {72, 39.5f, 350, 1});
        testing::expect_rgba(*line[0]->fill, testing::alpha_of(f.slot(17), f.slot(17).a * 0.35f));
        EXPECT_EQ(f.ui.needs_frame, c.spinner);  // only the spinner asks for frames here
        EXPECT_TRUE(f.all<DrawCommand::Path>().size() == (c.spinner ? 1u : 0u)) << "the spinner's arc";
        for (const auto& r : f.ui.hit_regions) EXPECT_FALSE(r.id.is(WidgetKind::WaveformScrub));
        EXPECT_EQ(f.ui.hit_regions.size(), c.row.reading ? 2u : 0u);
    }
}

TEST(Waveform, HoverTimeShowsOnlyOverThisFilesScrubRegion) {
    struct Case {
        const char* name;
        float pointer_x;
        WidgetId hovered;
        const char* want_time;  // null: no label
        float want_left;
    };
    const WidgetId scrub = WidgetId::with_row(WidgetKind::WaveformScrub, kFile);
    // Labels are 4 characters at 10.5 DIP: 21 + 14 = 35 DIP wide.
    const Case cases[] = {
        {"middle of a 100 s file", 72 + 175, scrub, "0:50", 72 + 175 - 17.5f},
        {"near the left edge: kept inside", 73, scrub, "0:00", 72},
        {"near the right edge: kept inside", 421.9f, scrub, "1:40", 72 + 350 - 35},
        {"another file's scrub region", 247, WidgetId::with_row(WidgetKind::WaveformScrub, 8), nullptr, 0},
        {"a section segment under the pointer", 247, WidgetId::of(WidgetKind::Inert), nullptr, 0},
        {"right of the waveform", 72 + 350, scrub, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f = settled_frame();
        f.ui.pointer = {true, c.pointer_x, 40};
        f.ui.hovered = c.hovered;
        draw_whole(f, analysed_row(reading_with_peaks(std::vector<float>(100, 0.5f))), 0);
        const auto labels = f.texts();
        if (c.want_time == nullptr) {
            EXPECT_TRUE(labels.empty());
            EXPECT_TRUE(rects_of_width(f, 35).empty());
            continue;
        }
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0]->text, c.want_time);
        testing::expect_rect(testing::box_of(*labels[0]), {c.want_left, 16 + 31, 35, 18});
        EXPECT_EQ(labels[0]->align, ui::TextAlign::centre);
        EXPECT_EQ(labels[0]->style.size, 10.5f);
        const auto line = rects_of_width(f, 1);
        ASSERT_EQ(line.size(), 1u);
        testing::expect_rect(testing::box_of(*line[0]), {c.pointer_x - 0.5f, 16, 1, 48});
        const auto box = rects_of_width(f, 35);
        ASSERT_EQ(box.size(), 1u);
        EXPECT_EQ(*box[0]->fill, f.slot(13));
        const auto edge = rects_of_width(f, 34);
        ASSERT_EQ(edge.size(), 1u);
        EXPECT_EQ(edge[0]->stroke.colour, f.slot(14));
        EXPECT_FALSE(edge[0]->fill);
    }
}

TEST(Waveform, HoverLabelOnAWaveformNarrowerThanItStaysCentred) {
    Frame f = settled_frame();
    f.ui.pointer = {true, 80, 40};
    f.ui.hovered = WidgetId::with_row(WidgetKind::WaveformScrub, kFile);
    draw_whole(f, analysed_row(reading_with_peaks({0.5f})), 0, {0, 0, 172, 200});  // 20 DIP wide
    ASSERT_EQ(f.texts().size(), 1u);
    EXPECT_FLOAT_EQ(f.texts()[0]->x, 72 + 10 - 17.5f);
}

TEST(SectionStrips, SegmentsAlternateAndCarryTheirTexts) {
    AnalysisResult r = reading_with_peaks(std::vector<float>(100, 0.5f), 200);
    r.key = KeyReading{};
    r.key->sections = {{0, 83, {9, KeyMode::minor}}, {83, 200, {1, KeyMode::major}}};
    r.tempoSections = {{0, 135, 128}, {135, 200, 64.005}};
    Frame f = settled_frame();
    draw_whole(f, analysed_row(r, 0.5), 0);

    struct Want {
        const char* label;
        const char* tooltip;
        float x, top, w;
        bool even;
    };
    // Natural widths: 83/200 x 350 - 2 = 143.25, then 202.75; tempo 234.25, then 111.75.
    const Want wants[] = {
        {"8A \xC2\xB7 Am",
         "A minor, 0:00\xE2\x80\x93"
         "1:23",
         72, 68, 143.25f, true},
        {"3B \xC2\xB7 D\xE2\x99\xAD",
         "D\xE2\x99\xAD major, 1:23\xE2\x80\x93"
         "3:20",
         72 + 145.25f, 68, 202.75f, false},
        {"64.00",
         "64.00 BPM, 0:00\xE2\x80\x93"
         "2:15",
         72, 88, 234.25f, true},
        {"32.00",
         "32.00 BPM, 2:15\xE2\x80\x93"
         "3:20",
         72 + 236.25f, 88, 111.75f, false},
    };
    ASSERT_EQ(f.ui.hit_regions.size(), 1u + 4u);  // the scrub region, then the segments
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& w = wants[i];
        SCOPED_TRACE(w.tooltip);
        const auto& region = f.ui.hit_regions[i + 1];
        EXPECT_TRUE(region.id.is(WidgetKind::Inert));
        EXPECT_EQ(region.cursor, ui::CursorShape::Arrow);
        EXPECT_EQ(region.tooltip, w.tooltip);
        testing::expect_rect(region.rect, {w.x, w.top, w.w, 16});
        const auto* label = f.text(w.label);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->colour, f.slot(w.even ? 35 : 17));
        EXPECT_EQ(label->style.size, 10);
        EXPECT_TRUE(label->style.tabular);
    }
    // Fills: even segments in the accent text colour at 0.14, odd ones in the primary at 0.06.
    std::vector<const DrawCommand::Rect*> fills;
    for (const auto* rect : f.all<DrawCommand::Rect>())
        if (rect->h == 16) fills.push_back(rect);
    ASSERT_EQ(fills.size(), 4u);
    testing::expect_rgba(*fills[0]->fill, testing::alpha_of(f.slot(35), 0.14f));
    testing::expect_rgba(*fills[1]->fill, testing::alpha_of(f.slot(16), 0.06f));
    EXPECT_EQ(fills[0]->radius, 5);
    // Tempo labels start after the icon's room: group of Tw + 11 centred in the segment.
    const auto* t0 = f.text("64.00");
    EXPECT_FLOAT_EQ(t0->x, 72 + 234.25f / 2 - (25 + 11) / 2 + 11);
    EXPECT_EQ(t0->align, ui::TextAlign::start);
}

TEST(SectionStrips, ShortSectionsKeepAMinimumWidthAndTheLastIsCut) {
    AnalysisResult r;
    r.duration = 1000;
    for (int i = 0; i < 20; ++i) r.tempoSections.push_back({i * 1.0, i + 1.0, 120});
    Frame f;
    draw_whole(f, analysed_row(r), 0);
    // No peaks: no scrub region; the tempo strip moves up to 52 without a key strip.
    // Segments of 24 DIP every 26 DIP: 13 fit in 350 - 12; the 14th starts at 338 with 12 left.
    std::vector<RectF> got;
    for (const auto& region : f.ui.hit_regions) got.push_back(region.rect);
    ASSERT_EQ(got.size(), 14u);
    for (std::size_t i = 0; i < 13; ++i) testing::expect_rect(got[i], {72 + 26.0f * i, 68, 24, 16});
    testing::expect_rect(got[13], {72 + 338, 68, 12, 16});
    // Narrower than 40 DIP: no metronome icon (the icon is a Path).
    EXPECT_TRUE(f.all<DrawCommand::Path>().empty());
}

TEST(SectionStrips, NothingWithoutAReading) {
    LibraryFile row;
    row.id = kFile;
    Frame f;
    draw_section_strips(f.ui, waveform_rect(kCard), row, nullptr);
    EXPECT_TRUE(f.ui.draw_list.empty());
    EXPECT_TRUE(f.ui.hit_regions.empty());
}

}  // namespace
}  // namespace kestrune::views
