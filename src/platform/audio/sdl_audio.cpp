// Audio output through SDL2: the output streams, the device list and the thread's start.
#include "platform/audio/sdl_audio.hpp"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "base/threads.hpp"

namespace kestrune::platform {
namespace {

constexpr std::size_t kAudioThreadStack = 2u << 20;  // 2 MiB
constexpr std::uint32_t kBytesPerFrame = 2 * sizeof(float);

// A device period of 10 ms or a little more, as a power of two as SDL prefers. SDL's thread takes
// a whole period from the queue before it hands it on, so a pause or a seek, which takes the queue
// back, is still heard after up to a period of the old sound: a short one keeps that small. The
// queue itself stays 100 ms deep, in this process, where a late render pass does not starve the
// sound server.
std::uint16_t device_period_frames(std::uint32_t rate) {
    std::uint32_t frames = 64;
    while (frames < rate / 100 && frames < 16384) frames *= 2;
    return static_cast<std::uint16_t>(frames);
}

// How often a stream looks whether SDL's queue wants more, and so how soon a new sound is queued.
constexpr std::chrono::milliseconds kPoll{5};

class SdlStream final : public AudioStream {
   public:
    SdlStream(SDL_AudioDeviceID device, std::uint32_t rate, std::uint32_t period)
        : device_(device),
          rate_(rate),
          period_(period),
          // 100 ms queued ahead of the device, and never less than two device periods.
          buffer_(std::max<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{rate} / 10), 2 * period)),
          scratch_(2 * static_cast<std::size_t>(buffer_)) {}
    ~SdlStream() override { SDL_CloseAudioDevice(device_); }

    std::uint32_t buffer_frames() const override { return buffer_; }
    std::uint64_t latency_frames() const override { return period_; }

    bool wait(std::chrono::milliseconds timeout) override {
        // SDL signals nothing when it takes from the queue: a short poll keeps it topped up and
        // lets a sound that starts be queued at once.
        std::this_thread::sleep_for(std::min(kPoll, timeout));
        return true;
    }

    std::optional<std::uint32_t> padding() override {
        if (SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED)
            return std::nullopt;  // the device is lost
        return SDL_GetQueuedAudioSize(device_) / kBytesPerFrame;
    }

    std::span<float> get_buffer(std::uint32_t frames) override {
        if (frames > buffer_) return {};
        return std::span<float>(scratch_).first(2 * static_cast<std::size_t>(frames));
    }

    bool release_buffer(std::uint32_t frames) override {
        if (frames > buffer_) return false;
        return SDL_QueueAudio(device_, scratch_.data(), frames * kBytesPerFrame) == 0;
    }

    std::uint32_t drop_queued() override {
        SDL_LockAudioDevice(device_);
        const std::uint32_t frames = SDL_GetQueuedAudioSize(device_) / kBytesPerFrame;
        SDL_ClearQueuedAudio(device_);
        SDL_UnlockAudioDevice(device_);
        return frames;
    }

   private:
    SDL_AudioDeviceID device_;
    std::uint32_t rate_;
    std::uint32_t period_;
    std::uint32_t buffer_;
    std::vector<float> scratch_;
};

void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// Whether the audio thread runs, for the wait at the program's end.
struct ThreadEnd {
    std::mutex lock;
    std::condition_variable ended;
    bool running = false;
};
ThreadEnd& thread_end() {
    static auto* end = new ThreadEnd;  // never destroyed: the thread may outlive static destruction
    return *end;
}

}  // namespace

void silence_audio_library_errors() { snd_lib_error_set_handler(ignore_alsa_error); }

Result<std::unique_ptr<AudioStream>, std::string> SdlAudioDevices::open(
    const std::optional<std::string>& endpoint, std::uint32_t rate) {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) return Err(std::string("audio is not initialised"));
    if (rate == 0 || rate > INT_MAX) return Err(std::string("unusable rate"));
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = device_period_frames(rate);
    want.callback = nullptr;  // fed by queueing
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts the fixed f32 stereo stream to what the device takes.
    const SDL_AudioDeviceID device =
        SDL_OpenAudioDevice(endpoint ? endpoint->c_str() : nullptr, 0, &want, &have, 0);
    if (device == 0) return Err(std::string(SDL_GetError()));
    SDL_PauseAudioDevice(device, 0);
    return std::unique_ptr<AudioStream>(std::make_unique<SdlStream>(device, rate, have.samples));
}

AudioStartup start_audio_output(std::function<void()> on_status) {
    // A failure stays silent: the thread's opens fail and are retried, and the player goes on.
    // SDL loads the same ALSA library, so the handler set here is the one its opens report to.
    silence_audio_library_errors();
    // SDL asks PulseAudio to keep a single device period at the server, so any late wake-up of
    // SDL's own thread would be a gap. 50 ms there (unless the user set a latency) keeps a busy
    // machine from starving the sink, while what the server holds is all of the old sound that a
    // pause or a seek lets through after the queue is taken back: heard within 100 ms of the key.
    // (At 100 ms there, the pause took 107 to 240 ms; below 50 ms it was no sooner, as the key's
    // own way to the audio thread and SDL's period then dominate.)
    setenv("PULSE_LATENCY_MSEC", "50", 0);
    SDL_InitSubSystem(SDL_INIT_AUDIO);
    AudioStartup startup;
    startup.shared = make_player_shared();
    auto [sender, receiver] = make_channel<AudioCommand>();
    // Held by the thread's body; dropped with it when the thread cannot start, which closes the channel.
    auto commands = std::make_shared<Receiver<AudioCommand>>(std::move(receiver));
    {
        std::lock_guard hold(thread_end().lock);
        thread_end().running = true;
    }
    startup.thread_started =
        spawn_detached("kestrune-audio", kAudioThreadStack, [commands, shared = startup.shared, on_status]() {
            try {
                // Ahead of the analysis workers, which can keep every core busy: a late pass is a gap.
                SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
                SdlAudioDevices devices;
                audio_render_thread(std::move(*commands), shared, devices, on_status);
            } catch (...) {
                // The thread ends; the closed channel then refuses every start.
            }
            std::lock_guard hold(thread_end().lock);
            thread_end().running = false;
            thread_end().ended.notify_all();
        });
    if (!startup.thread_started) {
        std::lock_guard hold(thread_end().lock);
        thread_end().running = false;
    }
    startup.output = std::make_unique<ChannelAudioOutput>(std::move(sender));
    return startup;
}

void wait_for_audio_output_end(std::chrono::milliseconds limit) {
    std::unique_lock hold(thread_end().lock);
    thread_end().ended.wait_for(hold, limit, [] { return !thread_end().running; });
}

std::vector<OutputDevice> list_output_devices() {
    std::vector<OutputDevice> devices;
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) return devices;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        if (const char* name = SDL_GetAudioDeviceName(i, 0)) devices.push_back(OutputDevice{name, name});
    }
    return devices;
}

}  // namespace kestrune::platform
