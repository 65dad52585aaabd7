#pragma once
// The audio output as the player sees it: the commands the UI thread sends to the audio output
// thread, and the handle through which the player sends them (or, in the snapshot mode and the
// tests, a silent handle that sends nothing).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/thread_queue.hpp"
#include "base/result.hpp"

namespace kestrune {

struct AudioStart {          // open (or keep) a stream at this rate
    std::uint32_t rate = 0;  // frames per second
    bool operator==(const AudioStart&) const = default;
};
struct AudioStop {  // close the stream and go idle
    bool operator==(const AudioStop&) const = default;
};
struct AudioDevice {  // use this output device from now on; none: the system's default
    std::optional<std::string> endpoint;
    bool operator==(const AudioDevice&) const = default;
};
using AudioCommand = std::variant<AudioStart, AudioStop, AudioDevice>;

// The text of a start refused because the audio thread is gone or was never started.
inline constexpr const char* kClosedChannelText = "sending on a closed channel";

// Success of a start: it was handed on. Says nothing about the device.
struct OutputStarted {};

// How the player controls the output.
class AudioOutput {
   public:
    virtual ~AudioOutput() = default;
    virtual Result<OutputStarted, std::string> start(std::uint32_t rate) = 0;
    virtual void stop() = 0;
    virtual void set_device(std::optional<std::string> endpoint) = 0;
};

// Sends the commands to the audio thread. A start fails with kClosedChannelText once the thread's
// end of the channel is gone; stop and set_device then do nothing.
class ChannelAudioOutput final : public AudioOutput {
   public:
    explicit ChannelAudioOutput(Sender<AudioCommand> commands) : commands_(std::move(commands)) {}
    Result<OutputStarted, std::string> start(std::uint32_t rate) override;
    void stop() override;
    void set_device(std::optional<std::string> endpoint) override;

   private:
    Sender<AudioCommand> commands_;
};

// The silent output of the snapshot mode and the tests: every start succeeds, nothing is rendered.
class NullAudioOutput final : public AudioOutput {
   public:
    Result<OutputStarted, std::string> start(std::uint32_t) override { return OutputStarted{}; }
    void stop() override {}
    void set_device(std::optional<std::string>) override {}
};

}  // namespace kestrune
