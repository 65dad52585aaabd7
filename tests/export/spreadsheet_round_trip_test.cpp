// The exported CSV opened in LibreOffice Calc: every Length cell reads as the file's duration and no
// cell turns into a formula. Needs `soffice` (libreoffice-calc-nogui); skipped without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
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

// The opening tag of each cell of each table row of a flat ODS file, repeated cells spread out.
std::vector<std::vector<std::string>> sheet_cells(const std::string& xml) {
    std::vector<std::vector<std::string>> rows;
    for (std::size_t at = 0; (at = xml.find("<table:table-row", at)) != std::string::npos;) {
        const std::size_t end = xml.find("</table:table-row>", at);
        const std::string row = xml.substr(at, end - at);
        at = end;
        std::vector<std::string> cells;
        for (std::size_t c = 0; (c = row.find("<table:table-cell", c)) != std::string::npos;) {
            const std::string tag = row.substr(c, row.find('>', c) - c + 1);
            c += tag.size();
            const std::string repeat = attribute(tag, "table:number-columns-repeated");
            const int times = repeat.empty() ? 1 : std::min(std::stoi(repeat), 64);
            for (int i = 0; i < times; ++i) cells.push_back(tag);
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
    return rec;
}

}  // namespace

TEST(SpreadsheetRoundTrip, LengthsReadAsDurationsAndNoCellIsAFormula) {
    if (!on_path("soffice")) GTEST_SKIP() << "no soffice (install libreoffice-calc-nogui)";
    kestrune::testing::TempDir dir{"kestrune-calc"};
    const std::vector<ExportRecord> records = {
        record("/m/thirty.wav", 30),           record("/m/twenty.flac", 20.2),
        record("/m/Mix, final.wav", 3725),     record("/m/=cmd \"x\".mp3", 3599.4),
        record("/m/-intro.wav", 0.6),          record("/m/@home.wav", 599.5),
    };
    const fs::path csv = dir / "Kestrune Analysis.csv";
    std::ofstream(csv, std::ios::binary) << "\xEF\xBB\xBF" << build_readings_table(records, false, std::nullopt);
    // Comma, double quote, UTF-8, from line 1: what the Text Import dialog proposes for this file.
    ASSERT_TRUE(kestrune::testing::run_program({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(),
                                      "--headless", "--norestore", "--infilter=CSV:44,34,76,1", "--convert-to",
                                      "fods", "--outdir", (dir / "out").string(), csv.string()}))
        << "soffice could not convert the CSV";
    std::ifstream in(dir / "out" / "Kestrune Analysis.fods", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    ASSERT_FALSE(xml.empty());
    EXPECT_EQ(xml.find("table:formula="), std::string::npos) << "a cell became a formula";

    const auto rows = sheet_cells(xml);
    ASSERT_GE(rows.size(), records.size() + 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].path.string());
        const auto& cells = rows[i + 1];
        ASSERT_GT(cells.size(), 9u);
        const std::string& length = cells[9];
        EXPECT_EQ(attribute(length, "office:value-type"), "time") << length;
        EXPECT_NEAR(iso_duration(attribute(length, "office:time-value")), records[i].result.duration, 1.0)
            << length;
    }
}
