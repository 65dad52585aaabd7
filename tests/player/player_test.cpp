// The player: loading through decode threads and the cache of replaced tracks, play and pause,
// scrubbing, the loudness match, the beat grid, the output's rate and device, the key chord, and a
// poisoned shared record.
#include "model/player.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <functional>
#include <utility>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "decode/fixtures.hpp"
#include "engine/decode.hpp"
#include "engine/loudness.hpp"
#include "library/held_jobs.hpp"
#include "model/player_sounds.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::HeldJobs;
using testing::TempDir;

// Writes down what the player asks of the output; refuses starts on request.
struct FakeOutput final : AudioOutput {
    explicit FakeOutput(std::shared_ptr<std::vector<std::string>> log_) : log(std::move(log_)) {}
    Result<OutputStarted, std::string> start(std::uint32_t rate) override {
        log->push_back("start " + std::to_string(rate));
        if (*refuse) return Err(std::string(kClosedChannelText));
        return OutputStarted{};
    }
    void stop() override { log->push_back("stop"); }
    void set_device(std::optional<std::string> id) override {
        log->push_back("device " + id.value_or("default"));
    }
    std::shared_ptr<std::vector<std::string>> log;
    std::shared_ptr<bool> refuse = std::make_shared<bool>(false);
};

// A reading at 120 BPM with its first beat at 0.25 s, -20 LUFS and -6 dBTP.
SharedReading reading_120() {
    AnalysisResult r;
    r.tempo = TempoReading{};
    r.tempo->bpm = 120.0;
    r.tempo->firstBeat = 0.25;
    r.loudness = -20.0;
    r.truePeak = -6.0;
    return std::make_shared<const AnalysisResult>(r);
}

// A player on a fake output whose decode threads the test runs by hand, and a file list for them.
struct Rig {
    TempDir dir;
    HeldJobs jobs{4, nullptr, {60.0, 200.0}};
    PlayerSharedHandle shared = make_player_shared();
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<bool> refuse;
    std::vector<std::function<void()>> decodes;  // started and not yet run
    int spawned = 0;
    int wakes = 0;
    Player player;

    Rig()
        : player(
              shared, make_output(), [this] { ++wakes; }, true) {
        jobs.library.rows.reserve(16);  // rows handed out by reference stay where they are
        player.spawn_decode = [this](std::function<void()> body) {
            ++spawned;
            decodes.push_back(std::move(body));
            return true;
        };
    }
    std::unique_ptr<AudioOutput> make_output() {
        auto out = std::make_unique<FakeOutput>(log);
        refuse = out->refuse;
        return out;
    }

    // A 16-bit WAV row: channel c holds the constant (c + 1) / 8; analysed unless told otherwise.
    const LibraryFile& add_wav(const std::string& name, std::uint32_t frames, std::uint16_t channels = 2,
                               std::uint32_t rate = 48000, SharedReading reading = reading_120()) {
        std::vector<std::uint8_t> data;
        for (std::uint32_t f = 0; f < frames; ++f) {
            for (std::uint16_t c = 0; c < channels; ++c) {
                const auto v = static_cast<std::int16_t>(4096 * (c + 1));
                data.push_back(static_cast<std::uint8_t>(v));
                data.push_back(static_cast<std::uint8_t>(v >> 8));
            }
        }
        testing::write_file(dir / name, testing::wav_bytes(1, channels, rate, 16, data));
        return add_row(dir / name, reading ? FileState::analysed(*reading) : FileState::queued());
    }
    const LibraryFile& add_row(const std::filesystem::path& path, FileState state) {
        const std::uint64_t id = append_row(jobs.library, path, std::move(state), 0);
        return *find_row(jobs.library, id);
    }
    const LibraryFile& row(std::uint64_t id) { return *find_row(jobs.library, id); }

    // Runs the started decode threads in order, then the wake-up's draining of their replies.
    void finish_decodes() {
        auto bodies = std::move(decodes);
        decodes.clear();
        for (auto& body : bodies) body();
        accept_decode_replies(player, jobs.library);
    }
    std::vector<std::uint64_t> cached_ids() const {
        std::vector<std::uint64_t> ids;
        for (const auto& t : player.cache) ids.push_back(t.file_id);
        return ids;
    }
    PlayerShared snapshot() {
        auto g = shared->lock();
        PlayerShared copy = *g;
        return copy;
    }
};

DecodedTrack silent_track(std::uint64_t id, std::uint64_t frames, std::uint32_t rate = 48000) {
    return DecodedTrack{std::make_shared<const SampleBuffer>(2 * frames, 0.0f), frames, id, rate, std::nullopt, {}};
}

void poison(LockedPlayerShared& shared) {
    try {
        auto g = shared.lock();
        throw 1;
    } catch (int) {
    }
}

TEST(Player, PlayingAnUncachedFileDecodesItAndPlaysOnTheReply) {
    Rig rig;
    const LibraryFile& a = rig.add_wav("a.wav", 4410, 2, 44100);
    toggle_play(rig.player, a);
    // Counts as playing at once; nothing reaches the output until the samples arrive.
    EXPECT_TRUE(is_playing(rig.player));
    EXPECT_EQ(rig.player.pending, (PendingLoad{false, 0.0, a.id, true}));
    EXPECT_TRUE(rig.log->empty());
    ASSERT_EQ(rig.spawned, 1);

    rig.finish_decodes();
    EXPECT_EQ(rig.wakes, 1);
    EXPECT_FALSE(rig.player.pending);
    EXPECT_EQ(rig.player.current_track, a.id);
    EXPECT_DOUBLE_EQ(rig.player.duration, 0.1);
    EXPECT_EQ(*rig.log, (std::vector<std::string>{"stop", "start 44100"}));
    const PlayerShared s = rig.snapshot();
    EXPECT_TRUE(s.playing);
    EXPECT_EQ(s.frames, 4410u);
    EXPECT_EQ(s.output_rate, 44100u);
    EXPECT_EQ(s.accent_click.size(), 1543u);  // the clicks were made anew at the track's rate
    EXPECT_EQ(s.beat_grid, (BeatGrid{0.25, 0.5}));
    // The row's readings: -20 LUFS with a true peak of -6 dBTP is lifted by 4 dB.
    EXPECT_EQ(rig.player.loudness, -20.0);
    EXPECT_DOUBLE_EQ(rig.player.gain_db, 4.0);
    EXPECT_NEAR(s.gain, std::pow(10.0, 4.0 / 20.0), 1e-6);
}

TEST(Player, DecodedChannelsBecomeStereo) {
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::uint64_t frames;
        double want_left, want_right;
    };
    // Past a million frames the channels are interleaved a piece at a time while their memory is
    // given back: every sample must still arrive. Channel c holds (c + 1) / 8; the mix-down is
    // FFmpeg's "-ac 2": centre and surrounds at -3 dB, no LFE, scaled so no side passes full scale.
    constexpr std::uint64_t kLong = (std::uint64_t{1} << 20) + 4321;
    const double h = std::sqrt(0.5);
    const Case cases[] = {
        {"mono plays on both sides at -3 dB", 1, 300, 0.125 * h, 0.125 * h},
        {"stereo as it is", 2, 300, 0.125, 0.25},
        {"quad: the backs at -3 dB", 4, 300, (0.125 + h * 0.375) / (1 + h), (0.25 + h * 0.5) / (1 + h)},
        {"5.1: centre and surrounds at -3 dB, no LFE", 6, 300, (0.125 + h * 0.375 + h * 0.625) / (1 + 2 * h),
         (0.25 + h * 0.375 + h * 0.75) / (1 + 2 * h)},
        {"a long mono track", 1, kLong, 0.125 * h, 0.125 * h},
        {"a long stereo track", 2, kLong, 0.125, 0.25},
        {"a long 5.1 track", 6, kLong, (0.125 + h * 0.375 + h * 0.625) / (1 + 2 * h),
         (0.25 + h * 0.375 + h * 0.75) / (1 + 2 * h)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const LibraryFile& f = rig.add_wav("f.wav", static_cast<std::uint32_t>(c.frames), c.channels, 22050);
        auto [tx, rx] = make_channel<DecodedTrack>();
        int woken = 0;
        decode_thread_main(f.path, f.id, tx, [&] { ++woken; });
        auto [status, reply] = rx.try_recv();
        ASSERT_TRUE(reply && reply->samples);
        EXPECT_EQ(woken, 1);
        EXPECT_EQ(reply->file_id, f.id);
        EXPECT_EQ(reply->rate, 22050u);
        EXPECT_EQ(reply->frames, c.frames);
        ASSERT_EQ(reply->samples->size(), 2 * c.frames);
        std::uint64_t wrong = 0;
        for (std::uint64_t i = 0; i < c.frames; ++i) {
            wrong += std::abs((*reply->samples)[2 * i] - c.want_left) > 1e-6;
            wrong += std::abs((*reply->samples)[2 * i + 1] - c.want_right) > 1e-6;
        }
        EXPECT_EQ(wrong, 0u);
    }
    // A file that does not decode answers without samples, and still wakes the UI.
    TempDir dir;
    testing::write_file(dir / "x.wav", std::string("not audio at all"));
    auto [tx, rx] = make_channel<DecodedTrack>();
    int woken = 0;
    decode_thread_main(dir / "x.wav", 9, tx, [&] { ++woken; });
    auto [status, reply] = rx.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->samples);
    EXPECT_EQ(reply->file_id, 9u);
    EXPECT_EQ(woken, 1);
}

TEST(Player, ReplacedTracksWaitInTheCacheTwoAtMost) {
    Rig rig;
    const std::uint64_t a = rig.add_wav("a.wav", 480).id;
    const std::uint64_t b = rig.add_wav("b.wav", 480).id;
    toggle_play(rig.player, rig.row(a));
    rig.finish_decodes();
    toggle_play(rig.player, rig.row(b));
    rig.finish_decodes();
    EXPECT_EQ(rig.cached_ids(), std::vector<std::uint64_t>{a});

    // A again: from the cache, without a decode thread, playing at once; B takes its place.
    toggle_play(rig.player, rig.row(a));
    EXPECT_EQ(rig.spawned, 2);
    EXPECT_EQ(rig.player.current_track, a);
    EXPECT_TRUE(rig.snapshot().playing);
    EXPECT_EQ(rig.cached_ids(), std::vector<std::uint64_t>{b});

    // C, D and E push A out; the two most recently replaced stay, newest first.
    std::vector<std::uint64_t> later;
    for (const char* name : {"c.wav", "d.wav", "e.wav"}) {
        later.push_back(rig.add_wav(name, 480).id);
        toggle_play(rig.player, rig.row(later.back()));
        rig.finish_decodes();
    }
    EXPECT_EQ(rig.cached_ids(), (std::vector<std::uint64_t>{later[1], later[0]}));
}

TEST(Player, OnlyTheLatestRequestLoads) {
    {
        SCOPED_TRACE("two quick requests for uncached files: the first reply is dropped");
        Rig rig;
        const std::uint64_t a = rig.add_wav("a.wav", 480).id;
        const std::uint64_t b = rig.add_wav("b.wav", 960).id;
        toggle_play(rig.player, rig.row(a));
        toggle_play(rig.player, rig.row(b));
        rig.finish_decodes();
        EXPECT_EQ(rig.player.current_track, b);
        EXPECT_EQ(rig.snapshot().frames, 960u);
        EXPECT_TRUE(rig.cached_ids().empty());
    }
    {
        SCOPED_TRACE("a cached file asked for while another decodes");
        Rig rig;
        const std::uint64_t a = rig.add_wav("a.wav", 480).id;
        const std::uint64_t b = rig.add_wav("b.wav", 480).id;
        const std::uint64_t c = rig.add_wav("c.wav", 480).id;
        toggle_play(rig.player, rig.row(a));
        rig.finish_decodes();
        toggle_play(rig.player, rig.row(b));
        rig.finish_decodes();
        toggle_play(rig.player, rig.row(c));  // decoding
        toggle_play(rig.player, rig.row(a));  // from the cache
        rig.finish_decodes();
        EXPECT_EQ(rig.player.current_track, a);
        EXPECT_TRUE(rig.snapshot().playing);
    }
    {
        SCOPED_TRACE("the current track resumed while another decodes");
        Rig rig;
        const std::uint64_t a = rig.add_wav("a.wav", 480).id;
        const std::uint64_t b = rig.add_wav("b.wav", 480).id;
        toggle_play(rig.player, rig.row(a));
        rig.finish_decodes();
        toggle_play(rig.player, rig.row(b));  // A pauses while B decodes
        EXPECT_FALSE(rig.snapshot().playing);
        toggle_play(rig.player, rig.row(a));
        rig.finish_decodes();
        EXPECT_EQ(rig.player.current_track, a);
        EXPECT_TRUE(rig.snapshot().playing);
    }
    {
        SCOPED_TRACE("pressing play again on a file still decoding flips its play flag");
        Rig rig;
        const std::uint64_t a = rig.add_wav("a.wav", 480).id;
        toggle_play(rig.player, rig.row(a));
        toggle_play(rig.player, rig.row(a));
        EXPECT_FALSE(is_playing(rig.player));
        rig.finish_decodes();
        EXPECT_EQ(rig.player.current_track, a);
        EXPECT_FALSE(rig.snapshot().playing);
    }
}

TEST(Player, LoadsThatFailLeaveNoTrace) {
    {
        SCOPED_TRACE("a file that does not decode: the current track stays, paused");
        Rig rig;
        const std::uint64_t a = rig.add_wav("a.wav", 480).id;
        testing::write_file(rig.dir / "x.wav", std::string("not audio"));
        const std::uint64_t x = rig.add_row(rig.dir / "x.wav", FileState::analysed(*reading_120())).id;
        toggle_play(rig.player, rig.row(a));
        rig.finish_decodes();
        toggle_play(rig.player, rig.row(x));
        rig.finish_decodes();
        EXPECT_FALSE(rig.player.pending);
        EXPECT_EQ(rig.player.current_track, a);
        EXPECT_FALSE(is_playing(rig.player));
        EXPECT_TRUE(rig.snapshot().track);
    }
    {
        SCOPED_TRACE("no decode thread can be started: the load ends as a failed decode");
        Rig rig;
        const std::uint64_t a = rig.add_wav("a.wav", 480).id;
        rig.player.spawn_decode = [](std::function<void()>) { return false; };
        toggle_play(rig.player, rig.row(a));
        EXPECT_FALSE(rig.player.pending);
        EXPECT_FALSE(is_playing(rig.player));
    }
    {
        SCOPED_TRACE("a reply with samples at a sample rate of 0 is a failed decode");
        Rig rig;
        const std::uint64_t a = rig.add_wav("a.wav", 480).id;
        toggle_play(rig.player, rig.row(a));
        rig.finish_decodes();
        const std::uint32_t rate = rig.snapshot().output_rate;
        const std::uint64_t x = rig.add_wav("x.wav", 480).id;
        toggle_play(rig.player, rig.row(x));
        rig.decodes.clear();  // the decoder's reply is this one instead
        ASSERT_TRUE(rig.player.decode_tx.send(silent_track(x, 480, 0)));
        accept_decode_replies(rig.player, rig.jobs.library);
        EXPECT_FALSE(rig.player.pending);
        EXPECT_EQ(rig.player.current_track, a);
        EXPECT_FALSE(is_playing(rig.player));
        EXPECT_EQ(rig.snapshot().output_rate, rate);
        EXPECT_NE(rate, 0u);
    }
    {
        SCOPED_TRACE("a reply for a load that was stopped is dropped");
        Rig rig;
        const std::uint64_t a = rig.add_wav("a.wav", 480).id;
        toggle_play(rig.player, rig.row(a));
        stop_playback(rig.player);
        rig.finish_decodes();
        EXPECT_FALSE(rig.player.current_track);
        EXPECT_FALSE(rig.snapshot().track);
    }
    {
        SCOPED_TRACE("the row is gone when its reply comes: the track plays without readings");
        Rig rig;
        const std::uint64_t a = rig.add_wav("a.wav", 480).id;
        toggle_play(rig.player, rig.row(a));
        rig.jobs.library.rows.clear();
        rig.finish_decodes();
        EXPECT_EQ(rig.player.current_track, a);
        EXPECT_FALSE(rig.snapshot().beat_grid);
        EXPECT_FALSE(rig.player.loudness);
        EXPECT_EQ(rig.player.true_peak, -std::numeric_limits<double>::infinity());
    }
}

TEST(Player, PauseAndResume) {
    struct Case {
        const char* name;
        bool playing;
        std::uint64_t position, unheard;
        std::uint64_t want_position;
        bool want_playing;
    };
    constexpr std::uint64_t kFrames = 960000;  // 20 s at 48 kHz
    const Case cases[] = {
        // The queued frames are heard to their end (the audio thread fades out after them), so a
        // pause keeps the position: going back would play them twice.
        {"pause after 10 s keeps the position", true, 480000, 4800, 480000, false},
        {"resume where it was paused", false, 475200, 4800, 475200, true},
        {"resume 30 ms before the end starts again", false, kFrames - 1440, 0, 0, true},
        {"resume exactly 1/20 s before the end starts again", false, kFrames - 2400, 0, 0, true},
        {"resume 1/20 s and a frame before the end goes on", false, kFrames - 2401, 0, kFrames - 2401, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const LibraryFile& a = rig.add_wav("a.wav", 10);
        load_decoded_track(rig.player, silent_track(a.id, kFrames), false, 0.0, c.playing);
        {
            auto g = rig.shared->lock();
            g->position = c.position;
            g->unheard = c.unheard;
        }
        toggle_play(rig.player, a);
        const PlayerShared s = rig.snapshot();
        EXPECT_EQ(s.position, c.want_position);
        EXPECT_EQ(s.playing, c.want_playing);
        EXPECT_EQ(rig.spawned, 0);
    }
}

TEST(Player, ScrubbingHoldsTheFractionWithinTheTrack) {
    struct Case {
        const char* name;
        double fraction;
        std::uint64_t want_position;
    };
    const Case cases[] = {
        {"1.0 is the last frame, not past it", 1.0, 47999},
        {"-0.5 counts as 0", -0.5, 0},
        {"2.0 counts as 1", 2.0, 47999},
        {"a half, truncated", 0.5, 24000},
        {"not a number counts as 0", std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const LibraryFile& a = rig.add_wav("a.wav", 10);
        load_decoded_track(rig.player, silent_track(a.id, 48000), false, 0.0, true);
        seek_to_fraction(rig.player, a, c.fraction);
        EXPECT_EQ(rig.snapshot().position, c.want_position);
        EXPECT_TRUE(rig.snapshot().playing);  // a scrub leaves playing as it was
    }

    // A file that is not loaded loads paused at the place; a second scrub while it decodes moves it.
    Rig rig;
    const LibraryFile& b = rig.add_wav("b.wav", 1000);
    seek_to_fraction(rig.player, b, 0.25);
    EXPECT_EQ(rig.player.pending, (PendingLoad{true, 0.25, b.id, false}));
    seek_to_fraction(rig.player, b, 0.5);
    EXPECT_EQ(rig.spawned, 1);
    rig.finish_decodes();
    EXPECT_EQ(rig.player.current_track, b.id);
    EXPECT_EQ(rig.snapshot().position, 500u);
    EXPECT_FALSE(rig.snapshot().playing);
}

TEST(Player, StopUnloadsWithoutCaching) {
    Rig rig;
    const LibraryFile& a = rig.add_wav("a.wav", 480);
    toggle_play(rig.player, a);
    rig.finish_decodes();
    stop_playback(rig.player);
    const PlayerShared s = rig.snapshot();
    EXPECT_FALSE(s.playing);
    EXPECT_FALSE(s.track);
    EXPECT_FALSE(s.beat_grid);
    EXPECT_FALSE(rig.player.current_track);
    EXPECT_EQ(rig.player.duration, 0.0);
    EXPECT_TRUE(rig.player.cache.empty());
    // Playing it again decodes it again.
    toggle_play(rig.player, a);
    EXPECT_EQ(rig.spawned, 2);
}

// A 16-bit WAV of a 1 kHz sine, 5 s at 48 kHz, with the given peak in each channel.
std::filesystem::path sine_wav(const TempDir& dir, const std::string& name, const std::vector<double>& peaks) {
    std::vector<std::uint8_t> data;
    for (std::uint32_t f = 0; f < 240000; ++f) {
        const double wave = std::sin(2.0 * std::numbers::pi * 1000.0 * f / 48000.0);
        for (const double peak : peaks) {
            const auto v = static_cast<std::int16_t>(std::lround(32767.0 * peak * wave));
            data.push_back(static_cast<std::uint8_t>(v));
            data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
        }
    }
    testing::write_file(dir / name, testing::wav_bytes(1, static_cast<std::uint16_t>(peaks.size()), 48000, 16, data));
    return dir / name;
}

TEST(Player, LoudnessMatchesWhatIsPlayed) {
    // Each layout's reading is made as the analyser makes it (every channel at weight 1); what
    // plays is the stereo mix. With Match loudness on, the mix plays at -16 LUFS whatever the layout.
    struct Case {
        const char* name;
        std::vector<double> peaks;
        double want_energy;  // mean square of each side of the mix, before the match
    };
    const double h = std::sqrt(0.5);
    const Case cases[] = {
        {"mono: -3 dB on each side", {0.1}, 0.5 * std::pow(0.1 * h, 2)},
        {"stereo", {0.1, 0.1}, 0.5 * 0.01},
        {"quiet stereo", {0.01, 0.01}, 0.5 * 1e-4},
        {"loud stereo", {0.9, 0.9}, 0.5 * 0.81},
        {"5.1 with only the centre", {0, 0, 0.5, 0, 0, 0}, 0.5 * std::pow(0.5 * h / (1 + 2 * h), 2)},
        {"quad", {0.3, 0.3, 0.3, 0.3}, 0.5 * 0.09},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const std::filesystem::path path = sine_wav(rig.dir, "f.wav", c.peaks);
        auto decoded = decode_file(path);
        ASSERT_TRUE(decoded.ok());
        AnalysisResult reading;
        reading.loudness = analyze_loudness(decoded.value()).integrated;
        reading.truePeak = measure_true_peak(decoded.value().channels, 48000.0);
        const LibraryFile& f =
            rig.add_row(path, FileState::analysed(reading));
        toggle_play(rig.player, f);
        rig.finish_decodes();
        const PlayerShared s = rig.snapshot();
        ASSERT_TRUE(s.track);
        double left = 0.0, right = 0.0;
        DecodedAudio played;
        played.sampleRate = 48000.0;
        played.channels.resize(2);
        for (auto& side : played.channels) side.resize_for_overwrite(s.frames);
        for (std::uint64_t i = 0; i < s.frames; ++i) {
            left += std::pow((*s.track)[2 * i], 2);
            right += std::pow((*s.track)[2 * i + 1], 2);
            played.channels[0][i] = (*s.track)[2 * i] * s.gain;
            played.channels[1][i] = (*s.track)[2 * i + 1] * s.gain;
        }
        EXPECT_NEAR(left / s.frames, c.want_energy, c.want_energy * 0.01);
        EXPECT_NEAR(right / s.frames, c.want_energy, c.want_energy * 0.01);
        const std::optional<double> heard = analyze_loudness(played).integrated;
        ASSERT_TRUE(heard);
        EXPECT_NEAR(*heard, -16.0, 0.5) << "match gain " << rig.player.gain_db << " dB";
    }
}

TEST(Player, LoudnessMatch) {
    struct Case {
        const char* name;
        bool match;
        std::optional<double> lufs;
        double true_peak;
        double want_db, want_gain;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"-20 LUFS, -6 dBTP: +4 dB within 5 dB of headroom", true, -20, -6, 4, std::pow(10.0, 0.2)},
        {"-20 LUFS, -2 dBTP: the headroom allows +1 dB", true, -20, -2, 1, std::pow(10.0, 0.05)},
        {"-9 LUFS: a cut is taken whole", true, -9, -0.1, -7, std::pow(10.0, -0.35)},
        {"-20 LUFS, -0.5 dBTP: no headroom, no boost", true, -20, -0.5, 0, 1.0},
        {"-100 LUFS, -90 dBTP: +84 dB computed, +24 dB applied", true, -100, -90, 84, std::pow(10.0, 1.2)},
        {"no finite true peak: never boosted", true, -20, -inf, 0, 1.0},
        {"no loudness", true, std::nullopt, -6, 0, 1.0},
        {"match off", false, -20, -6, 0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.player.match_loudness = c.match;
        rig.player.loudness = c.lufs;
        rig.player.true_peak = c.true_peak;
        apply_loudness_match(rig.player);
        EXPECT_DOUBLE_EQ(rig.player.gain_db, c.want_db);
        EXPECT_NEAR(rig.snapshot().gain, c.want_gain, 1e-5 * c.want_gain);
    }
}

TEST(Player, BeatGridFromTheRowsTempo) {
    struct Case {
        const char* name;
        std::optional<double> bpm, first_beat;
        double tempo_factor;
        std::optional<BeatGrid> want;
    };
    const Case cases[] = {
        {"120 BPM", 120.0, 0.25, 1.0, BeatGrid{0.25, 0.5}},
        {"halved and rounded to hundredths: 61.73", 123.45, 0.1, 0.5, BeatGrid{0.1, 60.0 / 61.73}},
        {"0 BPM gives no grid", 0.0, 0.25, 1.0, std::nullopt},
        {"no first beat gives no grid", 120.0, std::nullopt, 1.0, std::nullopt},
        {"no tempo reading gives no grid", std::nullopt, std::nullopt, 1.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        AnalysisResult r;
        if (c.bpm) {
            r.tempo = TempoReading{};
            r.tempo->bpm = *c.bpm;
            r.tempo->firstBeat = c.first_beat;
        }
        const std::uint64_t id =
            rig.add_wav("a.wav", 480, 2, 48000, std::make_shared<const AnalysisResult>(r)).id;
        find_row(rig.jobs.library, id)->tempo_factor = c.tempo_factor;
        toggle_play(rig.player, rig.row(id));
        rig.finish_decodes();
        EXPECT_EQ(rig.snapshot().beat_grid, c.want);
    }
    // A row that is not analysed gives the player nothing to go on.
    Rig rig;
    const TrackReadings none = track_readings(&rig.add_wav("q.wav", 10, 2, 48000, nullptr));
    EXPECT_FALSE(none.bpm);
    EXPECT_FALSE(none.loudness_lufs);
    EXPECT_EQ(none.true_peak_dbtp, -std::numeric_limits<double>::infinity());
    EXPECT_FALSE(none.stamp);
}

// The stamp of a row's reading names the file where the row now is: a row that followed its file
// to a new name keeps the reading's size and time, and the stamp takes the row's path.
TEST(Player, ReadingStampTakesTheRowsPath) {
    Rig rig;
    const std::uint64_t id = rig.add_row(rig.dir / "old.wav",
                                         FileState::analysed(*reading_120(), FileStamp{(rig.dir / "old.wav").native(), 42, 7.5}))
                                 .id;
    find_row(rig.jobs.library, id)->path = rig.dir / "new.wav";
    const TrackReadings readings = track_readings(&rig.row(id));
    ASSERT_TRUE(readings.stamp);
    EXPECT_EQ(*readings.stamp, (FileStamp{(rig.dir / "new.wav").native(), 42, 7.5}));
}

TEST(Player, OutputRateAndDevice) {
    Rig rig;
    const LibraryFile& a = rig.add_wav("a.wav", 10);
    const LibraryFile& b = rig.add_wav("b.wav", 10);
    // A refused start is tried again by the next load, even at the same rate.
    *rig.refuse = true;
    load_decoded_track(rig.player, silent_track(a.id, 100), false, 0.0, false);
    EXPECT_FALSE(rig.player.output_started);
    *rig.refuse = false;
    load_decoded_track(rig.player, silent_track(b.id, 100), false, 0.0, false);
    EXPECT_TRUE(rig.player.output_started);
    load_decoded_track(rig.player, silent_track(a.id, 100), false, 0.0, false);
    EXPECT_EQ(*rig.log, (std::vector<std::string>{"stop", "start 48000", "stop", "start 48000"}));

    // A new rate remakes the clicks and cuts a chord that is sounding.
    play_key_chord(rig.player, 9, KeyMode::minor, 0.0);
    EXPECT_TRUE(is_chord_playing(rig.player));
    load_decoded_track(rig.player, silent_track(b.id, 100, 44100), false, 0.0, false);
    EXPECT_FALSE(is_chord_playing(rig.player));
    EXPECT_EQ(rig.snapshot().normal_click.size(), 1543u);
    EXPECT_EQ(rig.player.started_rate, 44100u);

    // The same device twice sends one command; back to the default sends another.
    rig.log->clear();
    set_output_device(rig.player, std::string("usb"));
    set_output_device(rig.player, std::string("usb"));
    set_output_device(rig.player, std::nullopt);
    set_output_device(rig.player, std::nullopt);
    EXPECT_EQ(*rig.log, (std::vector<std::string>{"device usb", "device default"}));
}

TEST(Player, KeyChord) {
    Rig rig;
    // Before any start the chord starts the output at the record's rate.
    play_key_chord(rig.player, 0, KeyMode::major, 0.0);
    EXPECT_EQ(*rig.log, (std::vector<std::string>{"stop", "start 48000"}));
    EXPECT_TRUE(is_chord_playing(rig.player));
    {
        auto g = rig.shared->lock();
        EXPECT_EQ(g->one_shot->size(), 115200u);
        g->one_shot_pos = 5000;
    }
    // A second chord starts from its own beginning, without a second start; the first fades out
    // from where it was.
    play_key_chord(rig.player, 9, KeyMode::minor, 0.0);
    EXPECT_EQ(rig.log->size(), 2u);
    auto g = rig.shared->lock();
    EXPECT_EQ(g->one_shot_pos, 0u);
    EXPECT_EQ(*g->one_shot, synthesize_key_chord(9, KeyMode::minor, 0.0, 48000));
    EXPECT_EQ(*g->fading_shot, synthesize_key_chord(0, KeyMode::major, 0.0, 48000));
    EXPECT_EQ(g->fading_shot_pos, 5000u);
    EXPECT_EQ(g->fading_shot_left, fade_frames(48000));
}

TEST(Player, WakeUpNotesTheEndCountAndThePlayHead) {
    Rig rig;
    const LibraryFile& a = rig.add_wav("a.wav", 10);
    load_decoded_track(rig.player, silent_track(a.id, 96000), false, 0.0, true);
    {
        auto g = rig.shared->lock();
        g->end_count = 3;
        g->position = 48000;
        g->unheard = 4800;
    }
    accept_decode_replies(rig.player, rig.jobs.library);
    EXPECT_EQ(rig.player.seen_end_count, 3u);
    EXPECT_DOUBLE_EQ(play_head_seconds(rig.player), 0.9);  // what is heard, not what was rendered
    toggle_play(rig.player, a);                            // pause: the heard place is kept
    EXPECT_DOUBLE_EQ(play_head_seconds(rig.player), 0.9);
}

TEST(Player, PoisonedRecordIsLeftAlone) {
    Rig rig;
    const LibraryFile& a = rig.add_wav("a.wav", 480);
    play_key_chord(rig.player, 9, KeyMode::minor, 0.0);
    poison(*rig.shared);
    EXPECT_FALSE(is_chord_playing(rig.player));
    // The player's own fields still change; only a pending load's play flag reports playing.
    toggle_play(rig.player, a);
    EXPECT_TRUE(is_playing(rig.player));
    rig.finish_decodes();
    EXPECT_EQ(rig.player.current_track, a.id);
    EXPECT_FALSE(is_playing(rig.player));
    EXPECT_DOUBLE_EQ(rig.player.gain_db, 4.0);
    EXPECT_EQ(play_head_seconds(rig.player), 0.0);
    stop_playback(rig.player);
    EXPECT_FALSE(rig.player.current_track);
    EXPECT_FALSE(rig.shared->lock());
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(Player, ACachedTrackServesOnlyWhileItsFileIsUnchanged) {
    struct Case {
        const char* name;
        bool rewrite;
        int want_spawned;  // decode threads for the three plays
    };
    const Case cases[] = {
        {"unchanged: the second play of A comes from the cache", false, 2},
        {"rewritten on disk: A is decoded again", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const LibraryFile& a = rig.add_wav("a.wav", 480);
        const LibraryFile& b = rig.add_wav("b.wav", 480);
        toggle_play(rig.player, a);
        rig.finish_decodes();
        toggle_play(rig.player, b);
        rig.finish_decodes();
        ASSERT_EQ(rig.cached_ids(), std::vector<std::uint64_t>{a.id});
        if (c.rewrite) {
            // New content of another length, written a moment later.
            const auto before = std::filesystem::last_write_time(a.path);
            std::vector<std::uint8_t> data(4 * 960, 0);
            testing::write_file(a.path, testing::wav_bytes(1, 2, 48000, 16, data));
            std::filesystem::last_write_time(a.path, before + std::chrono::seconds(2));
        }
        toggle_play(rig.player, a);
        rig.finish_decodes();
        EXPECT_EQ(rig.spawned, c.want_spawned);
        EXPECT_EQ(rig.snapshot().frames, c.rewrite ? 960u : 480u);
    }
}

TEST(Player, WithoutAnOutputDeviceNothingPretendsToPlay) {
    Rig rig;
    const LibraryFile& a = rig.add_wav("a.wav", 48000);
    toggle_play(rig.player, a);
    rig.finish_decodes();
    EXPECT_TRUE(rig.snapshot().playing);
    EXPECT_FALSE(rig.player.device_notice_due);
    // The audio thread finds no device: it stops the track and says so in the record.
    {
        auto g = rig.shared->lock();
        g->output_status = OutputStatus::NoDevice;
        g->playing = false;
    }
    accept_decode_replies(rig.player, rig.jobs.library);  // the wake-up that follows
    EXPECT_TRUE(std::exchange(rig.player.device_notice_due, false));
    accept_decode_replies(rig.player, rig.jobs.library);
    EXPECT_FALSE(rig.player.device_notice_due) << "said once";
    // Play again: nothing plays, and the notice comes again as the answer to the press.
    toggle_play(rig.player, a);
    EXPECT_FALSE(is_playing(rig.player));
    EXPECT_TRUE(rig.player.device_notice_due);
    EXPECT_EQ(playing_device_name(rig.player), "No output device");
}

TEST(Player, TheDeviceNameIsTheDevicePlaying) {
    struct Case {
        const char* name;
        std::optional<std::string> chosen;
        OutputStatus status;
        std::optional<std::string> playing;
        std::string want;
    };
    const Case cases[] = {
        {"nothing opened yet: the chosen one", "hw:2", OutputStatus::Idle, std::nullopt, "Headphones"},
        {"the chosen one plays", "hw:2", OutputStatus::Open, "hw:2", "Headphones"},
        {"the chosen one is gone: the default plays", "hw:2", OutputStatus::Fallback, std::nullopt,
         "System output"},
        {"none chosen", std::nullopt, OutputStatus::Open, std::nullopt, "System output"},
        {"no device at all", "hw:2", OutputStatus::NoDevice, std::nullopt, "No output device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.player.devices = {{"hw:1", "Speakers"}, {"hw:2", "Headphones"}};
        rig.player.device = c.chosen;
        {
            auto g = rig.shared->lock();
            g->output_status = c.status;
            g->output_endpoint = c.playing;
        }
        EXPECT_EQ(playing_device_name(rig.player), c.want);
    }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A reading of -26 LUFS with a true peak of -20 dBTP: matched by a boost of 10 dB.
SharedReading quiet_reading() {
    AnalysisResult r;
    r.loudness = -26.0;
    r.truePeak = -20.0;
    return std::make_shared<const AnalysisResult>(r);
}

// Rewrites the WAV row's file with other content (samples of 0.5 on both sides, 480 frames) and a
// later modification time.
void rewrite_loud(const LibraryFile& row) {
    const auto before = std::filesystem::last_write_time(row.path);
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 2 * 480; ++i) data.push_back(0x00), data.push_back(0x40);  // 16384: 0.5
    testing::write_file(row.path, testing::wav_bytes(1, 2, 48000, 16, data));
    std::filesystem::last_write_time(row.path, before + std::chrono::seconds(2));
}

TEST(Player, AFileChangedSinceItsReadingPlaysWithoutTheReadingsGain) {
    struct Case {
        const char* name;
        bool rewrite;      // the file changes after its reading was made
        bool stamped;      // the reading knows the file it was made of
        double want_gain;  // dB
        bool want_reread;
    };
    const Case cases[] = {
        {"unchanged: the reading's boost", false, true, 10.0, false},
        {"changed: no gain, read again", true, true, 0.0, true},
        // Without a stamp nothing tells; the highest sample (0.5, -6 dBFS) still stops the boost.
        {"changed, reading unstamped: held at full scale", true, false, 20.0 * std::log10(2.0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const LibraryFile& a = rig.add_wav("a.wav", 480, 2, 48000, nullptr);
        const std::optional<FileStamp> read_as = file_stamp(a.path);
        rig.jobs.library.rows.back().state = FileState::analysed(*quiet_reading(), c.stamped ? read_as : std::nullopt);
        if (c.rewrite) rewrite_loud(a);
        toggle_play(rig.player, a);
        rig.finish_decodes();
        EXPECT_NEAR(rig.player.gain_db, c.want_gain, 1e-3);
        EXPECT_EQ(rig.player.readings_stale, c.want_reread);
        EXPECT_EQ(rig.player.changed_files, c.want_reread ? std::vector<std::uint64_t>{a.id} : std::vector<std::uint64_t>{});
        if (!c.want_reread) continue;
        // A reading of the old file changes nothing; one of the file as it is now applies.
        follow_row_readings(rig.player, &a);
        EXPECT_EQ(rig.player.gain_db, 0.0);
        AnalysisResult loud;
        loud.loudness = -8.0;
        loud.truePeak = -6.0;
        rig.jobs.library.rows.back().state =
            FileState::analysed(loud, file_stamp(a.path));
        follow_row_readings(rig.player, &a);
        EXPECT_DOUBLE_EQ(rig.player.gain_db, -8.0);
        EXPECT_FALSE(rig.player.readings_stale);
    }
}

TEST(Player, ALoadedTrackWhoseFileChangedIsDecodedAgainWhenItResumesOrSeeks) {
    struct Case {
        const char* name;
        bool seek;  // else a resume with Space
        bool want_playing;
        std::uint64_t want_position;
    };
    const Case cases[] = {
        {"resume: the new audio from where it was heard", false, true, 120},
        {"seek while paused: the new audio there, paused", true, false, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const LibraryFile& a = rig.add_wav("a.wav", 480);
        toggle_play(rig.player, a);
        rig.finish_decodes();
        toggle_play(rig.player, a);  // pause
        {
            auto g = rig.shared->lock();
            g->position = 120;
            g->unheard = 0;
        }
        rewrite_loud(a);
        if (c.seek)
            seek_to_fraction(rig.player, a, 0.5);
        else
            toggle_play(rig.player, a);
        EXPECT_EQ(rig.spawned, 2);
        EXPECT_EQ(is_playing(rig.player), c.want_playing);
        rig.finish_decodes();
        const PlayerShared s = rig.snapshot();
        EXPECT_EQ(s.playing, c.want_playing);
        EXPECT_EQ(s.position, c.want_position);
        ASSERT_TRUE(s.track);
        EXPECT_EQ((*s.track)[0], 0.5f);  // the new content
        EXPECT_TRUE(rig.cached_ids().empty());  // the old samples are not kept
    }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A 16-bit WAVE_FORMAT_EXTENSIBLE file whose channels declare the speakers of `mask`; channel c
// holds the constant (c + 1) / 8.
std::vector<std::uint8_t> extensible_wav(std::uint16_t channels, std::uint32_t mask, std::uint32_t frames) {
    std::vector<std::uint8_t> out;
    const auto u16 = [&](std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)), out.push_back(static_cast<std::uint8_t>(v >> 8)); };
    const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const auto text = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    const std::uint32_t data = frames * channels * 2;
    text("RIFF"), u32(4 + 8 + 40 + 8 + data), text("WAVE");
    text("fmt "), u32(40), u16(0xFFFE), u16(channels), u32(48000), u32(48000 * channels * 2), u16(channels * 2), u16(16);
    u16(22), u16(16), u32(mask);
    // KSDATAFORMAT_SUBTYPE_PCM
    const std::uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    out.insert(out.end(), pcm, pcm + 16);
    text("data"), u32(data);
    for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint16_t c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(4096 * (c + 1)));
    return out;
}

TEST(Player, AMixDownFollowsTheLayoutTheFileDeclares) {
    const double h = std::sqrt(0.5);
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::uint32_t mask;
        double want_left, want_right;
    };
    const Case cases[] = {
        // L R C S: the centre on both sides at -3 dB, the back centre at -6 dB on both.
        {"4.0: L R C S", 4, 0x107, (0.125 + h * 0.375 + 0.5 * 0.5) / (1 + h + 0.5),
         (0.25 + h * 0.375 + 0.5 * 0.5) / (1 + h + 0.5)},
        {"quad declared as quad", 4, 0x33, (0.125 + h * 0.375) / (1 + h), (0.25 + h * 0.5) / (1 + h)},
        {"5.1 with side surrounds", 6, 0x60F, (0.125 + h * 0.375 + h * 0.625) / (1 + 2 * h),
         (0.25 + h * 0.375 + h * 0.75) / (1 + 2 * h)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::write_file(dir / "f.wav", extensible_wav(c.channels, c.mask, 300));
        auto [tx, rx] = make_channel<DecodedTrack>();
        decode_thread_main(dir / "f.wav", 1, tx, nullptr);
        auto [status, reply] = rx.try_recv();
        ASSERT_TRUE(reply && reply->samples);
        ASSERT_EQ(reply->frames, 300u);
        EXPECT_NEAR((*reply->samples)[200], c.want_left, 1e-4);
        EXPECT_NEAR((*reply->samples)[201], c.want_right, 1e-4);
    }
}

// What the audio thread must act on at once wakes it, rather than waiting for the device to want
// frames: a start, a pause, a resume, a seek while playing, a chord. A seek while paused does not.
// The audio thread renders whenever it takes the lock, so a track must never be found playing at
// the gain of the track before it. A spy takes the lock over and over while the player loads, as
// the audio thread would, and counts every catch of a new track playing at another gain; a track
// boosted by 10 dB plays first, so its gain would lift what follows past full scale.
TEST(Player, ANewTrackNeverPlaysAtTheGainOfTheTrackBefore) {
    struct Case {
        const char* name;
        // Loads something else into the playing rig, whose boosted track is `a`.
        std::function<void(Rig&, const LibraryFile& a)> load;
        double want_gain_db;
    };
    const Case cases[] = {
        {"its file replaced on disk, then resumed", [](Rig& rig, const LibraryFile& a) {
             toggle_play(rig.player, a);  // pause
             rewrite_loud(a);
             toggle_play(rig.player, a);
             rig.finish_decodes();
         }, 0.0},
        {"another file, decoded", [](Rig& rig, const LibraryFile&) {
             toggle_play(rig.player, rig.add_wav("b.wav", 480));
             rig.finish_decodes();
         }, 4.0},
        {"another file, from the cache", [](Rig& rig, const LibraryFile& a) {
             const LibraryFile& b = rig.add_wav("b.wav", 480);
             toggle_play(rig.player, b);
             rig.finish_decodes();
             toggle_play(rig.player, a);  // A from the cache, boosted again
             toggle_play(rig.player, b);  // and B from the cache
         }, 4.0},
        {"a track loaded without a reading", [](Rig& rig, const LibraryFile&) {
             load_decoded_track(rig.player, silent_track(99, 480), false, 0.0, true);
         }, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 20; ++round) {
            Rig rig;
            const LibraryFile& a = rig.add_wav("a.wav", 480, 2, 48000, nullptr);
            rig.jobs.library.rows.back().state = FileState::analysed(*quiet_reading(), file_stamp(a.path));
            toggle_play(rig.player, a);
            rig.finish_decodes();
            ASSERT_DOUBLE_EQ(rig.player.gain_db, 10.0);
            const float want = static_cast<float>(std::pow(10.0, c.want_gain_db / 20.0));
            const TrackSamples before = rig.snapshot().track;
            std::atomic<bool> watching = true;
            std::atomic<int> caught = 0;
            std::thread spy([&] {
                while (watching.load()) {
                    auto g = rig.shared->lock();
                    if (g && g->playing && g->track && g->track != before && g->gain != want) ++caught;
                }
            });
            c.load(rig, a);
            watching = false;
            spy.join();
            const PlayerShared s = rig.snapshot();
            ASSERT_TRUE(s.playing);
            ASSERT_NE(s.track, before);
            EXPECT_FLOAT_EQ(s.gain, want);
            ASSERT_EQ(caught.load(), 0) << "the new track played at the old gain, round " << round;
        }
    }
}

TEST(Player, ChangesTheAudioThreadMustHearNowWakeIt) {
    Rig rig;
    const LibraryFile& a = rig.add_wav("a.wav", 48000);
    Wakeup& wakeup = rig.shared->audio_wakeup();
    const auto woken = [&] { return wakeup.wait(std::chrono::milliseconds(0)); };
    toggle_play(rig.player, a);
    rig.finish_decodes();
    EXPECT_TRUE(woken()) << "the start";
    seek_to_fraction(rig.player, a, 0.5);
    EXPECT_TRUE(woken()) << "a seek while playing";
    toggle_play(rig.player, a);
    EXPECT_TRUE(woken()) << "the pause";
    seek_to_fraction(rig.player, a, 0.25);
    EXPECT_FALSE(woken()) << "a seek while paused";
    toggle_play(rig.player, a);
    EXPECT_TRUE(woken()) << "the resume";
    play_key_chord(rig.player, 0, KeyMode::major, 0.0);
    EXPECT_TRUE(woken()) << "a chord";
}

}  // namespace
}  // namespace kestrune
