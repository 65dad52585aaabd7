#pragma once
// The program's JSON layer: number and text forms written exactly, a strict parser that keeps
// repeated keys and integer forms, the float texts for values that may be infinite, and Base64.
// The readings cache, settings, the saved list and the update files all read and write through it.
//
// Writing appends to one growing buffer and cannot fail.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrune {

// ---- 1. Number and text forms ----

// A finite double in the shortest digits that read back to it: plain with at least one digit after
// the point when 1e-5 <= |v| < 1e16 or v is zero ("120.0", "0.00001", "-0.0"), otherwise a
// significand and exponent ("1e-7", "1.5e16"). A value that is not finite is written as null.
void append_json_f64(std::string& out, double v);

// The same for a 32-bit float, plain between 1e-6 and 1e13; null when not finite.
void append_json_f32(std::string& out, float v);

// A double as a cache key part: shortest digits, at least one after the point ("60.0", "92.5"),
// exponent form below 1e-4 (zero excepted) and from 1e16 on ("1.5e-5", "1e16"). Non-finite
// values are written "NaN", "inf" and "-inf".
void append_key_float(std::string& out, double v);

// A JSON string: \" \\ \b \t \n \f \r, \u00xx (lower-case hex) for other control characters, all
// else as UTF-8 bytes. Bytes that are not valid UTF-8 are written as U+FFFD so the text stays
// readable.
void append_json_string(std::string& out, std::string_view text);

// Whether the bytes are UTF-8 as a JSON reader takes it: no overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut short.
bool valid_utf8(std::string_view s);

// ---- 2. Parsed JSON ----

struct JsonMember;

// One JSON value. Objects keep their members in text order, repeats included, so that the readers
// can reject a repeated key; numbers keep whether they were written as integers.
struct JsonValue {
    enum class Kind : std::uint8_t {
        null,
        boolean,
        negative_integer,
        unsigned_integer,
        number,
        string,
        array,
        object
    };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t negative_integer = 0;   // an integer written with "-"
    std::uint64_t unsigned_integer = 0;  // an integer written without "-"
    double number = 0.0;                 // written with a fraction or an exponent, or beyond 64 bits
    std::string text;
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// The value as compact JSON text: members in their order, integers as integers, numbers as
// append_json_f64 writes them, so that parsing it again gives the same value.
std::string json_text(const JsonValue& value);

// Parses one JSON text; white space (space, tab, LF, CR) may surround the value, nothing else.
// Nesting deeper than 64 levels is rejected. The error is the parser's own wording.
Result<JsonValue, std::string> parse_json(std::string_view text);

// Whether any key stands twice among the object's own members.
bool has_repeated_key(const JsonValue& object);

// ---- 3. Float text ----

// A finite value as a number, NaN as "nan", +inf as "inf", -inf as "-inf" (JSON strings).
void serialize_float_text(std::string& out, double v);

// Any JSON number; exactly "inf", "-inf" or "nan" as strings. Another string is rejected with
// "not a number: {}" and any other value with untagged_value_error().
Result<double, std::string> deserialize_float_or_text(const JsonValue& v);

std::string untagged_value_error();

// ---- 4. Base64 ----

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Lenient: CR, LF and space are skipped, the first "=" ends the text, missing padding and a length
// that is not a multiple of 4 are accepted, leftover bits are dropped. Any other character outside
// the alphabet (tab included) gives nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace kestrune
