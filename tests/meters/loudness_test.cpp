/*
 * Tests the loudness meter on synthetic signals and on its helper functions. The first tests run
 * cases in the style of EBU Tech 3341 and 3342 built from tone sequences. Later tests cover
 * channel weighting, sample-rate and gain behaviour, short, silent and damaged inputs, and the
 * gate, block and sort helpers. The last test checks every LoudnessProfile field for exact
 * equality against reference_loudness. That function filters each channel whole, sums 100 ms
 * sub-blocks, builds prefix sums, and derives the 400 ms and 3 s blocks, gates, range points and
 * one-a-second profile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "engine/loudness.hpp"
#include "meters/support.hpp"

using namespace kestrune;
using namespace kestrune::meter_signals;

namespace {

// At this rate a 100 ms sub-block is 4800 samples.
constexpr double kRate = 48000;
constexpr double kSilent = -1000;  // Segment level meaning silence

// Loudness of 1 kHz sines of the given peak levels, one per channel: the K-weighting gain at
// 1 kHz and the -0.691 offset cancel to within 0.01 dB, so each channel adds half its squared peak.
double tone_loudness(std::initializer_list<double> levels_dbfs) {
    // Worked example: two channels at -23 dBFS each add 10^-2.3 / 2 ≈ 0.002506, which sums to
    // 0.005012 and reads -23.0; one channel alone reads about -26.0.
    double power = 0.0;
    for (double l : levels_dbfs) power += std::pow(10.0, l / 10.0) / 2.0;
    return 10.0 * std::log10(power);
}

// The measurement written out the plain way, one whole channel at a time, as the definition reads:
// a check on the meter's arithmetic (single-precision sub-block sums, double-precision slots,
// prefix sums, gates, range points), which must agree to the bit.
LoudnessProfile reference_loudness(const DecodedAudio& a) {
    LoudnessProfile out;
    const double fs = a.sampleRate;
    // Sub-block length in samples, rounded: 4800 at 48 kHz, 2205 at 22.05 kHz.
    const std::uint64_t s = static_cast<std::uint64_t>(std::round(0.1 * fs));
    // g counts whole sub-blocks of the first channel only. slots is at least 1, so a file shorter
    // than one sub-block still gets one energy slot holding all of its samples.
    const std::uint64_t n0 = a.channels[0].size(), g = n0 / s, slots = std::max<std::uint64_t>(g, 1);
    // Mean-square power to LUFS, with the -0.691 offset that the gates undo later.
    auto lufs = [](double p) { return 10.0 * std::log10(p) - 0.691; };
    // Bilinear-transform biquad coefficients normalised by a0, returned as b0, b1, b2, a1, a2; vh
    // and vb scale the constant and k/q numerator terms.
    auto coeff = [fs](double f_pi, double q, double vh, double vb) {
        const double k = std::tan(f_pi / fs), a0 = 1 + k / q + k * k;
        return std::vector<double>{(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0,
                                   (vh - vb * k / q + k * k) / a0, 2 * (k * k - 1) / a0,
                                   (1 - k / q + k * k) / a0};
    };
    const auto sh = coeff(5284.078578647628, 0.7071752369554196, 1.5848647011308556, 1.2587209302325617);
    const auto hp = coeff(119.8061151453059, 0.5003270373238773, 1, 1);
    std::vector<double> energy(slots, 0.0);
    for (const auto& x : a.channels) {
        std::vector<float> y(x.size());
        double x1 = 0, x2 = 0, v1 = 0, v2 = 0, z1 = 0, z2 = 0;
        for (std::size_t n = 0; n < x.size(); ++n) {
            // First stage, direct form I, using all five sh coefficients with double-precision
            // state.
            const double v = sh[0] * x[n] + sh[1] * x1 + sh[2] * x2 - sh[3] * v1 - sh[4] * v2;
            // Second stage uses only the feedback terms of hp, with a fixed 1, -2, 1 numerator.
            const double z = v - 2 * v1 + v2 - hp[3] * z1 - hp[4] * z2;
            // Stored as float so the squares below are summed in single precision, as the meter
            // does.
            y[n] = static_cast<float>(z);
            // State advances after each sample; it was reset per channel, so channels never
            // interact.
            x2 = x1, x1 = x[n], v2 = v1, v1 = v, z2 = z1, z1 = z;
        }
        // A shorter channel stops at its own end. Samples past slots × s are ignored, except when
        // g is 0, where slot 0 takes the whole short channel; for example, 0.05 s at 48 kHz is
        // 2400 samples in slot 0.
        for (std::uint64_t k = 0; k < slots && k * s < y.size(); ++k) {
            // Single-precision sum within a slot, then added into the double slot total.
            float sum = 0.0f;
            for (std::uint64_t i = k * s; i < std::min<std::uint64_t>(y.size(), k * s + s); ++i)
                sum += y[i] * y[i];
            // Every channel adds into the same slot with weight one.
            energy[k] += sum;
        }
    }
    std::vector<double> prefix(slots + 1, 0.0);
    // prefix[k] is the energy of the first k slots, so any run of slots costs one subtraction.
    for (std::uint64_t k = 0; k < slots; ++k) prefix[k + 1] = prefix[k] + energy[k];
    // Blocks of w consecutive slots stepping one slot (100 ms) at a time, so g - w + 1 of them, or
    // none when g < w; for example, g = 100 gives 71 blocks of 30.
    auto blocks = [&](std::uint64_t w) {
        std::vector<double> b;
        for (std::uint64_t i = 0; i + w <= g; ++i)
            b.push_back((prefix[i + w] - prefix[i]) / static_cast<double>(w * s));
        return b;
    };
    // Under four whole sub-blocks there is one momentary value: all slot energy over the first
    // channel's full length. Worked example: 0.25 s has 9600 summed samples over 12000, so the
    // value is 0.8 × the power, about -0.97 dB.
    const std::vector<double> momentary = g >= 4 ? blocks(4) : std::vector<double>{prefix[slots] / n0};
    const std::vector<double> short_term = blocks(30);
    // Keeps values strictly above the absolute gate. It then keeps those strictly above offset dB
    // below the kept mean power, since adding 0.691 back cancels lufs' offset. If nothing passes
    // the absolute gate, the result is empty.
    auto gate = [&](const std::vector<double>& v, double offset) {
        std::vector<double> kept, out;
        double sum = 0.0;
        for (double p : v)
            if (p > kAbsoluteGatePower) kept.push_back(p), sum += p;
        const double rel = std::pow(10.0, (offset + lufs(sum / kept.size()) + 0.691) / 10.0);
        for (double p : kept)
            if (p > rel) out.push_back(p);
        return out;
    };
    // Integrated loudness stays unset when no momentary block survives both gates.
    const auto gated = gate(momentary, -10.0);
    if (!gated.empty())
        out.integrated = lufs(std::accumulate(gated.begin(), gated.end(), 0.0) / gated.size());
    auto range = gate(short_term, -20.0);
    for (double& v : range) v = lufs(v);
    std::sort(range.begin(), range.end());
    // Range points need two gated short-term values; at 21 values they are indices round(2.0) = 2
    // and round(19.0) = 19.
    if (range.size() >= 2) {
        out.rangeLow = range[static_cast<std::size_t>(std::round(0.1 * (range.size() - 1)))];
        out.rangeHigh = range[static_cast<std::size_t>(std::round(0.95 * (range.size() - 1)))];
    }
    // momentary is never empty here, since either g ≥ 4 gives at least one block or the
    // single-value path is taken.
    const double m_max = *std::max_element(momentary.begin(), momentary.end());
    if (m_max > kAbsoluteGatePower) out.momentaryMax = lufs(m_max);
    if (!short_term.empty()) {
        const double s_max = *std::max_element(short_term.begin(), short_term.end());
        if (s_max > kAbsoluteGatePower) out.shortTermMax = lufs(s_max);
    }
    // Every tenth 3 s block gives one value per second, starting at 0 s. The 1e-12 keeps log10
    // finite on zero power, and the result is floored at -70.
    for (std::size_t k = 0; k < short_term.size(); k += 10)
        out.shortTerm.push_back(static_cast<float>(std::max(lufs(std::max(short_term[k], 1e-12)), -70.0)));
    return out;
}

}  // namespace

TEST(Loudness, EbuTech3341Integrated) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        double want;
    };
    const std::vector<Case> cases = {
        {"1: -23 dBFS, 20 s", {{20, -23}}, -23.0},
        {"2: -33 dBFS, 20 s", {{20, -33}}, -33.0},
        {"3: relative gate drops the -36 dB ends", {{10, -36}, {60, -23}, {10, -36}}, -23.0},
        {"4: absolute gate drops the -72 dB ends", {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23.0},
        {"5: -26 / -20 / -26", {{20, -26}, {20.1, -20}, {20, -26}}, -23.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stereo tone at -23 dBFS reads -23 LUFS, since each channel adds half its squared peak,
        // as tone_loudness shows.
        const LoudnessProfile p = analyze_loudness(stereo(tone_sequence(c.segments, kRate), kRate));
        ASSERT_TRUE(p.integrated);
        std::printf("[ value    ] 3341-%s: I = %.3f LUFS (expected %.1f)\n", c.name, *p.integrated, c.want);
        EXPECT_NEAR(*p.integrated, c.want, 0.1);
    }
}

TEST(Loudness, EbuTech3341MomentaryAndShortTerm) {
    {
        SCOPED_TRACE("1: steady -23 dBFS: M, S and the profile all read -23.0");
        const LoudnessProfile p = analyze_loudness(stereo(sine(1000, -23, kRate, 20), kRate));
        ASSERT_TRUE(p.momentaryMax && p.shortTermMax);
        EXPECT_NEAR(*p.momentaryMax, -23.0, 0.1);
        EXPECT_NEAR(*p.shortTermMax, -23.0, 0.1);
        // 20 s gives 200 sub-blocks and 171 short-term blocks; every tenth of those is kept.
        ASSERT_EQ(p.shortTerm.size(), 18u);  // 3 s windows starting at 0 ... 17 s
        for (float v : p.shortTerm) EXPECT_NEAR(v, -23.0, 0.1);
    }
    {
        // One period is exactly 3 s, so every window holds one whole period: (1.34 × 0.01 + 1.66 ×
        // 0.001) / 3 ≈ 0.00502, about -22.99.
        SCOPED_TRACE("9: (1.34 s at -20, 1.66 s at -30) x 5: S constant at -23.0 after 3 s");
        std::vector<Segment> seq;
        for (int i = 0; i < 5; ++i) seq.insert(seq.end(), {{1.34, -20}, {1.66, -30}});
        const LoudnessProfile p = analyze_loudness(stereo(tone_sequence(seq, kRate), kRate));
        ASSERT_FALSE(p.shortTerm.empty());
        for (float v : p.shortTerm) EXPECT_NEAR(v, -23.0, 0.1);
        ASSERT_TRUE(p.shortTermMax);
        std::printf("[ value    ] 3341-9: S max = %.3f LUFS (expected -23.0)\n", *p.shortTermMax);
        EXPECT_NEAR(*p.shortTermMax, -23.0, 0.1);
    }
    {
        // One period is exactly one 400 ms block: (0.18 × 0.01 + 0.22 × 0.001) / 0.4 = 0.00505,
        // about -22.97.
        SCOPED_TRACE("12: (0.18 s at -20, 0.22 s at -30) x 25: M constant at -23.0");
        std::vector<Segment> seq;
        for (int i = 0; i < 25; ++i) seq.insert(seq.end(), {{0.18, -20}, {0.22, -30}});
        const LoudnessProfile p = analyze_loudness(stereo(tone_sequence(seq, kRate), kRate));
        ASSERT_TRUE(p.momentaryMax);
        std::printf("[ value    ] 3341-12: M max = %.3f LUFS (expected -23.0)\n", *p.momentaryMax);
        EXPECT_NEAR(*p.momentaryMax, -23.0, 0.1);
    }
    for (int i : {0, 1, 7, 19}) {
        // Odd i puts the burst 50 ms off the 100 ms grid. The best window then loses 50 ms, giving
        // 10 × log10(2.95 / 3) ≈ -0.07 dB, inside the tolerance.
        SCOPED_TRACE(::testing::Message() << "10: 3 s burst at -23 after " << i << " x 0.15 s of silence");
        const LoudnessProfile p =
            analyze_loudness(stereo(tone_sequence({{0.15 * i, kSilent}, {3, -23}, {1, kSilent}}, kRate), kRate));
        ASSERT_TRUE(p.shortTermMax);
        std::printf("[ value    ] 3341-10-%d: S max = %.3f LUFS (expected -23.0)\n", i + 1, *p.shortTermMax);
        EXPECT_NEAR(*p.shortTermMax, -23.0, 0.1);
    }
}

// The 1 LU tolerance covers short-term windows that straddle a level step and add in-between
// values.
TEST(Loudness, EbuTech3342Range) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        double want_lu;
    };
    const std::vector<Case> cases = {
        {"1: -20 then -30", {{20, -20}, {20, -30}}, 10},
        {"2: -20 then -15", {{20, -20}, {20, -15}}, 5},
        {"3: -40 then -20", {{20, -40}, {20, -20}}, 20},
        {"4: -50 -35 -20 -35 -50", {{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoudnessProfile p = analyze_loudness(stereo(tone_sequence(c.segments, kRate), kRate));
        ASSERT_TRUE(p.rangeLow && p.rangeHigh);
        const double lra = *p.rangeHigh - *p.rangeLow;
        std::printf("[ value    ] 3342-%s: LRA = %.3f LU (expected %.0f)\n", c.name, lra, c.want_lu);
        EXPECT_NEAR(lra, c.want_lu, 1.0);
    }
}

TEST(Loudness, EveryChannelCountsWithWeightOne) {
    const auto tone = sine(1000, -23, kRate, 10);
    const auto quiet = std::vector<float>(tone.size(), 0.0f);
    struct Case {
        const char* name;
        DecodedAudio audio;
        double want;
    };
    // EBU case 6 (5.0 at -28 L/R, -24 C, -30 Ls/Rs) reads -23.0 only with +1.5 dB on the surround
    // channels; without a channel layout every channel counts once and it reads about -23.4.
    const std::vector<Case> cases = {
        {"stereo", stereo(tone, kRate), tone_loudness({-23, -23})},
        {"mono is one channel: 3 dB below the stereo pair", audio_of({tone}, kRate), tone_loudness({-23})},
        {"silent second channel adds nothing", audio_of({tone, quiet}, kRate), tone_loudness({-23})},
        {"six equal channels: +4.77 dB over two", audio_of(std::vector<std::vector<float>>(6, tone), kRate),
         tone_loudness({-23, -23, -23, -23, -23, -23})},
        {"EBU 3341 case 6 without surround weighting",
         audio_of({sine(1000, -28, kRate, 10), sine(1000, -28, kRate, 10), sine(1000, -24, kRate, 10),
                   sine(1000, -30, kRate, 10), sine(1000, -30, kRate, 10)},
                  kRate),
         tone_loudness({-28, -28, -24, -30, -30})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoudnessProfile p = analyze_loudness(c.audio);
        ASSERT_TRUE(p.integrated);
        // Only the five-channel case prints, since its reading differs from the figure quoted for
        // that case.
        if (c.audio.channels.size() == 5)
            std::printf("[ value    ] 3341-6 (5.0, weight 1): I = %.3f LUFS (weight-1 expectation %.3f)\n",
                        *p.integrated, c.want);
        EXPECT_NEAR(*p.integrated, c.want, 0.05);
    }
}

TEST(Loudness, RateGainAndSampleFormatProperties) {
    // The reference is 997 Hz at -20 dBFS, 48 kHz, 8 s; every case is compared as a difference
    // from it.
    const double base = *analyze_loudness(stereo(sine(997, -20, 48000, 8), 48000)).integrated;
    struct Case {
        const char* name;
        double rate, dbfs, offset, tol;
    };
    const Case cases[] = {
        {"44.1 kHz coefficients", 44100, -20, 0, 0.02},
        // The bilinear transform warps the shelf near 1 kHz a little at low rates.
        {"22.05 kHz coefficients", 22050, -20, 0, 0.05},
        {"96 kHz coefficients", 96000, -20, 0, 0.02},
        {"+6 dB of gain gives +6 LU", 48000, -14, 6, 0.001},
        {"-30 dB of gain gives -30 LU", 48000, -50, -30, 0.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gain cases use tight tolerances because scaling the signal scales every block power
        // equally.
        const LoudnessProfile p = analyze_loudness(stereo(sine(997, c.dbfs, c.rate, 8), c.rate));
        ASSERT_TRUE(p.integrated);
        EXPECT_NEAR(*p.integrated - base, c.offset, c.tol);
    }
    // A 16-bit copy of the signal measures like the float original.
    auto x = sine(997, -20, 48000, 8);
    // Quantised to 16-bit steps of 1/32768.
    for (float& v : x) v = std::round(v * 32768.0f) / 32768.0f;
    EXPECT_NEAR(*analyze_loudness(stereo(x, 48000)).integrated, base, 0.01);
}

TEST(Loudness, ShortAndSilentFiles) {
    {
        SCOPED_TRACE("digital silence: nothing to read, the profile at the floor");
        // Silence never exceeds the absolute gate, so every optional stays unset.
        const LoudnessProfile p = analyze_loudness(stereo(silence(kRate, 5), kRate));
        EXPECT_FALSE(p.integrated || p.rangeLow || p.rangeHigh || p.momentaryMax || p.shortTermMax);
        EXPECT_EQ(p.shortTerm, std::vector<float>(3, -70.0f));  // 21 short-term blocks, one a second
    }
    {
        SCOPED_TRACE("0.25 s: one momentary value, the two whole sub-blocks over the full length");
        const LoudnessProfile p = analyze_loudness(stereo(sine(1000, -23, kRate, 0.25), kRate));
        ASSERT_TRUE(p.integrated && p.momentaryMax);
        // 0.8 of the -23 dBFS power, about -23.97, as in the single-momentary-value path of the
        // reference.
        EXPECT_NEAR(*p.integrated, -23.0 + 10 * std::log10(0.2 / 0.25), 0.1);
        EXPECT_EQ(*p.integrated, *p.momentaryMax);
        EXPECT_FALSE(p.shortTermMax || p.rangeLow || p.rangeHigh);
        EXPECT_TRUE(p.shortTerm.empty());
    }
    {
        SCOPED_TRACE("shorter than a sub-block: the mean square of the whole file");
        // 2400 samples, less than one 4800-sample sub-block.
        const LoudnessProfile p = analyze_loudness(stereo(sine(1000, -23, kRate, 0.05), kRate));
        ASSERT_TRUE(p.integrated);
        EXPECT_NEAR(*p.integrated, -23.0, 0.3);
    }
    {
        SCOPED_TRACE("exactly 3 s: one short-term block, no range");
        const LoudnessProfile p = analyze_loudness(stereo(sine(1000, -23, kRate, 3), kRate));
        ASSERT_EQ(p.shortTerm.size(), 1u);
        EXPECT_TRUE(p.shortTermMax);
        EXPECT_FALSE(p.rangeLow || p.rangeHigh);
    }
    // Each rate rounds to no positive sub-block (4 Hz gives round(0.4) = 0), so the default
    // profile is expected.
    for (double rate : {4.0, 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate << ": no 100 ms sub-block");
        EXPECT_EQ(analyze_loudness(stereo(std::vector<float>(100, 0.5f), rate)), LoudnessProfile{});
    }
    EXPECT_EQ(analyze_loudness(audio_of({}, kRate)), LoudnessProfile{});
    // An empty first channel gives the default profile even when a later channel has samples.
    EXPECT_EQ(analyze_loudness(audio_of({{}, {0.5f}}, kRate)), LoudnessProfile{});
}

TEST(Loudness, ProfileHoldsTheThreeSecondsFromEachSecond) {
    // 10 s: 4 s at -20, 6 s of silence. Value k covers [k, k + 3) s.
    const LoudnessProfile p =
        analyze_loudness(stereo(tone_sequence({{4, -20}, {6, kSilent}}, kRate), kRate));
    // 10 s has 100 sub-blocks and 71 short-term blocks, of which every tenth is kept: k = 0 to 70
    // in steps of 10.
    ASSERT_EQ(p.shortTerm.size(), 8u);
    EXPECT_NEAR(p.shortTerm[0], -20.0, 0.1);                        // all tone
    // Value 2 covers 2 to 5 s, of which only 2 to 4 s is tone.
    EXPECT_NEAR(p.shortTerm[2], -20.0 + 10 * std::log10(2.0 / 3), 0.1);  // 2 of 3 s
    EXPECT_EQ(p.shortTerm[5], -70.0f);                              // silence floors at -70
}

TEST(Loudness, GatesAreStrict) {
    const double g = kAbsoluteGatePower;
    // At the absolute gate exactly: dropped; the rest is a single level that passes its own gate.
    EXPECT_EQ(gated_mean_loudness(std::vector<double>{g, 2 * g, 2 * g}, g, -10.0), (std::vector<double>{2 * g, 2 * g}));
    EXPECT_TRUE(gated_mean_loudness(std::vector<double>{g, g / 2}, g, -10.0).empty());
    // The relative gate sits 10 LU below the mean power of what passed the absolute one.
    EXPECT_EQ(gated_mean_loudness(std::vector<double>{1.0, 0.001, 0.06}, g, -10.0), (std::vector<double>{1.0, 0.06}));
    EXPECT_EQ(gated_mean_loudness(std::vector<double>{1.0, 0.001, 0.03}, g, -10.0), (std::vector<double>{1.0}));
}

TEST(Loudness, BlocksAndSorting) {
    const std::vector<double> prefix = {0, 1, 3, 6, 10, 15};
    // Each value is a difference of prefix sums two apart over 2 × 10, for example (3 - 0) / 20
    // and (6 - 1) / 20.
    EXPECT_EQ(loudness_blocks(prefix, 2, 10, 0, 3), (std::vector<double>{3.0 / 20, 5.0 / 20, 7.0 / 20, 9.0 / 20}));
    EXPECT_EQ(loudness_blocks(prefix, 5, 10, 0, 0), (std::vector<double>{15.0 / 50}));
    // -0.0 sorts before 0.0, as the signbit check below confirms.
    EXPECT_EQ(sort_loudness_values({-3.0, -20.5, 0.0, -0.0, -20.5, 4.0}),
              (std::vector<double>{-20.5, -20.5, -3.0, -0.0, 0.0, 4.0}));
    EXPECT_TRUE(std::signbit(sort_loudness_values({0.0, -0.0})[0]));
}

TEST(Loudness, DamagedSamplesDoNotLeakNaNIntoTheProfile) {
    auto x = sine(1000, -23, kRate, 8);
    // One NaN sample at 4 s on one channel.
    x[4 * 48000] = std::numeric_limits<float>::quiet_NaN();
    const LoudnessProfile p = analyze_loudness(stereo(x, kRate));
    for (float v : p.shortTerm) EXPECT_FALSE(std::isnan(v));
    ASSERT_TRUE(p.momentaryMax);
    EXPECT_NEAR(*p.momentaryMax, -23.0, 0.1);
}

TEST(Loudness, ChannelsFilteredSideBySideMatchOneAtATime) {
    // A silent channel adds exactly nothing, so every layout below must give the mono profile to
    // the bit, whether the tone is filtered alone or beside another channel, and whichever of the
    // pair runs longer.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> x(static_cast<std::size_t>(kRate * 4.3));
    for (float& v : x) v = noise(rng);
    const std::vector<float> zeros_short(static_cast<std::size_t>(kRate * 1.234), 0.0f);
    // 777 samples longer than the tone, so the silent channel runs past the tone's end.
    const std::vector<float> zeros_long(x.size() + 777, 0.0f);
    const LoudnessProfile mono = analyze_loudness(audio_of({x}, kRate));
    ASSERT_TRUE(mono.integrated);
    struct Case {
        const char* name;
        DecodedAudio audio;
    };
    const std::vector<Case> cases = {
        {"beside a silent channel of the same length", audio_of({x, std::vector<float>(x.size(), 0.0f)}, kRate)},
        {"beside a shorter silent channel", audio_of({x, zeros_short}, kRate)},
        {"beside a longer silent channel", audio_of({x, zeros_long}, kRate)},
        {"second of a pair", audio_of({std::vector<float>(x.size(), 0.0f), x}, kRate)},
        {"alone after a pair", audio_of({std::vector<float>(x.size(), 0.0f), zeros_short, x}, kRate)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(analyze_loudness(c.audio), mono);
    }
}

TEST(Loudness, AgreesWithThePlainDefinition) {
    // Noise whose level steps every 0.7 s (some steps silent, so both gates and the profile floor
    // act), on channels of unequal gains, at rates whose sub-block is rounded.
    std::mt19937 rng(17);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<double> drop_db(0.0, 80.0);
    struct Case {
        const char* name;
        double rate, seconds;
        int channels;
    };
    const Case cases[] = {
        {"stereo, 44.1 kHz, 40 s", 44100, 40.0, 2},
        {"5.1, 48 kHz, 12 s", 48000, 12.0, 6},
        {"mono, 22.05 kHz, 5 s", 22050, 5.0, 1},
        {"three channels, 44.105 kHz, 31 s", 44105, 31.0, 3},
        {"stereo, 0.33 s: one momentary value", 48000, 0.33, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = static_cast<std::size_t>(c.rate * c.seconds),
                          step = static_cast<std::size_t>(c.rate * 0.7);
        std::vector<float> base(n);
        float level = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            // The level changes every 0.7 s of samples. About one step in five is silent; the
            // others drop between 0 and 80 dB.
            if (i % step == 0)
                level = rng() % 5 == 0 ? 0.0f : static_cast<float>(std::pow(10.0, -drop_db(rng) / 20.0));
            base[i] = level * noise(rng);
        }
        std::vector<std::vector<float>> channels;
        for (int k = 0; k < c.channels; ++k) {
            channels.push_back(base);
            // Channel k is scaled by 1 - 0.3k; for six channels that is 1, 0.7, 0.4, 0.1, -0.2 and
            // -0.5, where the sign does not change power.
            for (float& v : channels.back()) v *= 1.0f - 0.3f * static_cast<float>(k);
        }
        const DecodedAudio audio = audio_of(channels, c.rate);
        // Compares every profile field, so the meter must match the reference exactly.
        EXPECT_EQ(analyze_loudness(audio), reference_loudness(audio));
    }
}
