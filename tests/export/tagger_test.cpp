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
        {"a decimal tempo group is recognised", "Song [8A Am 127.50].mp3", cam_bpm_after, kAMinor,
         127.5, "Song [8A 128].mp3"},

        {"the key alone is the key-only tag", "Song [Am].mp3", cam_bpm_after, kAMinor, 128,
         "Song [8A 128].mp3"},
        {"likewise before the title", "Am - Song.mp3", cam_bpm_before, kAMinor, 128, "8A 128 - Song.mp3"},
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
        {"the point of a tempo in a group is no extension", "Song [8A 126.25]", cam_bpm_after, kAMinor, 126.25,
         "Song [8A 126]"},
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
std::optional<std::string> tag_at(const std::string& name, const TagOptions& options, std::optional<MusicalKey> key,
                                  std::optional<double> bpm, double factor) {
    const ExportRecord analysed = record_with(key, bpm);
    return tag_file_name(std::filesystem::path("/music/Album") / name,
                         make_export_record(analysed.result, analysed.path, factor), options);
}

// A group is an old tag only when this program could have written it for this file's reading; a
// number or code of the user's own (a track or side number, a bit rate, a year, another reading's
// tag) stays in the name.
TEST(Tagger, OnlyWrittenGroupsAreOldTags) {
    struct Case {
        const char* why;
        const char* name;
        const char* want;
    };
    const TagOptions after{{kCam, kBpm}, kAfter, false};  // the settings' default
    const Case cases[] = {
        {"a track number before \" - \"", "01 - Intro.wav", "01 - Intro [8A 120].wav"},
        {"a disc and track number", "101 - Intro.wav", "101 - Intro [8A 120].wav"},
        {"another", "150 - Tune.wav", "150 - Tune [8A 120].wav"},
        {"a side that reads as a code", "2A - Side.wav", "2A - Side [8A 120].wav"},
        {"a track number that equals the tempo stays the user's", "120 - Intro.wav", "120 - Intro [8A 120].wav"},
        {"and one that equals the code", "8A - Side.wav", "8A - Side [8A 120].wav"},
        {"and one that equals the tempo at a factor", "60 - Intro.wav", "60 - Intro [8A 120].wav"},
        {"a bit rate", "Song [320].wav", "Song [320] [8A 120].wav"},
        {"a year", "Song [1999].wav", "Song [1999] [8A 120].wav"},
        {"a side in brackets", "Side [2A].wav", "Side [2A] [8A 120].wav"},
        {"another reading's tempo", "Song [128].wav", "Song [128] [8A 120].wav"},
        {"likewise before the title", "128 - Song.wav", "128 - Song [8A 120].wav"},
        {"another reading's tag", "Song [8A 128].wav", "Song [8A 128] [8A 120].wav"},
        {"another reading's code", "Song [6A 120].wav", "Song [6A 120] [8A 120].wav"},
        {"another reading's key", "Song [Cm].wav", "Song [Cm] [8A 120].wav"},
        {"a code and a key that differ were never written", "Song [8A Cm 120].wav",
         "Song [8A Cm 120] [8A 120].wav"},
        {"words out of order", "Song [120 8A].wav", "Song [120 8A] [8A 120].wav"},
        {"one decimal is never written", "Song [8A 120.0].wav", "Song [8A 120.0] [8A 120].wav"},
        {"a key spelt as the word never spells it", "Song [8A Bbbm].wav", "Song [8A Bbbm] [8A 120].wav"},

        {"the key-only tag", "Tune [Am].wav", "Tune [8A 120].wav"},
        {"the key-only tag under a later tag", "Tune [Am] [8A 120.00].wav", "Tune [8A 120].wav"},
        {"a tag written twice", "Tune [8A 120] [8A 120].wav", "Tune [8A 120].wav"},
        {"the key-only tag before the title", "Am - Song.wav", "Song [8A 120].wav"},
        {"the tempo-only tag", "Song [120].wav", "Song [8A 120].wav"},
        {"the tempo doubled", "Song [8A 240].wav", "Song [8A 120].wav"},
        {"the tempo halved, with decimals", "Song [60.00].wav", "Song [8A 120].wav"},
        {"a tempo with decimals before the title is no track number", "120.00 - Song.wav", "Song [8A 120].wav"},
        {"code, key and tempo with decimals", "Song [8A Am 120.00].wav", "Song [8A 120].wav"},
        {"a key with a tempo", "Song [Am 120].wav", "Song [8A 120].wav"},
        {"the code alone", "Song [8A].wav", "Song [8A 120].wav"},
        {"a prefix written twice", "8A 120 - 8A 120 - Song.wav", "Song [8A 120].wav"},
        {"a track number kept behind an old prefix", "8A 120 - 01 - Intro.wav", "01 - Intro [8A 120].wav"},
        {"a group at each end", "8A Am 120 - Song [8A 120.00].wav", "Song [8A 120].wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tag(c.name, after, kAMinor, 120), std::optional<std::string>(c.want));
    }

    // A lone word led by a digit before the title is taken where this run writes it there: the
    // name is tagged already, and nothing of it is lost.
    EXPECT_EQ(tag("120 - Intro.wav", {{kBpm}, kBefore, false}, kAMinor, 120), "120 - Intro.wav");
    EXPECT_EQ(tag("8A - Side.wav", {{kCam}, kBefore, false}, kAMinor, 120), "8A - Side.wav");
    EXPECT_EQ(tag("8A - Side [8A 120].wav", {{kCam}, kBefore, false}, kAMinor, 120), "8A - Side.wav");
    // A run whose reading has no tempo knows no tempo word.
    EXPECT_EQ(tag("Song [8A 120].wav", {{kCam}, kAfter, false}, kAMinor, std::nullopt),
              "Song [8A 120] [8A].wav");
}

// Whatever this program wrote for a reading, under any setting and at any tempo factor, is
// recognised and re-tagged under any other for that reading, and the title's own numbers come
// through: tagging a tagged name gives what tagging the bare name gives.
TEST(Tagger, NamesItWroteAreRetagged) {
    struct Reading {
        MusicalKey key;
        double bpm;  // as analysed
    };
    // 126.25 and 60.01 halve to a tie in hundredths (63.13, 30.01).
    const Reading readings[] = {{kAMinor, 120}, {{6, KeyMode::minor}, 92.5}, {{10, KeyMode::major}, 199.99},
                                {{1, KeyMode::minor}, 126.25}, {{0, KeyMode::major}, 60.01}};
    const std::vector<std::vector<TagWord>> word_sets = {{kCam},       {kKey},       {kBpm},       {kCam, kKey},
                                                         {kCam, kBpm}, {kKey, kBpm}, {kCam, kKey, kBpm}};
    const char* titles[] = {"Song.wav", "01 - Intro.wav", "101 - Intro.wav", "2A - Side.wav", "Song [320].flac",
                            "Mix [Live] [2019].mp3", "03 - Track [192k].wav", "Take 1.5"};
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
                    for (const TagOptions& then : options) {
                        for (const double now : factors) {
                            const auto again = tag_at(*tagged, then, r.key, r.bpm, now);
                            const std::string lead = tagged->substr(0, tagged->find(" - "));
                            if (first.suffix != 1 && first.words.size() == 1 && lead.find('.') == std::string::npos &&
                                lead[0] >= '0' && lead[0] <= '9' &&
                                tag_at("x", then, r.key, r.bpm, now) != lead + " - x") {
                                // A lone tempo or code before the title reads as a track or side
                                // number, and stays the user's for a run that writes otherwise.
                                ASSERT_TRUE(again);
                                EXPECT_NE(again->find(lead + " - "), std::string::npos) << *again;
                                continue;
                            }
                            if (again != tag_at(title, then, r.key, r.bpm, now)) {
                                ADD_FAILURE() << *tagged << " at " << now << " suffix=" << int(then.suffix)
                                              << " gives " << again.value_or("nothing");
                                return;
                            }
                        }
                    }
                }
            }
        }
    }
}
