#include "model/audio_thread.hpp"

#include <algorithm>
#include <type_traits>

#include "model/player_sounds.hpp"

namespace kestrune {
namespace {

enum class Next { Idle, Open, Failed, End };

struct ThreadState {
    Receiver<AudioCommand>& commands;
    LockedPlayerShared& shared;
    AudioDevices& devices;
    std::optional<std::string> endpoint;  // the chosen device, kept when it cannot be opened
    std::uint32_t rate = 0;
};

// Idle: a blocking receive.
Next idle(ThreadState& t) {
    for (;;) {
        std::optional<AudioCommand> command = t.commands.recv();
        if (!command) return Next::End;
        if (auto* start = std::get_if<AudioStart>(&*command)) {
            t.rate = start->rate;
            return Next::Open;
        }
        if (auto* device = std::get_if<AudioDevice>(&*command)) t.endpoint = std::move(device->endpoint);
        // A stop while idle changes nothing.
    }
}

// The chosen device, or the default one when the chosen one cannot be opened.
// Error details stay here: no device failure reaches the user, and an exception from the device
// side counts as a failed open.
std::unique_ptr<AudioStream> open_stream(ThreadState& t) {
    auto attempt = [&](const std::optional<std::string>& endpoint) -> std::unique_ptr<AudioStream> {
        try {
            auto opened = t.devices.open(endpoint, t.rate);
            if (opened.ok()) return std::move(opened).value();
        } catch (...) {
        }
        return nullptr;
    };
    if (t.endpoint) {
        if (auto chosen = attempt(t.endpoint)) return chosen;
    }
    return attempt(std::nullopt);
}

// One render into the device's space; false when the stream failed.
bool render_pass(ThreadState& t, AudioStream& stream) {
    const std::optional<std::uint32_t> padding = stream.padding();
    if (!padding) return false;
    const std::uint32_t buffer = stream.buffer_frames();
    const std::uint32_t frames = buffer > *padding ? buffer - *padding : 0;
    if (frames == 0) return true;
    std::span<float> out = stream.get_buffer(frames);
    if (out.size() < 2 * static_cast<std::size_t>(frames)) return false;
    out = out.first(2 * static_cast<std::size_t>(frames));
    {
        PlayerSharedGuard record = t.shared.lock();
        if (!record) {
            std::fill(out.begin(), out.end(), 0.0f);
        } else {
            render_audio(*record, out);
            record->unheard = std::uint64_t{*padding} + frames + stream.latency_frames();
        }
    }
    return stream.release_buffer(frames);
}

// Streaming until a command or a failure ends it; the stream closes when this returns.
Next stream_loop(ThreadState& t, std::unique_ptr<AudioStream> stream) {
    for (;;) {
        auto [status, command] = t.commands.try_recv();
        if (status == RecvStatus::closed) return Next::End;
        if (command) {
            if (auto* start = std::get_if<AudioStart>(&*command)) {
                if (start->rate != t.rate) {
                    t.rate = start->rate;
                    return Next::Open;
                }
            } else if (std::holds_alternative<AudioStop>(*command)) {
                return Next::Idle;
            } else {
                t.endpoint = std::move(std::get<AudioDevice>(*command).endpoint);
                return Next::Open;
            }
        }
        if (!stream->wait(kDeviceWait)) continue;
        if (!render_pass(t, *stream)) return Next::Failed;
    }
}

// After a failure: wait a while for a command, then try again.
Next failed(ThreadState& t) {
    auto [status, command] = t.commands.recv_timeout(kRetryWait);
    if (status == RecvStatus::closed) return Next::End;
    if (!command) return Next::Open;
    if (auto* start = std::get_if<AudioStart>(&*command)) {
        t.rate = start->rate;
        return Next::Open;
    }
    if (std::holds_alternative<AudioStop>(*command)) return Next::Idle;
    t.endpoint = std::move(std::get<AudioDevice>(*command).endpoint);
    return Next::Open;
}

}  // namespace

void audio_render_thread(Receiver<AudioCommand> commands, PlayerSharedHandle shared, AudioDevices& devices) {
    ThreadState t{commands, *shared, devices, std::nullopt, 0};
    Next next = Next::Idle;
    while (next != Next::End) {
        switch (next) {
            case Next::Idle: next = idle(t); break;
            case Next::Open: {
                std::unique_ptr<AudioStream> stream = open_stream(t);
                next = stream ? stream_loop(t, std::move(stream)) : Next::Failed;
                break;
            }
            case Next::Failed: next = failed(t); break;
            case Next::End: break;
        }
    }
}

}  // namespace kestrune
