#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>
#include <optional>
#include <string>

#include "model/tagger.hpp"

using namespace kestrune;

namespace {

constexpr TagWord kCam = TagWord::camelot;
constexpr TagWord kKey = TagWord::key;
constexpr TagWord kBpm = TagWord::bpm;
constexpr std::uint8_t kAfter = 1;
constexpr std::uint8_t kBefore = 0;

const MusicalKey kAMinor{9, KeyMode::minor};  // 8A

ExportRecord record_with(std::optional<MusicalKey> key, std::optional<double> bpm) {
    ExportRecord rec;
    rec.path = "/music/Song.mp3";
    if (key) {
        KeyReading k;
        k.key = *key;
        rec.result.key = k;
    }
    if (bpm) {
        TempoReading t;
        t.bpm = *bpm;
        rec.result.tempo = t;
    }
    return rec;
}

std::optional<std::string> tag(const std::string& name, const TagOptions& options,
                               std::optional<MusicalKey> key, std::optional<double> bpm,
                               const WrittenTag& written = {}) {
    return tag_file_name(std::filesystem::path("/music/Album") / name, record_with(key, bpm), options,
                         written);
}

}  // namespace

TEST(Tagger, ProposedNames) {
    struct Case {
        const char* why;
        const char* name;
        const TagOptions& options;
        std::optional<MusicalKey> key;
        std::optional<double> bpm;
        std::optional<std::string> want;
    };
    // Named once: a vector in each row of a large table trips a false maybe-uninitialized warning.
    const TagOptions cam_bpm_after{{kCam, kBpm}, kAfter, false};
    const TagOptions cam_bpm_before{{kCam, kBpm}, kBefore, false};
    const TagOptions cam_bpm_7{{kCam, kBpm}, 7, false};
    const TagOptions all_after{{kCam, kKey, kBpm}, kAfter, false};
    const TagOptions all_after_dec{{kCam, kKey, kBpm}, kAfter, true};
    const TagOptions key_after{{kKey}, kAfter, false};
    const TagOptions key_before{{kKey}, kBefore, false};
    const TagOptions none_after{{}, kAfter, false};
    const TagOptions bpm_after{{kBpm}, kAfter, false};
    const TagOptions bpm_after_dec{{kBpm}, kAfter, true};
    const TagOptions cam_key_after{{kCam, kKey}, kAfter, false};
    const Case cases[] = {
        {"tags after the title", "Song.mp3", cam_bpm_after, kAMinor, 128, "Song [8A 128].mp3"},
        {"tags before the title", "Song.mp3", cam_bpm_before, kAMinor, 128, "8A 128 - Song.mp3"},
        {"any suffix value but 1 puts them before", "Song.mp3", cam_bpm_7, kAMinor, 128, "8A 128 - Song.mp3"},
        {"all three words with decimals", "Song.mp3", all_after_dec, kAMinor, 128, "Song [8A Am 128.00].mp3"},

        {"an old group after the title is replaced", "Song [8A 128].mp3", all_after_dec, kAMinor, 128,
         "Song [8A Am 128.00].mp3"},
        {"an old group before the title is replaced", "8A 128 - Song.mp3", key_before, kAMinor, 128,
         "Am - Song.mp3"},
        {"a group of another reading is the user's", "Song [8A 128].mp3", cam_bpm_after, kAMinor, 130,
         "Song [8A 128] [8A 130].mp3"},
        {"switching to before moves the group", "Song [8A 128].mp3", cam_bpm_before, kAMinor, 128,
         "8A 128 - Song.mp3"},
        {"switching to after moves the group", "8A 128 - Song.mp3", cam_bpm_after, kAMinor, 128,
         "Song [8A 128].mp3"},
        {"a group at each end: both go", "8A 128 - Song [8A 128].mp3", cam_bpm_after, kAMinor, 128,
         "Song [8A 128].mp3"},
        {"a decimal tempo group is recognised", "Song [8A Am 127.50].mp3", cam_bpm_after, kAMinor, 127.5,
         "Song [8A 128].mp3"},

        {"the key alone may be the user's", "Song [Am].mp3", cam_bpm_after, kAMinor, 128,
         "Song [Am] [8A 128].mp3"},
        {"likewise before the title", "Am - Song.mp3", cam_bpm_before, kAMinor, 128,
         "8A 128 - Am - Song.mp3"},
        {"another key alone is the user's", "Song [A].mp3", cam_bpm_after, kAMinor, 128,
         "Song [A] [8A 128].mp3"},
        {"a name that holds the very group already stays", "Song [Am].mp3", key_after, kAMinor, 128,
         "Song [Am].mp3"},
        {"likewise before the title", "Am - Song.mp3", key_before, kAMinor, 128, "Am - Song.mp3"},
        {"a bracketed title behind an old prefix is the title", "8A 120 - [8A].wav", cam_bpm_before, kAMinor,
         120, "8A 120 - [8A].wav"},
        {"a bracket that is not tags stays", "Song [Live].mp3", cam_bpm_after, kAMinor, 128,
         "Song [Live] [8A 128].mp3"},
        {"two spaces inside the group", "Song [8A  128].mp3", cam_bpm_after, kAMinor, 128,
         "Song [8A  128] [8A 128].mp3"},
        {"no space before the bracket", "Song[8A 128].mp3", cam_bpm_after, kAMinor, 128,
         "Song[8A 128] [8A 128].mp3"},
        {"a bracket at the very start", "[8A 128].mp3", cam_bpm_before, kAMinor, 128, "8A 128 - [8A 128].mp3"},
        {"a name that is just this run's group is tagged already", "[8A 128].mp3", cam_bpm_after, kAMinor,
         128, "[8A 128].mp3"},
        {"an old prefix and nothing else, before", "8A 128 - .mp3", cam_bpm_before, kAMinor, 128,
         "8A 128 - .mp3"},
        // A name never begins with the space before a tag.
        {"an old prefix and nothing else, after", "8A 128 - .mp3", cam_bpm_after, kAMinor, 128,
         "[8A 128].mp3"},
        {"likewise without an extension", "8A 128 - ", cam_bpm_after, kAMinor, 128, "[8A 128]"},
        {"a name that is only its leading dot and more is a title", ".mp3", cam_bpm_after, kAMinor, 128,
         ".mp3 [8A 128]"},
        {"tag words without \" - \" are a title", "8A 128.mp3", cam_bpm_after, kAMinor, 128,
         "8A 128 [8A 128].mp3"},

        {"no key: only the tempo", "Song.mp3", all_after, std::nullopt, 128, "Song [128].mp3"},
        {"no tempo: only the key words", "Song.mp3", all_after, kAMinor, std::nullopt, "Song [8A Am].mp3"},
        {"no readings: no proposal", "Song.mp3", all_after, std::nullopt, std::nullopt, std::nullopt},
        {"no words enabled: no proposal", "Song.mp3", none_after, kAMinor, 128, std::nullopt},
        {"a tempo that is not a number adds no word", "Song.mp3", cam_bpm_after, kAMinor,
         std::numeric_limits<double>::quiet_NaN(), "Song [8A].mp3"},

        {"no dot, no extension", "Song", cam_bpm_after, kAMinor, 128, "Song [8A 128]"},
        {"a leading dot is not an extension", ".hidden", cam_bpm_after, kAMinor, 128, ".hidden [8A 128]"},
        {"a trailing dot is kept", "Song.", cam_bpm_after, kAMinor, 128, "Song [8A 128]."},
        {"and so is the last part before it", "Song.mp3.", cam_bpm_after, kAMinor, 128, "Song.mp3 [8A 128]."},
        {"the point of a tempo in a group is no extension", "Song [8A 126.25]", cam_bpm_after, kAMinor,
         126.25, "Song [8A 126]"},
        {"nor in a prefix group", "8A 126.25 - Song", cam_bpm_before, kAMinor, 126.25, "8A 126 - Song"},
        {"only the last dot starts the extension", "Song.Final.WAV", cam_bpm_after, kAMinor, 128,
         "Song.Final [8A 128].WAV"},
        {"folder and drive separators become hyphens", "AC:DC \\ Live.mp3", cam_bpm_after, kAMinor, 128,
         "AC-DC - Live [8A 128].mp3"},

        {"127.5 rounds half away", "Song.mp3", bpm_after, std::nullopt, 127.5, "Song [128].mp3"},
        {"two decimals", "Song.mp3", bpm_after_dec, std::nullopt, 92.5, "Song [92.50].mp3"},
        {"F sharp minor", "Song.mp3", cam_key_after, MusicalKey{6, KeyMode::minor}, std::nullopt,
         "Song [11A F#m].mp3"},
        {"B flat major", "Song.mp3", cam_key_after, MusicalKey{10, KeyMode::major}, std::nullopt,
         "Song [6B Bb].mp3"},
        {"non-ASCII titles are kept", "Caf\u00e9 \u266A.flac", cam_bpm_after, kAMinor, 128,
         "Caf\u00e9 \u266A [8A 128].flac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tag(c.name, c.options, c.key, c.bpm), c.want);
    }
}

TEST(Tagger, TaggingAgainKeepsTheName) {
    const char* names[] = {"Song.mp3",  "Song [Live].wav", "8A 128 - Old.flac", "Old [1B 90.5].aiff",
                           "Song",      "AC:DC.mp3",       ".hidden",           "Song.mp3.",
                           "[8A].wav",  "Song.x [8A 126.25]", "8A -",           "Song.mp3 [6A 128]",
                           "8A 120 - .wav", "[12B 120].",
                           // Read as tagged only once the colon is written as a dash.
                           "C#m 126.25 : Song.wav", "12A 126 : Song.wav", "Dbm 126 : Song.wav"};
    const TagOptions options[] = {
        {{kCam, kBpm}, kAfter, false}, {{kCam, kBpm}, kBefore, true}, {{kCam, kKey, kBpm}, kAfter, true},
        {{kKey, kBpm}, kBefore, false}, {{kCam}, kAfter, false},       {{kCam, kKey}, kBefore, false},
    };
    for (const char* name : names) {
        for (const auto& o : options) {
            SCOPED_TRACE(std::string(name) + " suffix=" + std::to_string(o.suffix));
            const auto once = tag(name, o, MusicalKey{1, KeyMode::minor}, 126.25);
            ASSERT_TRUE(once);
            EXPECT_EQ(tag(*once, o, MusicalKey{1, KeyMode::minor}, 126.25), once);
            // Likewise with the record of what the first run wrote.
            const ExportRecord rec = record_with(MusicalKey{1, KeyMode::minor}, 126.25);
            EXPECT_EQ(tag(*once, o, MusicalKey{1, KeyMode::minor}, 126.25, written_tag_of(rec, o)), once);
        }
    }
}

TEST(Tagger, NameThatIsNotUtf8KeepsItsBytes) {
    // Its bytes come through as they are, never as U+FFFD.
    const ExportRecord rec = record_with(kAMinor, 128);
    const TagOptions options{{kCam, kBpm}, kAfter, false};
    EXPECT_EQ(tag_file_name("/music/Caf\xE9.wav", rec, options), "Caf\xE9 [8A 128].wav");
    // An overlong "/" is two bytes, not a separator.
    EXPECT_EQ(tag_file_name("/music/\xC0\xAF.wav", rec, options), "\xC0\xAF [8A 128].wav");
    EXPECT_EQ(tag_file_name("/music/Caf\xE9 [8A 128].wav", rec, options), "Caf\xE9 [8A 128].wav");
    // A folder that is not UTF-8 does not matter: only the name is proposed.
    EXPECT_EQ(tag_file_name("/m\xFFsic/Song.wav", rec, options), "Song [8A 128].wav");
    // A path that names no file cannot be renamed.
    EXPECT_EQ(tag_file_name("/music/", rec, options), std::nullopt);
    EXPECT_EQ(tag_file_name("/music/..", rec, options), std::nullopt);
}

TEST(Tagger, NextTagWordSkipsAbsentReadings) {
    const ExportRecord rec = record_with(std::nullopt, 99.0);
    const TagOptions options{{kCam, kBpm, kKey}, kAfter, true};
    std::size_t cursor = 0;
    EXPECT_EQ(next_tag_word(options, rec, cursor), "99.00");
    EXPECT_EQ(cursor, 2u);
    EXPECT_EQ(next_tag_word(options, rec, cursor), std::nullopt);
    EXPECT_EQ(cursor, 3u);
}

TEST(Tagger, TagWordForms) {
    const char* words[] = {"1A", "12B", "30", "92", "128", "400", "128.00", "92.50",
                           "A", "F#", "Bb", "Bbm", "C#m", "Db", "G#m"};
    for (const char* w : words) EXPECT_TRUE(is_tag_word(w)) << w;
    const char* not_words[] = {
        "",                      // nothing
        "5", "1234",             // one or four digits: never a tempo
        "01", "08A", "007",      // a leading zero is never written: a track number
        "12", "29", "401",       // beyond any tempo the word writes, even at a factor
        "128.", "128.5", "128.123", "1.5",  // the tempo has two decimals or none
        "0A", "13A", "99B", "123A", "8C", "8a",  // no such Camelot code
        "a", "am", "H", "Cmm", "#", "C #", "Live",
        "C#", "Gb", "A#m", "Dbm",  // names of keys the word spells otherwise (Db, F#, Bbm, C#m)
    };
    for (const char* w : not_words) EXPECT_FALSE(is_tag_word(w)) << w;
}

// The name proposed for a file read as `key` and `bpm` (as analysed), its row at `factor`.
std::optional<std::string> tag_at(const std::string& name, const TagOptions& options,
                                  std::optional<MusicalKey> key, std::optional<double> bpm, double factor,
                                  const WrittenTag& written = {}) {
    const ExportRecord analysed = record_with(key, bpm);
    return tag_file_name(std::filesystem::path("/music/Album") / name,
                         make_export_record(analysed.result, analysed.path, factor), options, written);
}

// What a run with these options records when it tags this name, the file read as `key` and `bpm` at
// `factor`, its row recording `written`.
WrittenTag recorded_at(const std::string& name, const TagOptions& options, std::optional<MusicalKey> key,
                       std::optional<double> bpm, double factor, const WrittenTag& written = {}) {
    const ExportRecord analysed = record_with(key, bpm);
    const auto tagged =
        tag_file_name_recorded(std::filesystem::path("/music/Album") / name,
                               make_export_record(analysed.result, analysed.path, factor), options, written);
    return tagged ? tagged->written : WrittenTag{};
}

// What a run with these options records for a file read as `key` and `bpm` at `factor`.
WrittenTag written_at(const TagOptions& options, std::optional<MusicalKey> key, std::optional<double> bpm,
                      double factor = 1.0) {
    const ExportRecord analysed = record_with(key, bpm);
    return written_tag_of(make_export_record(analysed.result, analysed.path, factor), options);
}

// A name without a record of what a run wrote loses only a whole tag as a run writes it for this
// file's reading at its row's factor: the code or the key or both, then the tempo. A number, code
// or key of the user's own (a track or side number, a bit rate, a year, a key in a title, another
// reading's tag) stays in the name.
TEST(Tagger, WithoutARecordOnlyWholeTagsOfThisReadingGo) {
    struct Case {
        const char* why;
        const char* name;
        const char* want;
    };
    const TagOptions after{{kCam, kBpm}, kAfter, false};  // the settings' default
    const Case cases[] = {
        {"a track number before \" - \"", "01 - Intro.wav", "01 - Intro [8A 120].wav"},
        {"a disc and track number", "101 - Intro.wav", "101 - Intro [8A 120].wav"},
        {"a side that reads as a code", "2A - Side.wav", "2A - Side [8A 120].wav"},
        {"a track number that equals the tempo", "120 - Intro.wav", "120 - Intro [8A 120].wav"},
        {"one that equals the code", "8A - Side.wav", "8A - Side [8A 120].wav"},
        {"one that equals the tempo at a factor", "60 - Intro.wav", "60 - Intro [8A 120].wav"},
        {"a tempo with decimals alone before the title", "120.00 - Song.wav", "120.00 - Song [8A 120].wav"},
        {"a bit rate", "Song [320].wav", "Song [320] [8A 120].wav"},
        {"a year", "Song [1999].wav", "Song [1999] [8A 120].wav"},
        {"a side in brackets", "Side [2A].wav", "Side [2A] [8A 120].wav"},
        {"a number equal to the tempo", "Song [120].wav", "Song [120] [8A 120].wav"},
        {"twice the tempo", "Loop Pack [240].wav", "Loop Pack [240] [8A 120].wav"},
        {"half the tempo, with decimals", "Song [60.00].wav", "Song [60.00] [8A 120].wav"},
        {"the code alone", "Song [8A].wav", "Song [8A] [8A 120].wav"},
        {"the key alone", "Tune [Am].wav", "Tune [Am] [8A 120].wav"},
        {"the key alone before the title", "Am - Song.wav", "Am - Song [8A 120].wav"},
        {"a tag at another factor", "Song [8A 240].wav", "Song [8A 240] [8A 120].wav"},
        {"another reading's tempo", "Song [128].wav", "Song [128] [8A 120].wav"},
        {"likewise before the title", "128 - Song.wav", "128 - Song [8A 120].wav"},
        {"another reading's tag", "Song [8A 128].wav", "Song [8A 128] [8A 120].wav"},
        {"another reading's code", "Song [6A 120].wav", "Song [6A 120] [8A 120].wav"},
        {"another reading's key", "Song [Cm 120].wav", "Song [Cm 120] [8A 120].wav"},
        {"a code and a key that differ were never written", "Song [8A Cm 120].wav",
         "Song [8A Cm 120] [8A 120].wav"},
        {"words out of order", "Song [120 8A].wav", "Song [120 8A] [8A 120].wav"},
        {"one decimal is never written", "Song [8A 120.0].wav", "Song [8A 120.0] [8A 120].wav"},
        {"a tag that is not last is the user's", "Song [8A 120] [FLAC].wav",
         "Song [8A 120] [FLAC] [8A 120].wav"},
        {"a bracket at the very start before another title", "[8A 120] Song.wav",
         "[8A 120] Song [8A 120].wav"},

        {"code and tempo", "Song [8A 120].wav", "Song [8A 120].wav"},
        {"code, key and tempo with decimals", "Song [8A Am 120.00].wav", "Song [8A 120].wav"},
        {"a key with a tempo", "Song [Am 120].wav", "Song [8A 120].wav"},
        {"the key alone stays under a later tag", "Tune [Am] [8A 120.00].wav", "Tune [Am] [8A 120].wav"},
        {"a tag written twice", "Tune [8A 120] [8A 120].wav", "Tune [8A 120].wav"},
        {"a prefix written twice", "8A 120 - 8A 120 - Song.wav", "Song [8A 120].wav"},
        {"a track number kept behind an old prefix", "8A 120 - 01 - Intro.wav", "01 - Intro [8A 120].wav"},
        {"a group at each end", "8A Am 120 - Song [8A 120.00].wav", "Song [8A 120].wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tag(c.name, after, kAMinor, 120), std::optional<std::string>(c.want));
    }

    // The shape is that of this row's factor: at 2 the tempo word is 240.
    EXPECT_EQ(tag_at("Song [8A 240].wav", after, kAMinor, 120, 2.0), "Song [8A 240].wav");
    EXPECT_EQ(tag_at("Song [8A 120].wav", after, kAMinor, 120, 2.0), "Song [8A 120] [8A 240].wav");
    // A name that holds just what this run writes, where it writes it, is tagged already: nothing of
    // it is lost, whatever its words look like.
    EXPECT_EQ(tag("120 - Intro.wav", {{kBpm}, kBefore, false}, kAMinor, 120), "120 - Intro.wav");
    EXPECT_EQ(tag("Prelude [C].wav", {{kKey}, kAfter, false}, MusicalKey{0, KeyMode::major}, 120),
              "Prelude [C].wav");
    // A lone code before the title stays behind a whole tag's place.
    EXPECT_EQ(tag("8A - Side [8A 120].wav", {{kCam}, kBefore, false}, kAMinor, 120), "8A - 8A - Side.wav");
    // A run whose reading has no tempo knows no whole tag.
    EXPECT_EQ(tag("Song [8A 120].wav", {{kCam}, kAfter, false}, kAMinor, std::nullopt),
              "Song [8A 120] [8A].wav");
}

// Every name of the fault report, at its reading and settings: with the record of what the program
// wrote, exactly that goes, and the user's groups stay; without one, the user's groups stay as
// well and a tag may show twice.
TEST(Tagger, RecordedTagsGoAndTheUsersGroupsStay) {
    const MusicalKey a_major{9, KeyMode::major}, c_major{0, KeyMode::major}, b_major{11, KeyMode::major};
    const TagOptions defaults{{kCam, kBpm}, kAfter, false};
    const TagOptions bpm_before{{kBpm}, kBefore, false};
    const TagOptions all_before_dec{{kCam, kKey, kBpm}, kBefore, true};
    const WrittenTag none;
    const WrittenTag after_120 = WrittenTag::of("8A 120", TagPlace::after);
    struct Case {
        const char* name;
        MusicalKey key;
        double bpm;
        const TagOptions& options;
        WrittenTag written;
        const char* want;
    };
    const Case cases[] = {
        // The user's numbers equal to the tempo, twice or half of it.
        {"Loop Pack [240].wav", kAMinor, 120, defaults, none, "Loop Pack [240] [8A 120].wav"},
        {"Song [320].wav", kAMinor, 160, defaults, none, "Song [320] [8A 160].wav"},
        {"Song [256].wav", kAMinor, 128, defaults, none, "Song [256] [8A 128].wav"},
        {"Song [192].wav", kAMinor, 96, defaults, none, "Song [192] [8A 96].wav"},
        {"Song [128].wav", kAMinor, 128, defaults, none, "Song [128] [8A 128].wav"},
        {"Song [128].wav", kAMinor, 128, all_before_dec, none, "8A Am 128.00 - Song [128].wav"},
        // Key letters of the user's.
        {"A - Side.wav", a_major, 120, defaults, none, "A - Side [11B 120].wav"},
        {"C - Song.wav", c_major, 120, defaults, none, "C - Song [8B 120].wav"},
        {"B - Flip Side.wav", b_major, 120, defaults, none, "B - Flip Side [1B 120].wav"},
        {"Prelude [C].wav", c_major, 120, defaults, none, "Prelude [C] [8B 120].wav"},
        {"Side [A].wav", a_major, 120, defaults, none, "Side [A] [11B 120].wav"},
        {"A - Side.wav", a_major, 120, all_before_dec, none, "11B A 120.00 - A - Side.wav"},
        {"A - Side [11B A 120.00].wav", a_major, 120, defaults, none, "A - Side [11B 120].wav"},
        // A run with the tempo alone before the name, then one with the defaults.
        {"01 - Intro.wav", kAMinor, 120, bpm_before, none, "120 - 01 - Intro.wav"},
        {"120 - 01 - Intro.wav", kAMinor, 120, defaults, WrittenTag::of("120", TagPlace::before),
         "01 - Intro [8A 120].wav"},
        {"120 - 01 - Intro.wav", kAMinor, 120, bpm_before, WrittenTag::of("120", TagPlace::before),
         "120 - 01 - Intro.wav"},
        {"120 - 01 - Intro.wav", kAMinor, 120, defaults, none, "120 - 01 - Intro [8A 120].wav"},
        // An old tag that is not last, and a name that is only a tag.
        {"Song [8A 120] [FLAC].wav", kAMinor, 120, defaults, after_120, "Song [8A 120] [FLAC].wav"},
        {"Song [8A 120] [FLAC].wav", kAMinor, 121, defaults, after_120, "Song [8A 121] [FLAC].wav"},
        {"Song [8A 120] [FLAC].wav", kAMinor, 120, bpm_before, after_120, "120 - Song [FLAC].wav"},
        {"Song [8A 120] (Original Mix).wav", kAMinor, 120, defaults, after_120,
         "Song [8A 120] (Original Mix).wav"},
        {"Song [8A 120] (Original Mix).wav", kAMinor, 120, defaults, none,
         "Song [8A 120] (Original Mix) [8A 120].wav"},
        {"[8A 120].wav", kAMinor, 120, defaults, after_120, "[8A 120].wav"},
        {"[8A 120].wav", kAMinor, 121, defaults, after_120, "[8A 121].wav"},
        {"[8A 120].wav", kAMinor, 120, bpm_before, after_120, "120 - .wav"},
        {"[8A 126.25]", kAMinor, 126.25, defaults, WrittenTag::of("8A 126.25", TagPlace::after), "[8A 126]"},
        {"[8A 120] Song.wav", kAMinor, 120, defaults, after_120, "Song [8A 120].wav"},
        {"01 - 8A 120 - Intro.wav", kAMinor, 120, defaults, WrittenTag::of("8A 120", TagPlace::before),
         "01 - Intro [8A 120].wav"},
        {"01 - 8A 120 - Intro.wav",
         kAMinor,
         121,
         {{kCam, kBpm}, kBefore, false},
         WrittenTag::of("8A 120", TagPlace::before),
         "01 - 8A 121 - Intro.wav"},
        // A file analysed again.
        {"Song [8A 119.50].wav", kAMinor, 120, defaults, WrittenTag::of("8A 119.50", TagPlace::after),
         "Song [8A 120].wav"},
        {"Song [8A 119.50].wav", kAMinor, 120, defaults, none, "Song [8A 119.50] [8A 120].wav"},
        // The record says exactly what goes: a user's group beside it, even a whole tag, stays, and
        // is not written twice.
        {"8A 120 - Song [8A 119].wav", kAMinor, 119, defaults, WrittenTag::of("8A 120", TagPlace::before),
         "Song [8A 119].wav"},
        {"8A 120 - Song [8A 119.00].wav", kAMinor, 119, defaults, WrittenTag::of("8A 120", TagPlace::before),
         "Song [8A 119.00] [8A 119].wav"},
        {"Song [Am] [8A 119].wav", kAMinor, 120, defaults, WrittenTag::of("8A 119", TagPlace::after),
         "Song [Am] [8A 120].wav"},
        // The user's group that reads as this run's tag only once its separator is written as a
        // dash: the run adds its own, and the next run takes away only that.
        {"1A G#m : Intro.wav", {8, KeyMode::minor}, 116, {{kCam, kKey}, kBefore, false}, none,
         "1A G#m - 1A G#m - Intro.wav"},
        {"1A G#m - 1A G#m - Intro.wav", {8, KeyMode::minor}, 116, {{kCam, kKey}, kBefore, false},
         WrittenTag::of("1A G#m", TagPlace::before), "1A G#m - 1A G#m - Intro.wav"},
        // A record the name no longer holds, or holds twice away from its place, says nothing: only
        // a whole tag of this reading goes.
        {"Song.wav", kAMinor, 120, defaults, after_120, "Song [8A 120].wav"},
        {"Renamed [8A 121].wav", kAMinor, 121, defaults, after_120, "Renamed [8A 121].wav"},
        {"A [8A 120] B [8A 120] C.wav", kAMinor, 120, defaults, after_120,
         "A [8A 120] B [8A 120] C [8A 120].wav"},
        {"128A 120 - Song.wav", kAMinor, 120, defaults, WrittenTag::of("8A 120", TagPlace::before),
         "128A 120 - Song [8A 120].wav"},
        // A name without an extension whose title holds a dot before the recorded tag.
        {"[8A 120].] mix [8A 120.00]", kAMinor, 120, defaults, none, "[8A 120].] mix [8A 120]"},
        {"[8A 120].] mix [8A 120]", kAMinor, 120, defaults, after_120, "[8A 120].] mix [8A 120]"},
        // ... and one whose last dot is followed by a space and brackets: no extension, so the tag
        // written twice at the end of its title goes, as in any title.
        {"Mix.] B:1 [8A 120] [8A 120]", kAMinor, 120, defaults, none, "Mix.] B-1 [8A 120]"},
        // The recorded tag holds the point: the name without an extension keeps it whole.
        {"Song [8A 126.25]", kAMinor, 126.25, defaults, WrittenTag::of("8A 126.25", TagPlace::after),
         "Song [8A 126]"},
        {"8A 126.25 - Song", kAMinor, 120, defaults, WrittenTag::of("8A 126.25", TagPlace::before),
         "Song [8A 120]"},
        // A record of a run that read what follows such a dot as an extension: its tag still goes
        // from where that run wrote it, and no other.
        {"Take [8A 126 [8A 130].25]", kAMinor, 131, defaults,
         WrittenTag::of("8A 130", TagPlace::after).with_extension_after(true), "Take [8A 126 [8A 131].25]"},
        {"Take [8A 126 [8A 130].25]", kAMinor, 131, defaults, none, "Take [8A 126 [8A 130].25] [8A 131]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.bpm) + (c.written ? " recorded" : ""));
        const auto once = tag(c.name, c.options, c.key, c.bpm, c.written);
        EXPECT_EQ(once, std::optional<std::string>(c.want));
        // Tagged again with what this run recorded (a name left as it was keeps its record), the
        // name stays.
        if (once) {
            const auto made = tag_file_name_recorded(std::filesystem::path("/music/Album") / c.name,
                                                     record_with(c.key, c.bpm), c.options, c.written);
            const WrittenTag kept = *once == c.name ? c.written : made->written;
            EXPECT_EQ(tag(*once, c.options, c.key, c.bpm, kept), once);
        }
    }
}

// Whatever this program wrote for a reading, under any setting and at any tempo factor, goes by its
// record under any other setting and factor, and the title's own numbers and groups come through:
// tagging a tagged name gives what tagging the bare name gives.
TEST(Tagger, RecordedNamesAreRetaggedUnderAnySettings) {
    struct Reading {
        MusicalKey key;
        double bpm;  // as analysed
    };
    // 126.25 and 60.01 halve to a tie in hundredths (63.13, 30.01).
    const Reading readings[] = {{kAMinor, 120}, {{6, KeyMode::minor}, 92.5}, {{10, KeyMode::major}, 199.99},
                                {{1, KeyMode::minor}, 126.25}, {{0, KeyMode::major}, 60.01}};
    const std::vector<std::vector<TagWord>> word_sets = {{kCam},       {kKey},       {kBpm},       {kCam, kKey},
                                                         {kCam, kBpm}, {kKey, kBpm}, {kCam, kKey, kBpm}};
    const char* titles[] = {
        "Song.wav",        "01 - Intro.wav",        "101 - Intro.wav",       "2A - Side.wav",
        "Song [320].flac", "Mix [Live] [2019].mp3", "03 - Track [192k].wav", "Take 1.5",
        "A - Side.wav",    "Prelude [C].wav",       "120 - Intro.wav",       "Song [8A].wav"};
    std::vector<TagOptions> options;
    for (const auto& words : word_sets)
        for (const std::uint8_t place : {kAfter, kBefore})
            for (const bool decimals : {false, true}) options.push_back({words, place, decimals});
    const double factors[] = {0.5, 1.0, 2.0};
    for (const Reading& r : readings) {
        for (const char* title : titles) {
            for (const TagOptions& first : options) {
                for (const double was : factors) {
                    const auto tagged = tag_at(title, first, r.key, r.bpm, was);
                    ASSERT_TRUE(tagged);
                    // A name left as it was is not renamed, and its row records nothing.
                    const WrittenTag written = *tagged != title ? recorded_at(title, first, r.key, r.bpm, was)
                                                                : WrittenTag{};
                    for (const TagOptions& then : options) {
                        for (const double now : factors) {
                            const auto again = tag_at(*tagged, then, r.key, r.bpm, now, written);
                            const auto bare = tag_at(title, then, r.key, r.bpm, now);
                            if (again != bare) {
                                ADD_FAILURE()
                                    << title << " tagged " << *tagged << " at " << now
                                    << " suffix=" << int(then.suffix) << " gives "
                                    << again.value_or("nothing") << ", bare " << bare.value_or("nothing");
                                return;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Runs one after another, each with the record the one before kept (a name left as it was keeps its
// record): text the name already held where a run writes is the user's, so the run records nothing
// of it and no later run takes it.
TEST(Tagger, ARunRecordsOnlyTheTextItWrote) {
    const TagOptions defaults{{kCam, kBpm}, kAfter, false};
    const TagOptions defaults_dec{{kCam, kBpm}, kAfter, true};
    const TagOptions bpm_before{{kBpm}, kBefore, false};
    const TagOptions bpm_after{{kBpm}, kAfter, false};
    const TagOptions key_after{{kKey}, kAfter, false};
    const TagOptions cam_before{{kCam}, kBefore, false};
    const TagOptions cam_after{{kCam}, kAfter, false};
    const TagOptions cam_bpm_before{{kCam, kBpm}, kBefore, false};
    struct Run {
        const TagOptions* options;
        double factor;
        const char* want;
        bool recorded;  // whether the run records a tag of its own
    };
    struct Case {
        const char* name;
        MusicalKey key;
        double bpm;
        std::vector<Run> runs;
    };
    const MusicalKey c_major{0, KeyMode::major}, a_major{9, KeyMode::major};
    const Case cases[] = {
        {"120 - Intro.wav", kAMinor, 120,
         {{&defaults, 1, "120 - Intro [8A 120].wav", true},
          {&bpm_before, 1, "120 - Intro.wav", false},
          {&defaults, 1, "120 - Intro [8A 120].wav", true}}},
        {"Prelude [C].wav", c_major, 160,
         {{&defaults, 1, "Prelude [C] [8B 160].wav", true},
          {&key_after, 1, "Prelude [C].wav", false},
          {&defaults_dec, 1, "Prelude [C] [8B 160.00].wav", true}}},
        {"Side [A].wav", a_major, 120,
         {{&defaults, 1, "Side [A] [11B 120].wav", true},
          {&key_after, 1, "Side [A].wav", false},
          {&defaults, 1, "Side [A] [11B 120].wav", true}}},
        {"Song [Am].wav", kAMinor, 120,
         {{&defaults, 1, "Song [Am] [8A 120].wav", true},
          {&key_after, 1, "Song [Am].wav", false},
          {&defaults, 1, "Song [Am] [8A 120].wav", true}}},
        {"8A - Song.wav", kAMinor, 120,
         {{&defaults, 1, "8A - Song [8A 120].wav", true},
          {&cam_before, 1, "8A - Song.wav", false},
          {&defaults, 1, "8A - Song [8A 120].wav", true}}},
        {"Song [128].wav", kAMinor, 128,
         {{&defaults, 1, "Song [128] [8A 128].wav", true},
          {&bpm_after, 1, "Song [128].wav", false},
          {&defaults, 1, "Song [128] [8A 128].wav", true}}},
        {"Loop Pack [240].wav", kAMinor, 120,
         {{&defaults, 2, "Loop Pack [240] [8A 240].wav", true},
          {&bpm_after, 2, "Loop Pack [240].wav", false},
          {&defaults, 1, "Loop Pack [240] [8A 120].wav", true}}},
        // A tag written before a name without an extension, whose last dot then follows the tag:
        // the next run reads the name as the run that wrote it did, without an extension, and
        // finds the user's own text where it writes.
        {". [8A]", kAMinor, 120,
         {{&cam_before, 1, "8A - . [8A]", true},
          {&cam_after, 1, ". [8A]", false},
          {&cam_before, 1, "8A - . [8A]", true}}},
        // A name that is only a tag: a run that finds just its own tag there leaves the name
        // unrecorded, and so does a later run that finds it again once another run's tag is gone.
        {"[8A 120].wav", kAMinor, 120,
         {{&defaults, 1, "[8A 120].wav", false},
          {&key_after, 1, "[8A 120] [Am].wav", true},
          {&defaults, 1, "[8A 120].wav", false}}},
        {"[8A 120].wav", kAMinor, 120,
         {{&defaults, 1, "[8A 120].wav", false},
          {&cam_bpm_before, 1, "8A 120 - [8A 120].wav", true},
          {&defaults, 1, "[8A 120].wav", false}}},
        {"[8A 120]", kAMinor, 120,
         {{&defaults, 1, "[8A 120]", false},
          {&bpm_after, 1, "[8A 120] [120]", true},
          {&defaults, 1, "[8A 120]", false}}},
        {"[Am].wav", kAMinor, 120,
         {{&key_after, 1, "[Am].wav", false},
          {&defaults, 1, "[Am] [8A 120].wav", true},
          {&key_after, 1, "[Am].wav", false}}},
        {"[8A].wav", kAMinor, 120,
         {{&cam_after, 1, "[8A].wav", false},
          {&cam_before, 1, "8A - [8A].wav", true},
          {&cam_after, 1, "[8A].wav", false}}},
        // The tag before an empty title is taken for an old one, as by a run without a record.
        {"8A 120 - .wav", kAMinor, 120,
         {{&cam_bpm_before, 1, "8A 120 - .wav", false},
          {&key_after, 1, "[Am].wav", true},
          {&cam_bpm_before, 1, "8A 120 - .wav", true}}},
        // The user's title beside a bare tag stays where it was.
        {"[8A 120] Live.wav", kAMinor, 120,
         {{&defaults, 1, "[8A 120] Live [8A 120].wav", true},
          {&key_after, 1, "[8A 120] Live [Am].wav", true},
          {&defaults, 1, "[8A 120] Live [8A 120].wav", true}}},
        // Left as it was, a name keeps what its record says.
        {"Song.wav", kAMinor, 120,
         {{&defaults, 1, "Song [8A 120].wav", true},
          {&defaults, 1, "Song [8A 120].wav", true},
          {&bpm_before, 1, "120 - Song.wav", true}}},
    };
    for (const Case& c : cases) {
        WrittenTag written;
        std::string name = c.name;
        for (const Run& run : c.runs) {
            SCOPED_TRACE(std::string(c.name) + " then " + run.want);
            const ExportRecord analysed = record_with(c.key, c.bpm);
            const auto tagged =
                tag_file_name_recorded(std::filesystem::path("/music/Album") / name,
                                       make_export_record(analysed.result, analysed.path, run.factor),
                                       *run.options, written);
            ASSERT_TRUE(tagged);
            EXPECT_EQ(tagged->name, run.want);
            if (tagged->name != name) written = tagged->written;
            EXPECT_EQ(bool(written), run.recorded);
            name = tagged->name;
        }
    }
    // The user wrote around the recorded tag, and beside it the very tag this run writes: the
    // recorded one goes, the user's stays, and nothing of it is recorded.
    const WrittenTag old = WrittenTag::of("8A 120", TagPlace::after);
    const auto beside = tag_file_name_recorded("/music/Song [8A 120] [8A 121].wav",
                                               record_with(kAMinor, 121), {{kCam, kBpm}, kAfter, false}, old);
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->name, "Song [8A 121].wav");
    EXPECT_FALSE(beside->written);
}

// What follows a name's last dot is an extension only where it could be one: with a space or a
// bracket it is the user's title ("Take [8A 126.25]", "120.00 - "), and runs one after another, each
// with the record the one before kept, tag the name as they tag it with an extension after it.
TEST(Tagger, ANameWithoutAnExtensionIsTaggedAsWithOne) {
    const TagOptions defaults{{kCam, kBpm}, kAfter, false};
    const TagOptions defaults_dec{{kCam, kBpm}, kAfter, true};
    const TagOptions bpm_after_dec{{kBpm}, kAfter, true};
    const TagOptions bpm_before_dec{{kBpm}, kBefore, true};
    const TagOptions cam_before{{kCam}, kBefore, false};
    const TagOptions cam_bpm_before{{kCam, kBpm}, kBefore, false};
    struct Run {
        const TagOptions* options;
        double bpm;
        const char* want;  // without the extension
    };
    struct Case {
        const char* name;  // without the extension
        std::vector<Run> runs;
    };
    const Case cases[] = {
        {"Take [8A 126.25]",
         {{&defaults, 130, "Take [8A 126.25] [8A 130]"}, {&defaults_dec, 126.25, "Take [8A 126.25]"}}},
        {"Mix [8A 126.25] (Edit)", {{&defaults, 130, "Mix [8A 126.25] (Edit) [8A 130]"}}},
        {"[120.00]",
         {{&bpm_after_dec, 120, "[120.00]"}, {&cam_before, 120, "8A - [120.00]"}, {&bpm_after_dec, 120, "[120.00]"}}},
        {"120.00 - ", {{&bpm_before_dec, 120, "120.00 - "}}},
        {"8A 126.25 - Song",
         {{&cam_bpm_before, 130, "8A 130 - 8A 126.25 - Song"}, {&defaults, 130, "8A 126.25 - Song [8A 130]"}}},
    };
    for (const Case& c : cases) {
        for (const std::string extension : {"", ".wav"}) {
            WrittenTag written;
            std::string name = c.name + extension;
            for (const Run& run : c.runs) {
                SCOPED_TRACE(std::string(c.name) + extension + " then " + run.want);
                const auto tagged = tag_file_name_recorded(std::filesystem::path("/music/Album") / name,
                                                           record_with(kAMinor, run.bpm), *run.options, written);
                ASSERT_TRUE(tagged);
                EXPECT_EQ(tagged->name, run.want + extension);
                if (tagged->name != name) written = tagged->written;
                if (written) {
                    EXPECT_EQ(written.extension_after(), !extension.empty());
                }
                name = tagged->name;
            }
        }
    }
}

// The record a run keeps says exactly what it wrote, and nothing it could not have written.
TEST(Tagger, WrittenTagRecordsWhatWasWritten) {
    const TagOptions all_before_dec{{kCam, kKey, kBpm}, kBefore, true};
    const WrittenTag all = written_at(all_before_dec, MusicalKey{6, KeyMode::minor}, 92.5);
    EXPECT_EQ(all.words(), "11A F#m 92.50");
    EXPECT_EQ(all.place(), TagPlace::before);
    EXPECT_EQ(all.text(), "11A F#m 92.50 - ");
    EXPECT_EQ(written_at({{kCam, kBpm}, kAfter, false}, kAMinor, 120, 2.0).text(), " [8A 240]");
    EXPECT_EQ(written_at({{kKey}, kAfter, false}, MusicalKey{10, KeyMode::major}, std::nullopt).text(),
              " [Bb]");
    EXPECT_FALSE(written_at({{kKey}, kAfter, false}, std::nullopt, 120));

    for (const char* words : {"8A", "12B", "Am", "F#m", "Bb", "120", "92.50", "0", "8A Am 120.00",
                              "12B Bbm 400.00", "1A 1310.71", "Am 128", "8A 120"}) {
        const WrittenTag t = WrittenTag::of(words, TagPlace::after);
        EXPECT_TRUE(t) << words;
        EXPECT_EQ(t.words(), words);
    }
    for (const char* words :
         {"",     " ",    "8A ", " 8A",     "8A  120",  "120 8A",  "Am 8A",    "8A 8A",  "8A Am Am",
          "13A",  "0A",   "08A", "8a",      "C#",       "Gb",      "H",        "FLAC",   "120.0",
          "120.", "0120", "-5",  "1310.72", "99999999", "8A 120 ", "8A [120]", "8A\t120"}) {
        EXPECT_FALSE(WrittenTag::of(words, TagPlace::before)) << words;
    }

    // Whether an extension followed the title is known only once a run says so, and changes
    // nothing else of the tag.
    const WrittenTag plain = WrittenTag::of("8A 131071", TagPlace::after);
    EXPECT_FALSE(plain.extension_after());
    for (const bool extension : {false, true}) {
        const WrittenTag with = plain.with_extension_after(extension);
        EXPECT_EQ(with.extension_after(), extension);
        EXPECT_EQ(with.words(), "8A 131071");
        EXPECT_EQ(with.place(), TagPlace::after);
        EXPECT_EQ(with.with_extension_after(!extension).extension_after(), !extension);
    }
    EXPECT_FALSE(WrittenTag().with_extension_after(true));
}
