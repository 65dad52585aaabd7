// The audio output thread: opens the device, renders the shared player record, retries quietly.
#include "model/audio_thread.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <thread>
#include <type_traits>

#include "engine/analysis_workers.hpp"
#include "model/player_sounds.hpp"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

enum class Next { Idle, Open, Failed, End };

// What one render pass handed over: output frames [out_at, out_at + frames) of the stream, and
// the play position before and after it.
struct Pass {
    std::uint64_t out_at = 0;
    std::uint64_t frames = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};
// More passes than a queue of a few hundred milliseconds ever holds.
constexpr std::size_t kPasses = 256;
// How long a stream that closes on purpose may take to play out what it holds.
constexpr std::chrono::milliseconds kDrainLimit{600};
// How long the sound fades out over when the program ends: long enough to be heard as an ending
// rather than a click, short enough to be over well within the time the program's end may take.
constexpr std::uint32_t kEndingFadeMs = 40;

struct ThreadState {
    Receiver<AudioCommand>& commands;
    LockedPlayerShared& shared;
    AudioDevices& devices;
    std::function<void()> on_status;
    std::optional<std::string> endpoint;  // the chosen device, kept when it cannot be opened
    std::uint32_t rate = 0;
    // Of the open stream:
    std::array<Pass, kPasses> passes{};
    std::size_t pass_count = 0;     // passes recorded since the stream opened
    std::uint64_t handed = 0;       // frames handed to the stream
    std::uint64_t audible_end = 0;  // `handed` just after the last audible frame
    bool holding = false;           // the stream is about to close: fade out, render no more
    // The program's end: what sounds fades out over `ending_length` frames, then only silence.
    bool ending = false;
    std::uint32_t ending_length = 0;
    std::uint32_t ending_left = 0;
    // The program closes: the ending fade started at the close's start, and whether the time it is
    // heard by has been told.
    bool closing = false;
    bool closing_told = false;
};

// The ending fade starts with the next frame rendered.
void start_ending(ThreadState& t) {
    t.ending = t.rate > 0;
    t.ending_length =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{t.rate} * kEndingFadeMs / 1000));
    t.ending_left = t.ending ? t.ending_length : 0;
    t.holding = !t.ending;
}

void tell_fade_heard_by(ThreadState& t, Clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    t.shared.closing_fade_heard_by().store(std::max<std::int64_t>(ns, 1), std::memory_order_release);
    t.closing_told = true;
}

void set_status(ThreadState& t, OutputStatus status, std::optional<std::string> endpoint) {
    bool changed = false;
    {
        PlayerSharedGuard record = t.shared.lock();
        if (!record) return;
        changed = record->output_status != status || record->output_endpoint != endpoint;
        record->output_status = status;
        record->output_endpoint = std::move(endpoint);
        if (status == OutputStatus::NoDevice) {
            // Nothing can be heard: the track does not pretend to play.
            record->playing = false;
            record->unheard = 0;
        }
    }
    if (changed && t.on_status) t.on_status();
}

// Idle: a blocking receive.
Next idle(ThreadState& t) {
    note_playback_heard(false);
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

// The chosen device, or the default one when the chosen one cannot be opened; the status says
// which. Error details stay here, and an exception from the device side counts as a failed open.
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
        if (auto chosen = attempt(t.endpoint)) {
            set_status(t, OutputStatus::Open, t.endpoint);
            return chosen;
        }
    }
    auto fallback = attempt(std::nullopt);
    if (fallback)
        set_status(t, t.endpoint ? OutputStatus::Fallback : OutputStatus::Open, std::nullopt);
    else
        set_status(t, OutputStatus::NoDevice, std::nullopt);
    return fallback;
}

// The play position of the frame the stream plays at `out` (its count of frames handed over).
// Where the position was moved after that frame (a seek, another track), the place it was moved to:
// what the listener asked for shows at once, while the old place still sounds out.
std::uint64_t position_at(const ThreadState& t, std::uint64_t out, std::uint64_t otherwise) {
    const std::size_t kept = std::min(t.pass_count, kPasses);
    if (kept == 0) return otherwise;
    std::optional<std::uint64_t> moved_to;
    for (std::size_t back = 1; back <= kept; ++back) {
        const Pass& p = t.passes[(t.pass_count - back) % kPasses];
        if (out >= p.out_at) {
            if (moved_to) return *moved_to;
            if (p.to < p.from) return p.to;  // the track's end within the pass
            return p.from + std::min(out - p.out_at, p.to - p.from);
        }
        if (back < kept && t.passes[(t.pass_count - back - 1) % kPasses].to != p.from) moved_to = p.from;
    }
    return moved_to.value_or(t.passes[(t.pass_count - kept) % kPasses].from);
}

// Whether the last `queued` frames handed over are one straight run of the sounding track that
// ends at `cursor`: only such a run can be taken back and rendered again from its first frame.
bool queue_is_one_run(const ThreadState& t, std::uint64_t queued, std::uint64_t cursor) {
    if (queued == 0 || queued > t.handed) return false;
    const std::uint64_t from = t.handed - queued;
    const std::size_t kept = std::min(t.pass_count, kPasses);
    std::uint64_t next_from = cursor;
    for (std::size_t back = 1; back <= kept; ++back) {
        const Pass& p = t.passes[(t.pass_count - back) % kPasses];
        if (p.to < p.from || p.to - p.from != p.frames || p.to != next_from) return false;
        if (p.out_at <= from) return true;
        next_from = p.from;
    }
    return false;
}

// A pause or a seek: what is queued of the place that sounds is taken back and that place fades
// out from the first frame taken back, so the change is heard after the device's own buffer
// rather than after the whole queue as well.
bool flush_queue(ThreadState& t, AudioStream& stream, std::uint32_t& padding) {
    bool wanted = false;
    std::uint64_t cursor = 0;
    {
        PlayerSharedGuard record = t.shared.lock();
        if (!record || !record->flush) return false;
        record->flush = false;
        // Only the loaded track sounding steadily can be rendered again from an earlier frame.
        wanted = record->sounding_track && record->sounding_track == record->track && record->fade > 0 &&
                 record->cursor <= record->frames;
        cursor = record->cursor;
    }
    if (!wanted || padding == 0 || !queue_is_one_run(t, padding, cursor)) return false;
    const std::uint32_t dropped = std::min(stream.drop_queued(), padding);
    if (dropped == 0) return false;
    padding -= dropped;
    t.handed -= dropped;
    t.audible_end = std::min(t.audible_end, t.handed);
    // The passes forget what was taken back.
    while (t.pass_count > 0 && t.passes[(t.pass_count - 1) % kPasses].out_at >= t.handed) --t.pass_count;
    if (t.pass_count > 0) {
        Pass& last = t.passes[(t.pass_count - 1) % kPasses];
        if (last.out_at + last.frames > t.handed) {
            last.frames = t.handed - last.out_at;
            last.to = last.from + last.frames;
        }
    }
    PlayerSharedGuard record = t.shared.lock();
    if (!record || record->cursor != cursor || record->cursor < dropped) return true;
    const bool follows = record->position == record->cursor;  // a pause: the position goes back too
    record->cursor -= dropped;
    if (follows) record->position = record->cursor;
    return true;
}

// The program's end on the frames just rendered: a raised-cosine fade over the ending's length,
// then silence, with the track held from there. Whether any frame still sounds.
bool fade_for_ending(ThreadState& t, std::span<float> out) {
    const std::size_t frames = out.size() / 2;
    bool sounds = false;
    for (std::size_t i = 0; i < frames; ++i) {
        float g = 0.0f;
        if (t.ending_left > 0) {
            const double left =
                (static_cast<double>(t.ending_left) - 0.5) / static_cast<double>(t.ending_length);
            g = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * left));
            --t.ending_left;
            sounds = true;
        }
        out[2 * i] *= g;
        out[2 * i + 1] *= g;
    }
    if (t.ending_left == 0) t.holding = true;
    return sounds;
}

// One render into the device's space; false when the stream failed.
bool render_pass(ThreadState& t, AudioStream& stream) {
    std::optional<std::uint32_t> padding = stream.padding();
    if (!padding) return false;
    // A close that starts takes back what is queued, as a pause does, so that its fade is heard
    // after the device's own buffer alone, long before the close has saved.
    bool closing = false;
    {
        PlayerSharedGuard record = t.shared.lock();
        closing = record && record->closing;
        if (closing && !t.closing) record->flush = true;
    }
    if (closing && !t.closing) {
        t.closing = true;
        t.closing_told = false;
        start_ending(t);
    } else if (!closing && t.closing && t.ending_left == 0) {
        // A close turned down, its fade over: the sound comes back in with its own fade.
        t.closing = false;
        t.ending = false;
        t.holding = false;
    }
    const bool flushed = flush_queue(t, stream, *padding);
    bool starts = false;  // a sound begins with this pass
    {
        PlayerSharedGuard record = t.shared.lock();
        if (record)
            starts = (record->playing && record->track && record->fade == 0 && !t.holding &&
                      record->output_rate == t.rate) ||
                     (record->one_shot && record->one_shot_pos == 0);
    }
    // Silence queued before a sound that starts would delay it: take the silence back.
    if (starts && *padding > 0 && t.handed >= *padding && t.handed - *padding >= t.audible_end) {
        const std::uint32_t dropped = std::min(stream.drop_queued(), *padding);
        t.handed -= dropped;
        *padding -= dropped;
    }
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
            // The device ran dry in the middle of the sound: come back in with a fade, not a cut.
            // (A queue just taken back is no such gap: its sound fades out from where it stands.)
            if (!flushed && *padding == 0 && t.handed > 0 && t.handed <= t.audible_end) record->fade = 0;
            record->hold = t.holding || record->output_rate != t.rate;
            const std::uint64_t from = record->position;
            bool audible = render_audio(*record, out);
            if (t.ending) audible = fade_for_ending(t, out) && audible;
            // The analysis workers keep out of the way of a playback that is heard.
            note_playback_heard(record->playing || record->one_shot.has_value());
            t.passes[t.pass_count % kPasses] = Pass{t.handed, frames, from, record->position};
            ++t.pass_count;
            if (audible) t.audible_end = t.handed + frames;
            t.handed += frames;
            const std::uint64_t queued = std::uint64_t{*padding} + frames + stream.latency_frames();
            const std::uint64_t heard =
                position_at(t, t.handed > queued ? t.handed - queued : 0, record->position);
            record->unheard = record->position > heard ? record->position - heard : 0;
        }
    }
    if (!stream.release_buffer(frames)) return false;
    if (t.closing && !t.closing_told && t.ending_left == 0) {
        // The fade is rendered: it has been heard once the device has played what it holds of it.
        const std::uint64_t taken = t.handed - (std::uint64_t{*padding} + frames);
        const std::uint64_t left =
            (t.audible_end > taken ? t.audible_end - taken : 0) + stream.latency_frames();
        tell_fade_heard_by(t,
                           Clock::now() + std::chrono::microseconds(left * 1'000'000 / std::max(t.rate, 1u)));
    }
    return true;
}

// Before a stream closes on purpose: the track fades out, the queue plays to its last audible
// frame, and only then does the stream go, so nothing is cut and nothing is skipped.
void drain(ThreadState& t, AudioStream& stream, bool ending = false) {
    // At the program's end the sound fades out over longer than a change of stream's fade: nothing
    // follows it.
    // A close's fade that started goes on as it is.
    if (!t.closing) {
        start_ending(t);
        if (!ending) {
            t.ending = false;
            t.ending_left = 0;
            t.holding = true;
        }
    }
    const auto deadline = Clock::now() + kDrainLimit;
    std::optional<std::uint32_t> padding;
    while (Clock::now() < deadline) {
        bool faded = true;
        {
            PlayerSharedGuard record = t.shared.lock();
            faded = !record || record->fade == 0;
        }
        if (!faded) {
            if (!stream.wait(kDeviceWait)) continue;
            if (!render_pass(t, stream)) break;
            continue;
        }
        padding = stream.padding();
        if (!padding || *padding == 0 || t.handed < *padding || t.handed - *padding >= t.audible_end) break;
        stream.wait(kDeviceWait);
    }
    // The device's own buffer beyond the queue may still hold the end of the sound.
    if (padding && t.handed >= *padding && t.rate > 0) {
        const std::uint64_t taken = t.handed - *padding;
        const std::uint64_t in_device = t.audible_end + stream.latency_frames();
        if (in_device > taken) {
            const auto wait = std::chrono::microseconds((in_device - taken) * 1'000'000 / t.rate);
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(wait, kDrainLimit));
        }
    }
    t.holding = false;
    t.ending = false;
    if (t.closing) {
        // A stream opened while the program closes stays silent.
        t.ending = true;
        t.ending_left = 0;
    }
    PlayerSharedGuard record = t.shared.lock();
    if (record) {
        record->hold = false;
        record->unheard = 0;
    }
}

// A stream that failed took what it held with it: the track goes back to the frame last heard.
void take_back_unheard(ThreadState& t) {
    PlayerSharedGuard record = t.shared.lock();
    if (!record) return;
    const bool steady = record->sounding_track && record->sounding_track == record->track &&
                        record->cursor == record->position;
    if (steady && record->playing) {
        record->position -= std::min(record->unheard, record->position);
        record->cursor = record->position;
    }
    record->fade = 0;
    record->unheard = 0;
}

// Streaming until a command or a failure ends it; the stream closes when this returns.
Next stream_loop(ThreadState& t, std::unique_ptr<AudioStream> stream) {
    t.passes = {};
    t.pass_count = 0;
    t.handed = 0;
    t.audible_end = 0;
    for (;;) {
        auto [status, command] = t.commands.try_recv();
        if (status == RecvStatus::closed) {
            // The program ends: what plays fades out and the queue plays out, rather than the
            // stream stopping dead under the listener.
            drain(t, *stream, /*ending=*/true);
            return Next::End;
        }
        if (command) {
            if (auto* start = std::get_if<AudioStart>(&*command)) {
                if (start->rate != t.rate) {
                    drain(t, *stream);
                    t.rate = start->rate;
                    return Next::Open;
                }
            } else if (std::holds_alternative<AudioStop>(*command)) {
                drain(t, *stream);
                return Next::Idle;
            } else {
                drain(t, *stream);
                t.endpoint = std::move(std::get<AudioDevice>(*command).endpoint);
                return Next::Open;
            }
        }
        if (!stream->wait(kDeviceWait)) continue;
        if (!render_pass(t, *stream)) {
            take_back_unheard(t);
            return Next::Failed;
        }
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

// Touches the stack the thread goes on to use, so that no render waits on a page fault (which can
// wait out the analysis's mapping and unmapping of its large buffers).
[[gnu::noinline]] void touch_stack() {
    volatile std::uint8_t room[256 * 1024];
    for (std::size_t i = 0; i < sizeof room; i += 4096) room[i] = 0;
}

}  // namespace

void audio_render_thread(Receiver<AudioCommand> commands, PlayerSharedHandle shared, AudioDevices& devices,
                         std::function<void()> on_status) {
    touch_stack();
    ThreadState t{commands, *shared, devices, std::move(on_status), std::nullopt, 0};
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
    // No stream: nothing of a close's fade is left to be heard.
    t.shared.closing_fade_heard_by().store(0, std::memory_order_release);
}

void set_closing(LockedPlayerShared& shared, bool closing) {
    {
        PlayerSharedGuard record = shared.lock();
        if (!record) return;
        record->closing = closing;
        // Only a stream that plays has a fade to be heard; the thread answers at its next pass.
        const bool streaming = (record->output_status == OutputStatus::Open ||
                                record->output_status == OutputStatus::Fallback) &&
                               (record->playing || record->one_shot.has_value() || record->fade > 0);
        shared.closing_fade_heard_by().store(closing && streaming ? LockedPlayerShared::kFadePending : 0,
                                             std::memory_order_release);
    }
    shared.wake_audio();
}

}  // namespace kestrune
