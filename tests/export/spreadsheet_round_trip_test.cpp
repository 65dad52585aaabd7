// The exported CSV opened in LibreOffice Calc under its import settings: no cell turns into a
// formula, every row keeps its 26 columns and every name and path reads as written, and every
// Length cell reads as the file's duration. Needs `soffice`
// (libreoffice-calc-nogui); skipped without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/table_export.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
    return false;
}

std::string attribute(const std::string& tag, const std::string& name) {
    const std::size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return {};
    const std::size_t from = at + name.size() + 3;
    return tag.substr(from, tag.find('"', from) - from);
}

// "PT01H02M05S" or "PT00H00M30.4S" as seconds; NaN for anything else.
double iso_duration(const std::string& text) {
    double h = 0, m = 0, s = 0;
    if (std::sscanf(text.c_str(), "PT%lfH%lfM%lfS", &h, &m, &s) != 3) return std::nan("");
    return h * 3600 + m * 60 + s;
}

// A cell's text as the sheet shows it: its paragraphs (one a line), tabs, runs of spaces and
// entities decoded; the file's own indentation between the tags left out.
std::string cell_text(const std::string& xml_cell) {
    std::string out;
    bool in_paragraph = false;
    int paragraphs = 0;
    for (std::size_t i = 0; i < xml_cell.size();) {
        if (xml_cell[i] == '<') {
            const std::size_t end = xml_cell.find('>', i);
            const std::string tag = xml_cell.substr(i, end - i + 1);
            if (tag.starts_with("<text:p")) {
                if (paragraphs++ > 0) out += '\n';
                in_paragraph = !tag.ends_with("/>");
            }
            if (tag == "</text:p>") in_paragraph = false;
            if (tag.starts_with("<text:tab")) out += '\t';
            if (tag.starts_with("<text:s")) {
                const std::string count = attribute(tag, "text:c");
                out.append(count.empty() ? 1 : std::stoul(count), ' ');
            }
            if (tag == "<text:line-break/>") out += '\n';
            i = end + 1;
        } else if (!in_paragraph) {
            ++i;
        } else if (xml_cell[i] == '&') {
            const std::size_t end = xml_cell.find(';', i);
            const std::string entity = xml_cell.substr(i, end - i + 1);
            out += entity == "&apos;" ? "'" : entity == "&quot;" ? "\"" : entity == "&amp;" ? "&"
                 : entity == "&lt;"   ? "<" : entity == "&gt;"   ? ">"  : entity;
            i = end + 1;
        } else {
            out += xml_cell[i++];
        }
    }
    return out;
}

struct Cell {
    std::string tag;   // the opening tag, with its value type and value
    std::string text;  // what the sheet shows
};

// The cells of each table row of a flat ODS file, repeated cells spread out.
std::vector<std::vector<Cell>> sheet_cells(const std::string& xml) {
    std::vector<std::vector<Cell>> rows;
    for (std::size_t at = 0; (at = xml.find("<table:table-row", at)) != std::string::npos;) {
        const std::size_t end = xml.find("</table:table-row>", at);
        const std::string row = xml.substr(at, end - at);
        at = end;
        std::vector<Cell> cells;
        for (std::size_t c = 0; (c = row.find("<table:table-cell", c)) != std::string::npos;) {
            Cell cell;
            cell.tag = row.substr(c, row.find('>', c) - c + 1);
            c += cell.tag.size();
            if (!cell.tag.ends_with("/>")) {
                const std::size_t close = row.find("</table:table-cell>", c);
                cell.text = cell_text(row.substr(c, close - c));
                c = close;
            }
            const std::string repeat = attribute(cell.tag, "table:number-columns-repeated");
            const int times = repeat.empty() ? 1 : std::min(std::stoi(repeat), 64);
            for (int i = 0; i < times; ++i) cells.push_back(cell);
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

ExportRecord record(const char* path, double duration) {
    ExportRecord rec;
    rec.path = path;
    rec.result.duration = duration;
    rec.result.sampleRate = 44100;
    rec.result.channelCount = 2;
    rec.result.loudness = -9.84;
    rec.result.truePeak = -0.04;
    // Two sections: a cell holding "; ", which the import's semicolon would split.
    rec.result.tempoSections = {{0, duration / 2, 128.0}, {duration / 2, duration, 64.0}};
    return rec;
}

// Names that break a row or run a formula where the import splits on semicolons, TABs or spaces
// too, and a name's own apostrophes, which must survive.
const std::vector<ExportRecord>& awkward_records() {
    static const std::vector<ExportRecord> records = {
        record("/m/thirty.wav", 30),           record("/m/twenty.flac", 20.2),
        record("/m/Mix, final.wav", 3725),     record("/m/=cmd \"x\".mp3", 3599.4),
        record("/m/-intro.wav", 0.6),          record("/m/@home.wav", 599.5),
        record("/m/a;b.wav", 225),             record("/m/\t=1+2 x.wav", 225),
        record("/m/x;=1+2.wav", 225),          record("/m/tab\there;-y.wav", 225),
        record("/m/day long.wav", 90000),      record("/m/a; -1 b;@SUM(1).wav", 225),
        record("/m/line\n=1+2.wav", 225),      record("/m/it's;'=x.wav", 225),
        record("/m/g -x =y.wav", 225),
    };
    return records;
}

// What a File cell shows: the name, with the apostrophe in front where it starts as a formula.
std::string shown_name(const ExportRecord& record) {
    const std::string name = record.path.filename().string();
    const char first = name[name.find_first_not_of(" \t\r\n")];
    const bool guarded = name[0] == '\t' || first == '=' || first == '-' || first == '@' || first == '+';
    return guarded ? "'" + name : name;
}

// The CSV as LibreOffice Calc reads it with these filter options, as the cells of its sheet.
std::vector<std::vector<Cell>> open_in_calc(const fs::path& dir, const std::string& filter) {
    const fs::path csv = dir / "Kestrune Analysis.csv";
    std::ofstream(csv, std::ios::binary)
        << "\xEF\xBB\xBF" << build_readings_table(awkward_records(), false, std::nullopt);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    EXPECT_TRUE(kestrune::testing::run_program({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(),
                                                "--headless", "--norestore", "--infilter=" + filter, "--convert-to",
                                                "fods", "--outdir", out.string(), csv.string()}))
        << "soffice could not convert the CSV";
    std::ifstream in(out / "Kestrune Analysis.fods", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    EXPECT_FALSE(xml.empty());
    EXPECT_EQ(xml.find("table:formula="), std::string::npos) << "a cell became a formula";
    return sheet_cells(xml);
}

}  // namespace

// Under each of the import's settings no cell becomes a formula (open_in_calc checks), and where it
// splits on comma, semicolon and TAB alone every row keeps its 26 columns and every name and path
// reads as written, its own apostrophes included: a quoted cell is never split, so nothing inside
// it is guarded. The filter's fields: separators, double quote, UTF-8, from line 1, no column
// formats, English (USA), quoted fields as text, detect special numbers, two export fields, trim
// spaces, an export field, evaluate formulas (on where left out).
TEST(SpreadsheetRoundTrip, NamesAndPathsReadAsWrittenAndNoCellIsAFormula) {
    if (!on_path("soffice")) GTEST_SKIP() << "no soffice (install libreoffice-calc-nogui)";
    struct Setting {
        const char* why;
        const char* filter;
        bool compared;  // false: cells without quotes split there too; only formulas are looked for
    };
    const Setting settings[] = {
        {"comma only, formulas evaluated", "CSV:44,34,76,1,,1033,false,false,false,false,false,false,true", true},
        {"the Text Import dialog's defaults", "CSV:44/59/9,34,76,1,,1033,false,false", true},
        {"quoted fields as text, special numbers",
         "CSV:44/59/9,34,76,1,,1033,true,true,false,false,false,false,true", true},
        {"formulas not evaluated", "CSV:44/59/9,34,76,1,,1033,false,true,false,false,false,false,false", true},
        {"space as a separator too", "CSV:44/59/9/32,34,76,1,,1033,false,false,false,false,false,false,true",
         false},
        {"spaces trimmed", "CSV:44/59/9,34,76,1,,1033,false,false,false,false,true,false,true", false},
    };
    kestrune::testing::TempDir dir{"kestrune-calc"};
    const auto& records = awkward_records();
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.why);
        const auto rows = open_in_calc(dir.path(), setting.filter);
        if (!setting.compared) continue;
        ASSERT_EQ(rows.size(), records.size() + 1);
        for (std::size_t i = 1; i < rows.size(); ++i) {
            SCOPED_TRACE(records[i - 1].path.string());
            ASSERT_EQ(rows[i].size(), 26u);
            EXPECT_EQ(rows[i][0].text, shown_name(records[i - 1]));
            EXPECT_EQ(rows[i][25].text, records[i - 1].path.string());
        }
    }
}

// With "Detect special numbers" ticked, every Length reads as a duration: the file's length, shown
// with its hours whole (a day-long file as 25:00:00, no time of day).
TEST(SpreadsheetRoundTrip, LengthsReadAsDurationsWhereSpecialNumbersAreDetected) {
    if (!on_path("soffice")) GTEST_SKIP() << "no soffice (install libreoffice-calc-nogui)";
    kestrune::testing::TempDir dir{"kestrune-calc"};
    const auto rows = open_in_calc(dir.path(), "CSV:44/59/9,34,76,1,,1033,false,true");
    const auto& records = awkward_records();
    ASSERT_EQ(rows.size(), records.size() + 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].path.string());
        const auto& cells = rows[i + 1];
        ASSERT_EQ(cells.size(), 26u);
        const Cell& length = cells[9];
        EXPECT_EQ(attribute(length.tag, "office:value-type"), "time") << length.tag;
        EXPECT_NEAR(iso_duration(attribute(length.tag, "office:time-value")), records[i].result.duration, 1.0)
            << length.tag;
        const long seconds = std::lround(records[i].result.duration);
        char shown[32];
        std::snprintf(shown, sizeof shown, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
        EXPECT_TRUE(length.text.starts_with(shown)) << length.text << " is not " << shown;
        EXPECT_EQ(length.text.find('M'), std::string::npos) << "a time of day: " << length.text;
    }
}
