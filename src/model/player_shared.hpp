#pragma once
// The playback state that the UI thread and the audio output thread share, behind one lock: the
// loaded track, where it plays, its gain, the beat clicks and a one-shot sound (the key chord).
//
// The lock is poisoned when an exception leaves a locked section: from then on every lock attempt
// reports the poisoning, the audio thread renders silence and the player leaves the record alone.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sample_buffer.hpp"

namespace kestrune {

// Where the beat clicks fall: beat w starts at w x interval + first_beat seconds of the track.
struct BeatGrid {
    double first_beat = 0.0;  // s
    double interval = 0.0;    // s, 60 / BPM
    bool operator==(const BeatGrid&) const = default;
};

// One decoded track, interleaved left and right; shared read-only with the cache and the audio thread.
using TrackSamples = std::shared_ptr<const SampleBuffer>;

struct PlayerShared {
    std::optional<BeatGrid> beat_grid;           // none when the file has no usable tempo
    std::vector<float> accent_click;             // mono, at output_rate, every 4th beat
    std::vector<float> normal_click;             // mono, at output_rate, the other beats
    std::optional<std::vector<float>> one_shot;  // mono, at output_rate, played once over everything
    std::uint64_t one_shot_pos = 0;              // next sample of one_shot
    TrackSamples track;                          // null when no track is loaded
    std::uint64_t frames = 0;                    // stereo frames in track
    std::uint64_t position = 0;                  // next frame of track to render
    std::uint64_t unheard = 0;                   // frames handed to the device and not yet heard
    std::uint64_t end_count = 0;                 // how many times a track played to its end
    std::uint32_t output_rate = 48000;           // frames per second of the stream and of the clicks
    float gain = 1.0f;                           // linear, applied to the track only
    bool playing = false;                        // the track advances
    bool clicks_enabled = false;                 // beat clicks are mixed in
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

   private:
    friend class PlayerSharedGuard;
    std::mutex mutex_;
    PlayerShared record_;
    bool poisoned_ = false;  // guarded by mutex_
};

// The handle that the UI thread and the audio thread each hold.
using PlayerSharedHandle = std::shared_ptr<LockedPlayerShared>;

// A new record from player_shared_new behind its lock.
PlayerSharedHandle make_player_shared();

// The frame of the track that the listener hears now: position less the unheard frames while
// playing (0 when that would be negative), position while paused.
std::uint64_t heard_position(const PlayerShared& shared);

}  // namespace kestrune
