// The analyzer's threads, joins and assembly, with stand-in stages that record what they were given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/analyzer.hpp"

using namespace kestrune;

namespace {

struct Seen {
    std::mutex lock;
    std::size_t tempo_samples = 0, key_samples = 0;
    double tempo_rate = 0, key_rate = 0, low = 0, high = 0;
    const DecodedAudio* loudness_audio = nullptr;
    const DecodedAudio* signal_audio = nullptr;
    std::size_t peak_channels = 0;
    std::thread::id peak_thread;
    std::set<std::thread::id> stage_threads;
};

// A loudness profile with a recognisable integrated value and one short-term point, so the test
// can tell it was passed through unchanged.
LoudnessProfile profile_with(double integrated) {
    LoudnessProfile p;
    p.integrated = integrated;
    p.shortTerm = {-20.0f};
    return p;
}

// Stages that answer with fixed, recognisable readings and note their inputs.
AnalysisStages recording_stages(Seen& seen) {
    AnalysisStages s;
    // The tempo stage answers with a reading and one section covering 0 to 1 s at the same BPM.
    // The test checks that both reach the result.
    s.tempo = [&seen](std::span<const float> x, double rate, double low, double high) {
        std::lock_guard l(seen.lock);
        seen.tempo_samples = x.size();
        seen.tempo_rate = rate;
        seen.low = low;
        seen.high = high;
        seen.stage_threads.insert(std::this_thread::get_id());
        TempoReading t;
        t.bpm = 123.45;
        return std::make_pair(std::optional<TempoReading>(t), std::vector<TempoSection>{{0.0, 1.0, 123.45}});
    };
    // Key 9 in minor mode is what the assembly test expects back unchanged as the result's key,
    // with tuning -12.5 cents.
    s.key = [&seen](std::span<const float> x, double rate) {
        std::lock_guard l(seen.lock);
        seen.key_samples = x.size();
        seen.key_rate = rate;
        seen.stage_threads.insert(std::this_thread::get_id());
        KeyDetection k;
        k.tuning_cents = -12.5;
        k.reading = KeyReading{};
        k.reading->key = {9, KeyMode::minor};
        return k;
    };
    // Loudness and signal keep the address of the audio they were given, so the test can check
    // that they got the caller's object, not a copy.
    s.loudness = [&seen](const DecodedAudio& a) {
        std::lock_guard l(seen.lock);
        seen.loudness_audio = &a;
        seen.stage_threads.insert(std::this_thread::get_id());
        return profile_with(-14.25);
    };
    s.signal = [&seen](const DecodedAudio& a) {
        std::lock_guard l(seen.lock);
        seen.signal_audio = &a;
        seen.stage_threads.insert(std::this_thread::get_id());
        SignalReport r;
        r.clippedRuns = 7;
        return r;
    };
    // The true peak keeps its thread id apart from stage_threads. That lets the test show it ran
    // on the caller's thread while the other four stages ran elsewhere.
    s.true_peak = [&seen](std::span<const SampleBuffer> ch, double) {
        std::lock_guard l(seen.lock);
        seen.peak_channels = ch.size();
        seen.peak_thread = std::this_thread::get_id();
        return -0.5;
    };
    return s;
}

// Two channels of constant 0.25, whose lengths may differ, so the edge cases can check which
// channel's length governs.
DecodedAudio stereo(std::size_t left, std::size_t right, double rate) {
    DecodedAudio a;
    a.channels = {std::vector<float>(left, 0.25f), std::vector<float>(right, 0.25f)};
    a.sampleRate = rate;
    return a;
}

}  // namespace

TEST(Analyze, AssemblesTheStagesAnswers) {
    Seen seen;
    DecodedAudio audio = stereo(48000, 48000, 48000.0);
    audio.format = SourceFormat{"WAV", 24, false, true};
    const AnalysisResult r = analyze(audio, 70.0, 140.0, recording_stages(seen));

    // 48000 frames at 48000 Hz is one second.
    EXPECT_EQ(r.duration, 1.0);
    EXPECT_EQ(r.sampleRate, 48000.0);
    EXPECT_EQ(r.channelCount, 2u);
    ASSERT_TRUE(r.tempo.has_value());
    EXPECT_EQ(r.tempo->bpm, 123.45);
    EXPECT_EQ(r.tempoSections.size(), 1u);
    ASSERT_TRUE(r.key.has_value());
    EXPECT_EQ(r.key->key, (MusicalKey{9, KeyMode::minor}));
    EXPECT_EQ(r.tuningCents, -12.5);
    EXPECT_EQ(r.loudness, std::optional<double>(-14.25));
    ASSERT_TRUE(r.loudnessProfile.has_value());
    EXPECT_EQ(r.loudness, r.loudnessProfile->integrated);
    EXPECT_EQ(r.truePeak, -0.5);
    ASSERT_TRUE(r.signal.has_value());
    EXPECT_EQ(r.signal->clippedRuns, 7u);
    EXPECT_EQ(r.format, audio.format);
    EXPECT_EQ(r.waveform.peaks.size(), 1200u);
    EXPECT_GE(r.analysisTime, 0.0);

    // Tempo and key get the decimated mono signal; loudness and signal the decoded audio itself.
    EXPECT_EQ(seen.tempo_samples, 24000u);
    // 48 kHz is decimated by 2, so one second becomes 24000 samples at 24000 Hz.
    EXPECT_EQ(seen.tempo_rate, 24000.0);
    EXPECT_EQ(seen.key_samples, 24000u);
    EXPECT_EQ(seen.key_rate, 24000.0);
    EXPECT_EQ(seen.low, 70.0);
    EXPECT_EQ(seen.high, 140.0);
    EXPECT_EQ(seen.loudness_audio, &audio);
    EXPECT_EQ(seen.signal_audio, &audio);
    EXPECT_EQ(seen.peak_channels, 2u);
    // The true peak runs on the calling thread, each stage on a thread of its own.
    EXPECT_EQ(seen.peak_thread, std::this_thread::get_id());
    // Four distinct ids, none of them the caller's, means each stage had its own thread.
    EXPECT_EQ(seen.stage_threads.size(), 4u);
    EXPECT_EQ(seen.stage_threads.count(std::this_thread::get_id()), 0u);
}

// Each case fixes the decimation factor and the waveform size, traced through what the stages
// received.
TEST(Analyze, EdgeInputs) {
    struct Case {
        const char* why;
        DecodedAudio audio;
        std::size_t analysis_samples;
        double analysis_rate;
        double duration;
        std::size_t waveform_points;
    };
    DecodedAudio none;
    none.sampleRate = 44100.0;
    DecodedAudio no_rate = stereo(1000, 1000, 0.0);
    // 44.1 kHz halves to 22050 samples, 32 kHz stays at factor 1, and 96 kHz divides by 4, so 3
    // samples give 0. The waveform has min(samples, 1200) points, taken from the first channel's
    // length. With no channels the rate is still halved. With a rate of 0 the samples pass
    // undecimated and the duration is 0.
    const Case cases[] = {
        {"44.1 kHz is analysed at 22.05 kHz", stereo(44100, 44100, 44100.0), 22050, 22050.0, 1.0, 1200},
        {"32 kHz is not decimated", stereo(32000, 32000, 32000.0), 32000, 32000.0, 1.0, 1200},
        {"1000 samples give one point per sample", stereo(1000, 1000, 32000.0), 1000, 32000.0,
         1000.0 / 32000.0, 1000},
        {"1201 samples give 1200 points", stereo(1201, 1201, 32000.0), 1201, 32000.0, 1201.0 / 32000.0, 1200},
        {"fewer samples than the factor", stereo(3, 3, 96000.0), 0, 24000.0, 3.0 / 96000.0, 3},
        {"a longer second channel: first channel's length", stereo(500, 900, 32000.0), 500, 32000.0,
         500.0 / 32000.0, 500},
        {"a shorter second channel", stereo(900, 500, 32000.0), 900, 32000.0, 900.0 / 32000.0, 900},
        {"no channel", none, 0, 44100.0 / 2.0, 0.0, 0},
        {"no rate", no_rate, 1000, 0.0, 0.0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Seen seen;
        const AnalysisResult r = analyze(c.audio, 60.0, 200.0, recording_stages(seen));
        EXPECT_EQ(seen.tempo_samples, c.analysis_samples);
        EXPECT_EQ(seen.key_samples, c.analysis_samples);
        EXPECT_EQ(seen.key_rate, c.analysis_rate);
        EXPECT_DOUBLE_EQ(r.duration, c.duration);
        EXPECT_EQ(r.channelCount, c.audio.channels.size());
        EXPECT_EQ(r.waveform.peaks.size(), c.waveform_points);
    }
}

// A left channel of +0.25 and a right of -0.25 cancel in the waveform, so every point is 0. The
// true peak and signal stages still see both channels.
TEST(Analyze, OppositeChannelsGiveAFlatWaveformButReachTheMeters) {
    Seen seen;
    DecodedAudio audio = stereo(4000, 4000, 32000.0);
    for (float& x : audio.channels[1]) x = -x;
    const AnalysisResult r = analyze(audio, 60.0, 200.0, recording_stages(seen));
    ASSERT_EQ(r.waveform.peaks.size(), 1200u);
    for (std::size_t i = 0; i < r.waveform.peaks.size(); ++i) {
        ASSERT_EQ(r.waveform.peaks[i], 0.0f);
        ASSERT_EQ(r.waveform.rms[i], 0.0f);
    }
    EXPECT_EQ(seen.peak_channels, 2u);
    EXPECT_EQ(seen.signal_audio, &audio);
}

// The cases show that the reported text comes from the first failed stage in join order: tempo,
// key, loudness, signal. The slow stages that succeed show the throw waits until every thread has
// ended.
TEST(Analyze, AFailedStageStopsWithTheFirstTextInJoinOrderAfterAllThreadsEnded) {
    struct Case {
        const char* why;
        bool tempo, key, loudness, signal;  // which stages throw
        const char* text;
    };
    const Case cases[] = {
        {"tempo alone", true, false, false, false, "tempo stage panicked"},
        {"key alone", false, true, false, false, "key stage panicked"},
        {"loudness alone", false, false, true, false, "loudness stage panicked"},
        {"signal alone", false, false, false, true, "signal stage panicked"},
        {"tempo before key", true, true, false, false, "tempo stage panicked"},
        {"key before signal", false, true, false, true, "key stage panicked"},
        {"loudness before signal", false, false, true, true, "loudness stage panicked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Seen seen;
        AnalysisStages s = recording_stages(seen);
        // Stages that succeed take a while, so a stop that did not wait for them would show.
        std::atomic<int> finished{0};
        const auto slow = [&finished] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ++finished;
        };
        // Throws a plain runtime_error; the analyzer turns it into AnalysisStopped with its own "…
        // stage panicked" text.
        const auto fail = [](const char* what) { throw std::runtime_error(what); };
        // A copy of the recording stages taken before they are replaced, so each wrapper calls the
        // original and not itself.
        const AnalysisStages ok = s;
        s.tempo = [&, ok](std::span<const float> x, double r, double lo, double hi) {
            if (c.tempo) fail("tempo");
            slow();
            return ok.tempo(x, r, lo, hi);
        };
        s.key = [&, ok](std::span<const float> x, double r) {
            if (c.key) fail("key");
            slow();
            return ok.key(x, r);
        };
        s.loudness = [&, ok](const DecodedAudio& a) {
            if (c.loudness) fail("loudness");
            slow();
            return ok.loudness(a);
        };
        s.signal = [&, ok](const DecodedAudio& a) {
            if (c.signal) fail("signal");
            slow();
            return ok.signal(a);
        };
        // Bools count as 0 or 1, so this is the number of stages that did not throw.
        const int succeeding = 4 - c.tempo - c.key - c.loudness - c.signal;
        try {
            analyze(stereo(1000, 1000, 44100.0), 60.0, 200.0, s);
            ADD_FAILURE() << "no stop";
        } catch (const AnalysisStopped& e) {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(finished.load(), succeeding);
        }
        // The true peak runs on the caller's thread while the stages run, so it completed even
        // though a stage failed.
        EXPECT_EQ(seen.peak_channels, 2u);  // the true peak was measured meanwhile
    }
}

TEST(Analyze, AStageOutOfMemoryIsToldAsSuchBeforeAnyOtherFailure) {
    // Running out of memory says nothing about the file, so the caller must be able to tell it from
    // a stage that failed on the file's content, even when an earlier stage failed that way too.
    struct Case {
        const char* why;
        bool tempo_fails;  // with a plain error
        // Index of the stage that throws bad_alloc.
        int out_of_memory;  // 0 tempo, 1 key, 2 loudness, 3 signal
    };
    const Case cases[] = {
        {"tempo", false, 0}, {"key", false, 1}, {"loudness", false, 2},
        {"signal", false, 3}, {"signal, after a failed tempo", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Seen seen;
        AnalysisStages s = recording_stages(seen);
        const AnalysisStages ok = s;
        std::atomic<int> finished{0};
        s.tempo = [&, ok](std::span<const float> x, double r, double lo, double hi) {
            if (c.out_of_memory == 0) throw std::bad_alloc();
            if (c.tempo_fails) throw std::runtime_error("tempo");
            ++finished;
            return ok.tempo(x, r, lo, hi);
        };
        s.key = [&, ok](std::span<const float> x, double r) {
            if (c.out_of_memory == 1) throw std::bad_alloc();
            ++finished;
            return ok.key(x, r);
        };
        s.loudness = [&, ok](const DecodedAudio& a) {
            if (c.out_of_memory == 2) throw std::bad_alloc();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a stop must wait for it
            ++finished;
            return ok.loudness(a);
        };
        s.signal = [&, ok](const DecodedAudio& a) {
            if (c.out_of_memory == 3) throw std::bad_alloc();
            ++finished;
            return ok.signal(a);
        };
        EXPECT_THROW(analyze(stereo(1000, 1000, 44100.0), 60.0, 200.0, s), std::bad_alloc);
        // Three of the four stages do not throw bad_alloc. One fewer finishes when tempo also
        // fails plainly. Each count shows that the bad_alloc was rethrown only after the threads
        // were joined, and ahead of tempo's earlier plain failure.
        EXPECT_EQ(finished.load(), 3 - (c.tempo_fails ? 1 : 0));
    }
}

// The true peak throws on the calling thread while the key stage is still sleeping. The count of 1
// shows that analyze joined the key thread before letting bad_alloc out.
TEST(Analyze, AFailedTruePeakStillJoinsTheStages) {
    Seen seen;
    AnalysisStages s = recording_stages(seen);
    std::atomic<int> finished{0};
    const auto ok_key = s.key;
    s.key = [&finished, ok_key](std::span<const float> x, double r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++finished;
        return ok_key(x, r);
    };
    s.true_peak = [](std::span<const SampleBuffer>, double) -> double { throw std::bad_alloc(); };
    EXPECT_THROW(analyze(stereo(1000, 1000, 44100.0), 60.0, 200.0, s), std::bad_alloc);
    EXPECT_EQ(finished.load(), 1);
}
