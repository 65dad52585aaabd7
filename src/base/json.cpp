// The JSON writer and the strict parser, the float texts and Base64.
#include "base/json.hpp"

// Sections:
//   1. Number and text forms
//   2. Parsing into JsonValue (nlohmann-json's SAX interface, so repeats and integers survive)
//   3. Float text
//   4. Base64

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/natural_order.hpp"

namespace kestrune {

// ---- 1. Number and text forms ----
namespace {

// The shortest round-trip digits of a value and the decimal exponent of its first digit:
// v = 0.d1d2d3... x 10^(exponent + 1).
struct ShortestDigits {
    // 24 places hold the at most 17 significant digits a double's shortest form needs.
    char digits[24] = {};
    int count = 0;
    int exponent = 0;
    bool negative = false;
};

template <class F>
ShortestDigits shortest_digits(F v) {
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back to the same value:
    // 1234.5 becomes "1.2345e+03", giving digits "12345", count 5 and exponent 3.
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
    // The exponent's '+' is skipped because from_chars does not accept a leading plus.
    if (p < res.ptr) {
        ++p;  // 'e'
        if (*p == '+') ++p;
        std::from_chars(p, res.ptr, d.exponent);
    }
    return d;
}

void append_plain(std::string& out, const ShortestDigits& d) {
    if (d.negative) out += '-';
    // A negative exponent puts zeros after "0.": digits "15" with exponent -3 give "0.0015".
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out.append(d.digits, static_cast<std::size_t>(d.count));
        return;
    }
    const int whole = d.exponent + 1;
    // When the digits do not reach past the point, zeros pad the whole part and ".0" keeps it a
    // float: "12" with exponent 3 gives "1200.0"; otherwise the point splits the digits, as in
    // "1234.5". Zero comes out as "0.0", negative zero as "-0.0".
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

void append_exponent(std::string& out, const ShortestDigits& d) {
    if (d.negative) out += '-';
    // One digit before the point, the rest after, and the exponent with no plus sign or padding:
    // 1.5e20 gives "1.5e20", 1e-7 gives "1e-7".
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

void append_json_f64(std::string& out, double v) {
    // JSON has no NaN or infinity, so these are written as null and read back as null, not as a
    // number.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    const ShortestDigits d = shortest_digits(v);
    // Plain notation from 1e-5 up to below 1e16 (judged on the shortest digits' exponent).
    if (v == 0.0 || (d.exponent >= -5 && d.exponent <= 15)) {
        append_plain(out, d);
    } else {
        append_exponent(out, d);
    }
}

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

// Unlike the JSON writers, non-finite values get text of their own, and the plain range is judged
// on magnitude: 5e-5 goes in exponent form here but plain in append_json_f64.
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

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Most text is ASCII: eight bytes at a time while none has its high bit set.
        while (i + 8 <= s.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + i, 8);
            // Any byte with its high bit set breaks out to the byte-by-byte checks; memcpy reads
            // the eight bytes without needing alignment.
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        // The lead byte gives the sequence length and its payload bits; a stray continuation byte
        // (10xxxxxx) or a byte from F8 up matches no length and is refused.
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
        // A sequence cut off by the end of the text is refused.
        if (i + static_cast<std::size_t>(len) > s.size()) return false;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by length and refuses overlong forms: C0 80 decodes to 0, below the
        // two-byte minimum 0x80. Values past U+10FFFF and UTF-16 surrogates are refused too.
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

namespace {

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // the start of the run of bytes that go as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x20 up, apart from quote and backslash, stay in the current run, DEL and
        // multibyte UTF-8 included, and each run is appended whole.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 8: out += "\\b"; break;
            case 9: out += "\\t"; break;
            case 10: out += "\\n"; break;
            case 12: out += "\\f"; break;
            case 13: out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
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

// Containers nested deeper than this stop the parse with an error, which bounds the builder's
// stack.
constexpr std::size_t kMaxDepth = 64;

// Receives nlohmann's parse events in order and builds one JsonValue tree; any callback returning
// false stops the parse, with error saying why.
class TreeBuilder final : public nlohmann::json_sax<Json> {
   public:
    JsonValue root;
    std::string error;

    bool null() override { return put(JsonValue::Kind::null) != nullptr; }
    bool boolean(bool val) override {
        JsonValue* v = put(JsonValue::Kind::boolean);
        v->boolean = val;
        return true;
    }
    bool number_integer(number_integer_t val) override {
        // A non-negative value arriving here is filed as unsigned, the kind number_unsigned gives,
        // so equal numbers share one kind.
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
    bool number_float(number_float_t val, const string_t&) override {
        put(JsonValue::Kind::number)->number = val;
        return true;
    }
    bool string(string_t& val) override {
        put(JsonValue::Kind::string)->text = std::move(val);
        return true;
    }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(JsonValue::Kind::object); }
    bool key(string_t& val) override {
        // The key waits for the value event that follows it, where put moves it into the new
        // member; repeated keys each get their own member.
        pending_key_ = std::move(val);
        return true;
    }
    bool end_object() override {
        // Only the stack is popped; the finished container stays in place inside its parent.
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(JsonValue::Kind::array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

   private:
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
                v = &top->members.emplace_back(JsonMember{std::move(pending_key_), {}}).value;
            }
        }
        v->kind = kind;
        return v;
    }

    bool open(JsonValue::Kind kind) {
        // Checked before the push, so at most 64 containers are open at once.
        if (stack_.size() >= kMaxDepth) {
            error = "nested too deeply";
            return false;
        }
        stack_.push_back(put(kind));
        return true;
    }
};

}  // namespace

// Sorting views of the keys puts any repeat next to its twin, O(n log n) for n members; the views
// point into object, which outlives them here.
bool has_repeated_key(const JsonValue& object) {
    std::vector<std::string_view> keys;
    keys.reserve(object.members.size());
    for (const JsonMember& m : object.members) keys.emplace_back(m.key);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

Result<JsonValue, std::string> parse_json(std::string_view text) {
    // The parser would skip a byte-order mark; a JSON text here never starts with one.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        return Err{std::string("expected value at line 1 column 1")};
    }
    TreeBuilder builder;
    bool ok = false;
    try {
        // strict makes anything after the first value an error, and comments are refused.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        return Err{std::string(ex.what())};
    }
    // When the parser stopped without a message from the builder, a generic one is used.
    if (!ok) return Err{builder.error.empty() ? std::string("malformed JSON") : builder.error};
    return std::move(builder.root);
}

// ---- 3. Float text ----

void serialize_float_text(std::string& out, double v) {
    // NaN and infinities go as quoted strings that deserialize_float_or_text reads back, so they
    // survive a round trip, unlike append_json_f64's null.
    if (std::isnan(v)) {
        out += "\"nan\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"inf\"" : "\"-inf\"";
    } else {
        append_json_f64(out, v);
    }
}

std::string untagged_value_error() { return "data did not match any variant of untagged enum Value"; }

Result<double, std::string> deserialize_float_or_text(const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::number: return v.number;
        // Integers are accepted as doubles; those past 2^53 round to the nearest double.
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

// ---- 4. Base64 ----

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact output length: each started group of three bytes takes four characters, padding
    // included.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit alphabet indexes.
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A leftover byte is padded with zero bits: 0x4D gives n = 0x4D0000, indexes 19 and 16, and
    // "TQ==".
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
            // The first '=' ends the input; nothing after it is read.
            break;
        } else {
            return std::nullopt;
        }
        // Each character adds 6 bits and a byte is taken once 8 are there: "TQ" gives 19, then
        // 19<<6|16 = 1232 with 12 bits, byte (1232 >> 4) & 0xFF = 0x4D, and the 4 bits left over
        // are dropped at the end.
        acc = ((acc << 6) | v) & 0xFFFFFF;  // at most 14 live bits, kept small
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

namespace {

// Writes members in their stored order, repeats included, recursing once per nesting level.
void append_json_value(std::string& out, const JsonValue& v) {
    using Kind = JsonValue::Kind;
    switch (v.kind) {
        case Kind::null: out += "null"; break;
        case Kind::boolean: out += v.boolean ? "true" : "false"; break;
        // Integers keep their exact digits instead of passing through double.
        case Kind::negative_integer: out += std::to_string(v.negative_integer); break;
        case Kind::unsigned_integer: out += std::to_string(v.unsigned_integer); break;
        case Kind::number: append_json_f64(out, v.number); break;
        case Kind::string: append_json_string(out, v.text); break;
        case Kind::array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out += ',';
                append_json_value(out, v.items[i]);
            }
            out += ']';
            break;
        case Kind::object:
            out += '{';
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i > 0) out += ',';
                append_json_string(out, v.members[i].key);
                out += ':';
                append_json_value(out, v.members[i].value);
            }
            out += '}';
            break;
    }
}

}  // namespace

std::string json_text(const JsonValue& value) {
    std::string out;
    append_json_value(out, value);
    return out;
}

}  // namespace kestrune
