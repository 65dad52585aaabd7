// The tempo reading: BPM, alternative, confidence, first beat, over synthetic grooves and the
// test song.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "engine/analyzer.hpp"
#include "engine/tempo.hpp"
#include "engine/test_song.hpp"
#include "tempo_signals.hpp"

using namespace kestrune;

namespace {

// Sample rate of every synthetic groove in this file; 22050 samples make one second.
constexpr double kRate = 22050;

// Distance of t from the nearest beat of a grid with period p through `beat`.
double beat_error(double t, double beat, double p) { return std::remainder(t - beat, p); }

}  // namespace

TEST(DetectTempo, NoReadingWithoutEnoughPulse) {
    // A stretch of {120, 1e9} holds 120 BPM until 1e9 s, which outlasts any rendered length, so
    // the groove is steady.
    const auto groove = test::render_groove(kRate, 3.0, {{120, 1e9}});
    struct Case {
        const char* name;
        std::vector<float> signal;
        double rate;
    };
    // Every case must give neither a reading nor sections: 1023 and 1024 samples sit just below
    // and at one flat frame, 1.9 s of music is too short, silence carries no onsets, an empty
    // signal has nothing to read and a zero rate cannot be used.
    const Case cases[] = {
        {"1023 samples", std::vector<float>(groove.begin(), groove.begin() + 1023), kRate},
        {"1024 samples: one flat frame", std::vector<float>(groove.begin(), groove.begin() + 1024), kRate},
        {"1.9 s of music", test::render_groove(kRate, 1.9, {{120, 1e9}}), kRate},
        {"30 s of digital silence", std::vector<float>(30 * 22050, 0.0f), kRate},
        {"no signal", {}, kRate},
        {"a rate that is not positive", groove, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last two arguments are the low and high BPM bounds; the result pairs an optional
        // reading with the list of tempo sections.
        const auto [reading, sections] = detect_tempo(c.signal, c.rate, 60, 200);
        EXPECT_FALSE(reading.has_value());
        EXPECT_TRUE(sections.empty());
    }
}

TEST(DetectTempo, GroovesReadTheirTempo) {
    struct Case {
        const char* name;
        double bpm;
        test::Groove groove;
        double low, high;
        double want_bpm;
        std::optional<double> want_alternative;
        std::optional<TempoRelation> want_relation;
    };
    // The kick starts 0.1 s in; kick_only also drops the hats, leaving one onset per beat.
    const test::Groove straight{.first_beat_s = 0.1};
    const test::Groove kick_only{.first_beat_s = 0.1, .hats = false};
    // Each case gives the groove's true BPM, the search range, and the expected reading,
    // alternative and relation; the relation describes the alternative against the reading, so a
    // 120 reading with a 60 alternative is halfTime.
    const Case cases[] = {
        {"120 straight", 120, straight, 60, 200, 120, std::nullopt, std::nullopt},
        {"128 with chords",
         128,
         {.first_beat_s = 0.1, .chords = true},
         60,
         200,
         128,
         std::nullopt,
         std::nullopt},
        {"120 swung hats",
         120,
         {.first_beat_s = 0.1, .hat_at = 2.0 / 3.0},
         60,
         200,
         120,
         std::nullopt,
         std::nullopt},
        {"85.5: a half BPM", 85.5, straight, 60, 200, 85.5, 171, TempoRelation::doubleTime},
        {"97: kick on 1 and 3, snare on 2 and 4",
         97,
         {.first_beat_s = 0.1, .kick_on_every_beat = false},
         60,
         200,
         97,
         194,
         TempoRelation::doubleTime},
        // At the edges of each range the prior and the comb's half-tempo term decide the octave;
        // the other octave stays as the alternative.
        {"60 in 60-200 reads double", 60, kick_only, 60, 200, 120, 60, TempoRelation::halfTime},
        {"200 in 60-200 reads half", 200, kick_only, 60, 200, 100, 200, TempoRelation::doubleTime},
        {"70 in 70-140 reads double", 70, kick_only, 70, 140, 140, 70, TempoRelation::halfTime},
        {"140 in 70-140", 140, kick_only, 70, 140, 140, std::nullopt, std::nullopt},
        {"80 in 80-160 with hats reads double", 80, straight, 80, 160, 160, 80, TempoRelation::halfTime},
        {"160 in 80-160", 160, kick_only, 80, 160, 160, std::nullopt, std::nullopt},
        {"90 in 90-180", 90, kick_only, 90, 180, 90, 180, TempoRelation::doubleTime},
        {"180 in 90-180 reads half", 180, kick_only, 90, 180, 90, 180, TempoRelation::doubleTime},
        {"100 in 100-200", 100, kick_only, 100, 200, 100, 200, TempoRelation::doubleTime},
        {"200 in 100-200 reads half", 200, kick_only, 100, 200, 100, 200, TempoRelation::doubleTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Twenty seconds at a single tempo, long enough for the five windows checked below.
        const auto signal = test::render_groove(kRate, 20, {{c.bpm, 1e9}}, c.groove);
        const auto [reading, sections] = detect_tempo(signal, kRate, c.low, c.high);
        ASSERT_TRUE(reading.has_value());
        // The tolerance of 0.005 BPM means a fractional tempo such as 85.5 must come out almost
        // exactly.
        EXPECT_NEAR(reading->bpm, c.want_bpm, 0.005);
        // Comparing optionals: where no alternative is expected the reading must carry none at
        // all.
        EXPECT_EQ(reading->alternative, c.want_alternative);
        EXPECT_EQ(reading->alternativeRelation, c.want_relation);
        // A steady 20 s groove: five 6 s windows, all agreeing.
        EXPECT_EQ(reading->confidence, (Confidence{ConfidenceLevel::high, 5, 5}));
        EXPECT_TRUE(sections.empty());
    }
}

TEST(DetectTempo, ConfidenceFollowsTheWindows) {
    struct Case {
        const char* name;
        std::vector<test::TempoStretch> tempo;
        double seconds;
        double want_bpm;
        Confidence want;
        std::size_t want_sections;
    };
    // A Confidence holds the level, then the agreeing and total window counts; with no windows
    // both counts are zero.
    const Case cases[] = {
        // Too short for windows, no alternative: judged by the share alone.
        {"5 s excerpt", {{120, 1e9}}, 5, 120, {ConfidenceLevel::medium, 0, 0}, 0},
        {"7 s: a 6 s window would fit, but windows start at 8 s",
         {{120, 1e9}},
         7,
         120,
         {ConfidenceLevel::medium, 0, 0},
         0},
        // 40 s: 10 s windows with a 5 s hop.
        {"steady 40 s", {{120, 1e9}}, 40, 120, {ConfidenceLevel::high, 7, 7}, 0},
        {"half the windows elsewhere", {{120, 24}, {90, 1e9}}, 48, 120, {ConfidenceLevel::medium, 4, 7}, 2},
        {"most windows elsewhere",
         {{120, 20}, {90, 40}, {105, 1e9}},
         60,
         120,
         {ConfidenceLevel::unsure, 2, 7},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [reading, sections] =
            detect_tempo(test::render_groove(kRate, c.seconds, c.tempo), kRate, 60, 200);
        ASSERT_TRUE(reading.has_value());
        // Exact equality: these grooves must read exactly 120, not merely near it.
        EXPECT_EQ(reading->bpm, c.want_bpm);
        EXPECT_EQ(reading->confidence, c.want);
        // Where most windows disagree, the changed stretches also come back as sections, two or
        // three here.
        EXPECT_EQ(sections.size(), c.want_sections);
    }
}

TEST(DetectTempo, FirstBeatFallsOnTheKick) {
    // The beat grid is found to a whole frame (256 samples) and the onset lag is corrected by a
    // fixed 0.7 frame. Of nearly equal phases the earliest wins, so on clean kicks the first beat
    // lands up to two frames early, never late.
    for (const double rate : {22050.0, 24000.0}) {
        // One frame lasts 256 samples: about 11.6 ms at 22050 Hz and 10.7 ms at 24000 Hz.
        const double frame_s = 256.0 / rate;
        for (const double bpm : {120.0, 97.0}) {
            for (const double first : {0.0, 0.1, 0.25, 0.37}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << bpm << " BPM, first kick at " << first);
                const auto signal =
                    test::render_groove(rate, 12, {{bpm, 1e9}}, {.first_beat_s = first, .hats = false});
                const auto [reading, sections] = detect_tempo(signal, rate, 60, 200);
                ASSERT_TRUE(reading.has_value());
                ASSERT_TRUE(reading->firstBeat.has_value());
                EXPECT_GE(*reading->firstBeat, 0.0);
                // The first beat is reported within the first beat period, e.g. before 0.5 s at
                // 120 BPM, even when the first kick is later.
                EXPECT_LT(*reading->firstBeat, 60.0 / reading->bpm);
                // The error is measured against the true grid, so a first beat one whole period
                // from the kick still counts as on the kick.
                const double error = beat_error(*reading->firstBeat, first, 60.0 / bpm);
                // The allowed band runs from two frames early to half a frame late, matching the
                // early bias described above.
                EXPECT_GE(error, -2.0 * frame_s);
                EXPECT_LE(error, 0.5 * frame_s);
            }
        }
    }
}

TEST(DetectTempo, TestSongReads120) {
    // As the analyzer hands it over: the 48 kHz stereo song mixed to mono and decimated to 24 kHz.
    auto [left, right] = render_test_song();
    const std::vector<SampleBuffer> channels{left, right};
    // The stereo song is mixed to mono before it is decimated from kTestSongRate; the assertion
    // fixes the rate the reading sees.
    const Decimated input = decimate(mix_to_mono(channels), kTestSongRate);
    ASSERT_EQ(input.rate_hz, 24000.0);
    const auto [reading, sections] = detect_tempo(input.samples, input.rate_hz, 60, 200);
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->bpm, 120.0);
    EXPECT_EQ(reading->confidence.level, ConfidenceLevel::high);
    EXPECT_EQ(reading->confidence.agreeing, reading->confidence.total);
    ASSERT_TRUE(reading->firstBeat.has_value());
    // At 120 BPM the grid period is 0.5 s, and the first beat must sit within 3 ms of a grid point
    // through zero.
    EXPECT_LE(std::fabs(beat_error(*reading->firstBeat, 0.0, 0.5)), 0.003);  // the song's kicks start at 0
    EXPECT_TRUE(sections.empty());
}

TEST(DetectTempo, BrokenSamplesDoNotSpoilTheReading) {
    // A frame holding a NaN, an infinity or a sample so large that its power overflows contributes
    // no onset of its own; the rest of the track still carries the tempo in every window.
    const auto clean = test::render_groove(kRate, 20, {{120, 1e9}});
    // The clean reading is the reference: every corrupted copy must match it exactly, not just
    // approximately.
    const auto want = detect_tempo(clean, kRate, 60, 200).first;
    ASSERT_TRUE(want.has_value());
    struct Case {
        const char* name;
        std::vector<std::size_t> at;
        float value;
    };
    // The NaNs sit 30011 samples apart, about 1.36 s, so they touch many windows across the first
    // 13.7 s; 3e38 is close to the float maximum, so its square overflows.
    const Case cases[] = {
        {"scattered NaNs",
         {1000, 31011, 61022, 91033, 121044, 151055, 181066, 211077, 241088, 271099, 301110},
         std::nanf("")},
        {"an infinity", {100'000}, std::numeric_limits<float>::infinity()},
        {"an overflowing sample near the start", {5'000}, 3e38f},
        {"an overflowing sample in the middle", {200'000}, -3e38f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signal = clean;
        // Each index lies inside the 441000 samples of the 20 s groove, so the writes stay in
        // range.
        for (std::size_t i : c.at) signal[i] = c.value;
        const auto [reading, sections] = detect_tempo(signal, kRate, 60, 200);
        ASSERT_TRUE(reading.has_value());
        EXPECT_EQ(reading->bpm, want->bpm);
        EXPECT_EQ(reading->confidence, want->confidence);
        EXPECT_EQ(reading->firstBeat, want->firstBeat);
    }
}

// pick_alternative returns the index of the runner-up in the candidate list, or nothing.
TEST(PickAlternative, RunnerUpRules) {
    struct Case {
        const char* name;
        std::vector<TempoCandidate> candidates;  // bpm, raw score, score; best first
        std::optional<std::size_t> want;
    };
    const TempoCandidate best{120.0, 1.0, 1.0};
    // Octaves may pass on their raw score alone; a tempo within 3 % of the best is skipped as the
    // same tempo; any other tempo needs a score above 55 % of the best's, so 0.55 fails and 0.56
    // passes.
    const Case cases[] = {
        {"half tempo passes on its raw score", {best, {60.2, 0.6, 0.4}}, 1},
        {"half tempo with neither share", {best, {60.2, 0.5, 0.55}}, std::nullopt},
        {"double tempo passes on its raw score", {best, {240.0, 0.51, 0.01}}, 1},
        {"within 3 % is the same tempo", {best, {121.0, 1.0, 0.99}, {90.0, 0.6, 0.56}}, 2},
        {"another tempo needs more than 55 % of the score", {best, {90.0, 0.9, 0.55}, {80.0, 0.9, 0.56}}, 2},
        {"the raw-score rule is for octaves only", {best, {90.0, 0.9, 0.5}}, std::nullopt},
        {"a single candidate", {best}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_alternative(c.candidates), c.want);
    }
}

// 61.7 lies 2.8 % from half of 120 and still counts as halfTime; 62 lies 3.3 % off and falls to
// other.
TEST(TempoRelation, WithinThreePercent) {
    struct Case {
        double alternative, bpm;
        TempoRelation want;
    };
    const Case cases[] = {
        {60.0, 120.0, TempoRelation::halfTime},     {61.7, 120.0, TempoRelation::halfTime},
        {240.0, 120.0, TempoRelation::doubleTime},  {180.0, 120.0, TempoRelation::threeOverTwo},
        {80.0, 120.0, TempoRelation::twoOverThree}, {100.0, 120.0, TempoRelation::other},
        {62.0, 120.0, TempoRelation::other},  // 3.3 % off half
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alternative);
        EXPECT_EQ(tempo_relation(c.alternative, c.bpm), c.want);
    }
}

// Without windows (0 of 0) only the share decides, with 0.6 already too high; with windows the
// agreeing fraction decides, and a share of 0.9 keeps full agreement at medium.
TEST(ConfidenceLevel, WindowsThenShare) {
    struct Case {
        std::uint32_t agreeing, total;
        double share;
        ConfidenceLevel want;
    };
    const Case cases[] = {
        {0, 0, 0.0, ConfidenceLevel::medium}, {0, 0, 0.59, ConfidenceLevel::medium},
        {0, 0, 0.6, ConfidenceLevel::unsure}, {3, 4, 0.89, ConfidenceLevel::high},
        {4, 4, 0.9, ConfidenceLevel::medium},  // a close alternative keeps even full agreement from high
        {2, 4, 0.0, ConfidenceLevel::medium}, {3, 7, 0.0, ConfidenceLevel::unsure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.agreeing << "/" << c.total << " share " << c.share);
        EXPECT_EQ(confidence_level(c.agreeing, c.total, c.share), c.want);
    }
}
