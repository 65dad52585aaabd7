/*
 * Tests the settings record's three routes: settings_to_json writes a Prefs as indented JSON in
 * one fixed form, settings_from_json reads a text strictly and refuses it whole on any bad value,
 * and settings_from_json_lenient keeps every value it can and reports damage through `whole`.
 * Round trips check that writer and readers agree on numbers, escapes, enumerations and the
 * positional array form. Keys the reader does not know are carried in the otherKeys lists and
 * written back. The file tests drive settings_path, write_settings, read_settings and
 * read_settings_checked on a temporary folder. The last tests check tempo_bounds and
 * delivery_spec_eq.
 */
#include "model/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The defaults exactly as the file holds them.
const std::string kDefaultFile = R"({
  "tempoRange": "automatic",
  "keyNotation": "both",
  "appearance": "system",
  "compact": false,
  "toured": false,
  "remembersFiles": true,
  "tag": {
    "camelot": true,
    "key": false,
    "bpm": true,
    "prefix": false,
    "decimals": false
  },
  "matchLoudness": false,
  "outputDevice": null,
  "delivery": {
    "name": "Streaming master",
    "minSampleRate": 44100.0,
    "bitDepths": [
      16,
      24
    ],
    "floatAllowed": false,
    "requireLossless": true,
    "maxTruePeak": -1.0,
    "allowClipping": false,
    "maxLeadingSilence": 2.0,
    "maxTrailingSilence": 5.0,
    "minLoudness": null,
    "maxLoudness": null
  },
  "automaticallyChecks": true,
  "automaticallyDownloads": true,
  "window": null,
  "sidebarWidth": 200.0,
  "restoreListOnce": false
})";

// The text with one piece replaced; the piece must be there.
std::string edit(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced. A piece that is not found throws, so a case whose
    // text no longer matches the writer's form fails loudly instead of quietly testing the
    // unchanged defaults.
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("not in the text: " + from);
    return text.replace(at, from.size(), to);
}

// Gives texts that differ from the writer's own output in one spot, so each case tests just one
// change.
std::string default_file_with(const std::string& from, const std::string& to) {
    return edit(kDefaultFile, from, to);
}

// Both pieces copy the writer's exact indentation. The bit depths piece ends with its comma and
// the loudness piece starts with one, because maxLoudness is the last member of delivery, so
// cutting either still leaves well-formed JSON.
const std::string kBitDepths = "\"bitDepths\": [\n      16,\n      24\n    ],";
const std::string kMaxLoudness = ",\n    \"maxLoudness\": null";

// Binary mode gives the bytes as they are on disk, with no newline translation, so they can be
// compared exactly with settings_to_json.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream truncates the file and is flushed and closed at the end of the statement,
// before the next line runs.
void spit(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Every member is moved off its default and many sit at an edge: optional limits emptied or set,
// values at the integer limits, and a device name that needs escaping.
Prefs everything_changed() {
    Prefs p;
    p.tempoRange = TempoRangeSetting::r100to200;
    p.keyNotation = KeyNotation::musical;
    p.appearance = Appearance::light;
    p.compact = true;
    p.toured = true;
    p.remembersFiles = false;
    p.tag = {false, true, false, true, true};
    p.matchLoudness = true;
    p.outputDevice = "alsa \"hw:1,0\" \\ \x01 Grüße";
    p.delivery.name = "Custom spec";
    p.delivery.minSampleRate.reset();
    // The depths are neither sorted nor small. The reader keeps their order, and 4294967295 is the
    // largest u32.
    p.delivery.bitDepths = {32, 8, 4294967295u};
    p.delivery.floatAllowed = true;
    p.delivery.requireLossless = false;
    p.delivery.maxTruePeak = -0.5;
    p.delivery.allowClipping = true;
    p.delivery.maxLeadingSilence.reset();
    p.delivery.maxTrailingSilence = 0.1;
    p.delivery.minLoudness = -16.25;
    p.delivery.maxLoudness = -1e-7;
    p.automaticallyChecks = false;
    p.automaticallyDownloads = false;
    // The members go in the order x, y, width, height, maximised. x and height sit at the i32
    // minimum and maximum.
    p.window = WindowPlacement{std::numeric_limits<std::int32_t>::min(), -8, 1280,
                               std::numeric_limits<std::int32_t>::max(), true};
    p.sidebarWidth = 263.7f;
    p.restoreListOnce = true;
    return p;
}

}  // namespace

// Every double is written with a fraction (44100.0, 200.0), and an empty optional is written as
// null.
TEST(SettingsWrite, DefaultsInTheExactForm) { EXPECT_EQ(settings_to_json(Prefs{}), kDefaultFile); }

TEST(SettingsWrite, NestedRecordsEscapesAndEmptyList) {
    Prefs p = everything_changed();
    // An empty list must come out as "[]" on one line, not as brackets on separate lines.
    p.delivery.bitDepths.clear();
    const std::string text = settings_to_json(p);
    EXPECT_NE(text.find("\n  \"outputDevice\": \"alsa \\\"hw:1,0\\\" \\\\ \\u0001 Grüße\",\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n    \"bitDepths\": [],\n"), std::string::npos) << text;
    // The i32 limits come out as plain integers, with no fraction or exponent.
    EXPECT_NE(text.find("\n  \"window\": {\n    \"x\": -2147483648,\n    \"y\": -8,\n    \"width\": 1280,\n"
                        "    \"height\": 2147483647,\n    \"maximised\": true\n  },\n"),
              std::string::npos)
        << text;
    // The float 263.7f is 263.70001220703125 as a double. The writer gives the shortest digits
    // that read back to the same float.
    EXPECT_NE(text.find("\n  \"sidebarWidth\": 263.7,\n"), std::string::npos) << text;
    // -1e-7 is kept in exponent form, and as the last member of delivery it has no trailing comma.
    EXPECT_NE(text.find("\n    \"maxLoudness\": -1e-7\n  },\n"), std::string::npos) << text;
}

TEST(SettingsWrite, ReadsBackToTheSameRecord) {
    struct Case {
        const char* name;
        Prefs prefs;
    };
    Prefs small_numbers;
    // 1e-7f and 1e300 test exponent form. -0.0 must keep its sign. 0.1 + 0.2 is
    // 0.30000000000000004 and needs all 17 digits to come back equal.
    small_numbers.sidebarWidth = 1e-7f;
    small_numbers.delivery.minSampleRate = 1e300;
    small_numbers.delivery.maxTruePeak = -0.0;
    small_numbers.delivery.minLoudness = 0.1 + 0.2;
    Prefs huge_width;
    // This must read back as the largest float, not as infinity. A value beyond the float range
    // reads as infinity (see the -1e39 case), so the written digits must stay within it.
    huge_width.sidebarWidth = std::numeric_limits<float>::max();
    const Case cases[] = {
        {"defaults", Prefs{}},
        {"every member changed", everything_changed()},
        {"numbers in exponent form and shortest digits", small_numbers},
        {"largest float width", huge_width},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto back = settings_from_json(settings_to_json(c.prefs));
        ASSERT_TRUE(back.has_value());
        // For doubles, -0.0 == 0.0, so equality alone would not catch a lost sign. The next line
        // checks the sign separately.
        EXPECT_EQ(*back, c.prefs);
        EXPECT_EQ(std::signbit(*back->delivery.maxTruePeak), std::signbit(*c.prefs.delivery.maxTruePeak));
    }
}

TEST(SettingsWrite, NonFiniteValuesKeepTheFileReadable) {
    Prefs p;
    p.compact = true;
    p.sidebarWidth = std::numeric_limits<float>::infinity();
    // JSON has no infinity or NaN. The NaN limit comes back empty at 372, and the compact flag at
    // 370 shows the rest of the record survived.
    p.delivery.maxTruePeak = std::numeric_limits<double>::quiet_NaN();
    const auto back = settings_from_json(settings_to_json(p));
    // A null width would make the reader drop every setting; the default width is written instead.
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->compact);
    EXPECT_EQ(back->sidebarWidth, 200.0f);
    EXPECT_FALSE(back->delivery.maxTruePeak.has_value());
}

// Each text must pass the strict reader. The result must equal the defaults with `want` applied,
// so any key a text omits keeps its default.
TEST(SettingsRead, AcceptedTexts) {
    using Change = std::function<void(Prefs&)>;
    struct Case {
        const char* name;
        std::string text;
        Change want;  // applied to the defaults
    };
    // Leaves the defaults as they are, for texts that change nothing.
    const Change none = [](Prefs&) {};
    const std::string window = R"({"x":-8,"y":0,"width":1280,"height":800,"maximised":true})";
    const Case cases[] = {
        {"empty object", "{}", none},
        {"white space around the value", " \t\r\n{}\r\n\t ", none},
        {"empty array", "[]", none},
        {"the writer's own defaults", kDefaultFile, none},
        {"aurora is dark", R"({"appearance":"aurora"})", [](Prefs& p) { p.appearance = Appearance::dark; }},
        {"tempo range", R"({"tempoRange":"r80to160"})",
         [](Prefs& p) { p.tempoRange = TempoRangeSetting::r80to160; }},
        {"enumeration as a one-member object", R"({"keyNotation":{"camelot":null}})",
         [](Prefs& p) { p.keyNotation = KeyNotation::camelot; }},
        {"missing optional delivery number is none, the rest is kept",
         edit(default_file_with(kMaxLoudness, ""), "\"compact\": false", "\"compact\": true"),
         [](Prefs& p) { p.compact = true; }},
        {"delivery lacking every limit",
         R"({"delivery":{"name":"n","bitDepths":[],"floatAllowed":true,"requireLossless":false,"allowClipping":true}})",
         [](Prefs& p) { p.delivery = DeliverySpec{"n", {}, {}, true, false, {}, true, {}, {}, {}, {}}; }},
        {"bit depths keep their order and the u32 range",
         R"({"delivery":{"name":"","bitDepths":[32,0,4294967295],
          "floatAllowed":false,"requireLossless":false,"allowClipping":false,"minLoudness":-16}})",
         [](Prefs& p) {
             // A delivery object replaces the built-in spec as a whole: limits it omits become
             // empty instead of keeping the built-in ones. The "lacking every limit" case shows
             // the same. A minLoudness written as the integer -16 is read as a double.
             p.delivery = DeliverySpec{};
             p.delivery.bitDepths = {32, 0, 4294967295u};
             p.delivery.floatAllowed = p.delivery.allowClipping = false;
             p.delivery.minLoudness = -16.0;
         }},
        {"window null", R"({"window":null})", none},
        {"window", R"({"window":)" + window + "}",
         [](Prefs& p) {
             // The window object fills the placement member by member, in the order x, y, width,
             // height, maximised.
             p.window = WindowPlacement{-8, 0, 1280, 800, true};
         }},
        {"window at the i32 limits",
         R"({"window":{"x":-2147483648,"y":2147483647,"width":1,"height":1,"maximised":false}})",
         [](Prefs& p) {
             // The i32 minimum and maximum are accepted for window coordinates.
             p.window = WindowPlacement{-2147483648, 2147483647, 1, 1, false};
         }},
        {"sidebar width beyond the drawn range is kept", R"({"sidebarWidth":500})",
         [](Prefs& p) { p.sidebarWidth = 500.0f; }},
        {"sidebar width as a fraction", R"({"sidebarWidth":260.5})",
         [](Prefs& p) { p.sidebarWidth = 260.5f; }},
        {"sidebar width beyond the float range", R"({"sidebarWidth":-1e39})",
         [](Prefs& p) { p.sidebarWidth = -std::numeric_limits<float>::infinity(); }},
        {"output device", R"({"outputDevice":"hw:1"})", [](Prefs& p) { p.outputDevice = "hw:1"; }},
        {"unknown keys at every level",
         R"({"zoom":[1,{"a":null}],"tag":{"colour":1,"key":true},"window":{"x":-8,"y":0,"width":1280,"height":800,"maximised":true,"monitor":2},
            "delivery":{"name":"n","note":{},"bitDepths":[],"floatAllowed":true,"requireLossless":false,"allowClipping":true}})",
         [](Prefs& p) {
             // The strict reader also takes unknown keys inside tag, window and delivery. Only the
             // known members are applied, so tag.key changes while the other flags keep their
             // defaults.
             p.tag.key = true;
             p.window = WindowPlacement{-8, 0, 1280, 800, true};
             p.delivery = DeliverySpec{"n", {}, {}, true, false, {}, true, {}, {}, {}, {}};
         }},
        {"short Prefs array: the rest keep their defaults", R"(["r90to180","camelot"])",
         [](Prefs& p) {
             // The array form is positional and follows the written order of the file: tempoRange,
             // then keyNotation. A shorter array leaves the later members at their defaults.
             p.tempoRange = TempoRangeSetting::r90to180;
             p.keyNotation = KeyNotation::camelot;
         }},
        {"short tag array", R"({"tag":[false]})", [](Prefs& p) { p.tag.camelot = false; }},
        {"window array", R"({"window":[1,2,300,400,true]})",
         [](Prefs& p) {
             // Unlike the top-level array, a window array needs all five members; the four-member
             // array is refused in the next test.
             p.window = WindowPlacement{1, 2, 300, 400, true};
         }},
        {"full delivery array", R"({"delivery":["n",null,[24],true,false,null,true,null,null,-20,-10]})",
         [](Prefs& p) {
             // A delivery array must hold all eleven members in the aggregate order. A ten-member
             // one is refused.
             p.delivery = DeliverySpec{"n", {}, {24}, true, false, {}, true, {}, {}, -20.0, -10.0};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prefs want;
        c.want(want);
        const auto got = settings_from_json(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, want);
    }
}

// The strict reader refuses each text outright. The text must be exactly one JSON object or array,
// with no byte-order mark. Integer members must be written without a fraction, as in the 100.0 and
// 16.0 cases. Repeated keys are refused even when the key is unknown.
TEST(SettingsRead, RejectedTexts) {
    // Every window member is required, unlike the optional delivery limits.
    const std::string window_without_maximised = R"({"window":{"x":0,"y":0,"width":900,"height":700}})";
    const struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty file", ""},
        {"null", "null"},
        {"text after the value", "{} x"},
        {"a second value", "{}{}"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"malformed", R"({"compact":true,})"},
        {"string that is not UTF-8", "{\"outputDevice\":\"\xff\"}"},
        {"unknown tempo range text", R"({"tempoRange":"r85to170"})"},
        {"enumeration text is case-sensitive", R"({"tempoRange":"R80to160"})"},
        {"enumeration as a number", R"({"tempoRange":2})"},
        {"enumeration object with a value", R"({"keyNotation":{"camelot":0}})"},
        {"enumeration object with two members", R"({"keyNotation":{"camelot":null,"both":null}})"},
        {"empty enumeration object", R"({"keyNotation":{}})"},
        {"aurora is read, not written as a key notation", R"({"keyNotation":"aurora"})"},
        {"delivery lacking bitDepths", default_file_with(kBitDepths, "")},
        {"delivery lacking its name",
         R"({"delivery":{"bitDepths":[],"floatAllowed":true,"requireLossless":false,"allowClipping":true}})"},
        {"delivery null", R"({"delivery":null})"},
        {"tag null", R"({"tag":null})"},
        {"window without maximised", window_without_maximised},
        {"window x with a fraction",
         R"({"window":{"x":1.5,"y":0,"width":900,"height":700,"maximised":false}})"},
        {"window x written as a float",
         R"({"window":{"x":100.0,"y":0,"width":900,"height":700,"maximised":false}})"},
        {"window x above i32",
         R"({"window":{"x":2147483648,"y":0,"width":900,"height":700,"maximised":false}})"},
        {"window x below i32",
         R"({"window":{"x":-2147483649,"y":0,"width":900,"height":700,"maximised":false}})"},
        {"negative bit depth", default_file_with("16,", "-1,")},
        {"bit depth above u32", default_file_with("16,", "4294967296,")},
        {"bit depth written as a float", default_file_with("16,", "16.0,")},
        {"sidebar width null", default_file_with("200.0", "null")},
        {"sidebar width as text", R"({"sidebarWidth":"260"})"},
        {"boolean as a number", R"({"compact":1})"},
        {"boolean as text", R"({"compact":"true"})"},
        {"boolean null", R"({"compact":null})"},
        {"output device as a number", R"({"outputDevice":5})"},
        {"the same key twice", R"({"compact":true,"compact":true})"},
        {"the same key twice in tag", R"({"tag":{"key":true,"key":true}})"},
        {"the same unknown key twice", R"({"zoom":1,"zoom":2})"},
        {"short window array", R"({"window":[1,2,300,400]})"},
        {"short delivery array", R"({"delivery":["n",null,[24],true,false,null,true,null,null,-20]})"},
        {"tag array too long", R"({"tag":[true,true,true,true,true,true]})"},
        {"Prefs array too long",
         R"(["automatic","both","system",false,false,true,[],false,null,)"
         R"(["n",null,[],true,false,null,true,null,null,null,null],true,true,null,200,false,false])"},
        {"outer value not a record", R"("automatic")"},
    };
    // A rejected text gives no value at all, not a partial record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(settings_from_json(c.text).has_value()) << c.text;
    }
}

// The strict reader maps "aurora" to dark, and the writer writes it as "dark". The unknown "zoom"
// read here is not written back, while the lenient reader keeps such keys (see 611).
TEST(SettingsRead, AuroraIsWrittenBackAsDark) {
    const auto prefs = settings_from_json(R"({"appearance":"aurora","zoom":3})");
    ASSERT_TRUE(prefs.has_value());
    const std::string text = settings_to_json(*prefs);
    EXPECT_NE(text.find("\"appearance\": \"dark\","), std::string::npos);
    EXPECT_EQ(text.find("aurora"), std::string::npos);
    EXPECT_EQ(text.find("zoom"), std::string::npos);
}

TEST(SettingsFile, UnreadableFilesGiveTheDefaults) {
    TempDir dir;
    // Apart from its size, this text would parse, since trailing white space is allowed. The file
    // is over 4 MiB, so only its size makes it unreadable.
    spit(dir / "too-large.json", R"({"compact":true})" + std::string((4u << 20) + 1, ' '));
    fs::create_directory(dir / "folder.json");
    // A named pipe with no writer would block a plain read. The test only finishes if the reader
    // refuses it without waiting.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    spit(dir / "not-json.json", R"({"compact":tru)");
    const struct Case {
        const char* name;
        bool whole;
    } cases[] = {
        {"missing.json", true},  // nothing there is nothing lost
        {"too-large.json", false},
        {"folder.json", false},
        {"fifo.json", false},
        {"not-json.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `whole` is true only for the missing file. Any file that exists but cannot be used gives
        // the defaults with `whole` false, which tells damage apart from a first run.
        const SettingsRead read = read_settings_checked(dir / c.name);
        EXPECT_EQ(read.prefs, Prefs{});
        EXPECT_EQ(read.whole, c.whole);
    }
}

// A value an older or newer build may write costs that one setting, never the others.
TEST(SettingsFile, ABadValueKeepsEveryOtherSetting) {
    const struct Case {
        const char* name;
        const char* text;
        std::function<void(Prefs&)> want;  // applied to the defaults
    } cases[] = {
        {"unknown tempo range", R"({"compact":true,"toured":true,"tempoRange":"r85to170"})",
         [](Prefs& p) { p.compact = p.toured = true; }},
        {"wrong type", R"({"compact":"yes","toured":true,"sidebarWidth":250})",
         [](Prefs& p) {
             p.toured = true;
             p.sidebarWidth = 250.0f;
         }},
        {"delivery half bad stays the built-in one",
         R"({"delivery":{"name":"X","bitDepths":[16,-1],"floatAllowed":true,"requireLossless":true,"allowClipping":true},"matchLoudness":true})",
         [](Prefs& p) { p.matchLoudness = true; }},
        {"window with a fraction", R"({"window":{"x":1.5,"y":0,"width":800,"height":600,"maximised":false},"keyNotation":"camelot"})",
         [](Prefs& p) { p.keyNotation = KeyNotation::camelot; }},
        {"repeated key: the later one", R"({"compact":false,"compact":true})", [](Prefs& p) { p.compact = true; }},
        {"array form with a bad member", R"(["r70to140", 5, "dark"])",
         [](Prefs& p) {
             p.tempoRange = TempoRangeSetting::r70to140;
             p.appearance = Appearance::dark;
         }},
    };
    // The lenient reader drops only the bad value, and `whole` records that something was lost.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prefs want;
        c.want(want);
        // A half-bad delivery costs the whole delivery record, not just its bad depth. A repeated
        // key takes its later value. In the array form a bad member keeps its default without
        // moving the members after it.
        const SettingsRead read = settings_from_json_lenient(c.text);
        EXPECT_EQ(read.prefs, want);
        EXPECT_FALSE(read.whole);
        EXPECT_FALSE(settings_from_json(c.text).has_value()) << "the strict reader still refuses it";
    }
    // A known key beside an unknown one gives a whole read.
    const SettingsRead good = settings_from_json_lenient(R"({"compact":true,"zoom":3})");
    EXPECT_TRUE(good.whole) << "an unknown key is skipped, not a damage";
    EXPECT_TRUE(good.prefs.compact);
}

// A newer build's keys come back unchanged from a write by this one, its nested values included;
// a key of our own among them is not written twice.
TEST(SettingsFile, KeysOfANewerBuildAreKeptWhenWriting) {
    // 18446744073709551615 does not fit in a signed 64-bit integer. It must survive as the text it
    // was written as.
    const SettingsRead read = settings_from_json_lenient(
        R"({"compact":true,"panes":{"left":[1,-2,"x\"y"],"on":null},"zoom":1.5,"big":18446744073709551615})");
    EXPECT_TRUE(read.whole);
    Prefs prefs = read.prefs;
    prefs.toured = true;
    // An entry named like a known key must not produce a second "compact". The record's own value
    // (false from this entry, or true from the record) wins, as the read-back at 608 shows.
    prefs.otherKeys.emplace_back("compact", "false");
    const std::string written = settings_to_json(prefs);
    const auto parsed = parse_json(written);
    ASSERT_TRUE(parsed) << written;
    std::vector<std::string> keys;
    // Counts the top-level keys of the written text, parsed by the general JSON reader, to find
    // duplicates.
    for (const JsonMember& m : parsed.value().members) keys.push_back(m.key);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "compact"), 1) << written;
    const SettingsRead again = settings_from_json_lenient(written);
    EXPECT_TRUE(again.prefs.compact && again.prefs.toured);
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"panes", R"({"left":[1,-2,"x\"y"],"on":null})"}, {"zoom", "1.5"}, {"big", "18446744073709551615"}};
    // Unknown values are kept as their raw JSON text, escapes included, in the order they were
    // read.
    EXPECT_EQ(again.prefs.otherKeys, kept) << written;
}

// Inside the records too: what a newer build added to "tag", "delivery" and "window" comes back
// from a write by this one, after their known members. Another delivery target drops the old one's,
// and a record that could not be read keeps none.
TEST(SettingsFile, NestedKeysOfANewerBuildAreKeptWhenWriting) {
    const SettingsRead read = settings_from_json_lenient(R"({"tag":{"bpm":false,"energy":true},
        "delivery":{"name":"Club","bitDepths":[24],"floatAllowed":false,"requireLossless":true,
                    "allowClipping":false,"maxDialogue":-24.0},
        "window":{"x":1,"y":2,"width":900,"height":600,"maximised":false,"screen":"DP-1","key":3}})");
    ASSERT_TRUE(read.whole);
    EXPECT_FALSE(read.prefs.tag.bpm);
    // The nested unknown keys must come back after the record's known members.
    const std::string written = settings_to_json(read.prefs);
    const SettingsRead again = settings_from_json_lenient(written);
    using Keys = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(again.prefs.otherTagKeys, (Keys{{"energy", "true"}})) << written;
    // "-24.0" stays as it was written, not reformatted as a number.
    EXPECT_EQ(again.prefs.otherDeliveryKeys, (Keys{{"maxDialogue", "-24.0"}})) << written;
    EXPECT_EQ(again.prefs.otherWindowKeys, (Keys{{"screen", R"("DP-1")"}, {"key", "3"}})) << written;
    EXPECT_TRUE(settings_from_json(written).has_value()) << "the strict reader takes it: " << written;
    // Writing the read-back record gives the same text again, so repeated saves do not drift.
    EXPECT_EQ(settings_to_json(again.prefs), written);

    Prefs same = again.prefs;
    DeliverySpec stricter = same.delivery;
    stricter.allowClipping = true;
    // Changing a flag while keeping the target's name keeps the extra delivery keys. Giving a new
    // name drops them.
    set_delivery(same, stricter);
    EXPECT_EQ(same.otherDeliveryKeys, again.prefs.otherDeliveryKeys) << "the same target keeps them";
    Prefs other = again.prefs;
    DeliverySpec renamed = other.delivery;
    renamed.name = "Streaming";
    set_delivery(other, renamed);
    EXPECT_TRUE(other.otherDeliveryKeys.empty()) << "another target's limits are not the user's";

    // A record with a bad member keeps none of its unknown keys: a string x drops the window's
    // extras, and bpm 7 drops the tag's extras.
    const SettingsRead damaged = settings_from_json_lenient(R"({"window":{"x":"left","y":2,"width":900,
        "height":600,"maximised":false,"screen":"DP-1"},"tag":{"bpm":7,"energy":true}})");
    EXPECT_FALSE(damaged.whole);
    EXPECT_TRUE(damaged.prefs.otherWindowKeys.empty());
    EXPECT_TRUE(damaged.prefs.otherTagKeys.empty());
}

TEST(SettingsFile, WriteThenReadInTheDataFolder) {
    TempDir dir;
    // The settings file is "settings.json" directly inside the given data folder.
    const fs::path path = settings_path(dir / "Kestrune");
    EXPECT_EQ(path, dir / "Kestrune" / "settings.json");

    Prefs p = everything_changed();
    // write_settings gives a false value when it succeeds and a true one when it fails (see 680).
    EXPECT_FALSE(write_settings(p, path));  // creates the missing data folder
    EXPECT_EQ(slurp(path), settings_to_json(p));
    // The user's own: folder and file for their owner only.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Kestrune").c_str(), &st), 0);
    // The folder is created with mode 0700 and the file with 0600. Masking with 0777 ignores the
    // type bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_settings(path), p);

    p.delivery = default_delivery_spec();
    // This write replaces an existing file. Afterwards the folder holds only settings.json.
    write_settings(p, path);
    EXPECT_EQ(read_settings(path), p);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Kestrune"), fs::directory_iterator{}), 1)
        << "no temporary file is left";
}

TEST(SettingsFile, FailedWriteIsReportedAndLeavesTheTargetAlone) {
    TempDir dir;
    // A non-empty folder where the file should be: the rename over it fails.
    const fs::path path = dir / "settings.json";
    fs::create_directory(path);
    spit(path / "keep", "x");
    // A true result reports the failure. The folder in the way and its content stay untouched.
    EXPECT_TRUE(write_settings(Prefs{}, path));
    EXPECT_EQ(slurp(path / "keep"), "x");
    // Only the folder remains, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(Settings, TempoBounds) {
    const struct Case {
        TempoRangeSetting range;
        TempoRange want;
    } cases[] = {
        {TempoRangeSetting::automatic, {60.0, 200.0}},  {TempoRangeSetting::r70to140, {70.0, 140.0}},
        {TempoRangeSetting::r80to160, {80.0, 160.0}},   {TempoRangeSetting::r90to180, {90.0, 180.0}},
        {TempoRangeSetting::r100to200, {100.0, 200.0}},
    };
    // The enumeration is cast to int so a failure message can show which range failed.
    for (const auto& c : cases) EXPECT_EQ(tempo_bounds(c.range), c.want) << static_cast<int>(c.range);
}

// delivery_spec_eq compares every member by value. The order of the bit depths and the case of the
// name both count. An emptied or added limit makes the specs unequal.
TEST(Settings, DeliverySpecEquality) {
    using Change = std::function<void(DeliverySpec&)>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct Case {
        const char* name;
        Change change;
        bool equal;
    } cases[] = {
        {"unchanged", [](DeliverySpec&) {}, true},
        {"true peak -0.5: a custom target", [](DeliverySpec& d) { d.maxTruePeak = -0.5; }, false},
        {"true peak edited back to -1.0", [](DeliverySpec& d) { d.maxTruePeak = -1.0; }, true},
        {"name differs in case", [](DeliverySpec& d) { d.name = "Streaming Master"; }, false},
        {"bit depths in another order",
         [](DeliverySpec& d) {
             d.bitDepths = {24, 16};
         },
         false},
        {"one more bit depth", [](DeliverySpec& d) { d.bitDepths.push_back(32); }, false},
        {"limit absent", [](DeliverySpec& d) { d.maxTrailingSilence.reset(); }, false},
        {"limit present", [](DeliverySpec& d) { d.maxLoudness = -9.0; }, false},
        {"a flag", [](DeliverySpec& d) { d.allowClipping = true; }, false},
        {"NaN never equals", [&](DeliverySpec& d) { d.minSampleRate = nan; }, false},
    };
    const DeliverySpec builtin = default_delivery_spec();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliverySpec d = builtin;
        c.change(d);
        // Each case is checked with the arguments in both orders, so the comparison must give the
        // same answer either way.
        EXPECT_EQ(delivery_spec_eq(d, builtin), c.equal);
        EXPECT_EQ(delivery_spec_eq(builtin, d), c.equal);
    }
    DeliverySpec zero = builtin, negative_zero = builtin;
    zero.minLoudness = 0.0;
    negative_zero.minLoudness = -0.0;
    // The limits are compared as doubles, where 0.0 == -0.0.
    EXPECT_TRUE(delivery_spec_eq(zero, negative_zero));
    DeliverySpec with_nan = builtin;
    with_nan.maxTruePeak = nan;
    // A NaN limit makes a spec unequal even to itself.
    EXPECT_FALSE(delivery_spec_eq(with_nan, with_nan));
}
