// Tempo sections: octave folding, merging of runs and the sections of grooves that change tempo.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/tempo.hpp"
#include "tempo_signals.hpp"

using namespace kestrune;

namespace {

// Sample rate of every synthetic groove in this file.
constexpr double kRate = 22050;

// One expected section: its BPM and the seconds where it starts and ends.
struct Stretch {
    double bpm, from_s, to_s;
};

// The sections must tile 0 .. n / frame_rate without gaps or overlaps.
void expect_tiling(const std::vector<TempoSection>& sections, double duration) {
    // At least two sections are required, so a single section or an empty list fails here.
    ASSERT_GE(sections.size(), 2u);
    // The ends are compared exactly, so the first section must start at zero and the last end at
    // the full duration.
    EXPECT_EQ(sections.front().start, 0.0);
    EXPECT_EQ(sections.back().end, duration);
    for (std::size_t i = 1; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i].start, sections[i - 1].end);
        // Every section must have positive length.
        EXPECT_LT(sections[i].start, sections[i].end);
    }
}

}  // namespace

// fold_octave doubles or halves x until it lies nearest the reference in octaves, so 60.5 becomes
// 121 and 240 becomes 120.
TEST(FoldOctave, PicksTheOctaveNearestTheReference) {
    struct Case {
        double x, reference, want;
    };
    const Case cases[] = {
        {60.5, 120, 121},  // doubled
        {240, 120, 120},   // halved
        {90, 120, 90},     // 45 and 180 lie farther
        {170, 120, 85},    // 85 lies nearer in octaves, by a hair (0.497 against 0.503)
        {120, 120, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(fold_octave(c.x, c.reference), c.want);
    }
}

// cheapest_level_path takes a cost per window per level and returns one level per window; the
// cases show that two changes cost as much as five windows on the wrong level.
TEST(CheapestLevelPath, ChangesLevelOnlyWhenItPays) {
    // Two levels; each window's preference as (cost on level 0, cost on level 1).
    auto costs = [](std::initializer_list<std::pair<std::size_t, int>> stretches) {
        std::vector<double> c;
        for (const auto& [windows, preferred] : stretches) {
            for (std::size_t w = 0; w < windows; ++w) {
                // Costs are laid out window by window, level 0 first, so a window preferring level
                // 1 adds the pair (1, 0).
                c.push_back(preferred == 0 ? 0.0 : 1.0);
                c.push_back(preferred == 1 ? 0.0 : 1.0);
            }
        }
        return c;
    };
    // Expands (count, level) pairs into one level per window.
    auto levels = [](std::initializer_list<std::pair<std::size_t, std::size_t>> stretches) {
        std::vector<std::size_t> p;
        for (const auto& [windows, level] : stretches) p.insert(p.end(), windows, level);
        return p;
    };
    struct Case {
        const char* name;
        std::vector<double> costs;
        std::vector<std::size_t> want;
    };
    const Case cases[] = {
        {"a change that lasts", costs({{10, 0}, {10, 1}}), levels({{10, 0}, {10, 1}})},
        {"four stray windows cost less than two changes", costs({{8, 0}, {4, 1}, {8, 0}}), levels({{20, 0}})},
        {"five stray windows cost as much as two changes: the level stays", costs({{8, 0}, {5, 1}, {8, 0}}),
         levels({{21, 0}})},
        {"six stray windows cost more than two changes", costs({{8, 0}, {6, 1}, {8, 0}}),
         levels({{8, 0}, {6, 1}, {8, 0}})},
        {"ties go to the first level", std::vector<double>(12, 0.0), levels({{6, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cheapest_level_path(c.costs, 2), c.want);
    }
}

// A SectionRun holds its first window, its last window and its level; a run of three windows or
// fewer counts as short.
TEST(MergeSectionRuns, ShortRunsAreAbsorbed) {
    struct Case {
        const char* name;
        std::vector<SectionRun> runs, want;
    };
    const Case cases[] = {
        {"a short run between two of one level joins them into one",
         {{0, 20, 0}, {21, 23, 1}, {24, 50, 0}},
         {{0, 50, 0}}},
        {"a short run goes to its predecessor whatever its level",
         {{0, 20, 0}, {21, 22, 1}, {23, 40, 2}},
         {{0, 22, 0}, {23, 40, 2}}},
        {"a short first run joins the run after it",
         {{0, 2, 1}, {3, 30, 0}, {31, 60, 1}},
         {{0, 30, 0}, {31, 60, 1}}},
        {"four windows are not short", {{0, 3, 1}, {4, 30, 0}}, {{0, 3, 1}, {4, 30, 0}}},
        {"a lone short run stays", {{0, 2, 0}}, {{0, 2, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_section_runs(c.runs), c.want);
    }
}

// Sections are found from the onset envelopes around a reference BPM of 120 within the 60 to 200
// range.
TEST(TempoSections, GroovesThatChangeTempo) {
    struct Case {
        const char* name;
        std::vector<test::TempoStretch> groove;
        double seconds;
        std::vector<Stretch> want;
    };
    const Case cases[] = {
        {"120 then 90", {{120, 24}, {90, 1e9}}, 48, {{120, 0, 24}, {90, 24, 48}}},
        // 160 reads as 80 in its section: 80 lies in the range and the prior prefers it.
        {"120 then 160", {{120, 24}, {160, 1e9}}, 48, {{120, 0, 24}, {80, 24, 48}}},
        {"three tempi", {{120, 20}, {90, 40}, {105, 1e9}}, 60, {{120, 0, 20}, {90, 20, 40}, {105, 40, 60}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto signal = test::render_groove(kRate, c.seconds, c.groove);
        const auto env = onset_envelopes(signal, kRate);
        const auto sections = tempo_sections(env, 120.0, 60, 200);
        // The duration is the number of frames in the first band divided by the frame rate.
        expect_tiling(sections, static_cast<double>(env.bands[0].size()) / env.frame_rate);
        // The windows measured before the tempo is known, as the tempo reading does, give the same.
        std::vector<SectionWindow> windows(section_window_count(env));
        PeriodicityWorkspace workspace;
        PeriodicitySpectrum spectrum;
        for (std::size_t i = 0; i < windows.size(); ++i)
            windows[i] = measure_section_window(env, i, 60, 200, workspace, spectrum);
        EXPECT_EQ(tempo_sections(env, windows, 120.0, 60, 200, 2), sections);
        // With one window missing, the window-based overload must return no sections at all.
        windows.pop_back();
        EXPECT_TRUE(tempo_sections(env, windows, 120.0, 60, 200, 1).empty()) << "a window missing";
        ASSERT_EQ(sections.size(), c.want.size());
        for (std::size_t i = 0; i < sections.size(); ++i) {
            EXPECT_EQ(sections[i].bpm, c.want[i].bpm) << i;
            // Windows are 8 s long with a 2 s hop, so a change shows within about a window's half.
            if (i > 0) {
                // A change point may fall up to 2 s from the true one; the first section always
                // starts at zero, as checked by the tiling.
                EXPECT_NEAR(sections[i].start, c.want[i].from_s, 2.0) << i;
            }
        }
    }
}

TEST(TempoSections, NoSectionsWithoutAClearChange) {
    struct Case {
        const char* name;
        std::vector<test::TempoStretch> groove;
        double seconds, bpm;
    };
    const Case cases[] = {
        {"steady tempo: one level", {{120, 1e9}}, 40, 120},
        {"too short for the windows", {{120, 10}, {90, 1e9}}, 20, 120},
        {"a brief change is absorbed", {{120, 20}, {90, 25}, {120, 1e9}}, 44, 120},
        {"no tempo", {{120, 1e9}}, 40, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = onset_envelopes(test::render_groove(kRate, c.seconds, c.groove), kRate);
        // A reference BPM of zero stands for no tempo and must give no sections.
        EXPECT_TRUE(tempo_sections(env, c.bpm, 60, 200).empty());
        // Grooves under 24 s must yield no section windows.
        if (c.seconds < 24) {
            EXPECT_EQ(section_window_count(env), 0u) << "no windows measured for nothing";
        }
    }
    // Envelopes with no bands at all must also give no sections.
    EXPECT_TRUE(tempo_sections(OnsetEnvelopes{}, 120, 60, 200).empty()) << "no bands";
}
