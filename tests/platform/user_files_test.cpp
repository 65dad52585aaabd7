/*
 * These tests cover save_to_downloads and write_user_file. They check how a free file name is
 * chosen, that links and taken names are never written through, that the numbering range is
 * bounded, that a failed write leaves no file and reports its error code, and that only regular
 * files are written. Each case works in its own TempDir.
 */
#include "platform/desktop/user_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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
    // The number goes before the last dot: "a.b.csv" becomes "a.b 2.csv". A name that is only an
    // extension, ".csv", takes the number at its end, and "report." keeps its trailing dot. Only
    // the last path component is used, and an empty name or ".." saves nothing.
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
        // Taken names hold "old", so the check at the end shows that none of them was overwritten.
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
    // Report.csv links to an existing file and Report 2.csv to a missing one. Both count as taken,
    // so the save lands on "Report 3.csv". The target keeps "mine", and "nowhere" is never
    // created.
    fs::create_symlink(dir / "nowhere", dir / "Downloads/Report 2.csv");  // dangling: still taken
    EXPECT_EQ(save_to_downloads(dir / "Downloads", "Report.csv", "x"), dir / "Downloads/Report 3.csv");
    EXPECT_EQ(file_content(target), "mine");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    TempDir full;
    std::ofstream(full / "r.csv") << "1";
    // Together with r.csv these fill every number from 2 to 999, so no name is left and "r
    // 1000.csv" is never tried.
    for (int n = 2; n <= 999; ++n) std::ofstream(full / ("r " + std::to_string(n) + ".csv")) << "n";
    EXPECT_FALSE(save_to_downloads(full.path(), "r.csv", "x"));
    EXPECT_FALSE(fs::exists(full / "r 1000.csv"));

    // A missing folder is not created, and the save fails.
    EXPECT_FALSE(save_to_downloads(dir / "missing folder", "Report.csv", "x"));
}

// A save cut short (here by a file-size limit, as the program meets it: the signal ignored) says
// why and leaves nothing, neither a part under the export's name nor its temporary file; one that
// fits is written whole beside it.
TEST(SaveToDownloads, AWriteCutShortSaysWhyAndLeavesNothing) {
    TempDir dir;
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    // With a 4096-byte limit, 10000 bytes are cut short and 4000 fit.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::error_code too_big, fits;
    const auto cut = save_to_downloads(dir.path(), "Report.csv", std::string(10000, 'x'), &too_big);
    std::vector<std::string> after_cut;
    // The folder is listed before the second save, so the check covers whatever the failed save
    // left, temporary files included.
    for (const auto& e : fs::directory_iterator(dir.path())) after_cut.push_back(e.path().filename());
    const auto whole = save_to_downloads(dir.path(), "Report.csv", std::string(4000, 'y'), &fits);
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &before, nullptr);

    EXPECT_FALSE(cut);
    EXPECT_EQ(too_big, std::errc::file_too_large) << too_big.message();
    EXPECT_EQ(after_cut, std::vector<std::string>{});
    // The name is free because the failed save left nothing behind, and the error code given for a
    // success stays clear.
    EXPECT_EQ(whole, dir / "Report.csv");
    EXPECT_FALSE(fits);
    EXPECT_EQ(file_content(dir / "Report.csv"), std::string(4000, 'y'));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    // Exactly one entry: the successful save leaves no temporary file beside it.
    EXPECT_EQ(files, 1u);
}

TEST(WriteUserFile, CreatesOrTruncatesRegularFilesOnly) {
    TempDir dir;
    EXPECT_TRUE(write_user_file(dir / "new.csv", "abc"));
    EXPECT_EQ(file_content(dir / "new.csv"), "abc");
    std::ofstream(dir / "old.csv") << "a much longer old content";
    EXPECT_TRUE(write_user_file(dir / "old.csv", "short"));
    EXPECT_EQ(file_content(dir / "old.csv"), "short");
    // A FIFO is not a regular file. Writing to it must fail at once rather than block, and the
    // same goes for a missing parent folder or a directory.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(write_user_file(dir / "pipe", "x"));  // returns instead of waiting for a reader
    EXPECT_FALSE(write_user_file(dir / "no folder/x.csv", "x"));
    EXPECT_FALSE(write_user_file(dir.path(), "x"));
}
