// The tempo reading of a track: BPM, alternative and its relation, confidence over time windows,
// first beat and sections.
#include <algorithm>
#include <cmath>

#include "base/numeric.hpp"
#include "engine/tempo.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kShortestSignal = 1024;  // one analysis frame
constexpr double kShortestSeconds = 2.0;
constexpr std::size_t kWholeTrackMinSize = 1'048'576;
constexpr std::size_t kWindowMinSize = 131'072;
constexpr double kSameTempo = 0.03;          // alternative and relation tolerance
constexpr double kWindowAgreement = 0.02;    // a window agrees within 2 % of the tempo
constexpr double kWindowsFromSeconds = 8.0;  // shorter tracks are judged without windows

bool near_ratio(double q, double ratio) { return std::fabs(q / ratio - 1.0) < kSameTempo; }

}  // namespace

std::optional<std::size_t> pick_alternative(std::span<const TempoCandidate> candidates) {
    if (candidates.empty()) return std::nullopt;
    const TempoCandidate& best = candidates[0];
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const TempoCandidate& c = candidates[i];
        const double q = c.bpm / best.bpm;
        if (std::fabs(q - 1.0) <= kSameTempo) continue;
        const bool octave = std::fabs(2.0 * q - 1.0) < kSameTempo || std::fabs(q / 2.0 - 1.0) < kSameTempo;
        if (c.score > 0.55 * best.score || (octave && c.raw_score > 0.5 * best.raw_score)) return i;
    }
    return std::nullopt;
}

TempoRelation tempo_relation(double alternative, double bpm) {
    const double q = alternative / bpm;
    if (std::fabs(2.0 * q - 1.0) < kSameTempo) return TempoRelation::halfTime;
    if (near_ratio(q, 2.0)) return TempoRelation::doubleTime;
    if (near_ratio(q, 1.5)) return TempoRelation::threeOverTwo;
    if (near_ratio(q, 0.6666666666666666)) return TempoRelation::twoOverThree;
    return TempoRelation::other;
}

ConfidenceLevel confidence_level(std::uint32_t agreeing, std::uint32_t total, double share) {
    if (total == 0) return share < 0.6 ? ConfidenceLevel::medium : ConfidenceLevel::unsure;
    const double a = static_cast<double>(agreeing) / static_cast<double>(total);
    if (share < 0.9 && a >= 0.75) return ConfidenceLevel::high;
    if (a >= 0.5) return ConfidenceLevel::medium;
    return ConfidenceLevel::unsure;
}

namespace {

// first_beat with the weighted curve in `curve`, a buffer of the caller's.
std::optional<double> first_beat(const OnsetEnvelopes& envelopes, double bpm, std::vector<float>& curve) {
    const std::size_t n = envelopes.bands.empty() ? 0 : envelopes.bands[0].size();
    if (!(bpm > 0.0) || n == 0) return std::nullopt;
    const double fps = envelopes.frame_rate;
    const double period = 60.0 * fps / bpm;  // frames per beat
    if (!(period >= 2.0)) return std::nullopt;

    // The low band carries the kick, so it weighs most. The first band's values are written, not
    // added to zeros: 0 + x is x bit for bit but for x = -0, and the scores below, sums that start
    // at +0, come out the same for either zero.
    resize_in_huge_pages(curve, n);
    for (std::size_t b = 0; b < envelopes.bands.size(); ++b) {
        const float weight = b == 0 ? 1.5f : 1.0f;
        const float* x = envelopes.bands[b].data();
        if (b == 0) {
            for (std::size_t k = 0; k < n; ++k) curve[k] = weight * x[k];
        } else {
            for (std::size_t k = 0; k < n; ++k) curve[k] += weight * x[k];
        }
    }

    const std::uint64_t phases = saturating_u64(std::ceil(period));
    const double last = static_cast<double>(n - 1);
    std::uint64_t best_phase = 0;
    float best_score = 0.0f;
    for (std::uint64_t phase = 0; phase < phases; ++phase) {
        float score = 0.0f;
        if (n - 1 > phase) {
            float sum = 0.0f;
            std::size_t visits = 0;
            for (double t = static_cast<double>(phase); t < last; t += period) {
                const std::size_t i = static_cast<std::size_t>(std::round(t));
                const float v = max_skip_nan(max_skip_nan(curve[i > 0 ? i - 1 : 0], curve[i]),
                                             curve[std::min(i + 1, n - 1)]);
                sum += v;
                ++visits;
            }
            score = sum / static_cast<float>(visits);
        }
        if (phase == 0 || score > best_score || (std::isnan(best_score) && !std::isnan(score))) {
            best_score = score;
            best_phase = phase;
        }
    }
    // 0.7 of a frame: where in its 1024-sample frame an onset shows up in the flux.
    const double offset = (0.7 * 1024.0) / (256.0 * fps);
    return std::fmod(offset + static_cast<double>(best_phase) / fps, 60.0 / bpm);
}

}  // namespace

std::optional<double> first_beat(const OnsetEnvelopes& envelopes, double bpm) {
    std::vector<float> curve;
    return first_beat(envelopes, bpm, curve);
}

TempoStageResult detect_tempo(std::span<const float> signal, double rate_hz, double low, double high,
                              unsigned parts) {
    if (signal.size() < kShortestSignal) return {};
    parts = std::max(1u, parts);
    return detect_tempo(onset_envelopes(signal, rate_hz, parts), low, high, parts);
}

TempoStageResult detect_tempo(const OnsetEnvelopes& envelopes, double low, double high, unsigned parts) {
    if (envelopes.bands.empty()) return {};
    parts = std::max(1u, parts);
    const double fps = envelopes.frame_rate;
    const std::size_t n = envelopes.bands[0].size();
    const double duration = static_cast<double>(n) / fps;
    if (!(duration >= kShortestSeconds)) return {};

    // Confidence: how many windows of a quarter of the track (6 to 30 s, half overlapping) hear
    // the same tempo. No octave folding: a window that hears half the tempo disagrees.
    std::vector<std::size_t> window_starts;
    const std::size_t win = saturating_u64(std::floor(std::clamp(0.25 * duration, 6.0, 30.0) * fps));
    if (duration >= kWindowsFromSeconds && win > 0) {
        const std::size_t hop = std::max<std::size_t>(1, win / 2);
        for (std::size_t start = 0; start + win <= n; start += hop) window_starts.push_back(start);
    }

    // The whole track (index 0), the confidence windows and the sections' windows (last) are
    // measured independently of each other, all in one sharing, the longest first, so that no thread
    // waits between them; a window is judged against the whole track's tempo afterwards.
    std::vector<PeriodicityScratch> scratch(parts);
    const double fastest = scored_tempo_limit(high);
    std::vector<TempoCandidate> candidates;
    std::vector<std::optional<double>> window_tempo(window_starts.size());
    std::vector<SectionWindow> section_windows(section_window_count(envelopes));
    const std::size_t first_section_window = 1 + window_starts.size();
    run_indexed(parts, first_section_window + section_windows.size(), [&](unsigned part, std::size_t i) {
        PeriodicityWorkspace& workspace = scratch[part].workspace;
        PeriodicitySpectrum& spectrum = scratch[part].spectrum;
        if (i == 0) {
            periodicity_spectrum(envelopes, 0, n, kWholeTrackMinSize, fastest, workspace, spectrum);
            candidates = score_bpm_grid(spectrum, low, high, workspace.scores);
            return;
        }
        if (i >= first_section_window) {
            const std::size_t w = i - first_section_window;
            section_windows[w] = measure_section_window(envelopes, w, low, high, workspace, spectrum);
            return;
        }
        const std::size_t start = window_starts[i - 1];
        periodicity_spectrum(envelopes, start, start + win, kWindowMinSize, fastest, workspace, spectrum);
        const auto window_candidates = leading_bpm_candidates(spectrum, low, high, std::nullopt, workspace.scores);
        if (!window_candidates.empty()) window_tempo[i - 1] = window_candidates[0].bpm;
    });
    if (candidates.empty()) return {};
    const TempoCandidate& best = candidates[0];

    TempoReading reading;
    reading.bpm = round_hundredths(best.bpm);
    double share = 0.0;
    if (const auto alt = pick_alternative(candidates)) {
        const double alternative = round_hundredths(candidates[*alt].bpm);
        share = candidates[*alt].score / best.score;
        reading.alternative = alternative;
        reading.alternativeRelation = tempo_relation(alternative, reading.bpm);
    }

    std::uint32_t agreeing = 0, total = 0;
    for (const std::optional<double>& tempo : window_tempo) {
        if (!tempo) continue;
        ++total;
        if (std::fabs(*tempo / best.bpm - 1.0) < kWindowAgreement) ++agreeing;
    }
    reading.confidence = {confidence_level(agreeing, total, share), agreeing, total};
    // The stretch buffer of the thread that measured the whole track holds a curve already.
    const auto roomiest = std::max_element(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) {
        return a.workspace.input.capacity() < b.workspace.input.capacity();
    });
    reading.firstBeat = first_beat(envelopes, reading.bpm, roomiest->workspace.input);

    std::vector<TempoSection> sections =
        tempo_sections(envelopes, section_windows, reading.bpm, low, high, scratch);
    return {std::move(reading), std::move(sections)};
}

TempoStageResult detect_tempo(std::span<const float> signal, double rate_hz, double low, double high) {
    return detect_tempo(signal, rate_hz, low, high, tempo_parts(signal.size()));
}

TempoStageResult tempo_stage_main(std::span<const float> decimated, double rate_hz, double low, double high) {
    return detect_tempo(decimated, rate_hz, low, high);
}

}  // namespace kestrune
