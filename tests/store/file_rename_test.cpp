/*
 * Checks that rename_no_replace moves a file only when the target name is free, returning
 * file_exists and leaving both files unchanged otherwise. It returns an empty error_code on
 * success, so EXPECT_FALSE marks success and EXPECT_TRUE a failure.
 */
#include "base/file_rename.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_write.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;

TEST(FileRename, NeverReplacesAnExistingFile) {
    kestrune::testing::TempDir dir;
    std::ofstream(dir / "a") << "A";
    std::ofstream(dir / "b") << "B";
    EXPECT_EQ(rename_no_replace(dir / "a", dir / "b"), std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(read_own_file(dir / "a", 10), "A");
    EXPECT_EQ(read_own_file(dir / "b", 10), "B");
    EXPECT_FALSE(rename_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_EQ(read_own_file(dir / "c", 10), "A");
    EXPECT_TRUE(rename_no_replace(dir / "missing", dir / "d")) << "a missing source fails";
}
