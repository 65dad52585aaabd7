/*
 * Checks the atomic file writer. atomic_temp_path names a sibling temporary file.
 * write_file_atomic creates missing folders, writes and then replaces the target, leaving no
 * temporary file; on failure it leaves the target and other files as they were. keep_damaged_copy
 * moves an unreadable or broken file aside under a ".bad-" name and bounds how many such copies
 * are kept, while read_error and create_folders report errors as error codes. Each test works in
 * its own test::TempDir and checks the folder's listing afterwards.
 */
#include "base/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "store_fixtures.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {
// The temporary name ends with this process's id, so expected names are built from it.
std::string pid() { return std::to_string(::getpid()); }

// Sorted, so listings compare equal whatever order the directory yields.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

// The last extension is replaced by ".tmp" plus the pid: "archive.tar.gz" keeps ".tar", a name
// with no extension gets the suffix appended, and ".hidden" counts as having no extension.
TEST(AtomicWrite, TemporaryNameReplacesTheExtension) {
    const std::string hex(64, 'a');
    struct Case {
        const char* target;
        std::string want;
    };
    const Case cases[] = {
        {"/d/settings.json", "/d/settings.tmp" + pid()},
        {"/d/library.json", "/d/library.tmp" + pid()},
        {"/d/archive.tar.gz", "/d/archive.tar.tmp" + pid()},
        {"/d/noext", "/d/noext.tmp" + pid()},
        {"/d/.hidden", "/d/.hidden.tmp" + pid()},
        {"bare.json", "bare.tmp" + pid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(atomic_temp_path(c.target), fs::path(c.want));
    }
    // A long hashed name is handled the same way.
    EXPECT_EQ(atomic_temp_path(fs::path("/c") / (hex + ".json")), fs::path("/c") / (hex + ".tmp" + pid()));
}

TEST(AtomicWrite, CreatesFoldersAndReplacesLeavingNoTemporaryFile) {
    test::TempDir dir;
    const fs::path target = dir / "a/b/c/settings.json";
    // Both durabilities write through missing folders. A longer second write replaces the first
    // completely, and afterwards only the target remains in its folder.
    for (Durability d : {Durability::relaxed, Durability::durable}) {
        ASSERT_FALSE(write_file_atomic(target, "first", d));
        EXPECT_EQ(test::read_text(target), "first");
        ASSERT_FALSE(write_file_atomic(target, "second, longer", d));
        EXPECT_EQ(test::read_text(target), "second, longer");
        EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
    }
    // Empty content still creates the file, at zero bytes, with the default durability and
    // privacy.
    ASSERT_FALSE(write_file_atomic(target, ""));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(AtomicWrite, FolderThatCannotBeCreatedWritesNothing) {
    test::TempDir dir;
    test::write_text(dir / "blocker", "a file where a folder should be");
    // A file in the path makes folder creation fail. The error is returned, the file is untouched
    // and nothing else is created.
    const auto ec = write_file_atomic(dir / "blocker/sub/x.json", "data");
    EXPECT_TRUE(ec);
    EXPECT_EQ(test::read_text(dir / "blocker"), "a file where a folder should be");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"blocker"});
}

TEST(AtomicWrite, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
    test::TempDir dir;
    // A non-empty folder at the target's name cannot be replaced by a file.
    const fs::path target = dir / "entry.json";
    fs::create_directory(target);
    test::write_text(target / "inside", "old content");
    // The rename onto a non-empty folder fails. The error is returned, the folder's content
    // survives and the temporary file is removed.
    const auto ec = write_file_atomic(target, "new");
    EXPECT_TRUE(ec);
    EXPECT_EQ(test::read_text(target / "inside"), "old content");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"entry.json"});
}

TEST(AtomicWrite, WhatAlreadyHoldsTheTemporaryNameIsLeftAlone) {
    struct Case {
        const char* why;
        bool link;  // a symbolic link to another file, else a file of another writer
    };
    const Case cases[] = {
        {"a link planted at the predictable name is never followed", true},
        {"another writer's half-written file is neither truncated nor moved", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::TempDir dir;
        const fs::path target = dir / "settings.json";
        const fs::path elsewhere = dir / "victim";
        test::write_text(elsewhere, "precious");
        if (c.link) {
            fs::create_symlink(elsewhere, atomic_temp_path(target));
        } else {
            test::write_text(atomic_temp_path(target), "half");
        }
        // The write still succeeds although its expected temporary name is taken, and whatever
        // occupies that name is neither followed, written nor removed.
        ASSERT_FALSE(write_file_atomic(target, "new", Durability::durable));
        EXPECT_EQ(test::read_text(target), "new");
        EXPECT_EQ(test::read_text(elsewhere), "precious");
        if (!c.link) {
            EXPECT_EQ(test::read_text(atomic_temp_path(target)), "half");
        }
        // Target, victim and the earlier occupant make three; a fourth entry would be this write's
        // own temporary file.
        EXPECT_EQ(names_in(dir.path()).size(), 3u) << "the temporary file of this write is gone";
    }
}

// What cannot be read at all is moved aside by its name, which needs no read (a FIFO here: root,
// who runs the suite, reads a file of mode 000 as any other); a folder in the way stays.
TEST(AtomicWrite, WhatCannotBeReadIsMovedAsideAndAFolderStays) {
    test::TempDir dir;
    const fs::path file = dir.path() / "library.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // read_error fails on a FIFO even when run as root.
    EXPECT_TRUE(read_error(file));
    fs::path kept;
    // Moving aside is a rename, so the FIFO itself, not a copy, ends up beside the original under
    // a ".bad-" name.
    ASSERT_FALSE(keep_damaged_copy(file, 3, &kept));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(kept.parent_path(), dir.path());
    EXPECT_EQ(kept.filename().native().rfind("library.json.bad-", 0), 0u) << kept;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(kept)));

    const fs::path folder = dir.path() / "settings.json";
    fs::create_directories(folder / "inside");
    kept.clear();
    // A folder is not moved: no error is returned and kept stays empty.
    EXPECT_FALSE(keep_damaged_copy(folder, 3, &kept));
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_EQ(read_error(folder), std::make_error_code(std::errc::is_a_directory));
}

TEST(AtomicWrite, PrivateFilesAndFolders) {
    test::TempDir dir;
    const fs::path target = dir.path() / "a" / "b" / "f.json";
    // owner_only makes the file 0600 and each folder it creates 0700.
    ASSERT_FALSE(write_file_atomic(target, "x", Durability::relaxed, Privacy::owner_only));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.path() / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
    // create_folders on a path that is now a file reports not_a_directory.
    EXPECT_EQ(create_folders(target, Privacy::owner_only), std::make_error_code(std::errc::not_a_directory));
}

TEST(AtomicWrite, DamagedCopiesAreKeptAndBounded) {
    test::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    // A missing file is no error and creates nothing.
    EXPECT_FALSE(keep_damaged_copy(file)) << "nothing there, nothing to keep";
    EXPECT_EQ(names_in(dir.path()).size(), 0u);
    // Older copies of earlier runs, one of them with the same-second suffix.
    for (const char* old : {"settings.json.bad-20200101T000000Z", "settings.json.bad-20200102T000000Z",
                            "settings.json.bad-20200102T000000Z-1", "other.json.bad-20200101T000000Z"})
        test::write_text(dir.path() / old, "old");
    test::write_text(file, "{broken");
    // With a bound of 3, the new copy plus three earlier copies of this file is one too many, so
    // the oldest, 20200101, is removed. The other file's copy does not count.
    ASSERT_FALSE(keep_damaged_copy(file, 3));
    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "other.json.bad-20200101T000000Z") << "another file's copies are left alone";
    EXPECT_EQ(names[1], "settings.json");
    EXPECT_EQ(names[2], "settings.json.bad-20200102T000000Z");
    EXPECT_EQ(names[3], "settings.json.bad-20200102T000000Z-1");
    // The new copy sorts last, holds the broken content and is made private as 0600.
    EXPECT_EQ(test::read_text(dir.path() / names[4]), "{broken");
    EXPECT_EQ(fs::status(dir.path() / names[4]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
