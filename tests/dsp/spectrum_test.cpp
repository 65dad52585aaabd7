#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/dsp.hpp"

using namespace kestrune;

TEST(Spectrum, KnownSignals) {
    const std::size_t n = 1024;
    SpectrumAnalyzer rect(n, false);
    std::vector<float> out(n / 2, -1.0f);

    // Constant a: (2 a N)^2 at DC and nothing else.
    std::vector<float> constant(n, 0.25f);
    rect.power_spectrum(constant, out);
    EXPECT_NEAR(out[0], std::pow(2.0 * 0.25 * n, 2), 1e-3 * std::pow(2.0 * 0.25 * n, 2));
    for (std::size_t k = 1; k < n / 2; ++k) ASSERT_LT(out[k], 1e-3f) << k;

    // A sine on bin 37 with amplitude 0.5: (a N)^2 in that bin.
    std::vector<float> sine(n);
    for (std::size_t i = 0; i < n; ++i) sine[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 37 * i / n));
    rect.power_spectrum(sine, out);
    EXPECT_NEAR(out[37] / std::pow(0.5 * n, 2), 1.0, 1e-4);
    EXPECT_LT(out[36], 1e-2f);

    // Same frame twice gives the same spectrum; all-zero gives zeros.
    std::vector<float> again(n / 2);
    rect.power_spectrum(sine, again);
    EXPECT_EQ(out, again);
    rect.power_spectrum(std::vector<float>(n, 0.0f), out);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(Spectrum, HannWindowIsThePeriodicOne) {
    // A constant frame of 1 through the periodic Hann window 0.5 (1 - cos(2 pi i / N)): the window
    // sums to N / 2 and its first harmonic to -N / 4, so out[0] = N^2, out[1] = N^2 / 4 and nothing
    // beyond. The symmetric window (N - 1 in the cosine) reads (N - 1)^2 at DC.
    for (std::size_t n : {std::size_t{1024}, std::size_t{8192}}) {
        SCOPED_TRACE(n);
        SpectrumAnalyzer hann(n, true);
        std::vector<float> out(n / 2);
        hann.power_spectrum(std::vector<float>(n, 1.0f), out);
        const double nn = static_cast<double>(n) * static_cast<double>(n);
        EXPECT_NEAR(out[0] / nn, 1.0, 1e-5);
        EXPECT_NEAR(out[1] / nn, 0.25, 1e-5);
        for (std::size_t k = 2; k < n / 2; ++k) ASSERT_LT(out[k] / nn, 1e-9) << k;
    }
}

TEST(Spectrum, ShortFramesAreZeroFilledAndLongOnesCut) {
    const std::size_t n = 1024;
    SpectrumAnalyzer hann(n, true);
    std::vector<float> short_frame(600, 1.0f), padded(n, 0.0f), out_a(n / 2), out_b(n / 2);
    std::copy(short_frame.begin(), short_frame.end(), padded.begin());
    hann.power_spectrum(short_frame, out_a);
    hann.power_spectrum(padded, out_b);
    EXPECT_EQ(out_a, out_b);

    std::vector<float> long_frame(3000, 0.0f);
    for (std::size_t i = 0; i < long_frame.size(); ++i) long_frame[i] = i < n ? 0.1f : 9.0f;
    hann.power_spectrum(long_frame, out_a);
    hann.power_spectrum(std::vector<float>(n, 0.1f), out_b);
    EXPECT_EQ(out_a, out_b);

    // A shorter frame after a longer one on the same analyser: nothing of the longer one is left
    // in the padding, for either window.
    for (bool window : {true, false}) {
        SpectrumAnalyzer used(n, window), fresh(n, window);
        std::vector<float> full(n, 0.7f), brief(100, -0.3f);
        used.power_spectrum(full, out_a);
        used.power_spectrum(brief, out_a);
        fresh.power_spectrum(brief, out_b);
        EXPECT_EQ(out_a, out_b) << (window ? "hann" : "rectangular");
        used.power_spectrum({}, out_a);
        EXPECT_EQ(out_a, std::vector<float>(n / 2, 0.0f));
    }
}

TEST(Spectrum, OutputBeyondHalfIsLeftAlone) {
    SpectrumAnalyzer a(8, false);
    std::vector<float> out(6, 42.0f);
    a.power_spectrum(std::vector<float>(8, 1.0f), out);
    EXPECT_EQ(out[4], 42.0f);
    EXPECT_EQ(out[5], 42.0f);

    // A one-point transform has no bin below N / 2: nothing is written.
    SpectrumAnalyzer one(1, false);
    std::vector<float> beyond(1, 42.0f);
    one.power_spectrum(std::vector<float>(1, 1.0f), std::span<float>(beyond).subspan(0, 0));
    EXPECT_EQ(beyond[0], 42.0f);
}

TEST(Spectrum, AnalysersOnSeveralThreads) {
    std::vector<std::thread> threads;
    std::vector<float> results(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &results] {
            SpectrumAnalyzer a(8192, true);
            std::vector<float> frame(8192, 0.5f), out(4096);
            a.power_spectrum(frame, out);
            results[t] = out[0];
        });
    }
    for (auto& th : threads) th.join();
    for (float r : results) EXPECT_EQ(r, results[0]);
}

TEST(SpectrumDeathTest, SizeMustBeAPowerOfTwo) {
    EXPECT_DEATH(SpectrumAnalyzer(1000, true), "FFT size must be a power of two");
}
