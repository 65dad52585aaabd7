/*
 * Tests the SignalReport that analyze_signal builds from decoded audio. Each test builds channels
 * as float vectors, wraps them with audio_of and a sample rate, and checks one field against a
 * worked expectation: clipped runs, sample peak, leading and trailing silence, or stereo
 * correlation. Most tests are table-driven, and each case's name goes to SCOPED_TRACE so that a
 * failure names its case. The last test runs one stereo tone sequence through every field at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/signal_report.hpp"
#include "meters/support.hpp"

using namespace kestrune;
using namespace kestrune::meter_signals;

namespace {

// The expected sample peak for silence or no channel is -kInf, and for an infinite sample it is
// +kInf.
const double kInf = std::numeric_limits<double>::infinity();

// `len` zeros with the given runs of `value` (start, length).
std::vector<float> with_runs(std::size_t len, std::vector<std::pair<std::size_t, std::size_t>> runs,
                             float value = 0.9999f) {
    std::vector<float> x(len, 0.0f);
    for (auto [start, n] : runs)
        for (std::size_t i = 0; i < n; ++i) x[start + i] = (i % 2 ? -value : value);
    return x;
}

}  // namespace

TEST(SignalReport, ClippedRuns) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        std::uint32_t want;
    };
    // The last run covers 99997 to 99999 and so ends on the final sample, while the run at 40000
    // sits deep inside the channel; together with the run at 5 that makes three runs.
    std::vector<float> long_channel = with_runs(100000, {{5, 3}, {40000, 10}, {99997, 3}});
    // Taken together, these cases require a run to have at least three consecutive samples at
    // magnitude 0.9999 or more. A single sample below that level splits two runs: the runs at
    // 10..12 and 14..16 leave 13 at zero, which gives 2.
    const std::vector<Case> cases = {
        {"two samples at the clip level do not count", {with_runs(100, {{10, 2}})}, 0},
        {"three do, of either sign", {with_runs(100, {{10, 3}})}, 1},
        {"three at the very end count", {with_runs(100, {{97, 3}})}, 1},
        {"three at the very start count", {with_runs(100, {{0, 3}})}, 1},
        {"a whole channel at the clip level is one run", {with_runs(50, {{0, 50}})}, 1},
        {"one sample apart are two runs", {with_runs(100, {{10, 3}, {14, 3}})}, 2},
        {"just below the level is no clip", {with_runs(100, {{10, 5}}, 0.9998f)}, 0},
        {"full scale and beyond clip", {with_runs(100, {{10, 3}, {20, 4}}, 1.5f)}, 2},
        {"runs across vector-lane borders in a long channel", {long_channel}, 3},
        {"the busiest channel counts, not the sum",
         {with_runs(200, {{1, 3}, {20, 3}, {40, 3}, {60, 3}}), with_runs(200, {{1, 3}, {20, 3}})},
         4},
        {"a channel of two samples", {with_runs(2, {{0, 2}})}, 0},
        {"six channels: the busiest is the last",
         {with_runs(100, {{1, 3}}), with_runs(100, {}), with_runs(100, {}), with_runs(100, {}), with_runs(100, {}),
          with_runs(100, {{1, 3}, {20, 3}, {40, 3}})},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // clippedRuns is the largest count of any one channel, as the "busiest" cases show (4, not
        // 6).
        EXPECT_EQ(analyze_signal(audio_of(c.channels, 48000)).clippedRuns, c.want);
    }
    // A NaN breaks a run: it is not at the clip level.
    auto x = with_runs(100, {{10, 5}});
    // The NaN splits the five-sample run at 10..14 into 10..11 and 13..14, two runs of two, so
    // neither reaches three.
    x[12] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(analyze_signal(audio_of({x}, 48000)).clippedRuns, 0u);
}

TEST(SignalReport, SamplePeak) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        double want;
    };
    std::vector<float> nan_and_half(300, 0.0f);
    nan_and_half[100] = std::numeric_limits<float>::quiet_NaN();
    // With the NaN at 100 skipped, the peak is |-0.5| at the last index, giving 20 log10(0.5),
    // about -6.02 dB.
    nan_and_half[299] = -0.5f;
    const std::vector<Case> cases = {
        {"full scale reads 0.0", {{0.0f, 1.0f, -0.25f}}, 0.0},
        {"the peak of any channel, NaN passed over", {{0.1f}, nan_and_half}, 20 * std::log10(0.5)},
        {"silence reads -infinity", {std::vector<float>(10, 0.0f)}, -kInf},
        {"no channel reads -infinity", {}, -kInf},
        {"an infinite sample reads +infinity", {{0.0f, -std::numeric_limits<float>::infinity()}}, kInf},
        {"the loudest of six channels is the last", {{0.1f}, {0.1f}, {0.1f}, {0.1f}, {0.1f}, {0.0f, -0.5f}},
         20 * std::log10(0.5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(analyze_signal(audio_of(c.channels, 48000)).samplePeak, c.want);
    }
}

TEST(SignalReport, SilenceAtBothEnds) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        double rate, want_leading, want_trailing;
    };
    // Fills the samples from `from` up to but not including `to` with v, and leaves zeros
    // elsewhere.
    auto sound = [](std::size_t len, std::size_t from, std::size_t to, float v = 0.5f) {
        std::vector<float> x(len, 0.0f);
        for (std::size_t i = from; i < to; ++i) x[i] = v;
        return x;
    };
    // Silence is counted in samples and divided by the rate. Sound at 100..899 of 1000 samples at
    // 1000 Hz gives 100/1000 = 0.1 s at each end. A lone 0.0011 at index 500 gives 500/1000
    // leading and 499/1000 trailing. At rate 0.5 the divisor becomes 1, so sound at 2..7 of 10
    // samples reads 2 and 2.
    const std::vector<Case> cases = {
        {"sound from 100 to 899 of 1000", {sound(1000, 100, 900)}, 1000, 0.1, 0.1},
        {"the earliest start and latest end over the channels",
         {sound(1000, 200, 500), sound(1000, 100, 400)}, 1000, 0.1, 0.5},
        {"a sample of exactly 0.001 is silence", {sound(1000, 500, 501, 0.001f)}, 1000, 1.0, 1.0},
        {"0.0011 is sound", {sound(1000, 500, 501, -0.0011f)}, 1000, 0.5, 0.499},
        {"all silent: the whole length both ways", {std::vector<float>(48000, 0.0f)}, 48000, 1.0, 1.0},
        {"all silent at a rate that is not positive", {std::vector<float>(480, 0.0f)}, 0, 0.0, 0.0},
        {"a rate below 1 Hz divides by 1", {sound(10, 2, 8)}, 0.5, 2.0, 2.0},
        {"no channel", {}, 48000, 0.0, 0.0},
        {"six channels: sound only in the last",
         [&] {
             std::vector<std::vector<float>> ch(5, std::vector<float>(1000, 0.0f));
             ch.push_back(sound(1000, 300, 800));
             return ch;
         }(),
         1000, 0.3, 0.2},
        // The end is counted against the first channel; sound that goes on in a longer second
        // channel means no trailing silence rather than a negative one.
        {"a longer second channel sounding past the first's end", {sound(1000, 100, 900), sound(1500, 0, 1400)},
         1000, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SignalReport r = analyze_signal(audio_of(c.channels, c.rate));
        // The tolerance of 1e-12 leaves room only for rounding in the division, not for a sample's
        // worth of error.
        EXPECT_NEAR(r.leadingSilence, c.want_leading, 1e-12);
        EXPECT_NEAR(r.trailingSilence, c.want_trailing, 1e-12);
    }
}

TEST(SignalReport, StereoCorrelation) {
    // Fixed seeds make the noise repeatable. Two independent draws correlate near zero, within the
    // 0.02 allowed below.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> a(96000), b(96000);
    for (float& v : a) v = noise(rng);
    for (float& v : b) v = noise(rng);
    std::vector<float> inverse(a);
    for (float& v : inverse) v = -v;
    const std::vector<float> zeros(a.size(), 0.0f);
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        std::optional<double> want;
        double tol;
    };
    // A value is expected only for exactly two channels that both hold energy. Unequal lengths are
    // compared over their common prefix, here 1001 samples that are identical, so the result is
    // 1.0.
    const std::vector<Case> cases = {
        {"identical channels", {a, a}, 1.0, 1e-12},
        {"one the inverse of the other", {a, inverse}, -1.0, 1e-12},
        {"unrelated noise", {a, b}, 0.0, 0.02},
        {"half-and-half mix: cos 45 degrees", {a, [&] {
             // When a and b have equal variance and are independent, a against a+b gives var /
             // sqrt(var * 2 var) = 1/sqrt(2), which is sqrt(0.5).
             std::vector<float> m(a.size());
             for (std::size_t i = 0; i < a.size(); ++i) m[i] = a[i] + b[i];
             return m;
         }()},
         std::sqrt(0.5), 0.02},
        {"a silent channel gives none", {a, zeros}, std::nullopt, 0},
        {"mono gives none", {a}, std::nullopt, 0},
        {"5.1 gives none", std::vector<std::vector<float>>(6, a), std::nullopt, 0},
        {"an empty first channel gives none", {{}, a}, std::nullopt, 0},
        {"over the common length of unequal channels", {a, std::vector<float>(a.begin(), a.begin() + 1001)}, 1.0,
         1e-12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = analyze_signal(audio_of(c.channels, 48000)).correlation;
        // ASSERT stops the case before *r is read when the presence of a value differs.
        ASSERT_EQ(r.has_value(), c.want.has_value());
        if (r) {
            EXPECT_NEAR(*r, *c.want, c.tol);
        }
    }
}

TEST(SignalReport, CorrelationSumsInIndexOrder) {
    // Long enough (4 minutes at 44.1 kHz) for the order of the single-precision sums to show in
    // the third decimal; the reading must be the one of the plain running sums.
    const std::size_t n = 240 * 44100;
    std::vector<float> l(n), r(n);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (std::size_t i = 0; i < n; ++i) {
        // Taking i % 6283 keeps the float argument below about 62.83, close to ten whole cycles,
        // so sin stays accurate in single precision.
        const float common = 0.4f * std::sin(0.01f * static_cast<float>(i % 6283));
        l[i] = common + noise(rng);
        r[i] = common + noise(rng);
    }
    // Products and sums stay in float and run in index order; only the final ratio is taken in
    // double. The EXPECT_EQ below demands that exact value.
    float sxy = 0.0f, sxx = 0.0f, syy = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sxy += l[i] * r[i];
        sxx += l[i] * l[i];
        syy += r[i] * r[i];
    }
    const double want = static_cast<double>(sxy) / std::sqrt(static_cast<double>(sxx) * static_cast<double>(syy));
    const auto got = analyze_signal(audio_of({l, r}, 44100)).correlation;
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
}

TEST(SignalReport, WholeReportOfASine) {
    // One stereo file through every fact at once: 0.5 s of silence, 2 s of a -6 dBFS sine, 1 s
    // of silence, at 44.1 kHz.
    auto x = tone_sequence({{0.5, -1000}, {2, -6.0206}, {1, -1000}}, 44100);
    const SignalReport r = analyze_signal(stereo(x, 44100));
    EXPECT_NEAR(r.samplePeak, -6.0206, 0.01);
    EXPECT_EQ(r.clippedRuns, 0u);
    // The tone starts at phase 0, so its first sample at 22050 is zero and the leading silence
    // reads 22051/44100, about 0.50002 s, inside the tolerance. The last tone sample, about
    // -0.071, sounds, so the trailing silence is exactly 44100 samples.
    EXPECT_NEAR(r.leadingSilence, 0.5, 0.001);
    EXPECT_NEAR(r.trailingSilence, 1.0, 0.001);
    ASSERT_TRUE(r.correlation);
    // Identical channels make all three sums equal to some s, and in double sqrt(s * s) equals s
    // exactly, so the ratio is exactly 1.0.
    EXPECT_EQ(*r.correlation, 1.0);
}
