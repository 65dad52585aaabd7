// The full-rate stages fed a block at a time give exactly what they give over the whole signal,
// whatever the blocks: one frame, odd sizes, random sizes, one block for everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/analyzer.hpp"
#include "engine/loudness.hpp"
#include "engine/signal_hand_over.hpp"
#include "engine/signal_report.hpp"
#include "engine/stream_stages.hpp"

using namespace kestrune;

namespace {

struct Signal {
    const char* why;
    double rate;
    std::vector<SampleBuffer> channels;
};

// Music-like: a few tones and noise, some clipped stretches, silence at both ends.
Signal make_signal(const char* why, double rate, std::size_t channels, std::size_t frames, unsigned seed) {
    Signal s{why, rate, {}};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    for (std::size_t c = 0; c < channels; ++c) {
        SampleBuffer ch(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / rate;
            float v = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * (220.0 + 110.0 * c) * t) +
                                         0.2 * std::sin(2.0 * std::numbers::pi * 3.1 * t)) +
                      noise(rng);
            if (i < frames / 20 || i > frames - frames / 15) v *= 0.0001f;  // silence at the ends
            if (i % 5000 < 4 + c) v = c % 2 ? -1.0f : 1.0f;                  // clipped runs of 4 and more
            ch[i] = v;
        }
        s.channels.push_back(std::move(ch));
    }
    return s;
}

// Block sizes that cover `frames`: every size from `sizes` in turn, or random ones.
std::vector<std::size_t> blocks(std::size_t frames, const std::string& scheme, unsigned seed) {
    std::vector<std::size_t> out;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> any(1, 70000);
    for (std::size_t done = 0; done < frames;) {
        std::size_t n = frames;
        if (scheme == "one frame") n = 1;
        if (scheme == "odd") n = out.size() % 2 ? 4097 : 3;
        if (scheme == "random") n = any(rng);
        n = std::min(n, frames - done);
        out.push_back(n);
        done += n;
    }
    return out;
}

// Feeds `sig` to `feed(pointers, frames)` in the given blocks.
template <class Feed>
void stream(const Signal& sig, const std::vector<std::size_t>& sizes, Feed feed) {
    std::size_t at = 0;
    std::vector<const float*> p(sig.channels.size());
    for (const std::size_t n : sizes) {
        for (std::size_t c = 0; c < p.size(); ++c) p[c] = sig.channels[c].data() + at;
        feed(ChannelBlock(p.data(), p.size()), n);
        at += n;
    }
}

bool same_bits(const std::vector<float>& a, std::span<const float> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
    return true;
}

std::vector<Signal> signals() {
    std::vector<Signal> out;
    out.push_back(make_signal("stereo 44.1 kHz, 3.3 s", 44100.0, 2, 145531, 1));
    out.push_back(make_signal("mono 48 kHz, shorter than a loudness sub-block", 48000.0, 1, 3001, 2));
    out.push_back(make_signal("three channels at 96 kHz", 96000.0, 3, 200003, 3));
    out.push_back(make_signal("stereo 192 kHz, no oversampling", 192000.0, 2, 100000, 4));
    out.push_back(make_signal("five channels at 22.05 kHz, below the analysis rate", 22050.0, 5, 70001, 5));
    out.push_back(make_signal("5.1 at 48 kHz", 48000.0, 6, 50001, 7));
    // Runs of every length from one to five clipped samples, so that runs of two (not counted) and
    // of exactly three meet every block border.
    Signal runs = make_signal("stereo, clipped runs of one to five samples", 44100.0, 2, 60001, 6);
    for (std::size_t c = 0; c < 2; ++c) {
        SampleBuffer& ch = runs.channels[c];
        for (std::size_t i = 0; i < ch.size(); ++i) {
            if (i % 5000 < 4 + c) ch[i] = 0.5f;  // the signal's own runs out of the way
            const std::size_t at = i % 997, length = (i / 997 + c) % 5 + 1;
            if (at >= 10 && at < 10 + length) ch[i] = (i / 997) % 2 ? -1.0f : 0.99995f;
        }
    }
    out.push_back(std::move(runs));
    return out;
}

}  // namespace

TEST(StreamedStages, GiveTheWholeSignalsReadingsToTheBit) {
    const char* schemes[] = {"whole", "one frame", "odd", "random"};
    for (const Signal& sig : signals()) {
        const std::size_t frames = sig.channels[0].size();
        DecodedAudio audio;
        audio.channels = sig.channels;
        audio.sampleRate = sig.rate;
        const LoudnessProfile loudness = analyze_loudness(audio);
        const double true_peak = measure_true_peak(audio.channels, sig.rate);
        const SignalReport report = analyze_signal(audio);
        const PreparedSignal prepared = prepare_signal(audio.channels, sig.rate);
        ASSERT_TRUE(loudness.integrated.has_value()) << sig.why;

        for (const char* scheme : schemes) {
            // One-frame blocks over the longer signals take long and add nothing to the short one's.
            if (std::string(scheme) == "one frame" && frames > 150000) continue;
            SCOPED_TRACE(std::string(sig.why) + ", blocks: " + scheme);
            const auto sizes = blocks(frames, scheme, 7);
            LoudnessMeter meter(sig.rate, sig.channels.size());
            std::vector<ChannelTruePeak> peaks;
            for (std::size_t c = 0; c < sig.channels.size(); ++c) peaks.emplace_back(sig.rate);
            SignalScanner scanner(sig.rate, sig.channels.size());
            SignalPreparer preparer(sig.rate, sig.channels.size(), frames, true);
            stream(sig, sizes, [&](ChannelBlock b, std::size_t n) {
                meter.feed(b, n);
                for (std::size_t c = 0; c < b.size(); ++c) peaks[c].feed(b[c], n);
                scanner.feed(b, n);
                preparer.feed(b, n);
            });
            EXPECT_EQ(meter.finish(), loudness);
            std::vector<float> channel_peaks;
            for (auto& p : peaks) channel_peaks.push_back(p.finish());
            EXPECT_EQ(std::bit_cast<std::uint64_t>(true_peak_dbtp(channel_peaks)),
                      std::bit_cast<std::uint64_t>(true_peak));
            EXPECT_EQ(scanner.finish(), report);
            const PreparedStream got = preparer.finish();
            EXPECT_EQ(got.frames, frames);
            EXPECT_EQ(got.decimated.factor, prepared.decimated.factor);
            EXPECT_EQ(got.decimated.rate_hz, prepared.decimated.rate_hz);
            EXPECT_TRUE(same_bits(std::vector<float>(got.decimated.samples.begin(), got.decimated.samples.end()),
                                  prepared.decimated.samples));
            ASSERT_TRUE(got.waveform.has_value());
            EXPECT_TRUE(same_bits(got.waveform->peaks, prepared.waveform.peaks));
            EXPECT_TRUE(same_bits(got.waveform->rms, prepared.waveform.rms));
        }
    }
}

TEST(StreamedStages, TheWaveformWaitsForASecondPassWhenTheStatedLengthIsWrong) {
    const Signal sig = make_signal("stereo", 44100.0, 2, 50000, 9);
    const PreparedSignal whole = prepare_signal(sig.channels, sig.rate);
    struct Case {
        const char* why;
        std::optional<std::uint64_t> stated;
        bool waveform;
    };
    const Case cases[] = {
        {"the stated length is the real one", 50000, true},
        {"stated longer than it is", 60000, false},
        {"stated shorter than it is", 40000, false},
        {"no length stated", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SignalPreparer preparer(sig.rate, 2, c.stated);
        stream(sig, blocks(50000, "odd", 1), [&](ChannelBlock b, std::size_t n) { preparer.feed(b, n); });
        const PreparedStream got = preparer.finish();
        EXPECT_EQ(got.waveform.has_value(), c.waveform);
        // The analysis signal never depends on the stated length.
        EXPECT_TRUE(same_bits(std::vector<float>(got.decimated.samples.begin(), got.decimated.samples.end()),
                              whole.decimated.samples));
        // The second pass: the waveform alone, laid out by the real length.
        SignalPreparer second(sig.rate, 2, got.frames, false);
        stream(sig, blocks(50000, "random", 2), [&](ChannelBlock b, std::size_t n) { second.feed(b, n); });
        const PreparedStream again = second.finish();
        ASSERT_TRUE(again.waveform.has_value());
        EXPECT_TRUE(same_bits(again.waveform->peaks, whole.waveform.peaks));
        EXPECT_TRUE(again.decimated.samples.empty());
    }
}

TEST(StreamedStages, NothingFedGivesTheEmptySignalsReadings) {
    DecodedAudio empty;
    empty.channels.resize(2);
    empty.sampleRate = 44100.0;
    LoudnessMeter meter(44100.0, 2);
    SignalScanner scanner(44100.0, 2);
    SignalPreparer preparer(44100.0, 2, std::nullopt);
    ChannelTruePeak peak(44100.0);
    EXPECT_EQ(meter.finish(), analyze_loudness(empty));
    EXPECT_EQ(scanner.finish(), analyze_signal(empty));
    EXPECT_EQ(true_peak_dbtp(std::vector<float>{peak.finish()}), measure_true_peak(empty.channels, 44100.0));
    const PreparedStream got = preparer.finish();
    ASSERT_TRUE(got.waveform.has_value());
    EXPECT_TRUE(got.waveform->peaks.empty());
    EXPECT_TRUE(got.decimated.samples.empty());
}

// The analysis signal's ring between the decimation and the thread that measures it: whatever the
// pieces, across many turns of a small ring with the writer waiting for room, the reader gets every
// sample once, in order; a close from the reader's side frees a writer waiting for room.
TEST(SignalHandOver, HandsEverySampleOnInOrderThroughAFullRing) {
    struct Case {
        const char* why;
        std::size_t ring;
        std::vector<std::size_t> pieces;  // sizes put, repeated until the signal ends
        std::size_t samples;
    };
    const Case cases[] = {
        {"pieces smaller than the ring", 1000, {1, 7, 250, 999, 3}, 100'000},
        {"pieces larger than the ring", 1000, {4097, 1, 2500}, 100'000},
        {"the ring of the analysis, past one turn", std::size_t{1} << 22, {8192, 1, 8191}, 6'000'000},
        {"a ring too small is made larger", 1, {3, 5}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> signal(c.samples);
        for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(i);
        SignalHandOver hand_over(c.ring);
        std::vector<float> got;
        double waited = 0.0;
        std::thread reader([&] {
            while (hand_over.take([&](std::span<const float> piece) { got.insert(got.end(), piece.begin(), piece.end()); },
                                  waited)) {
            }
        });
        for (std::size_t at = 0, i = 0; at < signal.size(); ++i) {
            const std::size_t n = std::min(c.pieces[i % c.pieces.size()], signal.size() - at);
            hand_over.put(std::span<const float>(signal).subspan(at, n));
            at += n;
        }
        hand_over.end();
        reader.join();
        EXPECT_EQ(got, signal);
    }

    // The reader stops (its measurement failed): a writer waiting for room returns, and later puts
    // return at once.
    SignalHandOver hand_over(16);
    std::atomic<bool> took = false;
    std::thread reader([&] {
        double waited = 0.0;
        hand_over.take([&](std::span<const float>) { took = true; }, waited);
        hand_over.close();
    });
    const std::vector<float> many(1000, 1.0f);
    hand_over.put(many);
    hand_over.put(many);
    reader.join();
    EXPECT_TRUE(took);
}
