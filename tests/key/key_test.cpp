/*
 * Tests the key detector from signal to reading. It covers chroma extraction and checks that its
 * output matches, bit for bit, a plain restatement of every step (literal_chroma). It also covers
 * the neighbourhood median filter, threaded and piecewise tuning measurement, range weighting, key
 * ranking, section merging and rekeying, and full readings of synthesized cadences. Signals come
 * from the synth helpers, with noise from fixed-seed linear congruential steps, so every run sees
 * the same samples. Because the comparisons use exact equality, any change to the order of float
 * operations in the program must be mirrored in literal_chroma. frames_in builds chroma sequences
 * directly, so the section tests need no audio.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <set>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "engine/analyzer.hpp"
#include "engine/dsp.hpp"
#include "engine/key_detection.hpp"
#include "engine/key_names.hpp"
#include "key/synth.hpp"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// The analysis rate most cases use; with 8192-sample frames each bin is 22050/8192 ≈ 2.69 Hz wide.
constexpr double kRate = 22050.0;

std::string name_of(const MusicalKey& k) { return key_name(k); }

// A source at 44.1 kHz stereo, brought to the analysis rate as the analyzer does it.
Decimated analysis_input(const std::vector<float>& mono_44k) {
    std::vector<SampleBuffer> stereo{mono_44k, mono_44k};
    // Scaling the second channel by 0.8 makes the channels differ, so the mono mix averages two
    // distinct signals before decimation to the analysis rate.
    for (float& x : stereo[1]) x *= 0.8f;
    return decimate(mix_to_mono(stereo), 44100.0);
}

// Builds sequences without audio: each run gives count identical frames shaped by the key's table,
// and frame indices follow the runs in order. For example, {{C, 20}, {G, 3}} gives C in frames
// 0-19 and G in frames 20-22.
ChromaSequences frames_in(const std::vector<std::pair<MusicalKey, int>>& runs) {
    ChromaSequences seq;
    for (const auto& [key, count] : runs) {
        // A frame that sounds exactly the key's profile scores 1 for that key.
        FrameChroma c{};
        // Maps pitch class k to its interval above the tonic, kept in 0..11 even when k is below
        // the tonic. For G (tonic 7), k = 0 gives ((-7 % 12) + 12) % 12 = 5.
        const auto rotate = [&](int k) { return ((k - key.tonic) % 12 + 12) % 12; };
        // Tables are indexed by interval above the tonic; the first is read for major keys and the
        // second for minor.
        static constexpr float major[12] = {7, 3, 4, 3, 5.5f, 5, 3, 6, 3, 4.5f, 3, 4};
        static constexpr float minor[12] = {7, 3, 4, 5.5f, 3, 5, 3, 6, 4.5f, 3, 4.5f, 3};
        for (int k = 0; k < 12; ++k)
            c[static_cast<std::size_t>(k)] = (key.mode == KeyMode::major ? major : minor)[rotate(k)];
        for (int i = 0; i < count; ++i) {
            seq.chroma.push_back(c);
            // Bass frames stay all zero, so section_chroma's bass half adds nothing to these
            // sequences.
            seq.bass.push_back(FrameChroma{});
        }
    }
    return seq;
}

// Keys are given as tonic pitch class with C = 0, plus a mode.
constexpr MusicalKey C{0, KeyMode::major};
constexpr MusicalKey G{7, KeyMode::major};
constexpr MusicalKey Am{9, KeyMode::minor};
constexpr MusicalKey E{4, KeyMode::major};

// The chroma steps written out as plainly as possible: whole spectra kept, medians by sorting,
// dense kernels, and the refinement over all frames in lock step. The program's selection networks,
// sparse kernels and frame-by-frame refinement must give the same bits.
ChromaExtraction literal_chroma(const std::vector<float>& signal, double rate) {
    ChromaExtraction out;
    // b is the width of one bin in Hz, since each frame is 8192 samples.
    const double b = rate / 8192.0;
    // lo and hi bound the note band. At 22050 Hz, lo = floor(55/2.69) = 20 and hi =
    // floor(4200/2.69) = 1560, so m = 1541 bins. Holding lo at 2 or more and hi at 4094 or less
    // keeps k - 1 and k + 1 of the peak test inside the 4096-entry spectrum; at 4 kHz, hi is held
    // to 4094.
    const std::size_t lo = std::max<std::size_t>(static_cast<std::size_t>(std::floor(55.0 / b)), 2);
    const std::size_t hi = std::min<std::size_t>(static_cast<std::size_t>(std::floor(4200.0 / b)), 4094);
    if (signal.size() < 8192 || hi <= lo) return out;
    // Frames hop by 4096 samples. For example, 12287 samples give (4095/4096) + 1 = 1 frame and
    // 12288 give 2; samples short of a further hop are ignored.
    const std::size_t n = (signal.size() - 8192) / 4096 + 1, m = hi - lo + 1;
    SpectrumAnalyzer analyzer(8192, true);
    std::vector<float> power(4096), mag(4096);
    std::vector<std::vector<float>> x(n, std::vector<float>(m));
    double sin_sum = 0.0, cos_sum = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        analyzer.power_spectrum(std::span<const float>(signal).subspan(4096 * t, 8192), power);
        // Magnitudes are needed only across the band plus one neighbour on each side, for the peak
        // test below.
        for (std::size_t k = lo - 1; k <= hi + 1; ++k) mag[k] = std::sqrt(power[k]);
        float mx = 0.0f;
        // x keeps every frame's band magnitudes, because the mask below needs medians across time.
        // mx is the frame's largest band magnitude.
        for (std::size_t k = lo; k <= hi; ++k) {
            x[t][k - lo] = mag[k];
            mx = std::max(mx, mag[k]);
        }
        for (std::size_t k = lo; k <= hi && mx > 0.0f; ++k) {
            // A bin votes only if it is a local peak above a tenth of the frame maximum. The
            // strict test on the left and the non-strict test on the right make a flat pair of
            // equal bins count once, at its left bin.
            if (!(mag[k] > 0.1f * mx && mag[k] > mag[k - 1] && mag[k] >= mag[k + 1])) continue;
            // Fits a parabola through the three log magnitudes; its vertex offset 0.5(al - ga)/d
            // refines the peak position between bins. The 1e-12 keeps the log finite on zero bins,
            // and d = 0 falls back to the bin centre.
            const double al = std::log(mag[k - 1] + 1e-12), be = std::log(mag[k] + 1e-12),
                         ga = std::log(mag[k + 1] + 1e-12);
            const double d = al - 2.0 * be + ga;
            // c is the peak's pitch in semitones from 440 Hz, and phi turns its distance from the
            // nearest semitone into an angle. For a 446 Hz sine, c ≈ 0.2345, so phi ≈ 1.47 rad.
            const double c = 12.0 * std::log2((k + (d != 0.0 ? 0.5 * (al - ga) / d : 0.0)) * b / 440.0);
            const double phi = 2.0 * std::numbers::pi * (c - std::round(c));
            // Votes are magnitude-weighted unit vectors, summed over all frames in frame order.
            // Averaging on the circle keeps deviations just below +50 and just above -50 cents
            // from cancelling.
            sin_sum += mag[k] * std::sin(phi);
            cos_sum += mag[k] * std::cos(phi);
        }
    }
    // With no votes, as in silence, the tuning stays 0. Otherwise atan2 maps the summed direction
    // into (-50, 50] cents; the 446 Hz example gives ≈ 23.45 cents.
    if (sin_sum != 0.0 || cos_sum != 0.0)
        out.tuning_cents = std::atan2(sin_sum, cos_sum) / (2.0 * std::numbers::pi) * 100.0;
    // Sorts a copy and takes the upper middle value when the count is even, the rule
    // neighbourhood_medians must follow.
    const auto median = [](std::vector<float> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // y starts as a copy of x, so with fewer than three frames the mask is skipped and unmasked
    // magnitudes reach the projection.
    std::vector<std::vector<float>> y = x;
    // Soft mask: h is the median over up to 9 frames (±4) and q the median over up to 17 bins
    // (±8), with windows cut short at the edges. Each bin keeps x·h²/(h²+q²) of its value, so a
    // bin whose time median dominates keeps most of it, and a bin where both medians are zero
    // becomes zero.
    for (std::size_t t = 0; t < n && n >= 3; ++t) {
        for (std::size_t i = 0; i < m; ++i) {
            std::vector<float> over_time, over_bins;
            for (std::size_t u = t >= 4 ? t - 4 : 0; u <= std::min(t + 4, n - 1); ++u)
                over_time.push_back(x[u][i]);
            for (std::size_t v = i >= 8 ? i - 8 : 0; v <= std::min(i + 8, m - 1); ++v)
                over_bins.push_back(x[t][v]);
            const float h2 = median(over_time) * median(over_time),
                        q2 = median(over_bins) * median(over_bins);
            y[t][i] = x[t][i] * (h2 + q2 > 0.0f ? h2 / (h2 + q2) : 0.0f);
        }
    }
    // Moves the reference A by the measured tuning; at -30 cents, a_hz = 440·2^(-30/1200) ≈ 432.4
    // Hz.
    const double a_hz = 440.0 * std::pow(2.0, out.tuning_cents / 1200.0);
    // There are 64 note kernels over the band bins. q = 36 sounds at a_hz, so q = 0 is three
    // octaves lower, 55 Hz when tuning is 0.
    std::vector<std::vector<float>> kernel(64, std::vector<float>(m, 0.0f));
    for (int q = 0; q < 64; ++q) {
        const double f0 = std::pow(2.0, (q - 36) / 12.0) * a_hz;
        // Each kernel sums the note's first ten harmonics, weighted h^-0.9. p is the harmonic's
        // position in band bins; positions rise with h, so the first harmonic beyond the band ends
        // the loop.
        for (int h = 1; h <= 10; ++h) {
            const double p = f0 * h / b - static_cast<double>(lo);
            if (p > static_cast<double>(m - 1)) break;
            const float w = static_cast<float>(1.0 / std::pow(static_cast<double>(h), 0.9));
            // Each harmonic spreads cos²(δπ/4) over bins closer than 2 to p. For p = 10.4, the
            // loop visits bins 8 to 13 and adds only bins 9 to 12 (δ = -1.4, -0.4, 0.6, 1.6).
            for (long long v = std::max(static_cast<long long>(p) - 2, 0LL);
                 v <= std::min(static_cast<long long>(p) + 3, static_cast<long long>(m) - 1); ++v) {
                const double delta = static_cast<double>(v) - p;
                const double c = std::cos(delta * std::numbers::pi * 0.25);
                if (std::abs(delta) < 2.0) kernel[q][v] += w * static_cast<float>(c * c);
            }
        }
        // Scales each kernel to unit length. The 1e-9 floor keeps the division finite for notes
        // with no harmonic inside the band, as at 4 kHz, and leaves those kernels all zero.
        float sq = 0.0f;
        for (float v : kernel[q]) sq += v * v;
        const float norm = std::max(std::sqrt(sq), 1e-9f);
        for (float& v : kernel[q]) v /= norm;
    }
    // Only non-zero taps are added, in bin order, giving the same sums a sparse kernel gives.
    const auto dot = [&](const std::vector<float>& k, const std::vector<float>& s) {
        float sum = 0.0f;
        for (std::size_t v = 0; v < m; ++v)
            if (k[v] != 0.0f) sum += k[v] * s[v];
        return sum;
    };
    std::vector<std::vector<float>> target(n, std::vector<float>(64)), act(n, std::vector<float>(64));
    for (std::size_t t = 0; t < n; ++t)
        for (int q = 0; q < 64; ++q) {
            // target is the frame's masked spectrum projected onto each kernel and clipped at
            // zero. act starts slightly above it, because a multiplicative update can never move
            // an entry off zero.
            target[t][q] = std::max(dot(kernel[q], y[t]), 0.0f);
            act[t][q] = target[t][q] + 1e-6f;
        }
    // The overlaps between kernels are symmetric and shared by every frame.
    std::vector<std::vector<float>> gram(64, std::vector<float>(64));
    for (int q = 0; q < 64; ++q)
        for (int r = 0; r < 64; ++r) gram[q][r] = dot(kernel[q], kernel[r]);
    // Runs 40 rounds over all frames at once. d is what the current activations project onto each
    // kernel through the overlaps, and each activation is scaled by target/d, so activations stay
    // non-negative. The 1e-9 guards against d = 0.
    for (int it = 0; it < 40; ++it) {
        std::vector<std::vector<float>> d(n, std::vector<float>(64, 0.0f));
        for (std::size_t t = 0; t < n; ++t)
            for (int r = 0; r < 64; ++r)
                for (int q = 0; q < 64; ++q) d[t][r] += act[t][q] * gram[q][r];
        for (std::size_t t = 0; t < n; ++t)
            for (int q = 0; q < 64; ++q) act[t][q] = (target[t][q] / (d[t][q] + 1e-9f)) * act[t][q];
    }
    out.sequences.chroma.assign(n, FrameChroma{});
    out.sequences.bass.assign(n, FrameChroma{});
    for (std::size_t t = 0; t < n; ++t) {
        // Only notes strictly above 12% of the frame's strongest activation count, so an all-zero
        // frame adds nothing to either sequence.
        const float threshold = 0.12f * std::max(*std::max_element(act[t].begin(), act[t].end()), 0.0f);
        for (int q = 0; q < 64; ++q) {
            if (!(act[t][q] > threshold)) continue;
            // Adding 9 folds a note to its pitch class with C = 0, because q = 0 is an A; for
            // example, q = 36 lands in class 9. Bass takes only notes up to 22 semitones above the
            // lowest kernel.
            out.sequences.chroma[t][(q + 9) % 12] += act[t][q];
            if (q <= 22) out.sequences.bass[t][(q + 9) % 12] += act[t][q];
        }
    }
    return out;
}

}  // namespace

// Checks the frame-count rule at the one-frame and one-hop boundaries, and that zero frames leave
// the tuning at 0.
TEST(KeyChroma, FrameCountsAndShortSignals) {
    struct Case {
        const char* why;
        std::size_t samples;
        std::size_t frames;
    };
    const Case cases[] = {
        {"one sample short of a frame", 8191, 0},
        {"exactly one frame", 8192, 1},
        {"a hop short of the second frame", 12287, 1},
        {"two frames", 12288, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto ex = extract_chroma(sine(440.0, kRate, c.samples, 0.5), kRate);
        EXPECT_EQ(ex.sequences.chroma.size(), c.frames);
        EXPECT_EQ(ex.sequences.bass.size(), c.frames);
        if (c.frames == 0) {
            EXPECT_EQ(ex.tuning_cents, 0.0);
        }
    }
}

TEST(KeyChroma, UnusableRatesGiveNothing) {
    const std::vector<float> signal = sine(440.0, kRate, 20000, 0.5);
    // A zero, negative or NaN rate has no usable band.
    for (double rate : {0.0, -22050.0, std::nan("")}) {
        const auto ex = extract_chroma(signal, rate);
        EXPECT_EQ(ex.tuning_cents, 0.0);
        EXPECT_TRUE(ex.sequences.chroma.empty());
    }
}

TEST(KeyChroma, TuningOffsetOfSines) {
    struct Case {
        const char* why;
        double hz, rate, want_cents;
    };
    const Case cases[] = {
        {"A = 446 Hz", 446.0, 22050.0, 1200.0 * std::log2(446.0 / 440.0)},
        {"A = 446 Hz at 24 kHz", 446.0, 24000.0, 1200.0 * std::log2(446.0 / 440.0)},
        {"A = 440 Hz", 440.0, 22050.0, 0.0},
        {"E5 at -30 cents", midi_hz(76, -30.0), 22050.0, -30.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto ex =
            extract_chroma(sine(c.hz, c.rate, static_cast<std::size_t>(10 * c.rate), 0.5), c.rate);
        EXPECT_NEAR(ex.tuning_cents, c.want_cents, 1.0);
    }
}

TEST(KeyChroma, SilenceGivesZeroEntries) {
    // 5·8192 = 40960 zero samples give (40960 - 8192)/4096 + 1 = 9 frames, each of them exactly
    // zero.
    const auto ex = extract_chroma(std::vector<float>(5 * 8192, 0.0f), kRate);
    EXPECT_EQ(ex.tuning_cents, 0.0);
    ASSERT_EQ(ex.sequences.chroma.size(), 9u);
    for (std::size_t t = 0; t < 9; ++t) {
        for (int k = 0; k < 12; ++k) {
            EXPECT_EQ(ex.sequences.chroma[t][k], 0.0f);
            EXPECT_EQ(ex.sequences.bass[t][k], 0.0f);
        }
    }
    const ChromaVector zero{};
    EXPECT_EQ(section_chroma(ex.sequences, 0, 9), zero);
}

TEST(KeyChroma, NotesFoldToTheirPitchClassAndBassOnlyBelowA3) {
    // A2 (110 Hz) lands in pitch class 9 of both sequences; E5 only in the whole-range chroma.
    std::vector<float> low = sine(110.0, kRate, 6 * 8192, 0.5);
    // 6·8192 samples give 11 frames. Frame 5 is checked because it sits away from the ends, where
    // the mask windows are cut short.
    std::vector<float> high = sine(midi_hz(76), kRate, 6 * 8192, 0.5);
    const auto a = extract_chroma(low, kRate).sequences;
    const auto e = extract_chroma(high, kRate).sequences;
    const std::size_t mid = a.chroma.size() / 2;
    const auto argmax = [](const FrameChroma& c) { return std::max_element(c.begin(), c.end()) - c.begin(); };
    EXPECT_EQ(argmax(a.chroma[mid]), 9);
    EXPECT_EQ(argmax(a.bass[mid]), 9);
    EXPECT_EQ(argmax(e.chroma[mid]), 4);
    // E5 must leave every bass entry exactly zero, so no note in the bass range may pass the frame
    // threshold.
    for (float v : e.bass[mid]) EXPECT_EQ(v, 0.0f);
}

TEST(KeyChroma, EqualsTheStepsWrittenOutPlainly) {
    struct Case {
        const char* why;
        double rate;
        std::size_t samples;
    };
    // The 4 kHz case uses 8192 + 2·4096 samples, giving three frames, the smallest count at which
    // the mask runs. The 24 kHz case leaves 100 samples short of another hop.
    const Case cases[] = {
        {"two frames: no harmonic mask", kRate, 12288},
        {"eleven frames: mask windows shrink at both ends", kRate, 8192 + 10 * 4096},
        {"twenty frames: inner frames share their time medians in pairs, one left alone", kRate, 8192 + 19 * 4096},
        {"24 kHz", 24000.0, 8192 + 5 * 4096 + 100},
        {"4 kHz, three frames: the top notes lie above the band", 4000.0, 8192 + 2 * 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Chord> chords;
        // Two cadences on tonic 2, the second passing true as the minor cadences do below; chords
        // last 0.3 s and are detuned by 17 cents.
        for (int i = 0; i < 2; ++i)
            for (const Chord& ch : cadence(2, i == 1)) chords.push_back(ch);
        std::vector<float> music = chord_sequence(chords, 0.3, c.rate, 17.0);
        // Truncates, or pads with zeros, to the case's length.
        music.resize(c.samples, 0.0f);
        // Fixed-seed linear congruential noise: the top 24 bits of the state are scaled into
        // ±0.01, so every run adds the same samples.
        std::uint32_t noise = 0x9e3779b9u;
        for (float& v : music) {
            noise = noise * 1664525u + 1013904223u;
            v += static_cast<float>(noise >> 8) / 16777216.0f * 0.02f - 0.01f;
        }
        const ChromaExtraction got = extract_chroma(music, c.rate);
        const ChromaExtraction want = literal_chroma(music, c.rate);
        // Exact equality: the tuning and every chroma entry must be the same bits, not merely
        // close.
        EXPECT_EQ(got.tuning_cents, want.tuning_cents);
        ASSERT_EQ(got.sequences.chroma.size(), want.sequences.chroma.size());
        for (std::size_t t = 0; t < want.sequences.chroma.size(); ++t) {
            ASSERT_EQ(got.sequences.chroma[t], want.sequences.chroma[t]) << t;
            ASSERT_EQ(got.sequences.bass[t], want.sequences.bass[t]) << t;
        }
    }
}

TEST(KeyChroma, NeighbourhoodMediansEqualTheMedianOfEachWindow) {
    // Every window taken plainly: the values, the upper middle one of an even count.
    const auto plain = [](const std::vector<float>& x) {
        std::vector<float> out(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            std::vector<float> w(x.begin() + static_cast<std::ptrdiff_t>(i >= 8 ? i - 8 : 0),
                                 x.begin() + static_cast<std::ptrdiff_t>(std::min(i + 9, x.size())));
            std::sort(w.begin(), w.end());
            out[i] = w[w.size() / 2];
        }
        return out;
    };
    std::uint32_t noise = 12345;
    // Produces whole numbers below levels; levels = 3 forces heavy ties.
    const auto random = [&](std::size_t n, std::uint32_t levels) {
        std::vector<float> x(n);
        for (float& v : x) {
            noise = noise * 1664525u + 1013904223u;
            v = static_cast<float>((noise >> 8) % levels);
        }
        return x;
    };
    struct Case {
        const char* why;
        std::vector<float> bins;
    };
    std::vector<float> ramp(40), steps(41), spikes(60, 1.0f);
    // ramp falls from 40 to 1, steps rises 0..4 in runs of nine equal values, and spikes puts
    // infinity at every seventh bin.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(ramp.size() - i);
    for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = static_cast<float>(i / 9);
    for (std::size_t i = 0; i < spikes.size(); i += 7) spikes[i] = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"shorter than one window", random(9, 1000)},
        {"one window less one bin", random(16, 1000)},
        {"exactly one window", random(17, 1000)},
        {"one window and one bin: one pair", random(18, 1000)},
        {"an odd number of inner bins", random(1541, 1 << 20)},
        {"an even number of inner bins", random(1540, 1 << 20)},
        {"many ties among three values", random(300, 3)},
        {"all equal", std::vector<float>(50, 0.25f)},
        {"falling", ramp},
        {"plateaus", steps},
        {"infinite spikes", spikes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Filled with -1 so that any entry the filter leaves unwritten fails the comparison.
        std::vector<float> got(c.bins.size(), -1.0f);
        neighbourhood_medians(c.bins, got);
        EXPECT_EQ(got, plain(c.bins));
    }
}

TEST(KeyChroma, ThreadsGiveTheSameBitsAsOneThread) {
    // Fewer frames than a long recording has, so the ranges are short: with seven threads the
    // projection ranges are shorter than the harmonic mask's reach, and the tuning's peaks are
    // measured in several ranges whose votes must still be added one by one in frame order, as the
    // plain steps add them.
    struct Case {
        const char* why;
        std::size_t frames;
    };
    const Case cases[] = {
        {"three frames: one frame per range", 3},
        {"a hundred frames: many ranges", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Chord> chords;
        for (int i = 0; i < 4; ++i)
            for (const Chord& ch : cadence(2 + 5 * i, i % 2 == 1)) chords.push_back(ch);
        std::vector<float> music = chord_sequence(chords, 1.2, kRate, 23.0);
        // A length of 8192 + (frames - 1)·4096 yields exactly the wanted frame count with nothing
        // left over.
        music.resize(8192 + (c.frames - 1) * 4096, 0.0f);
        std::uint32_t noise = 0x2545f491u;
        for (float& v : music) {
            noise = noise * 1664525u + 1013904223u;
            v += static_cast<float>(noise >> 8) / 16777216.0f * 0.05f - 0.025f;
        }
        const ChromaExtraction want = literal_chroma(music, kRate);
        ASSERT_EQ(want.sequences.chroma.size(), c.frames);
        // A non-zero tuning makes the peak votes decide the bits, so a change in their order of
        // addition would show.
        ASSERT_NE(want.tuning_cents, 0.0);
        // Seven threads on three frames leave some ranges with no frame at all.
        for (const unsigned parts : {1u, 2u, 3u, 4u, 7u}) {
            SCOPED_TRACE(::testing::Message() << parts << " threads");
            const ChromaExtraction got = extract_chroma(music, kRate, parts);
            EXPECT_EQ(got.tuning_cents, want.tuning_cents);
            EXPECT_EQ(got.sequences.chroma, want.sequences.chroma);
            EXPECT_EQ(got.sequences.bass, want.sequences.bass);
        }
    }
}

TEST(KeyChroma, TuningMeasuredAsTheSignalGrowsGivesTheSameBits) {
    // Detuned chords with noise in pieces of any size: the meter's tuning, and the chroma and key read
    // at it (from the signal, or from the band spectra the meter kept, whatever room the stated length
    // gave them), are the same bits as measured over the whole signal at once.
    std::vector<Chord> chords;
    for (int i = 0; i < 3; ++i)
        for (const Chord& ch : cadence(2 + 5 * i, i % 2 == 1)) chords.push_back(ch);
    std::vector<float> music = chord_sequence(chords, 1.5, kRate, -27.0);
    std::uint32_t noise = 0x1234567u;
    for (float& v : music) {
        noise = noise * 1664525u + 1013904223u;
        v += static_cast<float>(noise >> 8) / 16777216.0f * 0.05f - 0.025f;
    }
    struct Case {
        const char* why;
        std::size_t samples;
        std::vector<std::size_t> pieces;  // sizes, repeated until the signal ends
        std::uint64_t stated;             // the length the kept spectra are given room for
    };
    const Case cases[] = {
        {"all at once", music.size(), {music.size()}, music.size()},
        {"decoder blocks, no length stated", music.size(), {8'192}, 0},
        {"pieces of every size around a hop, a tenth stated", music.size(), {1, 4'095, 4'096, 4'097, 8'191, 0, 13'000, 3},
         music.size() / 10},
        {"shorter than a frame", 8'191, {1'000}, 8'191},
        {"exactly one frame, an absurd length stated", 8'192, {8'192}, std::uint64_t{1} << 62},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::span<const float> signal = std::span<const float>(music).first(c.samples);
        // meter keeps no spectra; keeping is given the stated length. Both receive the same
        // pieces.
        TuningMeter meter(kRate);
        TuningMeter keeping(kRate, c.stated);
        for (std::size_t at = 0, i = 0; at < signal.size(); ++i) {
            // The last piece is clipped to what remains of the signal.
            const std::size_t n = std::min(c.pieces[i % c.pieces.size()], signal.size() - at);
            meter.append(signal.subspan(at, n));
            keeping.append(signal.subspan(at, n));
            at += n;
        }
        const ChromaExtraction want = extract_chroma(signal, kRate, 1);
        EXPECT_EQ(meter.frames(), want.sequences.chroma.size());
        EXPECT_EQ(meter.cents(), want.tuning_cents);
        // Chroma read at the handed-in tuning must equal the whole-signal measurement, here split
        // over three threads.
        const ChromaExtraction got = extract_chroma(signal, kRate, meter.cents(), 3);
        EXPECT_EQ(got.tuning_cents, want.tuning_cents);
        EXPECT_EQ(got.sequences.chroma, want.sequences.chroma);
        EXPECT_EQ(got.sequences.bass, want.sequences.bass);
        const KeyDetection key = detect_key(signal, kRate, meter.cents());
        const KeyDetection whole = detect_key(signal, kRate);
        EXPECT_EQ(key.tuning_cents, whole.tuning_cents);
        EXPECT_EQ(key.reading, whole.reading);

        EXPECT_EQ(keeping.cents(), want.tuning_cents);
        const BandSpectra spectra = keeping.take_spectra();
        EXPECT_EQ(spectra.frames, want.sequences.chroma.size());
        // take_spectra hands the spectra over once; a second call returns zero frames.
        EXPECT_EQ(keeping.take_spectra().frames, 0u) << "handed over once";
        for (const unsigned parts : {1u, 3u}) {
            const ChromaExtraction kept = extract_chroma(spectra, kRate, keeping.cents(), parts);
            EXPECT_EQ(kept.tuning_cents, want.tuning_cents);
            EXPECT_EQ(kept.sequences.chroma, want.sequences.chroma);
            EXPECT_EQ(kept.sequences.bass, want.sequences.bass);
        }
        const KeyDetection from_spectra = detect_key(spectra, kRate, keeping.cents());
        EXPECT_EQ(from_spectra.tuning_cents, whole.tuning_cents);
        EXPECT_EQ(from_spectra.reading, whole.reading);
    }
    // Spectra kept at another rate are refused rather than read with the wrong band.
    TuningMeter other(2 * kRate, music.size());
    other.append(music);
    const BandSpectra elsewhere = other.take_spectra();
    ASSERT_GT(elsewhere.frames, 0u);
    EXPECT_THROW(extract_chroma(elsewhere, kRate, 0.0, 1), std::logic_error);
    // Confirms the detune is really measured (≈ -27 cents, within 2), so the equalities above do
    // not just compare zeros.
    EXPECT_LT(std::fabs(extract_chroma(music, kRate).tuning_cents + 27.0), 2.0) << "the signal is detuned";
    // A rate without a note band measures nothing, like the whole-signal form.
    TuningMeter none(std::nan(""));
    // A NaN rate gives no band, so the meter counts no frames and reports 0 cents.
    none.append(music);
    EXPECT_EQ(none.frames(), 0u);
    EXPECT_EQ(none.cents(), 0.0);
}

TEST(KeyChroma, RangeChromaWeighsFramesByTheRootOfTheirTotal) {
    ChromaSequences seq;
    FrameChroma one{}, four{};
    one[0] = 1.0f;   // total 1: weight 1
    four[4] = 4.0f;  // total 4: weight 2
    seq.chroma = {one, four};
    // Each frame is scaled by the inverse root of its total, so four gives 4/√4 = 2.
    const ChromaVector acc = accumulate_chroma(seq.chroma);
    EXPECT_DOUBLE_EQ(acc[0], 1.0);
    EXPECT_DOUBLE_EQ(acc[4], 2.0);

    // Without a bass list of the same length the accumulated chroma comes back unscaled.
    EXPECT_EQ(section_chroma(seq, 0, 2), acc);
    // Clamped and inverted ranges.
    EXPECT_EQ(section_chroma(seq, 1, 99)[4], 2.0);
    EXPECT_EQ(section_chroma(seq, 2, 1), ChromaVector{});

    // With a bass list both halves are normalised to a unit sum; an all-zero bass adds nothing.
    seq.bass = {FrameChroma{}, four};
    const ChromaVector both = section_chroma(seq, 0, 2);
    // The chroma half {1, 2} sums to 3, giving 1/3 and 2/3; the bass half, four, normalises to 1
    // at index 4. The two halves are added.
    EXPECT_NEAR(both[0], 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(both[4], 2.0 / 3.0 + 1.0, 1e-12);
    seq.bass = {FrameChroma{}, FrameChroma{}};
    EXPECT_NEAR(section_chroma(seq, 0, 2)[4], 2.0 / 3.0, 1e-12);
}

TEST(KeyRanking, TiesKeepMajorsBeforeMinorsAndLowTonicsFirst) {
    ChromaVector flat;
    flat.fill(1.0);
    // A constant chroma scores 0 for every key, so the tie order alone decides: majors by tonic
    // 0..11, then minors, making index 12 the first minor.
    const auto ranked = rank_keys(flat);
    EXPECT_EQ(ranked[0].key(), (MusicalKey{0, KeyMode::major}));
    EXPECT_EQ(ranked[1].key(), (MusicalKey{1, KeyMode::major}));
    EXPECT_EQ(ranked[12].key(), (MusicalKey{0, KeyMode::minor}));
    EXPECT_EQ(ranked[0].score, 0.0);

    // A chroma shaped like a profile scores 1 for its own key.
    const ChromaSequences seq = frames_in({{Am, 1}});
    const ChromaVector c = section_chroma(seq, 0, 1);
    EXPECT_NEAR(key_score(Am, c), 1.0, 1e-12);
    EXPECT_EQ(rank_keys(c)[0].key(), Am);
}

TEST(KeySections, MergeAndAbsorb) {
    // Frames 0-19 C, 20-22 G, 23-59 C, 60-99 Am.
    const ChromaSequences seq = frames_in({{C, 20}, {G, 3}, {C, 37}, {Am, 40}});
    {
        SCOPED_TRACE("adjacent sections in one key merge");
        const std::vector<FrameSection> in{{0, 10, C}, {10, 20, C}, {20, 30, G}, {30, 40, C}};
        const std::vector<FrameSection> want{{0, 20, C}, {20, 30, G}, {30, 40, C}};
        EXPECT_EQ(merge_equal_sections(in), want);
    }
    {
        SCOPED_TRACE("a short section between two of one key disappears into them");
        std::vector<FrameSection> list{{0, 20, C}, {20, 23, G}, {23, 60, C}, {60, 100, Am}};
        // Sections under 10 frames are absorbed; the 3-frame G sits between two C sections, and
        // all three become one C section.
        absorb_short_sections(10, seq, list);
        const std::vector<FrameSection> want{{0, 60, C}, {60, 100, Am}};
        EXPECT_EQ(list, want);
    }
    {
        SCOPED_TRACE("a short first section goes to its next neighbour, a short last one to its previous");
        std::vector<FrameSection> list{{0, 5, G}, {5, 60, C}, {60, 95, Am}, {95, 100, G}};
        absorb_short_sections(10, seq, list);
        const std::vector<FrameSection> want{{0, 60, C}, {60, 100, Am}};
        EXPECT_EQ(list, want);
    }
    {
        SCOPED_TRACE("the neighbour whose key fits better takes it");
        std::vector<FrameSection> list{{0, 20, G}, {20, 30, C}, {30, 100, Am}};
        // At 15 frames the 10-frame C section is short; its frames score higher for G than for Am,
        // so the G neighbour takes it.
        absorb_short_sections(15, seq, list);
        const std::vector<FrameSection> want{{0, 30, G},
                                             {30, 100, Am}};  // frames 20-29 are C: G is closer than Am
        EXPECT_EQ(key_score(G, section_chroma(seq, 20, 30)) > key_score(Am, section_chroma(seq, 20, 30)),
                  true);
        EXPECT_EQ(list, want);
    }
    {
        SCOPED_TRACE("equal scores on both sides: the previous neighbour takes it");
        ChromaSequences silent = seq;
        // Silencing frames 20-22 gives equal scores on both sides.
        for (std::size_t t = 20; t < 23; ++t) silent.chroma[t] = FrameChroma{};
        std::vector<FrameSection> list{{0, 20, C}, {20, 23, G}, {23, 100, Am}};
        absorb_short_sections(10, silent, list);
        const std::vector<FrameSection> want{{0, 23, C}, {23, 100, Am}};
        EXPECT_EQ(list, want);
    }
    {
        SCOPED_TRACE("a single section is never absorbed");
        std::vector<FrameSection> list{{0, 3, G}};
        absorb_short_sections(10, seq, list);
        EXPECT_EQ(list.size(), 1u);
    }
}

TEST(KeySections, RekeyPrefersTheSongKeyWithinTolerance) {
    const ChromaSequences seq = frames_in({{C, 30}, {Am, 30}});
    // Section 0-30 is C; scored against song key G it stays C (G scores clearly less).
    std::vector<FrameSection> list{{0, 30, G}, {30, 60, G}};
    // Both sections start as G; each is re-read from its own frames, C for 0-29 and Am for 30-59.
    rekey_sections(seq, G, list);
    const std::vector<FrameSection> want{{0, 30, C}, {30, 60, Am}};
    EXPECT_EQ(list, want);

    // A section of C frames with song key C is C, and a section without chroma keeps its key.
    ChromaSequences gap = seq;
    for (std::size_t t = 30; t < 60; ++t) gap.chroma[t] = FrameChroma{};
    std::vector<FrameSection> kept{{0, 30, G}, {30, 60, E}};
    // With song key C, the C frames stay C, and the silenced section keeps E because there is
    // nothing to score.
    rekey_sections(gap, C, kept);
    const std::vector<FrameSection> want_kept{{0, 30, C}, {30, 60, E}};
    EXPECT_EQ(kept, want_kept);
}

TEST(KeyReading, CadencesInAll24Keys) {
    for (int mode = 0; mode < 2; ++mode) {
        for (int tonic = 0; tonic < 12; ++tonic) {
            const MusicalKey want{tonic, mode == 0 ? KeyMode::major : KeyMode::minor};
            SCOPED_TRACE(name_of(want));
            // One cadence at 2 s per chord, too short to split into sections.
            const std::vector<float> music = chord_sequence(cadence(tonic, mode == 1), 2.0, kRate);
            const KeyDetection d = detect_key(music, kRate);
            ASSERT_TRUE(d.reading.has_value());
            EXPECT_EQ(name_of(d.reading->key), name_of(want));
            EXPECT_NEAR(d.tuning_cents, 0.0, 3.0);
            EXPECT_TRUE(d.reading->sections.empty());
        }
    }
}

TEST(KeyReading, DetunedMusicKeepsItsKeyAndReportsTheOffset) {
    // A cadence on D, detuned by 35 cents; both the key and the offset must come through.
    const std::vector<float> music = chord_sequence(cadence(2, false), 2.0, kRate, 35.0);
    const KeyDetection d = detect_key(music, kRate);
    ASSERT_TRUE(d.reading.has_value());
    EXPECT_EQ(name_of(d.reading->key), "D");
    EXPECT_NEAR(d.tuning_cents, 35.0, 3.0);
}

TEST(KeyReading, RelativeMajorMinorAmbiguityGivesTheAlternative) {
    // C and Am in equal measure: both keys fit nearly as well.
    const std::vector<Chord> chords{{60, false}, {57, true}, {60, false}, {57, true}};
    const KeyDetection d = detect_key(chord_sequence(chords, 2.0, kRate), kRate);
    ASSERT_TRUE(d.reading.has_value());
    ASSERT_TRUE(d.reading->alternative.has_value());
    const std::set<std::string> both{name_of(d.reading->key), name_of(*d.reading->alternative)};
    EXPECT_EQ(both, (std::set<std::string>{"C", "Am"}));
}

TEST(KeyReading, ModulationHalfWayGivesTwoSections) {
    // 40 s of cadences in C, then 40 s in E, from a 44.1 kHz stereo source.
    std::vector<Chord> chords;
    for (int i = 0; i < 5; ++i)
        for (const Chord& c : cadence(0, false)) chords.push_back(c);
    for (int i = 0; i < 5; ++i)
        for (const Chord& c : cadence(4, false)) chords.push_back(c);
    // A 44.1 kHz stereo source, decimated the way the analyzer does it.
    const Decimated in = analysis_input(chord_sequence(chords, 2.0, 44100.0));
    ASSERT_EQ(in.rate_hz, 22050.0);
    const KeyDetection d = detect_key(in.samples, in.rate_hz);
    ASSERT_TRUE(d.reading.has_value());
    const auto& sections = d.reading->sections;
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].start, 0.0);
    EXPECT_EQ(name_of(sections[0].key), "C");
    EXPECT_EQ(name_of(sections[1].key), "E");
    EXPECT_NEAR(sections[0].end, 40.0, 2.0);
    EXPECT_EQ(sections[0].end, sections[1].start);
    // The frame count is taken from the decimated length. The last section ends at
    // frames·4096/rate seconds, the end of the last hop: an 80 s input gives 429 frames, about
    // 79.69 s.
    const double frames = std::floor((in.samples.size() - 8192.0) / 4096.0) + 1.0;
    EXPECT_DOUBLE_EQ(sections[1].end, frames / (in.rate_hz / 4096.0));
    // Windows of 15 s exist for an 80 s track, and most of them agree with one of the two keys.
    EXPECT_GT(d.reading->confidence.total, 0u);
}

TEST(KeyReading, NonFiniteSamplesCostOnlyTheFramesAroundThem) {
    std::vector<Chord> chords;
    for (int i = 0; i < 3; ++i)
        for (const Chord& c : cadence(5, true)) chords.push_back(c);
    std::vector<float> music = chord_sequence(chords, 2.0, kRate);
    // NaN at one third and infinity at two thirds of three F minor cadences.
    music[music.size() / 3] = std::numeric_limits<float>::quiet_NaN();
    music[2 * music.size() / 3] = std::numeric_limits<float>::infinity();
    const KeyDetection d = detect_key(music, kRate);
    ASSERT_TRUE(d.reading.has_value());
    EXPECT_EQ(name_of(d.reading->key), "Fm");
    EXPECT_TRUE(std::isfinite(d.tuning_cents));
}

TEST(KeyReading, SilenceAndShortSignalsGiveNoKey) {
    // 10 s of silence, one sample short of a frame, and an empty signal.
    const KeyDetection silent = detect_key(std::vector<float>(10 * 22050, 0.0f), kRate);
    EXPECT_FALSE(silent.reading.has_value());
    EXPECT_EQ(silent.tuning_cents, 0.0);
    const KeyDetection short_one = detect_key(sine(440.0, kRate, 8191, 0.5), kRate);
    EXPECT_FALSE(short_one.reading.has_value());
    const KeyDetection empty = detect_key({}, kRate);
    EXPECT_FALSE(empty.reading.has_value());
}

namespace {

// Cadences in major keys: (tonic, number of 8 s cadences) in order, 2 s per chord.
std::vector<float> major_cadences(std::initializer_list<std::pair<int, int>> parts) {
    std::vector<Chord> chords;
    for (const auto& [tonic, count] : parts)
        for (int i = 0; i < count; ++i)
            for (const Chord& c : cadence(tonic, false)) chords.push_back(c);
    return chord_sequence(chords, 2.0, kRate);
}

}  // namespace

TEST(KeyReading, ConfidenceCountsTheWindowsThatReadTheSongKey) {
    // 64 s: 343 frames, 80-frame windows every 40 frames, 7 windows. 80 s: 429 frames, 9 windows.
    {
        SCOPED_TRACE("one key throughout: every window agrees");
        const KeyDetection d = detect_key(major_cadences({{5, 8}}), kRate);
        ASSERT_TRUE(d.reading.has_value());
        EXPECT_EQ(name_of(d.reading->key), "F");
        // All seven windows read F, which gives level high.
        EXPECT_EQ(d.reading->confidence, (Confidence{ConfidenceLevel::high, 7, 7}));
    }
    {
        SCOPED_TRACE("half in C, half in E: about half the windows agree");
        // 40 s of C then 40 s of E; 9 windows, fewer than 7 of which agree.
        const KeyDetection d = detect_key(major_cadences({{0, 5}, {4, 5}}), kRate);
        ASSERT_TRUE(d.reading.has_value());
        EXPECT_EQ(d.reading->confidence.level, ConfidenceLevel::medium);
        EXPECT_EQ(d.reading->confidence.total, 9u);
        EXPECT_LT(d.reading->confidence.agreeing, 7u);
    }
}

TEST(KeyReading, SectionsNeedTwoLongStretchesInDifferentKeys) {
    {
        // Of 96 s in total, 16 s of E is under a fifth (19.2 s), too short to form sections.
        SCOPED_TRACE("C, 16 s of E (less than a fifth of the track), C: no sections");
        const KeyDetection d = detect_key(major_cadences({{0, 5}, {4, 2}, {0, 5}}), kRate);
        ASSERT_TRUE(d.reading.has_value());
        EXPECT_EQ(name_of(d.reading->key), "C");
        EXPECT_TRUE(d.reading->sections.empty());
    }
    {
        SCOPED_TRACE("C, E, C of 32 s each: three sections, the outer two in one key");
        // 96 s in thirds of 32 s; the boundaries must fall near 32 s and 64 s, and each section
        // ends where the next begins.
        const KeyDetection d = detect_key(major_cadences({{0, 4}, {4, 4}, {0, 4}}), kRate);
        ASSERT_TRUE(d.reading.has_value());
        const auto& s = d.reading->sections;
        ASSERT_EQ(s.size(), 3u);
        EXPECT_EQ(s[0].start, 0.0);
        EXPECT_EQ(name_of(s[0].key), "C");
        EXPECT_EQ(name_of(s[1].key), "E");
        EXPECT_EQ(name_of(s[2].key), "C");
        EXPECT_NEAR(s[1].start, 32.0, 2.0);
        EXPECT_NEAR(s[1].end, 64.0, 2.0);
        EXPECT_EQ(s[0].end, s[1].start);
        EXPECT_EQ(s[1].end, s[2].start);
    }
}
