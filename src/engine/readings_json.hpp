#pragma once
// The JSON form of a file's readings, as the readings cache stores them.
//
// Reading is strict: a repeated key, a count written "2.0", null where a member has no absent state,
// or a text outside an enumeration's table rejects the whole record; nothing is repaired or clamped.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "engine/records.hpp"
#include "base/result.hpp"

namespace kestrune {

// ---- Reading records ----

// Appends the AnalysisResult object compactly, every member in declaration order; absent values
// and non-finite plain floats are written as null.
void serialize_analysis_result(std::string& out, const AnalysisResult& result);

// True when every value that the JSON form can only hold as a plain number is finite, so that the
// written text reads back. A tuning of NaN, say, would be written as null, which no reader accepts.
bool json_round_trips(const AnalysisResult& result);

// Null gives nothing; an object gives the reading. A tonic outside 0 to 11 is rejected, so that a
// damaged reading never reaches the key-name tables.
Result<std::optional<AnalysisResult>, std::string> deserialize_analysis_result(const JsonValue& v);

// "unreadable", "notAudio", ..., "missing"; "cancelled" has no stored text and is rejected.
Result<FailureKind, std::string> failure_kind_from_text(std::string_view text);

// ---- Waveform text ----

// Each value clamped to 0...1 (NaN as 0), scaled to 0...65535, stored little-endian, in Base64.
std::string encode_waveform(std::span<const float> series);

// The series back, each value q / 65535; an undecodable text gives an empty series.
std::vector<float> decode_waveform(std::string_view text);

}  // namespace kestrune
