#include "model/player_sounds.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/numeric.hpp"

namespace kestrune {
namespace {

// Intervals at or below this (400 BPM and faster) click nowhere.
constexpr double kFastestClickInterval_s = 0.15;

// Adds the beat clicks that sound in track frames [start, end) to the buffer, whose first frame is
// track frame `start`. Beats are counted and placed in double, so any finite grid – a first beat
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
            out[2 * frame] += click[static_cast<std::size_t>(k)];
            out[2 * frame + 1] += click[static_cast<std::size_t>(k)];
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

void render_audio(PlayerShared& s, std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    const std::uint64_t n = out.size() / 2;

    if (s.playing && s.track) {
        const std::uint64_t frames = std::min<std::uint64_t>(s.frames, s.track->size() / 2);
        const std::uint64_t left = frames > s.position ? frames - s.position : 0;
        const std::uint64_t m = std::min(n, left);
        const std::uint64_t end = s.position + m;
        if (m > 0) {
            const float* from = s.track->data() + 2 * s.position;
            std::copy(from, from + 2 * m, out.begin());
            if (s.gain != 1.0f) {
                for (std::size_t i = 0; i < 2 * m; ++i) out[i] *= s.gain;
            }
        }
        // Clicks come after the gain: the loudness match does not scale them.
        if (s.clicks_enabled && s.beat_grid) add_clicks(s, out, s.position, end);
        s.position = end;
        if (end >= frames) {
            s.playing = false;
            s.position = 0;
            ++s.end_count;
        }
    }

    if (s.one_shot) {
        const std::vector<float>& sound = *s.one_shot;
        const std::uint64_t left = sound.size() > s.one_shot_pos ? sound.size() - s.one_shot_pos : 0;
        const std::uint64_t j = std::min(n, left);
        for (std::uint64_t i = 0; i < j; ++i) {
            const float v = sound[s.one_shot_pos + i];
            out[2 * i] += v;
            out[2 * i + 1] += v;
        }
        s.one_shot_pos += j;
        if (s.one_shot_pos >= sound.size()) s.one_shot.reset();
    }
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
