// Reading and writing the update channel in the data folder's access file.
#include "model/update_channel.hpp"

#include "base/atomic_write.hpp"
#include "base/natural_order.hpp"
#include "base/json.hpp"
#include "base/text_case.hpp"

namespace kestrune {
namespace {

// The limit passed to read_own_file. When that call gives no text, the read below returns an empty
// map.
constexpr std::size_t kMaxFileBytes = 1 << 20;  // far beyond any real channel file
// Counted in bytes after trimming. "production" (10 bytes) fits, while any 25-byte name becomes
// "beta".
constexpr std::size_t kMaxChannelBytes = 24;

}  // namespace

// Every early return drops all values, so one bad entry empties the whole map rather than leaving
// it partly read.
ChannelValues channel_file_read(const std::filesystem::path& file) {
    const auto text = read_own_file(file, kMaxFileBytes);
    if (!text) return {};
    const auto parsed = parse_json(*text);
    if (!parsed || parsed->kind != JsonValue::Kind::object) return {};
    const JsonValue* values = nullptr;
    for (const auto& member : parsed->members) {
        if (member.key != "values") continue;
        // All top-level members are scanned before "values" is used, so {"values":{},"values":{}}
        // reads as empty.
        if (values != nullptr) return {};  // "values" given twice
        values = &member.value;
    }
    if (values == nullptr) return {};
    if (values->kind != JsonValue::Kind::object) return {};
    ChannelValues out;
    for (const auto& member : values->members) {
        // For example, {"values":{"channel":"dev","n":1}} reads as empty, and update_channel then
        // falls back to "beta".
        if (member.value.kind != JsonValue::Kind::string) return {};
        out.insert_or_assign(member.key, member.value.text);  // a repeated key keeps its last value
    }
    return out;
}

std::optional<std::string> channel_file_get(const std::filesystem::path& file, std::string_view key) {
    const auto values = channel_file_read(file);
    const auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::error_code channel_file_set(const std::filesystem::path& file, std::string_view key,
                      const std::optional<std::string>& value) {
    // Reading first keeps the other keys. A malformed file starts from empty, so whatever it held
    // is replaced by this write.
    auto values = channel_file_read(file);
    if (value) {
        values.insert_or_assign(std::string(key), *value);
    } else {
        values.erase(std::string(key));
    }
    // The std::map walk gives keys in byte order. Setting "channel" to "dev" on an empty file
    // writes {"values":{"channel":"dev"}}.
    std::string out = "{\"values\":{";
    bool first = true;
    for (const auto& [k, v] : values) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json_string(out, v);
    }
    out += "}}";
    return write_file_atomic(file, out, Durability::durable, Privacy::owner_only);
}

std::string update_channel(const std::filesystem::path& file) {
    const auto stored = channel_file_get(file, "channel");
    return stored ? normalise_channel_name(*stored) : std::string("beta");
}

std::string normalise_channel_name(std::string_view text) {
    std::string name(trim_white_space(text));
    if (name.empty() || name.size() > kMaxChannelBytes) return "beta";
    for (char& c : name) {
        // Only A-Z are lowered, so any byte from 0x80 up fails the next test and the name becomes
        // "beta". For example, " Dev " gives "dev".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return "beta";
    }
    return name;
}

std::string channel_display_name(std::string_view channel) {
    if (channel.empty()) return {};
    if (channel == "dev") return "Dev Beta";
    if (channel == "beta") return "Open Beta";
    if (channel == "alpha") return "Alpha";
    if (channel == "stable" || channel == "release" || channel == "production") return "Release";
    return capitalize_first_letter(channel);
}

std::string capitalize_first_letter(std::string_view text) {
    if (text.empty()) return {};
    std::size_t next = 0;
    // next_code_point moves `next` past the whole first code point, so a multi-byte first letter
    // is upper-cased entire: "élan" gives "Élan".
    next_code_point(text, next);
    return uppercase_text(text.substr(0, next)) + std::string(text.substr(next));
}

}  // namespace kestrune
