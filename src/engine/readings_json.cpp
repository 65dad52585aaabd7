// Readings to and from their JSON form in the readings cache, strictly.
#include "engine/readings_json.hpp"

// Sections:
//   1. Reading records: value kinds, the object walker, one reader per record
//   2. Writing records
//   3. Waveform text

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

// ---- 4. Reading records ----
namespace {

using Kind = JsonValue::Kind;

// Holds the message of the first failure. Every reader returns false as soon as a nested read
// fails, and nothing reads further after that, so `error` ends up holding exactly one message: the
// one from the innermost value that failed. deserialize_analysis_result hands that message back.
struct Reader {
    std::string error;
    // Returns false so that a reader can end with `return r.fail(...)`.
    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }
    bool invalid_type(const JsonValue& v, std::string_view expected) {
        // Indexed by the numeric value of JsonValue::Kind, so these eight names must stay in the
        // order the kinds are declared. Both integer kinds read "an integer", so a message does
        // not say whether the bad value was unsigned or negative.
        static constexpr std::string_view kNames[] = {"null",    "a boolean", "an integer", "an integer",
                                                      "a float", "a string",  "a sequence", "a map"};
        // Gives messages of the shape "invalid type: <kind name>, expected <expected>".
        std::string m = "invalid type: ";
        m += kNames[static_cast<int>(v.kind)];
        m += ", expected ";
        m += expected;
        return fail(std::move(m));
    }
};

// Accepts all three number kinds. Integers are converted, so 3 reads as 3.0. Integers above 2^53
// round to the nearest double.
bool read_f64(Reader& r, const JsonValue& v, double& out) {
    switch (v.kind) {
        case Kind::number: out = v.number; return true;
        case Kind::unsigned_integer: out = static_cast<double>(v.unsigned_integer); return true;
        case Kind::negative_integer: out = static_cast<double>(v.negative_integer); return true;
        default: return r.invalid_type(v, "f64");
    }
}

// A null clears the optional. Any number sets it. Any other kind fails with the "expected f64"
// message.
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

// Same three kinds as read_f64, but the value is narrowed to float, so precision beyond a float's
// is lost.
bool read_f32(Reader& r, const JsonValue& v, float& out) {
    switch (v.kind) {
        case Kind::number: out = static_cast<float>(v.number); return true;
        case Kind::unsigned_integer: out = static_cast<float>(v.unsigned_integer); return true;
        case Kind::negative_integer: out = static_cast<float>(v.negative_integer); return true;
        default: return r.invalid_type(v, "f32");
    }
}

// Only the unsigned integer kind can succeed. A float such as 3.0 is a type error even though it
// is whole, and 4294967296 fails with "invalid value: integer `4294967296`, expected u32".
bool read_u32(Reader& r, const JsonValue& v, std::uint32_t& out) {
    if (v.kind == Kind::unsigned_integer) {
        if (v.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) {
            return r.fail("invalid value: integer `" + std::to_string(v.unsigned_integer) +
                          "`, expected u32");
        }
        out = static_cast<std::uint32_t>(v.unsigned_integer);
        return true;
    }
    // A negative integer is reported as a bad value, not a bad type, and the number is quoted in
    // the message.
    if (v.kind == Kind::negative_integer) {
        return r.fail("invalid value: integer `" + std::to_string(v.negative_integer) + "`, expected u32");
    }
    return r.invalid_type(v, "u32");
}

// Null clears the optional. Otherwise the rules of read_u32 apply.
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

// Accepts unsigned integers up to 2147483647 and negative ones down to -2147483648. For example,
// 2147483648 or -2147483649 gives "integer out of range", while a float or any other kind gives a
// type error.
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

// Copies the text. Any string, including an empty one, is accepted.
bool read_string(Reader& r, const JsonValue& v, std::string& out) {
    if (v.kind != Kind::string) return r.invalid_type(v, "a string");
    out = v.text;
    return true;
}

// Clears `out` first and default-constructs each element before filling it. If an element fails,
// `out` keeps only the elements read before it, and the failing element's message stands.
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

// Wraps read_f32 as the element reader for float arrays such as peaks, rms and shortTerm.
bool read_f32_list(Reader& r, const JsonValue& v, std::vector<float>& out) {
    return read_list(r, v, out, read_f32);
}

// The match is exact and case-sensitive. `index` is the name's position in `names`, and callers
// cast it to their enum, so each names array must list the names in the enum's declared order. A
// name not in the list gives "unknown variant `<text>`".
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
    // `required` and `seen` are 32-bit masks with one bit per key.
    static_assert(N <= 32, "one bit per key");
    if (v.kind != Kind::object) return r.invalid_type(v, "a map");
    std::uint32_t seen = 0;
    for (const JsonMember& m : v.members) {
        // Linear search for the key. An unknown key's value is skipped unread, so its type is
        // never checked.
        std::size_t i = 0;
        while (i < N && keys[i] != m.key) ++i;
        if (i == N) continue;
        const std::uint32_t bit = 1u << i;
        // The duplicate check comes before the value is read, so a second occurrence fails
        // whatever it holds.
        if (seen & bit) return r.fail("duplicate field `" + m.key + "`");
        seen |= bit;
        // The member reader receives the key's index. Its failure has already set the message,
        // which is passed up unchanged.
        if (!read_member(i, m.value)) return false;
    }
    // Missing keys are checked in `keys` order, so the first missing required key is the one
    // named. For example, a musical key given only "mode" fails with "missing field `tonic`".
    for (std::size_t i = 0; i < N; ++i) {
        if ((required & (1u << i)) && !(seen & (1u << i))) {
            return r.fail("missing field `" + std::string(keys[i]) + "`");
        }
    }
    return true;
}

// Each array's index is the matching enum value: the writers cast the enum to an index into these
// arrays, and the readers cast the index back to the enum.
constexpr std::array<std::string_view, 2> kKeyModes = {"major", "minor"};
constexpr std::array<std::string_view, 3> kConfidenceLevels = {"unsure", "medium", "high"};
constexpr std::array<std::string_view, 5> kTempoRelations = {"halfTime", "doubleTime", "threeOverTwo",
                                                             "twoOverThree", "other"};
// failure_kind_from_text maps a name to its position here. For example, "damaged" becomes
// FailureKind 3.
constexpr std::array<std::string_view, 8> kFailureKinds = {
    "unreadable", "notAudio", "unsupported", "damaged", "protected", "noAudioTrack", "empty", "missing"};

// Both members are required (0b11). Index 0 is tonic and index 1 is mode.
bool read_musical_key(Reader& r, const JsonValue& v, MusicalKey& out) {
    static constexpr std::array<std::string_view, 2> keys = {"tonic", "mode"};
    if (!read_object(r, v, keys, 0b11, [&](std::size_t i, const JsonValue& m) {
            if (i == 0) return read_i32(r, m, out.tonic);
            std::size_t mode = 0;
            if (!read_enum(r, m, kKeyModes, mode)) return false;
            // The enum value is the name's position in kKeyModes, so "minor" becomes KeyMode 1.
            out.mode = static_cast<KeyMode>(mode);
            return true;
        })) {
        return false;
    }
    // Key names and Camelot codes exist only for pitch classes 0 to 11.
    if (out.tonic < 0 || out.tonic > 11) return r.fail("tonic out of range: " + std::to_string(out.tonic));
    return true;
}

// Null gives no key. Otherwise the full musical-key rules apply, including the tonic range.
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

// All three members are required. agreeing and total are read separately and are not compared with
// each other.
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

// All three members are required. start and end are taken as given, with no check on their order.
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

// All three members are required. start, end and bpm are not checked against each other.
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

// Reads into a fresh record and assigns `out` only on success, so a failure leaves `out` as it
// was. Null clears it.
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

// Only bpm and confidence are required (0b00011). Absent members keep the value the record had
// when passed in.
bool read_tempo_reading(Reader& r, const JsonValue& v, TempoReading& out) {
    static constexpr std::array<std::string_view, 5> keys = {"bpm", "confidence", "alternative",
                                                             "alternativeRelation", "firstBeat"};
    return read_object(r, v, keys, 0b00011, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_f64(r, m, out.bpm);
            case 1: return read_confidence(r, m, out.confidence);
            case 2: return read_opt_f64(r, m, out.alternative);
            // Null clears the relation. Any other value must be one of the names in
            // kTempoRelations.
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

// key and confidence are required (0b0011). alternative and sections may be absent.
bool read_key_reading(Reader& r, const JsonValue& v, KeyReading& out) {
    static constexpr std::array<std::string_view, 4> keys = {"key", "confidence", "alternative", "sections"};
    return read_object(r, v, keys, 0b0011, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            case 0: return read_musical_key(r, m, out.key);
            case 1: return read_confidence(r, m, out.confidence);
            case 2: return read_opt_musical_key(r, m, out.alternative);
            // Read as an array of key sections. Each element must pass the key-section rules,
            // including its key's tonic range.
            default: return read_list(r, m, out.sections, read_key_section);
        }
    });
}

// Nothing is required here: even an empty object gives a profile, with every member left as it was
// passed in.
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

// Delegates to deserialize_float_or_text. That function's error text becomes the reader's error.
bool read_float_text(Reader& r, const JsonValue& v, double& out) {
    auto res = deserialize_float_or_text(v);
    if (!res) return r.fail(res.error());
    out = *res;
    return true;
}

// Every member except correlation is required (0b01111).
bool read_signal_report(Reader& r, const JsonValue& v, SignalReport& out) {
    static constexpr std::array<std::string_view, 5> keys = {"samplePeak", "clippedRuns", "leadingSilence",
                                                             "trailingSilence", "correlation"};
    return read_object(r, v, keys, 0b01111, [&](std::size_t i, const JsonValue& m) {
        switch (i) {
            // samplePeak is read as float text, the same way as truePeak, and not as a plain
            // number.
            case 0: return read_float_text(r, m, out.samplePeak);
            case 1: return read_u32(r, m, out.clippedRuns);
            case 2: return read_f64(r, m, out.leadingSilence);
            case 3: return read_f64(r, m, out.trailingSilence);
            default: return read_opt_f64(r, m, out.correlation);
        }
    });
}

// codec, isFloat and isLossless are required (0b1101). bitDepth (bit 1) may be absent or null.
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

// Both arrays are required. The index picks which series the member fills.
bool read_waveform(Reader& r, const JsonValue& v, Waveform& out) {
    static constexpr std::array<std::string_view, 2> keys = {"peaks", "rms"};
    return read_object(r, v, keys, 0b11, [&](std::size_t i, const JsonValue& m) {
        return read_f32_list(r, m, i == 0 ? out.peaks : out.rms);
    });
}

// Fourteen keys. The case numbers below are positions in this array, so the array and the switch
// must be reordered together.
bool read_analysis_result(Reader& r, const JsonValue& v, AnalysisResult& out) {
    static constexpr std::array<std::string_view, 14> keys = {
        "duration", "sampleRate", "channelCount",    "tempo",  "tempoSections", "key",      "tuningCents",
        "loudness", "truePeak",   "loudnessProfile", "signal", "format",        "waveform", "analysisTime"};
    // duration, sampleRate, channelCount, tuningCents, truePeak, analysisTime
    constexpr std::uint32_t kRequired =
        (1u << 0) | (1u << 1) | (1u << 2) | (1u << 6) | (1u << 8) | (1u << 13);
    // kRequired works out to 1+2+4+64+256+8192 = 8519. waveform (bit 12) is not required, although
    // the writer always emits it.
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

// A JSON null is not an error: it gives an empty optional. Otherwise the result is either a
// complete record or the first failure's message, taken from a Reader made fresh for each call.
Result<std::optional<AnalysisResult>, std::string> deserialize_analysis_result(const JsonValue& v) {
    if (v.kind == Kind::null) return std::optional<AnalysisResult>{};
    Reader r;
    AnalysisResult result;
    if (!read_analysis_result(r, v, result)) return Err{std::move(r.error)};
    return std::optional<AnalysisResult>{std::move(result)};
}

// Linear search over kFailureKinds. An unknown name gives the same "unknown variant" message as
// read_enum.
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
    if (!first) out += ',';
    append_json_string(out, key);
    out += ':';
}

// An empty optional is written as null, which read_opt_f64 reads back as empty.
void append_opt_f64(std::string& out, const std::optional<double>& v) {
    if (v) {
        append_json_f64(out, *v);
    } else {
        out += "null";
    }
}

// A u32 has at most 10 digits, so the 16-byte buffer always holds it. res.ptr marks the end of the
// digits written.
void append_u32(std::string& out, std::uint32_t n) {
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// At most 11 characters including the sign, so the buffer always fits.
void append_i32(std::string& out, std::int32_t n) {
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// Values are separated by commas. An empty vector is written as "[]".
void append_f32_list(std::string& out, const std::vector<float>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        append_json_f32(out, values[i]);
    }
    out += ']';
}

void serialize_musical_key(std::string& out, const MusicalKey& k) {
    out += '{';
    member(out, "tonic", true);
    append_i32(out, k.tonic);
    member(out, "mode");
    // Masking with 1 keeps the index within the two mode names.
    append_json_string(out, kKeyModes[static_cast<std::size_t>(k.mode) & 1]);
    out += '}';
}

// Writes its own leading `,"confidence":`, so it is only ever called after another member has been
// written. The level is clamped to 2, so the index stays within the three names.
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

// Members are written in the order of the reader's keys. Empty optionals are written as null,
// which the reader accepts for each of them.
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

// The sections are written inline, each with all three of the members the section reader requires.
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
    // Closes both the sections array and the reading.
    out += "]}";
}

// All six members are always written, with the absent ones as null.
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

void serialize_signal_report(std::string& out, const SignalReport& s) {
    out += '{';
    member(out, "samplePeak", true);
    // Uses the float-text form that read_float_text expects for samplePeak.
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

// codec and both flags are always written. bitDepth is written as null when empty.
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

// Writes null or the record, mirroring read_optional_record on the reading side.
template <class T, class F>
void append_optional_record(std::string& out, const std::optional<T>& v, F&& write) {
    if (v) {
        write(out, *v);
    } else {
        out += "null";
    }
}

// std::isfinite is false for NaN and for both infinities. An empty vector counts as finite.
bool all_finite(const std::vector<float>& values) {
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

// Appends to `out` without clearing it and adds no whitespace. All fourteen keys are written in
// the reader's key order, with the optional records as null, so every key the reader requires is
// always present.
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

// Returns false as soon as one checked value is NaN or infinite. The checks cover duration,
// sampleRate, tuningCents, analysisTime, the tempo's bpm, the tempo and key sections, shortTerm,
// the two silences and both waveform series. The optional doubles, samplePeak and truePeak are not
// checked here.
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

// ---- Waveform text ----

std::string encode_waveform(std::span<const float> series) {
    // Two bytes per value.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(series.size() * 2);
    for (float x : series) {
        float clamped = 0.0f;
        // NaN becomes 0, and other values are clamped to [0, 1]. For example, -0.3 becomes 0 and
        // 1.7 becomes 1, which is written as 65535.
        if (!std::isnan(x)) clamped = std::min(1.0f, std::max(0.0f, x));
        // Scaled in single precision, halves away from zero.
        const auto q = static_cast<std::uint16_t>(std::round(clamped * 65535.0f));
        // Low byte first, then high byte.
        bytes.push_back(static_cast<std::uint8_t>(q & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(q >> 8));
    }
    // The text is the base64 form of these bytes.
    return base64_encode(bytes);
}

// A string that base64_decode rejects gives an empty series. An odd trailing byte is ignored.
std::vector<float> decode_waveform(std::string_view text) {
    const auto bytes = base64_decode(text);
    std::vector<float> series;
    if (!bytes) return series;
    series.reserve(bytes->size() / 2);
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
        // Low byte first, matching encode_waveform. For example, 0x00, 0x80 gives 32768, which
        // decodes to 32768/65535 ≈ 0.500008, so values come back within about half a step of
        // 1/65535 rather than exactly.
        const auto q = static_cast<std::uint16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
        series.push_back(static_cast<float>(q) / 65535.0f);
    }
    return series;
}

}  // namespace kestrune
