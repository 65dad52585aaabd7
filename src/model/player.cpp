// The player: loading, playing and seeking one file of the list, with its clicks and chord.
#include "model/player.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "base/threads.hpp"
#include "engine/decode.hpp"
#include "engine/loudness.hpp"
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

// Takes the readings into the Player's own fields: a reading of the file as it was before it
// changed on disk says nothing of what plays now (its gain could lift a loud file far over full
// scale), so the track then plays plain until the file is read again. The readings that hold.
TrackReadings take_readings(Player& player, TrackReadings readings) {
    const bool stale = player.stamp && readings.stamp && !same_file_state(*player.stamp, *readings.stamp);
    player.readings_stale = stale;
    if (stale) {
        readings = TrackReadings{std::nullopt, std::nullopt, std::nullopt,
                                 -std::numeric_limits<double>::infinity(), std::nullopt};
        if (player.current_track &&
            std::find(player.changed_files.begin(), player.changed_files.end(), *player.current_track) ==
                player.changed_files.end())
            player.changed_files.push_back(*player.current_track);
    }
    player.loudness = readings.loudness_lufs;
    player.true_peak = readings.true_peak_dbtp;
    return readings;
}

std::optional<BeatGrid> beat_grid_of(std::optional<double> first_beat_s, std::optional<double> bpm) {
    const bool usable =
        bpm && first_beat_s && *bpm > 0.0 && std::isfinite(*bpm) && std::isfinite(*first_beat_s);
    return usable ? std::optional<BeatGrid>(BeatGrid{*first_beat_s, 60.0 / *bpm}) : std::nullopt;
}

// The loudness match of the current track as apply_loudness_match describes it: sets `gain_db`
// and returns the linear gain to apply.
float matched_gain(Player& player) {
    double gain_db = 0.0;
    // The level of what is played: a mix-down's own measure, or the reading's.
    const std::optional<double> loudness = player.level.loudness_lufs ? player.level.loudness_lufs : player.loudness;
    const double true_peak = player.level.true_peak_dbtp ? *player.level.true_peak_dbtp
                                                          : player.true_peak + player.level.peak_offset_db;
    if (player.match_loudness && loudness && std::isfinite(*loudness)) {
        const double up = kMatchTarget_lufs - *loudness;
        if (up < 0.0) {
            gain_db = up;
        } else {
            const double headroom = std::isfinite(true_peak) && true_peak < kMatchCeiling_dbtp
                                        ? kMatchCeiling_dbtp - true_peak
                                        : 0.0;
            gain_db = std::min(up, headroom);
        }
        // Whatever the reading says, the track as decoded never goes over full scale.
        const std::optional<double> sample_peak = player.level.sample_peak_dbfs;
        if (sample_peak && std::isfinite(*sample_peak)) gain_db = std::min(gain_db, -*sample_peak);
    }
    player.gain_db = gain_db;
    return static_cast<float>(std::pow(10.0, std::clamp(gain_db, -96.0, 24.0) / 20.0));
}

TrackReadings no_readings() {
    return TrackReadings{std::nullopt, std::nullopt, std::nullopt, -std::numeric_limits<double>::infinity(),
                         std::nullopt};
}

// Interleaves the two channels, which it uses up: the memory under what is already interleaved
// goes back as it goes, so that an hour-long track is held about once rather than twice. `peak`
// becomes the highest magnitude of a sample.
TrackSamples interleave(SampleBuffer& left, SampleBuffer& right, std::size_t frames, float& peak) {
    auto samples = std::make_shared<SampleBuffer>();
    samples->resize_for_overwrite(2 * frames);  // written in full below
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    float* out = samples->data();
    float high = 0.0f;
    for (std::size_t at = 0; at < frames; at += kPiece) {
        const std::size_t end = std::min(frames, at + kPiece);
        for (std::size_t i = at; i < end; ++i) {
            const float l = left[i], r = right[i];
            out[2 * i] = l;
            out[2 * i + 1] = r;
            high = std::max({high, std::abs(l), std::abs(r)});
        }
        left.discard_front(end);
        if (&right != &left) right.discard_front(end);
    }
    peak = high;
    return samples;
}

std::optional<double> peak_dbfs(float peak) {
    if (!std::isfinite(peak)) return std::nullopt;
    return 20.0 * std::log10(static_cast<double>(peak));  // -inf for silence
}

DecodedTrack playback_track(DecodedAudio& audio, std::uint64_t file_id) {
    DecodedTrack track{nullptr, 0, file_id, saturating_u32(round_half_away(audio.sampleRate)), std::nullopt, {}};
    if (audio.channels.empty() || track.rate == 0) return track;
    std::size_t frames = audio.channels[0].size();
    for (const SampleBuffer& c : audio.channels) frames = std::min(frames, c.size());
    float peak = 0.0f;
    if (audio.channels.size() == 2) {
        track.samples = interleave(audio.channels[0], audio.channels[1], frames, peak);
        track.frames = frames;
        track.level.sample_peak_dbfs = peak_dbfs(peak);
        return track;
    }
    const StereoMix mix = stereo_mix(audio.channels.size(), audio.channelMask);
    std::vector<SampleBuffer> stereo(2);
    for (SampleBuffer& side : stereo) side.resize_for_overwrite(frames);
    constexpr std::size_t kPiece = std::size_t{1} << 18;
    for (std::size_t at = 0; at < frames; at += kPiece) {
        const std::size_t end = std::min(frames, at + kPiece);
        for (std::size_t i = at; i < end; ++i) {
            double l = 0.0, r = 0.0;
            for (std::size_t c = 0; c < mix.left.size(); ++c) {
                const double v = audio.channels[c][i];
                l += mix.left[c] * v;
                r += mix.right[c] * v;
            }
            stereo[0][i] = static_cast<float>(l);
            stereo[1][i] = static_cast<float>(r);
        }
        for (SampleBuffer& c : audio.channels) c.discard_front(end);
    }
    audio.channels.clear();
    if (mix.left.size() == 1) {
        track.level.peak_offset_db = 20.0 * std::log10(mix.left[0]);  // the loudness holds on two sides
    } else {
        // What is played is not what was analysed: measure it as it sounds.
        DecodedAudio played{std::move(stereo), audio.format, audio.sampleRate};
        track.level.loudness_lufs = analyze_loudness(played).integrated;
        const double peak = measure_true_peak(played.channels, played.sampleRate);
        if (std::isfinite(peak)) track.level.true_peak_dbtp = peak;
        stereo = std::move(played.channels);
    }
    track.samples = interleave(stereo[0], stereo[1], frames, peak);
    track.frames = frames;
    track.level.sample_peak_dbfs = peak_dbfs(peak);
    return track;
}

// Whether the file on disk is no longer the one the current track was decoded from. A file that
// is gone changes nothing: what is loaded still plays.
bool changed_on_disk(const Player& player, const LibraryFile& file) {
    if (!player.stamp) return false;
    const std::optional<FileStamp> now = file_stamp(file.path);
    return now && !same_file_state(*now, *player.stamp);
}

}  // namespace

// The loaded track's file changed on disk: its samples are dropped, not cached, and the file is
// decoded again, to start at the fraction.
void reload_changed_track(Player& player, const LibraryFile& file, double fraction, bool play) {
    stop_playback(player);
    start_playback(player, file, true, fraction, play);
}

namespace {

// The speakers a mix-down knows; others (the heights, the wides) are left out.
enum Speaker { FL, FR, FC, LFE, BL, BR, FLC, FRC, BC, SL, SR, Other };

StereoMix mix_of(const std::vector<Speaker>& layout) {
    constexpr double kHalfPower = 0.70710678118654752;  // -3 dB
    StereoMix mix;
    if (layout.size() == 1) return StereoMix{{kHalfPower}, {kHalfPower}};
    for (const Speaker c : layout) {
        double l = 0.0, r = 0.0;
        switch (c) {
            case FL: case FLC: l = 1.0; break;
            case FR: case FRC: r = 1.0; break;
            case FC: l = r = kHalfPower; break;
            case LFE: case Other: break;
            case BL: case SL: l = kHalfPower; break;
            case BR: case SR: r = kHalfPower; break;
            case BC: l = r = kHalfPower * kHalfPower; break;
        }
        mix.left.push_back(l);
        mix.right.push_back(r);
    }
    double largest = 0.0;
    for (const auto* row : {&mix.left, &mix.right}) {
        double sum = 0.0;
        for (const double v : *row) sum += std::abs(v);
        largest = std::max(largest, sum);
    }
    if (largest > 1.0) {
        for (auto* row : {&mix.left, &mix.right})
            for (double& v : *row) v /= largest;
    }
    return mix;
}

}  // namespace

StereoMix stereo_mix(std::size_t channels) {
    static const std::vector<std::vector<Speaker>> kLayouts = {
        {},
        {FC},
        {FL, FR},
        {FL, FR, FC},
        {FL, FR, BL, BR},
        {FL, FR, FC, BL, BR},
        {FL, FR, FC, LFE, BL, BR},
        {FL, FR, FC, LFE, BC, SL, SR},
        {FL, FR, FC, LFE, BL, BR, SL, SR},
    };
    return mix_of(kLayouts[std::min(channels, kLayouts.size() - 1)]);
}

StereoMix stereo_mix(std::size_t channels, std::uint64_t mask) {
    if (mask == 0 || static_cast<std::size_t>(std::popcount(mask)) != channels) return stereo_mix(channels);
    // The channels come in the order of their bits.
    static constexpr Speaker kBits[] = {FL, FR, FC, LFE, BL, BR, FLC, FRC, BC, SL, SR};
    std::vector<Speaker> layout;
    for (unsigned bit = 0; bit < 64; ++bit)
        if ((mask >> bit) & 1u) layout.push_back(bit < std::size(kBits) ? kBits[bit] : Other);
    return mix_of(layout);
}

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
    const RowReading& reading = *file->state.reading();
    if (const std::optional<double> bpm = reading.bpm()) {
        r.bpm = bpm_at_factor(*bpm, file->tempo_factor);
        r.first_beat_s = reading.first_beat();
    }
    r.loudness_lufs = reading.loudness();
    r.true_peak_dbtp = reading.true_peak();
    r.stamp = reading_file_stamp(*file);
    return r;
}

bool same_file_state(const FileStamp& a, const FileStamp& b) { return a.size == b.size && a.modified == b.modified; }

// ---- Loading and playing ----

void start_playback(Player& player, const LibraryFile& file, bool seek, double fraction, bool play) {
    const TrackReadings readings = track_readings(&file);
    // A cached track serves only while the file on disk is the one it was decoded from.
    const std::optional<FileStamp> stamp = file_stamp(file.path);
    std::erase_if(player.cache, [&](const DecodedTrack& t) {
        return t.file_id == file.id && (!stamp || !t.stamp || *t.stamp != *stamp);
    });
    const auto cached = std::find_if(player.cache.begin(), player.cache.end(),
                                     [&](const DecodedTrack& t) { return t.file_id == file.id; });
    if (cached != player.cache.end()) {
        DecodedTrack track = std::move(*cached);
        player.cache.erase(cached);
        // The cached file is the latest request: a load of another file still decoding must not
        // replace it when its reply comes.
        player.pending.reset();
        load_decoded_track(player, std::move(track), seek, fraction, play, readings);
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
    DecodedTrack reply{nullptr, 0, file_id, 0, std::nullopt, {}};
    try {
        // Stamped before the decode: a file changed while it decodes is decoded again next time.
        const std::optional<FileStamp> stamp = file_stamp(path);
        auto decoded = decode_file(path);
        if (decoded.ok()) {
            reply = playback_track(decoded.value(), file_id);
            reply.stamp = stamp;
        }
    } catch (...) {
        // Whatever failed, the load gets its one answer: no samples.
        reply = DecodedTrack{nullptr, 0, file_id, 0, std::nullopt, {}};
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
        load_decoded_track(player, std::move(*reply), load.seek, load.fraction, load.play,
                           track_readings(find_row(library, id)));
    }
    PlayerSharedGuard record = player.shared->lock();
    if (!record) return;
    player.seen_end_count = record->end_count;
    if (record->output_status == OutputStatus::NoDevice && player.seen_output_status != OutputStatus::NoDevice)
        player.device_notice_due = true;
    player.seen_output_status = record->output_status;
}

void follow_row_readings(Player& player, const LibraryFile* row) {
    if (!player.readings_stale || row == nullptr || player.current_track != row->id) return;
    const TrackReadings readings = track_readings(row);
    if (!readings.stamp || !player.stamp || !same_file_state(*readings.stamp, *player.stamp)) return;
    const TrackReadings taken = take_readings(player, readings);
    const float gain = matched_gain(player);
    PlayerSharedGuard record = player.shared->lock();
    if (!record) return;
    record->beat_grid = beat_grid_of(taken.first_beat_s, taken.bpm);
    record->gain = gain;
}

void load_decoded_track(Player& player, DecodedTrack track, bool seek, double fraction, bool play,
                        const std::optional<TrackReadings>& readings) {
    if (player.current_track) {
        PlayerSharedGuard record = player.shared->lock();
        if (record && record->track) {
            player.cache.push_front(DecodedTrack{std::move(record->track), record->frames,
                                                 *player.current_track, record->output_rate,
                                                 std::move(player.stamp), player.level});
            record->track = nullptr;
            if (player.cache.size() > kCachedTracks) player.cache.resize(kCachedTracks);
        }
    }
    set_output_rate(player, track.rate);
    player.current_track = track.file_id;
    player.duration = track.rate > 0 ? static_cast<double>(track.frames) / track.rate : 0.0;
    player.level = track.level;
    player.stamp = std::move(track.stamp);
    // The track's gain and beat grid go into the record with its samples, under the same lock:
    // the audio thread must never find the new track playing at the gain of the one before.
    const TrackReadings taken = take_readings(player, readings.value_or(no_readings()));
    const float gain = matched_gain(player);
    PlayerSharedGuard record = player.shared->lock();
    if (!record) return;
    record->beat_grid = beat_grid_of(taken.first_beat_s, taken.bpm);
    record->gain = gain;
    record->position = seek ? frame_at(std::max(fraction, 0.0), track.frames) : 0;
    record->unheard = 0;
    record->track = std::move(track.samples);
    record->frames = track.frames;
    const bool silent = record->output_status == OutputStatus::NoDevice;
    record->playing = play && !silent;
    if (play && silent) player.device_notice_due = true;
    if (record->playing) player.shared->wake_audio();
}

void set_output_rate(Player& player, std::uint32_t rate) {
    if (player.output_started && player.started_rate == rate) return;
    {
        PlayerSharedGuard record = player.shared->lock();
        if (record && rate != record->output_rate) {
            record->output_rate = rate;
            synthesize_clicks(*record);
            record->one_shot.reset();  // a chord made for the old rate would play at the wrong pitch
            record->fading_shot.reset();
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
        double resume_at = 0.0;
        {
            PlayerSharedGuard record = player.shared->lock();
            if (!record) return;
            if (record->playing) {
                // The audio thread takes back what is queued and fades out from the frame heard
                // next, so the pause is heard at once and nothing is heard twice on resuming.
                record->playing = false;
                record->flush = true;
                player.shared->wake_audio();
                return;
            }
            if (record->output_status == OutputStatus::NoDevice) {
                player.device_notice_due = true;  // nothing could be heard: say so rather than pretend
                return;
            }
            if (!record->track) return;
            if (!changed_on_disk(player, file)) {
                // Within 1/20 s of the end, play from the start again.
                if (record->position + record->output_rate / 20 >= record->frames) record->position = 0;
                record->playing = true;
                player.shared->wake_audio();
                return;
            }
            resume_at = record->frames > 0 ? static_cast<double>(heard_position(*record)) / record->frames : 0.0;
        }
        reload_changed_track(player, file, resume_at, true);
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
        bool playing = false;
        {
            PlayerSharedGuard record = player.shared->lock();
            if (!record) return;
            if (!record->track || !changed_on_disk(player, file)) {
                record->position = frame_at(fraction, record->track ? record->frames : 0);
                record->unheard = 0;
                record->flush = record->playing;  // the old place is not played out first
                if (record->flush) player.shared->wake_audio();
                return;
            }
            playing = record->playing;
        }
        reload_changed_track(player, file, fraction, playing);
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
            record->unheard = 0;
            record->beat_grid.reset();
        }
    }
    player.current_track.reset();
    player.stamp.reset();
    player.readings_stale = false;
    player.level = {};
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
    const float gain = matched_gain(player);
    PlayerSharedGuard record = player.shared->lock();
    if (record) record->gain = gain;
}

void set_beat_clicks(LockedPlayerShared& shared, std::optional<double> first_beat_s,
                     std::optional<double> bpm) {
    PlayerSharedGuard record = shared.lock();
    if (!record) return;
    record->beat_grid = beat_grid_of(first_beat_s, bpm);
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
    // A chord still sounding fades out under the new one instead of stopping dead.
    if (record->one_shot && record->one_shot_pos < record->one_shot->size()) {
        record->fading_shot = std::move(record->one_shot);
        record->fading_shot_pos = record->one_shot_pos;
        record->fading_shot_left = fade_frames(rate);
    }
    record->one_shot = std::move(chord);
    record->one_shot_pos = 0;
    player.shared->wake_audio();
}

// ---- What the views read ----

OutputStatus output_status(const Player& player) {
    PlayerSharedGuard record = player.shared->lock();
    return record ? record->output_status : OutputStatus::Idle;
}

std::string playing_device_name(const Player& player) {
    std::optional<std::string> playing = player.device;
    {
        PlayerSharedGuard record = player.shared->lock();
        if (record) {
            if (record->output_status == OutputStatus::NoDevice) return "No output device";
            if (record->output_status != OutputStatus::Idle) playing = record->output_endpoint;
        }
    }
    if (playing)
        for (const OutputDevice& d : player.devices)
            if (d.id == *playing) return d.name;
    return "System output";
}

double play_head_seconds(const Player& player) {
    PlayerSharedGuard record = player.shared->lock();
    if (!record || record->output_rate == 0) return 0.0;
    return std::min(static_cast<double>(heard_position(*record)) / record->output_rate, player.duration);
}

}  // namespace kestrune
