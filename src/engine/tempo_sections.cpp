// Tempo sections: stretches of steady tempo when a track's tempo changes.
//
//   1. Octave folding, the cheapest level path and the merging of runs.
//   2. `tempo_sections`: 8-second windows -> tempo levels -> cheapest level path -> runs ->
//      sections measured again and merged.
#include <algorithm>
#include <climits>
#include <cmath>

#include "base/numeric.hpp"
#include "engine/tempo.hpp"

namespace kestrune {
namespace {

// Windows are 8 s long and start every 2 s, so neighbouring windows overlap by 6 s and most frames
// fall in four windows; the centre used for boundaries is half a window in.
constexpr double kWindowSeconds = 8.0;
constexpr double kHopSeconds = 2.0;
constexpr double kWindowCentreSeconds = 4.0;
constexpr std::size_t kWindowMinSize = 32'768;
constexpr std::size_t kSectionMinSize = 262'144;
constexpr double kStrongShare = 0.7;  // of the window's largest raw score
constexpr double kSameTempo = 0.025;  // relative tolerance for one tempo
constexpr std::size_t kLevelMinWindows = 4;
// Per-window costs on the level path: a window whose top tempo sits on a level costs 0 there, one
// matched only by a strong candidate costs 0.15, and any other valid window costs 1.
constexpr double kStrongOnlyCost = 0.15;
constexpr double kMismatchCost = 1.0;
// Changing level costs 2.5, so it pays only once staying would cost more: three mismatching
// windows (3.0) justify one change, two (2.0) do not.
constexpr double kChangeCost = 2.5;
constexpr std::size_t kShortRunWindows = 3;
constexpr double kTrimAboveSeconds = 12.0;  // a longer section is measured without its ends
constexpr double kTrimSeconds = 2.0;
constexpr double kSearchShare = 0.02;  // section tempo is searched within +-2 % of its level

// Relative to `b`, so the test is not symmetric; for b = 120, a = 122.9 is the same tempo (ratio
// off by about 0.024) and a = 124 is not (about 0.033).
bool same_tempo(double a, double b) { return std::fabs(a / b - 1.0) <= kSameTempo; }

struct WindowGrid {
    std::size_t n = 0;     // frames
    std::size_t win8 = 0;  // frames per window
    std::size_t hop2 = 1;  // frames between windows
};

// `hop2` is kept at least 1 so loops that step by it always advance; `win8` can still come out 0,
// which `long_enough` rejects.
WindowGrid window_grid(const OnsetEnvelopes& envelopes) {
    const double fps = envelopes.frame_rate;
    WindowGrid g;
    g.n = envelopes.bands.empty() ? 0 : envelopes.bands[0].size();
    g.win8 = saturating_u64(std::floor(kWindowSeconds * fps));
    g.hop2 = std::max<std::uint64_t>(1, saturating_u64(std::floor(kHopSeconds * fps)));
    return g;
}

// About 24 s at least, so that a change can show as two runs of real length.
bool long_enough(const WindowGrid& g) { return g.win8 > 0 && g.n >= g.win8 + 8 * g.hop2; }

}  // namespace

// Windows start at 0, hop2, 2*hop2, ... while they still end inside the track: n = 1000, win8 =
// 80, hop2 = 20 gives 920 / 20 + 1 = 47 windows, the last covering frames 920 to 1000.
std::size_t section_window_count(const OnsetEnvelopes& envelopes) {
    const WindowGrid g = window_grid(envelopes);
    return long_enough(g) ? (g.n - g.win8) / g.hop2 + 1 : 0;
}

// Window `i` starts at frame i * hop2 on the same grid as `section_window_count`, so `i` must be
// below that count for the window to fit inside the envelopes.
SectionWindow measure_section_window(const OnsetEnvelopes& envelopes, std::size_t i, double low, double high,
                                     PeriodicityWorkspace& workspace, PeriodicitySpectrum& spectrum) {
    const WindowGrid g = window_grid(envelopes);
    const std::size_t start = i * g.hop2;
    periodicity_spectrum(envelopes, start, start + g.win8, kWindowMinSize, scored_tempo_limit(high), workspace,
                         spectrum);
    const auto candidates = leading_bpm_candidates(spectrum, low, high, kStrongShare, workspace.scores);
    double max_raw = 0.0;
    for (const auto& c : candidates) max_raw = max_skip_nan(max_raw, c.raw_score);
    SectionWindow w;
    for (const auto& c : candidates) {
        if (c.raw_score >= kStrongShare * max_raw) w.strong.push_back(c.bpm);
    }
    // A window with no candidates, or whose top candidate scores 0, stays invalid and later costs
    // nothing on every level.
    if (!candidates.empty() && candidates[0].raw_score > 0.0) {
        w.valid = true;
        w.top_bpm = candidates[0].bpm;
    }
    return w;
}

// ---- 1. Folding, level path and merging
// --------------------------------------------------------------------

double fold_octave(double x, double reference) {
    // Picks among x/2, x and 2x the value closest to `reference` on a log scale, keeping x on
    // ties; with x = 170 and reference 90, half (85) wins. Only one octave step is taken, so x =
    // 400 against 100 gives 200.
    const double half = x / 2.0, twice = 2.0 * x;
    const double c = std::fabs(std::log2(half / reference)) < std::fabs(std::log2(x / reference)) ? half : x;
    return std::fabs(std::log2(twice / reference)) < std::fabs(std::log2(c / reference)) ? twice : c;
}

// A run of at most three windows, or one on the same level as the run before it, is absorbed into
// that run: A[0-9], B[10-11], A[12-30] becomes A[0-30].
std::vector<SectionRun> merge_section_runs(std::span<const SectionRun> runs) {
    std::vector<SectionRun> merged;
    for (const SectionRun& run : runs) {
        if (merged.empty()) {
            merged.push_back(run);
        } else if (run.last_window - run.first_window + 1 <= kShortRunWindows ||
                   run.level_index == merged.back().level_index) {
            merged.back().last_window = run.last_window;
        } else {
            merged.push_back(run);
        }
    }
    // A short first run has no predecessor to join, so it is handed to the second run instead.
    if (merged.size() >= 2 && merged[0].last_window - merged[0].first_window + 1 <= kShortRunWindows) {
        merged[1].first_window = merged[0].first_window;
        merged.erase(merged.begin());
    }
    return merged;
}

// `costs` is window-major, costs[w * levels + j]; trailing entries beyond a whole number of
// windows are ignored.
std::vector<std::size_t> cheapest_level_path(std::span<const double> costs, std::size_t levels) {
    if (levels == 0 || costs.size() < levels) return {};
    const std::size_t nw = costs.size() / levels;
    std::vector<double> cost(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(levels)),
        next(levels);
    std::vector<std::size_t> predecessor(nw * levels, 0);
    for (std::size_t w = 1; w < nw; ++w) {
        const std::size_t cheapest =
            static_cast<std::size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
        // Coming from the cheapest level costs the change; staying is free while it is cheaper.
        const double limit = cost[cheapest] + kChangeCost;
        for (std::size_t j = 0; j < levels; ++j) {
            // After window 0 with costs [0, 1, 4], the limit is 2.5: levels 0 and 1 stay on their
            // own path, while level 2 is reached from level 0 at 2.5 instead of 4.
            const bool stay = cost[j] <= limit;
            next[j] = costs[w * levels + j] + (stay ? cost[j] : limit);
            predecessor[w * levels + j] = stay ? j : cheapest;
        }
        std::swap(cost, next);
    }
    std::vector<std::size_t> path(nw);
    // `min_element` returns the first minimum, so ties resolve to the lowest level index.
    path[nw - 1] = static_cast<std::size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    for (std::size_t w = nw - 1; w > 0; --w) path[w - 1] = predecessor[w * levels + path[w]];
    return path;
}

// ---- 2. Sections -------------------------------------------------------------------------------

std::vector<TempoSection> tempo_sections(const OnsetEnvelopes& envelopes, double bpm, double low, double high,
                                         unsigned parts) {
    if (!(bpm > 0.0)) return {};
    // Windows, each measured on its own.
    parts = std::max(1u, parts);
    // One scratch per part, so concurrent workers never share a workspace; `run_indexed` passes
    // part numbers below `parts`.
    std::vector<PeriodicityScratch> scratch(parts);
    std::vector<SectionWindow> windows(section_window_count(envelopes));
    run_indexed(parts, windows.size(), [&](unsigned part, std::size_t i) {
        windows[i] =
            measure_section_window(envelopes, i, low, high, scratch[part].workspace, scratch[part].spectrum);
    });
    return tempo_sections(envelopes, windows, bpm, low, high, scratch);
}

std::vector<TempoSection> tempo_sections(const OnsetEnvelopes& envelopes,
                                         std::span<const SectionWindow> windows, double bpm, double low,
                                         double high, unsigned parts) {
    std::vector<PeriodicityScratch> scratch(std::max(1u, parts));
    return tempo_sections(envelopes, windows, bpm, low, high, scratch);
}

std::vector<TempoSection> tempo_sections(const OnsetEnvelopes& envelopes,
                                         std::span<const SectionWindow> measured_windows, double bpm,
                                         double low, double high, std::span<PeriodicityScratch> scratch) {
    const double fps = envelopes.frame_rate;
    const WindowGrid g = window_grid(envelopes);
    const std::size_t n = g.n, win8 = g.win8, hop2 = g.hop2;
    const double duration = static_cast<double>(n) / fps;
    // `measured_windows` must come from the same envelopes' grid, or the window indices would not
    // match the frames they describe.
    if (!(bpm > 0.0) || !long_enough(g) || measured_windows.size() != section_window_count(envelopes) ||
        scratch.empty())
        return {};
    // Clamped because `run_indexed` takes its part count as unsigned.
    const unsigned parts = static_cast<unsigned>(std::min<std::size_t>(scratch.size(), UINT_MAX));

    // Each window's top candidate, folded to the track's tempo.
    struct FoldedWindow {
        bool valid = false;
        double bpm = 0.0;
        // A view into `measured_windows`, which must outlive this call.
        std::span<const double> strong;  // unfolded, in candidate order
    };
    std::vector<FoldedWindow> windows(measured_windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const SectionWindow& m = measured_windows[i];
        // Folding to the track's tempo puts half-time and double-time readings in the same octave,
        // so they cluster with the main tempo.
        windows[i] = {m.valid, m.valid ? fold_octave(m.top_bpm, bpm) : 0.0, m.strong};
    }

    // Tempo levels: clusters of at least four windows within 2.5 % of their neighbour.
    std::vector<double> values;
    for (const auto& w : windows) {
        if (w.valid) values.push_back(w.bpm);
    }
    // Sorting lets neighbours chain into clusters, which can drift more than 2.5 % end to end;
    // each level is the cluster's middle value. For 118, 119, 120, 121, 150, 151 the level is 120,
    // and the pair near 150 is too small to count.
    std::stable_sort(values.begin(), values.end());
    std::vector<double> levels;
    for (std::size_t first = 0, i = 1; first < values.size(); ++i) {
        if (i < values.size() && same_tempo(values[i], values[i - 1])) continue;
        const std::size_t size = i - first;
        if (size >= kLevelMinWindows) levels.push_back(values[first + size / 2]);
        first = i;
    }
    // Fewer than two levels leaves no tempo change to report.
    if (levels.size() < 2) return {};

    // Cost of each window on each level: nothing where the window agrees with the level or has
    // no tempo, a little where only a strong candidate matches, one otherwise.
    const std::size_t nl = levels.size(), nw = windows.size();
    std::vector<double> costs(nw * nl, 0.0);
    for (std::size_t w = 0; w < nw; ++w) {
        const FoldedWindow& win = windows[w];
        if (!win.valid) continue;
        for (std::size_t j = 0; j < nl; ++j) {
            if (same_tempo(win.bpm, levels[j])) continue;
            costs[w * nl + j] = kMismatchCost;
            for (double s : win.strong) {
                // Strong candidates are folded to the level under test, not to the track's tempo.
                if (same_tempo(fold_octave(s, levels[j]), levels[j])) {
                    costs[w * nl + j] = kStrongOnlyCost;
                    break;
                }
            }
        }
    }
    const std::vector<std::size_t> path = cheapest_level_path(costs, nl);

    // Runs of one level, then merged.
    std::vector<SectionRun> runs;
    for (std::size_t w = 0; w < nw; ++w) {
        if (runs.empty() || runs.back().level_index != path[w]) {
            runs.push_back({w, w, path[w]});
        } else {
            runs.back().last_window = w;
        }
    }
    const std::vector<SectionRun> merged = merge_section_runs(runs);
    if (merged.size() < 2) return {};

    // Window w's centre in seconds; a section boundary lies midway between the centres of the last
    // window of one run and the first of the next: windows 10 and 11 with 2 s hops give 24 s and
    // 26 s, so the boundary falls at 25 s.
    auto centre = [&](std::size_t w) { return static_cast<double>(w * hop2) / fps + kWindowCentreSeconds; };
    auto bounds = [&](std::size_t i) {
        const double start =
            i == 0 ? 0.0 : (centre(merged[i - 1].last_window) + centre(merged[i].first_window)) / 2.0;
        const double end = i + 1 == merged.size()
                               ? duration
                               : (centre(merged[i].last_window) + centre(merged[i + 1].first_window)) / 2.0;
        return std::pair{start, end};
    };

    // Measure each section's tempo near its level, away from the blurred edges; the sections are
    // measured independently of each other.
    std::vector<double> measured(merged.size());
    run_indexed(parts, merged.size(), [&](unsigned part, std::size_t i) {
        const auto [start, end] = bounds(i);
        const double level = levels[merged[i].level_index];
        // Sections longer than 12 s lose 2 s at each end, where the windows straddle the
        // neighbouring tempo.
        const double trim = end - start > kTrimAboveSeconds ? kTrimSeconds : 0.0;
        const std::size_t a = std::min<std::uint64_t>(n, saturating_u64(std::floor((start + trim) * fps)));
        const std::size_t b = std::min<std::uint64_t>(n, saturating_u64(std::floor((end - trim) * fps)));
        double v = level;
        // Stretches no longer than half a window keep the level unmeasured; otherwise the search
        // runs within 2 % of it, 117.6 to 122.4 for a level of 120.
        if (b > a + win8 / 2) {
            const double last = level + kSearchShare * level;
            PeriodicityScratch& s = scratch[part];
            periodicity_spectrum(envelopes, a, b, kSectionMinSize, scored_tempo_limit(last), s.workspace,
                                 s.spectrum);
            v = refine_and_snap(s.spectrum, level - kSearchShare * level, last);
        }
        measured[i] = v;
    });

    std::vector<TempoSection> sections;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const auto [start, end] = bounds(i);
        const double v = measured[i];

        // Octave choice within the range, by the prior.
        double c = v;
        // Halving is tried first, then doubling is compared against whichever value won, and each
        // candidate must lie within [low, high].
        if (low <= v / 2.0 && v / 2.0 <= high && tempo_prior(v) < tempo_prior(v / 2.0)) c = v / 2.0;
        if (low <= 2.0 * v && 2.0 * v <= high && tempo_prior(c) < tempo_prior(2.0 * v)) c = 2.0 * v;
        const double section_bpm = round_hundredths(c);

        // Adjacent sections that agree after octave folding are joined, keeping the earlier
        // section's BPM and taking the later end.
        if (!sections.empty() &&
            same_tempo(fold_octave(section_bpm, sections.back().bpm), sections.back().bpm)) {
            sections.back().end = end;
        } else {
            sections.push_back({start, end, section_bpm});
        }
    }
    // A single remaining section means a steady tempo, reported as no sections.
    if (sections.size() < 2) return {};
    return sections;
}

std::vector<TempoSection> tempo_sections(const OnsetEnvelopes& envelopes, double bpm, double low,
                                         double high) {
    return tempo_sections(envelopes, bpm, low, high, 1);
}

}  // namespace kestrune
