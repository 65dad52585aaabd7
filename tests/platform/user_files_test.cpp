#include "platform/desktop/user_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
namespace fs = std::filesystem;
using kestrune::testing::file_content;
using kestrune::testing::TempDir;

TEST(SaveToDownloads, FirstFreeNameIsWrittenAndTakenNamesKeepTheirContent) {
    struct Case {
        const char* name;
        std::vector<std::string> taken;
        const char* want;  // nullptr: nothing saved
    };
    const Case cases[] = {
        {"Report.csv", {}, "Report.csv"},
        {"Report.csv", {"Report.csv", "Report 2.csv"}, "Report 3.csv"},
        {"Report", {"Report"}, "Report 2"},
        {"a.b.csv", {"a.b.csv"}, "a.b 2.csv"},
        {".csv", {".csv"}, ".csv 2"},
        {"report.", {"report."}, "report 2."},
        {"../outside.csv", {}, "outside.csv"},  // never leaves the folder
        {"", {}, nullptr},
        {"..", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& t : c.taken) std::ofstream(dir / t) << "old";
        const auto saved = save_to_downloads(dir.path(), c.name, "new,bytes\n");
        if (c.want == nullptr) {
            EXPECT_FALSE(saved);
            continue;
        }
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, dir / c.want);
        EXPECT_EQ(file_content(*saved), "new,bytes\n");
        for (const auto& t : c.taken) EXPECT_EQ(file_content(dir / t), "old") << t;
    }
}

TEST(SaveToDownloads, LinksAndFullNumberRangeAreNeverWrittenThrough) {
    TempDir dir;
    const fs::path target = dir / "elsewhere.txt";
    std::ofstream(target) << "mine";
    fs::create_directory(dir / "Downloads");
    fs::create_symlink(target, dir / "Downloads/Report.csv");
    fs::create_symlink(dir / "nowhere", dir / "Downloads/Report 2.csv");  // dangling: still taken
    EXPECT_EQ(save_to_downloads(dir / "Downloads", "Report.csv", "x"), dir / "Downloads/Report 3.csv");
    EXPECT_EQ(file_content(target), "mine");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    TempDir full;
    std::ofstream(full / "r.csv") << "1";
    for (int n = 2; n <= 999; ++n) std::ofstream(full / ("r " + std::to_string(n) + ".csv")) << "n";
    EXPECT_FALSE(save_to_downloads(full.path(), "r.csv", "x"));
    EXPECT_FALSE(fs::exists(full / "r 1000.csv"));

    EXPECT_FALSE(save_to_downloads(dir / "missing folder", "Report.csv", "x"));
}

TEST(WriteUserFile, CreatesOrTruncatesRegularFilesOnly) {
    TempDir dir;
    EXPECT_TRUE(write_user_file(dir / "new.csv", "abc"));
    EXPECT_EQ(file_content(dir / "new.csv"), "abc");
    std::ofstream(dir / "old.csv") << "a much longer old content";
    EXPECT_TRUE(write_user_file(dir / "old.csv", "short"));
    EXPECT_EQ(file_content(dir / "old.csv"), "short");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(write_user_file(dir / "pipe", "x"));  // returns instead of waiting for a reader
    EXPECT_FALSE(write_user_file(dir / "no folder/x.csv", "x"));
    EXPECT_FALSE(write_user_file(dir.path(), "x"));
}
