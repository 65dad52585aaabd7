// Key spellings, Camelot codes and the shared texts of a reading.
#include "engine/key_names.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "base/numeric.hpp"

namespace kestrune {
namespace {

constexpr std::array<std::string_view, 12> kMajorSpelling = {
    "C", "D\u266D", "D", "E\u266D", "E", "F", "F\u266F", "G", "A\u266D", "A", "B\u266D", "B"};
// Differs from the major spelling only at 1 (C sharp) and 8 (G sharp).
constexpr std::array<std::string_view, 12> kMinorSpelling = {
    "C", "C\u266F", "D", "E\u266D", "E", "F", "F\u266F", "G", "G\u266F", "A", "B\u266D", "B"};

constexpr std::string_view kMinus = "\u2212";
constexpr std::string_view kMinusInfinity = "\u2212\u221E";

int pitch_class(std::int32_t tonic) { return static_cast<int>(((tonic % 12) + 12) % 12); }

}  // namespace

std::string key_name(std::int32_t tonic, bool minor) {
    const int pc = pitch_class(tonic);
    if (!minor) return std::string(kMajorSpelling[pc]);
    std::string name(kMinorSpelling[pc]);
    name += 'm';
    return name;
}

std::string long_key_text(const MusicalKey& key) {
    const bool minor = key.mode == KeyMode::minor;
    std::string text = key_name(key.tonic, minor);
    if (minor) {
        text.pop_back();  // the "m" of the short name
        text += " minor";
    } else {
        text += " major";
    }
    return text;
}

CamelotCode camelot_code(std::int32_t tonic, KeyMode mode) {
    const bool major = mode == KeyMode::major;
    // A minor key takes the number of its relative major, three semitones up.
    const int t = major ? pitch_class(tonic) : (pitch_class(tonic) + 3) % 12;
    return CamelotCode{((7 * t + 7) % 12) + 1, major};
}

std::string fmt_camelot_code(CamelotCode code) {
    std::string text = std::to_string(code.number);
    text += code.major ? 'B' : 'A';
    return text;
}

std::string format_reading(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return std::string(kMinusInfinity);
    // The exact binary value rounded, ties to even; a value that rounds to zero reads "0.0", not
    // "−0.0".
    const std::string plain = fixed_text(*value, 1);
    std::string text;
    for (const char* p = plain.data(); p != plain.data() + plain.size(); ++p) {
        if (*p == '-')
            text += kMinus;
        else
            text += *p;
    }
    return text;
}

std::string format_signed_reading(double value) {
    if (std::isfinite(value) && value > 0.0 && std::round(value * 10.0) != 0.0) {
        std::string text = "+";
        text += format_reading(value);
        return text;
    }
    return format_reading(value);
}

std::string source_format_text(const SourceFormat& format) {
    if (format.bitDepth) {
        std::string text = std::to_string(*format.bitDepth) + "-bit";
        if (format.isFloat) text += " float";
        return text;
    }
    if (!format.isLossless) return "Lossy";
    return format.codec;
}

}  // namespace kestrune
