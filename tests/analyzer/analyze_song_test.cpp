// The whole analysis with the program's own stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/analyzer.hpp"
#include "engine/key_names.hpp"
#include "engine/test_song.hpp"

using namespace kestrune;

// Runs the real stages on the rendered test song, expecting it to read as A minor at 120 BPM with
// no key sections and about zero tuning offset; only the analysis time varies between runs.
TEST(AnalyzeTestSong, ReadsAMinorAt120Bpm) {
    auto [left, right] = render_test_song();
    DecodedAudio audio;
    audio.channels = {std::move(left), std::move(right)};
    audio.sampleRate = kTestSongRate;
    audio.format = SourceFormat{"WAV", 16, false, true};
    const AnalysisResult r = analyze(audio, 60.0, 200.0);

    // Duration is frames over rate, so the song's 32 seconds at 48 kHz are 1,536,000 frames per
    // channel.
    EXPECT_DOUBLE_EQ(r.duration, 32.0);
    EXPECT_EQ(r.sampleRate, 48000.0);
    EXPECT_EQ(r.channelCount, 2u);
    ASSERT_TRUE(r.key.has_value());
    EXPECT_EQ(key_name(r.key->key), "Am");
    EXPECT_TRUE(r.key->sections.empty());
    EXPECT_NEAR(r.tuningCents, 0.0, 2.0);
    ASSERT_TRUE(r.tempo.has_value());
    EXPECT_EQ(r.tempo->bpm, 120.0);
    // The waveform holds at most 1200 points, and this song is far longer than that, so it is
    // exactly 1200.
    ASSERT_EQ(r.waveform.peaks.size(), 1200u);
    ASSERT_EQ(r.waveform.rms.size(), 1200u);
    EXPECT_EQ(*std::max_element(r.waveform.peaks.begin(), r.waveform.peaks.end()), 1.0f);
    ASSERT_TRUE(r.loudnessProfile.has_value());
    EXPECT_EQ(r.loudness, r.loudnessProfile->integrated);
    ASSERT_TRUE(r.loudness.has_value());
    EXPECT_LT(*r.loudness, 0.0);
    // Between-sample peaks can exceed the sampled ones, so the true peak is expected to be at
    // least the sample peak.
    EXPECT_GE(r.truePeak, r.signal->samplePeak);
    ASSERT_TRUE(r.signal.has_value());
    ASSERT_TRUE(r.signal->correlation.has_value());
    EXPECT_EQ(r.format, audio.format);
    EXPECT_GT(r.analysisTime, 0.0);
}
