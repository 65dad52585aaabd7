/*
 * Checks the engine's text helpers: key names and Camelot codes for all twelve tonics in both
 * modes, and the texts for level readings, signed readings and source formats. Each test walks a
 * table of cases under SCOPED_TRACE, so a failing row reports its tonic, reason or expected text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/key_names.hpp"

using namespace kestrune;

// Tonics 1 and 8 start with a different letter in minor than in major, so key_name has to take the
// mode into account and not just append a suffix to the major name.
TEST(KeyNames, AllTwentyFourKeysWithCamelotCodes) {
    struct Case { int tonic; const char* major; const char* minor; const char* cam_major; const char* cam_minor; };
    const Case cases[] = {
        {0, "C", "Cm", "8B", "5A"},
        {1, "D\u266D", "C\u266Fm", "3B", "12A"},
        {2, "D", "Dm", "10B", "7A"},
        {3, "E\u266D", "E\u266Dm", "5B", "2A"},
        {4, "E", "Em", "12B", "9A"},
        {5, "F", "Fm", "7B", "4A"},
        {6, "F\u266F", "F\u266Fm", "2B", "11A"},
        {7, "G", "Gm", "9B", "6A"},
        {8, "A\u266D", "G\u266Fm", "4B", "1A"},
        {9, "A", "Am", "11B", "8A"},
        {10, "B\u266D", "B\u266Dm", "6B", "3A"},
        {11, "B", "Bm", "1B", "10A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tonic);
        EXPECT_EQ(key_name(c.tonic, false), c.major);
        EXPECT_EQ(key_name(c.tonic, true), c.minor);
        // camelot_code yields a struct and fmt_camelot_code renders it, so both are checked
        // together; for example, tonic 0 gives 8B in major and 5A in minor.
        EXPECT_EQ(fmt_camelot_code(camelot_code(c.tonic, KeyMode::major)), c.cam_major);
        EXPECT_EQ(fmt_camelot_code(camelot_code(c.tonic, KeyMode::minor)), c.cam_minor);
    }
}

// The relative minor lies nine semitones above the major tonic, so t = 0 pairs with 9 and both get
// number 8. The two codes differ only in the major flag.
TEST(KeyNames, RelativeKeysShareTheirNumber) {
    for (int t = 0; t < 12; ++t) {
        SCOPED_TRACE(t);
        const auto major = camelot_code(t, KeyMode::major);
        const auto relative_minor = camelot_code((t + 9) % 12, KeyMode::minor);
        EXPECT_EQ(major.number, relative_minor.number);
        EXPECT_TRUE(major.major);
        EXPECT_FALSE(relative_minor.major);
    }
}

// Absent, infinite and NaN readings all give the same text. Finite values keep one decimal and
// round half to even on the stored double, and a value that rounds to zero loses its minus.
TEST(ReadingTexts, FormatReading) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { const char* why; std::optional<double> v; const char* want; };
    const Case cases[] = {
        {"exact tie goes to the even digit", -14.25, "\u221214.2"},
        {"stored value below the tie", -14.35, "\u221214.3"},
        {"negative zero shows no sign", -0.0, "0.0"},
        {"small negative rounds to an unsigned zero", -0.04, "0.0"},
        {"just below the tie keeps its minus", -0.06, "\u22120.1"},
        {"whole number gets one decimal", 3.0, "3.0"},
        {"positive zero", 0.0, "0.0"},
        {"absent", std::nullopt, "\u2212\u221E"},
        {"minus infinity", -inf, "\u2212\u221E"},
        {"plus infinity is no reading either", inf, "\u2212\u221E"},
        {"not a number", nan, "\u2212\u221E"},
        {"large value has no exponent", 1e20, "100000000000000000000.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(format_reading(c.v), c.want);
    }
}

// Positive values that round above zero get a plus and zero gets no sign; 0.05 is stored just
// above the tie and gives +0.1, while -1.25 is an exact tie and goes to the even digit.
TEST(ReadingTexts, FormatSignedReading) {
    struct Case { double v; const char* want; };
    const Case cases[] = {
        {0.3, "+0.3"}, {0.0, "0.0"}, {-0.3, "\u22120.3"}, {0.04, "0.0"}, {0.05, "+0.1"},
        {-1.25, "\u22121.2"}, {-std::numeric_limits<double>::infinity(), "\u2212\u221E"},
        {std::numeric_limits<double>::quiet_NaN(), "\u2212\u221E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(format_signed_reading(c.v), c.want);
    }
}

TEST(ReadingTexts, SourceFormatText) {
    struct Case { SourceFormat f; const char* want; };
    const Case cases[] = {
        {{"WAV", 16u, false, true}, "16-bit"},
        {{"WAV", 32u, true, true}, "32-bit float"},
        {{"MP3", std::nullopt, false, false}, "Lossy"},
        {{"ALAC", std::nullopt, false, true}, "ALAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(source_format_text(c.f), c.want);
    }
}
