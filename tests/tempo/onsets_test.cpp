// Onset envelopes, periodicity spectra, comb scores and BPM candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "engine/dsp.hpp"
#include "engine/tempo.hpp"
#include "tempo_signals.hpp"

using namespace kestrune;

namespace {

// A spectrum with one parabolic bump of half-width `width` bins whose top lies exactly on a bin
// at `peak_bpm`, so that the comb score peaks there; `width` sets how fast the score falls off.
PeriodicitySpectrum bump_spectrum(double peak_bpm, double width) {
    // The bump is centred on bin 1000, and the bin width is chosen so that bin 1000 is the beat
    // rate of `peak_bpm`. For 120 BPM that is 2 Hz / 1000 = 0.002 Hz per bin. The double harmonic
    // then lands on bin 2000, still inside the 2048 bins, and the half on bin 500.
    const std::size_t top = 1000;
    PeriodicitySpectrum s;
    s.bin_width = peak_bpm / 60.0 / static_cast<double>(top);
    s.magnitudes.assign(2048, 0.0f);
    for (std::size_t i = 0; i < s.magnitudes.size(); ++i) {
        // `d` is the distance from the top in half-widths. A bin more than `width` away gets 1 −
        // d² < 0, which is clipped to 0. With width 50, bin 1025 has d = 0.5 and reads 0.75.
        const double d = (static_cast<double>(i) - static_cast<double>(top)) / width;
        s.magnitudes[i] = static_cast<float>(std::max(0.0, 1.0 - d * d));
    }
    return s;
}

// One curve wrapped as envelopes, so periodicity spectra can be fed directly without turning audio
// into onsets first.
OnsetEnvelopes one_band(std::vector<float> curve, double frame_rate) {
    OnsetEnvelopes e;
    e.bands.push_back(std::move(curve));
    e.frame_rate = frame_rate;
    return e;
}

}  // namespace

// Each band's last two numbers are its first bin and the bin one past its last, the same pair that
// `lo` and `hi` bound in the plain loop further down. As the rate rises the same frequency falls
// on a lower bin: 22050 gives 6..18 where 24000 gives 6..17.
TEST(OnsetBands, BinsFollowTheRate) {
    struct Case {
        double rate;
        std::vector<OnsetBand> want;
    };
    const Case cases[] = {
        {22050, {{0, 1, 6}, {1, 6, 18}, {2, 18, 46}, {3, 46, 139}, {4, 139, 417}}},
        {24000, {{0, 1, 6}, {1, 6, 17}, {2, 17, 42}, {3, 42, 128}, {4, 128, 384}}},
        {8000,
         {{0, 3, 19}, {1, 19, 51}, {2, 51, 128}, {3, 128, 384}, {4, 384, 512}}},     // lowest starts at bin 3
        {16000, {{0, 1, 9}, {1, 9, 25}, {2, 25, 64}, {3, 64, 192}, {4, 192, 512}}},  // highest cut at bin 512
        {2000, {{0, 15, 76}, {1, 76, 204}, {2, 204, 512}}},  // bands above the Nyquist frequency have no bins
        {0, {}},                                             // a rate that is not positive gives no band
        {std::nan(""), {}},
    };
    // The trace names the failing rate, since one assertion covers every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(onset_band_bins(c.rate), c.want);
    }
}

TEST(OnsetEnvelopes, SignalsWithoutOnsetsLeaveNoBand) {
    const double rate = 22050;
    // A real groove with onsets, so that only the length, the silence or the rate can be what
    // empties the result.
    const auto groove = test::render_groove(rate, 3.0, {{120, 1e9}});
    struct Case {
        const char* name;
        std::vector<float> signal;
        double rate;
    };
    // 1024 samples make exactly one frame, (1024 − 1024) / 256 + 1 = 1. Its flux is 0 because the
    // first frame has no predecessor. 1023 samples make no frame at all.
    const Case cases[] = {
        {"one frame: every curve is a single 0", std::vector<float>(groove.begin(), groove.begin() + 1024),
         rate},
        {"shorter than a frame", std::vector<float>(groove.begin(), groove.begin() + 1023), rate},
        {"digital silence", std::vector<float>(5 * 22050, 0.0f), rate},
        {"rate without bands", groove, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(onset_envelopes(c.signal, c.rate).bands.empty());
    }
}

TEST(OnsetEnvelopes, CurvesAreScaledToUnitDeviationAndPeakOnTheBeats) {
    const double rate = 22050;
    // The first beat falls at 0.25 s, which is sample 5512.5 at this rate; the trace below depends
    // on it.
    const auto groove = test::render_groove(rate, 6.0, {{120, 1e9}}, {.first_beat_s = 0.25, .hats = false});
    const auto env = onset_envelopes(groove, rate);
    // The hop is 256 samples, so frames come at 22050 / 256 ≈ 86.13 per second.
    EXPECT_DOUBLE_EQ(env.frame_rate, rate / 256);
    ASSERT_FALSE(env.bands.empty());
    // The number of 1024-sample windows at a 256-sample hop. For 6 s (132300 samples): (132300 −
    // 1024) / 256 = 512, plus 1 gives 513 frames.
    const std::size_t n = (groove.size() - 1024) / 256 + 1;
    for (const auto& band : env.bands) {
        ASSERT_EQ(band.size(), n);
        double sum = 0, squares = 0;
        for (float v : band) {
            ASSERT_GE(v, 0.0f);
            sum += v;
        }
        const double mu = sum / static_cast<double>(n);
        for (float v : band) squares += (v - mu) * (v - mu);
        // This divides by n, not n − 1: the curves are scaled to unit population deviation. A
        // sample deviation would miss 1.0 by about 0.1 % at 513 frames.
        EXPECT_NEAR(std::sqrt(squares / static_cast<double>(n)), 1.0, 1e-5);  // population deviation
    }
    // The kick band's strongest frame lies where the window first takes in a kick: kicks fall on
    // samples 5512.5 + 11025 k, which frames 18 + 43.07 k reach.
    const auto& kick = env.bands[0];
    const auto top = static_cast<double>(std::max_element(kick.begin(), kick.end()) - kick.begin());
    // 120 BPM is 2 beats per second, so one beat spans 86.13 / 2 ≈ 43.07 frames. Frame 18 covers
    // samples 4608..5631 and is the first to reach sample 5512.5, so the offset from it must be a
    // whole number of beats.
    const double beats = (top - 18.0) / (rate / 256 / 2);
    EXPECT_NEAR(beats, std::round(beats), 0.05);
}

// The reference transforms every frame, log-compresses magnitudes, averages positive rises over
// each band's bins (the first frame keeps 0) and levels each curve. Equality is exact, so any
// reordering of float steps in the real code shows.
TEST(OnsetEnvelopes, EqualTheStepsWrittenOutPlainly) {
    // Every frame transformed whole, its log-compressed magnitudes kept, the flux summed per band
    // and levelled: the envelopes must be these values to the bit, silent stretches included.
    const auto plain = [](const std::vector<float>& signal, double rate) {
        const std::vector<OnsetBand> bins = onset_band_bins(rate);
        const std::size_t n = (signal.size() - 1024) / 256 + 1;
        SpectrumAnalyzer analyser(1024, true);
        std::vector<float> power(512), now(512), before(512);
        std::vector<std::vector<float>> flux(bins.size(), std::vector<float>(n, 0.0f));
        for (std::size_t i = 0; i < n; ++i) {
            analyser.power_spectrum(std::span<const float>(signal).subspan(i * 256, 1024), power);
            // sqrt turns power into magnitude; log(1 + 1000·m) compresses it, so quiet bins still
            // register rises.
            for (std::size_t k = 0; k < 512; ++k) now[k] = std::log(1.0f + 1000.0f * std::sqrt(power[k]));
            // For i == 0 there is no previous frame, so the band loop is skipped and the first
            // flux stays at its initial 0.
            for (std::size_t b = 0; i > 0 && b < bins.size(); ++b) {
                float sum = 0.0f;
                for (std::size_t k = bins[b].lo; k < bins[b].hi; ++k) {
                    const float d = now[k] - before[k];
                    // Only finite rises count. A NaN fails `d > 0` and an infinite rise fails the
                    // second test, so neither reaches the sum.
                    if (d > 0.0f && d < std::numeric_limits<float>::infinity()) sum += d;
                }
                // Dividing by the band's bin count keeps a wide band from outweighing a narrow one
                // just by having more bins.
                flux[b][i] = sum / static_cast<float>(bins[b].hi - bins[b].lo);
            }
            // The current magnitudes become `before` for the next frame; the old `before` buffer
            // is fully overwritten on the next pass.
            std::swap(now, before);
        }
        std::vector<std::vector<float>> bands;
        // A quarter second of frames, at least 1: 22050 / 256 · 0.25 = 21.5 gives 21, and 24000
        // gives 23.
        const auto half_width = static_cast<std::size_t>(std::max(1.0, std::floor(rate / 256 * 0.25)));
        for (auto& curve : flux) {
            // A curve that `level_onset_curve` rejects is dropped, which is how a band without
            // onsets ends up missing from the result.
            if (level_onset_curve(curve, half_width)) bands.push_back(curve);
        }
        return bands;
    };
    struct Case {
        const char* why;
        double rate;
        std::vector<std::pair<double, double>> silent;  // stretches of digital silence, s
    };
    const Case cases[] = {
        {"a groove", 22050, {}},
        {"silent at both ends and in the middle, longer than a frame", 22050, {{0.0, 0.5}, {2.0, 2.3}, {5.6, 6.0}}},
        {"a silence shorter than a frame", 24000, {{3.0, 3.03}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> signal = test::render_groove(c.rate, 6.0, {{126, 1e9}});
        for (const auto& [from, to] : c.silent) {
            // Silence is written as alternating +0 and −0, so negative zero must also be treated
            // as digital silence.
            for (auto i = static_cast<std::size_t>(from * c.rate); i < std::min(signal.size(), static_cast<std::size_t>(to * c.rate)); ++i)
                signal[i] = i % 2 ? -0.0f : 0.0f;
        }
        const auto want = plain(signal, c.rate);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(onset_envelopes(signal, c.rate).bands, want);
        OnsetEnvelopeBuilder builder(c.rate);
        // 3000-sample chunks are a multiple of neither the hop nor the frame, so frames straddle
        // chunk edges. The streamed result must still equal the whole-signal one bit for bit.
        for (std::size_t at = 0; at < signal.size(); at += 3000)
            builder.append(std::span<const float>(signal).subspan(at, std::min<std::size_t>(3000, signal.size() - at)));
        EXPECT_EQ(builder.finish(2).bands, want);
    }
}

// The reference subtracts a centred moving mean over up to 2·half_width + 1 frames, cut short at
// the ends, clips below 0, then scales to unit population deviation.
TEST(OnsetEnvelopes, LevellingEqualsThePrefixSumsWrittenOutPlainly) {
    const auto plain = [](std::vector<float> curve, std::size_t half_width) {
        const std::size_t n = curve.size();
        std::vector<double> prefix(n + 1, 0.0);
        // Prefix sums in double make each window's mean the difference of two entries, whatever
        // the window length.
        for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + static_cast<double>(curve[k]);
        std::vector<float> out(n);
        for (std::size_t k = 0; k < n; ++k) {
            // Windows are cut at both ends. With half width 21, frame 0 averages frames 0..21 (22
            // frames) and frame 21 averages 0..42 (43 frames).
            const std::size_t a = k > half_width ? k - half_width : 0;
            const std::size_t b = std::min(n, k + half_width + 1);
            const float mean = static_cast<float>((prefix[b] - prefix[a]) / static_cast<double>(b - a));
            out[k] = std::max(curve[k] - mean, 0.0f);
        }
        double sum = 0.0, squares = 0.0;
        for (float v : out) sum += static_cast<double>(v);
        const double mu = sum / static_cast<double>(n);
        for (float v : out) squares += (static_cast<double>(v) - mu) * (static_cast<double>(v) - mu);
        const float scale = 1.0f / static_cast<float>(std::sqrt(squares / static_cast<double>(n)));
        for (float& v : out) v *= scale;
        return out;
    };
    std::uint32_t noise = 777;
    // A fixed linear congruential generator gives the same flux on every run.
    const auto flux = [&](std::size_t n) {
        std::vector<float> x(n);
        for (float& v : x) {
            noise = noise * 1664525u + 1013904223u;
            // The top 24 bits of the state, divided by 2^24, give [0, 1); times 3 gives [0, 3).
            v = static_cast<float>(noise >> 8) / 16777216.0f * 3.0f;
        }
        return x;
    };
    struct Case {
        const char* why;
        std::size_t frames;
        std::size_t half_width;
    };
    // Lengths around one full window of 2·21 + 1 = 43 frames: shorter ones never see a complete
    // window, and 44 is the first with a window fully inside both ends.
    const Case cases[] = {
        {"shorter than half a window", 5, 21},
        {"shorter than a window", 30, 21},
        {"one window", 43, 21},
        {"one window and one frame", 44, 21},
        {"many windows", 5000, 21},
        {"the narrowest window", 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> curve = flux(c.frames);
        const std::vector<float> want = plain(curve, c.half_width);
        // A random curve is not flat, so levelling must accept it before its values are compared.
        ASSERT_TRUE(level_onset_curve(curve, c.half_width));
        EXPECT_EQ(curve, want);
    }
}

// Per these cases, the size is the larger of `min_size` and 4 × (end − start) rounded up to a
// power of two. A reversed range counts as length 0, and the size is held at the cap. For example,
// 4 × 10000 = 40000 rounds up to 65536.
TEST(PeriodicitySpectrum, TransformSizeFollowsTheRangeAndTheCap) {
    struct Case {
        const char* name;
        std::size_t start, end, min_size, want_size;
    };
    const Case cases[] = {
        {"empty range: the minimum size", 100, 100, 32'768, 32'768},
        {"reversed range counts as empty", 200, 100, 131'072, 131'072},
        {"short range: the minimum size", 0, 5'000, 32'768, 32'768},
        {"4 m above the minimum", 0, 10'000, 32'768, 65'536},
        {"4 m exactly a power of two", 0, 8'192, 1'024, 32'768},
        {"beyond the cap", 0, 1'100'000, 1'048'576, 4'194'304},
    };
    // One all-zero curve long enough for every range, so every magnitude must be 0 and only the
    // size and bin width are under test.
    const auto env = one_band(std::vector<float>(1'100'000, 0.0f), 86.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = periodicity_spectrum(env, c.start, c.end, c.min_size);
        EXPECT_EQ(s.magnitudes.size(), c.want_size / 2);
        EXPECT_DOUBLE_EQ(s.bin_width, 86.0 / static_cast<double>(c.want_size));
        for (float v : s.magnitudes) ASSERT_EQ(v, 0.0f);
    }
}

TEST(PeriodicitySpectrum, OnlyTheFirstFramesOfAnOverlongRangeCount) {
    // Frames beyond the capped transform size must not reach the spectrum, however loud.
    const std::size_t cap = kMaxPeriodicitySize;
    std::vector<float> curve(cap + 4'000, 0.0f);
    // Pulses every 43 frames fill the first `cap` frames. Only the frames past the cap differ
    // between the two curves: every seventh one is 1000 in the loud tail.
    for (std::size_t k = 0; k < cap; k += 43) curve[k] = 1.0f;
    std::vector<float> loud_tail = curve;
    for (std::size_t k = cap; k < loud_tail.size(); k += 7) loud_tail[k] = 1000.0f;
    // One workspace serves both calls, so leftover state from the first call would also show as a
    // difference.
    PeriodicityWorkspace workspace;
    PeriodicitySpectrum a, b;
    periodicity_spectrum(one_band(curve, 86.0), 0, curve.size(), 1'048'576, workspace, a);
    periodicity_spectrum(one_band(loud_tail, 86.0), 0, loud_tail.size(), 1'048'576, workspace, b);
    ASSERT_EQ(a.magnitudes.size(), cap / 2);
    EXPECT_EQ(a.magnitudes, b.magnitudes);
}

TEST(PeriodicitySpectrum, SumsTheBandsAndIgnoresTheirLevel) {
    // The stretch is made mean-free, so an offset adds nothing; a second band adds its magnitudes.
    std::vector<float> pulses(4'000, 0.0f);
    for (std::size_t k = 0; k < pulses.size(); k += 40) pulses[k] = 1.0f;
    std::vector<float> lifted = pulses;
    for (float& v : lifted) v += 3.0f;
    // The range 500..3500 is 3000 frames. 4 × 3000 = 12000 is below 32768, so the minimum sets the
    // size.
    const auto base = periodicity_spectrum(one_band(pulses, 86.0), 500, 3'500, 32'768);
    const auto offset = periodicity_spectrum(one_band(lifted, 86.0), 500, 3'500, 32'768);
    OnsetEnvelopes two = one_band(pulses, 86.0);
    two.bands.push_back(pulses);
    const auto doubled = periodicity_spectrum(two, 500, 3'500, 32'768);
    // Pulses every 40 frames repeat at 86 / 40 Hz. With bins of 86 / 32768 Hz that is bin 32768 /
    // 40 = 819.2, truncated to 819.
    const std::size_t fundamental = 32'768 / 40;  // bin of 86 / 40 Hz
    // Bin 409 sits at half the pulse rate, where a pulse train has little energy, so the
    // fundamental must stand out by more than 20 times.
    EXPECT_GT(base.magnitudes[fundamental], 20.0f * base.magnitudes[fundamental / 2]);
    EXPECT_NEAR(offset.magnitudes[fundamental], base.magnitudes[fundamental],
                1e-3 * base.magnitudes[fundamental]);
    // A constant offset of 3 survives only as a DC term, which must be near 0 once the stretch is
    // made mean-free.
    EXPECT_NEAR(offset.magnitudes[0], 0.0f, 1e-2f);
    // Two identical bands give exactly twice the magnitude, so the bands are summed, not averaged
    // or normalised.
    EXPECT_FLOAT_EQ(doubled.magnitudes[fundamental], 2.0f * base.magnitudes[fundamental]);
}

TEST(PeriodicitySpectrum, ALimitedSpectrumScoresTheSameUpToItsFastestTempo) {
    // Every comb score up to the fastest tempo (the search's grid, refinement and snapping reach
    // this far) is the same bits as on the whole spectrum; above four times that beat rate the
    // limited spectrum is empty. Pulse trains at a few tempos, in three bands, with noise.
    struct Case {
        const char* name;
        std::size_t frames, start, end, min_size;
        double fastest_bpm;
    };
    const Case cases[] = {
        {"an 8-second window", 3'000, 700, 1'389, 32'768, 201.0},
        {"a 30-second window", 6'000, 1'000, 3'583, 131'072, 201.0},
        {"a slow search", 6'000, 0, 6'000, 1'048'576, 91.0},
        {"a limit above the whole spectrum", 3'000, 0, 3'000, 1'024, 9'000.0},
    };
    OnsetEnvelopes env;
    env.frame_rate = 86.1328125;
    std::uint32_t noise = 7;
    // Pulse periods of 41.7, 37.3 and 20.85 frames are about 124, 139 and 248 BPM at this frame
    // rate. Each pulse is 3 on one frame per period, over noise in [0, 1) from 23 bits of the
    // generator.
    for (const double period : {41.7, 37.3, 20.85}) {
        std::vector<float> curve(6'000);
        for (std::size_t k = 0; k < curve.size(); ++k) {
            noise = noise * 1664525u + 1013904223u;
            const double phase = std::fmod(static_cast<double>(k), period);
            curve[k] = static_cast<float>((phase < 1.0 ? 3.0 : 0.0) + static_cast<double>(noise >> 9) / 8388608.0);
        }
        env.bands.push_back(std::move(curve));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnsetEnvelopes part = env;
        for (auto& band : part.bands) band.resize(c.frames);
        PeriodicityWorkspace workspace;
        PeriodicitySpectrum whole, limited;
        periodicity_spectrum(part, c.start, c.end, c.min_size, workspace, whole);
        periodicity_spectrum(part, c.start, c.end, c.min_size, c.fastest_bpm, workspace, limited);
        ASSERT_EQ(limited.magnitudes.size(), whole.magnitudes.size());
        EXPECT_EQ(limited.bin_width, whole.bin_width);
        // Scores are compared in steps of 0.005 BPM, as exact doubles, from 20 BPM up to the
        // limit.
        for (double bpm = 20.0; bpm <= c.fastest_bpm; bpm += 0.005) {
            ASSERT_EQ(comb_score(limited, bpm), comb_score(whole, bpm)) << bpm << " BPM";
        }
        const std::size_t above =
            static_cast<std::size_t>(4.0 * c.fastest_bpm / 60.0 / whole.bin_width) + 4;
        for (std::size_t k = above; k < limited.magnitudes.size(); ++k) ASSERT_EQ(limited.magnitudes[k], 0.0f) << k;
        // At 9000 BPM, 600 Hz lies far past the highest frequency a spectrum at 86 frames per
        // second holds, so nothing is cut and the two spectra must be equal.
        if (above >= whole.magnitudes.size()) {
            EXPECT_EQ(limited.magnitudes, whole.magnitudes);
        }
    }
}

TEST(PeriodicitySpectrum, OneSpectrumReusedEqualsAFreshOneEachTime) {
    // A thread's spectrum and workspace go from window to window, sizes and limits changing: what
    // one spectrum left behind (a larger one, more bins scored, bands that were not silent) must
    // not show in the next. Each step is compared with a spectrum made fresh for it.
    struct Step {
        const char* name;
        std::size_t start, end, min_size;
        double fastest_bpm;
        bool silent;
    };
    // An infinite fastest tempo means no bins are cut.
    const double all = std::numeric_limits<double>::infinity();
    const Step steps[] = {
        {"a long range, every bin", 0, 6'000, 1'024, all, false},
        {"a smaller transform, a few bins", 700, 1'389, 32'768, 201.0, false},
        {"the same size, fewer bins", 1'000, 1'689, 32'768, 91.0, false},
        {"the same size, more bins", 1'200, 1'889, 32'768, 201.0, false},
        {"the same size, silent", 1'200, 1'889, 32'768, 201.0, true},
        {"the same size after silence", 1'300, 1'989, 32'768, 150.0, false},
        {"a larger transform", 0, 6'000, 131'072, 201.0, false},
        {"an empty range", 500, 500, 16'384, 201.0, false},
        {"a smaller transform, every bin", 200, 2'200, 1'024, all, false},
    };
    OnsetEnvelopes env;
    env.frame_rate = 86.1328125;
    std::uint32_t noise = 11;
    for (const double period : {41.7, 27.9}) {
        std::vector<float> curve(6'000);
        for (std::size_t k = 0; k < curve.size(); ++k) {
            noise = noise * 1664525u + 1013904223u;
            const double phase = std::fmod(static_cast<double>(k), period);
            curve[k] =
                static_cast<float>((phase < 1.0 ? 3.0 : 0.0) + static_cast<double>(noise >> 9) / 8388608.0);
        }
        env.bands.push_back(std::move(curve));
    }
    OnsetEnvelopes quiet = env;
    // Same sizes as `env` but all zero, for the silent step.
    for (auto& band : quiet.bands) std::fill(band.begin(), band.end(), 0.0f);
    PeriodicityWorkspace workspace;
    PeriodicitySpectrum reused;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const OnsetEnvelopes& e = step.silent ? quiet : env;
        PeriodicityWorkspace fresh_workspace;
        PeriodicitySpectrum fresh;
        periodicity_spectrum(e, step.start, step.end, step.min_size, step.fastest_bpm, fresh_workspace,
                             fresh);
        periodicity_spectrum(e, step.start, step.end, step.min_size, step.fastest_bpm, workspace, reused);
        ASSERT_EQ(reused.magnitudes.size(), fresh.magnitudes.size());
        EXPECT_EQ(reused.bin_width, fresh.bin_width);
        for (std::size_t k = 0; k < fresh.magnitudes.size(); ++k) {
            // Comparing bit patterns tells +0 from −0 and NaN from NaN, which float equality would
            // treat as equal or as always unequal.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(reused.magnitudes[k]),
                      std::bit_cast<std::uint32_t>(fresh.magnitudes[k]))
                << "bin " << k;
        }
    }
}

// The reference reads m(f/w) + 0.5 m(2f/w) + 0.25 m(4f/w) + 0.5 m(f/(2w)), interpolated linearly.
// A negative position, or one at or past the last bin, reads 0. The widths and tempos include
// subnormals and values whose quotients overflow to infinity.
TEST(CombScore, ReadsTheSameBitsAsFourDivisionsAtEveryScale) {
    // The score divides once and scales the quotient; that must equal dividing each harmonic's
    // frequency on its own, also at extreme bin widths and tempos where the scaling is not exact.
    PeriodicitySpectrum s;
    // Magnitudes stay within [0.5, 2.5], never 0, so a wrong read always changes the score.
    for (int i = 0; i < 4'096; ++i) s.magnitudes.push_back(static_cast<float>(std::sin(i * 0.37) + 1.5));
    const auto reference = [&](double bpm) {
        const auto at = [&](double x) -> double {
            if (x < 0.0) return 0.0;
            const double whole = std::floor(x);
            // Positions are clamped before conversion to size_t, so an infinite or enormous
            // quotient becomes 4095 and reads 0 instead of overflowing the conversion.
            const std::size_t i = whole > 0.0 ? static_cast<std::size_t>(std::min(whole, 4'095.0)) : 0;
            // The last bin, 4095, has no right neighbour to interpolate with, so it reads 0, as
            // does anything beyond it.
            if (i >= 4'095) return 0.0;
            const float t = static_cast<float>(x - static_cast<double>(i));
            return static_cast<double>((1.0f - t) * s.magnitudes[i] + t * s.magnitudes[i + 1]);
        };
        const double f = bpm / 60.0, w = s.bin_width;
        double score = at(f / w);
        score += 0.5 * at(2.0 * f / w);
        score += 0.25 * at(4.0 * f / w);
        score += 0.5 * at(0.5 * f / w);
        return score;
    };
    for (const double width : {0.0026283, 0.0006571, 0.25, 1e-300, 5e-324, 1e300}) {
        s.bin_width = width;
        for (const double bpm : {60.0, 97.123456789, 131.005, 199.995, 1e-310, 1e-300, 1e300, 1.7e308}) {
            SCOPED_TRACE(testing::Message() << width << " Hz per bin, " << bpm << " BPM");
            EXPECT_EQ(comb_score(s, bpm), reference(bpm));
        }
    }
}

TEST(CombScore, WeighsTheHarmonicsAndInterpolates) {
    // On a ramp m[i] = i every position reads as itself, so each row is the weighted sum of the
    // four positions bpm / 15, 2 bpm / 15, 4 bpm / 15 and bpm / 30 (0 from bin 7 on).
    PeriodicitySpectrum ramp;
    // 1 BPM is 1/60 Hz, so bin = BPM / 60 / 0.25 = BPM / 15. At 45 BPM the four reads are bins 3,
    // 6, 12 (off the end, 0) and 1.5.
    ramp.bin_width = 0.25;  // Hz: bin x is 15 x BPM
    for (int i = 0; i < 8; ++i) ramp.magnitudes.push_back(static_cast<float>(i));
    struct Case {
        double bpm, want;
    };
    // The 52.5 BPM case puts its double on bin 7 exactly, the last bin, which reads 0. The −30
    // case has only negative positions, so every term is 0.
    const Case cases[] = {
        {30.0, 2.0 + 0.5 * 4.0 + 0.25 * 0.0 + 0.5 * 1.0},  // quadruple at bin 8: beyond the spectrum
        {45.0, 3.0 + 0.5 * 6.0 + 0.0 + 0.5 * 1.5},
        {52.5, 3.5 + 0.0 + 0.0 + 0.5 * 1.75},  // double exactly on the last bin: nothing to its right
        {97.5, 6.5 + 0.0 + 0.0 + 0.5 * 3.25},  // between the last two bins: interpolated
        {-30.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpm);
        EXPECT_NEAR(comb_score(ramp, c.bpm), c.want, 1e-6);
    }
}

TEST(TempoPrior, FallsOffOutsideTheCommonRange) {
    struct Case {
        double bpm, want, tolerance;
    };
    // The prior is 1 across 78..152 BPM and falls off on both sides, faster above 160: 0.13 at 180
    // and 0.0043 at 200.
    const Case cases[] = {
        {78, 1.0, 0.0},    {100, 1.0, 0.0},    {152, 1.0, 0.0},    {60, 0.0069, 0.0001},
        {70, 0.43, 0.005}, {160, 0.83, 0.005}, {180, 0.13, 0.005}, {200, 0.0043, 0.0001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpm);
        EXPECT_NEAR(tempo_prior(c.bpm), c.want, c.tolerance);
    }
}

TEST(ScoreBpmGrid, SnapsToWholeAndHalfBpmOnlyWhenTheScoreHolds) {
    struct Case {
        const char* name;
        double peak_bpm, width_bins, want;
        bool exact;
    };
    // The bins are peak_bpm / 1000 ≈ 0.12 BPM wide. A 0.03 BPM move is 0.25 bins: on a 50-bin bump
    // the score drops by only 1 − (0.005)², but on a 2-bin bump d reaches 0.125, a 1.6 % loss, so
    // that peak is not snapped.
    const Case cases[] = {
        {"0.03 below a whole BPM, broad peak", 119.97, 50, 120.0, true},
        {"0.03 below a whole BPM, sharp peak", 119.97, 2, 119.97, false},
        {"0.07 from both whole and half", 119.93, 50, 119.93, false},
        {"0.04 below a half BPM", 120.46, 50, 120.5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto candidates = score_bpm_grid(bump_spectrum(c.peak_bpm, c.width_bins), 60, 200);
        ASSERT_FALSE(candidates.empty());
        if (c.exact) {
            EXPECT_EQ(candidates[0].bpm, c.want);
        } else {
            EXPECT_NEAR(candidates[0].bpm, c.want, 0.003);  // the refinement step is 0.005
        }
        // The raw score must be the comb score at the returned tempo itself, not at the grid point
        // it was refined from.
        EXPECT_EQ(candidates[0].raw_score,
                  comb_score(bump_spectrum(c.peak_bpm, c.width_bins), candidates[0].bpm));
        EXPECT_EQ(candidates[0].score, candidates[0].raw_score * tempo_prior(candidates[0].bpm));
    }
}

TEST(ScoreBpmGrid, OrdersByScoreWithTiesInGridOrder) {
    // Two equal bumps at 100 and 130 BPM (both fully weighted by the prior), a weaker one at 85 and
    // one at 180 whose score the prior cuts below the 85 one.
    PeriodicitySpectrum s;
    // At 0.1 BPM per bin, bins 1000, 1300, 850 and 1800 are 100, 130, 85 and 180 BPM. Their halves
    // and doubles fall on empty bins or past bin 2100.
    s.bin_width = 0.1 / 60.0;  // 0.1 BPM per bin
    s.magnitudes.assign(2'100, 0.0f);
    auto bump = [&](std::size_t top, float height) {
        for (int d = -3; d <= 3; ++d)
            s.magnitudes[top + d] = height * (1.0f - 0.2f * static_cast<float>(d * d) / 9.0f);
    };
    bump(1000, 1.0f);
    bump(1300, 1.0f);
    bump(850, 0.6f);
    bump(1800, 0.9f);
    const auto c = score_bpm_grid(s, 60, 200);
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(c[0].bpm, 100.0);
    EXPECT_EQ(c[1].bpm, 130.0);
    // The equal scores must come out in grid order, slower first.
    EXPECT_EQ(c[0].score, c[1].score);
    EXPECT_EQ(c[2].bpm, 85.0);
    for (std::size_t i = 1; i < c.size(); ++i) EXPECT_GE(c[i - 1].score, c[i].score);
}

TEST(ScoreBpmGrid, FlatTopsGiveTheLastGridPointAndTheEarliestRefinement) {
    // A plateau from 99 to 101 BPM: the grid peak is its last point, 101.0; every refinement step
    // from 100.75 to 101.0 scores the same, so the earliest wins, and 100.75 is 0.25 from any
    // whole or half BPM, so it is not snapped.
    PeriodicitySpectrum s;
    s.bin_width = 0.1 / 60.0;  // 0.1 BPM per bin
    s.magnitudes.assign(2'100, 0.0f);
    // Bins 990..1010 are a flat top from 99 to 101 BPM.
    for (std::size_t i = 990; i <= 1010; ++i) s.magnitudes[i] = 1.0f;
    const auto c = score_bpm_grid(s, 60, 200);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].bpm, 100.75);
    EXPECT_EQ(c[0].raw_score, 1.0);
}

TEST(ScoreBpmGrid, LeadingCandidatesAreTheFullListsFirstAndStrongOnes) {
    std::uint32_t noise = 99;
    const auto random_spectrum = [&](double bin_width, std::size_t size, float floor) {
        PeriodicitySpectrum s;
        s.bin_width = bin_width;
        s.magnitudes.resize(size);
        for (float& v : s.magnitudes) {
            noise = noise * 1664525u + 1013904223u;
            v = floor + static_cast<float>(noise >> 8) / 16777216.0f;
        }
        return s;
    };
    PeriodicitySpectrum twins;  // equal bumps: the tie goes to the slower tempo
    twins.bin_width = 0.1 / 60.0;
    twins.magnitudes.assign(2'100, 0.0f);
    for (const std::size_t top : {1000u, 1300u})
        for (int d = -3; d <= 3; ++d) twins.magnitudes[top + d] = 1.0f - 0.2f * static_cast<float>(d * d) / 9.0f;
    // With 0.003 Hz bins, bin 3000 is 9 Hz, the quadruple harmonic of 135 BPM (2.25 Hz), so some
    // scores inside 60..200 become infinite.
    PeriodicitySpectrum broken = random_spectrum(0.003, 16'384, 0.0f);
    broken.magnitudes[3'000] = std::numeric_limits<float>::infinity();
    struct Case {
        const char* why;
        PeriodicitySpectrum spectrum;
        double low, high;
    };
    const Case cases[] = {
        {"noise: many near peaks", random_spectrum(86.13 / 32768.0, 16'384, 0.0f), 60, 200},
        {"noise on a floor", random_spectrum(86.13 / 131072.0, 65'536, 5.0f), 60, 200},
        {"noise, slow range below the prior's middle", random_spectrum(0.004, 8'192, 0.0f), 40, 70},
        {"noise, fast range above it", random_spectrum(0.004, 8'192, 0.0f), 160, 260},
        {"one broad bump", bump_spectrum(128.4, 40), 60, 200},
        {"two equal bumps", twins, 60, 200},
        {"an infinite magnitude", broken, 60, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<TempoCandidate> full = score_bpm_grid(c.spectrum, c.low, c.high);
        ASSERT_FALSE(full.empty());
        double max_raw = 0.0;
        for (const TempoCandidate& t : full) max_raw = std::max(max_raw, t.raw_score);
        // The leading list is checked without a share and with a share of 0.7 of the largest raw
        // score.
        for (const std::optional<double> share : {std::optional<double>{}, std::optional<double>{0.7}}) {
            std::vector<double> scratch;
            const std::vector<TempoCandidate> got = leading_bpm_candidates(c.spectrum, c.low, c.high, share, scratch);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].bpm, full[0].bpm);
            EXPECT_EQ(got[0].score, full[0].score);
            // What is left is the full list with some left out, in its order, and nothing a window
            // reads is left out.
            std::size_t at = 0;
            for (const TempoCandidate& t : full) {
                // With a share, a candidate whose raw score reaches that fraction of the maximum
                // is one a window reads, and it must be kept.
                const bool read = share && t.raw_score >= *share * max_raw;
                // `got` is walked alongside `full`. A matching entry advances it; any entry of
                // `full` that is skipped must not be one that is read.
                if (at < got.size() && got[at].bpm == t.bpm && got[at].score == t.score &&
                    got[at].raw_score == t.raw_score) {
                    ++at;
                } else {
                    EXPECT_FALSE(read) << t.bpm << " BPM left out";
                }
            }
            // If `got` was not used up, it holds a candidate `full` lacks, or holds them out of
            // order.
            EXPECT_EQ(at, got.size()) << "candidates the full list lacks, or out of its order";
        }
    }
}

TEST(ScoreBpmGrid, NoCandidates) {
    const auto peaked = bump_spectrum(120, 50);
    PeriodicitySpectrum zero;
    zero.bin_width = 0.01;
    zero.magnitudes.assign(4096, 0.0f);
    // The limits are reversed by 0.6 BPM, more than half a BPM, so no candidate is produced.
    EXPECT_TRUE(score_bpm_grid(peaked, 120, 119.4).empty())
        << "limits more than half a BPM apart the wrong way";
    EXPECT_TRUE(score_bpm_grid(zero, 60, 200).empty()) << "a flat spectrum has no maximum";
    // The only bump is at 120 BPM, and the range 130..200 contains no tempo whose comb reads it.
    EXPECT_TRUE(score_bpm_grid(peaked, 130, 200).empty())
        << "the only peak and its octaves lie outside the limits";
}
