// Arbitrary bytes as a JSON text and as Base64. A text the strict parser takes is written back with
// the program's own writers and parses to the same tree (numbers bit for bit, repeated keys kept in
// order), written again the same; has_repeated_key agrees with a plain pairwise search. Base64: any
// bytes encode and decode back exactly, also with line breaks and spaces in between; a text that
// decodes gives at most 3 bytes per 4 characters, and its bytes encode to a text that decodes alike.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

using namespace kestrune;

namespace {

void write(std::string& out, const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::null: out += "null"; break;
        case JsonValue::Kind::boolean: out += v.boolean ? "true" : "false"; break;
        case JsonValue::Kind::negative_integer: out += std::to_string(v.negative_integer); break;
        case JsonValue::Kind::unsigned_integer: out += std::to_string(v.unsigned_integer); break;
        case JsonValue::Kind::number: append_json_f64(out, v.number); break;
        case JsonValue::Kind::string: append_json_string(out, v.text); break;
        case JsonValue::Kind::array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                write(out, v.items[i]);
            }
            out += ']';
            break;
        case JsonValue::Kind::object:
            out += '{';
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                append_json_string(out, v.members[i].key);
                out += ':';
                write(out, v.members[i].value);
            }
            out += '}';
            break;
    }
}

// Whether `b` is what `a` reads back as: a number that is not finite is written as null.
bool same(const JsonValue& a, const JsonValue& b) {
    if (a.kind == JsonValue::Kind::number && !std::isfinite(a.number)) return b.kind == JsonValue::Kind::null;
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case JsonValue::Kind::null: return true;
        case JsonValue::Kind::boolean: return a.boolean == b.boolean;
        case JsonValue::Kind::negative_integer: return a.negative_integer == b.negative_integer;
        case JsonValue::Kind::unsigned_integer: return a.unsigned_integer == b.unsigned_integer;
        case JsonValue::Kind::number:
            return std::bit_cast<std::uint64_t>(a.number) == std::bit_cast<std::uint64_t>(b.number);
        case JsonValue::Kind::string: return a.text == b.text;
        case JsonValue::Kind::array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i) {
                if (!same(a.items[i], b.items[i])) return false;
            }
            return true;
        case JsonValue::Kind::object:
            if (a.members.size() != b.members.size()) return false;
            for (std::size_t i = 0; i < a.members.size(); ++i) {
                if (a.members[i].key != b.members[i].key || !same(a.members[i].value, b.members[i].value)) {
                    return false;
                }
            }
            return true;
    }
    return false;
}

void check_repeated_keys(const JsonValue& v) {
    if (v.kind == JsonValue::Kind::object) {
        bool repeated = false;
        for (std::size_t i = 0; i < v.members.size() && !repeated; ++i) {
            for (std::size_t j = i + 1; j < v.members.size(); ++j) {
                if (v.members[i].key == v.members[j].key) {
                    repeated = true;
                    break;
                }
            }
        }
        if (has_repeated_key(v) != repeated) std::abort();
    }
    for (const JsonValue& item : v.items) check_repeated_keys(item);
    for (const JsonMember& m : v.members) check_repeated_keys(m.value);
}

void check_base64(std::string_view text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const std::string encoded = base64_encode(bytes);
    if (encoded.size() != (bytes.size() + 2) / 3 * 4) std::abort();
    const auto decoded = base64_decode(encoded);
    if (!decoded || !std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end())) std::abort();
    // Wrapped as mail and PEM texts wrap it, and without its padding, it decodes alike.
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (i && i % 7 == 0) wrapped += (i % 3 == 0) ? "\r\n" : " ";
        if (encoded[i] != '=') wrapped += encoded[i];
    }
    const auto unwrapped = base64_decode(wrapped);
    if (!unwrapped || *unwrapped != *decoded) std::abort();

    // The input itself as Base64: what decodes is bounded and stable under another round.
    if (const auto read = base64_decode(text)) {
        if (read->size() > text.size() / 4 * 3 + 2) std::abort();
        const auto again = base64_decode(base64_encode(*read));
        if (!again || *again != *read) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_base64(text);
    const auto parsed = parse_json(text);
    if (!parsed) return 0;
    check_repeated_keys(*parsed);
    std::string written;
    write(written, *parsed);
    const auto again = parse_json(written);
    if (!again || !same(*parsed, *again)) std::abort();
    std::string rewritten;
    write(rewritten, *again);
    if (rewritten != written) std::abort();
    return 0;
}
