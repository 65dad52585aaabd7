// The program itself exports the CSV of a folder of awkwardly named files (Ctrl+Shift+E, to the
// Downloads folder), and the file is read back as users read it: with Python's csv module, where
// every Path and File cell must name its file byte for byte, and in LibreOffice Calc under its
// import settings, where no cell may run as a formula (tests/platform/csv_read_back.py).
// Skipped with a message where Xvfb, xdotool, python3 or soffice is missing
// (scripts/install-deps.sh brings them).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

using kestrune::testing::Child;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Names that a spreadsheet's import would split or run as a formula, "{}" standing for a number that
// makes each name its own: formulas after a semicolon, a TAB, a line break and a space; quotes,
// commas and apostrophes of the name's own; names that start as formulas.
const char* const kPatterns[] = {
    "x;=1+{} semi.wav",      "a; -{} dash.wav",       "b;@SUM({}) at.wav",      "c\t={} tab.wav",
    "d\r={} cr.wav",         "e\n={} lf.wav",         "f\r\n@{} crlf.wav",      "say \"{}\";=x.wav",
    "Mix, {};-final.wav",    "={}+1 lead.wav",        "-{} minus lead.wav",     "@{} at lead.wav",
    "+{}x plus lead.wav",    " ={} space lead.wav",   "\t={} tab lead.wav",     "g -{} space.wav",
    "h;{}.wav",              "x;'={} apostrophe.wav", "'{} apostrophe first.wav", "plain {}.wav",
    "i; ; =HYPERLINK(\"{}\").wav",
};

std::string name_of(std::size_t i) {
    std::string name = kPatterns[i % std::size(kPatterns)];
    name.replace(name.find("{}"), 2, std::to_string(i));
    return name;
}

// How many files: 41 by default; KESTRUNE_CSV_NAMES asks for more (a try at a collection's size).
std::size_t name_count() {
    const char* asked = std::getenv("KESTRUNE_CSV_NAMES");
    return asked != nullptr && std::atoi(asked) > 0 ? static_cast<std::size_t>(std::atoi(asked)) : 41;
}

}  // namespace

TEST(CsvExportProgram, EveryPathAndFileCellNamesItsFileAndNoCellRunsAsAFormula) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    if (!on_path("python3") || !on_path("soffice"))
        GTEST_SKIP() << "python3 and soffice (libreoffice-calc-nogui) are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    TempDir dir{"kestrune-csv"};
    kestrune::testing::KeptOnFailure kept{dir.path()};
    kestrune::testing::make_program_home(dir.path());
    const std::vector<std::string> env = kestrune::testing::program_env(dir.path(), "dummy", display.name);
    const fs::path names = dir / "names", downloads = dir / "home" / "Downloads";
    fs::create_directories(names);
    fs::create_directories(downloads);
    const std::size_t count = name_count();
    for (std::size_t i = 0; i < count; ++i) kestrune::testing::write_tone(names / name_of(i), 220.0f + i);

    const fs::path log = dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM, names.string()}, env, log);
    const auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return spawn(std::move(args), env, std::nullopt).wait(10s) == 0;
    };
    ASSERT_TRUE(kestrune::testing::eventually(
        [&] { return xdotool({"search", "--onlyvisible", "--name", "^Kestrune$"}); }, 60s))
        << read_all(log);

    // Exported again until every file has its readings: an export taken earlier leaves the files
    // still being read out (the checker ends 3 for it).
    const fs::path csv = downloads / "Kestrune Analysis.csv", report = dir / "read-back.txt";
    const std::string checker = std::string(KESTRUNE_SOURCE_DIR) + "/tests/platform/csv_read_back.py";
    std::optional<int> verdict;
    const auto until = std::chrono::steady_clock::now() + 600s;
    while (std::chrono::steady_clock::now() < until) {
        fs::remove(csv);
        ASSERT_TRUE(xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
        std::this_thread::sleep_for(300ms);  // the window system settles the focus before keys count
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+e"}));
        if (!kestrune::testing::eventually([&] { return fs::exists(csv); }, 20s)) continue;
        // A try at a collection's size opens Calc under every import setting.
        std::vector<std::string> args{"python3", checker, csv.string(), names.string(), dir.path().string()};
        if (std::getenv("KESTRUNE_CSV_NAMES") != nullptr) args.push_back("all");
        Child check = kestrune::testing::spawn_capturing(std::move(args), env, report);
        verdict = check.wait(900s);
        if (verdict != 3) break;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(verdict, 0) << read_all(report);
    std::printf("%s", read_all(report).c_str());

    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(60s), 0) << read_all(log);
}
