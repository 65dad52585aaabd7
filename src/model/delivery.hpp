#pragma once
// Delivery targets: the limits a finished master must meet, and the judgement of one file's
// readings against them, rule by rule, plus the one-line summary of the failing rules.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.hpp"

namespace kestrune {

// A named delivery target. An absent limit turns its rule off; a default-made target has every
// rule off, so only the loudness row (undetermined) is judged against it.
struct DeliverySpec {
    std::string name;
    std::optional<double> minSampleRate;       // Hz
    std::vector<std::uint32_t> bitDepths;      // accepted integer depths; empty means any
    bool floatAllowed = true;                  // floating-point sources pass the bit-depth rule
    bool requireLossless = false;              // lossy sources fail
    std::optional<double> maxTruePeak;         // dBTP
    bool allowClipping = true;                 // when false, any clipped run fails
    std::optional<double> maxLeadingSilence;   // s
    std::optional<double> maxTrailingSilence;  // s
    std::optional<double> minLoudness;         // LUFS, integrated
    std::optional<double> maxLoudness;         // LUFS, integrated
    bool operator==(const DeliverySpec&) const = default;
};

// The built-in target, "Streaming master": 44.1 kHz or higher, 16 or 24-bit lossless, true peak
// -1.0 dBTP or lower, no clipping, at most 2 s of silence at the start and 5 s at the end, no
// loudness window.
DeliverySpec default_delivery_spec();

enum class DeliveryStatus : std::uint8_t {
    pass = 0,
    fail = 1,
    undetermined = 2,  // the reading the rule needs is missing, or nothing is required
};

// One judged rule.
struct DeliveryCheck {
    std::string actual;                   // the file's value as text
    std::optional<std::string> required;  // absent only for loudness without limits
    std::string_view key;                 // "sampleRate", "lossless", ..., "loudness"
    std::string_view label;               // "Sample rate", "Lossless", ..., "Loudness"
    DeliveryStatus status = DeliveryStatus::undetermined;
    bool operator==(const DeliveryCheck&) const = default;
};

// One row per rule the target sets, in the fixed order sample rate, lossless, bit depth, true peak,
// clipping, silence at start, silence at end, loudness; the loudness row is always there. True peak
// and loudness are judged after rounding to tenths (halves away from zero), the sample rate with a
// 0.5 Hz margin below the minimum, the silences unrounded; a comparison with NaN fails. A true peak
// of +infinity fails the ceiling and reads "+∞ dBTP".
std::vector<DeliveryCheck> check_delivery(const DeliverySpec& spec, const AnalysisResult& reading);

// The failing rows, in check order, borrowed from `checks` (which must outlive the result).
// Undetermined rows are not issues.
std::vector<const DeliveryCheck*> collect_failing_checks(std::span<const DeliveryCheck> checks);

// "Passes" when no row fails; otherwise "1 issue: True peak" or "2 issues: True peak, Silence at
// start" with the failing labels in check order. Undetermined rows are not issues.
std::string delivery_issue_summary(std::span<const DeliveryCheck> checks);

}  // namespace kestrune
