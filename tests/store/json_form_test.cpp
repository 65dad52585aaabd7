/*
 * Tests the JSON writer and reader for analysis readings: number and string formatting, strict
 * whole-document parsing, the float-or-text form for non-finite values, failure-kind names, and
 * the serialize and deserialize pair for AnalysisResult. The helpers turn each append_* writer
 * into a returned string, and read chains parse_json into deserialize_analysis_result so parse
 * errors and shape errors both come back as one error text. The malformed and accepted record
 * tests start from written fixtures and change one fragment with edit, so they follow the writer's
 * exact output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/readings_json.hpp"
#include "store_fixtures.hpp"

using namespace kestrune;

namespace {

std::string f64_text(double v) {
    std::string s;
    append_json_f64(s, v);
    return s;
}
std::string f32_text(float v) {
    std::string s;
    append_json_f32(s, v);
    return s;
}
std::string key_float_text(double v) {
    std::string s;
    append_key_float(s, v);
    return s;
}
std::string string_text(std::string_view v) {
    std::string s;
    append_json_string(s, v);
    return s;
}
std::string written(const AnalysisResult& r) {
    std::string s;
    serialize_analysis_result(s, r);
    return s;
}

// Ok holding nullopt means the document was JSON null, that is no reading; an error means the text
// or its shape was refused.
Result<std::optional<AnalysisResult>, std::string> read(const std::string& text) {
    auto json = parse_json(text);
    if (!json) return Err{json.error()};
    return deserialize_analysis_result(*json);
}

// Replaces the one occurrence of `from`; a fixture that no longer holds it fails loudly.
std::string edit(std::string text, const std::string& from, const std::string& to) {
    // Only the first match is replaced; a missing fragment records a test failure and the text is
    // returned unchanged.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// NaN never equals itself, so tests that expect NaN check with std::isnan instead of EXPECT_EQ.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Doubles get the shortest digits that read back to the same value; plain notation runs from 1e-5
// up to just below 1e16 with .0 added to whole numbers, exponent form lies outside that range with
// no plus sign or leading zero, and non-finite values become null. For example, 0.1 + 0.2 needs
// all 17 digits to read back exactly.
TEST(JsonNumbers, DoubleForm) {
    struct Case {
        const char* why;
        double v;
        const char* want;
    };
    const Case cases[] = {
        {"whole number keeps one decimal", 120.0, "120.0"},
        {"zero", 0.0, "0.0"},
        {"negative zero keeps its sign", -0.0, "-0.0"},
        {"lower bound of plain notation", 0.00001, "0.00001"},
        {"below it: exponent", 0.000001, "1e-6"},
        {"exponent without plus or leading zero", 1e-7, "1e-7"},
        {"largest plain power", 1e15, "1000000000000000.0"},
        {"upper bound: exponent", 1e16, "1e16"},
        {"exponent with fraction", 1.5e16, "1.5e16"},
        {"shortest round-trip digits", 0.1 + 0.2, "0.30000000000000004"},
        {"negative", -14.2, "-14.2"},
        {"seconds", 0.372, "0.372"},
        {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
        {"infinity has no number", kInf, "null"},
        {"minus infinity", -kInf, "null"},
        {"NaN", kNaN, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(f64_text(c.v), c.want);
    }
}

TEST(JsonNumbers, SinglePrecisionForm) {
    struct Case {
        const char* why;
        float v;
        const char* want;
    };
    const Case cases[] = {
        {"nearest single to 0.1 is written as 0.1, not its double digits", 0.1f, "0.1"},
        {"short-term floor", -70.0f, "-70.0"},
        {"lower bound of plain notation", 1e-6f, "0.000001"},
        {"below it", 1e-7f, "1e-7"},
        {"largest plain power", 1e12f, "1000000000000.0"},
        {"upper bound", 1e13f, "1e13"},
        {"zero", 0.0f, "0.0"},
        {"non-finite", std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(f32_text(c.v), c.want);
    }
}

// Key floats share the double upper bound of 1e16 but switch to exponent form below 1e-4, so
// 1.5e-5 is written as an exponent while 0.0001 stays plain.
TEST(JsonNumbers, KeyFloatForm) {
    struct Case {
        const char* why;
        double v;
        const char* want;
    };
    const Case cases[] = {
        {"tempo bound", 60.0, "60.0"},  {"tempo bound", 200.0, "200.0"},
        {"fraction", 92.5, "92.5"},     {"lower bound of plain notation is 1e-4 here", 0.0001, "0.0001"},
        {"below it", 1.5e-5, "1.5e-5"}, {"upper bound", 1e16, "1e16"},
        {"zero", 0.0, "0.0"},           {"negative", -3.0, "-3.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(key_float_text(c.v), c.want);
    }
}

TEST(JsonText, Escapes) {
    struct Case {
        const char* why;
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"named control escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls in lower-case hex", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"DEL and slash stay as they are", "\x7f/", "\"\x7f/\""},
        {"non-ASCII as UTF-8 bytes", "Caf\xc3\xa9 \xe2\x99\xaf", "\"Caf\xc3\xa9 \xe2\x99\xaf\""},
        {"invalid UTF-8 becomes U+FFFD so the text stays readable", "a\xff", "\"a\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(string_text(c.in), c.want);
        // Every escaped output must parse again, so the writer never produces a string the reader
        // refuses.
        auto back = parse_json(string_text(c.in));
        ASSERT_TRUE(back.ok()) << back.error();
    }
}

// parse_json accepts exactly one value with only JSON white space around it; a byte-order mark,
// comments, trailing text and empty input all fail, a number that overflows fails, and nesting
// fails somewhere between 60 and 200 levels.
TEST(JsonParse, OnlyOneValueWithWhiteSpaceAround) {
    struct Case {
        const char* why;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"white space around", " \t\r\n{} \n", true},
        {"trailing garbage", "{} x", false},
        {"two values", "{}{}", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"empty", "", false},
        {"only white space", "  \n", false},
        {"comment", "{} // x", false},
        {"number overflow", "1e400", false},
        {"too deep", std::string(200, '[') + std::string(200, ']'), false},
        {"deep but within the limit", std::string(60, '[') + std::string(60, ']'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(parse_json(c.text).ok(), c.ok);
    }
}

// serialize_float_text writes non-finite values as quoted lower-case texts and finite values as
// plain numbers, so -0.3 stays unquoted.
TEST(FloatText, WritesNonFiniteAsStrings) {
    struct Case {
        double v;
        const char* want;
    };
    const Case cases[] = {{-kInf, "\"-inf\""}, {kInf, "\"inf\""}, {kNaN, "\"nan\""}, {-0.3, "-0.3"}};
    for (const auto& c : cases) {
        std::string s;
        serialize_float_text(s, c.v);
        EXPECT_EQ(s, c.want);
    }
}

// deserialize_float_or_text takes a JSON number or exactly one of the texts inf, -inf and nan; any
// other text fails with "not a number: " and the text, and null, booleans, arrays and objects fail
// with one fixed message.
TEST(FloatText, ReadsNumbersAndExactlyThreeTexts) {
    struct Case {
        const char* json;
        double want;
        const char* error;
    };
    const Case cases[] = {
        {"\"inf\"", kInf, nullptr},
        {"\"-inf\"", -kInf, nullptr},
        {"\"nan\"", kNaN, nullptr},
        {"0", 0.0, nullptr},
        {"-1.5", -1.5, nullptr},
        {"\"Infinity\"", 0, "not a number: Infinity"},
        {"\"-Inf\"", 0, "not a number: -Inf"},
        {"\"NaN\"", 0, "not a number: NaN"},
        {"\"+inf\"", 0, "not a number: +inf"},
        {"\"1.5\"", 0, "not a number: 1.5"},
        {"null", 0, "data did not match any variant of untagged enum Value"},
        {"true", 0, "data did not match any variant of untagged enum Value"},
        {"[]", 0, "data did not match any variant of untagged enum Value"},
        {"{}", 0, "data did not match any variant of untagged enum Value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto json = parse_json(c.json);
        ASSERT_TRUE(json.ok());
        auto v = deserialize_float_or_text(*json);
        if (c.error) {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error(), c.error);
        } else if (std::isnan(c.want)) {
            ASSERT_TRUE(v.ok());
            EXPECT_TRUE(std::isnan(*v));
        } else {
            ASSERT_TRUE(v.ok());
            EXPECT_EQ(*v, c.want);
        }
    }
}

// Every kind numbered 0 to 7 must survive name and back; names are matched case-sensitively, and
// cancelled is not a stored kind.
TEST(FailureKindText, StoredKindsOnly) {
    for (int k = 0; k <= 7; ++k) {
        const auto kind = static_cast<FailureKind>(k);
        auto back = failure_kind_from_text(failure_kind_name(kind));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, kind);
    }
    EXPECT_FALSE(failure_kind_from_text("cancelled").ok());
    EXPECT_FALSE(failure_kind_from_text("Damaged").ok());
}

// A default reading writes every member in a fixed order, with absent optionals as null, empty
// lists as [] and the waveform always as an object; reading it back gives an equal value.
TEST(ReadingJson, EmptyReadingIsWrittenWithEveryMember) {
    EXPECT_EQ(
        written(AnalysisResult{}),
        R"({"duration":0.0,"sampleRate":0.0,"channelCount":0,"tempo":null,"tempoSections":[],"key":null,)"
        R"("tuningCents":0.0,"loudness":null,"truePeak":0.0,"loudnessProfile":null,"signal":null,)"
        R"("format":null,"waveform":{"peaks":[],"rms":[]},"analysisTime":0.0})");
    auto back = read(written(AnalysisResult{}));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(**back, AnalysisResult{});
}

// full_reading is changed first so the fragments hold known numbers; each fragment is found whole,
// so the member order inside each object is fixed. truePeak in full_reading is minus infinity and
// is written as the text "-inf", and the short-term floats use the single-precision form, so
// -12.4f prints as -12.4.
TEST(ReadingJson, RecordsAreWrittenInTheirMemberOrder) {
    AnalysisResult r = test::full_reading();
    r.loudnessProfile->rangeHigh = -7.9;
    r.loudnessProfile->shortTerm = {-70.0f, -12.4f, -9.9f};
    r.signal = SignalReport{-0.3, 0, 0.012, 1.5, std::nullopt};
    const std::string text = written(r);
    for (
        const char* part : {
            R"("tempo":{"bpm":128.0,"confidence":{"level":"high","agreeing":11,"total":12},"alternative":64.0,"alternativeRelation":"halfTime","firstBeat":0.372})",
            R"("loudnessProfile":{"integrated":-9.8,"rangeLow":-14.2,"rangeHigh":-7.9,"momentaryMax":-5.1,"shortTermMax":-6.3,"shortTerm":[-70.0,-12.4,-9.9]})",
            R"("signal":{"samplePeak":-0.3,"clippedRuns":0,"leadingSilence":0.012,"trailingSilence":1.5,"correlation":null})",
            R"("format":{"codec":"WAV","bitDepth":24,"isFloat":false,"isLossless":true})",
            R"("key":{"key":{"tonic":9,"mode":"minor"},"confidence":{"level":"medium","agreeing":7,"total":10},"alternative":null,"sections":[{"start":0.0,"end":100.25,"key":{"tonic":9,"mode":"minor"}},)",
            R"("truePeak":"-inf")",
        }) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
    }
}

// Comparing the rewritten text with the first shows the reader keeps everything the writer puts
// out; truePeak comes back as minus infinity because it travels as text.
TEST(ReadingJson, FullReadingRoundTrips) {
    const AnalysisResult r = test::full_reading();
    auto back = read(written(r));
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, r);
    EXPECT_EQ((*back)->truePeak, -kInf);
    EXPECT_EQ(written(**back), written(r));
}

// Non-finite values in optional members are written as null and come back absent, while
// samplePeak, a plain float-or-text member, keeps its NaN; json_round_trips still reports true for
// this reading.
TEST(ReadingJson, NonFiniteOptionalValuesComeBackAbsent) {
    AnalysisResult r = test::full_reading();
    r.loudness = -kInf;
    r.tempo->firstBeat = kNaN;
    r.signal->correlation = kInf;
    r.signal->samplePeak = kNaN;
    auto back = read(written(r));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_FALSE((*back)->loudness.has_value());
    EXPECT_FALSE((*back)->tempo->firstBeat.has_value());
    EXPECT_FALSE((*back)->signal->correlation.has_value());
    EXPECT_TRUE(std::isnan((*back)->signal->samplePeak));
    EXPECT_TRUE(json_round_trips(r));
}

// A non-finite value in a member that is not optional cannot be read back, and json_round_trips
// must return false for exactly the readings that read then refuses.
TEST(ReadingJson, NonFinitePlainValuesAreFlaggedAsUnreadable) {
    struct Case {
        const char* why;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*spoil)(AnalysisResult&);
    };
    const Case cases[] = {
        {"tuning", [](AnalysisResult& r) { r.tuningCents = kNaN; }},
        {"duration", [](AnalysisResult& r) { r.duration = kInf; }},
        {"tempo bpm", [](AnalysisResult& r) { r.tempo->bpm = kNaN; }},
        {"tempo section", [](AnalysisResult& r) { r.tempoSections[1].end = kInf; }},
        {"key section", [](AnalysisResult& r) { r.key->sections[0].start = kNaN; }},
        {"silence", [](AnalysisResult& r) { r.signal->trailingSilence = kInf; }},
        {"short-term element", [](AnalysisResult& r) { r.loudnessProfile->shortTerm[0] = -INFINITY; }},
        {"waveform element", [](AnalysisResult& r) { r.waveform.rms[3] = NAN; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AnalysisResult r = test::full_reading();
        c.spoil(r);
        EXPECT_FALSE(json_round_trips(r));
        EXPECT_FALSE(read(written(r)).ok()) << "the flag must agree with the reader";
    }
}

TEST(ReadingJson, RejectsMalformedRecords) {
    const std::string full = written(test::full_reading());
    const std::string empty = written(AnalysisResult{});
    struct Case {
        const char* why;
        std::string text;
    };
    // The reader is strict: counts must be non-negative integers that fit 32 bits, with no
    // fraction or exponent (4294967296 fails); a member given twice fails; null is refused where
    // the member is not optional; names and enum texts are case-sensitive; required members must
    // be present; and the top level must be an object or null, not the array form.
    const Case cases[] = {
        {"count with a fraction", edit(full, R"("channelCount":2)", R"("channelCount":2.0)")},
        {"count with an exponent", edit(full, R"("channelCount":2)", R"("channelCount":2e0)")},
        {"negative count", edit(full, R"("channelCount":2)", R"("channelCount":-1)")},
        {"count above 32 bits", edit(full, R"("channelCount":2)", R"("channelCount":4294967296)")},
        {"member given twice",
         edit(full, R"({"duration":241.37,)", R"({"duration":241.37,"duration":241.37,)")},
        {"null member given twice", edit(empty, R"("tempo":null,)", R"("tempo":null,"tempo":null,)")},
        {"null for a plain float", edit(full, R"("duration":241.37)", R"("duration":null)")},
        {"true peak null", edit(full, R"("truePeak":"-inf")", R"("truePeak":null)")},
        {"true peak in other letters", edit(full, R"("truePeak":"-inf")", R"("truePeak":"-Inf")")},
        {"true peak missing", edit(full, R"("truePeak":"-inf",)", "")},
        {"sample peak as a quoted number", edit(full, R"("samplePeak":-0.3)", R"("samplePeak":"-0.3")")},
        {"sample peak -Infinity", edit(full, R"("samplePeak":-0.3)", R"("samplePeak":"-Infinity")")},
        {"tempo sections null", edit(empty, R"("tempoSections":[])", R"("tempoSections":null)")},
        {"null tempo section", edit(empty, R"("tempoSections":[])", R"("tempoSections":[null])")},
        {"key sections null", edit(full, R"("sections":[{)", R"("sections":null,"x":[{)")},
        {"mode in other letters",
         edit(full, R"("mode":"minor"},"confidence")", R"("mode":"Minor"},"confidence")")},
        {"level in other letters", edit(full, R"("level":"high")", R"("level":"High")")},
        {"unknown relation", edit(full, R"("halfTime")", R"("half")")},
        {"confidence without total", edit(full, R"(,"total":12})", "}")},
        {"tempo without confidence",
         edit(full, R"("confidence":{"level":"high","agreeing":11,"total":12},)", "")},
        {"BPM is not bpm", edit(full, R"({"bpm":128.0,)", R"({"BPM":128.0,)")},
        {"text for a number", edit(full, R"("bpm":128.0)", R"("bpm":"128")")},
        {"number for a flag", edit(full, R"("isFloat":false)", R"("isFloat":0)")},
        {"bit depth with a fraction", edit(full, R"("bitDepth":24)", R"("bitDepth":24.0)")},
        {"negative bit depth", edit(full, R"("bitDepth":24)", R"("bitDepth":-1)")},
        {"null in short-term", edit(full, R"("shortTerm":[-70.0,)", R"("shortTerm":[null,)")},
        {"waveform without rms",
         edit(empty, R"("waveform":{"peaks":[],"rms":[]})", R"("waveform":{"peaks":[]})")},
        {"waveform null", edit(empty, R"("waveform":{"peaks":[],"rms":[]})", R"("waveform":null)")},
        {"key null inside a key reading",
         edit(full, R"("key":{"key":{"tonic":9,"mode":"minor"},)", R"("key":{"key":null,)")},
        {"tonic above 11", edit(full, R"({"tonic":9,"mode":"minor"},"confidence")",
                                R"({"tonic":12,"mode":"minor"},"confidence")")},
        {"negative tonic", edit(full, R"({"tonic":0,"mode":"major"})", R"({"tonic":-1,"mode":"major"})")},
        {"array form is not taken",
         "[0.0,0.0,0,null,[],null,0.0,null,0.0,null,null,null,{\"peaks\":[],\"rms\":[]},0.0]"},
        {"a number instead of an object", "3"},
    };
    // Each case must fail through parsing or shape checking; which error it gives is not checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(read(c.text).ok()) << c.text;
    }
}

TEST(ReadingJson, AcceptsWhatTheRulesAllow) {
    const std::string full = written(test::full_reading());
    const std::string empty = written(AnalysisResult{});
    struct Case {
        const char* why;
        std::string text;
        void (*check)(const AnalysisResult&);
    };
    // Integers may stand in for floats, the largest 32-bit count 4294967295 is accepted, missing
    // optional members and an empty loudness profile take default values, agreeing above total is
    // not checked, codec may be any text, and member order is free. Unknown members are skipped
    // whole, even with nested values and a repeated inner name.
    const Case cases[] = {
        {"integer for a float", edit(full, R"("sampleRate":44100.0)", R"("sampleRate":44100)"),
         [](const AnalysisResult& r) { EXPECT_EQ(r.sampleRate, 44100.0); }},
        {"largest count", edit(full, R"("channelCount":2)", R"("channelCount":4294967295)"),
         [](const AnalysisResult& r) { EXPECT_EQ(r.channelCount, 4294967295u); }},
        {"relation null", edit(full, R"("alternativeRelation":"halfTime")", R"("alternativeRelation":null)"),
         [](const AnalysisResult& r) { EXPECT_FALSE(r.tempo->alternativeRelation.has_value()); }},
        {"relation missing", edit(full, R"("alternativeRelation":"halfTime",)", ""),
         [](const AnalysisResult& r) { EXPECT_FALSE(r.tempo->alternativeRelation.has_value()); }},
        {"empty loudness profile", edit(empty, R"("loudnessProfile":null)", R"("loudnessProfile":{})"),
         [](const AnalysisResult& r) { EXPECT_EQ(r.loudnessProfile, LoudnessProfile{}); }},
        {"key reading without alternative and sections",
         edit(
             empty, R"("key":null)",
             R"("key":{"key":{"tonic":3,"mode":"major"},"confidence":{"level":"unsure","agreeing":0,"total":0}})"),
         [](const AnalysisResult& r) {
             EXPECT_FALSE(r.key->alternative.has_value());
             EXPECT_TRUE(r.key->sections.empty());
         }},
        {"agreeing above total is kept", edit(full, R"("agreeing":11)", R"("agreeing":13)"),
         [](const AnalysisResult& r) { EXPECT_EQ(r.tempo->confidence.agreeing, 13u); }},
        {"correlation missing", edit(full, R"(,"correlation":null)", ""),
         [](const AnalysisResult& r) { EXPECT_FALSE(r.signal->correlation.has_value()); }},
        {"bit depth missing", edit(full, R"("bitDepth":24,)", ""),
         [](const AnalysisResult& r) { EXPECT_FALSE(r.format->bitDepth.has_value()); }},
        {"any codec text", edit(full, R"("codec":"WAV")", R"("codec":"Something new")"),
         [](const AnalysisResult& r) { EXPECT_EQ(r.format->codec, "Something new"); }},
        {"integer element", edit(full, R"("shortTerm":[-70.0,)", R"("shortTerm":[-70,)"),
         [](const AnalysisResult& r) { EXPECT_EQ(r.loudnessProfile->shortTerm[0], -70.0f); }},
        {"sections and waveform missing",
         edit(edit(empty, R"("tempoSections":[],)", ""), R"(,"waveform":{"peaks":[],"rms":[]})", ""),
         [](const AnalysisResult& r) {
             EXPECT_TRUE(r.tempoSections.empty());
             EXPECT_TRUE(r.waveform.peaks.empty());
         }},
        {"loudness missing", edit(full, R"("loudness":-9.8,)", ""),
         [](const AnalysisResult& r) { EXPECT_FALSE(r.loudness.has_value()); }},
        {"members in another order, unknown members with nested values",
         edit(edit(full, R"({"duration":241.37,)", R"({"x":{"a":[1,{"b":null}],"a":2},"BPM":1,)"),
              R"("analysisTime":1.234})", R"("analysisTime":1.234,"duration":241.37,"y":[[]]})"),
         [](const AnalysisResult& r) { EXPECT_EQ(r, test::full_reading()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto back = read(c.text);
        ASSERT_TRUE(back.ok()) << back.error() << "\n" << c.text;
        ASSERT_TRUE(back->has_value());
        c.check(**back);
    }
}

// Top-level JSON null is a successful read holding no reading, while a bare number such as 3 is
// refused.
TEST(ReadingJson, NullIsNoReading) {
    auto back = read("null");
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->has_value());
}
