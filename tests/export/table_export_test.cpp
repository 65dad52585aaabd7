/*
 * Tests build_readings_table, time_text and duration_text. The expected rows are built from plain
 * cell strings by a joining helper, and three record builders supply values chosen to exercise
 * rounding, quoting and formula guards. The golden test compares the whole output in comma mode
 * with a delivery spec and in tab mode without one. Other tests check one cell at a time: the File
 * cell's escaping, non-UTF-8 paths, and single columns found by splitting a tab-mode row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/table_export.hpp"

using namespace kestrune;

namespace {

// Used for a true peak of minus infinity and a short-term maximum of plus infinity; both leave
// their cells empty.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Joins cells with the separator and ends the row in CRLF. It adds no quoting, so the expected
// cells carry their own quotes and doubled quotes.
std::string row(const std::vector<std::string>& cells, char sep) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) text += sep;
        text += cells[i];
    }
    return text + "\r\n";
}

// The 26 headers fix the column indices used below: 0 File, 1 Key, 6 Tuning, 8 True peak, 9
// Length, 15 PLR, 16 Sample peak, 17 Format, 18 Sample rate, 25 Path.
const std::vector<std::string> kHeaderCells = {
    "File", "Key", "Camelot", "BPM", "Key confidence", "Tempo confidence", "Tuning (cents)", "Loudness (LUFS)",
    "True peak (dBTP)", "Length", "Tempo changes", "Key changes", "Loudness range (LU)", "Short-term max (LUFS)",
    "Momentary max (LUFS)", "PLR (dB)", "Sample peak (dBFS)", "Format", "Sample rate (Hz)", "Channels", "Clipping",
    "Silence at start (s)", "Silence at end (s)", "Stereo correlation", "Delivery", "Path"};

// A full 24-bit master whose name holds a comma; its sections and rounding-sensitive values.
ExportRecord full_master() {
    ExportRecord rec;
    rec.path = "/music/Mix, final.wav";
    AnalysisResult& r = rec.result;
    r.duration = 225.0;
    r.sampleRate = 48000;
    r.channelCount = 2;
    // Tempo confidence Medium from {medium, 5, 8}; no alternative tempo is given.
    r.tempo = TempoReading{128.0, {ConfidenceLevel::medium, 5, 8}, {}, {}, 0.1};
    // 90 s and 130 s show as 1:30 and 2:10, giving the cell "128.00 0:00–1:30; 64.00 1:30–2:10".
    // The "; " inside forces quotes in comma mode.
    r.tempoSections = {{0, 90, 128.0}, {90, 130, 64.0}};
    KeyReading key;
    key.key = {9, KeyMode::minor};
    key.confidence = {ConfidenceLevel::high, 9, 10};
    // Key 9 minor is A minor, Camelot 8A; key 4 minor shows as 9A in the Key changes cell.
    key.sections = {{0, 83, {9, KeyMode::minor}}, {83, 225, {4, KeyMode::minor}}};
    r.key = key;
    // Rounded to whole cents, -12.4 shows as "-12".
    r.tuningCents = -12.4;
    r.loudness = -9.84;
    // Shows as "-1.0". PLR is -0.96 − (-9.84) = 8.88, shown as "8.9".
    r.truePeak = -0.96;
    LoudnessProfile p;
    p.integrated = -9.84;
    p.rangeLow = -14.0;
    // Loudness range is -7.5 − (-14.0) = 6.5.
    p.rangeHigh = -7.5;
    p.shortTermMax = -6.25;  // an exact tie: to the even digit
    p.momentaryMax = -4.0;
    r.loudnessProfile = p;
    r.signal = SignalReport{-1.234, 0, 0.5, 1.005, 0.815};  // 1.005 and 0.815 are stored a hair low
    // 24-bit lossless WAV shows as "WAV 24-bit". The record passes the default delivery spec.
    r.format = SourceFormat{"WAV", 24, false, true};
    return rec;
}

// A silent file with almost nothing known, whose name starts with a minus.
ExportRecord silent_file() {
    ExportRecord rec;
    rec.path = "/music/-intro.wav";
    // 3599.5 s rounds up to a whole hour, so Length shows "1:00:00.0".
    rec.result.duration = 3599.5;
    rec.result.sampleRate = 44100;
    rec.result.channelCount = 1;
    // With an infinite true peak, both the True peak and PLR cells stay empty.
    rec.result.truePeak = -kInf;
    return rec;
}

// A hot lossy file whose name looks like a formula and holds double quotes.
ExportRecord hot_mp3() {
    ExportRecord rec;
    // The File cell gets an apostrophe guard and, in comma mode, quotes with the inner quotes
    // doubled. The Path starts with "/", so it is only quoted, not guarded.
    rec.path = "/music/=cmd \"x\".mp3";
    AnalysisResult& r = rec.result;
    r.duration = 45.0;
    r.sampleRate = 44100;
    r.channelCount = 1;
    // An empty confidence shows as "Unsure" for both key and tempo.
    r.tempo = TempoReading{96.5, {}, {}, {}, {}};
    KeyReading key;
    // Key 1 major shows as "D♭ major", Camelot 3B.
    key.key = {1, KeyMode::major};
    r.key = key;
    r.tuningCents = 3.0;
    r.loudness = -14.0;
    // PLR is 0.5 − (-14.0) = 14.5. The default delivery spec fails this file on true peak,
    // clipping, lossy format and silence at end.
    r.truePeak = 0.5;
    LoudnessProfile p;
    p.rangeHigh = -3.0;  // no low end: no range
    p.shortTermMax = kInf;
    r.loudnessProfile = p;
    r.signal = SignalReport{0.0, 2, 0.0, 12.345, std::nullopt};  // 12.345 is stored a hair high
    r.format = SourceFormat{"MP3", std::nullopt, false, false};
    return rec;
}

}  // namespace

// All three records in one table, so the row order and per-row quoting are checked together.
TEST(ReadingsTable, GoldenCsvAndTabText) {
    const std::vector<ExportRecord> records = {full_master(), silent_file(), hot_mp3()};

    const std::string csv = row(kHeaderCells, ',') +
        row({"\"Mix, final.wav\"", "A minor", "8A", "128.00", "High", "Medium", "-12", "-9.8", "-1.0", "0:03:45.0",
             "\"128.00 0:00\u20131:30; 64.00 1:30\u20132:10\"", "\"8A 0:00\u20131:23; 9A 1:23\u20133:45\"", "6.5", "-6.2",
             "-4.0", "8.9", "-1.2", "WAV 24-bit", "48000", "2", "0", "0.50", "1.00", "0.81", "Passes",
             "\"/music/Mix, final.wav\""}, ',') +
        row({"'-intro.wav", "", "", "", "", "", "", "", "", "1:00:00.0", "", "", "", "", "", "", "", "", "44100", "1",
             "", "", "", "", "Passes", "/music/-intro.wav"}, ',') +
        row({"\"'=cmd \"\"x\"\".mp3\"", "D\u266D major", "3B", "96.50", "Unsure", "Unsure", "3", "-14.0", "0.5",
             "0:00:45.0", "", "", "", "", "", "14.5", "0.0", "MP3 Lossy", "44100", "1", "2", "0.00", "12.35", "",
             "\"4 issues: Lossless, True peak, Clipping, Silence at end\"", "\"/music/=cmd \"\"x\"\".mp3\""}, ',');
    // A delivery spec fills the Delivery column with "Passes" or a counted list of failed checks.
    EXPECT_EQ(build_readings_table(records, false, default_delivery_spec()), csv);

    // The clipboard form: no target, so an empty Delivery column; nothing quoted, formulas still guarded.
    const std::string tsv = row(kHeaderCells, '\t') +
        row({"Mix, final.wav", "A minor", "8A", "128.00", "High", "Medium", "-12", "-9.8", "-1.0", "0:03:45.0",
             "128.00 0:00\u20131:30; 64.00 1:30\u20132:10", "8A 0:00\u20131:23; 9A 1:23\u20133:45", "6.5", "-6.2",
             "-4.0", "8.9", "-1.2", "WAV 24-bit", "48000", "2", "0", "0.50", "1.00", "0.81", "",
             "/music/Mix, final.wav"}, '\t') +
        row({"'-intro.wav", "", "", "", "", "", "", "", "", "1:00:00.0", "", "", "", "", "", "", "", "", "44100", "1",
             "", "", "", "", "", "/music/-intro.wav"}, '\t') +
        row({"'=cmd \"x\".mp3", "D\u266D major", "3B", "96.50", "Unsure", "Unsure", "3", "-14.0", "0.5", "0:00:45.0", "",
             "", "", "", "", "14.5", "0.0", "MP3 Lossy", "44100", "1", "2", "0.00", "12.35", "", "",
             "/music/=cmd \"x\".mp3"}, '\t');
    // Tab mode quotes nothing here: the comma in "Mix, final.wav" and the "; " in section cells
    // stay bare.
    EXPECT_EQ(build_readings_table(records, true, std::nullopt), tsv);
}

TEST(ReadingsTable, NoRecordsGiveTheHeaderAlone) {
    // Neither a delivery spec nor the mode adds anything beyond the header row when there are no
    // records.
    EXPECT_EQ(build_readings_table({}, false, std::nullopt), row(kHeaderCells, ','));
    EXPECT_EQ(build_readings_table({}, true, default_delivery_spec()), row(kHeaderCells, '\t'));
}

// In comma mode, quoting keeps a cell whole, and nothing inside the quotes is guarded. In tab
// mode, line feeds, tabs and carriage returns become spaces. A formula start after a semicolon is
// then guarded, because an import may split there. Signed numbers such as "+5", "-inf" and
// "-1.5e-3" stay unguarded; "+." and "-1e" are not numbers and get the apostrophe.
TEST(ReadingsTable, CellEscapingByMode) {
    struct Case {
        const char* why;
        const char* name;
        const char* comma;
        const char* tab;
    };
    const Case cases[] = {
        {"a comma is quoted", "Mix, final.wav", "\"Mix, final.wav\"", "Mix, final.wav"},
        {"a double quote is doubled inside quotes", "say \"hi\".wav", "\"say \"\"hi\"\".wav\"", "say \"hi\".wav"},
        {"a line feed is quoted, or a space in tab mode", "line\nbreak.wav", "\"line\nbreak.wav\"",
         "line break.wav"},
        {"a tab inside is quoted, or a space in tab mode", "a\tb.wav", "\"a\tb.wav\"", "a b.wav"},
        {"a semicolon inside is quoted", "a;b.wav", "\"a;b.wav\"", "a;b.wav"},
        {"a leading tab is guarded; inside the quotes nothing is", "\t=1+2 x.wav", "\"'\t=1+2 x.wav\"",
         "' =1+2 x.wav"},
        {"a formula after a semicolon stays as it is inside the quotes; unquoted tab mode guards it",
         "a; =1+2;@b.wav", "\"a; =1+2;@b.wav\"", "a; '=1+2;'@b.wav"},
        {"a path with a formula after a semicolon names the file", "x;=1+2 semi.wav", "\"x;=1+2 semi.wav\"",
         "x;'=1+2 semi.wav"},
        {"a number after a semicolon is not", "a;-5;+3e2", "\"a;-5;+3e2\"", "a;-5;+3e2"},
        {"a minus after a tab is quoted, not guarded", "a\t-x.wav", "\"a\t-x.wav\"", "a -x.wav"},
        {"a formula after a space is quoted: the import may split on spaces", "a -x.wav", "\"a -x.wav\"",
         "a -x.wav"},
        {"an ordinary name with spaces is not quoted", "Artist x1 (Live).wav", "Artist x1 (Live).wav",
         "Artist x1 (Live).wav"},
        {"a plain number with a sign is no formula", "+5", "+5", "+5"},
        {"nor is a signed infinity", "-inf", "-inf", "-inf"},
        {"nor a number with an exponent", "-1.5e-3", "-1.5e-3", "-1.5e-3"},
        {"a sign and a point alone are not a number", "+.", "'+.", "'+."},
        {"an exponent without digits is not a number", "-1e", "'-1e", "'-1e"},
        {"at sign", "@home.wav", "'@home.wav", "'@home.wav"},
        {"equals sign", "=cmd", "'=cmd", "'=cmd"},
        {"a leading tab is guarded too", "\t=x.wav", "\"'\t=x.wav\"", "' =x.wav"},
        {"a leading carriage return is guarded and quoted", "\r=x.wav", "\"'\r=x.wav\"", "' =x.wav"},
        {"a carriage return inside starts no row when pasted", "Song\r=HYPERLINK(1)\r.wav",
         "\"Song\r=HYPERLINK(1)\r.wav\"", "Song =HYPERLINK(1) .wav"},
        {"a formula behind spaces is guarded", " =1+2 space.wav", "\"' =1+2 space.wav\"", "' =1+2 space.wav"},
        {"a number behind spaces is not guarded", "  -5", "\"  -5\"", "  -5"},
        {"a double quote first is quoted in tab mode too", "\"q\" =x.wav", "\"\"\"q\"\" =x.wav\"",
         "\"\"\"q\"\" =x.wav\""},
        {"a digit first is never guarded", "1e5 =x.wav", "\"1e5 =x.wav\"", "1e5 =x.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The name goes under "/m", so the File cell shows just the name while the Path cell holds
        // the whole path.
        const std::vector<ExportRecord> records = {ExportRecord{{}, std::filesystem::path("/m") / c.name}};
        const std::string header_comma = row(kHeaderCells, ',');
        const std::string header_tab = row(kHeaderCells, '\t');
        const std::string csv = build_readings_table(records, false, std::nullopt);
        const std::string tsv = build_readings_table(records, true, std::nullopt);
        // Reads one character past the expected cell and demands the separator there, so a File
        // cell that ran longer fails.
        EXPECT_EQ(csv.substr(header_comma.size(), std::string(c.comma).size() + 1), std::string(c.comma) + ",");
        EXPECT_EQ(tsv.substr(header_tab.size(), std::string(c.tab).size() + 1), std::string(c.tab) + "\t");
    }
}

TEST(ReadingsTable, PathsThatAreNotUtf8ReadWithReplacementCharacters) {
    // The lone byte 0xE9 is not valid UTF-8 and must become U+FFFD in both the File and Path
    // cells. "/music/" has an empty final name.
    const std::vector<ExportRecord> records = {ExportRecord{{}, "/music/Caf\xE9.wav"}, ExportRecord{{}, "/music/"}};
    const std::string tsv = build_readings_table(records, true, std::nullopt);
    const std::string header = row(kHeaderCells, '\t');
    // Cuts out the first data row, CRLF included, to check both its ends.
    const std::string first = tsv.substr(header.size(), tsv.find("\r\n", header.size()) + 2 - header.size());
    EXPECT_TRUE(first.starts_with("Caf\uFFFD.wav\t")) << first;
    EXPECT_TRUE(first.ends_with("\t/music/Caf\uFFFD.wav\r\n")) << first;
    // A path without a final name leaves the File cell empty.
    EXPECT_NE(tsv.find("\r\n\t"), std::string::npos);
}

// Whole seconds, rounding halves up. Hours appear only once the rounded value reaches an hour:
// 3599.4 gives "59:59" and 3599.5 gives "1:00:00". Hours are unbounded, and negative or NaN input
// gives "0:00".
TEST(ReadingsTable, TimeText) {
    struct Case {
        double s;
        const char* want;
    };
    const Case cases[] = {
        {45, "0:45"},           {187, "3:07"},          {0.5, "0:01"},     {3599.4, "59:59"},
        {3599.5, "1:00:00"},    {3723, "1:02:03"},      {360000, "100:00:00"}, {-3, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_text(c.s), c.want) << c.s;
}

// The Length column always carries its hours, so a spreadsheet never reads "0:30" as 30 minutes,
// and a tenth, so it reads a duration rather than a time of day.
TEST(ReadingsTable, DurationText) {
    struct Case {
        double s;
        const char* want;
    };
    // Seconds are rounded to whole before formatting, so the tenth stays 0: 0.4 gives "0:00:00.0"
    // and 0.5 gives "0:00:01.0".
    const Case cases[] = {
        {30, "0:00:30.0"},     {0.5, "0:00:01.0"},     {0.4, "0:00:00.0"},        {187, "0:03:07.0"},
        {3599.4, "0:59:59.0"}, {3599.5, "1:00:00.0"},  {3723, "1:02:03.0"},       {360000, "100:00:00.0"},
        {-3, "0:00:00.0"},     {std::numeric_limits<double>::quiet_NaN(), "0:00:00.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.s), c.want) << c.s;
}

// Each case changes one field of a base record with loudness -10.0, exports it in tab mode and
// checks a single column.
TEST(ReadingsTable, SingleCells) {
    using Change = void (*)(AnalysisResult&);
    struct Case {
        const char* why;
        Change change;
        std::size_t column;  // 0-based
        const char* want;
    };
    const Case cases[] = {
        {"16-bit WAV", [](AnalysisResult& r) { r.format = SourceFormat{"WAV", 16, false, true}; }, 17, "WAV 16-bit"},
        {"float WAV", [](AnalysisResult& r) { r.format = SourceFormat{"WAV", 32, true, true}; }, 17,
         "WAV 32-bit float"},
        {"lossy", [](AnalysisResult& r) { r.format = SourceFormat{"MP3", {}, false, false}; }, 17, "MP3 Lossy"},
        {"lossless without a depth names the codec once",
         [](AnalysisResult& r) { r.format = SourceFormat{"ALAC", {}, false, true}; }, 17, "ALAC"},
        {"C sharp minor drops its m", [](AnalysisResult& r) { r.key = KeyReading{{1, KeyMode::minor}, {}, {}, {}}; },
         1, "C\u266F minor"},
        {"tuning that is not a number", [](AnalysisResult& r) { r.tuningCents = std::nan(""); }, 6, ""},
        {"sample rate that is not finite", [](AnalysisResult& r) { r.sampleRate = std::nan(""); }, 18, ""},
        {"an infinite peak has no PLR", [](AnalysisResult& r) { r.truePeak = HUGE_VAL; }, 15, ""},
        {"a negative tuning keeps the ASCII minus",
         [](AnalysisResult& r) { r.key = KeyReading{}; r.tuningCents = -3.4; }, 6, "-3"},
        {"a tuning that rounds to zero has no sign",
         [](AnalysisResult& r) { r.key = KeyReading{}; r.tuningCents = -0.3; }, 6, "0"},
        {"no key, no tuning", [](AnalysisResult& r) { r.tuningCents = 0.0; }, 6, ""},
        {"a peak that rounds to zero has no sign", [](AnalysisResult& r) { r.truePeak = -0.04; }, 8, "0.0"},
        {"a sample peak that rounds to zero has no sign",
         [](AnalysisResult& r) { r.signal = SignalReport{-0.01, 0, 0, 0, std::nullopt}; }, 16, "0.0"},
        {"a length under a minute has its hours", [](AnalysisResult& r) { r.duration = 30.0; }, 9, "0:00:30.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ExportRecord rec{{}, "/m/a.wav"};
        rec.result.loudness = -10.0;
        // The cases that expect a tuning also set a key reading. With no key, a tuning of 0.0
        // leaves the cell empty.
        c.change(rec.result);
        const std::vector<ExportRecord> records = {rec};
        const std::string tsv = build_readings_table(records, true, std::nullopt);
        // Skips the header row, then drops the row's trailing CRLF.
        std::string line = tsv.substr(tsv.find("\r\n") + 2);
        line.resize(line.size() - 2);
        std::vector<std::string> cells;
        std::size_t start = 0;
        // Splits on every tab. The last cell has no tab after it and is added after the loop, so
        // 26 columns means exactly 25 tabs.
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            cells.push_back(line.substr(start, tab - start));
        }
        cells.push_back(line.substr(start));
        ASSERT_EQ(cells.size(), 26u);
        // The zero-rounding cases expect "0" and "0.0" rather than "-0" or "-0.0", for -0.3 cents,
        // a -0.04 dB true peak and a -0.01 dB sample peak.
        EXPECT_EQ(cells[c.column], c.want);
    }
}
