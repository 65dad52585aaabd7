// The audio output thread over a scripted device: which stream it opens on which command, how it
// falls back and retries, what it renders into the device's space, and that it ends with the channel.
#include "model/audio_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/player.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// What the scripted device saw, shared with its streams.
struct DeviceLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // "open <endpoint> <rate>", "refuse <endpoint> <rate>", "close"
    std::vector<float> last_written;  // the samples of the last release
    int releases = 0;

    void add(std::string e) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        }
        changed.notify_all();
    }
    // Waits until `pred` holds for the events (at most 5 s) and returns a copy of them.
    template <class Pred>
    std::vector<std::string> wait_for(Pred pred) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 5s, [&] { return pred(events); });
        return events;
    }
    std::vector<std::string> wait_for_count(std::size_t n) {
        return wait_for([n](const auto& e) { return e.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

struct ScriptedStream final : AudioStream {
    ScriptedStream(std::shared_ptr<DeviceLog> log_, std::shared_ptr<bool> fail_)
        : log(std::move(log_)), fail(fail_) {}
    ~ScriptedStream() override { log->add("close"); }
    std::uint32_t buffer_frames() const override { return 480; }
    std::uint64_t latency_frames() const override { return 100; }
    bool wait(std::chrono::milliseconds) override {
        std::this_thread::sleep_for(1ms);
        return true;
    }
    std::optional<std::uint32_t> padding() override {
        if (*fail) return std::nullopt;
        return 160;  // so each pass writes 320 frames
    }
    std::span<float> get_buffer(std::uint32_t frames) override {
        std::fill(space.begin(), space.end(), 7.0f);  // what a device buffer may hold before
        return std::span<float>(space).first(2 * frames);
    }
    bool release_buffer(std::uint32_t frames) override {
        std::lock_guard lock(log->mutex);
        log->last_written.assign(space.begin(), space.begin() + 2 * frames);
        ++log->releases;
        return true;
    }
    std::shared_ptr<DeviceLog> log;
    std::shared_ptr<bool> fail;
    std::vector<float> space = std::vector<float>(960);
};

// Opens the endpoints it knows (the default one always, unless no device exists at all).
struct ScriptedDevices final : AudioDevices {
    Result<std::unique_ptr<AudioStream>, std::string> open(const std::optional<std::string>& endpoint,
                                                           std::uint32_t rate) override {
        const std::string name = endpoint.value_or("default");
        const bool known = endpoint ? std::find(present.begin(), present.end(), *endpoint) != present.end()
                                    : default_present.load();
        if (!known) {
            log->add("refuse " + name + " " + std::to_string(rate));
            return Err(std::string("no such device"));
        }
        log->add("open " + name + " " + std::to_string(rate));
        return std::unique_ptr<AudioStream>(std::make_unique<ScriptedStream>(log, stream_fails));
    }
    std::shared_ptr<DeviceLog> log = std::make_shared<DeviceLog>();
    std::vector<std::string> present{"usb"};
    std::atomic<bool> default_present = true;
    std::shared_ptr<bool> stream_fails = std::make_shared<bool>(false);
};

// The thread on its own std::thread, so the test can see it end.
struct Running {
    explicit Running(std::unique_ptr<ScriptedDevices> d, PlayerSharedHandle s = make_player_shared())
        : devices(std::move(d)), shared(std::move(s)) {
        auto [tx, rx] = make_channel<AudioCommand>();
        output = std::make_unique<ChannelAudioOutput>(std::move(tx));
        ended =
            std::async(std::launch::async, [rx = std::move(rx), sh = shared, dev = devices.get()]() mutable {
                audio_render_thread(std::move(rx), sh, *dev);
            });
    }
    ~Running() {
        output.reset();
        ended.wait();
    }
    std::unique_ptr<ScriptedDevices> devices;
    PlayerSharedHandle shared;
    std::unique_ptr<ChannelAudioOutput> output;
    std::future<void> ended;
};

TEST(AudioThread, CommandsOpenAndCloseStreams) {
    struct Case {
        const char* name;
        std::vector<AudioCommand> commands;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a second start at the same rate is ignored",
         {AudioStart{48000}, AudioStart{48000}},
         {"open default 48000"}},
        {"a start at another rate reopens at that rate",
         {AudioStart{48000}, AudioStart{44100}},
         {"open default 48000", "close", "open default 44100"}},
        {"no device while streaming reopens on the default at the same rate",
         {AudioStart{48000}, AudioDevice{std::nullopt}},
         {"open default 48000", "close", "open default 48000"}},
        {"a device while idle is only remembered; the next start opens it",
         {AudioDevice{std::string("usb")}, AudioStart{48000}},
         {"open usb 48000"}},
        {"a stop while idle does nothing", {AudioStop{}, AudioStart{44100}}, {"open default 44100"}},
        {"a stop while streaming closes the stream",
         {AudioStart{48000}, AudioStop{}, AudioStart{48000}},
         {"open default 48000", "close", "open default 48000"}},
        {"an unplugged device gives way to the default, and is asked for again at the next open",
         {AudioDevice{std::string("gone")}, AudioStart{48000}, AudioStart{44100}},
         {"refuse gone 48000", "open default 48000", "close", "refuse gone 44100", "open default 44100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Running t(std::make_unique<ScriptedDevices>());
        for (const auto& command : c.commands) {
            std::visit(
                [&](const auto& cmd) {
                    using T = std::decay_t<decltype(cmd)>;
                    if constexpr (std::is_same_v<T, AudioStart>) t.output->start(cmd.rate);
                    if constexpr (std::is_same_v<T, AudioStop>) t.output->stop();
                    if constexpr (std::is_same_v<T, AudioDevice>) t.output->set_device(cmd.endpoint);
                },
                command);
        }
        EXPECT_EQ(t.devices->log->wait_for_count(c.want.size()), c.want);
        // Nothing further follows while the stream runs.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(t.devices->log->snapshot(), c.want);
    }
}

TEST(AudioThread, WithoutADeviceOpensAreRetriedQuietlyUntilAStop) {
    auto devices = std::make_unique<ScriptedDevices>();
    devices->default_present = false;
    Running t(std::move(devices));
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.output->start(48000).ok());  // the start itself is accepted
    const auto tries = t.devices->log->wait_for_count(3);
    ASSERT_EQ(tries.size(), 3u);
    EXPECT_EQ(tries[2], "refuse default 48000");
    // Two retries take at least two waits of 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 2 * kRetryWait - 10ms);

    t.output->stop();
    const std::size_t at_stop = t.devices->log->snapshot().size();
    std::this_thread::sleep_for(kRetryWait + 200ms);
    EXPECT_LE(t.devices->log->snapshot().size(), at_stop + 1);  // one try may have been under way

    // A device that appears is taken at the next start.
    t.devices->default_present = true;
    t.output->start(48000);
    EXPECT_EQ(
        t.devices->log->wait_for([](const auto& e) { return !e.empty() && e.back() == "open default 48000"; })
            .back(),
        "open default 48000");
}

TEST(AudioThread, AFailingStreamIsClosedAndOpenedAgain) {
    auto devices = std::make_unique<ScriptedDevices>();
    *devices->stream_fails = true;
    Running t(std::move(devices));
    t.output->start(48000);
    const auto events = t.devices->log->wait_for_count(3);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"open default 48000", "close", "open default 48000"}));
}

TEST(AudioThread, RendersTheRecordAndCountsTheUnheardFrames) {
    PlayerSharedHandle shared = make_player_shared();
    {
        auto g = shared->lock();
        g->track = std::make_shared<const SampleBuffer>(2 * 480000, 0.25f);
        g->frames = 480000;
        g->playing = true;
    }
    Running t(std::make_unique<ScriptedDevices>(), shared);
    t.output->start(48000);
    t.devices->log->wait_for_count(1);
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
        {
            std::lock_guard lock(t.devices->log->mutex);
            if (t.devices->log->releases >= 3) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    {
        std::lock_guard lock(t.devices->log->mutex);
        ASSERT_GE(t.devices->log->releases, 3);
        // 480 frames of buffer less 160 of padding: 320 frames of the track each pass, at full
        // level once the first pass has faded in.
        EXPECT_EQ(t.devices->log->last_written, std::vector<float>(640, 0.25f));
    }
    {
        auto g = shared->lock();
        EXPECT_GE(g->position, 960u);
        EXPECT_EQ(g->unheard, 160u + 320u + 100u);  // padding + written + latency, all of the track
    }
    t.output->stop();
    t.devices->log->wait_for_count(2);  // closed
}

TEST(AudioThread, APoisonedRecordGivesSilence) {
    PlayerSharedHandle shared = make_player_shared();
    try {
        auto g = shared->lock();
        throw 1;
    } catch (int) {
    }
    Running t(std::make_unique<ScriptedDevices>(), shared);
    t.output->start(48000);
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
        {
            std::lock_guard lock(t.devices->log->mutex);
            if (t.devices->log->releases >= 1) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(t.devices->log->mutex);
    EXPECT_EQ(t.devices->log->last_written, std::vector<float>(640, 0.0f));
}

TEST(AudioThread, EndsWhenEveryOutputIsDropped) {
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "idle");
        auto devices = std::make_unique<ScriptedDevices>();
        auto log = devices->log;
        auto [tx, rx] = make_channel<AudioCommand>();
        auto output = std::make_unique<ChannelAudioOutput>(std::move(tx));
        auto ended = std::async(std::launch::async, [rx = std::move(rx), dev = devices.get()]() mutable {
            audio_render_thread(std::move(rx), make_player_shared(), *dev);
        });
        if (streaming) {
            output->start(48000);
            log->wait_for_count(1);
        }
        output.reset();
        ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
        if (streaming) {
            EXPECT_EQ(log->snapshot().back(), "close");
        }
    }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A device that keeps playing its queue on its own clock: every wait plays 1 ms from the front of
// the queue (silence when it has run dry), as a sound card does whatever the thread is doing.
struct PlayingDevice {
    std::mutex mutex;
    std::deque<std::array<float, 2>> queue;
    std::vector<std::array<float, 2>> heard;
    std::vector<std::string> opened;

    std::size_t heard_count() {
        std::lock_guard lock(mutex);
        return heard.size();
    }
    // True when the last `frames` frames heard were silent.
    bool quiet_for(std::size_t frames) {
        std::lock_guard lock(mutex);
        if (heard.size() < frames) return false;
        return std::all_of(heard.end() - static_cast<std::ptrdiff_t>(frames), heard.end(),
                           [](const auto& f) { return f[0] == 0.0f && f[1] == 0.0f; });
    }
};

struct PlayingStream final : AudioStream {
    explicit PlayingStream(std::shared_ptr<PlayingDevice> d) : device(std::move(d)) {}
    ~PlayingStream() override {
        std::lock_guard lock(device->mutex);
        device->queue.clear();  // what a closed stream still held is never heard
    }
    std::uint32_t buffer_frames() const override { return 4800; }  // 100 ms
    std::uint64_t latency_frames() const override { return 0; }
    bool wait(std::chrono::milliseconds) override {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard lock(device->mutex);
        for (int i = 0; i < 48; ++i) {
            if (device->queue.empty()) {
                device->heard.push_back({0.0f, 0.0f});
            } else {
                device->heard.push_back(device->queue.front());
                device->queue.pop_front();
            }
        }
        return true;
    }
    std::optional<std::uint32_t> padding() override {
        std::lock_guard lock(device->mutex);
        return static_cast<std::uint32_t>(device->queue.size());
    }
    std::span<float> get_buffer(std::uint32_t frames) override {
        return std::span<float>(space).first(2 * static_cast<std::size_t>(frames));
    }
    bool release_buffer(std::uint32_t frames) override {
        std::lock_guard lock(device->mutex);
        for (std::uint32_t i = 0; i < frames; ++i) device->queue.push_back({space[2 * i], space[2 * i + 1]});
        return true;
    }
    std::uint32_t drop_queued() override {
        std::lock_guard lock(device->mutex);
        const auto n = static_cast<std::uint32_t>(device->queue.size());
        device->queue.clear();
        return n;
    }
    std::shared_ptr<PlayingDevice> device;
    std::vector<float> space = std::vector<float>(2 * 4800);
};

struct PlayingDevices final : AudioDevices {
    Result<std::unique_ptr<AudioStream>, std::string> open(const std::optional<std::string>& endpoint,
                                                           std::uint32_t) override {
        {
            std::lock_guard lock(device->mutex);
            device->opened.push_back(endpoint.value_or("default"));
        }
        return std::unique_ptr<AudioStream>(std::make_unique<PlayingStream>(device));
    }
    std::shared_ptr<PlayingDevice> device = std::make_shared<PlayingDevice>();
};

// Waits at most 10 s for the condition.
template <class Pred>
bool eventually(Pred pred) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The render thread over the stand-in devices, and a player that feeds it a track at a steady or
// numbered level. The player and its output go when the test's scope ends the thread.
struct PlayingRig {
    PlayingDevices devices;
    PlayerSharedHandle shared = make_player_shared();
    std::future<void> ended;
    std::unique_ptr<Player> player;

    PlayingRig(const TrackSamples& track, std::uint64_t frames) {
        auto [tx, rx] = make_channel<AudioCommand>();
        ended = std::async(std::launch::async, [rx = std::move(rx), shared = shared, this]() mutable {
            audio_render_thread(std::move(rx), shared, devices);
        });
        player = std::make_unique<Player>(shared, std::make_unique<ChannelAudioOutput>(std::move(tx)),
                                          nullptr, false);
        load_decoded_track(*player, DecodedTrack{track, frames, 7, 48000, std::nullopt, {}}, false, 0.0,
                           true);
    }
    PlayingDevice& device() { return *devices.device; }
    // Drops the player and its output: the thread ends.
    bool end() {
        player.reset();
        return ended.wait_for(5s) == std::future_status::ready;
    }
};

// The largest change of the left channel from one heard frame to the next in [from, to).
float largest_step(PlayingDevice& d, std::size_t from, std::size_t to) {
    std::lock_guard lock(d.mutex);
    float largest = 0.0f;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < d.heard.size(); ++i)
        largest = std::max(largest, std::abs(d.heard[i][0] - d.heard[i - 1][0]));
    return largest;
}

TEST(AudioThread, NoFrameIsHeardTwiceOrSkipped) {
    // Left holds the frame's number plus one and right 1, so the number survives every fade:
    // left / right.
    constexpr std::uint64_t kFrames = 96000;  // 2 s at 48 kHz
    auto samples = std::make_shared<SampleBuffer>(2 * kFrames, 1.0f);
    for (std::uint64_t i = 0; i < kFrames; ++i) (*samples)[2 * i] = static_cast<float>(i + 1);
    const TrackSamples track = samples;

    struct Case {
        const char* name;
        std::function<void(Player&, const LibraryFile&, PlayingDevice&)> act;
        std::optional<std::uint64_t> jump_to;  // the one jump a seek makes
        std::string device_at_end;
    };
    const Case cases[] = {
        {"pause, the queue heard out, then resume",
         [](Player& p, const LibraryFile& f, PlayingDevice& d) {
             toggle_play(p, f);
             ASSERT_TRUE(eventually([&] { return d.quiet_for(9600); }));
             toggle_play(p, f);
         },
         std::nullopt, "default"},
        {"pause and resume at once, while the queue still sounds",
         [](Player& p, const LibraryFile& f, PlayingDevice&) {
             toggle_play(p, f);
             std::this_thread::sleep_for(2ms);
             toggle_play(p, f);
         },
         std::nullopt, "default"},
        {"seek while playing",
         [](Player& p, const LibraryFile& f, PlayingDevice&) { seek_to_fraction(p, f, 0.75); }, 72000,
         "default"},
        {"another output device while playing",
         [](Player& p, const LibraryFile&, PlayingDevice&) { set_output_device(p, std::string("usb")); },
         std::nullopt, "usb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayingRig rig(track, kFrames);
        LibraryFile file;
        file.id = 7;
        PlayingDevice& d = rig.device();
        ASSERT_TRUE(eventually([&] { return d.heard_count() >= 14400; }));  // 0.3 s
        c.act(*rig.player, file, d);
        const std::size_t at_act = d.heard_count();
        ASSERT_TRUE(eventually([&] { return d.heard_count() >= at_act + 19200; }));  // 0.4 s more
        ASSERT_TRUE(rig.end());

        std::vector<std::uint64_t> numbers;
        for (const auto& f : d.heard) {
            if (f[1] == 0.0f) continue;
            numbers.push_back(static_cast<std::uint64_t>(std::llround(f[0] / f[1])) - 1);
        }
        ASSERT_GT(numbers.size(), 24000u);
        EXPECT_EQ(numbers.front(), 0u);
        int jumps = 0;
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            if (numbers[i] == numbers[i - 1] + 1) continue;
            ++jumps;
            EXPECT_TRUE(c.jump_to && numbers[i] == *c.jump_to && numbers[i] > numbers[i - 1])
                << "frame " << numbers[i] << " after " << numbers[i - 1];
        }
        EXPECT_EQ(jumps, c.jump_to ? 1 : 0);
        EXPECT_EQ(d.opened.back(), c.device_at_end);
    }
}

// The program's end while a track plays: what sounds fades out over some 40 ms to silence, in
// steps no larger than such a fade's, and is heard to its end before the thread ends, never cut
// off at full level (nor after a fade of a few milliseconds, which is heard as a click too).
TEST(AudioThread, ThePlayingTrackFadesOutSmoothlyWhenEveryOutputIsDropped) {
    constexpr std::uint64_t kFrames = 96000;  // 2 s at 48 kHz, at a steady level
    const TrackSamples track = std::make_shared<SampleBuffer>(2 * kFrames, 0.5f);
    PlayingRig rig(track, kFrames);
    ASSERT_TRUE(eventually([&] { return rig.device().heard_count() >= 14400; }));  // 0.3 s
    ASSERT_TRUE(rig.end());

    const std::vector<std::array<float, 2>>& heard = rig.device().heard;
    std::size_t last = heard.size();
    while (last > 0 && heard[last - 1][0] == 0.0f) --last;
    ASSERT_GT(last, 14400u);
    std::size_t full = last;  // the last frame heard at the track's own level
    while (full > 0 && heard[full - 1][0] < 0.499f) --full;
    ASSERT_GT(full, 0u) << "the track was never heard at its level";
    EXPECT_GE(last - full, 35u * 48) << "frames from full level to silence";
    const float largest = largest_step(rig.device(), full, last + 1);
    // A 40 ms raised-cosine fade from 0.5 changes by at most 0.5 x pi / 3840 (0.0004) a frame; a
    // 5 ms linear one by 0.002, a cut by 0.5.
    EXPECT_LT(largest, 0.001f) << "the largest step of the fade";
}

// A close that starts (before its save) takes the queue back and fades out at once, rather than
// after the 100 ms queue; says when the fade has been heard; and a close turned down brings the
// sound back with a fade.
TEST(AudioThread, AClosingProgramFadesOutAtOnceAndBackInWhenTheCloseIsTurnedDown) {
    constexpr std::uint64_t kFrames = 480000;  // 10 s at a steady level
    const TrackSamples track = std::make_shared<SampleBuffer>(2 * kFrames, 0.5f);
    PlayingRig rig(track, kFrames);
    PlayingDevices& devices = rig.devices;
    const PlayerSharedHandle& shared = rig.shared;
    {
        ASSERT_TRUE(eventually([&] { return devices.device->heard_count() >= 14400; }));
        EXPECT_EQ(shared->closing_fade_heard_by().load(), 0);

        const std::size_t closed_at = devices.device->heard_count();
        set_closing(*shared, true);
        ASSERT_TRUE(eventually([&] { return devices.device->quiet_for(4800); }))
            << "the sound never faded out";
        std::size_t last = 0;  // just after the last frame that sounded
        {
            std::lock_guard lock(devices.device->mutex);
            last = devices.device->heard.size();
            while (last > 0 && devices.device->heard[last - 1][0] == 0.0f) --last;
        }
        // What was queued (up to 4,800 frames) was taken back: the fade is heard at once.
        EXPECT_LT(last, closed_at + 4800) << "the fade waited for the queue";
        EXPECT_GE(last, closed_at + 35 * 48) << "no 40 ms fade";
        EXPECT_LT(largest_step(*devices.device, closed_at, last + 1), 0.001f) << "the fade stepped";
        const std::int64_t heard_by = shared->closing_fade_heard_by().load();
        EXPECT_GT(heard_by, 0) << "the thread never said when the fade is heard";

        const std::size_t turned_down_at = devices.device->heard_count();
        set_closing(*shared, false);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(devices.device->mutex);
            return devices.device->heard.back()[0] >= 0.499f;
        })) << "the sound did not come back";
        EXPECT_LT(largest_step(*devices.device, turned_down_at, devices.device->heard_count()), 0.01f)
            << "it came back with a cut";
    }
    ASSERT_TRUE(rig.end());
}

}  // namespace
}  // namespace kestrune
