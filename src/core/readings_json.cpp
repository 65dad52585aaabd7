/*
 * Turns an AnalysisResult into JSON text and back. Writing appends to a caller's string: keys in a
 * fixed order, floats in their shortest round-trip digits, non-finite values as null or, for the
 * peak fields, as quoted texts, and strings forced to valid UTF-8. Reading first builds a
 * JsonValue tree through nlohmann-json's SAX interface, keeping repeated keys and the integer
 * kinds. It then walks that tree with one reader per record, checking kinds, ranges, and repeated
 * and missing keys, and leaves the first failure's message in a shared Reader. Base64 helpers pack
 * waveform series as 16-bit levels.
 */
#include "core/readings_json.hpp"

// Sections:
//   1. Number and text forms
//   2. Parsing into JsonValue (nlohmann-json's SAX interface, so repeats and integers survive)
//   3. Float text
//   4. Reading records: value kinds, the object walker, one reader per record
//   5. Writing records
//   6. Base64 and waveform text

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/natural_order.hpp"

namespace kestrune {

// ---- 1. Number and text forms ----
namespace {

// The shortest round-trip digits of a value and the decimal exponent of its first digit:
// v = 0.d1d2d3... x 10^(exponent + 1).
struct ShortestDigits {
    // A double's shortest round-trip form has at most 17 significant digits and a float's at most
    // 9, so 24 leaves room.
    char digits[24] = {};
    int count = 0;
    int exponent = 0;
    bool negative = false;
};

// Parses to_chars' shortest scientific form. For example, 1234.5 gives "1.2345e+03", so the digits
// are "12345", the count 5 and the exponent 3, read as 0.12345 x 10^4. The dot is dropped and the
// sign kept apart. A '+' is skipped before from_chars reads the exponent, while a '-' is taken by
// from_chars itself.
template <class F>
ShortestDigits shortest_digits(F v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    ShortestDigits d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    if (p < res.ptr) {
        ++p;  // 'e'
        if (*p == '+') ++p;
        std::from_chars(p, res.ptr, d.exponent);
    }
    return d;
}

// Writes the digits without an exponent. Exponent -3 with digits "15" gives "0.0015". Exponent 3
// with "12" pads to "1200.0", and with "12345" places the dot after four digits, giving "1234.5".
// A whole number ends in ".0".
void append_plain(std::string& out, const ShortestDigits& d) {
    if (d.negative) out += '-';
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out.append(d.digits, static_cast<std::size_t>(d.count));
        return;
    }
    const int whole = d.exponent + 1;
    if (d.count <= whole) {
        out.append(d.digits, static_cast<std::size_t>(d.count));
        out.append(static_cast<std::size_t>(whole - d.count), '0');
        out += ".0";
    } else {
        out.append(d.digits, static_cast<std::size_t>(whole));
        out += '.';
        out.append(d.digits + whole, static_cast<std::size_t>(d.count - whole));
    }
}

// Writes one digit before the dot and the exponent with no '+' and no leading zeros. Digits "15"
// with exponent -7 give "1.5e-7"; a lone "1" with exponent 20 gives "1e20".
void append_exponent(std::string& out, const ShortestDigits& d) {
    if (d.negative) out += '-';
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'e';
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, d.exponent);
    out.append(buf, res.ptr);
}

}  // namespace

// JSON has no form for non-finite values, so they are written as null. A reader that needs a
// number then rejects the field, which json_round_trips tells in advance.
void append_json_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    const ShortestDigits d = shortest_digits(v);
    // Plain notation from 1e-5 up to below 1e16 (judged on the shortest digits' exponent).
    if (v == 0.0 || (d.exponent >= -5 && d.exponent <= 15)) {
        // For example, 1.5e-5 is written "0.000015" and 123.0 "123.0", while 1.5e-6 goes to
        // append_exponent and becomes "1.5e-6".
        append_plain(out, d);
    } else {
        append_exponent(out, d);
    }
}

// Uses the float's own shortest digits, not those of its widened double, so 0.1f is written "0.1"
// rather than seventeen digits.
void append_json_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    const ShortestDigits d = shortest_digits(v);
    // Plain notation from 1e-6 up to below 1e13.
    if (v == 0.0f || (d.exponent >= -6 && d.exponent <= 12)) {
        append_plain(out, d);
    } else {
        append_exponent(out, d);
    }
}

// Unlike the JSON forms, this writes "NaN", "inf" and "-inf" bare and chooses the exponent form by
// the value's magnitude. So 5e-5 gives "5e-5", while 0.0001, not below 1e-4, stays "0.0001".
void append_key_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    const ShortestDigits d = shortest_digits(v);
    const double mag = std::fabs(v);
    if (v != 0.0 && (mag < 1e-4 || mag >= 1e16)) {
        append_exponent(out, d);
    } else {
        append_plain(out, d);
    }
}

namespace {

// Checks strict UTF-8. The lead byte fixes the length, and each following byte must be 10xxxxxx.
// The decoded code point must not be overlong, above U+10FFFF or a surrogate. C0 80 fails as an
// overlong NUL and ED A0 80 as U+D800; a stray continuation byte or a sequence cut off by the end
// fails too.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(len) > s.size()) return false;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point each length may carry; anything smaller fits in fewer bytes and
        // is refused as overlong.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 8: out += "\\b"; break;
            case 9: out += "\\t"; break;
            case 10: out += "\\n"; break;
            case 12: out += "\\f"; break;
            case 13: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    // A reader rejects invalid UTF-8, so such bytes would make the whole record unreadable.
    if (valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, utf8_lossy(text));
    }
}

// ---- 2. Parsing ----
namespace {

using Json = nlohmann::json;

// Opening a container while 64 are already open fails the parse, which bounds the stack of open
// containers.
constexpr std::size_t kMaxDepth = 64;

// Builds a JsonValue tree from the parser's events. Each scalar is placed where put points. Each
// container is placed the same way and pushed on the stack until its end event pops it. Any
// handler returning false stops the parse, with the reason in `error`.
class TreeBuilder final : public nlohmann::json_sax<Json> {
   public:
    // Filled by the first value; it is the parse's result once parsing succeeds.
    JsonValue root;
    std::string error;

    bool null() override { return put(JsonValue::Kind::null) != nullptr; }
    bool boolean(bool val) override {
        JsonValue* v = put(JsonValue::Kind::boolean);
        v->boolean = val;
        return true;
    }
    // Non-negative values reported as signed are stored as unsigned_integer. Every integer at or
    // above zero thus has one kind and every negative one another, as the readers expect.
    bool number_integer(number_integer_t val) override {
        JsonValue* v = put(val < 0 ? JsonValue::Kind::negative_integer : JsonValue::Kind::unsigned_integer);
        if (val < 0) {
            v->negative_integer = val;
        } else {
            v->unsigned_integer = static_cast<std::uint64_t>(val);
        }
        return true;
    }
    bool number_unsigned(number_unsigned_t val) override {
        put(JsonValue::Kind::unsigned_integer)->unsigned_integer = val;
        return true;
    }
    // A number written with a fraction or exponent stays a float even when it is whole. So "2.0"
    // is a number, and read_u32 rejects it as a float.
    bool number_float(number_float_t val, const string_t&) override {
        put(JsonValue::Kind::number)->number = val;
        return true;
    }
    bool string(string_t& val) override {
        put(JsonValue::Kind::string)->text = std::move(val);
        return true;
    }
    // Only binary input formats produce this event, and it is refused rather than stored.
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(JsonValue::Kind::object); }
    // Held until the member's value arrives, when put moves it into the new member.
    bool key(string_t& val) override {
        pending_key_ = std::move(val);
        return true;
    }
    // The parser pairs each end with its start, so the popped pointer is the container being
    // closed.
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(JsonValue::Kind::array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    // Keeps the library's message, which gives where the text went wrong, and stops the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

   private:
    // Pointers to the open containers, outermost first; the first is &root when the text's top
    // value is a container.
    std::vector<JsonValue*> stack_;
    std::string pending_key_;

    // The new value's place: the root, the next element of the open array, or the member named by
    // the last key of the open object. Only the innermost open container grows, so the pointers
    // to its open ancestors stay valid.
    JsonValue* put(JsonValue::Kind kind) {
        JsonValue* v = &root;
        if (!stack_.empty()) {
            JsonValue* top = stack_.back();
            if (top->kind == JsonValue::Kind::array) {
                v = &top->items.emplace_back();
            } else {
                // A repeated key becomes a second member rather than replacing the first, so
                // readers can see it and reject it.
                v = &top->members.emplace_back(JsonMember{std::move(pending_key_), {}}).value;
            }
        }
        v->kind = kind;
        return v;
    }

    // Places the container like any value, then makes it the target for the values that follow.
    bool open(JsonValue::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error = "nested too deeply";
            return false;
        }
        stack_.push_back(put(kind));
        return true;
    }
};

}  // namespace

// Sorts views of the keys and looks for two equal neighbours. For example, {"a":1,"b":2,"a":3}
// sorts to a, a, b and is found. An empty object has no repeats.
bool has_repeated_key(const JsonValue& object) {
    std::vector<std::string_view> keys;
    keys.reserve(object.members.size());
    for (const JsonMember& m : object.members) keys.emplace_back(m.key);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// strict makes anything after the first value an error, and with ignore_comments off a comment is
// an error too. An exception from the parser is returned as its message; a failure with no message
// reads "malformed JSON".
Result<JsonValue, std::string> parse_json(std::string_view text) {
    // The parser would skip a byte-order mark; a JSON text here never starts with one.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        return Err{std::string("expected value at line 1 column 1")};
    }
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        return Err{std::string(ex.what())};
    }
    if (!ok) return Err{builder.error.empty() ? std::string("malformed JSON") : builder.error};
    return std::move(builder.root);
}

// ---- 3. Float text ----

void serialize_float_text(std::string& out, double v) {
    // Non-finite values become the quoted texts "nan", "inf" and "-inf", which
    // deserialize_float_or_text reads back; finite values are plain JSON numbers. Where
    // append_json_f64 alone would leave null, this keeps the value.
    if (std::isnan(v)) {
        out += "\"nan\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"inf\"" : "\"-inf\"";
    } else {
        append_json_f64(out, v);
    }
}

// The error for a value that is neither a number nor a string.
std::string untagged_value_error() { return "data did not match any variant of untagged enum Value"; }

// Accepts any JSON number kind, or one of the exact texts "inf", "-inf" and "nan". A string such
// as "Inf" or "1.5" fails with "not a number: " and the text.
Result<double, std::string> deserialize_float_or_text(const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::number: return v.number;
        case JsonValue::Kind::unsigned_integer: return static_cast<double>(v.unsigned_integer);
        case JsonValue::Kind::negative_integer: return static_cast<double>(v.negative_integer);
        case JsonValue::Kind::string:
            if (v.text == "inf") return std::numeric_limits<double>::infinity();
            if (v.text == "-inf") return -std::numeric_limits<double>::infinity();
            if (v.text == "nan") return std::numeric_limits<double>::quiet_NaN();
            return Err{"not a number: " + v.text};
        default: return Err{untagged_value_error()};
    }
}

// ---- 4. Reading records ----
namespace {

using Kind = JsonValue::Kind;

// Carries the failure's message. Every reader returns false as soon as fail is called, so the
// message is that of the innermost value that failed.
struct Reader {
    std::string error;
    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }
    bool invalid_type(const JsonValue& v, std::string_view expected) {
        // Indexed by the kind's value, so the eight names follow the order of JsonValue::Kind's
        // enumerators, with the two integer kinds sharing a name. A string where a u32 is due
        // gives "invalid type: a string, expected u32".
        static constexpr std::string_view kNames[] = {"null",    "a boolean", "an integer", "an integer",
                                                      "a float", "a string",  "a sequence", "a map"};
        std::string m = "invalid type: ";
        m += kNames[static_cast<int>(v.kind)];
        m += ", expected ";
        m += expected;
        return fail(std::move(m));
    }
};

// Integers are converted to double, so one above 2^53 is rounded to the nearest double. Null,
// strings and containers are type errors.
bool read_f64(Reader& r, const JsonValue& v, double& out) {
    switch (v.kind) {
        case Kind::number: out = v.number; return true;
        case Kind::unsigned_integer: out = static_cast<double>(v.unsigned_integer); return true;
        case Kind::negative_integer: out = static_cast<double>(v.negative_integer); return true;
        default: return r.invalid_type(v, "f64");
    }
}

// null clears the value. An absent key never reaches this reader, so the field keeps the value the
// record already held.
bool read_opt_f64(Reader& r, const JsonValue& v, std::optional<double>& out) {
    if (v.kind == Kind::null) {
        out.reset();
        return true;
    }
    double d = 0.0;
    if (!read_f64(r, v, d)) return false;
    out = d;
    return true;
}

// Narrows to float; the integer kinds are accepted as for f64.
bool read_f32(Reader& r, const JsonValue& v, float& out) {
    switch (v.kind) {
        case Kind::number: out = static_cast<float>(v.number); return true;
        case Kind::unsigned_integer: out = static_cast<float>(v.unsigned_integer); return true;
        case Kind::negative_integer: out = static_cast<float>(v.negative_integer); return true;
        default: return r.invalid_type(v, "f32");
    }
}

// Only unsigned integers up to 4294967295 pass. 4294967296 fails with "invalid value: integer
// `4294967296`, expected u32", and -1 with the same text around -1. 3.0 is a type error, as a
// float.
bool read_u32(Reader& r, const JsonValue& v, std::uint32_t& out) {
    if (v.kind == Kind::unsigned_integer) {
        if (v.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) {
            return r.fail("invalid value: integer `" + std::to_string(v.unsigned_integer) +
                          "`, expected u32");
        }
        out = static_cast<std::uint32_t>(v.unsigned_integer);
        return true;
    }
    if (v.kind == Kind::negative_integer) {
        return r.fail("invalid value: integer `" + std::to_string(v.negative_integer) + "`, expected u32");
    }
    return r.invalid_type(v, "u32");
}

bool read_opt_u32(Reader& r, const JsonValue& v, std::optional<std::uint32_t>& out) {
    if (v.kind == Kind::null) {
        out.reset();
        return true;
    }
    std::uint32_t n = 0;
    if (!read_u32(r, v, n)) return false;
    out = n;
    return true;
}

// Accepts -2147483648 to 2147483647 from either integer kind. An integer outside that range gives
// the range message, which names no number; any other kind gives a type error.
bool read_i32(Reader& r, const JsonValue& v, std::int32_t& out) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (v.kind == Kind::unsigned_integer && v.unsigned_integer <= kMax) {
        out = static_cast<std::int32_t>(v.unsigned_integer);
        return true;
    }
    if (v.kind == Kind::negative_integer && v.negative_integer >= std::numeric_limits<std::int32_t>::min()) {
        out = static_cast<std::int32_t>(v.negative_integer);
        return true;
    }
    if (v.kind == Kind::unsigned_integer || v.kind == Kind::negative_integer) {
        return r.fail("invalid value: integer out of range, expected i32");
    }
    return r.invalid_type(v, "i32");
}

bool read_bool(Reader& r, const JsonValue& v, bool& out) {
    if (v.kind != Kind::boolean) return r.invalid_type(v, "a boolean");
    out = v.boolean;
    return true;
}

bool read_string(Reader& r, const JsonValue& v, std::string& out) {
    if (v.kind != Kind::string) return r.invalid_type(v, "a string");
    out = v.text;
    return true;
}

// Clears `out`, then reads each element into a value-initialized T. The first failing element
// stops the read and leaves the earlier elements in `out`.
template <class T, class F>
bool read_list(Reader& r, const JsonValue& v, std::vector<T>& out, F&& read_element) {
    if (v.kind != Kind::array) return r.invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.items.size());
    for (const JsonValue& item : v.items) {
        T element{};
        if (!read_element(r, item, element)) return false;
        out.push_back(std::move(element));
    }
    return true;
}

bool read_f32_list(Reader& r, const JsonValue& v, std::vector<float>& out) {
    return read_list(r, v, out, read_f32);
}

// Matches the variant name exactly, case included, and gives its index in `names`. Callers cast
// that index to the enum, so each table must list the names in enumerator order. "Major" fails as
// unknown variant `Major`.
template <std::size_t N>
bool read_enum(Reader& r, const JsonValue& v, const std::array<std::string_view, N>& names,
               std::size_t& index) {
    if (v.kind != Kind::string) return r.invalid_type(v, "a variant name");
    for (std::size_t i = 0; i < N; ++i) {
        if (v.text == names[i]) {
            index = i;
            return true;
        }
    }
    return r.fail("unknown variant `" + v.text + "`");
}

// Walks an object's members in text order: unknown keys are skipped with their values, a known key
// met twice rejects the record, and after the last member every key in `required` (bit i for
// keys[i]) must have been met.
template <std::size_t N, class F>
bool read_object(Reader& r, const JsonValue& v, const std::array<std::string_view, N>& keys,
                 std::uint32_t required, F&& read_member) {
    // `seen` and `required` hold one bit per key.
    static_assert(N <= 32, "one bit per key");
    if (v.kind != Kind::object) return r.invalid_type(v, "a map");
    std::uint32_t seen = 0;
    for (const JsonMember& m : v.members) {
        std::size_t i = 0;
        while (i < N && keys[i] != m.key) ++i;
        // An unknown key may repeat freely; only known keys are counted.
        if (i == N) continue;
        const std::uint32_t bit = 1u << i;
        // {"tonic":1,"tonic":2} fails here with duplicate field `tonic`, after the first value was
        // already read.
        if (seen & bit) return r.fail("duplicate field `" + m.key + "`");
        seen |= bit;
        // Members are read in text order, so a bad value is reported before any missing field.
        if (!read_member(i, m.value)) return false;
    }
    // For example, source format's mask 0b1101 requires codec, isFloat and isLossless, while
    // bitDepth may be left out.
    for (std::size_t i = 0; i < N; ++i) {
        if ((required & (1u << i)) && !(seen & (1u << i))) {
            return r.fail("missing field `" + std::string(keys[i]) + "`");
        }
    }
    return true;
}

// Indexed by enumerator value. Readers cast the matched index to the enum and writers index these
// tables with the enum's value, so each order must match its enum.
constexpr std::array<std::string_view, 2> kKeyModes = {"major", "minor"};
constexpr std::array<std::string_view, 3> kConfidenceLevels = {"unsure", "medium", "high"};
constexpr std::array<std::string_view, 5> kTempoRelations = {"halfTime", "doubleTime", "threeOverTwo",
                                                             "twoOverThree", "other"};
constexpr std::array<std::string_view, 8> kFailureKinds = {
    "unreadable", "notAudio", "unsupported", "damaged", "protected", "noAudioTrack", "empty", "missing"};

// Both keys are required. The tonic's range is checked only after the whole object is read, so
// {"mode":"major","tonic":12} fails with "tonic out of range: 12".
bool read_musical_key(Reader& r, const JsonValue& v, MusicalKey& out) {
    static constexpr std::array<std::string_view, 2> keys = {"tonic", "mode"};
    if (!read_object(r, v, keys, 0b11, [&](std::size_t i, const JsonValue& m) {
            if (i == 0) return read_i32(r, m, out.tonic);
            std::size_t mode = 0;
            if (!read_enum(r, m, kKeyModes, mode)) return false;
            out.mode = static_cast<KeyMode>(mode);
            return true;
        })) {
        return false;
    }
    // Key names and Camelot codes exist only for pitch classes 0 to 11.
    if (out.tonic < 0 || out.tonic > 11) return r.fail("tonic out of range: " + std::to_string(out.tonic));
    return true;
}

// Reading into a separate key leaves `out` untouched when the read fails.
bool read_opt_musical_key(Reader& r, const JsonValue& v, std::optional<MusicalKey>& out) {
    if (v.kind == Kind::null) {
        out.reset();
        return true;
    }
    MusicalKey k;
    if (!read_musical_key(r, v, k)) return false;
    out = k;
    return true;
}

// All three keys are required. `agreeing` and `total` are each taken as any u32, and nothing
// relates the two.
bool read_confidence(Reader& r, const JsonValue& v, Confidence& out) {
    static constexpr std::array<std::string_view, 3> keys = {"level", "agreeing", "total"};
    return read_object(r, v, keys, 0b111, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: {
                std::size_t level = 0;
                if (!read_enum(r, m, kConfidenceLevels, level)) return false;
                out.level = static_cast<ConfidenceLevel>(level);
                return true;
            }
            case 1: return read_u32(r, m, out.agreeing);
            default: return read_u32(r, m, out.total);
        }
    });
}

// All three keys are required. The times are taken as written, with no order checked between start
// and end.
bool read_key_section(Reader& r, const JsonValue& v, KeySection& out) {
    static constexpr std::array<std::string_view, 3> keys = {"start", "end", "key"};
    return read_object(r, v, keys, 0b111, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_f64(r, m, out.start);
            case 1: return read_f64(r, m, out.end);
            default: return read_musical_key(r, m, out.key);
        }
    });
}

// Same shape as a key section, with the tempo in bpm as the third field.
bool read_tempo_section(Reader& r, const JsonValue& v, TempoSection& out) {
    static constexpr std::array<std::string_view, 3> keys = {"start", "end", "bpm"};
    return read_object(r, v, keys, 0b111, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_f64(r, m, out.start);
            case 1: return read_f64(r, m, out.end);
            default: return read_f64(r, m, out.bpm);
        }
    });
}

// null clears `out`. Otherwise the record is read into a fresh T and moved in only on success, so
// a failed read leaves `out` as it was.
template <class T, class F>
bool read_optional_record(Reader& r, const JsonValue& v, std::optional<T>& out, F&& read_record) {
    if (v.kind == Kind::null) {
        out.reset();
        return true;
    }
    T record{};
    if (!read_record(r, v, record)) return false;
    out = std::move(record);
    return true;
}

// Mask 0b00011 requires bpm and confidence; the alternative, its relation and the first beat may
// be absent or null. bpm goes through read_f64, so the null written for a non-finite bpm is
// rejected here.
bool read_tempo_reading(Reader& r, const JsonValue& v, TempoReading& out) {
    static constexpr std::array<std::string_view, 5> keys = {"bpm", "confidence", "alternative",
                                                             "alternativeRelation", "firstBeat"};
    return read_object(r, v, keys, 0b00011, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_f64(r, m, out.bpm);
            case 1: return read_confidence(r, m, out.confidence);
            case 2: return read_opt_f64(r, m, out.alternative);
            // The relation is an optional variant name: null clears it, and any text must be one
            // of kTempoRelations.
            case 3: {
                if (m.kind == Kind::null) {
                    out.alternativeRelation.reset();
                    return true;
                }
                std::size_t rel = 0;
                if (!read_enum(r, m, kTempoRelations, rel)) return false;
                out.alternativeRelation = static_cast<TempoRelation>(rel);
                return true;
            }
            default: return read_opt_f64(r, m, out.firstBeat);
        }
    });
}

// Mask 0b0011 requires key and confidence. Without "sections", the record's list stays as it was.
bool read_key_reading(Reader& r, const JsonValue& v, KeyReading& out) {
    static constexpr std::array<std::string_view, 4> keys = {"key", "confidence", "alternative", "sections"};
    return read_object(r, v, keys, 0b0011, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_musical_key(r, m, out.key);
            case 1: return read_confidence(r, m, out.confidence);
            case 2: return read_opt_musical_key(r, m, out.alternative);
            default: return read_list(r, m, out.sections, read_key_section);
        }
    });
}

// No key is required, so {} reads as a profile whose fields all keep their initial values.
bool read_loudness_profile(Reader& r, const JsonValue& v, LoudnessProfile& out) {
    static constexpr std::array<std::string_view, 6> keys = {"integrated",   "rangeLow",     "rangeHigh",
                                                             "momentaryMax", "shortTermMax", "shortTerm"};
    return read_object(r, v, keys, 0, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_opt_f64(r, m, out.integrated);
            case 1: return read_opt_f64(r, m, out.rangeLow);
            case 2: return read_opt_f64(r, m, out.rangeHigh);
            case 3: return read_opt_f64(r, m, out.momentaryMax);
            case 4: return read_opt_f64(r, m, out.shortTermMax);
            default: return read_f32_list(r, m, out.shortTerm);
        }
    });
}

// Connects deserialize_float_or_text to the Reader, taking its error text as the failure.
bool read_float_text(Reader& r, const JsonValue& v, double& out) {
    auto res = deserialize_float_or_text(v);
    if (!res) return r.fail(res.error());
    out = *res;
    return true;
}

// Mask 0b01111 requires every key but correlation. samplePeak uses the float text form, so a peak
// written as "inf" or "nan" reads back.
bool read_signal_report(Reader& r, const JsonValue& v, SignalReport& out) {
    static constexpr std::array<std::string_view, 5> keys = {"samplePeak", "clippedRuns", "leadingSilence",
                                                             "trailingSilence", "correlation"};
    return read_object(r, v, keys, 0b01111, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_float_text(r, m, out.samplePeak);
            case 1: return read_u32(r, m, out.clippedRuns);
            case 2: return read_f64(r, m, out.leadingSilence);
            case 3: return read_f64(r, m, out.trailingSilence);
            default: return read_opt_f64(r, m, out.correlation);
        }
    });
}

// Mask 0b1101 requires codec, isFloat and isLossless; bitDepth may be absent or null.
bool read_source_format(Reader& r, const JsonValue& v, SourceFormat& out) {
    static constexpr std::array<std::string_view, 4> keys = {"codec", "bitDepth", "isFloat", "isLossless"};
    return read_object(r, v, keys, 0b1101, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_string(r, m, out.codec);
            case 1: return read_opt_u32(r, m, out.bitDepth);
            case 2: return read_bool(r, m, out.isFloat);
            default: return read_bool(r, m, out.isLossless);
        }
    });
}

// Both series are required, each a plain list of numbers; index 0 fills peaks and the other index
// fills rms.
bool read_waveform(Reader& r, const JsonValue& v, Waveform& out) {
    static constexpr std::array<std::string_view, 2> keys = {"peaks", "rms"};
    return read_object(r, v, keys, 0b11, [&](std::size_t i, const JsonValue& m) {
        return read_f32_list(r, m, i == 0 ? out.peaks : out.rms);
    });
}

// Keys may come in any order. tempoSections and waveform may be absent, although
// serialize_analysis_result writes both. truePeak uses the float text form.
bool read_analysis_result(Reader& r, const JsonValue& v, AnalysisResult& out) {
    static constexpr std::array<std::string_view, 14> keys = {
        "duration", "sampleRate", "channelCount",    "tempo",  "tempoSections", "key",      "tuningCents",
        "loudness", "truePeak",   "loudnessProfile", "signal", "format",        "waveform", "analysisTime"};
    // duration, sampleRate, channelCount, tuningCents, truePeak, analysisTime
    constexpr std::uint32_t kRequired =
        (1u << 0) | (1u << 1) | (1u << 2) | (1u << 6) | (1u << 8) | (1u << 13);
    return read_object(r, v, keys, kRequired, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_f64(r, m, out.duration);
            case 1: return read_f64(r, m, out.sampleRate);
            case 2: return read_u32(r, m, out.channelCount);
            case 3: return read_optional_record(r, m, out.tempo, read_tempo_reading);
            case 4: return read_list(r, m, out.tempoSections, read_tempo_section);
            case 5: return read_optional_record(r, m, out.key, read_key_reading);
            case 6: return read_f64(r, m, out.tuningCents);
            case 7: return read_opt_f64(r, m, out.loudness);
            case 8: return read_float_text(r, m, out.truePeak);
            case 9: return read_optional_record(r, m, out.loudnessProfile, read_loudness_profile);
            case 10: return read_optional_record(r, m, out.signal, read_signal_report);
            case 11: return read_optional_record(r, m, out.format, read_source_format);
            case 12: return read_waveform(r, m, out.waveform);
            default: return read_f64(r, m, out.analysisTime);
        }
    });
}

}  // namespace

// null means no record and gives an empty optional rather than an error. On failure the
// half-filled result is dropped, and only the message is returned.
Result<std::optional<AnalysisResult>, std::string> deserialize_analysis_result(const JsonValue& v) {
    if (v.kind == Kind::null) return std::optional<AnalysisResult>{};
    Reader r;
    AnalysisResult result;
    if (!read_analysis_result(r, v, result)) return Err{std::move(r.error)};
    return std::optional<AnalysisResult>{std::move(result)};
}

// Matches the text exactly against kFailureKinds, whose index is the FailureKind value; anything
// else gives unknown variant with the text in backquotes.
Result<FailureKind, std::string> failure_kind_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kFailureKinds.size(); ++i) {
        if (text == kFailureKinds[i]) return static_cast<FailureKind>(i);
    }
    return Err{"unknown variant `" + std::string(text) + "`"};
}

// ---- 5. Writing records ----
namespace {

// Appends `"key":`, preceded by "," unless it opens the record.
void member(std::string& out, std::string_view key, bool first = false) {
    // The key goes through append_json_string, so it is quoted and escaped like any other text.
    if (!first) out += ',';
    append_json_string(out, key);
    out += ':';
}

// An empty value and a non-finite one both come out as null, so each reads back as empty.
void append_opt_f64(std::string& out, const std::optional<double>& v) {
    if (v) {
        append_json_f64(out, *v);
    } else {
        out += "null";
    }
}

void append_u32(std::string& out, std::uint32_t n) {
    // 16 bytes hold the longest u32 and i32; "-2147483648" is 11 characters.
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void append_i32(std::string& out, std::int32_t n) {
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// A non-finite element is written as null, which read_f32 rejects; json_round_trips reports such
// lists.
void append_f32_list(std::string& out, const std::vector<float>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        append_json_f32(out, values[i]);
    }
    out += ']';
}

// The mode's value is masked with 1, so the index stays inside the two names.
void serialize_musical_key(std::string& out, const MusicalKey& k) {
    out += '{';
    member(out, "tonic", true);
    append_i32(out, k.tonic);
    member(out, "mode");
    append_json_string(out, kKeyModes[static_cast<std::size_t>(k.mode) & 1]);
    out += '}';
}

// Unlike the other writers, this one writes its own key, ","confidence":", first. A caller
// therefore places it after another member and writes no key itself. An out-of-range level is
// written as "high".
void serialize_confidence(std::string& out, const Confidence& c) {
    member(out, "confidence");
    out += '{';
    member(out, "level", true);
    append_json_string(out, kConfidenceLevels[std::min<std::size_t>(static_cast<std::size_t>(c.level), 2)]);
    member(out, "agreeing");
    append_u32(out, c.agreeing);
    member(out, "total");
    append_u32(out, c.total);
    out += '}';
}

// An out-of-range relation is written as "other"; an empty one is written as null.
void serialize_tempo_reading(std::string& out, const TempoReading& t) {
    out += '{';
    member(out, "bpm", true);
    append_json_f64(out, t.bpm);
    serialize_confidence(out, t.confidence);
    member(out, "alternative");
    append_opt_f64(out, t.alternative);
    member(out, "alternativeRelation");
    if (t.alternativeRelation) {
        append_json_string(
            out, kTempoRelations[std::min<std::size_t>(static_cast<std::size_t>(*t.alternativeRelation), 4)]);
    } else {
        out += "null";
    }
    member(out, "firstBeat");
    append_opt_f64(out, t.firstBeat);
    out += '}';
}

// Each section is written inline, and the closing "]}" ends both the list and the reading.
void serialize_key_reading(std::string& out, const KeyReading& k) {
    out += '{';
    member(out, "key", true);
    serialize_musical_key(out, k.key);
    serialize_confidence(out, k.confidence);
    member(out, "alternative");
    if (k.alternative) {
        serialize_musical_key(out, *k.alternative);
    } else {
        out += "null";
    }
    member(out, "sections");
    out += '[';
    for (std::size_t i = 0; i < k.sections.size(); ++i) {
        if (i) out += ',';
        const KeySection& s = k.sections[i];
        out += '{';
        member(out, "start", true);
        append_json_f64(out, s.start);
        member(out, "end");
        append_json_f64(out, s.end);
        member(out, "key");
        serialize_musical_key(out, s.key);
        out += '}';
    }
    out += "]}";
}

// Every key is written, with null for an empty value, so the reader's all-optional mask accepts
// the output.
void serialize_loudness_profile(std::string& out, const LoudnessProfile& p) {
    out += '{';
    member(out, "integrated", true);
    append_opt_f64(out, p.integrated);
    member(out, "rangeLow");
    append_opt_f64(out, p.rangeLow);
    member(out, "rangeHigh");
    append_opt_f64(out, p.rangeHigh);
    member(out, "momentaryMax");
    append_opt_f64(out, p.momentaryMax);
    member(out, "shortTermMax");
    append_opt_f64(out, p.shortTermMax);
    member(out, "shortTerm");
    append_f32_list(out, p.shortTerm);
    out += '}';
}

// samplePeak takes the float text form, so an infinite or NaN peak can be read back.
void serialize_signal_report(std::string& out, const SignalReport& s) {
    out += '{';
    member(out, "samplePeak", true);
    serialize_float_text(out, s.samplePeak);
    member(out, "clippedRuns");
    append_u32(out, s.clippedRuns);
    member(out, "leadingSilence");
    append_json_f64(out, s.leadingSilence);
    member(out, "trailingSilence");
    append_json_f64(out, s.trailingSilence);
    member(out, "correlation");
    append_opt_f64(out, s.correlation);
    out += '}';
}

// An empty bitDepth is written as null. A codec name that is not valid UTF-8 is written with
// U+FFFD in place of each invalid sequence.
void serialize_source_format(std::string& out, const SourceFormat& f) {
    out += '{';
    member(out, "codec", true);
    append_json_string(out, f.codec);
    member(out, "bitDepth");
    if (f.bitDepth) {
        append_u32(out, *f.bitDepth);
    } else {
        out += "null";
    }
    member(out, "isFloat");
    out += f.isFloat ? "true" : "false";
    member(out, "isLossless");
    out += f.isLossless ? "true" : "false";
    out += '}';
}

// Writes null for an empty record; otherwise it writes the record through `write`.
template <class T, class F>
void append_optional_record(std::string& out, const std::optional<T>& v, F&& write) {
    if (v) {
        write(out, *v);
    } else {
        out += "null";
    }
}

// True for an empty list.
bool all_finite(const std::vector<float>& values) {
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

// Appends one object with no spaces, with all fourteen keys in the reader's order and an empty
// optional record written as null. `out` is not cleared, so the text is added after what it
// already holds.
void serialize_analysis_result(std::string& out, const AnalysisResult& r) {
    out += '{';
    member(out, "duration", true);
    append_json_f64(out, r.duration);
    member(out, "sampleRate");
    append_json_f64(out, r.sampleRate);
    member(out, "channelCount");
    append_u32(out, r.channelCount);
    member(out, "tempo");
    append_optional_record(out, r.tempo, serialize_tempo_reading);
    member(out, "tempoSections");
    out += '[';
    for (std::size_t i = 0; i < r.tempoSections.size(); ++i) {
        if (i) out += ',';
        const TempoSection& s = r.tempoSections[i];
        out += '{';
        member(out, "start", true);
        append_json_f64(out, s.start);
        member(out, "end");
        append_json_f64(out, s.end);
        member(out, "bpm");
        append_json_f64(out, s.bpm);
        out += '}';
    }
    out += ']';
    member(out, "key");
    append_optional_record(out, r.key, serialize_key_reading);
    member(out, "tuningCents");
    append_json_f64(out, r.tuningCents);
    member(out, "loudness");
    append_opt_f64(out, r.loudness);
    member(out, "truePeak");
    serialize_float_text(out, r.truePeak);
    member(out, "loudnessProfile");
    append_optional_record(out, r.loudnessProfile, serialize_loudness_profile);
    member(out, "signal");
    append_optional_record(out, r.signal, serialize_signal_report);
    member(out, "format");
    append_optional_record(out, r.format, serialize_source_format);
    member(out, "waveform");
    out += '{';
    member(out, "peaks", true);
    append_f32_list(out, r.waveform.peaks);
    member(out, "rms");
    append_f32_list(out, r.waveform.rms);
    out += '}';
    member(out, "analysisTime");
    append_json_f64(out, r.analysisTime);
    out += '}';
}

// Tells whether the text written for `r` would read back. It checks fields that a reader requires
// as numbers, where a non-finite value would be written as null and rejected: a NaN duration gives
// "duration":null, which read_f64 refuses as an invalid type. Optional numbers need no check,
// since null reads back as empty. truePeak and samplePeak need none either, since they use the
// float text form.
bool json_round_trips(const AnalysisResult& r) {
    auto finite = [](double v) { return std::isfinite(v); };
    if (!finite(r.duration) || !finite(r.sampleRate) || !finite(r.tuningCents) || !finite(r.analysisTime)) {
        return false;
    }
    if (r.tempo && !finite(r.tempo->bpm)) return false;
    for (const TempoSection& s : r.tempoSections) {
        if (!finite(s.start) || !finite(s.end) || !finite(s.bpm)) return false;
    }
    if (r.key) {
        for (const KeySection& s : r.key->sections) {
            if (!finite(s.start) || !finite(s.end)) return false;
        }
    }
    if (r.loudnessProfile && !all_finite(r.loudnessProfile->shortTerm)) return false;
    if (r.signal && (!finite(r.signal->leadingSilence) || !finite(r.signal->trailingSilence))) return false;
    return all_finite(r.waveform.peaks) && all_finite(r.waveform.rms);
}

// ---- 6. Base64 and waveform text ----

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Standard Base64 with '=' padding. The reserve is the exact output length: 4 characters for
    // each started group of 3 bytes.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "=". So the byte 0x4D gives "TQ==", and the pair 0x4D 0x61 gives "TWE=".
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Reads 6 bits per character and emits a byte whenever 8 are gathered. CR, LF and spaces are
// skipped. The first '=' ends decoding, leaving what follows unread, and any other character fails
// the whole decode. In "TQ==", T and Q give 12 bits and the first 8, 0x4D, are emitted. Leftover
// bits are dropped, so unpadded text decodes too.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        std::uint32_t v = 0;
        if (ch >= 'A' && ch <= 'Z') {
            v = static_cast<std::uint32_t>(ch - 'A');
        } else if (ch >= 'a' && ch <= 'z') {
            v = static_cast<std::uint32_t>(ch - 'a') + 26;
        } else if (ch >= '0' && ch <= '9') {
            v = static_cast<std::uint32_t>(ch - '0') + 52;
        } else if (ch == '+') {
            v = 62;
        } else if (ch == '/') {
            v = 63;
        } else if (ch == '\r' || ch == '\n' || ch == ' ') {
            continue;
        } else if (ch == '=') {
            break;
        } else {
            return std::nullopt;
        }
        acc = ((acc << 6) | v) & 0xFFFFFF;  // at most 14 live bits, kept small
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string encode_waveform(std::span<const float> series) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(series.size() * 2);
    for (float x : series) {
        float clamped = 0.0f;
        if (!std::isnan(x)) clamped = std::min(1.0f, std::max(0.0f, x));
        // Scaled in single precision, halves away from zero.
        const auto q = static_cast<std::uint16_t>(std::round(clamped * 65535.0f));
        bytes.push_back(static_cast<std::uint8_t>(q & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(q >> 8));
    }
    return base64_encode(bytes);
}

// Text that is not Base64 gives an empty series, and an odd last byte is ignored. Each level is
// divided by 65535, so 65535 reads as 1.0, and a value comes back within about half a step,
// 1/131070, of its clamped original.
std::vector<float> decode_waveform(std::string_view text) {
    const auto bytes = base64_decode(text);
    std::vector<float> series;
    if (!bytes) return series;
    series.reserve(bytes->size() / 2);
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
        const auto q = static_cast<std::uint16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
        series.push_back(static_cast<float>(q) / 65535.0f);
    }
    return series;
}

}  // namespace kestrune
