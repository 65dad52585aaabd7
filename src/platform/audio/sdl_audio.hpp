#pragma once
// The audio room: the audio output over SDL2 and the fallback decoder.
//
// The system's audio through SDL2: output streams for the audio output thread, the list of output
// devices, and the start-up of the thread itself.
//
// A stream is an SDL audio device opened for f32 stereo at the requested rate (SDL converts to what
// the hardware takes) with a period of about 10 ms, fed from a ring of our own through SDL's
// callback: the thread's "padding" is what the ring still holds, its buffer is 160 ms (at least
// four device periods), a pass waits until the callback has made room for two periods or the
// player wakes it (a pause, a seek, a sound that starts), and what is queued can be taken back but
// for a fade's length. When the ring runs short the callback fades out what it holds and fades back in when
// frames return, so a late audio thread is never heard as a cut.
// Devices are named by SDL's device names, which serve as their ids.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/wakeup.hpp"
#include "model/audio_thread.hpp"
#include "model/player.hpp"
#include "model/player_shared.hpp"

namespace kestrune::platform {

// Opens SDL audio devices. Fails (an error value) while SDL's audio is not initialised, for a rate
// of 0 and whenever SDL cannot open the device.
class SdlAudioDevices final : public AudioDevices {
   public:
    // Streams wait on `wakeup` (besides their device wanting frames) when given: the player's, so
    // that a pause or a seek is acted on at once.
    explicit SdlAudioDevices(Wakeup* wakeup = nullptr) : wakeup_(wakeup) {}
    Result<std::unique_ptr<AudioStream>, std::string> open(const std::optional<std::string>& endpoint,
                                                           std::uint32_t rate) override;

   private:
    Wakeup* wakeup_;
};

// What the start-up hands to the application state.
struct AudioStartup {
    PlayerSharedHandle shared;
    std::unique_ptr<AudioOutput> output;
    bool thread_started = false;  // without the thread every start reports kClosedChannelText
};

// Stops the ALSA library from printing its own errors on stderr. Without a sound card every open
// of the output fails and is retried a few times a second, and each failure would print several
// lines; the failures still come back to the caller as values. Called by `start_audio_output`.
void silence_audio_library_errors();

// Initialises SDL's audio on the calling thread (the main thread; a failure leaves the thread to
// retry quietly and never succeed), builds the shared player record and starts the detached thread
// "kestrune-audio" with a 2 MiB stack, which calls `on_status` whenever the output's status changes
// (a device opens, or none can be). Never fails: without a thread the output refuses its starts.
AudioStartup start_audio_output(std::function<void()> on_status = {});

// Waits at most `limit` for the thread started by `start_audio_output` to end (its channel closes
// when the application state goes): its last sound fades out and plays to its end before the
// process does. Returns at once when no thread was started.
void wait_for_audio_output_end(std::chrono::milliseconds limit);

// The system's output devices; empty when SDL's audio is not initialised or lists none.
std::vector<OutputDevice> list_output_devices();

}  // namespace kestrune::platform
