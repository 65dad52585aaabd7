#pragma once
// Every sample the program plays: one device buffer rendered from the shared player record (the
// track with its gain, the beat clicks, the one-shot sound), the two click sounds and the strummed
// chord that sounds a file's key. Sounds are computed in double precision and stored as f32.
#include <cstdint>
#include <span>
#include <vector>

#include "model/player_shared.hpp"
#include "engine/records.hpp"

namespace kestrune {

// Fills `out` (interleaved stereo, left then right, out.size() / 2 frames) from the record: the
// track from `position` times `gain`, then the beat clicks and the one-shot sound, both unscaled by
// the gain and held together below full scale by a limiter of their own. Every start, stop and jump
// of the track fades over fade_frames: a pause, a hold or the end fades out the frames that follow
// (the position moves with them), a seek or a new track fades out the old place before the new
// one fades in. Advances `position` (at the track's end: stops, rewinds to 0 and counts the end),
// advances the one-shot sound and drops it once it has played. Call with the record's lock held;
// allocates nothing once the record's working space is made (player_shared_new makes it). A grid
// whose interval is 0.15 s or less (400 BPM or faster) clicks nowhere. True when anything audible
// was written.
bool render_audio(PlayerShared& shared, std::span<float> out);

// The length of every fade at the rate: 5 ms, at least one frame.
std::uint32_t fade_frames(std::uint32_t rate);

// Replaces both clicks with new ones at the record's output_rate: 35 ms each (the whole part of
// 0.035 x rate samples), an accent at 1760 Hz and a normal click at 1320 Hz under e^(-140 t).
void synthesize_clicks(PlayerShared& shared);

// The key chord at `rate`: five tones (the root two octaves and one octave down, the third, the
// fifth and the root of the key), each entering 45 ms after the one before, tuned `cents` against
// A = 440 Hz; 2.4 s long (the whole part of 2.4 x rate samples), mono.
std::vector<float> synthesize_key_chord(int pitch_class, KeyMode mode, double cents, std::uint32_t rate);

// Frequency in Hz of a MIDI note number (69 = A4) tuned `cents` against A = 440 Hz.
double note_frequency_hz(int note, double cents);

}  // namespace kestrune
