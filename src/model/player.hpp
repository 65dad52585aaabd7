#pragma once
// The player: plays one file of the list at a time, with optional beat clicks, loudness matching
// and a one-shot chord that sounds the file's key. It decodes each file on a thread of its own,
// keeps the last two tracks it replaced so that switching back is instant, and tells the audio
// output thread everything through the shared record (player_shared.hpp).
//
// Sections:
//   1. Records
//   2. Loading and playing
//   3. Gain, clicks, chord and device
//   4. What the views read
//
// `Player` lives on the UI thread only; its operations lock the shared record briefly. With a
// poisoned record they still update the Player's own fields and leave the record as it is.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_queue.hpp"
#include "engine/analysis_workers.hpp"
#include "engine/cache.hpp"
#include "engine/records.hpp"
#include "model/audio_output.hpp"
#include "model/library.hpp"
#include "model/player_shared.hpp"

namespace kestrune {

// ---- 1. Records ----

// How loud what is played measures, where that differs from the file's reading: a mono file plays
// at -3 dB on each side (so its loudness holds and its peaks are 3 dB lower), and a file of more
// than two channels is mixed down and measured as played.
struct PlayedLevel {
    std::optional<double> loudness_lufs;   // of the stereo mix; none: the reading's holds
    std::optional<double> true_peak_dbtp;  // of the stereo mix; none: the reading's, moved by the offset
    double peak_offset_db = 0.0;
    // The highest sample of what is played, dBFS, as decoded: whatever a reading says, no gain
    // lifts it over full scale. None: not measured.
    std::optional<double> sample_peak_dbfs;
    bool operator==(const PlayedLevel&) const = default;
};

// A decoded file ready to play; a decode reply whose samples are null failed.
struct DecodedTrack {
    TrackSamples samples;      // interleaved left and right
    std::uint64_t frames = 0;  // stereo frames, half the samples
    std::uint64_t file_id = 0;
    std::uint32_t rate = 0;  // the file's rate, rounded to a whole number
    std::optional<FileStamp> stamp;  // the file as it was decoded: path, size and modification time
    PlayedLevel level;
};

// The stereo mix of `channels` channels, in the usual order of that many (mono; stereo; L R C;
// quad; 5.0; 5.1; 6.1; 7.1), as FFmpeg's resampler makes it by default: centre and surrounds at
// -3 dB, a back centre at -6 dB, the LFE left out, and, where the sum of a side's coefficients
// passes 1, both sides scaled down by it. Rows are left then right, one coefficient per channel;
// channels past the eighth are left out.
struct StereoMix {
    std::vector<double> left;
    std::vector<double> right;
};
StereoMix stereo_mix(std::size_t channels);
// The same for the speakers a file declares (DecodedAudio::channelMask, one bit per channel; front
// left of centre and right of centre go to their sides whole, speakers not named above are left
// out); the usual order of that many channels when the mask is 0 or names another count.
StereoMix stereo_mix(std::size_t channels, std::uint64_t mask);

// A load that waits for its decode thread.
struct PendingLoad {
    bool seek = false;      // start at `fraction` instead of the beginning
    double fraction = 0.0;  // 0 to 1 of the track
    std::uint64_t file_id = 0;
    bool play = false;  // start playing once loaded
    bool operator==(const PendingLoad&) const = default;
};

// One output device as the system lists it.
struct OutputDevice {
    std::string id;    // what set_output_device takes
    std::string name;  // what the player card shows
    bool operator==(const OutputDevice&) const = default;
};

// Starts a decode thread with the body; false when no thread could be started.
using DecodeSpawner = std::function<bool(std::function<void()>)>;

// A detached, unnamed thread with the default stack.
DecodeSpawner default_decode_spawner();

struct Player {
    // Nothing loaded, no device chosen, true peak unknown, the loudness match not yet applied.
    Player(PlayerSharedHandle shared, std::unique_ptr<AudioOutput> output, UiWaker waker,
           bool match_loudness);

    std::optional<std::uint64_t> current_track;  // file id of the loaded track
    std::optional<double> loudness;              // LUFS of the current file's reading
    double true_peak;                            // dBTP of the current file's reading; -inf when unknown
    std::optional<PendingLoad> pending;          // the load in progress
    Receiver<DecodedTrack> decode_rx;
    Sender<DecodedTrack> decode_tx;  // every decode thread gets a clone
    std::deque<DecodedTrack> cache;  // tracks replaced by another, most recent first, at most 2
    std::vector<OutputDevice> devices;
    std::optional<std::string> device;  // the chosen output device; none: the system default
    bool output_started = false;        // the last start of the output was accepted
    std::uint32_t started_rate = 0;     // the rate of that start
    PlayerSharedHandle shared;
    std::unique_ptr<AudioOutput> output;
    UiWaker waker;
    double duration = 0.0;  // s, of the current track; 0 when none
    std::uint64_t seen_end_count = 0;
    double gain_db = 0.0;  // the loudness-match gain before clamping
    PlayedLevel level;     // of the current track
    std::optional<FileStamp> stamp;  // of the current track, as it was decoded
    OutputStatus seen_output_status = OutputStatus::Idle;  // the output status at the last wake-up
    bool device_notice_due = false;  // play was asked for with no output device: the controller says so
    bool click_on_beats = false;
    bool match_loudness = false;
    // The current track's file changed on disk since its row's reading was made: it plays with no
    // gain and no clicks until a reading of the file as it is now arrives (follow_row_readings).
    bool readings_stale = false;
    // Files found changed on disk since their readings were made, for the controller to analyse
    // again; it takes them.
    std::vector<std::uint64_t> changed_files;
    DecodeSpawner spawn_decode = default_decode_spawner();
};

// What the player takes from a row: from an analysed row its tempo (times the row's tempo factor
// when that is not 1, rounded to hundredths), first beat, loudness and true peak; otherwise nothing,
// and a true peak of -inf. A null row gives nothing.
struct TrackReadings {
    std::optional<double> bpm;
    std::optional<double> first_beat_s;
    std::optional<double> loudness_lufs;
    double true_peak_dbtp;
    std::optional<FileStamp> stamp = std::nullopt;  // the file the reading was made of; none when unknown
};

// Whether two stamps name the same state of a file: the same size and modification time (the
// path may differ: a file renamed keeps its content).
bool same_file_state(const FileStamp& a, const FileStamp& b);
TrackReadings track_readings(const LibraryFile* file);

// ---- 2. Loading and playing ----

// Plays the file from the cache at once (when the file on disk is still the one decoded), or pauses the current track and decodes the file on a
// thread of its own; the load then waits in `pending` (replacing any other) until its reply.
void start_playback(Player& player, const LibraryFile& file, bool seek, double fraction, bool play);

// The body of a decode thread: decodes the file, sends the reply (null samples on any failure;
// other than stereo mixed down by stereo_mix, and more than two channels measured as mixed) and
// wakes the UI, in every case.
void decode_thread_main(const std::filesystem::path& path, std::uint64_t file_id,
                        Sender<DecodedTrack> replies, UiWaker waker);

// Drains the decode replies: a failed one (no samples, or a sample rate of 0) ends its pending load, one for
// another file than the pending one is dropped, the pending one is loaded with its seek, fraction and play
// flag and takes the readings of its row in `library` (none when the row is gone). Then notes the end count
// and the output status; a status that turns to "no device" makes the device notice due.
void accept_decode_replies(Player& player, const Library& library);

// A reading for the current track arrived (the controller calls this on every wake-up with the
// current track's row): while the track waits for readings of its file as it is now, and the row's
// reading is of that file, the reading's gain and clicks apply from now on.
void follow_row_readings(Player& player, const LibraryFile* row);

// Makes the track current; the track it replaces goes to the front of the cache (two at most).
// The readings (none: no reading is known) give its beat grid and loudness match, which reach the
// shared record with the samples, so that no frame of it is rendered at another track's gain.
void load_decoded_track(Player& player, DecodedTrack track, bool seek, double fraction, bool play,
                        const std::optional<TrackReadings>& readings = std::nullopt);

// Makes the output run at the rate: new clicks and no chord when the rate changes, then a stop and
// a start of the output, unless the last accepted start was at this rate already.
void set_output_rate(Player& player, std::uint32_t rate);

// Pauses the current track (the audio thread fades it out and plays on what is queued, so nothing is
// heard twice) or resumes it (from the start when within 1/20 s of the end; decoded again, from
// where it was heard, when its file changed on disk); for another file, starts playing it. With no
// output device nothing plays and the device notice becomes due.
void toggle_play(Player& player, const LibraryFile& file);

// Moves the current track to the fraction (held within 0 to 1), never past its last frame (a track
// whose file changed on disk is decoded again to start there); another file loads paused at that
// place.
void seek_to_fraction(Player& player, const LibraryFile& file, double fraction);

// Unloads the track; it does not go to the cache.
void stop_playback(Player& player);

// The loaded track's file changed on disk: unloads the track (not into the cache) and decodes the
// file again, to start at the fraction, playing or paused. toggle_play and seek_to_fraction call it
// when they find the current track's file changed.
void reload_changed_track(Player& player, const LibraryFile& file, double fraction, bool play);

// The track plays, or a load still decoding is to play.
bool is_playing(const Player& player);
bool is_chord_playing(const Player& player);

// ---- 3. Gain, clicks, chord and device ----

// The loudness match towards -16 LUFS of what is played (the played level where known, the
// reading otherwise): cuts are taken whole, boosts stop where the true peak would
// pass -1 dBTP, and a file without a finite true peak is never boosted. Off: 0 dB. The applied
// gain is held within -96 and +24 dB, and never lifts the played track's highest sample over full
// scale.
void apply_loudness_match(Player& player);

// The beat grid from a tempo and a first beat; none unless both are known and the tempo is above 0.
void set_beat_clicks(LockedPlayerShared& shared, std::optional<double> first_beat_s,
                     std::optional<double> bpm);

// The "Click on beats" switch, mirrored into the shared record.
void set_click_on_beats(Player& player, bool on);

// Chooses the output device; choosing the one chosen already sends nothing.
void set_output_device(Player& player, std::optional<std::string> id);

// Sounds the key chord (starting the output first when no start was accepted yet); a chord still
// sounding is cut off.
void play_key_chord(Player& player, int pitch_class, KeyMode mode, double tuning_cents);

// ---- 4. What the views read ----

// The output status as the audio thread last wrote it; Idle when the record cannot be read.
OutputStatus output_status(const Player& player);

// The name of the device that plays: the chosen device's name from the list while it plays (or
// before anything was opened), the default device's otherwise; "System output" for the default
// device; "No output device" when none can be opened.
std::string playing_device_name(const Player& player);

// Where the play head stands, in seconds of the current track: the heard position over the output
// rate, at most the duration; 0 when nothing can be read.
double play_head_seconds(const Player& player);

}  // namespace kestrune
