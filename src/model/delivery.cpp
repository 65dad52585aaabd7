// Delivery targets and the judgement of a file's readings against them.
#include "model/delivery.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "engine/key_names.hpp"

namespace kestrune {
namespace {

// "48 kHz", "44.1 kHz".
std::string khz_text(double rate_hz) {
    // A whole number of kilohertz is written with no decimals and anything else with one: 48000
    // gives 48, so "48 kHz", while 44100 gives 44.1, so "44.1 kHz".
    const double k = rate_hz / 1000.0;
    return fixed_text(k, std::trunc(k) == k ? 0 : 1) + " kHz";
}

// "2.0 s", "12 s"; a value that is not a number takes the second form.
std::string seconds_text(double s) { return fixed_text(s, s < 10.0 ? 1 : 0) + " s"; }

// Gives only pass or fail. The rules whose reading is missing set undetermined on their own row
// instead of calling this.
DeliveryStatus verdict(bool passes) { return passes ? DeliveryStatus::pass : DeliveryStatus::fail; }

DeliveryCheck sample_rate_check(double min_hz, double rate_hz) {
    // Rates read back from a container can be a hair below the nominal value.
    const bool passes = rate_hz >= min_hz - 0.5;
    // The fields go in DeliveryCheck's declared order: actual, required, key, label, status.
    return {khz_text(rate_hz), khz_text(min_hz) + " or higher", "sampleRate", "Sample rate", verdict(passes)};
}

DeliveryCheck lossless_check(const std::optional<SourceFormat>& format) {
    // Without a format reading the row stays "Unknown" and undetermined.
    DeliveryCheck row{"Unknown", "Lossless", "lossless", "Lossless", DeliveryStatus::undetermined};
    if (!format) return row;
    if (format->isLossless) {
        row.actual = format->codec;
        row.status = DeliveryStatus::pass;
    } else {
        row.actual = format->codec + ", lossy";
        row.status = DeliveryStatus::fail;
    }
    return row;
}

// The depths are sorted in a copy, so a target listing {24, 16} reads "16 or 24-bit". An empty
// list reads "Any", and "Any, float allowed" when float is also accepted.
std::string bit_depth_requirement(const DeliverySpec& spec) {
    std::string text;
    if (spec.bitDepths.empty()) {
        text = "Any";
    } else {
        std::vector<std::uint32_t> depths = spec.bitDepths;
        std::sort(depths.begin(), depths.end());
        for (std::size_t i = 0; i < depths.size(); ++i) {
            if (i > 0) text += " or ";
            text += std::to_string(depths[i]);
        }
        text += "-bit";
    }
    if (spec.floatAllowed) text += ", float allowed";
    return text;
}

// The order of the cases matters. A missing format is unknown. A lossy file is left to the
// lossless rule when that rule is on, and passes otherwise. A lossless file with no depth reading
// stays unknown. Only then are float and integer depths judged.
DeliveryCheck bit_depth_check(const DeliverySpec& spec, const std::optional<SourceFormat>& format) {
    DeliveryCheck row{"Unknown", bit_depth_requirement(spec), "bitDepth", "Bit depth",
                      DeliveryStatus::undetermined};
    if (!format) return row;
    if (!format->isLossless) {
        row.actual = "None (lossy)";
        // With the lossless rule on, that rule already fails the file.
        row.status = spec.requireLossless ? DeliveryStatus::undetermined : DeliveryStatus::pass;
        return row;
    }
    if (!format->bitDepth) return row;
    row.actual = source_format_text(*format);
    if (format->isFloat) {
        row.status = verdict(spec.floatAllowed);
    } else {
        const auto& d = spec.bitDepths;
        // An empty list accepts any integer depth, so here only a float source can fail, and only
        // when float is not allowed.
        row.status = verdict(d.empty() || std::find(d.begin(), d.end(), *format->bitDepth) != d.end());
    }
    return row;
}

// Positive infinity is caught first so it both reads "+∞" and fails.
DeliveryCheck true_peak_check(double max_dbtp, double peak_dbtp) {
    const bool overflowed = peak_dbtp == std::numeric_limits<double>::infinity();
    // format_signed_reading writes every non-finite value as minus infinity; an infinite sample
    // must not read as silence.
    std::string actual = overflowed ? std::string("+\u221E") : format_signed_reading(peak_dbtp);
    actual += " dBTP";
    // Minus infinity, the silent reading, skips the comparison and passes.
    bool passes = true;
    if (overflowed)
        passes = false;
    else if (std::isfinite(peak_dbtp))
        passes = round_tenths(peak_dbtp) <= max_dbtp;
    return {std::move(actual), format_reading(max_dbtp) + " dBTP or lower", "truePeak", "True peak",
            verdict(passes)};
}

// The count is of clipped runs, not samples: 3 runs read "3 places". Only zero passes.
DeliveryCheck clipping_check(const std::optional<SignalReport>& signal) {
    DeliveryCheck row{"Unknown", "None", "clipping", "Clipping", DeliveryStatus::undetermined};
    if (!signal) return row;
    const std::uint32_t n = signal->clippedRuns;
    if (n == 0)
        row.actual = "None";
    else if (n == 1)
        row.actual = "1 place";
    else
        row.actual = std::to_string(n) + " places";
    row.status = verdict(n == 0);
    return row;
}

// The limit is inclusive and unrounded, so 2.0 s against a 2.0 s limit passes and 2.04 s fails. A
// NaN reading fails.
DeliveryCheck silence_check(std::string_view key, std::string_view label, double max_s,
                            std::optional<double> silence_s) {
    DeliveryCheck row{"Unknown", seconds_text(max_s) + " or less", key, label, DeliveryStatus::undetermined};
    if (!silence_s) return row;
    row.actual = seconds_text(*silence_s);
    row.status = verdict(max_s >= *silence_s);
    return row;
}

DeliveryCheck loudness_check(const DeliverySpec& spec, std::optional<double> loudness_lufs) {
    // No loudness reading means the file is silent, and the row shows "Silent" rather than
    // "Unknown".
    DeliveryCheck row{loudness_lufs ? format_reading(loudness_lufs) + " LUFS" : std::string("Silent"),
                      std::nullopt, "loudness", "Loudness", DeliveryStatus::undetermined};
    const auto& lo = spec.minLoudness;
    const auto& hi = spec.maxLoudness;
    // With neither bound set, the row returns with no requirement and stays undetermined, whether
    // or not the file is silent.
    if (lo && hi)
        row.required = format_reading(lo) + " to " + format_reading(hi) + " LUFS";
    else if (lo)
        row.required = format_reading(lo) + " LUFS or louder";
    else if (hi)
        row.required = format_reading(hi) + " LUFS or quieter";
    else
        return row;
    if (!loudness_lufs) {
        row.status = DeliveryStatus::fail;  // a silent file meets no loudness window
        return row;
    }
    // Rounding to tenths first means a window of -14 to -10 LUFS passes a reading of -14.04, which
    // rounds to -14.0.
    const double r = round_tenths(*loudness_lufs);
    const bool passes = (!lo || r >= *lo) && (!hi || r <= *hi);
    row.status = verdict(passes);
    return row;
}

}  // namespace

// The loudness bounds stay absent, so this target's loudness row is always undetermined.
DeliverySpec default_delivery_spec() {
    DeliverySpec spec;
    spec.name = "Streaming master";
    spec.minSampleRate = 44100.0;
    spec.bitDepths = {16, 24};
    spec.floatAllowed = false;
    spec.requireLossless = true;
    spec.maxTruePeak = -1.0;
    spec.allowClipping = false;
    spec.maxLeadingSilence = 2.0;
    spec.maxTrailingSilence = 5.0;
    return spec;
}

// Each row is added only when its limit is set. The loudness row is added in every case.
std::vector<DeliveryCheck> check_delivery(const DeliverySpec& spec, const AnalysisResult& reading) {
    std::vector<DeliveryCheck> rows;
    const auto& signal = reading.signal;
    if (spec.minSampleRate) rows.push_back(sample_rate_check(*spec.minSampleRate, reading.sampleRate));
    if (spec.requireLossless) rows.push_back(lossless_check(reading.format));
    // The bit-depth row appears when some depth is required or float is refused. A default-made
    // spec has an empty list and allows float, so it gives no row.
    if (!spec.bitDepths.empty() || !spec.floatAllowed) rows.push_back(bit_depth_check(spec, reading.format));
    if (spec.maxTruePeak) rows.push_back(true_peak_check(*spec.maxTruePeak, reading.truePeak));
    if (!spec.allowClipping) rows.push_back(clipping_check(signal));
    if (spec.maxLeadingSilence) {
        rows.push_back(silence_check("leadingSilence", "Silence at start", *spec.maxLeadingSilence,
                                     signal ? std::optional(signal->leadingSilence) : std::nullopt));
    }
    if (spec.maxTrailingSilence) {
        rows.push_back(silence_check("trailingSilence", "Silence at end", *spec.maxTrailingSilence,
                                     signal ? std::optional(signal->trailingSilence) : std::nullopt));
    }
    rows.push_back(loudness_check(spec, reading.loudness));
    return rows;
}

// The result points into `checks`, so `checks` must not be resized or freed while the result is in
// use.
std::vector<const DeliveryCheck*> collect_failing_checks(std::span<const DeliveryCheck> checks) {
    std::vector<const DeliveryCheck*> failing;
    for (const auto& c : checks)
        if (c.status == DeliveryStatus::fail) failing.push_back(&c);
    return failing;
}

std::string delivery_issue_summary(std::span<const DeliveryCheck> checks) {
    const auto failing = collect_failing_checks(checks);
    if (failing.empty()) return "Passes";
    std::string labels;
    for (const DeliveryCheck* c : failing) {
        if (!labels.empty()) labels += ", ";
        labels += c->label;
    }
    // For example, two failing rows labelled True peak and Clipping give "2 issues: True peak,
    // Clipping".
    return std::to_string(failing.size()) + (failing.size() == 1 ? " issue: " : " issues: ") + labels;
}

}  // namespace kestrune
