#pragma once
// Key spellings, Camelot codes and the texts every place that shows a reading shares.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/records.hpp"

namespace kestrune {

// "A♭", "G♯m", "Am": the major spelling for a major key, the minor spelling and "m" for a minor one.
// A tonic outside 0...11 is taken modulo 12 (the analysis never produces one).
std::string key_name(std::int32_t tonic, bool minor);
inline std::string key_name(const MusicalKey& key) { return key_name(key.tonic, key.mode == KeyMode::minor); }

// "D♭ major", "C♯ minor": the key's name in the spelling of its mode, one space, the mode.
std::string long_key_text(const MusicalKey& key);

struct CamelotCode {
    std::int32_t number = 1;  // 1 ... 12
    bool major = false;
    bool operator==(const CamelotCode&) const = default;
};

// A key and its relative share the number: C major is 8B, A minor 8A.
CamelotCode camelot_code(std::int32_t tonic, KeyMode mode);
inline CamelotCode camelot_code(const MusicalKey& key) { return camelot_code(key.tonic, key.mode); }

// "8A", "12B".
std::string fmt_camelot_code(CamelotCode code);

// One decimal (exact value, ties to even), U+2212 for the minus, no sign on a value that rounds to
// zero; absent or non-finite gives "−∞".
std::string format_reading(std::optional<double> value);

// Like format_reading, with a leading "+" for a positive value that does not show as 0.0.
std::string format_signed_reading(double value);

// "24-bit", "32-bit float", "Lossy", or the codec text of a lossless source without a bit depth.
std::string source_format_text(const SourceFormat& format);

}  // namespace kestrune
