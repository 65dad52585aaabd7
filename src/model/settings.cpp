// Sections:
//   1. Enumeration texts and tempo bounds
//   2. Writing: the pretty-printed form
//   3. Reading: value kinds, records in object or array form, one reader per record
//   4. The file
#include "model/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/json.hpp"

namespace kestrune {

// ---- 1. Enumeration texts and tempo bounds ----
namespace {

constexpr std::array<std::string_view, 5> kTempoRanges = {"automatic", "r70to140", "r80to160", "r90to180",
                                                          "r100to200"};
constexpr std::array<std::string_view, 3> kKeyNotations = {"both", "camelot", "musical"};
constexpr std::array<std::string_view, 3> kAppearances = {"system", "light", "dark"};

template <std::size_t N, class E>
std::string_view enum_text(const std::array<std::string_view, N>& texts, E value) {
    return texts[std::min<std::size_t>(static_cast<std::size_t>(value), N - 1)];
}

}  // namespace

TempoRange tempo_bounds(TempoRangeSetting range) {
    switch (range) {
        case TempoRangeSetting::r70to140: return {70.0, 140.0};
        case TempoRangeSetting::r80to160: return {80.0, 160.0};
        case TempoRangeSetting::r90to180: return {90.0, 180.0};
        case TempoRangeSetting::r100to200: return {100.0, 200.0};
        case TempoRangeSetting::automatic: break;
    }
    return {60.0, 200.0};
}

// ---- 2. Writing ----
namespace {

// Appends members and elements of nested objects and arrays, one per line, indented two spaces
// per level; the comma that ends a line is written when the next item opens.
class PrettyWriter {
   public:
    explicit PrettyWriter(std::string& out) : out_(out) {}

    void open(char bracket) {
        out_ += bracket;
        first_.push_back(true);
    }
    void close(char bracket) {
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) new_line();
        out_ += bracket;
    }
    // Starts the next member: `"key": `.
    void key(std::string_view name) {
        item();
        append_json_string(out_, name);
        out_ += ": ";
    }
    // Starts the next array element.
    void item() {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        new_line();
    }
    std::string& out() { return out_; }

   private:
    void new_line() {
        out_ += '\n';
        out_.append(2 * first_.size(), ' ');
    }
    std::string& out_;
    std::vector<bool> first_;  // per open level: nothing written in it yet
};

template <class T>
void append_integer(std::string& out, T n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void append_opt_f64(std::string& out, const std::optional<double>& v) {
    if (v) {
        append_json_f64(out, *v);
    } else {
        out += "null";
    }
}

using OtherKeys = std::vector<std::pair<std::string, std::string>>;

constexpr std::array<std::string_view, 5> kTagKeys = {"camelot", "key", "bpm", "prefix", "decimals"};
constexpr std::array<std::string_view, 11> kDeliveryKeys = {
    "name",        "minSampleRate", "bitDepths",         "floatAllowed",       "requireLossless",
    "maxTruePeak", "allowClipping", "maxLeadingSilence", "maxTrailingSilence", "minLoudness",
    "maxLoudness"};
constexpr std::array<std::string_view, 5> kWindowKeys = {"x", "y", "width", "height", "maximised"};

// A newer build's members of a record, after the known ones; a key of our own among them would be
// written twice, and the known value is the one that counts.
template <std::size_t N>
void write_other_keys(PrettyWriter& w, const std::array<std::string_view, N>& known, const OtherKeys& others) {
    for (const auto& [key, value] : others) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        w.key(key);
        w.out() += value;
    }
}

void write_tag(PrettyWriter& w, const TagPrefs& t, const OtherKeys& others) {
    w.open('{');
    const std::pair<std::string_view, bool> members[] = {{"camelot", t.camelot},
                                                         {"key", t.key},
                                                         {"bpm", t.bpm},
                                                         {"prefix", t.prefix},
                                                         {"decimals", t.decimals}};
    for (const auto& [name, value] : members) {
        w.key(name);
        append_bool(w.out(), value);
    }
    write_other_keys(w, kTagKeys, others);
    w.close('}');
}

void write_delivery(PrettyWriter& w, const DeliverySpec& d, const OtherKeys& others) {
    std::string& out = w.out();
    w.open('{');
    w.key("name");
    append_json_string(out, d.name);
    w.key("minSampleRate");
    append_opt_f64(out, d.minSampleRate);
    w.key("bitDepths");
    w.open('[');
    for (const std::uint32_t depth : d.bitDepths) {
        w.item();
        append_integer(out, depth);
    }
    w.close(']');
    w.key("floatAllowed");
    append_bool(out, d.floatAllowed);
    w.key("requireLossless");
    append_bool(out, d.requireLossless);
    w.key("maxTruePeak");
    append_opt_f64(out, d.maxTruePeak);
    w.key("allowClipping");
    append_bool(out, d.allowClipping);
    w.key("maxLeadingSilence");
    append_opt_f64(out, d.maxLeadingSilence);
    w.key("maxTrailingSilence");
    append_opt_f64(out, d.maxTrailingSilence);
    w.key("minLoudness");
    append_opt_f64(out, d.minLoudness);
    w.key("maxLoudness");
    append_opt_f64(out, d.maxLoudness);
    write_other_keys(w, kDeliveryKeys, others);
    w.close('}');
}

void write_window(PrettyWriter& w, const WindowPlacement& p, const OtherKeys& others) {
    std::string& out = w.out();
    w.open('{');
    w.key("x");
    append_integer(out, p.x);
    w.key("y");
    append_integer(out, p.y);
    w.key("width");
    append_integer(out, p.width);
    w.key("height");
    append_integer(out, p.height);
    w.key("maximised");
    append_bool(out, p.maximised);
    write_other_keys(w, kWindowKeys, others);
    w.close('}');
}

}  // namespace

namespace {

constexpr std::array<std::string_view, 15> kPrefsKeys = {"tempoRange",
                                                       "keyNotation",
                                                       "appearance",
                                                       "compact",
                                                       "toured",
                                                       "remembersFiles",
                                                       "tag",
                                                       "matchLoudness",
                                                       "outputDevice",
                                                       "delivery",
                                                       "automaticallyChecks",
                                                       "automaticallyDownloads",
                                                       "window",
                                                       "sidebarWidth",
                                                       "restoreListOnce"};

}  // namespace

std::string settings_to_json(const Prefs& p) {
    std::string out;
    PrettyWriter w(out);
    w.open('{');
    w.key("tempoRange");
    append_json_string(out, enum_text(kTempoRanges, p.tempoRange));
    w.key("keyNotation");
    append_json_string(out, enum_text(kKeyNotations, p.keyNotation));
    w.key("appearance");
    append_json_string(out, enum_text(kAppearances, p.appearance));
    w.key("compact");
    append_bool(out, p.compact);
    w.key("toured");
    append_bool(out, p.toured);
    w.key("remembersFiles");
    append_bool(out, p.remembersFiles);
    w.key("tag");
    write_tag(w, p.tag, p.otherTagKeys);
    w.key("matchLoudness");
    append_bool(out, p.matchLoudness);
    w.key("outputDevice");
    if (p.outputDevice) {
        append_json_string(out, *p.outputDevice);
    } else {
        out += "null";
    }
    w.key("delivery");
    write_delivery(w, p.delivery, p.otherDeliveryKeys);
    w.key("automaticallyChecks");
    append_bool(out, p.automaticallyChecks);
    w.key("automaticallyDownloads");
    append_bool(out, p.automaticallyDownloads);
    w.key("window");
    if (p.window) {
        write_window(w, *p.window, p.otherWindowKeys);
    } else {
        out += "null";
    }
    w.key("sidebarWidth");
    append_json_f32(out, std::isfinite(p.sidebarWidth) ? p.sidebarWidth : Prefs{}.sidebarWidth);
    w.key("restoreListOnce");
    append_bool(out, p.restoreListOnce);
    write_other_keys(w, kPrefsKeys, p.otherKeys);
    w.close('}');
    return out;
}

// ---- 3. Reading ----
namespace {

using Kind = JsonValue::Kind;

bool read_bool(const JsonValue& v, bool& out) {
    if (v.kind != Kind::boolean) return false;
    out = v.boolean;
    return true;
}

bool read_f64(const JsonValue& v, double& out) {
    switch (v.kind) {
        case Kind::number: out = v.number; return true;
        case Kind::unsigned_integer: out = static_cast<double>(v.unsigned_integer); return true;
        case Kind::negative_integer: out = static_cast<double>(v.negative_integer); return true;
        default: return false;
    }
}

bool read_opt_f64(const JsonValue& v, std::optional<double>& out) {
    if (v.kind == Kind::null) {
        out.reset();
        return true;
    }
    double d = 0.0;
    if (!read_f64(v, d)) return false;
    out = d;
    return true;
}

// Any number, rounded to the nearest float; from half an ulp above the largest float on, that is
// an infinity (spelt out, since converting such a value is undefined).
bool read_f32(const JsonValue& v, float& out) {
    double d = 0.0;
    if (!read_f64(v, d)) return false;
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kOverflow = 0x1.ffffffp127;  // kMax + 2^103
    if (std::fabs(d) >= kOverflow) {
        out = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
        out = static_cast<float>(std::clamp(d, -kMax, kMax));
    }
    return true;
}

bool read_i32(const JsonValue& v, std::int32_t& out) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (v.kind == Kind::unsigned_integer && v.unsigned_integer <= kMax) {
        out = static_cast<std::int32_t>(v.unsigned_integer);
        return true;
    }
    if (v.kind == Kind::negative_integer && v.negative_integer >= std::numeric_limits<std::int32_t>::min()) {
        out = static_cast<std::int32_t>(v.negative_integer);
        return true;
    }
    return false;
}

bool read_u32(const JsonValue& v, std::uint32_t& out) {
    if (v.kind != Kind::unsigned_integer || v.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    out = static_cast<std::uint32_t>(v.unsigned_integer);
    return true;
}

bool read_string(const JsonValue& v, std::string& out) {
    if (v.kind != Kind::string) return false;
    out = v.text;
    return true;
}

// One of the texts, given as a string or as a one-member object {"text": null}.
template <std::size_t N, class E>
bool read_enum(const JsonValue& v, const std::array<std::string_view, N>& texts, E& out) {
    const std::string* text = nullptr;
    if (v.kind == Kind::string) {
        text = &v.text;
    } else if (v.kind == Kind::object && v.members.size() == 1 && v.members[0].value.kind == Kind::null) {
        text = &v.members[0].key;
    } else {
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (*text == texts[i]) {
            out = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

bool read_appearance(const JsonValue& v, Appearance& out) {
    // An older name of the dark theme.
    static constexpr std::array<std::string_view, 4> kTexts = {"system", "light", "dark", "aurora"};
    std::size_t i = 0;
    if (!read_enum(v, kTexts, i)) return false;
    out = static_cast<Appearance>(std::min<std::size_t>(i, 2));
    return true;
}

// A record given as an object (known keys by name, unknown keys skipped, any key met twice
// rejected; every key in `required`, bit i for keys[i], must be there) or as an array of values
// in key order (at least `array_min` of them, at most one per key). `read_field` (index, value)
// reads one field into the caller's record, which starts out holding the defaults.
template <std::size_t N, class F>
bool read_record(const JsonValue& v, const std::array<std::string_view, N>& keys, std::uint32_t required,
                 std::size_t array_min, F&& read_field) {
    static_assert(N <= 32, "one bit per key");
    if (v.kind == Kind::array) {
        if (v.items.size() < array_min || v.items.size() > N) return false;
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (!read_field(i, v.items[i])) return false;
        }
        return true;
    }
    if (v.kind != Kind::object || has_repeated_key(v)) return false;
    std::uint32_t seen = 0;
    for (const JsonMember& m : v.members) {
        const auto it = std::find(keys.begin(), keys.end(), m.key);
        if (it == keys.end()) continue;
        const auto i = static_cast<std::size_t>(it - keys.begin());
        seen |= 1u << i;
        if (!read_field(i, m.value)) return false;
    }
    return (seen & required) == required;
}

bool read_tag(const JsonValue& v, TagPrefs& out) {
    bool* const fields[] = {&out.camelot, &out.key, &out.bpm, &out.prefix, &out.decimals};
    return read_record(v, kTagKeys, 0, 0,
                       [&](std::size_t i, const JsonValue& m) { return read_bool(m, *fields[i]); });
}

bool read_delivery(const JsonValue& v, DeliverySpec& out) {
    // name, bitDepths, floatAllowed, requireLossless and allowClipping; a missing limit is none.
    constexpr std::uint32_t kRequired = 0b00001011101;
    out = DeliverySpec{};
    return read_record(v, kDeliveryKeys, kRequired, kDeliveryKeys.size(), [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_string(m, out.name);
            case 1: return read_opt_f64(m, out.minSampleRate);
            case 2:
                if (m.kind != Kind::array) return false;
                out.bitDepths.assign(m.items.size(), 0);
                for (std::size_t k = 0; k < m.items.size(); ++k) {
                    if (!read_u32(m.items[k], out.bitDepths[k])) return false;
                }
                return true;
            case 3: return read_bool(m, out.floatAllowed);
            case 4: return read_bool(m, out.requireLossless);
            case 5: return read_opt_f64(m, out.maxTruePeak);
            case 6: return read_bool(m, out.allowClipping);
            case 7: return read_opt_f64(m, out.maxLeadingSilence);
            case 8: return read_opt_f64(m, out.maxTrailingSilence);
            case 9: return read_opt_f64(m, out.minLoudness);
            default: return read_opt_f64(m, out.maxLoudness);
        }
    });
}

bool read_window(const JsonValue& v, std::optional<WindowPlacement>& out) {
    if (v.kind == Kind::null) {
        out.reset();
        return true;
    }
    WindowPlacement p;
    std::int32_t* const numbers[] = {&p.x, &p.y, &p.width, &p.height};
    if (!read_record(v, kWindowKeys, 0b11111, kWindowKeys.size(), [&](std::size_t i, const JsonValue& m) {
            return i < 4 ? read_i32(m, *numbers[i]) : read_bool(m, p.maximised);
        })) {
        return false;
    }
    out = p;
    return true;
}

bool read_output_device(const JsonValue& v, std::optional<std::string>& out) {
    if (v.kind == Kind::null) {
        out.reset();
        return true;
    }
    std::string id;
    if (!read_string(v, id)) return false;
    out = std::move(id);
    return true;
}



bool read_prefs_field(std::size_t i, const JsonValue& m, Prefs& out) {
    switch (i) {
        case 0: return read_enum(m, kTempoRanges, out.tempoRange);
        case 1: return read_enum(m, kKeyNotations, out.keyNotation);
        case 2: return read_appearance(m, out.appearance);
        case 3: return read_bool(m, out.compact);
        case 4: return read_bool(m, out.toured);
        case 5: return read_bool(m, out.remembersFiles);
        case 6: return read_tag(m, out.tag);
        case 7: return read_bool(m, out.matchLoudness);
        case 8: return read_output_device(m, out.outputDevice);
        case 9: return read_delivery(m, out.delivery);
        case 10: return read_bool(m, out.automaticallyChecks);
        case 11: return read_bool(m, out.automaticallyDownloads);
        case 12: return read_window(m, out.window);
        case 13: return read_f32(m, out.sidebarWidth);
        default: return read_bool(m, out.restoreListOnce);
    }
}

bool read_prefs(const JsonValue& v, Prefs& out) {
    return read_record(v, kPrefsKeys, 0, 0,
                       [&](std::size_t i, const JsonValue& m) { return read_prefs_field(i, m, out); });
}

// A key as a notice names it.
std::string key_in_quotes(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 2);
    out += '"';
    out += key;
    out += '"';
    return out;
}

// Marks the read as not whole; the first problem met is the one said.
void not_whole(SettingsRead& read, std::string problem) {
    if (read.whole) read.problem = std::move(problem);
    read.whole = false;
}

// One field at a time on a copy, so that a field that fails halfway (a delivery target with a bad
// bit depth) leaves its default rather than a mix.
bool read_prefs_field_lenient(std::size_t i, const JsonValue& m, SettingsRead& read) {
    Prefs trial = read.prefs;
    if (read_prefs_field(i, m, trial)) {
        read.prefs = std::move(trial);
        return true;
    }
    not_whole(read, key_in_quotes(kPrefsKeys[i]) + " holds a value this version can\u2019t read");
    return false;
}

// The members of a record given as an object that this build does not know, as JSON text.
template <std::size_t N>
OtherKeys unknown_members(const JsonValue& v, const std::array<std::string_view, N>& known) {
    OtherKeys others;
    if (v.kind != Kind::object) return others;
    for (const JsonMember& m : v.members) {
        if (std::find(known.begin(), known.end(), m.key) == known.end()) others.emplace_back(m.key, json_text(m.value));
    }
    return others;
}

// Keeps a newer build's members of the record just read; a record that could not be read keeps
// none, as its value is the default.
void keep_nested_unknowns(std::string_view key, const JsonValue& v, bool read_whole, Prefs& prefs) {
    if (key == "tag") {
        prefs.otherTagKeys = read_whole ? unknown_members(v, kTagKeys) : OtherKeys{};
    } else if (key == "delivery") {
        prefs.otherDeliveryKeys = read_whole ? unknown_members(v, kDeliveryKeys) : OtherKeys{};
    } else if (key == "window") {
        prefs.otherWindowKeys = read_whole ? unknown_members(v, kWindowKeys) : OtherKeys{};
    }
}

}  // namespace

std::optional<Prefs> settings_from_json(std::string_view text) {
    const auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    Prefs prefs;
    if (!read_prefs(parsed.value(), prefs)) return std::nullopt;
    return prefs;
}

// ---- 4. The file ----
namespace {

// Far above any real settings file; a larger one is not read into memory.
constexpr std::size_t kMaxSettingsBytes = std::size_t{4} << 20;

// Why a text is no JSON, in words a user can act on; the parser's own wording names the place.
std::string text_problem(std::string_view text, const std::string& parser_error) {
    if (text.starts_with("\xEF\xBB\xBF")) return "It starts with a byte-order mark, which JSON does not allow";
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
        text.find('\0') != std::string_view::npos)
        return "It is not UTF-8 text (UTF-16?)";
    if (parser_error == "nested too deeply") return "It is nested too deeply";
    return "It is not valid JSON";
}

// The first key that stands twice among an object's own members.
std::string repeated_key(const JsonValue& object) {
    std::vector<std::string_view> keys;
    keys.reserve(object.members.size());
    for (const JsonMember& m : object.members) keys.emplace_back(m.key);
    std::sort(keys.begin(), keys.end());
    const auto twice = std::adjacent_find(keys.begin(), keys.end());
    return twice == keys.end() ? std::string() : std::string(*twice);
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& data_folder) {
    return data_folder / "settings.json";
}

SettingsRead settings_from_json_lenient(std::string_view text) {
    SettingsRead read;
    const auto parsed = parse_json(text);
    if (!parsed) {
        not_whole(read, text_problem(text, parsed.error()));
        return read;
    }
    const JsonValue& v = parsed.value();
    if (v.kind == Kind::array) {
        if (v.items.size() > kPrefsKeys.size()) not_whole(read, "It holds more values than there are settings");
        for (std::size_t i = 0; i < std::min(v.items.size(), kPrefsKeys.size()); ++i)
            read_prefs_field_lenient(i, v.items[i], read);
    } else if (v.kind == Kind::object) {
        // A key given twice: the later value counts, as most readers of JSON take it.
        if (has_repeated_key(v)) not_whole(read, key_in_quotes(repeated_key(v)) + " is given more than once");
        for (const JsonMember& m : v.members) {
            const auto it = std::find(kPrefsKeys.begin(), kPrefsKeys.end(), m.key);
            if (it == kPrefsKeys.end()) {
                // The later of a repeated key counts here too.
                std::erase_if(read.prefs.otherKeys, [&m](const auto& other) { return other.first == m.key; });
                read.prefs.otherKeys.emplace_back(m.key, json_text(m.value));
                continue;
            }
            const bool ok = read_prefs_field_lenient(static_cast<std::size_t>(it - kPrefsKeys.begin()), m.value, read);
            keep_nested_unknowns(m.key, m.value, ok, read.prefs);
        }
    } else {
        not_whole(read, "It holds no settings record");
    }
    return read;
}

SettingsRead read_settings_checked(const std::filesystem::path& path) {
    const auto bytes = read_own_file(path, kMaxSettingsBytes);
    if (!bytes) {
        std::error_code ec;
        // Only a file that is not there at all is nothing to keep.
        const bool present = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
        SettingsRead read{Prefs{}, !(present && !ec), {}};
        if (!read.whole) {
            // One that could not be opened at all is said with the system's own reason instead.
            struct stat st {};
            const bool too_large = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                                   static_cast<std::uint64_t>(st.st_size) > kMaxSettingsBytes;
            read.problem = too_large ? "It is larger than 4 MiB" : "It could not be read";
        }
        return read;
    }
    return settings_from_json_lenient(*bytes);
}

Prefs read_settings(const std::filesystem::path& path) { return read_settings_checked(path).prefs; }

std::error_code write_settings(const Prefs& prefs, const std::filesystem::path& path) {
    return write_file_atomic(path, settings_to_json(prefs), Durability::durable, Privacy::owner_only);
}

void set_delivery(Prefs& prefs, DeliverySpec spec) {
    if (spec.name != prefs.delivery.name) prefs.otherDeliveryKeys.clear();
    prefs.delivery = std::move(spec);
}

bool delivery_spec_eq(const DeliverySpec& a, const DeliverySpec& b) {
    // The member-wise comparison: optionals compare presence, then value, so NaN never equals.
    return a == b;
}

}  // namespace kestrune
