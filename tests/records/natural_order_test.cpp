#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/natural_order.hpp"
#include "base/natural_sort_key.hpp"

using namespace kestrune;

TEST(NaturalOrder, PairsInOrder) {
    struct Case { const char* why; std::string less, greater; };
    const Case cases[] = {
        {"numbers, not digits", "track2", "track10"},
        {"prefix then letter", "track10", "track10a"},
        {"number decides before the letter after it", "track9z", "track10"},
        {"case ignored", "alpha", "Beta"},
        {"case ignored the other way", "Beta", "gamma"},
        {"tie-break by bytes: T before t", "Track 007", "track 7"},
        {"tie-break by bytes: 0 before 1", "a01", "a1"},
        {"digit below letter", "1abc", "abc"},
        {"space below digit", "a b", "a1"},
        {"40-digit runs without overflow", "x1234567890123456789012345678901234567890",
         "x1234567890123456789012345678901234567891"},
        {"longer number is greater", "x999999999999999999999999999999", "x1000000000000000000000000000000"},
        {"prefix first", "abc", "abcd"},
        {"empty first", "", "a"},
        {"two-code-point lower case sorts after its first letter", "i", "\u0130"},
        {"folder decides before file", "/music/a/z.wav", "/music/b/a.wav"},
        {"hyphen below digit", "a-", "a0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_LT(natural_compare(c.less, c.greater), 0);
        EXPECT_GT(natural_compare(c.greater, c.less), 0);
    }
}

// The sort key orders as the comparison does, over every pair of short texts made of characters
// that meet each other's special cases: digits and leading zeros, case, a two-code-point lower
// case, a non-ASCII letter, an invalid byte, characters just below and above the digits.
TEST(NaturalOrder, SortKeyOrdersAsTheComparison) {
    const std::vector<std::string> pieces = {"a", "B", "i", "0", "1", "9", "10", " ", "-",
                                             ":", "\u0130", "\u00E9", "\u00C9", "\xFF", "z"};
    std::vector<std::string> texts = {""};
    for (const auto& p : pieces) {
        texts.push_back(p);
        for (const auto& q : pieces) {
            texts.push_back(p + q);
            for (const auto& r : {"0", "7", "a", "\u0130"}) texts.push_back(p + q + r);
        }
    }
    std::vector<std::string> keys;
    for (const auto& t : texts) keys.push_back(natural_sort_key(t));
    const auto sign = [](int c) { return (c > 0) - (c < 0); };
    for (std::size_t a = 0; a < texts.size(); ++a) {
        for (std::size_t b = 0; b < texts.size(); ++b) {
            if (sign(keys[a].compare(keys[b])) != sign(natural_compare(texts[a], texts[b]))) {
                ADD_FAILURE() << "\"" << texts[a] << "\" against \"" << texts[b] << "\"";
                return;
            }
        }
    }
}

// A number's length is marked in one byte up to 8 digits and in five beyond: numbers of every
// length from none to 12 digits, with leading zeros, after an ASCII name and after one beyond ASCII
// (the two ways a key is written), order as the comparison has them.
TEST(NaturalOrder, SortKeyOrdersNumbersOfEveryLength) {
    std::vector<std::string> texts;
    for (const std::string before : {"a", "\u00E9"}) {
        std::string digits;
        for (int length = 0; length <= 12; ++length) {
            for (const std::string lead : {"", "0", "00"}) {
                for (const std::string after : {"", "b", "5"}) {
                    texts.push_back(before + lead + digits + after);
                    texts.push_back(before + lead + std::string(static_cast<std::size_t>(length), '9') +
                                    " x");
                }
            }
            digits += static_cast<char>('1' + length % 9);
        }
    }
    const auto sign = [](int c) { return (c > 0) - (c < 0); };
    for (const std::string& a : texts) {
        for (const std::string& b : texts) {
            if (sign(natural_sort_key(a).compare(natural_sort_key(b))) != sign(natural_compare(a, b))) {
                ADD_FAILURE() << "\"" << a << "\" against \"" << b << "\"";
                return;
            }
        }
    }
}

TEST(NaturalOrder, OnlyIdenticalTextsAreEqual) {
    EXPECT_EQ(natural_compare("Song 01.wav", "Song 01.wav"), 0);
    EXPECT_EQ(natural_compare("", ""), 0);
    EXPECT_NE(natural_compare("song", "SONG"), 0);
    EXPECT_NE(natural_compare("a7", "a07"), 0);
}

TEST(NaturalOrder, SortsPathsIncludingInvalidUtf8) {
    std::vector<std::filesystem::path> paths = {
        "/m/Track 10.flac", "/m/track 2.flac", "/m/b/\xFF.wav", "/m/Track 1.flac", "/m/a/x.wav"};
    std::stable_sort(paths.begin(), paths.end(), compare_paths_natural);
    const std::vector<std::filesystem::path> want = {
        "/m/a/x.wav", "/m/b/\xFF.wav", "/m/Track 1.flac", "/m/track 2.flac", "/m/Track 10.flac"};
    EXPECT_EQ(paths, want);
}

TEST(NaturalOrder, Utf8Lossy) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}
