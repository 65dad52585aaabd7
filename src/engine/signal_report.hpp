#pragma once
// Plain signal facts of one decoded file: sample peak, clipped runs, silence at both ends and the
// correlation of a stereo pair.
#include "engine/decoded_audio.hpp"
#include "engine/records.hpp"

namespace kestrune {

// Sample peak in dBFS (-infinity for digital silence or no channel); the largest per-channel
// number of runs of 3 or more samples at |x| >= 0.9999; leading and trailing silence in seconds
// (samples at |x| <= 0.001 are silence, the end counted against the first channel's length and
// never below zero); and, for exactly two channels, the zero-lag correlation (means not removed),
// absent when either channel is silent or the value is not a number. Never fails.
SignalReport analyze_signal(const DecodedAudio& audio);

// The signal stage thread's body: the report of the shared decoded audio.
SignalReport signal_stage_main(const DecodedAudio& audio);

}  // namespace kestrune
