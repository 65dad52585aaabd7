#include "model/player.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "base/threads.hpp"
#include "engine/decode.hpp"
#include "model/player_sounds.hpp"
#include "model/tempo_factor.hpp"

namespace kestrune {
namespace {

constexpr double kMatchTarget_lufs = -16.0;
constexpr double kMatchCeiling_dbtp = -1.0;
constexpr std::size_t kCachedTracks = 2;

// The frame at a fraction of a track: truncated, never past the last frame.
std::uint64_t frame_at(double fraction, std::uint64_t frames) {
    if (frames == 0) return 0;
    return std::min(frames - 1, saturating_u64(fraction * static_cast<double>(frames)));
}

void apply_readings(Player& player, const TrackReadings& readings) {
    set_beat_clicks(*player.shared, readings.first_beat_s, readings.bpm);
    player.loudness = readings.loudness_lufs;
    player.true_peak = readings.true_peak_dbtp;
    apply_loudness_match(player);
}

// Interleaves the decoded channels, which it uses up: the memory under what is already interleaved
// goes back as it goes, so that an hour-long track is held about once rather than twice.
DecodedTrack playback_track(DecodedAudio& audio, std::uint64_t file_id) {
    DecodedTrack track{nullptr, 0, file_id, saturating_u32(round_half_away(audio.sampleRate))};
    if (audio.channels.empty() || track.rate == 0) return track;
    SampleBuffer& left = audio.channels[0];
    // One channel plays on both sides; channels past the second are dropped.
    SampleBuffer& right = audio.channels.size() > 1 ? audio.channels[1] : left;
    for (std::size_t c = 2; c < audio.channels.size(); ++c) audio.channels[c].release();
    const std::size_t frames = std::min(left.size(), right.size());
    auto samples = std::make_shared<SampleBuffer>();
    samples->resize_for_overwrite(2 * frames);  // written in full below
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    float* out = samples->data();
    for (std::size_t at = 0; at < frames; at += kPiece) {
        const std::size_t end = std::min(frames, at + kPiece);
        for (std::size_t i = at; i < end; ++i) {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
        left.discard_front(end);
        right.discard_front(end);
    }
    track.samples = std::move(samples);
    track.frames = frames;
    return track;
}

}  // namespace

DecodeSpawner default_decode_spawner() {
    return [](std::function<void()> body) { return spawn_detached("", std::nullopt, std::move(body)); };
}

Player::Player(PlayerSharedHandle shared_record, std::unique_ptr<AudioOutput> audio_output, UiWaker ui_waker,
               bool match)
    : true_peak(-std::numeric_limits<double>::infinity()),
      shared(std::move(shared_record)),
      output(std::move(audio_output)),
      waker(std::move(ui_waker)),
      match_loudness(match) {
    auto [tx, rx] = make_channel<DecodedTrack>();
    decode_tx = std::move(tx);
    decode_rx = std::move(rx);
}

TrackReadings track_readings(const LibraryFile* file) {
    TrackReadings r{std::nullopt, std::nullopt, std::nullopt, -std::numeric_limits<double>::infinity()};
    if (file == nullptr || !file->state.is(FileStateKind::Analysed)) return r;
    const AnalysisResult& reading = *file->state.reading();
    if (reading.tempo) {
        r.bpm = bpm_at_factor(reading.tempo->bpm, file->tempo_factor);
        r.first_beat_s = reading.tempo->firstBeat;
    }
    r.loudness_lufs = reading.loudness;
    r.true_peak_dbtp = reading.truePeak;
    return r;
}

// ---- Loading and playing ----

void start_playback(Player& player, const LibraryFile& file, bool seek, double fraction, bool play) {
    const TrackReadings readings = track_readings(&file);
    const auto cached = std::find_if(player.cache.begin(), player.cache.end(),
                                     [&](const DecodedTrack& t) { return t.file_id == file.id; });
    if (cached != player.cache.end()) {
        DecodedTrack track = std::move(*cached);
        player.cache.erase(cached);
        // The cached file is the latest request: a load of another file still decoding must not
        // replace it when its reply comes.
        player.pending.reset();
        load_decoded_track(player, std::move(track), seek, fraction, play);
        apply_readings(player, readings);
        return;
    }
    {
        PlayerSharedGuard record = player.shared->lock();
        if (record) record->playing = false;  // the current track pauses while the new one decodes
    }
    player.pending = PendingLoad{seek, fraction, file.id, play};
    auto body = [path = file.path, id = file.id, tx = player.decode_tx, waker = player.waker]() {
        decode_thread_main(path, id, tx, waker);
    };
    // Without a thread nothing will answer: the load ends as a failed decode would.
    if (!player.spawn_decode(std::move(body))) player.pending.reset();
}

void decode_thread_main(const std::filesystem::path& path, std::uint64_t file_id,
                        Sender<DecodedTrack> replies, UiWaker waker) {
    DecodedTrack reply{nullptr, 0, file_id, 0};
    try {
        auto decoded = decode_file(path);
        if (decoded.ok()) reply = playback_track(decoded.value(), file_id);
    } catch (...) {
        // Whatever failed, the load gets its one answer: no samples.
        reply = DecodedTrack{nullptr, 0, file_id, 0};
    }
    replies.send(std::move(reply));
    if (waker) waker();
}

void accept_decode_replies(Player& player, const Library& library) {
    for (;;) {
        auto [status, reply] = player.decode_rx.try_recv();
        if (!reply) break;
        // No samples, or samples without a rate to play them at, is a failed decode.
        if (!reply->samples || reply->rate == 0) {
            if (player.pending && player.pending->file_id == reply->file_id) player.pending.reset();
            continue;
        }
        if (!player.pending || player.pending->file_id != reply->file_id) continue;  // replaced or stopped
        const PendingLoad load = *player.pending;
        player.pending.reset();
        const std::uint64_t id = reply->file_id;
        load_decoded_track(player, std::move(*reply), load.seek, load.fraction, load.play);
        apply_readings(player, track_readings(find_row(library, id)));
    }
    PlayerSharedGuard record = player.shared->lock();
    if (record) player.seen_end_count = record->end_count;
}

void load_decoded_track(Player& player, DecodedTrack track, bool seek, double fraction, bool play) {
    if (player.current_track) {
        PlayerSharedGuard record = player.shared->lock();
        if (record && record->track) {
            player.cache.push_front(DecodedTrack{std::move(record->track), record->frames,
                                                 *player.current_track, record->output_rate});
            record->track = nullptr;
            if (player.cache.size() > kCachedTracks) player.cache.resize(kCachedTracks);
        }
    }
    set_output_rate(player, track.rate);
    player.current_track = track.file_id;
    player.duration = track.rate > 0 ? static_cast<double>(track.frames) / track.rate : 0.0;
    PlayerSharedGuard record = player.shared->lock();
    if (!record) return;
    record->position = seek ? frame_at(std::max(fraction, 0.0), track.frames) : 0;
    record->track = std::move(track.samples);
    record->frames = track.frames;
    record->playing = play;
}

void set_output_rate(Player& player, std::uint32_t rate) {
    if (player.output_started && player.started_rate == rate) return;
    {
        PlayerSharedGuard record = player.shared->lock();
        if (record && rate != record->output_rate) {
            record->output_rate = rate;
            synthesize_clicks(*record);
            record->one_shot.reset();  // a chord made for the old rate would play at the wrong pitch
        }
    }
    player.output->stop();
    player.output_started = player.output->start(rate).ok();  // a refused start is tried again next time
    player.started_rate = rate;
}

void toggle_play(Player& player, const LibraryFile& file) {
    if (player.current_track == file.id) {
        // The current track is the latest request: a load of another file must not replace it.
        if (player.pending && player.pending->file_id != file.id) player.pending.reset();
        PlayerSharedGuard record = player.shared->lock();
        if (!record) return;
        if (record->playing) {
            record->playing = false;
            // Resume where the listener stopped hearing.
            record->position = record->position > record->unheard ? record->position - record->unheard : 0;
        } else if (record->track) {
            // Within 1/20 s of the end, play from the start again.
            if (record->position + record->output_rate / 20 >= record->frames) record->position = 0;
            record->playing = true;
        }
        return;
    }
    if (!player.pending || player.pending->file_id != file.id) {
        start_playback(player, file, false, 0.0, true);
    } else {
        player.pending->play = !player.pending->play;
    }
}

void seek_to_fraction(Player& player, const LibraryFile& file, double fraction) {
    fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    if (player.current_track == file.id) {
        PlayerSharedGuard record = player.shared->lock();
        if (!record) return;
        record->position = frame_at(fraction, record->track ? record->frames : 0);
        return;
    }
    if (!player.pending || player.pending->file_id != file.id) {
        start_playback(player, file, true, fraction, false);
    } else {
        player.pending->seek = true;
        player.pending->fraction = fraction;
    }
}

void stop_playback(Player& player) {
    {
        PlayerSharedGuard record = player.shared->lock();
        if (record) {
            record->playing = false;
            record->track = nullptr;
            record->position = 0;
            record->beat_grid.reset();
        }
    }
    player.current_track.reset();
    player.duration = 0.0;
    player.pending.reset();
}

bool is_playing(const Player& player) {
    {
        PlayerSharedGuard record = player.shared->lock();
        if (record && record->playing) return true;
    }
    return player.pending && player.pending->play;
}

bool is_chord_playing(const Player& player) {
    PlayerSharedGuard record = player.shared->lock();
    return record && record->one_shot.has_value();
}

// ---- Gain, clicks, chord and device ----

void apply_loudness_match(Player& player) {
    double gain_db = 0.0;
    if (player.match_loudness && player.loudness && std::isfinite(*player.loudness)) {
        const double up = kMatchTarget_lufs - *player.loudness;
        if (up < 0.0) {
            gain_db = up;
        } else {
            const double headroom = std::isfinite(player.true_peak) && player.true_peak < kMatchCeiling_dbtp
                                        ? kMatchCeiling_dbtp - player.true_peak
                                        : 0.0;
            gain_db = std::min(up, headroom);
        }
    }
    player.gain_db = gain_db;
    PlayerSharedGuard record = player.shared->lock();
    if (record) record->gain = static_cast<float>(std::pow(10.0, std::clamp(gain_db, -96.0, 24.0) / 20.0));
}

void set_beat_clicks(LockedPlayerShared& shared, std::optional<double> first_beat_s,
                     std::optional<double> bpm) {
    PlayerSharedGuard record = shared.lock();
    if (!record) return;
    const bool usable =
        bpm && first_beat_s && *bpm > 0.0 && std::isfinite(*bpm) && std::isfinite(*first_beat_s);
    record->beat_grid = usable ? std::optional<BeatGrid>(BeatGrid{*first_beat_s, 60.0 / *bpm}) : std::nullopt;
}

void set_click_on_beats(Player& player, bool on) {
    player.click_on_beats = on;
    PlayerSharedGuard record = player.shared->lock();
    if (record) record->clicks_enabled = on;
}

void set_output_device(Player& player, std::optional<std::string> id) {
    if (id == player.device) return;
    player.device = id;
    player.output->set_device(std::move(id));
}

void play_key_chord(Player& player, int pitch_class, KeyMode mode, double tuning_cents) {
    if (!player.output_started) {
        std::uint32_t rate = 48000;
        {
            PlayerSharedGuard record = player.shared->lock();
            if (record) rate = record->output_rate;
        }
        set_output_rate(player, rate);
    }
    std::uint32_t rate = 0;
    {
        PlayerSharedGuard record = player.shared->lock();
        if (!record) return;
        rate = record->output_rate;
    }
    // Made before the lock is taken again, so the audio thread does not wait the chord's making
    // out. Only this thread changes the rate, so it still holds when the chord is stored.
    std::vector<float> chord = synthesize_key_chord(((pitch_class % 12) + 12) % 12, mode, tuning_cents, rate);
    PlayerSharedGuard record = player.shared->lock();
    if (!record) return;
    record->one_shot = std::move(chord);
    record->one_shot_pos = 0;
}

// ---- What the views read ----

double play_head_seconds(const Player& player) {
    PlayerSharedGuard record = player.shared->lock();
    if (!record || record->output_rate == 0) return 0.0;
    return std::min(static_cast<double>(heard_position(*record)) / record->output_rate, player.duration);
}

}  // namespace kestrune
