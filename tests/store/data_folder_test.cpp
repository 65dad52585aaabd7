/*
 * Tests how the per-user data, cache and downloads folders are chosen from XDG environment values
 * and the user-dirs file, and how the data folder is locked. data_folder_from and
 * downloads_folder_from take their inputs as arguments, so table-driven cases need no real
 * environment. data_folder and downloads_folder read the live environment, so the creation test
 * sets HOME and XDG_CONFIG_HOME itself and puts them back at its end. The lock test opens the same
 * lock twice in one process, which flock treats as two holders.
 */
#include "base/data_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.hpp"

using namespace kestrune;

// An XDG data home counts only when it is non-empty and absolute; otherwise the fallback is
// home/.local/share, and only when home is absolute too, else there is no folder at all.
TEST(DataFolder, XdgDataHomeOnlyWhenAbsolute) {
    struct Case {
        const char* why;
        const char* xdg;
        const char* home;
        std::optional<std::filesystem::path> want;
    };
    const Case cases[] = {
        {"absolute XDG value", "/data/xdg", "/home/u", "/data/xdg/Kestrune"},
        {"relative XDG value is ignored", "rel/xdg", "/home/u", "/home/u/.local/share/Kestrune"},
        {"empty XDG value is ignored", "", "/home/u", "/home/u/.local/share/Kestrune"},
        {"no XDG value", nullptr, "/home/u", "/home/u/.local/share/Kestrune"},
        {"no usable home", nullptr, "relative", std::nullopt},
        {"nothing at all", nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // data_folder_from takes a null pointer for an unset variable, which is why nullptr and ""
        // are separate cases with the same result.
        EXPECT_EQ(data_folder_from(c.xdg, c.home), c.want);
    }
    // cache_dir appends a Cache component to whatever data folder it is given.
    EXPECT_EQ(cache_dir("/home/u/.local/share/Kestrune"), "/home/u/.local/share/Kestrune/Cache");
    // This reads the real environment of the test run, so only the shape is checked: an absolute
    // path whose last component is the application folder name.
    const auto found = data_folder();
    ASSERT_TRUE(found.has_value()) << "the test user has a home folder";
    EXPECT_TRUE(found->is_absolute());
    EXPECT_EQ(found->filename(), "Kestrune");
}

// downloads_folder_from parses user-dirs text against a given home, with nullopt meaning no file;
// any unusable value falls back to home/Downloads.
TEST(DataFolder, DownloadsFromUserDirs) {
    struct Case {
        const char* why;
        std::optional<std::string> user_dirs;
        std::filesystem::path want;
    };
    // The value must be double-quoted and either absolute or start with $HOME alone or followed by
    // a slash; a backslash escapes the next byte; a NUL makes it unusable; # lines are skipped;
    // the last usable line wins. The NUL cases pass explicit lengths (30 and 24) because a plain C
    // string would end at the NUL.
    const Case cases[] = {
        {"no file", std::nullopt, "/home/u/Downloads"},
        {"the usual line", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
         "/home/u/Fetched"},
        {"an absolute folder, blanks around =", "  XDG_DOWNLOAD_DIR = \"/data/dl\"", "/data/dl"},
        {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
        {"escaped quote and bytes that are not UTF-8", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\xff\"",
         "/home/u/a\"b\xff"},
        {"relative value is unusable", "XDG_DOWNLOAD_DIR=\"Downloads2\"", "/home/u/Downloads"},
        {"unquoted value is unusable", "XDG_DOWNLOAD_DIR=$HOME/x", "/home/u/Downloads"},
        {"no closing quote", "XDG_DOWNLOAD_DIR=\"$HOME/x", "/home/u/Downloads"},
        {"$HOMEx is not home", "XDG_DOWNLOAD_DIR=\"$HOMEx\"", "/home/u/Downloads"},
        {"a NUL in the value is unusable", std::string("XDG_DOWNLOAD_DIR=\"$HOME/Do\0wn\"", 30), "/home/u/Downloads"},
        {"an escaped NUL too", std::string("XDG_DOWNLOAD_DIR=\"/a\\\0b\"", 24), "/home/u/Downloads"},
        {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/x\"", "/home/u/Downloads"},
        {"the last usable line wins",
         "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\nXDG_DOWNLOAD_DIR=\"c\"", "/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A fixed home keeps every expected path a literal.
        EXPECT_EQ(downloads_folder_from(c.user_dirs, "/home/u"), c.want);
    }
}

// downloads_folder resolves the folder from the live HOME and XDG_CONFIG_HOME, creates it, and
// gives nothing when a plain file sits at that path.
TEST(DataFolder, DownloadsFolderIsCreated) {
    const kestrune::testing::TempDir home;
    // Copied into strings before any setenv, since a later setenv may invalidate the pointer
    // getenv returned.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_config = old_config ? old_config : "";
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // The temporary home holds no user-dirs file yet, so the default Downloads is expected and
    // must now exist.
    EXPECT_EQ(downloads_folder(), home / "Downloads");
    EXPECT_TRUE(std::filesystem::is_directory(home / "Downloads"));

    std::filesystem::create_directories(home / "conf");
    std::ofstream(home / "conf" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/deep/er\"\n";
    // The user-dirs file is looked up under XDG_CONFIG_HOME, so pointing it at the temporary conf
    // folder makes the file above take effect.
    setenv("XDG_CONFIG_HOME", (home / "conf").c_str(), 1);
    EXPECT_EQ(downloads_folder(), home / "deep" / "er");
    // deep/er did not exist before the call, so missing parent folders are created as well.
    EXPECT_TRUE(std::filesystem::is_directory(home / "deep" / "er"));

    // A file where the folder should be: nothing, rather than a path that cannot take a download.
    std::ofstream(home / "conf" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/plain\"\n";
    std::ofstream(home / "plain") << "a file";
    EXPECT_EQ(downloads_folder(), std::nullopt);

    // Restored so later tests in the same process see the original environment.
    setenv("HOME", old_home.c_str(), 1);
    if (old_config)
        setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// The data folder's own lock: a second window in another session (another runtime folder) finds it
// taken; a folder where the lock file cannot be made is a failure, not a taken lock.
TEST(DataFolder, LockIsHeldByOneProcessAtATime) {
    kestrune::testing::TempDir dir;
    DataFolderLockAttempt first = lock_data_folder(dir.path(), 0);
    ASSERT_TRUE(first.lock.has_value());
    // flock is per open file: a second open in this process stands in for another process.
    DataFolderLockAttempt second = lock_data_folder(dir.path(), 100);
    // taken together with an empty lock tells contention apart from a failure to make the lock.
    EXPECT_TRUE(second.taken);
    EXPECT_FALSE(second.lock.has_value());
    // Resetting the optional drops the lock, which the next attempt proves by succeeding.
    first.lock.reset();
    EXPECT_TRUE(lock_data_folder(dir.path(), 0).lock.has_value());
    // A folder that does not exist cannot hold the lock file, so this is an error with taken left
    // false.
    const DataFolderLockAttempt missing = lock_data_folder(dir / "missing", 0);
    EXPECT_FALSE(missing.taken);
    EXPECT_TRUE(missing.error);
}
