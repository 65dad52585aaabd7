/*
 * Tests how the analysis signal is prepared. The channels are averaged to mono over the first
 * channel's length. The mono signal is decimated by an integer factor chosen from the rate,
 * through a windowed low-pass filter. A waveform of peak and RMS points, at most 1200 of them, is
 * built from it. The last test checks that prepare_signal, whole or split into parts, gives
 * exactly mix_to_mono followed by decimate and build_waveform.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

#include "engine/analyzer.hpp"

using namespace kestrune;

namespace {

// Computes each sample in double and narrows it to float, so the same arguments always give the
// same bits; 1000 Hz at 44100 Hz gives about 44.1 samples per cycle.
std::vector<float> sine(double hz, double rate, std::size_t count, double amp) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] =
            static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return out;
}

// Sums the squares in double; an empty span gives 0/0, a NaN, so every caller passes samples.
double rms(std::span<const float> x) {
    double s = 0.0;
    for (float v : x) s += static_cast<double>(v) * v;
    return std::sqrt(s / static_cast<double>(x.size()));
}

}  // namespace

TEST(MonoMix, ChannelsAreAveragedOverTheFirstChannelsLength) {
    using Channels = std::vector<SampleBuffer>;
    struct Case {
        const char* why;
        Channels channels;
        std::vector<float> want;
    };
    // The divisor is the channel count even past a shorter channel's end: {1,1,1} with {1} gives
    // (1+1)/2 = 1, then (1+0)/2 = 0.5.
    const Case cases[] = {
        {"no channel", {}, {}},
        {"one channel is copied", {{0.5f, -0.25f}}, {0.5f, -0.25f}},
        {"opposite channels cancel", {{0.5f, -1.0f, 0.25f}, {-0.5f, 1.0f, -0.25f}}, {0.0f, 0.0f, 0.0f}},
        {"a shorter second channel adds nothing beyond its end",
         {{1.0f, 1.0f, 1.0f}, {1.0f}},
         {1.0f, 0.5f, 0.5f}},
        {"a longer second channel is cut", {{1.0f}, {1.0f, 1.0f, 1.0f}}, {1.0f}},
        {"an empty first channel gives an empty mix", {{}, {1.0f, 1.0f}}, {}},
        {"four channels", {{1.0f}, {1.0f}, {0.0f}, {0.0f}}, {0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(mix_to_mono(c.channels), c.want);
    }
}

TEST(Decimation, FactorAndAnalysisRate) {
    struct Case {
        double rate;
        std::uint64_t factor;
        double analysis_rate;
        std::size_t taps;
    };
    // The tap counts in this table fit 16·factor+1: factor 2 has 33 taps, 4 has 65 and 9 has 145.
    const Case cases[] = {
        {22050.0, 1, 22050.0, 0},
        {32000.0, 1, 32000.0, 0},
        {44100.0, 2, 22050.0, 33},
        {48000.0, 2, 24000.0, 33},
        {88200.0, 4, 22050.0, 65},
        {96000.0, 4, 24000.0, 65},
        {192000.0, 9, 192000.0 / 9.0, 145},
        {0.0, 0, 0.0, 0},  // a rate that is not positive keeps the signal
                           // as it is
        {-48000.0, 0, -48000.0, 0},
    };
    const std::vector<float> mono(1000, 0.25f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(decimation_factor(c.rate), c.factor);
        const Decimated d = decimate(mono, c.rate);
        EXPECT_EQ(d.rate_hz, c.analysis_rate);
        // Factors 0 and 1 both leave the samples as they are and report a factor of 1.
        if (c.factor < 2) {
            EXPECT_EQ(d.factor, 1u);
            EXPECT_EQ(d.samples, mono);
        } else {
            EXPECT_EQ(d.factor, c.factor);
            // Integer division drops the remainder: 1000 samples at factor 9 give 111.
            EXPECT_EQ(d.samples.size(), mono.size() / c.factor);
            EXPECT_EQ(decimation_taps(c.factor).size(), c.taps);
        }
    }
}

TEST(Decimation, ShortSignals) {
    struct Case {
        std::size_t samples;
        std::size_t want;
    };
    // At 44100 Hz the factor is 2, so 0, 1, 2 and 5 samples give 0, 0, 1 and 2 outputs, and the
    // rate is reported even when nothing is output.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{5, 2}}) {
        SCOPED_TRACE(c.samples);
        const Decimated d = decimate(std::vector<float>(c.samples, 1.0f), 44100.0);
        EXPECT_EQ(d.samples.size(), c.want);
        EXPECT_EQ(d.rate_hz, 22050.0);
    }
}

TEST(Decimation, PassesTheBandAndRejectsWhatWouldAlias) {
    for (double rate : {44100.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        // The count equals the rate, so each signal lasts one second.
        const std::size_t n = static_cast<std::size_t>(rate);  // 1 s
        const Decimated low = decimate(sine(1000.0, rate, n, 0.5), rate);
        // The tone sits at 0.8 of the input Nyquist. At 44100 Hz that is 17640 Hz, above the 11025
        // Hz Nyquist of the 22050 Hz output, so it must fall by more than 40 dB.
        const Decimated high = decimate(sine(0.8 * rate / 2.0, rate, n, 0.5), rate);
        const std::size_t edge = 64;  // skip the zero-padded ends
        const std::span<const float> low_mid(low.samples.data() + edge, low.samples.size() - 2 * edge);
        const std::span<const float> high_mid(high.samples.data() + edge, high.samples.size() - 2 * edge);
        // A sine of amplitude 0.5 has an RMS of about 0.354, and the band must keep it to within
        // 0.01.
        EXPECT_NEAR(rms(low_mid), 0.5 / std::sqrt(2.0), 0.01);
        EXPECT_LT(20.0 * std::log10(rms(high_mid) / (0.5 / std::sqrt(2.0))), -40.0);
    }
}

TEST(Decimation, EachOutputIsTheFilterSumInTapOrder) {
    // Noise long enough for several blocks of outputs, against the sum written out directly.
    struct Case {
        double rate;
        std::size_t samples;
    };
    // The last row is a file claiming 2 GHz: a factor of 100,000 and two output samples.
    for (const Case c : {Case{44100.0, 40000}, Case{192000.0, 40000}, Case{2e9, 250000}}) {
        SCOPED_TRACE(c.rate);
        std::vector<float> mono(c.samples);
        // Xorshift32 from a nonzero seed never reaches zero, and the next step maps each word onto
        // [-1, 1].
        std::uint32_t x = 0x12345678;
        for (float& v : mono) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<float>(x) / 4294967295.0f * 2.0f - 1.0f;
        }
        const Decimated d = decimate(mono, c.rate);
        const std::uint64_t z = d.factor;
        const std::vector<float> taps = decimation_taps(z);
        // With n taps past the first, output k is centred on input z·k and reaches n/2 either
        // side. At factor 2 (n = 32), output 0 reads inputs -16 to 16, and the negative ones count
        // as zero.
        const std::int64_t n = static_cast<std::int64_t>(taps.size()) - 1;
        ASSERT_EQ(d.samples.size(), mono.size() / z);
        for (std::size_t k = 0; k < d.samples.size(); ++k) {
            float sum = 0.0f;
            for (std::int64_t j = 0; j <= n; ++j) {
                const std::int64_t at = static_cast<std::int64_t>(z * k) + j - n / 2;
                const float v = at >= 0 && at < static_cast<std::int64_t>(mono.size())
                                    ? mono[static_cast<std::size_t>(at)]
                                    : 0.0f;
                sum += taps[static_cast<std::size_t>(j)] * v;
            }
            // The comparison is exact, so decimate must add its float products in this tap order;
            // another order changes the bits.
            ASSERT_EQ(d.samples[k], sum) << k;
        }
    }
    // The window is symmetric, the centre tap is 2 fc, and the gain at DC is close to 1 without rescaling.
    const std::vector<float> taps = decimation_taps(2);
    EXPECT_EQ(taps[0], taps[32]);
    // With a centre tap of 0.45, fc is 0.225 of the input rate. At 44100 Hz that is about 9922 Hz,
    // under the output's 11025 Hz Nyquist.
    EXPECT_FLOAT_EQ(taps[16], 0.45f);
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 0.01);
}

TEST(Waveform, BinsAndScale) {
    struct Case {
        const char* why;
        std::size_t samples;
        std::size_t points;
    };
    // Signals of up to 1200 samples get one point per sample; longer ones are spread over 1200
    // bins.
    const Case cases[] = {
        {"empty", 0, 0},
        {"one point per sample", 1000, 1000},
        {"1201 samples: one bin holds two", 1201, 1200},
        {"long signal", 480000, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> x(c.samples);
        for (std::size_t i = 0; i < c.samples; ++i)
            x[i] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
        const Waveform w = build_waveform(x);
        ASSERT_EQ(w.peaks.size(), c.points);
        ASSERT_EQ(w.rms.size(), c.points);
        if (c.points == 0) continue;
        // The peaks are scaled so that the largest is exactly 1.
        EXPECT_EQ(*std::max_element(w.peaks.begin(), w.peaks.end()), 1.0f);
        for (std::size_t i = 0; i < c.points; ++i) {
            // RMS may exceed the peak only by rounding, hence the relative and absolute slack.
            ASSERT_LE(w.rms[i], w.peaks[i] * 1.0001f + 1e-7f) << i;
            ASSERT_GE(w.rms[i], 0.0f);
        }
    }
}

TEST(Waveform, OneBinOfTwoSamples) {
    std::vector<float> x(1201, 0.0f);
    // Bins are [floor(i L / 1200), floor((i + 1) L / 1200)): only bin 1199 holds two samples.
    x[1199] = 0.5f;
    x[1200] = -1.0f;
    const Waveform w = build_waveform(x);
    EXPECT_EQ(w.peaks[1199], 1.0f);
    // The largest peak is already 1, so the scale is 1 and the RMS is that of the raw samples,
    // about 0.79.
    EXPECT_FLOAT_EQ(w.rms[1199], std::sqrt((0.25f + 1.0f) / 2.0f));
    EXPECT_EQ(w.peaks[1198], 0.0f);
}

TEST(Waveform, SilenceNaNAndInfinity) {
    const Waveform silent = build_waveform(std::vector<float>(500, 0.0f));
    for (float v : silent.peaks) EXPECT_EQ(v, 0.0f);

    // A NaN sample is passed over by the peak; its bin's RMS is NaN and so shows as 1.
    std::vector<float> nan_one(10, 0.5f);
    nan_one[3] = std::numeric_limits<float>::quiet_NaN();
    const Waveform wn = build_waveform(nan_one);
    EXPECT_EQ(wn.peaks[3], 0.0f);
    EXPECT_EQ(wn.rms[3], 1.0f);
    EXPECT_EQ(wn.peaks[0], 1.0f);

    // An infinite sample is full scale; no value of the waveform is NaN.
    std::vector<float> inf_one(10, 0.5f);
    inf_one[7] = std::numeric_limits<float>::infinity();
    const Waveform wi = build_waveform(inf_one);
    EXPECT_EQ(wi.peaks[7], 1.0f);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_FALSE(std::isnan(wi.peaks[i]));
        EXPECT_FALSE(std::isnan(wi.rms[i]));
    }
}

TEST(PreparedSignal, EqualsMixThenDecimateAndWaveform) {
    struct Case {
        const char* why;
        std::vector<std::size_t> lengths;
        double rate;
    };
    const Case cases[] = {
        {"stereo 44.1 kHz over several output blocks", {20000, 20000}, 44100.0},
        {"stereo 192 kHz", {50000, 50000}, 192000.0},
        {"three channels of different lengths", {9001, 4000, 12000}, 96000.0},
        {"mono 48 kHz", {7777}, 48000.0},
        {"no decimation", {3000, 3000}, 32000.0},
        {"fewer samples than the factor", {3, 3}, 96000.0},
        {"1201 samples", {1201, 1201}, 88200.0},
        {"no channel", {}, 44100.0},
        {"empty channels", {0, 0}, 44100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<SampleBuffer> channels;
        for (std::size_t ch = 0; ch < c.lengths.size(); ++ch) {
            // Channel ch gets a tone of 300 + 700·ch Hz at 0.3. A 0.5 click every 97 samples makes
            // the peaks differ from bin to bin.
            channels.push_back(sine(300.0 + 700.0 * static_cast<double>(ch), c.rate, c.lengths[ch], 0.3));
            for (std::size_t i = 0; i < c.lengths[ch]; i += 97) channels.back()[i] += 0.5f;  // clicks
        }
        const std::vector<float> mono = mix_to_mono(channels);
        const Decimated want = decimate(mono, c.rate);
        // Split into ranges on threads, as a long recording is, the result is the same.
        for (const unsigned parts : {1u, 2u, 3u, 7u}) {
            SCOPED_TRACE(parts);
            const PreparedSignal got =
                parts == 1 ? prepare_signal(channels, c.rate) : prepare_signal(channels, c.rate, parts);
            EXPECT_EQ(got.decimated.samples, want.samples);
            EXPECT_EQ(got.decimated.factor, want.factor);
            EXPECT_EQ(got.decimated.rate_hz, want.rate_hz);
            // The waveform is compared with one built from the full-rate mono signal, not the
            // decimated one.
            EXPECT_EQ(got.waveform, build_waveform(mono));
        }
    }
}
