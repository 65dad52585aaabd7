// Rendering every sample the program plays: the track, the beat clicks and the key chord.
#include "model/player_sounds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "base/numeric.hpp"

namespace kestrune {
namespace {

// Intervals at or below this (400 BPM and faster) click nowhere.
constexpr double kFastestClickInterval_s = 0.15;

// Adds the beat clicks that sound in track frames [start, end) to the mono buffer, whose first
// sample is track frame `start`. Beats are counted and placed in double, so any finite grid – a first beat
// far before or after the track, a tempo near zero – ends the loop without an out-of-range cast.
void add_clicks(const PlayerShared& s, std::span<float> out, std::uint64_t start, std::uint64_t end) {
    const BeatGrid& grid = *s.beat_grid;
    const double rate = s.output_rate;
    if (!(grid.interval > kFastestClickInterval_s) || !std::isfinite(grid.interval) ||
        !std::isfinite(grid.first_beat) || rate <= 0.0) {
        return;
    }
    const std::int64_t longest =
        static_cast<std::int64_t>(std::max(s.accent_click.size(), s.normal_click.size()));
    const auto begin = static_cast<std::int64_t>(start);
    const auto stop = static_cast<std::int64_t>(end);
    // The first beat whose click may still sound at `start`, so a click begun before goes on.
    const double first = std::max(
        0.0, std::ceil((static_cast<double>(begin - longest) / rate - grid.first_beat) / grid.interval));
    // Past 2^53 beat numbers are no longer whole steps apart: no grid that far out clicks here.
    if (!(first < 9007199254740992.0)) return;
    // Beats are more than 0.15 s apart, so few can sound in the stretch; the bound ends the loop even
    // where rounding keeps a beat number from moving the beat.
    const double frames_per_beat = grid.interval * rate;
    const double most_beats = std::ceil(static_cast<double>(stop - begin + longest) / frames_per_beat) + 2.0;
    double w = first;
    for (double n = 0.0; n < most_beats; ++n, ++w) {
        const double at = round_half_away((w * grid.interval + grid.first_beat) * rate);
        if (!(at < static_cast<double>(stop))) break;
        if (!(at > static_cast<double>(begin - longest))) continue;  // its click has ended already
        const auto beat = static_cast<std::int64_t>(at);
        const std::vector<float>& click = std::fmod(w, 4.0) == 0.0 ? s.accent_click : s.normal_click;
        const auto length = static_cast<std::int64_t>(click.size());
        // Click samples k with begin <= beat + k < stop.
        const std::int64_t k0 = std::max<std::int64_t>(0, begin - beat);
        const std::int64_t k1 = std::min<std::int64_t>(length, stop - beat);
        for (std::int64_t k = k0; k < k1; ++k) {
            const auto frame = static_cast<std::size_t>(beat + k - begin);
            out[frame] += click[static_cast<std::size_t>(k)];
        }
    }
}

std::vector<float> decaying_sine(double amplitude, double hz, std::uint32_t rate) {
    // 35 ms clicks with a fast exponential decay.
    const auto length = static_cast<std::size_t>(0.035 * rate);
    std::vector<float> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        out[i] =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * t) * std::exp(-140.0 * t));
    }
    return out;
}

}  // namespace

std::uint32_t fade_frames(std::uint32_t rate) { return std::max<std::uint32_t>(1, rate / 200); }

namespace {

// The click limiter's ceiling (-0.3 dBFS) and its release time.
constexpr float kBusCeiling = 0.966f;
constexpr double kBusRelease_s = 0.02;

// A stretch of the buffer that plays consecutive frames of the loaded track.
struct Stretch {
    std::size_t at = 0;      // first frame of the buffer
    std::size_t frames = 0;  // its length
    std::uint64_t track_frame = 0;
};

// The gain of one frame of a fade that stands at `fade` of `length` frames: never quite 0 while
// the track sounds, so every frame that was rendered from the track is heard.
float fade_gain(std::uint32_t fade, std::uint32_t length) {
    return fade >= length ? 1.0f : (static_cast<float>(fade) - 0.5f) / static_cast<float>(length);
}

// The frames a track holds, as far as its samples reach.
std::uint64_t track_frames(const TrackSamples& t, std::uint64_t frames) {
    return t ? std::min<std::uint64_t>(frames, t->size() / 2) : 0;
}

// One piece of at most kRenderPieceFrames frames; true when anything audible was written.
bool render_piece(PlayerShared& s, std::span<float> out) {
    const std::size_t n = out.size() / 2;
    const std::uint32_t length = fade_frames(s.output_rate);
    float* ramp = s.ramp_scratch.data();
    float* bus = s.bus_scratch.data();
    std::fill(ramp, ramp + n, 0.0f);
    std::fill(bus, bus + n, 0.0f);
    std::array<Stretch, 4> stretches{};
    std::size_t stretch_count = 0;
    // Notes that buffer frame i plays track frame f of the loaded track.
    const auto note = [&](std::size_t i, std::uint64_t f) {
        if (stretch_count > 0) {
            Stretch& last = stretches[stretch_count - 1];
            if (last.at + last.frames == i && last.track_frame + last.frames == f) {
                ++last.frames;
                return;
            }
        }
        if (stretch_count < stretches.size()) stretches[stretch_count++] = Stretch{i, 1, f};
    };
    const std::uint64_t loaded_frames = track_frames(s.track, s.frames);
    // The track's gain for the next frame: a change ramps over the fade length.
    const auto track_gain = [&s, length]() {
        if (s.sounding_gain != s.gain) {
            if (s.gain_left == 0) {
                s.gain_left = length;
                s.gain_step = (s.gain - s.sounding_gain) / static_cast<float>(length);
            }
            s.sounding_gain += s.gain_step;
            if (--s.gain_left == 0) s.sounding_gain = s.gain;
        } else {
            s.gain_left = 0;
        }
        return s.sounding_gain;
    };

    bool audible = false;
    std::size_t i = 0;
    while (i < n) {
        const bool want = s.playing && s.track && !s.hold;
        const bool same = s.sounding_track && s.sounding_track == s.track && s.cursor == s.position;
        if (s.fade > 0 && !(want && same)) {
            // Fade out what sounds: a pause or a hold (the play position follows), or the old place
            // of a seek or the old track (the new place waits).
            const std::uint64_t available = track_frames(s.sounding_track, s.sounding_track == s.track ? s.frames : ~std::uint64_t{0});
            const bool follow = same;
            // Another track's gain is not this one's: the old track fades out at its own.
            const bool own_gain = s.sounding_track == s.track;
            const float* from = s.sounding_track->data();
            for (; i < n && s.fade > 0 && s.cursor < available; ++i) {
                const float g = own_gain ? track_gain() : s.sounding_gain;
                out[2 * i] = from[2 * s.cursor] * g;
                out[2 * i + 1] = from[2 * s.cursor + 1] * g;
                ramp[i] = fade_gain(s.fade, length);
                if (s.sounding_track == s.track) note(i, s.cursor);
                --s.fade;
                ++s.cursor;
                if (follow) s.position = s.cursor;
            }
            audible = true;
            if (s.cursor >= available) s.fade = 0;
            continue;
        }
        if (s.fade == 0) {
            if (!want) break;  // silence for the rest
            s.sounding_track = s.track;
            s.cursor = s.position;
            // Out of silence the fade in covers any change: the gain starts where it is set.
            s.sounding_gain = s.gain;
            s.gain_left = 0;
        }
        // The loaded track plays: fading in, at full level, and fading out into its end.
        const float* from = s.track->data();
        for (; i < n && s.cursor < loaded_frames; ++i) {
            const std::uint64_t left = loaded_frames - s.cursor;
            const auto most = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, left));
            if (s.fade < most)
                ++s.fade;
            else
                s.fade = most;
            const float g = track_gain();
            out[2 * i] = from[2 * s.cursor] * g;
            out[2 * i + 1] = from[2 * s.cursor + 1] * g;
            ramp[i] = fade_gain(s.fade, length);
            note(i, s.cursor);
            ++s.cursor;
            s.position = s.cursor;
        }
        audible = true;
        if (s.cursor >= loaded_frames) {
            s.playing = false;
            s.position = 0;
            s.cursor = 0;
            s.fade = 0;
            s.sounding_track = nullptr;
            ++s.end_count;
        }
    }

    // Clicks sound with the track frames they belong to, faded with them.
    if (s.clicks_enabled && s.beat_grid) {
        for (std::size_t k = 0; k < stretch_count; ++k) {
            const Stretch& st = stretches[k];
            add_clicks(s, std::span<float>(bus + st.at, st.frames), st.track_frame, st.track_frame + st.frames);
        }
        for (std::size_t k = 0; k < n; ++k) bus[k] *= ramp[k];
    }
    if (s.one_shot) {
        const std::vector<float>& sound = *s.one_shot;
        const std::uint64_t left = sound.size() > s.one_shot_pos ? sound.size() - s.one_shot_pos : 0;
        const std::uint64_t j = std::min<std::uint64_t>(n, left);
        for (std::uint64_t k = 0; k < j; ++k) bus[k] += sound[s.one_shot_pos + k];
        s.one_shot_pos += j;
        if (s.one_shot_pos >= sound.size()) s.one_shot.reset();
        if (j > 0) audible = true;
    }
    if (s.fading_shot) {
        // A sound replaced by another fades out rather than stopping dead.
        const std::vector<float>& sound = *s.fading_shot;
        std::size_t k = 0;
        for (; k < n && s.fading_shot_left > 0 && s.fading_shot_pos < sound.size(); ++k) {
            bus[k] += sound[s.fading_shot_pos++] * static_cast<float>(s.fading_shot_left--) / static_cast<float>(length);
        }
        if (k > 0) audible = true;
        if (s.fading_shot_left == 0 || s.fading_shot_pos >= sound.size()) s.fading_shot.reset();
    }

    // The mix: the track under its fade, then the click bus, held below full scale by a gain that
    // drops at once where the sum would pass the ceiling and recovers over 20 ms. The track itself
    // is never touched.
    const float release = static_cast<float>(1.0 / std::max(1.0, kBusRelease_s * s.output_rate));
    float g = std::clamp(s.bus_gain, 0.0f, 1.0f);
    for (std::size_t k = 0; k < n; ++k) {
        float& l = out[2 * k];
        float& r = out[2 * k + 1];
        l *= ramp[k];
        r *= ramp[k];
        const float c = bus[k];
        float need = 1.0f;
        if (c != 0.0f) {
            for (const float t : {l, r}) {
                if (std::abs(t + c) <= kBusCeiling) continue;
                // The largest share of the click that keeps |t + share * c| at the ceiling.
                const float edge = std::copysign(kBusCeiling, t + c);
                need = std::min(need, std::clamp((edge - t) / c, 0.0f, 1.0f));
            }
        }
        g = std::min(need, g + release);
        l += g * c;
        r += g * c;
    }
    s.bus_gain = g;
    return audible;
}

}  // namespace

bool render_audio(PlayerShared& s, std::span<float> out) {
    // Records not made by player_shared_new get their working space here, once.
    if (s.ramp_scratch.size() < kRenderPieceFrames) s.ramp_scratch.assign(kRenderPieceFrames, 0.0f);
    if (s.bus_scratch.size() < kRenderPieceFrames) s.bus_scratch.assign(kRenderPieceFrames, 0.0f);
    bool audible = false;
    const std::size_t frames = out.size() / 2;
    for (std::size_t at = 0; at < frames; at += kRenderPieceFrames) {
        const std::size_t count = std::min(kRenderPieceFrames, frames - at);
        audible = render_piece(s, out.subspan(2 * at, 2 * count)) || audible;
    }
    if (out.size() % 2 != 0) out.back() = 0.0f;
    return audible;
}

void synthesize_clicks(PlayerShared& shared) {
    shared.accent_click = decaying_sine(0.55, 1760.0, shared.output_rate);
    shared.normal_click = decaying_sine(0.35, 1320.0, shared.output_rate);
}

double note_frequency_hz(int note, double cents) {
    return 440.0 * std::pow(2.0, cents / 1200.0) * std::pow(2.0, (note - 69) / 12.0);
}

std::vector<float> synthesize_key_chord(int pitch_class, KeyMode mode, double cents, std::uint32_t rate) {
    const int p = pitch_class;
    const int minor = mode == KeyMode::minor ? 1 : 0;
    // Root two octaves and one octave down, the third, the fifth and the root.
    const int notes[5] = {36 + p, 48 + p, 52 + p - minor, 55 + p, 60 + p};
    double hz[5];
    for (int i = 0; i < 5; ++i) hz[i] = note_frequency_hz(notes[i], cents);

    const auto length = static_cast<std::size_t>(2.4 * rate);
    std::vector<float> out(length);
    constexpr double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t s = 0; s < length; ++s) {
        const double t = static_cast<double>(s) / rate;
        double sum = 0.0;
        for (int i = 0; i < 5; ++i) {
            const double u = t - 0.045 * i;  // strummed: each tone 45 ms after the one before
            if (u <= 0.0) continue;
            const double f = hz[i];
            // A 1/30 s linear attack, a slow decay, second and third harmonics at 0.25 and 0.08.
            sum += std::exp(-1.1 * u) * std::min(30.0 * u, 1.0) *
                   (std::sin(two_pi * f * u) + 0.25 * std::sin(2.0 * two_pi * f * u) +
                    0.08 * std::sin(3.0 * two_pi * f * u));
        }
        out[s] = static_cast<float>(0.09 * sum);
    }
    return out;
}

}  // namespace kestrune
