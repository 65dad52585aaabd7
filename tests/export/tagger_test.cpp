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

std::optional<std::string> tag(const std::string& name, const TagOptions& options, std::optional<MusicalKey> key,
                               std::optional<double> bpm) {
    return tag_file_name(std::filesystem::path("/music/Album") / name, record_with(key, bpm), options);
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
        {"any suffix value but 1 puts them before", "Song.mp3", cam_bpm_7, kAMinor, 128,
         "8A 128 - Song.mp3"},
        {"all three words with decimals", "Song.mp3", all_after_dec, kAMinor, 128,
         "Song [8A Am 128.00].mp3"},

        {"an old group after the title is replaced", "Song [8A 128].mp3", cam_bpm_after, kAMinor, 130,
         "Song [8A 130].mp3"},
        {"an old group before the title is replaced", "8A 128 - Song.mp3", cam_bpm_before, kAMinor, 130,
         "8A 130 - Song.mp3"},
        {"switching to before moves the group", "Song [8A 128].mp3", cam_bpm_before, kAMinor, 128,
         "8A 128 - Song.mp3"},
        {"switching to after moves the group", "8A 128 - Song.mp3", cam_bpm_after, kAMinor, 128,
         "Song [8A 128].mp3"},
        {"a group at each end: both go", "8A 128 - Song [8A 128].mp3", cam_bpm_after, kAMinor, 130,
         "Song [8A 130].mp3"},
        {"a decimal tempo group is recognised", "Song [8A Am 127.50].mp3", cam_bpm_after, kAMinor,
         127.5, "Song [8A 128].mp3"},

        {"a key alone holds no digit and is kept", "Song [Am].mp3", cam_bpm_after, kAMinor, 128,
         "Song [Am] [8A 128].mp3"},
        {"a key prefix alone is kept", "Am - Song.mp3", cam_bpm_before, kAMinor, 128,
         "8A 128 - Am - Song.mp3"},
        {"a name that holds the very group already stays", "Song [Am].mp3", key_after, kAMinor, 128,
         "Song [Am].mp3"},
        {"likewise before the title", "Am - Song.mp3", key_before, kAMinor, 128, "Am - Song.mp3"},
        {"a bracketed title behind an old prefix is the title", "6A 128 - [8A].wav", cam_bpm_before, kAMinor,
         120, "8A 120 - [8A].wav"},
        {"a bracket that is not tags stays", "Song [Live].mp3", cam_bpm_after, kAMinor, 128,
         "Song [Live] [8A 128].mp3"},
        {"two spaces inside the group", "Song [8A  128].mp3", cam_bpm_after, kAMinor, 128,
         "Song [8A  128] [8A 128].mp3"},
        {"no space before the bracket", "Song[8A 128].mp3", cam_bpm_after, kAMinor, 128,
         "Song[8A 128] [8A 128].mp3"},
        {"a bracket at the very start", "[8A 128].mp3", cam_bpm_after, kAMinor, 128, "[8A 128] [8A 128].mp3"},
        {"an old prefix and nothing else, before", "8A 128 - .mp3", cam_bpm_before, kAMinor, 128,
         "8A 128 - .mp3"},
        {"an old prefix and nothing else, after", "8A 128 - .mp3", cam_bpm_after, kAMinor, 128,
         " [8A 128].mp3"},
        {"tag words without \" - \" are a title", "8A 128.mp3", cam_bpm_after, kAMinor, 128,
         "8A 128 [8A 128].mp3"},

        {"no key: only the tempo", "Song.mp3", all_after, std::nullopt, 128,
         "Song [128].mp3"},
        {"no tempo: only the key words", "Song.mp3", all_after, kAMinor, std::nullopt,
         "Song [8A Am].mp3"},
        {"no readings: no proposal", "Song.mp3", all_after, std::nullopt, std::nullopt,
         std::nullopt},
        {"no words enabled: no proposal", "Song.mp3", none_after, kAMinor, 128, std::nullopt},
        {"a tempo that is not a number adds no word", "Song.mp3", cam_bpm_after, kAMinor,
         std::numeric_limits<double>::quiet_NaN(), "Song [8A].mp3"},

        {"no dot, no extension", "Song", cam_bpm_after, kAMinor, 128, "Song [8A 128]"},
        {"a leading dot is not an extension", ".hidden", cam_bpm_after, kAMinor, 128, ".hidden [8A 128]"},
        {"a trailing dot is kept", "Song.", cam_bpm_after, kAMinor, 128, "Song [8A 128]."},
        {"and so is the last part before it", "Song.mp3.", cam_bpm_after, kAMinor, 128, "Song.mp3 [8A 128]."},
        {"the point of a tempo in a group is no extension", "Song [8A 126.25]", cam_bpm_after, kAMinor, 130,
         "Song [8A 130]"},
        {"nor in a prefix group", "8A 126.25 - Song", cam_bpm_before, kAMinor, 130, "8A 130 - Song"},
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
                           "8A 120 - .wav", "[12B 120]."};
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

// A group is an old tag only when this program could have written it; a number of the user's own
// (a track number, a bit rate, a year) stays in the name.
TEST(Tagger, OnlyWrittenGroupsAreOldTags) {
    struct Case {
        const char* why;
        const char* name;
        const char* want;
    };
    const TagOptions after{{kCam, kBpm}, kAfter, false};
    const Case cases[] = {
        {"a track number before \" - \"", "01 - Intro.wav", "01 - Intro [8A 120].wav"},
        {"a track number without a zero, below any tempo", "12 - Intro.wav", "12 - Intro [8A 120].wav"},
        {"a bit rate beyond the analysis range", "Song [320].wav", "Song [320] [8A 120].wav"},
        {"a year", "Song [1999].wav", "Song [1999] [8A 120].wav"},
        {"a lone tempo in the range: the tempo-only tag", "Song [128].wav", "Song [8A 120].wav"},
        {"and so before the title", "128 - Song.wav", "Song [8A 120].wav"},
        {"a tempo at a factor beside a code", "Song [8A 320].wav", "Song [8A 120].wav"},
        {"code, key and tempo with decimals", "Song [8A Am 127.50].wav", "Song [8A 120].wav"},
        {"a key with a tempo", "Song [Am 128].wav", "Song [8A 120].wav"},
        {"a code and a key that differ were never written", "Song [8A Cm 128].wav",
         "Song [8A Cm 128] [8A 120].wav"},
        {"words out of order", "Song [128 8A].wav", "Song [128 8A] [8A 120].wav"},
        {"one decimal is never written", "Song [8A 128.5].wav", "Song [8A 128.5] [8A 120].wav"},
        {"a code beyond 12", "Song [13A].wav", "Song [13A] [8A 120].wav"},
        {"a key spelt as the word never spells it", "Song [Dbm 100].wav", "Song [Dbm 100] [8A 120].wav"},
        {"a track number kept behind an old prefix", "8A 128 - 01 - Intro.wav", "01 - Intro [8A 120].wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tag(c.name, after, kAMinor, 120), c.want);
    }
}

// Whatever this program wrote under any setting is recognised and re-tagged under any other, and
// the title's own numbers come through: tagging a tagged name gives what tagging the bare name
// gives.
TEST(Tagger, NamesItWroteAreRetagged) {
    struct Reading {
        MusicalKey key;
        double bpm;
    };
    // 390 and 30 are a tempo factor's (195 doubled, 60 halved).
    const Reading readings[] = {{kAMinor, 128}, {{6, KeyMode::minor}, 92.5}, {{10, KeyMode::major}, 200},
                                {{1, KeyMode::minor}, 390}, {{0, KeyMode::major}, 30}};
    const std::vector<std::vector<TagWord>> word_sets = {{kCam},       {kBpm},       {kCam, kKey},
                                                         {kCam, kBpm}, {kKey, kBpm}, {kCam, kKey, kBpm}};
    const char* titles[] = {"Song.wav", "01 - Intro.wav", "Song [320].flac", "Mix [Live] [2019].mp3",
                            "03 - Track [192k].wav"};
    std::vector<TagOptions> options;
    for (const auto& words : word_sets)
        for (const std::uint8_t place : {kAfter, kBefore})
            for (const bool decimals : {false, true}) options.push_back({words, place, decimals});
    const auto lone_tempo = [](const TagOptions& o) {
        return std::find(o.words.begin(), o.words.end(), kCam) == o.words.end();
    };
    for (const char* title : titles) {
        for (const TagOptions& first : options) {
            for (const Reading& was : readings) {
                // A tempo written without a code is known again only within the analysis range.
                if (lone_tempo(first) && (was.bpm < 60 || was.bpm > 200)) continue;
                const auto tagged = tag(title, first, was.key, was.bpm);
                ASSERT_TRUE(tagged);
                for (const TagOptions& then : {options[12], options[7], options[20]}) {
                    SCOPED_TRACE(*tagged + " suffix=" + std::to_string(then.suffix));
                    EXPECT_EQ(tag(*tagged, then, kAMinor, 120), tag(title, then, kAMinor, 120));
                }
            }
        }
    }
}
