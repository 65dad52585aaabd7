#pragma once
// The audio output thread: opens an output stream on the chosen device, renders the shared player
// record into it once per device period, and retries quietly while no device can be opened.
//
// The device side is an interface so that the thread's state machine runs the same over the
// system's audio (src/platform) and over a test's scripted device.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/thread_queue.hpp"
#include "model/audio_output.hpp"
#include "model/player_shared.hpp"

namespace kestrune {

// ---- The device side ----

// One open output stream of interleaved stereo f32 frames at the rate it was opened with. Closed
// when destroyed.
class AudioStream {
   public:
    virtual ~AudioStream() = default;
    // Frames the stream holds at most between the thread and the listener.
    virtual std::uint32_t buffer_frames() const = 0;
    // Frames the device holds beyond the buffer before they are heard.
    virtual std::uint64_t latency_frames() const = 0;
    // Waits at most `timeout` until the device wants more; false on a time-out.
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
    // Frames handed over and not yet taken by the device; none when the stream has failed.
    virtual std::optional<std::uint32_t> padding() = 0;
    // Room for `frames` frames (2 x frames samples); empty when the stream has failed.
    virtual std::span<float> get_buffer(std::uint32_t frames) = 0;
    // Hands the first `frames` frames of the last buffer to the device; false on a failure.
    virtual bool release_buffer(std::uint32_t frames) = 0;
    // Takes back the frames handed over and not yet taken by the device, where the device allows
    // it; returns how many were taken back. The thread takes back only silence, so that a sound
    // that starts is not queued behind it.
    virtual std::uint32_t drop_queued() { return 0; }
};

class AudioDevices {
   public:
    virtual ~AudioDevices() = default;
    // Opens a stream on the named device (none: the system's default) at `rate`, or says why not.
    virtual Result<std::unique_ptr<AudioStream>, std::string> open(const std::optional<std::string>& endpoint,
                                                                   std::uint32_t rate) = 0;
};

// ---- The thread ----

// How long a streaming pass waits for the device, and a failed open for a command before trying again.
inline constexpr std::chrono::milliseconds kDeviceWait{200};
inline constexpr std::chrono::milliseconds kRetryWait{300};

// The audio output thread's body. Idle until a start; then keeps a stream open at the last started
// rate on the chosen device (falling back to the default device when that one cannot be opened),
// and on every device period renders the record into the space the device offers and sets the
// record's unheard frames to the track frames rendered but not yet heard. A poisoned record gives
// silence. A device that cannot be opened or fails is tried again every 300 ms until it opens or
// a stop arrives. Before a stream is closed on purpose (a stop, a new rate, another device) the
// track fades out and what was queued is heard to its end, so that nothing is cut, skipped or
// heard twice; a stream that fails takes the track back to the frame last heard. The record's
// output status says which device plays, or that none can; `on_status` (when given) is called
// whenever it changes, and when no device can be opened the track stops playing.
// Returns once the command channel is closed (every sender dropped); a stream that is open then
// plays out what it holds first, as before any close on purpose, with what sounds faded out over
// 40 ms: the program's end is heard as an ending, not as a click.
// The program closes (true) or its close was turned down (false): see `PlayerShared::closing`. While
// a stream plays, the close's fade is then awaited (`closing_fade_heard_by`) until the thread has
// rendered it.
void set_closing(LockedPlayerShared& shared, bool closing);

void audio_render_thread(Receiver<AudioCommand> commands, PlayerSharedHandle shared, AudioDevices& devices,
                         std::function<void()> on_status = {});

}  // namespace kestrune
