// Audio output through SDL2: the output streams, the device list and the thread's start.
#include "platform/audio/sdl_audio.hpp"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/threads.hpp"
#include "model/player_sounds.hpp"

namespace kestrune::platform {
namespace {

constexpr std::size_t kAudioThreadStack = 2u << 20;  // 2 MiB
constexpr std::uint32_t kBytesPerFrame = 2 * sizeof(float);

// A device period of 10 ms or a little more, as a power of two as SDL prefers (its disk driver
// loses frames of any other). SDL's thread takes a whole period from the ring before it hands it on
// to the sound server, a period ahead of need, so a longer one guards against no gap; it only adds
// to what a pause or a seek, which takes the ring back, still lets through of the old sound, beside
// what the sound server holds. With the period short, the server can hold more (see
// start_audio_output) and still have a pause heard within a tenth of a second. The ring this program
// fills costs a pause nothing, as it is taken back: it holds at least 160 ms and four periods, so a
// late audio thread, woken when two periods are free, still has plenty queued ahead of the device.
std::uint16_t device_period_frames(std::uint32_t rate) {
    std::uint32_t frames = 64;
    while (frames < rate / 100 && frames < 16384) frames *= 2;
    return static_cast<std::uint16_t>(frames);
}

// The latency asked of PulseAudio, in ms, as the start read it (0: none asked): read once, where
// the environment is written, and never from the audio thread.
std::atomic<long>& sound_server_ms() {
    static std::atomic<long> ms{0};
    return ms;
}

// The frames PulseAudio keeps for a stream at the rate, when SDL plays through it.
std::uint64_t sound_server_frames(std::uint32_t rate) {
    const char* driver = SDL_GetCurrentAudioDriver();
    const long ms = sound_server_ms().load(std::memory_order_relaxed);
    if (driver == nullptr || std::strcmp(driver, "pulseaudio") != 0 || ms <= 0 || ms > 60000) return 0;
    return std::uint64_t{rate} * static_cast<std::uint64_t>(ms) / 1000;
}

// The frames between the audio thread and SDL's own thread: a ring of interleaved stereo frames
// with one writer (the audio thread) and one reader (SDL's callback). SDL calls the callback with
// the device's lock held, so a take-back under that lock never races a read.
class FrameRing {
   public:
    explicit FrameRing(std::uint32_t capacity) : capacity_(capacity), samples_(2 * std::size_t{capacity}) {
        // The ring is touched now (the vector's zeros) and kept in memory where the system allows,
        // so that neither thread ever waits on a page fault for it.
        ::mlock(samples_.data(), samples_.size() * sizeof(float));
    }
    ~FrameRing() { ::munlock(samples_.data(), samples_.size() * sizeof(float)); }
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    std::uint32_t capacity() const { return capacity_; }
    std::uint32_t filled() const {
        return static_cast<std::uint32_t>(written_.load(std::memory_order_acquire) -
                                          read_.load(std::memory_order_acquire));
    }
    // The writer's side: appends the frames (at most the room left).
    void write(std::span<const float> frames) {
        const std::uint64_t at = written_.load(std::memory_order_relaxed);
        const std::uint64_t n = std::min<std::uint64_t>(frames.size() / 2, capacity_ - filled());
        copy_in(at, frames.first(2 * n));
        written_.store(at + n, std::memory_order_release);
    }
    // The reader's side: copies out up to out.size() / 2 frames; how many.
    std::uint32_t read(std::span<float> out) {
        const std::uint64_t at = read_.load(std::memory_order_relaxed);
        const auto n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(out.size() / 2, written_.load(std::memory_order_acquire) - at));
        for (std::uint32_t i = 0; i < n;) {
            const std::size_t slot = (at + i) % capacity_;
            const std::size_t run = std::min<std::size_t>(n - i, capacity_ - slot);
            std::copy_n(samples_.data() + 2 * slot, 2 * run, out.data() + 2 * std::size_t{i});
            i += static_cast<std::uint32_t>(run);
        }
        read_.store(at + n, std::memory_order_release);
        return n;
    }
    // Takes back what was written and not read, but for the first `keep` frames; how many. Only
    // with the reader held off (the device locked).
    std::uint32_t take_back(std::uint32_t keep) {
        const std::uint32_t held = filled();
        if (held <= keep) return 0;
        written_.store(written_.load(std::memory_order_relaxed) - (held - keep), std::memory_order_release);
        return held - keep;
    }

   private:
    void copy_in(std::uint64_t at, std::span<const float> frames) {
        const std::size_t n = frames.size() / 2;
        for (std::size_t i = 0; i < n;) {
            const std::size_t slot = (at + i) % capacity_;
            const std::size_t run = std::min<std::size_t>(n - i, capacity_ - slot);
            std::copy_n(frames.data() + 2 * i, 2 * run, samples_.data() + 2 * slot);
            i += run;
        }
    }

    std::uint32_t capacity_;
    std::vector<float> samples_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
};

// A stream fed through SDL's callback from a ring of our own, rather than through SDL's queue,
// which runs dry without a word: when the audio thread falls behind, the callback sees the ring
// run short before it is empty and fades the last frames out, and fades back in when frames
// return, so a late audio thread is heard as a soft gap rather than a cut.
class SdlStream final : public AudioStream {
   public:
    SdlStream(std::uint32_t rate, Wakeup* wakeup)
        : rate_(rate), fade_(fade_frames(rate)), wakeup_(wakeup != nullptr ? wakeup : &own_wakeup_) {}
    ~SdlStream() override {
        if (device_ != 0) SDL_CloseAudioDevice(device_);  // waits for a callback under way
    }

    // Opens the device with this stream as the callback's; the callback starts with `start`.
    bool open_device(const char* endpoint, const SDL_AudioSpec& want) {
        SDL_AudioSpec asked = want;
        asked.callback = &SdlStream::callback;
        asked.userdata = this;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts the fixed f32 stereo stream to what the device takes.
        device_ = SDL_OpenAudioDevice(endpoint, 0, &asked, &have, 0);
        if (device_ == 0) return false;
        period_ = have.samples;
        server_frames_ = sound_server_frames(rate_);
        // Four device periods queued ahead of the device, and never less than 160 ms.
        buffer_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{rate_} * 4 / 25), 4 * period_);
        scratch_.assign(2 * static_cast<std::size_t>(buffer_), 0.0f);
        ring_ = std::make_unique<FrameRing>(buffer_);
        wake_room_ = std::min(kWakeRoomPeriods * period_, buffer_ / 2);
        return true;
    }
    void start() { SDL_PauseAudioDevice(device_, 0); }

    std::uint32_t buffer_frames() const override { return buffer_; }
    // SDL's period and what the sound server keeps: a close waits for both to play out, so that
    // the server does not drop the end of a fade with the stream.
    std::uint64_t latency_frames() const override { return period_ + server_frames_; }

    bool wait(std::chrono::milliseconds timeout) override {
        // Woken by the callback once the ring has room for a few periods, and by the player for
        // a pause, a seek or a sound that starts; the room is looked at first, so that a thread
        // that fell behind does not wait for a wake-up that came before it waited.
        // Always true, as a time-out too is the moment to look at the device: one that was lost
        // calls back no more, and the padding says so.
        if (buffer_ - ring_->filled() < wake_room_) wakeup_->wait(timeout);
        return true;
    }

    std::optional<std::uint32_t> padding() override {
        if (SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED)
            return std::nullopt;  // the device is lost
        return ring_->filled();
    }

    std::span<float> get_buffer(std::uint32_t frames) override {
        if (frames > buffer_) return {};
        return std::span<float>(scratch_).first(2 * static_cast<std::size_t>(frames));
    }

    bool release_buffer(std::uint32_t frames) override {
        if (frames > buffer_ || frames > buffer_ - ring_->filled()) return false;
        ring_->write(std::span<const float>(scratch_).first(2 * static_cast<std::size_t>(frames)));
        return true;
    }

    std::uint32_t drop_queued() override {
        // A fade's length stays, so that the callback never finds the ring empty in the moment
        // between this and the frames that follow, which would cut what sounds.
        SDL_LockAudioDevice(device_);
        const std::uint32_t frames = ring_->take_back(fade_);
        SDL_UnlockAudioDevice(device_);
        return frames;
    }

   private:
    static void callback(void* self, Uint8* bytes, int length) {
        static_cast<SdlStream*>(self)->fill(
            std::span<float>(reinterpret_cast<float*>(bytes), static_cast<std::size_t>(length) / sizeof(float)));
    }

    // SDL's thread: the next frames from the ring. Allocates nothing and takes no lock.
    void fill(std::span<float> out) {
        const std::size_t frames = out.size() / 2;
        // Short of the next request plus a fade: the ring is about to run dry, so what it holds
        // is played out with a fade to silence. Data that comes back fades in.
        const bool short_now = ring_->filled() < frames + fade_;
        const std::size_t got = ring_->read(out);
        if (buffer_ - ring_->filled() >= wake_room_) wakeup_->notify();
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(2 * got), out.end(), 0.0f);
        for (std::size_t i = 0; i < got && rising_ < fade_; ++i, ++rising_) {
            const float g = static_cast<float>(rising_) / static_cast<float>(fade_);
            out[2 * i] *= g;
            out[2 * i + 1] *= g;
        }
        if (!short_now) return;
        const std::size_t tail = std::min<std::size_t>(got, fade_);
        for (std::size_t k = 0; k < tail; ++k) {
            const std::size_t i = got - tail + k;
            const float g = static_cast<float>(tail - k) / static_cast<float>(tail + 1);
            out[2 * i] *= g;
            out[2 * i + 1] *= g;
        }
        rising_ = 0;
    }

    // The room, in device periods, that wakes the audio thread: two, so that it wakes for every
    // other period rather than for each (a wake-up costs more than the frames it renders) while
    // the ring stays at least two periods deep.
    static constexpr std::uint32_t kWakeRoomPeriods = 2;

    SDL_AudioDeviceID device_ = 0;
    std::uint32_t rate_;
    std::uint32_t fade_;
    Wakeup own_wakeup_;  // for a stream opened without the player's
    Wakeup* wakeup_;
    std::uint32_t wake_room_ = 1;
    std::uint32_t period_ = 0;
    std::uint64_t server_frames_ = 0;
    std::uint32_t buffer_ = 0;
    std::vector<float> scratch_;
    std::unique_ptr<FrameRing> ring_;
    std::uint32_t rising_ = 0;  // of the callback: where the fade in stands after a shortage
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
    auto stream = std::make_unique<SdlStream>(rate, wakeup_);
    if (!stream->open_device(endpoint ? endpoint->c_str() : nullptr, want)) return Err(std::string(SDL_GetError()));
    stream->start();
    return std::unique_ptr<AudioStream>(std::move(stream));
}

AudioStartup start_audio_output(std::function<void()> on_status) {
    // A failure stays silent: the thread's opens fail and are retried, and the player goes on.
    // SDL loads the same ALSA library, so the handler set here is the one its opens report to.
    silence_audio_library_errors();
    // SDL asks PulseAudio to keep a single device period at the server, so SDL's thread must hand
    // over the next one before the server has played what it holds, less a margin the server keeps
    // for itself: any later wake-up of that thread is a gap. 75 ms there (unless the user set a
    // latency) leaves that thread 35 to 40 ms on a busy machine, where at 50 ms it had 25 and
    // starved the sink twice as often as paplay at 100 ms. What the server holds is all of the old
    // sound that a pause or a seek lets through after the ring is taken back, with SDL's short
    // period: heard within 100 ms of the key. (At 100 ms there the pause took 94 to 129 ms.)
    setenv("PULSE_LATENCY_MSEC", "75", 0);
    sound_server_ms().store(std::strtol(std::getenv("PULSE_LATENCY_MSEC"), nullptr, 10), std::memory_order_relaxed);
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
                SdlAudioDevices devices(&shared->audio_wakeup());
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
