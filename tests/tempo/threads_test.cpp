// The tempo of a long recording measured on several threads: the same readings, bit for bit, as on
// one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/tempo.hpp"
#include "tempo_signals.hpp"

using namespace kestrune;

namespace {

constexpr double kRate = 22050;

}  // namespace

TEST(TempoThreads, LongRecordingReadsTheSameOnAnyNumberOfThreads) {
    // Just long enough for the stage to take threads of its own: its onset frames fall into three
    // pieces, and its tempo changes, so there are sections to measure as well.
    const auto signal = test::render_groove(kRate, 100, {{120, 50}, {96, 1e9}}, {.chords = true});
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(tempo_parts(signal.size()), 1u);
    }
    EXPECT_EQ(tempo_parts(signal.size() / 2), 1u) << "a short file stays on one thread";

    const OnsetEnvelopes one = onset_envelopes(signal, kRate, 1);
    ASSERT_FALSE(one.bands.empty());
    const TempoStageResult want = detect_tempo(signal, kRate, 60, 200, 1);
    ASSERT_TRUE(want.first.has_value());
    ASSERT_GE(want.second.size(), 2u) << "the signal must exercise the sections";
    for (const unsigned parts : {2u, 3u, 4u, 7u}) {
        SCOPED_TRACE(testing::Message() << parts << " threads");
        EXPECT_EQ(onset_envelopes(signal, kRate, parts).bands, one.bands);
        EXPECT_EQ(detect_tempo(signal, kRate, 60, 200, parts), want);
    }
    EXPECT_EQ(tempo_stage_main(signal, kRate, 60, 200), want);

    // The reading's threads hand their buffers on from the windows to the first beat and the
    // sections: what they read must be what each gives on its own, with nothing left over.
    EXPECT_EQ(want.first->firstBeat, first_beat(one, want.first->bpm));
    EXPECT_EQ(want.second, tempo_sections(one, want.first->bpm, 60, 200));
}

TEST(TempoThreads, EveryIndexRunsOnceOnItsPart) {
    struct Case {
        unsigned parts;
        std::size_t count;
    };
    const Case cases[] = {{1, 5}, {4, 0}, {4, 1}, {4, 3}, {4, 200}, {3, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parts << " parts, " << c.count << " indices");
        std::vector<std::atomic<int>> runs(c.count);
        std::mutex lock;
        std::vector<std::set<std::thread::id>> threads_of_part(c.parts);
        run_indexed(c.parts, c.count, [&](unsigned part, std::size_t i) {
            EXPECT_LT(part, c.parts);
            ++runs[i];
            const std::lock_guard guard(lock);
            threads_of_part[part].insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i], 1) << i;
        for (const auto& threads : threads_of_part) EXPECT_LE(threads.size(), 1u);
        for (const auto id : threads_of_part[0])
            EXPECT_EQ(id, std::this_thread::get_id()) << "part 0 is the caller";
    }
}

TEST(TempoThreads, AFailureStopsTheWorkAndIsRethrown) {
    // From index 10 on every index fails: each worker stops at its first failure, so at most one
    // index per part runs past the tenth, and the failure comes out of the call.
    for (const unsigned parts : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << parts << " parts");
        std::atomic<std::size_t> started{0};
        EXPECT_THROW(run_indexed(parts, 10'000,
                                 [&](unsigned, std::size_t i) {
                                     ++started;
                                     if (i >= 10) throw std::runtime_error("broken window");
                                 }),
                     std::runtime_error);
        EXPECT_LE(started.load(), 10u + parts);
    }
}

TEST(OnsetEnvelopeBuilder, PiecesGiveTheSameCurvesAndReadingAsTheWholeSignal) {
    // However the signal arrives, the curves and the tempo read from them are the same bits as from
    // the whole signal at once.
    const auto groove = test::render_groove(kRate, 40, {{120, 20}, {96, 1e9}}, {.chords = true});
    struct Case {
        const char* name;
        std::size_t samples;
        std::vector<std::size_t> pieces;  // sizes, repeated until the signal ends
    };
    const Case cases[] = {
        {"all at once", groove.size(), {groove.size()}},
        {"decoder blocks", groove.size(), {16'384}},
        {"pieces shorter than a hop, of every size", groove.size(), {1, 255, 256, 257, 1'023, 1'024, 3'001, 7}},
        {"an empty piece between others", groove.size(), {5'000, 0, 9'000}},
        {"shorter than one frame", 1'023, {100}},
        {"exactly one frame", 1'024, {512}},
        {"one frame and a hop less a sample", 1'279, {1'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::span<const float> signal = std::span<const float>(groove).first(c.samples);
        const OnsetEnvelopes want = onset_envelopes(signal, kRate);
        OnsetEnvelopeBuilder builder(kRate);
        for (std::size_t at = 0, i = 0; at < signal.size(); ++i) {
            const std::size_t n = std::min(c.pieces[i % c.pieces.size()], signal.size() - at);
            builder.append(signal.subspan(at, n));
            at += n;
        }
        EXPECT_EQ(builder.frames(), signal.size() < 1'024 ? 0 : (signal.size() - 1'024) / 256 + 1);
        const OnsetEnvelopes got = builder.finish(3);
        EXPECT_EQ(got.frame_rate, want.frame_rate);
        EXPECT_EQ(got.bands, want.bands);
        EXPECT_EQ(detect_tempo(got, 60, 200, 2), detect_tempo(signal, kRate, 60, 200, 1));
        EXPECT_EQ(builder.frames(), 0u) << "finishing empties the builder";
    }
    // A rate without any onset band measures nothing, like the whole-signal form.
    OnsetEnvelopeBuilder slow(40.0);
    slow.append(groove);
    EXPECT_EQ(slow.frames(), 0u);
    EXPECT_TRUE(slow.finish().bands.empty());
    EXPECT_TRUE(onset_envelopes(groove, 40.0).bands.empty());
}

