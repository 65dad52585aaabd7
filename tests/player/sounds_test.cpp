// The player's sounds: the click and chord figures, and one device buffer rendered from the shared
// record (the track's end, the clicks on the beat grid, the gain, the one-shot sound).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "model/player_shared.hpp"
#include "model/player_sounds.hpp"

namespace kestrune {
namespace {

// Power of one frequency over a stretch of a mono signal (a single DFT bin).
double tone_power(const std::vector<float>& x, std::uint32_t rate, double hz, double from_s, double to_s) {
    const auto a = static_cast<std::size_t>(from_s * rate);
    const auto b = std::min(x.size(), static_cast<std::size_t>(to_s * rate));
    double re = 0.0, im = 0.0;
    for (std::size_t i = a; i < b; ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return re * re + im * im;
}

float peak(const std::vector<float>& x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::abs(v));
    return p;
}

TEST(PlayerSounds, ClicksAreShortDecayingTonesAtTheOutputRate) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::size_t want_length;
    };
    const Case cases[] = {
        {"35 ms at 48 kHz", 48000, 1680},
        {"35 ms at 44.1 kHz, whole samples", 44100, 1543},
        {"35 ms at 96 kHz", 96000, 3360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerShared s;
        s.output_rate = c.rate;
        synthesize_clicks(s);
        ASSERT_EQ(s.accent_click.size(), c.want_length);
        ASSERT_EQ(s.normal_click.size(), c.want_length);
        // Both start at zero, peak just under their amplitude and have died away by their end.
        EXPECT_EQ(s.accent_click.front(), 0.0f);
        EXPECT_EQ(s.normal_click.front(), 0.0f);
        EXPECT_GT(peak(s.accent_click), 0.50f);
        EXPECT_LE(peak(s.accent_click), 0.55f);
        EXPECT_GT(peak(s.normal_click), 0.31f);
        EXPECT_LE(peak(s.normal_click), 0.35f);
        EXPECT_LT(std::abs(s.accent_click.back()), 0.55f * 0.01f);
        // The accent sounds at 1760 Hz, the normal click at 1320 Hz.
        EXPECT_GT(tone_power(s.accent_click, c.rate, 1760, 0, 0.035),
                  10 * tone_power(s.accent_click, c.rate, 1320, 0, 0.035));
        EXPECT_GT(tone_power(s.normal_click, c.rate, 1320, 0, 0.035),
                  10 * tone_power(s.normal_click, c.rate, 1760, 0, 0.035));
    }
}

TEST(PlayerSounds, NoteFrequencies) {
    struct Case {
        const char* name;
        int note;
        double cents, want_hz;
    };
    const Case cases[] = {
        {"A4 is 440 Hz", 69, 0, 440.0},
        {"A2, two octaves down", 45, 0, 110.0},
        {"middle C", 60, 0, 261.6256},
        {"A4 a quarter tone sharp", 69, 50, 452.8929},
        {"C2 a quarter tone sharp", 36, 50, 67.3229},
        {"A4 flat by a semitone is A flat", 69, -100, 415.3047},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(note_frequency_hz(c.note, c.cents), c.want_hz, 1e-3);
    }
}

TEST(PlayerSounds, KeyChordSoundsTheKeysTonesAndNoOthers) {
    struct Case {
        const char* name;
        int pitch_class;
        KeyMode mode;
        double cents;
        std::vector<double> present_hz, absent_hz;
    };
    const double q = std::pow(2.0, 50.0 / 1200.0);  // a quarter tone
    const Case cases[] = {
        {"A minor: A2 A3 C4 E4 A4; no major third C#4",
         9,
         KeyMode::minor,
         0,
         {110.0, 220.0, 261.63, 329.63, 440.0},
         {277.18, 246.94}},
        {"C major a quarter tone sharp: C2 C3 E3 G3 C4; no untuned E3, no minor third",
         0,
         KeyMode::major,
         50,
         {65.41 * q, 130.81 * q, 164.81 * q, 196.00 * q, 261.63 * q},
         {164.81, 155.56 * q}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> chord = synthesize_key_chord(c.pitch_class, c.mode, c.cents, 48000);
        ASSERT_EQ(chord.size(), 115200u);  // 2.4 s at 48 kHz
        EXPECT_EQ(chord.front(), 0.0f);
        // A whole second once every tone has entered: one-hertz bins tell a quarter tone apart.
        double weakest_present = INFINITY;
        for (double hz : c.present_hz)
            weakest_present = std::min(weakest_present, tone_power(chord, 48000, hz, 0.3, 1.3));
        for (double hz : c.absent_hz) {
            SCOPED_TRACE(hz);
            EXPECT_GT(weakest_present, 20 * tone_power(chord, 48000, hz, 0.3, 1.3));
        }
        EXPECT_LT(peak(chord), 0.5f);
    }
}

TEST(PlayerSounds, KeyChordIsStrummedAndFades) {
    const std::vector<float> chord = synthesize_key_chord(9, KeyMode::minor, 0, 48000);
    // C4, the minor third and no harmonic of the two tones below it, enters 90 ms in.
    EXPECT_GT(tone_power(chord, 48000, 261.63, 0.095, 0.18),
              20 * tone_power(chord, 48000, 261.63, 0.0, 0.085));
    // The slow decay: the last 100 ms are far quieter than the first full second.
    const float head = *std::max_element(chord.begin(), chord.begin() + 48000);
    const float tail = peak(std::vector<float>(chord.end() - 4800, chord.end()));
    EXPECT_LT(tail, head * 0.2f);
    EXPECT_EQ(synthesize_key_chord(0, KeyMode::major, 0, 44100).size(), 105840u);  // 2.4 s, whole samples
}

// The record as it stands once the track has sounded at `position` for a while: at full level.
void sounding_at(PlayerShared& s, std::uint64_t position) {
    s.position = position;
    s.sounding_track = s.track;
    s.cursor = position;
    s.fade = fade_frames(s.output_rate);
}

// A record playing a track of constant samples at full level, with clicks made at 48 kHz.
PlayerShared playing_track(std::uint64_t frames, float value) {
    PlayerShared s = player_shared_new();
    s.track = std::make_shared<const SampleBuffer>(2 * frames, value);
    s.frames = frames;
    s.playing = true;
    sounding_at(s, 0);
    return s;
}

TEST(RenderAudio, BufferStraddlingTheTrackEnd) {
    PlayerShared s = playing_track(100, 0.5f);
    sounding_at(s, 90);
    s.one_shot = std::vector<float>(50, 0.125f);
    std::vector<float> out(2 * 32, 9.0f);
    render_audio(s, out);
    const float fade = static_cast<float>(fade_frames(48000));
    for (std::size_t f = 0; f < 32; ++f) {
        SCOPED_TRACE(f);
        // The last ten frames, faded into the end, then the chord alone.
        const float track = f < 10 ? 0.5f * ((static_cast<float>(10 - f) - 0.5f) / fade) : 0.0f;
        EXPECT_FLOAT_EQ(out[2 * f], track + 0.125f);
        EXPECT_FLOAT_EQ(out[2 * f + 1], track + 0.125f);
    }
    EXPECT_FALSE(s.playing);
    EXPECT_EQ(s.position, 0u);
    EXPECT_EQ(s.end_count, 1u);
    // The chord plays on to its end and is then dropped.
    ASSERT_TRUE(s.one_shot);
    EXPECT_EQ(s.one_shot_pos, 32u);
    render_audio(s, out);
    EXPECT_EQ(out[2 * 17], 0.125f);
    EXPECT_EQ(out[2 * 18], 0.0f);
    EXPECT_FALSE(s.one_shot);
    EXPECT_EQ(s.end_count, 1u);
}

TEST(RenderAudio, PausedTrackLeavesOnlyTheChord) {
    PlayerShared s = playing_track(1000, 0.5f);
    s.playing = false;
    s.fade = 0;  // long since faded out
    s.position = 400;
    s.one_shot = std::vector<float>{0.1f, -0.2f, 0.3f};
    std::vector<float> out(8, 1.0f);
    render_audio(s, out);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f, 0.0f, 0.0f}));
    EXPECT_EQ(s.position, 400u);
    EXPECT_FALSE(s.one_shot);
}

// Renders a silent playing track with clicks through buffers of `chunk` frames, as a device would.
std::vector<float> clicks_through(double interval, double first_beat, std::uint64_t frames,
                                  std::size_t chunk) {
    PlayerShared s = playing_track(frames, 0.0f);
    s.clicks_enabled = true;
    s.beat_grid = BeatGrid{first_beat, interval};
    std::vector<float> all;
    std::vector<float> out(2 * chunk);
    while (all.size() < 2 * frames) {
        render_audio(s, out);
        all.insert(all.end(), out.begin(), out.end());
    }
    all.resize(2 * frames);
    return all;
}

TEST(RenderAudio, ClicksFallOnTheBeatGrid) {
    // 120 BPM, first beat at 0.25 s, 48 kHz, 5 s.
    const std::vector<float> out = clicks_through(0.5, 0.25, 240000, 480);
    PlayerShared ref = player_shared_new();
    std::vector<std::size_t> onsets;
    for (std::size_t f = 0; f < 240000; ++f) {
        const bool sounding = out[2 * f] != 0.0f;
        EXPECT_EQ(out[2 * f], out[2 * f + 1]);
        if (sounding && (f == 0 || out[2 * (f - 1)] == 0.0f) &&
            (onsets.empty() || f > onsets.back() + 2000)) {
            onsets.push_back(f - 1);  // the click's first sample is sin(0) = 0
        }
    }
    ASSERT_EQ(onsets.size(), 10u);
    for (std::size_t w = 0; w < onsets.size(); ++w) {
        SCOPED_TRACE(w);
        EXPECT_EQ(onsets[w], 12000 + 24000 * w);
        // Beats 0, 4 and 8 take the accent click; the others the normal one.
        const std::vector<float>& click = w % 4 == 0 ? ref.accent_click : ref.normal_click;
        for (std::size_t k = 0; k < click.size(); k += 97) EXPECT_EQ(out[2 * (onsets[w] + k)], click[k]);
    }
}

TEST(RenderAudio, BufferSizesDoNotChangeTheClicks) {
    // A click begun before a buffer goes on at its start: small and odd buffers give the same sound
    // as one large buffer.
    const std::vector<float> whole = clicks_through(0.5, 0.25, 96000, 96000);
    for (std::size_t chunk : {1u, 7u, 333u, 480u, 1680u}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(clicks_through(0.5, 0.25, 96000, chunk), whole);
    }
    // A buffer that starts 20 ms after a beat (beat 0 at 12,000, buffer from 12,960) hears the last
    // 15 ms of the click at its start.
    PlayerShared s = playing_track(48000, 0.0f);
    s.clicks_enabled = true;
    s.beat_grid = BeatGrid{0.25, 0.5};
    sounding_at(s, 12960);
    std::vector<float> out(2 * 1000);
    render_audio(s, out);
    EXPECT_EQ(out[0], s.accent_click[960]);
    EXPECT_EQ(out[2 * 719], s.accent_click[1679]);
    EXPECT_EQ(out[2 * 720], 0.0f);
}

TEST(RenderAudio, GridsWithoutClicks) {
    struct Case {
        const char* name;
        double interval;
        bool enabled;
    };
    const Case cases[] = {
        {"420 BPM is above the 400 BPM limit", 60.0 / 420.0, true},
        {"exactly 400 BPM is silent too", 0.15, true},
        {"clicks switched off", 0.5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerShared s = playing_track(96000, 0.0f);
        s.clicks_enabled = c.enabled;
        s.beat_grid = BeatGrid{0.0, c.interval};
        std::vector<float> out(2 * 96000, 1.0f);
        render_audio(s, out);
        EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
    }
}

TEST(RenderAudio, AbsurdGridsEndAndClickOnlyWhereABeatFalls) {
    // Finite but absurd grids from a damaged reading: beats so far out that a beat's frame number
    // does not fit an integer, or a tempo so slow that the second beat lies beyond any track.
    struct Case {
        const char* name;
        double first_beat, interval;
        std::uint64_t position;
        bool clicks_at_quarter_second;  // the one beat at 0.25 s sounds
    };
    const Case cases[] = {
        {"first beat 1e300 s", 1e300, 0.5, 0, false},
        {"first beat -1e300 s", -1e300, 0.5, 0, false},
        {"first beat -1e300 s, mid-track", -1e300, 0.5, 48000, false},
        {"1e-20 BPM", 0.25, 60.0 / 1e-20, 0, true},
        {"1e-20 BPM, mid-track", 0.25, 60.0 / 1e-20, 48000, false},
        {"1e-20 BPM, first beat -1e300 s", -1e300, 60.0 / 1e-20, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerShared s = playing_track(96000, 0.0f);
        s.clicks_enabled = true;
        s.beat_grid = BeatGrid{c.first_beat, c.interval};
        s.position = c.position;
        std::vector<float> out(2 * 24000, 1.0f);
        render_audio(s, out);
        std::size_t sounding = 0;
        for (float v : out) sounding += v != 0.0f ? 1 : 0;
        if (c.clicks_at_quarter_second) {
            EXPECT_EQ(out[2 * 12001], s.accent_click[1]);
            EXPECT_LE(sounding, 2 * s.accent_click.size());
        } else {
            EXPECT_EQ(sounding, 0u);
        }
    }
}

TEST(RenderAudio, GainScalesTheTrackOnly) {
    PlayerShared s = playing_track(48000, 0.5f);
    s.gain = s.sounding_gain = 0.25f;  // sounding at that gain already
    s.clicks_enabled = true;
    s.beat_grid = BeatGrid{0.0, 0.5};
    s.one_shot = std::vector<float>(4000, 0.01f);
    std::vector<float> out(2 * 4000);
    render_audio(s, out);
    for (std::size_t f = 0; f < 4000; f += 13) {
        SCOPED_TRACE(f);
        const float click = f < s.accent_click.size() ? s.accent_click[f] : 0.0f;
        EXPECT_NEAR(out[2 * f], 0.5f * 0.25f + click + 0.01f, 1e-7);
    }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TrackSamples sine_track(std::uint64_t frames, double phase) {
    auto samples = std::make_shared<SampleBuffer>(2 * frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0 + phase));
        (*samples)[2 * i] = v;
        (*samples)[2 * i + 1] = v;
    }
    return samples;
}

TEST(RenderAudio, EveryBoundaryFades) {
    // A 1 kHz sine at half scale moves at most 0.065 from one sample to the next at 48 kHz; a start,
    // a stop or a jump without a fade steps by up to 0.5 (up to 1.0 from one place to another).
    struct Case {
        const char* name;
        std::uint64_t frames;
        bool start_playing;
        std::function<void(PlayerShared&)> at_pass_10;
    };
    const Case cases[] = {
        {"pause", 48000, true, [](PlayerShared& s) { s.playing = false; }},
        {"resume", 48000, false, [](PlayerShared& s) { s.playing = true; }},
        {"seek to another phase", 48000, true, [](PlayerShared& s) { s.position = 30000 + 37; }},
        {"the end, at the top of the wave", 4813, true, [](PlayerShared&) {}},
        {"another track", 48000, true,
         [](PlayerShared& s) {
             s.track = sine_track(48000, 2.0);
             s.position = 0;
         }},
        {"a hold while the device changes", 48000, true, [](PlayerShared& s) { s.hold = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerShared s = player_shared_new();
        s.track = sine_track(c.frames, 0.0);
        s.frames = c.frames;
        s.playing = c.start_playing;
        std::vector<float> all;
        std::vector<float> out(2 * 480);
        for (int pass = 0; pass < 20; ++pass) {
            if (pass == 10) c.at_pass_10(s);
            render_audio(s, out);
            all.insert(all.end(), out.begin(), out.end());
        }
        float largest = 0.0f, loudest = 0.0f;
        for (std::size_t i = 1; i < all.size() / 2; ++i) {
            largest = std::max(largest, std::abs(all[2 * i] - all[2 * (i - 1)]));
            loudest = std::max(loudest, std::abs(all[2 * i]));
        }
        EXPECT_LT(largest, 0.07f);
        EXPECT_GT(loudest, 0.49f);  // the wave was heard at full level
    }
}

TEST(RenderAudio, ClicksStayBelowFullScale) {
    // Clicks over a track that peaks at 0.9: the track plays untouched, the sum never reaches full
    // scale. Without a limit about a hundred samples in 5 s reach it.
    PlayerShared s = player_shared_new();
    s.track = sine_track(240000, 0.0);
    auto loud = std::make_shared<SampleBuffer>(*s.track);
    for (float& v : *loud) v *= 1.8f;
    s.track = loud;
    s.frames = 240000;
    s.playing = true;
    s.clicks_enabled = true;
    s.beat_grid = BeatGrid{0.0, 0.5};
    std::vector<float> out(2 * 480);
    float peak = 0.0f;
    std::size_t untouched = 0, samples = 0;
    for (std::uint64_t at = 0; at + 480 <= 240000; at += 480) {
        render_audio(s, out);
        for (std::size_t i = 0; i < out.size(); ++i) {
            peak = std::max(peak, std::abs(out[i]));
            // Away from the clicks and the fades at the start and the end, the track comes through
            // as it is.
            const std::uint64_t frame = at + i / 2;
            if (frame % 24000 >= 2000 && frame < 240000 - fade_frames(48000)) {
                ++samples;
                untouched += out[i] == (*loud)[2 * frame + i % 2];
            }
        }
    }
    EXPECT_LT(peak, 0.97f);
    EXPECT_GT(peak, 0.9f);  // the clicks still sound over the track
    EXPECT_EQ(untouched, samples);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(RenderAudio, AChangeOfGainOrOfTheOneShotSoundRamps) {
    const std::uint32_t length = fade_frames(48000);
    // The track sounds at 0.5 under a gain of 1; the gain drops to 0.25 (a match turned on).
    PlayerShared s = playing_track(48000, 0.5f);
    s.gain = 0.25f;
    std::vector<float> out(2 * 1000);
    render_audio(s, out);
    float step = 0.0f;
    for (std::size_t f = 1; f < 1000; ++f) step = std::max(step, std::abs(out[2 * f] - out[2 * f - 2]));
    EXPECT_LE(step, 0.5f * 0.75f / static_cast<float>(length) + 1e-6f);
    EXPECT_NEAR(out[2 * (length - 1)], 0.125f, 1e-6);
    EXPECT_EQ(out[2 * 999], 0.125f);

    // Another track with a higher gain: the old one fades out at its own gain, the new one comes
    // in at its own. The old holds +0.5 at a gain of 0.5, the new -0.5 at a gain of 4.
    PlayerShared t = playing_track(48000, 0.5f);
    t.gain = t.sounding_gain = 0.5f;
    render_audio(t, out);
    t.track = std::make_shared<const SampleBuffer>(2 * 48000, -0.5f);
    t.position = 0;
    t.gain = 4.0f;
    render_audio(t, out);
    float old_peak = 0.0f, new_peak = 0.0f;
    for (std::size_t f = 0; f < 1000; ++f) {
        old_peak = std::max(old_peak, out[2 * f]);
        new_peak = std::max(new_peak, -out[2 * f]);
    }
    EXPECT_LE(old_peak, 0.25f) << "the old track took the new one's gain";
    EXPECT_FLOAT_EQ(new_peak, 2.0f);
    EXPECT_FLOAT_EQ(out[2 * 999], -2.0f);

    // A second one-shot sound: the first fades out under it rather than stopping dead.
    PlayerShared c = player_shared_new();
    c.fading_shot = std::vector<float>(48000, 0.5f);
    c.fading_shot_pos = 100;
    c.fading_shot_left = length;
    c.one_shot = std::vector<float>(48000, 0.0f);
    render_audio(c, out);
    EXPECT_NEAR(out[0], 0.5f, 0.5f / static_cast<float>(length) + 1e-6f);
    for (std::size_t f = 1; f < 1000; ++f) EXPECT_LE(std::abs(out[2 * f] - out[2 * f - 2]), 0.5f / static_cast<float>(length) + 1e-6f);
    EXPECT_EQ(out[2 * length], 0.0f);
    EXPECT_FALSE(c.fading_shot);
}

}  // namespace
}  // namespace kestrune
