#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "engine/loudness.hpp"
#include "engine/stream_stages.hpp"
#include "meters/support.hpp"

using namespace kestrune;
using namespace kestrune::meter_signals;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

double sample_peak_db(const std::vector<SampleBuffer>& channels) {
    float p = 0.0f;
    for (const auto& c : channels)
        for (float v : c) p = std::max(p, std::fabs(v));
    return 20.0 * std::log10(static_cast<double>(p));
}

// The interpolator's prototype filter for an oversampling factor l (32 l taps).
std::vector<double> prototype(int l) {
    const int n = 32 * l;
    const double c = (n - 1) / 2.0;
    auto i0 = [](double x) {
        double sum = 1, term = 1;
        for (int m = 1;; ++m) {
            term *= (x / (2.0 * m)) * (x / (2.0 * m));
            sum += term;
            if (!(term > sum * 1e-12)) return sum;
        }
    };
    std::vector<double> h(n);
    for (int i = 0; i < n; ++i) {
        const double t = i - c, u = t / l, r = t / c;
        h[i] = (std::sin(u * std::numbers::pi) / (u * std::numbers::pi) *
                i0(8.0 * std::sqrt(std::max(1 - r * r, 0.0)))) /
               i0(8.0);
    }
    return h;
}

// The interpolator written out the plain way, sample by sample, as the definition reads: a check
// on the blocked and vectorised meter, which must agree to the bit.
double reference_true_peak(const std::vector<SampleBuffer>& channels, double rate) {
    const int l = rate >= 88200.0 ? 2 : 4;
    const std::vector<double> h = prototype(l);
    float peak = 0.0f;
    for (const auto& x : channels) {
        const long len = static_cast<long>(x.size());
        for (float v : x)
            if (std::fabs(v) > peak) peak = std::fabs(v);
        // Output m of phase p interpolates between samples m - 1 and m (a zero before the first).
        for (long m = 0; m < len; ++m) {
            for (int p = 0; p < l; ++p) {
                float acc = 0.0f;
                for (int k = 0; k < 32; ++k) {
                    const long idx = m - 16 + k;
                    const float xv = idx >= 0 && idx < len ? x[idx] : 0.0f;
                    acc = acc + xv * static_cast<float>(h[p + (31 - k) * l]);
                }
                if (std::fabs(acc) > peak) peak = std::fabs(acc);
            }
        }
    }
    return peak > 0 ? 20.0 * std::log10(static_cast<double>(peak)) : -kInf;
}

// The meter fed a block at a time (3 frames, then 4,097, in turn), in dBTP.
double streamed_true_peak(const std::vector<SampleBuffer>& channels, double rate) {
    std::vector<float> peaks;
    for (const SampleBuffer& x : channels) {
        ChannelTruePeak meter(rate);
        for (std::size_t at = 0, k = 0; at < x.size(); ++k) {
            const std::size_t n = std::min<std::size_t>(k % 2 ? 4097 : 3, x.size() - at);
            meter.feed(x.data() + at, n);
            at += n;
        }
        peaks.push_back(meter.finish());
    }
    return true_peak_dbtp(peaks);
}

}  // namespace

TEST(TruePeak, AgreesWithThePlainInterpolatorAcrossBlockBorders) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    struct Case {
        const char* name;
        double rate;
        std::size_t frames;
    };
    const Case cases[] = {
        {"4x, two blocks and one sample", 44100, 2 * 65536 + 1},
        {"4x, exactly one block", 48000, 65536},
        {"2x, block and a tail shorter than a chunk", 96000, 65536 + 37},
        {"4x, shorter than the lead-in", 48000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SampleBuffer> ch(2, SampleBuffer(c.frames));
        for (auto& x : ch)
            for (float& v : x) v = noise(rng);
        // A crest between samples near the end of the last block.
        ch[1][c.frames - 1] = 0.9f;
        if (c.frames > 1) ch[1][c.frames - 2] = 0.9f;
        EXPECT_EQ(measure_true_peak(ch, c.rate), reference_true_peak(ch, c.rate));
    }
}

TEST(TruePeak, OversamplingFactorFollowsTheRate) {
    // A full-scale sine at a quarter of the rate, 45 degrees off: the samples sit at +-0.7071
    // (-3.01 dBFS). With 4x the interpolated points nearest the crests lie 11.25 degrees off them
    // (-0.17 dB before the interpolator's own ripple), with 2x 22.5 degrees (-0.69 dB); without
    // oversampling only the samples count.
    struct Case {
        const char* name;
        double rate, low_dbtp, high_dbtp;
    };
    const Case cases[] = {
        {"44.1 kHz: 4x", 44100, -0.2, 0.05},        {"48 kHz: 4x", 48000, -0.2, 0.05},
        {"88.2 kHz: 2x", 88200, -0.8, -0.55},       {"96 kHz: 2x", 96000, -0.8, -0.55},
        {"176.4 kHz: none", 176400, -3.011, -3.01}, {"192 kHz: none", 192000, -3.011, -3.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = sine(c.rate / 4, 0.0, c.rate, 1.0, 45.0);
        const std::vector<SampleBuffer> ch = {x, x};
        const double tp = measure_true_peak(ch, c.rate);
        std::printf("[ value    ] fs/4 at 45 degrees, %s: sample peak %.3f dBFS, true peak %.3f dBTP\n",
                    c.name, sample_peak_db(ch), tp);
        EXPECT_GE(tp, c.low_dbtp);
        EXPECT_LE(tp, c.high_dbtp);
        EXPECT_GE(tp, sample_peak_db(ch));
    }
}

TEST(TruePeak, EbuTech3341Signals) {
    // Cases 15 to 19 of EBU Tech 3341 (stereo, 48 kHz, 10 ms fades): -6.0 dBTP (+0.2 / -0.4) for
    // amplitude 0.5, +3.0 for amplitude 1.41.
    struct Case {
        const char* name;
        double divisor, amplitude, phase_deg, want;
    };
    const Case cases[] = {
        {"15: fs/4, 0 degrees", 4, 0.5, 0.0, -6.0},         {"16: fs/4, 45 degrees", 4, 0.5, 45.0, -6.0},
        {"17: fs/6, 60 degrees", 6, 0.5, 60.0, -6.0},       {"18: fs/8, 67.5 degrees", 8, 0.5, 67.5, -6.0},
        {"19: fs/4, 1.41, 45 degrees", 4, 1.41, 45.0, 3.0},
    };
    const double rate = 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = sine(rate / c.divisor, 20.0 * std::log10(c.amplitude), rate, 2.0, c.phase_deg);
        taper(x, rate, 0.01);
        const double tp = measure_true_peak(std::vector<SampleBuffer>{x, x}, rate);
        std::printf("[ value    ] 3341-%s: %.3f dBTP (expected %.1f)\n", c.name, tp, c.want);
        EXPECT_GE(tp, c.want - 0.4);
        EXPECT_LE(tp, c.want + 0.2);
    }
}

TEST(TruePeak, DegenerateSignals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    using Channels = std::vector<SampleBuffer>;
    struct Case {
        const char* name;
        Channels channels;
        double want;
    };
    std::vector<float> with_nan(1000, 0.0f);
    with_nan[500] = 0.5f;
    with_nan[510] = nan;
    std::vector<float> with_inf(1000, 0.1f);
    with_inf[3] = -inf;
    const Case cases[] = {
        {"no channel", {}, -kInf},
        {"empty channels", {{}, {}}, -kInf},
        {"digital silence", {std::vector<float>(5000, 0.0f)}, -kInf},
        // The interval after the last sample is not interpolated, so a lone sample is its own peak.
        {"a single sample", {{0.5f}}, 20.0 * std::log10(0.5)},
        {"a NaN sample is passed over", {with_nan}, 20.0 * std::log10(0.5)},
        {"an infinite sample reads +infinity, not silence", {with_inf}, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(measure_true_peak(c.channels, 48000), c.want);
    }
}

TEST(TruePeak, ScalesWithGainAndNeverReadsBelowTheSamples) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(20000);
    for (float& v : x) v = u(rng);
    std::vector<float> doubled(x);
    for (float& v : doubled) v *= 2.0f;  // exact in binary floating point
    for (double rate : {44100.0, 96000.0}) {
        SCOPED_TRACE(rate);
        const double tp = measure_true_peak(std::vector<SampleBuffer>{x}, rate);
        EXPECT_GE(tp, sample_peak_db({x}));
        EXPECT_NEAR(measure_true_peak(std::vector<SampleBuffer>{doubled}, rate) - tp, 20.0 * std::log10(2.0),
                    1e-9);
    }
}

// A long recording's channels are measured on threads of their own; the reading is the loudest
// channel's, exactly as one channel at a time would give it, whichever channel that is.
TEST(TruePeak, LongRecordingsReadAsEachChannelAlone) {
    constexpr std::size_t kFrames = std::size_t{1} << 21;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    for (const std::size_t loudest : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
        std::vector<SampleBuffer> channels(5, SampleBuffer(kFrames));
        for (SampleBuffer& ch : channels)
            for (float& x : ch) x = noise(rng);
        channels[loudest][kFrames / 2] = 0.9f;
        channels[loudest][kFrames / 2 + 1] = -0.9f;
        channels[1].clear();  // an empty channel adds nothing
        double alone = -std::numeric_limits<double>::infinity();
        for (const SampleBuffer& ch : channels) alone = std::max(alone, measure_true_peak({&ch, 1}, 44100.0));
        EXPECT_EQ(measure_true_peak(channels, 44100.0), alone) << loudest;
    }
}

// The meter leaves out the stretches whose samples are too small for any value between them to
// pass the peak already found. Where the peak between samples is the file's, or a stretch comes
// close to the bound, the reading is still exactly the plain interpolator's, whole or streamed.
TEST(TruePeak, StretchesLeftOutNeverHideThePeak) {
    constexpr std::size_t kFrames = 140000;  // past two of the meter's blocks
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(11);
    std::normal_distribution<float> quiet(0.0f, 0.02f);
    const auto noise = [&] {
        SampleBuffer x(kFrames);
        for (float& v : x) v = quiet(rng);
        return x;
    };
    // A burst at a quarter of the rate, 45 degrees off: samples at +-0.7071 a, the peak between
    // them close to a.
    const auto burst = [](SampleBuffer& x, std::size_t at, float a) {
        for (std::size_t i = 0; i < 64; ++i)
            x[at + i] = a * static_cast<float>(std::sin(std::numbers::pi / 2.0 * static_cast<double>(i) +
                                                        std::numbers::pi / 4.0));
    };
    // The 32 samples that give output `at` of phase p exactly the bound the meter uses: each tap's
    // sign times a.
    const auto worst = [](SampleBuffer& x, std::size_t at, int l, int p, float a) {
        const std::vector<double> h = prototype(l);
        for (int k = 0; k < 32; ++k) x[at - 16 + k] = h[p + (31 - k) * l] < 0 ? -a : a;
    };
    struct Case {
        const char* name;
        double rate;
        std::vector<SampleBuffer> channels;
    };
    std::vector<Case> cases;
    {
        SampleBuffer x = noise();
        x[10000] = 0.9f;
        burst(x, 100000, 1.0f);  // samples at 0.71: the peak between them passes the spike
        cases.push_back({"a loud sample, later a quieter stretch whose peak between samples is the file's", 44100,
                         {x}});
        cases.push_back({"the same at 2x", 96000, {x}});
    }
    {
        SampleBuffer x = noise();
        x[65000] = 0.9f;
        burst(x, 65536 + 4, 1.0f);  // the next block of the meter, at once
        cases.push_back({"the file's peak right after a louder-sample block", 48000, {x}});
    }
    {
        SampleBuffer x(kFrames, 0.0f);
        x[70000] = 0.5f;
        cases.push_back({"a single-sample spike in silence", 44100, {x}});
        x[70001] = -0.5f;
        cases.push_back({"a spike and its inverse", 44100, {x}});
    }
    cases.push_back({"digital silence", 44100, {SampleBuffer(kFrames, 0.0f), SampleBuffer(kFrames, 0.0f)}});
    for (const int p : {0, 1}) {
        // First a spike one step below the worst stretch's output, so that the stretch comes as
        // close to being left out as it can: the reading is that output.
        SampleBuffer x = noise();
        worst(x, 120000, 4, p, 0.4f);
        const std::vector<double> h = prototype(4);
        float top = 0.0f;
        for (int k = 0; k < 32; ++k) top = top + x[120000 - 16 + k] * static_cast<float>(h[p + (31 - k) * 4]);
        x[5000] = std::nextafter(std::fabs(top), 0.0f);
        cases.push_back({p == 0 ? "the worst stretch for the bound, phase 0" : "the worst stretch for the bound, phase 1",
                         44100, {x}});
    }
    {
        SampleBuffer x = noise();
        x[1000] = 0.8f;
        x[90000] = nan;  // in a quiet stretch after the loud sample
        burst(x, 90010, 1.0f);
        cases.push_back({"a NaN beside the quieter peak", 44100, {x}});
        SampleBuffer y = noise();
        y[1000] = 0.8f;
        y[100000] = inf;
        cases.push_back({"an infinite sample after a loud one", 44100, {y}});
    }
    {
        // 5.1: the loud sample in one channel, the peak between samples in another, silence in a
        // third.
        std::vector<SampleBuffer> ch;
        for (int c = 0; c < 6; ++c) ch.push_back(noise());
        ch[0][3000] = 0.9f;
        burst(ch[4], 110000, 0.97f);
        ch[3] = SampleBuffer(kFrames, 0.0f);
        cases.push_back({"5.1, the peak between samples in the fifth channel", 48000, ch});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double want = reference_true_peak(c.channels, c.rate);
        EXPECT_EQ(measure_true_peak(c.channels, c.rate), want);
        EXPECT_EQ(streamed_true_peak(c.channels, c.rate), want);
    }
}
