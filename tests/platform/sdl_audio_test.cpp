// The system's audio through SDL, with SDL's dummy driver in place of a sound card: streams open and
// take samples, the audio thread plays a track through them, and without any driver every open
// fails as a value while the player's starts are still accepted.
//
// Each test picks its driver before SDL's audio starts; ctest runs each test in a process of its own.
#include "platform/audio/sdl_audio.hpp"

#include <SDL.h>
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <utility>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <span>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/wakeup.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
using namespace kestrune::platform;
namespace {

using namespace std::chrono_literals;

// What the ALSA library writes on stderr while it fails to open a device that does not exist.
std::string alsa_stderr_of_a_failed_open(const std::filesystem::path& capture) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* file = std::fopen(capture.c_str(), "w");
    ::dup2(::fileno(file), 2);
    snd_pcm_t* pcm = nullptr;
    const int opened = snd_pcm_open(&pcm, "kestrune_no_such_device", SND_PCM_STREAM_PLAYBACK, 0);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(file);
    EXPECT_LT(opened, 0);
    std::ifstream in(capture);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(SdlAudio, TheAlsaLibraryPrintsNothingOnceSilenced) {
    kestrune::testing::TempDir dir{"kestrune-alsa"};
    snd_lib_error_set_handler(nullptr);  // the library's own printing, as before any start
    EXPECT_NE(alsa_stderr_of_a_failed_open(dir / "before"), "") << "the failure shows without the mend";
    silence_audio_library_errors();
    EXPECT_EQ(alsa_stderr_of_a_failed_open(dir / "after"), "");
}

TEST(SdlAudio, WithoutADriverOpensFailAsValues) {
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0) GTEST_SKIP() << "SDL audio already started in this process";
    setenv("SDL_AUDIODRIVER", "kestrune-no-such-driver", 1);
    AudioStartup startup = start_audio_output();
    ASSERT_TRUE(startup.thread_started);
    ASSERT_TRUE(startup.shared);
    // The output accepts the start; the thread retries quietly without a device.
    EXPECT_TRUE(startup.output->start(48000).ok());
    EXPECT_TRUE(list_output_devices().empty());
    SdlAudioDevices devices;
    auto opened = devices.open(std::nullopt, 48000);
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.error().empty());
    startup.output->stop();
}

struct DummyAudio : ::testing::Test {
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    }
};

TEST_F(DummyAudio, StreamsOpenAtTheRateAndTakeQueuedFrames) {
    SdlAudioDevices devices;
    // A period of 10 ms or a little more, as a power of two; 160 ms queued, or four periods where
    // that is more.
    for (const auto& [rate, period, buffer] :
         {std::tuple{22050u, 256u, 3528u}, std::tuple{44100u, 512u, 7056u}, std::tuple{96000u, 1024u, 15360u}}) {
        SCOPED_TRACE(rate);
        auto other = devices.open(std::nullopt, rate);
        ASSERT_TRUE(other.ok()) << other.error();
        EXPECT_EQ(other.value()->latency_frames(), period);
        EXPECT_EQ(other.value()->buffer_frames(), buffer);
    }
    auto opened = devices.open(std::nullopt, 48000);
    ASSERT_TRUE(opened.ok()) << opened.error();
    AudioStream& stream = *opened.value();
    // 160 ms queued, over a device period of 11 ms: a late audio thread does not starve the
    // device, and a pause that takes the queue back lets at most a short period through besides
    // what the sound server holds.
    EXPECT_EQ(stream.buffer_frames(), 7680u);
    EXPECT_EQ(stream.latency_frames(), 512u);
    std::span<float> space = stream.get_buffer(7680);
    ASSERT_EQ(space.size(), 15360u);
    std::fill(space.begin(), space.end(), 0.0f);
    EXPECT_TRUE(stream.release_buffer(7680));
    const std::optional<std::uint32_t> padding = stream.padding();
    ASSERT_TRUE(padding);
    EXPECT_LE(*padding, 7680u);
    EXPECT_TRUE(stream.get_buffer(7681).empty());  // more than the buffer is refused
    // Queued silence can be taken back, so that a sound that starts is not queued behind it, but
    // for a fade's length (5 ms) that the device may be about to play.
    EXPECT_LE(stream.drop_queued(), 7680u);
    const std::optional<std::uint32_t> kept = stream.padding();
    ASSERT_TRUE(kept);
    EXPECT_LE(*kept, 240u);


    struct Case {
        const char* name;
        std::optional<std::string> endpoint;
        std::uint32_t rate;
    };
    const Case refused[] = {
        {"a device that does not exist", std::string("Kestrune test device that is not there"), 48000},
        {"a rate of 0", std::nullopt, 0},
        {"a rate beyond what SDL takes", std::nullopt, 3'000'000'000u},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = devices.open(c.endpoint, c.rate);
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().empty());
    }
}

// The audio thread falling behind: SDL's disk driver writes what the device would play to a file,
// and a stream fed 100 ms of a steady level, left to run dry and fed again is heard fading out
// and back in, never stepping from the level to silence or back.
TEST(SdlAudio, AStreamThatRunsDryFadesOutAndBackIn) {
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0) GTEST_SKIP() << "SDL audio already started in this process";
    kestrune::testing::TempDir dir{"kestrune-disk-audio"};
    const std::filesystem::path heard = dir / "heard.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", heard.c_str(), 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    {
        SdlAudioDevices devices;
        auto opened = devices.open(std::nullopt, 48000);
        ASSERT_TRUE(opened.ok()) << opened.error();
        AudioStream& stream = *opened.value();
        const auto feed_and_run_dry = [&] {
            std::span<float> space = stream.get_buffer(4800);
            ASSERT_EQ(space.size(), 9600u);
            std::fill(space.begin(), space.end(), 0.5f);
            ASSERT_TRUE(stream.release_buffer(4800));
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 stream.padding().value_or(0) > 0 && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(60ms);  // some periods of nothing to play
        };
        feed_and_run_dry();
        feed_and_run_dry();
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    std::ifstream in(heard, std::ios::binary);
    std::vector<float> samples;
    for (float v = 0.0f; in.read(reinterpret_cast<char*>(&v), sizeof v);) samples.push_back(v);
    ASSERT_GT(samples.size(), 2u * 9600u);
    float largest_step = 0.0f;
    std::size_t at_level = 0;
    for (std::size_t i = 2; i < samples.size(); ++i) {
        largest_step = std::max(largest_step, std::abs(samples[i] - samples[i - 2]));
        at_level += samples[i] == 0.5f;
    }
    EXPECT_GT(at_level, 2u * 8000u) << "the two feeds were not heard";
    // A fade over 5 ms moves 0.5 by about 0.002 a frame; a cut moves it by 0.5 at once.
    EXPECT_LE(largest_step, 0.01f) << "the sound was cut off or cut in";
}

// The audio thread's wait on a stream: it sleeps while the ring is full, rather than looking every
// few milliseconds (each look costs the processor more than the frames it renders), and the
// player's wake-up (a pause, a seek) ends it at once. SDL's disk driver plays a period a second
// here, so the device frees no room for two periods within the waits.
TEST(SdlAudio, AStreamWaitsForRoomOrThePlayersWakeUp) {
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0) GTEST_SKIP() << "SDL audio already started in this process";
    kestrune::testing::TempDir dir{"kestrune-disk-audio"};
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir / "heard.raw").c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1000", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    Wakeup wakeup;
    {
        SdlAudioDevices devices(&wakeup);
        auto opened = devices.open(std::nullopt, 48000);
        ASSERT_TRUE(opened.ok()) << opened.error();
        AudioStream& stream = *opened.value();
        const auto fill = [&] {
            const std::uint32_t room = stream.buffer_frames() - stream.padding().value_or(0);
            std::span<float> space = stream.get_buffer(room);
            std::fill(space.begin(), space.end(), 0.0f);
            ASSERT_TRUE(stream.release_buffer(room));
        };
        fill();
        stream.wait(1ms);  // what the device's start gave is taken
        fill();
        using Clock = std::chrono::steady_clock;
        const auto before = Clock::now();
        EXPECT_TRUE(stream.wait(300ms));
        EXPECT_GE(Clock::now() - before, 250ms) << "a full ring did not keep the thread asleep";

        fill();
        const auto asked = Clock::now();
        std::thread waiter([&] { stream.wait(20s); });
        std::this_thread::sleep_for(50ms);
        wakeup.notify();
        waiter.join();
        EXPECT_LT(Clock::now() - asked, 10s) << "the player's wake-up did not end the wait";
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// The minor page faults so far of this process's first thread whose name starts so, or nothing.
std::optional<unsigned long> page_faults_of(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm.rfind(name, 0) != 0) continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // Past the name in parentheses: the state is the 3rd field, minflt the 10th.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i < 10 && fields >> field; ++i) {
        }
        unsigned long faults = 0;
        if (fields >> faults) return faults;
    }
    return std::nullopt;
}

TEST_F(DummyAudio, TheAudioThreadPlaysATrackThroughSdl) {
    AudioStartup startup = start_audio_output();
    ASSERT_TRUE(startup.thread_started);
    {
        auto g = startup.shared->lock();
        g->track = std::make_shared<const SampleBuffer>(2 * 5 * 48000, 0.0f);
        g->frames = 5 * 48000;
        g->playing = true;
    }
    ASSERT_TRUE(startup.output->start(48000).ok());
    std::uint64_t position = 0, unheard = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
        {
            auto g = startup.shared->lock();
            position = g->position;
            unheard = g->unheard;
        }
        if (position >= 12000) break;
        std::this_thread::sleep_for(5ms);
    }
    // A quarter of a second went to the device: the ring (160 ms) has gone round once, so every
    // page it and SDL's period buffer use has been touched.
    EXPECT_GE(position, 12000u);
    EXPECT_GT(unheard, 0u);
    // Once playing, neither the thread nor SDL's, which runs the callback, takes a page fault: one
    // waits on the process's memory map, which the analysis beside it may hold for tens of
    // milliseconds while it maps and unmaps. (Through PulseAudio its library still faults about
    // once a second in SDL's thread, where this program has no say.)
    const std::optional<unsigned long> faults = page_faults_of("kestrune-audio");
    const std::optional<unsigned long> sdl_faults = page_faults_of("SDLAudioP");
    ASSERT_TRUE(faults) << "no audio thread";
    ASSERT_TRUE(sdl_faults) << "no SDL audio thread";
    const auto moved_on = [&] {
        auto g = startup.shared->lock();
        return g->position >= position + 24000;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !moved_on() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(moved_on());
    EXPECT_EQ(page_faults_of("kestrune-audio"), faults) << "the audio thread faulted while it played";
    EXPECT_EQ(page_faults_of("SDLAudioP"), sdl_faults) << "SDL's thread faulted in the callback";
    startup.output->stop();
}

}  // namespace
}  // namespace kestrune
