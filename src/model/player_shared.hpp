#pragma once
// The playback state that the UI thread and the audio output thread share, behind one lock: the
// loaded track, where it plays, its gain, the beat clicks and a one-shot sound (the key chord).
//
// The lock is poisoned when an exception leaves a locked section: from then on every lock attempt
// reports the poisoning, the audio thread renders silence and the player leaves the record alone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sample_buffer.hpp"
#include "base/wakeup.hpp"

namespace kestrune {

// Where the beat clicks fall: beat w starts at w x interval + first_beat seconds of the track.
struct BeatGrid {
    double first_beat = 0.0;  // s
    double interval = 0.0;    // s, 60 / BPM
    bool operator==(const BeatGrid&) const = default;
};

// One decoded track, interleaved left and right; shared read-only with the cache and the audio thread.
using TrackSamples = std::shared_ptr<const SampleBuffer>;

// What the audio thread last managed with the output device.
enum class OutputStatus : std::uint8_t {
    Idle,      // no stream was asked for yet, or the last one was stopped
    Open,      // a stream plays on the chosen device (or the default one when none is chosen)
    Fallback,  // the chosen device could not be opened: the default one plays
    NoDevice,  // no device at all could be opened; tried again every 300 ms
};

// The longest stretch render_audio works on at once; longer buffers are rendered in pieces.
inline constexpr std::size_t kRenderPieceFrames = 16384;

struct PlayerShared {
    std::optional<BeatGrid> beat_grid;           // none when the file has no usable tempo
    std::vector<float> accent_click;             // mono, at output_rate, every 4th beat
    std::vector<float> normal_click;             // mono, at output_rate, the other beats
    std::optional<std::vector<float>> one_shot;  // mono, at output_rate, played once over everything
    std::uint64_t one_shot_pos = 0;              // next sample of one_shot
    TrackSamples track;                          // null when no track is loaded
    std::uint64_t frames = 0;                    // stereo frames in track
    std::uint64_t position = 0;                  // next frame of track to render
    std::uint64_t unheard = 0;                   // track frames rendered ahead of what is heard now
    std::uint64_t end_count = 0;                 // how many times a track played to its end
    std::uint32_t output_rate = 48000;           // frames per second of the stream and of the clicks
    float gain = 1.0f;                           // linear, applied to the track only
    bool playing = false;                        // the track advances
    bool clicks_enabled = false;                 // beat clicks are mixed in
    // Set by a pause or a seek: the audio thread takes back what is queued of the place that
    // sounds, so that the change is heard at once rather than after the queue. It clears the flag.
    bool flush = false;
    // Set while the program closes (from the close's start, before its save): the audio thread
    // takes back what is queued and fades everything out at once, then renders silence. Cleared
    // when the close is turned down, and the sound comes back in once its fade is over.
    bool closing = false;

    // Kept by render_audio: the track it sounds from (which differs from `track` while it fades
    // the old one out), the next frame of that track, and where the fade stands (0: silent, up to
    // the fade length: full level). A change of track, a seek or a pause fades out before the new
    // place fades in, so no cut is ever heard.
    TrackSamples sounding_track;
    std::uint64_t cursor = 0;
    std::uint32_t fade = 0;
    float bus_gain = 1.0f;  // the click limiter's gain, 0 to 1
    // The gain the track sounds at now: a change of `gain` moves it there over the fade length, so
    // that no step is heard.
    float sounding_gain = 1.0f;
    float gain_step = 0.0f;       // per frame, while it moves
    std::uint32_t gain_left = 0;  // frames until it reaches `gain`
    // A one-shot sound that another replaced: it fades out over the fade length from where it was.
    std::optional<std::vector<float>> fading_shot;
    std::uint64_t fading_shot_pos = 0;
    std::uint32_t fading_shot_left = 0;
    // Set by the audio thread: fade out and stay silent (while it changes streams).
    bool hold = false;
    // Written by the audio thread: the state of the output, and the device the stream plays on
    // (none for the system default).
    OutputStatus output_status = OutputStatus::Idle;
    std::optional<std::string> output_endpoint;
    // Working space of render_audio, made once so that rendering allocates nothing.
    std::vector<float> ramp_scratch;
    std::vector<float> bus_scratch;
};

// The record at 48,000 Hz with its two clicks made, gain 1 and nothing loaded.
PlayerShared player_shared_new();

class LockedPlayerShared;

// Holds the lock for its lifetime. Null (false) when the lock is poisoned; the record must then not
// be touched. An exception that leaves the guard's scope poisons the lock.
class PlayerSharedGuard {
   public:
    PlayerSharedGuard(PlayerSharedGuard&&) = delete;
    PlayerSharedGuard& operator=(PlayerSharedGuard&&) = delete;
    ~PlayerSharedGuard();

    explicit operator bool() const { return record_ != nullptr; }
    PlayerShared* operator->() const { return record_; }
    PlayerShared& operator*() const { return *record_; }

   private:
    friend class LockedPlayerShared;
    explicit PlayerSharedGuard(LockedPlayerShared& owner);
    LockedPlayerShared& owner_;
    std::unique_lock<std::mutex> lock_;
    PlayerShared* record_ = nullptr;
    int exceptions_at_lock_ = 0;
};

class LockedPlayerShared {
   public:
    explicit LockedPlayerShared(PlayerShared record) : record_(std::move(record)) {}
    LockedPlayerShared(const LockedPlayerShared&) = delete;
    LockedPlayerShared& operator=(const LockedPlayerShared&) = delete;

    // Waits for the lock. Test the guard before use: it is empty when the lock is poisoned.
    PlayerSharedGuard lock() { return PlayerSharedGuard(*this); }

    // Wakes the audio thread at once for a change it must act on now (a pause, a seek, a sound
    // that starts) rather than when the device next wants frames.
    void wake_audio() { wakeup_.notify(); }
    // What the audio thread's stream waits on: a call of `wake_audio` or the device wanting frames.
    Wakeup& audio_wakeup() { return wakeup_; }

    // Of a close: the steady clock's time (ns since its epoch) by which the fade it started has been
    // heard; 0: nothing to wait for; kFadePending: the audio thread has not answered yet. Read
    // without the lock, from a signal handler too.
    static constexpr std::int64_t kFadePending = -1;
    std::atomic<std::int64_t>& closing_fade_heard_by() { return closing_fade_heard_by_; }

   private:
    friend class PlayerSharedGuard;
    std::mutex mutex_;
    PlayerShared record_;
    bool poisoned_ = false;  // guarded by mutex_
    Wakeup wakeup_;
    std::atomic<std::int64_t> closing_fade_heard_by_{0};
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
};

// The handle that the UI thread and the audio thread each hold.
using PlayerSharedHandle = std::shared_ptr<LockedPlayerShared>;

// A new record from player_shared_new behind its lock.
PlayerSharedHandle make_player_shared();

// The frame of the track that the listener hears now: position less the unheard frames (0 when
// that would be negative).
std::uint64_t heard_position(const PlayerShared& shared);

}  // namespace kestrune
