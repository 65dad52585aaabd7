// The player's handle on the audio output thread.
#include "model/audio_output.hpp"

namespace kestrune {

Result<OutputStarted, std::string> ChannelAudioOutput::start(std::uint32_t rate) {
    if (!commands_.send(AudioStart{rate})) return Err(std::string(kClosedChannelText));
    return OutputStarted{};
}

void ChannelAudioOutput::stop() { commands_.send(AudioStop{}); }

void ChannelAudioOutput::set_device(std::optional<std::string> endpoint) {
    commands_.send(AudioDevice{std::move(endpoint)});
}

}  // namespace kestrune
