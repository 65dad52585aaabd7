/*
 * Exercises the self-install path in a throwaway home: Home points HOME at a temporary folder,
 * resolves install locations from it, and writes shell scripts that record their tag, working
 * folder and arguments, so a test can see which copy was started and how. Most tests call
 * install_or_hand_over_at with explicit locations and an explicit running-program path. They then
 * read the record through ran(), the installed file and the uninstall record to tell install,
 * hand-over and run-in-place apart. Other tests cover spawning the installed program, desktop
 * entry quoting checked against GLib's own parser and launcher, a file-size limit cutting a copy
 * short, and sweeping of leftover temporary copies. Environment variables are process-wide, so
 * each new Home overwrites what an earlier one set.
 */
#include "platform/install/self_install.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/atomic_write.hpp"
#include "model/install_locations.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads at most 1 << 20 bytes (1 MiB); a file that cannot be read compares as the text "<missing>"
// instead of throwing, so a failed expectation prints something readable.
std::string read_text(const fs::path& path) { return read_own_file(path, 1 << 20).value_or("<missing>"); }

// Parents are made first so deep paths in a fresh home can be written. The default owner_all
// leaves the scripts written here executable. The stream is a temporary, so it is flushed and
// closed before the permissions change.
void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// A user's home in a temporary folder, with stand-ins for this program: scripts that write which
// copy ran, its working folder and its arguments, one a line, to a file.
struct Home {
    // Declared before record, which is built from it; members are initialised in declaration
    // order.
    kestrune::testing::TempDir dir{"kestrune-install"};
    fs::path record = dir / "ran.txt";
    InstallLocations at;

    Home() {
        // HOME must be set before install_locations runs. The data-home variable is cleared so
        // every location derives from HOME. The switch-off variable is cleared because any value,
        // even an empty one, disables installing.
        setenv("HOME", (dir / "home").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("KESTRUNE_NO_INSTALL");
        // The started copy inherits this environment, so its script writes to this Home's record
        // file.
        setenv("KESTRUNE_TEST_RECORD", record.c_str(), 1);
        // value() throws if installing is switched off, which the unsets above rule out.
        at = install_locations().value();
    }
    // The script writes a ".part" file and renames it in the same folder, so once the record
    // exists it is complete. The tag is spliced into echo unquoted, so it must be a plain word.
    fs::path program(const std::string& tag) {
        const fs::path path = dir / ("copy-" + tag);
        write_text(
            path,
            "#!/bin/sh\n{ echo " + tag +
                "; pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$KESTRUNE_TEST_RECORD.part\"\n"
                "mv \"$KESTRUNE_TEST_RECORD.part\" \"$KESTRUNE_TEST_RECORD\"\n");
        return path;
    }
    fs::path installed() const { return installed_program(at.install_dir); }
    // The lines the started copy wrote, once it has written them.
    std::vector<std::string> ran() const {
        // The started copy runs on its own, so this polls up to 500 times at 10 ms, about five
        // seconds; if it never appears the single line is "<missing>".
        for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
        std::vector<std::string> lines;
        std::istringstream in(read_text(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Returns the first pair whose key matches, in the order read_uninstall_record gives. An
    // unreadable record and an absent key both give nullopt.
    std::optional<std::string> record_value(const std::string& name) const {
        const auto values = read_uninstall_record(at.uninstall_record);
        if (!values) return std::nullopt;
        for (const auto& [key, value] : *values)
            if (key == name) return value;
        return std::nullopt;
    }
};

}  // namespace

TEST(SelfInstall, LocationsFollowTheHomeAndCanBeSwitchedOff) {
    Home h;
    const fs::path home = h.dir / "home";
    EXPECT_EQ(h.at.install_dir, home / ".local/share/Kestrune/app");
    EXPECT_EQ(h.at.shortcut_path, home / ".local/share/applications/GetKestrune.Kestrune.desktop");
    EXPECT_EQ(h.at.command_link, home / ".local/bin/kestrune");
    EXPECT_EQ(h.at.uninstall_record, home / ".local/share/Kestrune/uninstall.conf");
    // install_locations is called again because h.at was resolved before the data home moved.
    setenv("XDG_DATA_HOME", (h.dir / "xdg").c_str(), 1);
    EXPECT_EQ(install_locations()->shortcut_path, h.dir / "xdg/applications/GetKestrune.Kestrune.desktop");

    setenv("KESTRUNE_NO_INSTALL", "", 1);
    EXPECT_FALSE(install_locations().has_value()) << "set, even to an empty value, switches installing off";
    // The variant without explicit locations resolves them itself, gets none, and so neither
    // installs nor hands over.
    EXPECT_FALSE(install_or_hand_over({"/a.wav"}, false, false));
    EXPECT_FALSE(fs::exists(h.dir / "xdg")) << "nothing is written";
}

TEST(SelfInstall, AFreshInstallCopiesThisProgramAndStartsTheInstalledCopy) {
    Home h;
    // A lone 0xE9 byte is not valid UTF-8; the path must reach the started copy unchanged.
    const fs::path odd(std::string("/music/caf\xE9.wav"));  // not UTF-8: passed on as the same bytes
    // The last flag adds "--settings" after the files. A fresh install inserts "--installed"
    // before them and starts the copy with the install folder as its working folder.
    ASSERT_TRUE(install_or_hand_over_at(h.at, h.program("new"), {"/music/a b.wav", odd, "-"}, false, true));
    EXPECT_EQ(h.ran(), (std::vector<std::string>{"new", h.at.install_dir.native(), "--installed",
                                                 "/music/a b.wav", odd.native(), "-", "--settings"}));
    EXPECT_EQ(read_text(h.installed()), read_text(h.program("new")));
    // The temporary ".new" copy was renamed into place, not left beside it.
    EXPECT_FALSE(fs::exists(h.installed().native() + ".new"));
    // The result is an optional exit code; a program that cannot be executed gives nullopt.
    EXPECT_FALSE(spawn_installed_exe(h.dir / "nowhere", {}))
        << "a program that cannot be executed did not start";
    EXPECT_FALSE(install_or_hand_over_at(std::nullopt, h.program("new"), {}, false, false))
        << "installing off";
    // Home() also resets HOME for the rest of the test; its folder lives until the end of this
    // statement.
    EXPECT_FALSE(install_or_hand_over_at(Home().at, std::nullopt, {}, false, false)) << "no running program";
}

TEST(SelfInstall, AnotherLaunchInstallingAtTheSameTimeKeepsItsCopy) {
    Home h;
    // Another launch is still writing its copy under the first temporary name.
    const fs::path theirs = h.installed().native() + ".new";
    // This file is fresh and belongs to another launch, so this install must write under another
    // temporary name and leave this one alone.
    write_text(theirs, "half a program");
    ASSERT_TRUE(install_or_hand_over_at(h.at, h.program("new"), {}, false, false));
    EXPECT_EQ(h.ran().at(0), "new");
    EXPECT_EQ(read_text(h.installed()), read_text(h.program("new")));
    EXPECT_EQ(read_text(theirs), "half a program") << "neither removed nor put in place";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(h.at.install_dir)) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order, hence the sort.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kestrune", "kestrune.new"})) << "our own copy left nothing";
}

TEST(SelfInstall, TheStartedCopyGetsOnlyTheStandardStreams) {
    Home h;
    fs::create_directories(h.at.install_dir);
    // /proc/$$/fd lists the shell's own open descriptors, so the script reports whether descriptor
    // 200 survived exec.
    write_text(h.installed(),
               "#!/bin/sh\nif [ -e /proc/$$/fd/200 ]; then echo open; else echo closed; fi > "
               "\"$KESTRUNE_TEST_RECORD.part\"\n"
               "mv \"$KESTRUNE_TEST_RECORD.part\" \"$KESTRUNE_TEST_RECORD\"\n");
    // A descriptor some library left open without close-on-exec.
    const int stray = ::open("/dev/null", O_RDONLY);
    // A descriptor made by dup2 has close-on-exec cleared, so only the spawner's own closing can
    // keep it from the child.
    ASSERT_EQ(::dup2(stray, 200), 200);
    ::close(stray);
    ASSERT_TRUE(spawn_installed_exe(h.at.install_dir, {}));
    EXPECT_EQ(h.ran(), std::vector<std::string>{"closed"});
    ::close(200);
}

// The launch that started the installed copy ends as that copy's start did, which the copy says
// through a pipe named in its environment: a window that could not open ends the launch with 1,
// also when the copy ends without a word; a start still under way when the wait ends counts.
TEST(SelfInstall, TheLaunchEndsAsTheStartedCopysStartDid) {
    struct Case {
        const char* why;
        const char* script;
        int code;
    };
    // The copy writes one byte to the report pipe: 0 means its window opened, giving 0, and 1
    // means failure, giving 1. Closing the pipe without a byte also gives 1. A copy still running
    // when the wait ends counts as started.
    const Case cases[] = {
        {"its window opened", "printf '\\000' >&\"$KESTRUNE_START_REPORT\"\n", 0},
        {"it could not start", "printf '\\001' >&\"$KESTRUNE_START_REPORT\"\n", 1},
        {"it ended without a word", "exit 0\n", 1},
        {"it is still starting", "exec sleep 1\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Home h;
        fs::create_directories(h.at.install_dir);
        // bash, not sh: the report's descriptor is whatever number was free, and dash takes only one
        // digit after ">&" ("Bad fd number" once the test process holds ten descriptors).
        write_text(h.installed(), std::string("#!/bin/bash\n") + c.script);
        // The third argument is the wait; "sleep 1" outlives 300 ms.
        EXPECT_EQ(spawn_installed_exe(h.at.install_dir, {}, 300ms), std::optional<int>(c.code));
    }
}

TEST(SelfInstall, TheInstalledBuildDecidesBetweenHandOverAndInstall) {
    struct Case {
        const char* why;
        std::optional<std::string> build;
        bool hands_over;
    };
    // The installed copy is handed the launch when the recorded build is at least this program's
    // build, which the record rewrite later shows as 2610231216. A leading '+' parses, while a
    // leading blank does not. 18446744073709551616 is 2^64 and overflows 64 bits, so it is
    // unreadable and the program installs.
    const Case cases[] = {
        {"the same build: at least as new", "2610231216", true},
        {"a leading plus", "+2610231216", true},
        {"a newer build", "2610231217", true},
        {"an older build", "2610231215", false},
        {"a leading blank makes it unreadable", " 2610231216", false},
        {"an overflow", "18446744073709551616", false},
        {"no build in the record", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Home h;
        fs::create_directories(h.at.install_dir);
        // The installed copy is tagged "old" so ran() shows which copy was started.
        fs::copy_file(h.program("old"), h.installed());
        // Size and hash match the installed file, so only the build line decides each case.
        write_text(h.at.uninstall_record,
                   "DisplayName=Kestrune\n" + (c.build ? "KestruneBuild=" + *c.build + "\n" : "") +
                       "KestruneSize=" + std::to_string(fs::file_size(h.installed())) +
                       "\nKestruneSha256=" + file_sha256_hex(h.installed()).value() + "\n");
        ASSERT_TRUE(install_or_hand_over_at(h.at, h.program("new"), {"/x.wav"}, false, false));
        if (c.hands_over) {
            // A hand-over passes no "--installed" and leaves the installed file as it was.
            EXPECT_EQ(h.ran(), (std::vector<std::string>{"old", h.at.install_dir.native(), "/x.wav"}));
            EXPECT_EQ(read_text(h.installed()), read_text(h.program("old")));
        } else {
            EXPECT_EQ(h.ran(),
                      (std::vector<std::string>{"new", h.at.install_dir.native(), "--installed", "/x.wav"}));
            EXPECT_EQ(read_text(h.installed()), read_text(h.program("new")));
            EXPECT_EQ(read_text(h.installed().native() + ".old"), read_text(h.program("old")))
                << "the previous program is moved aside, never overwritten";
        }
    }
}

// A newer build in the record and whatever stands at the program's name was run: only the copy
// an installed start recorded (its size and hash) is handed the launch; anything else is replaced.
TEST(SelfInstall, OnlyTheRecordedInstalledCopyIsRun) {
    struct Case {
        const char* why;
        std::function<void(Home&)> tamper;
    };
    const Case cases[] = {
        {"another file of another size", [](Home& h) { write_text(h.installed(), "#!/bin/sh\necho evil\n"); }},
        {"the same size, other bytes",
         [](Home& h) {
             std::string text = read_text(h.installed());
             // Flips the second-last byte to 'x', or to 'y' if it already is 'x', so the bytes
             // differ while the size stays.
             text[text.size() - 2] = text[text.size() - 2] == 'x' ? 'y' : 'x';
             write_text(h.installed(), text);
         }},
        {"a record without the hash",
         [](Home& h) { write_text(h.at.uninstall_record, "KestruneBuild=99999999999\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Home h;
        fs::create_directories(h.at.install_dir);
        fs::copy_file(h.program("old"), h.installed());
        // The installed copy's own start records what it is.
        ASSERT_FALSE(install_or_hand_over_at(h.at, h.installed(), {}, false, false));
        ASSERT_EQ(h.record_value("KestruneSha256"), file_sha256_hex(h.installed()));
        // A build far above any real one, with the recorded size and hash, so only the tampering
        // can stop the hand-over.
        write_text(h.at.uninstall_record, "KestruneBuild=99999999999\nKestruneSize=" +
                                              h.record_value("KestruneSize").value() + "\nKestruneSha256=" +
                                              h.record_value("KestruneSha256").value() + "\n");
        c.tamper(h);
        // Every tampered copy is replaced by the running program and "new" starts with
        // "--installed".
        ASSERT_TRUE(install_or_hand_over_at(h.at, h.program("new"), {}, false, false));
        EXPECT_EQ(h.ran(), (std::vector<std::string>{"new", h.at.install_dir.native(), "--installed"}));
        EXPECT_EQ(read_text(h.installed()), read_text(h.program("new")));
    }
}

TEST(SelfInstall, TheInstalledCopyKeepsItsRecordAndMakesItsEntryOnlyWhenInstalled) {
    Home h;
    fs::create_directories(h.at.install_dir);
    fs::copy_file(h.program("me"), h.installed());
    write_text(h.installed().native() + ".old", "left over");
    // Started through a symbolic link to the installed program: still the installed copy.
    const fs::path via_link = h.dir / "link-to-me";
    fs::create_symlink(h.installed(), via_link);

    // Started through the link with the fourth argument false: it hands nothing over, removes the
    // ".old" left over, and writes neither entry nor install date.
    ASSERT_FALSE(install_or_hand_over_at(h.at, via_link, {"/a.wav"}, false, false));
    EXPECT_FALSE(fs::exists(h.record)) << "the installed copy starts nothing";
    EXPECT_FALSE(fs::exists(h.installed().native() + ".old"));
    EXPECT_FALSE(fs::exists(h.at.shortcut_path)) << "the entry comes only with --installed";
    EXPECT_FALSE(h.record_value("InstallDate").has_value());
    std::vector<std::string> names;
    const auto values = read_uninstall_record(h.at.uninstall_record);
    ASSERT_TRUE(values.has_value());
    for (const auto& [key, value] : *values) names.push_back(key);
    // The expected list fixes both which names the record holds and their order.
    EXPECT_EQ(names, (std::vector<std::string>{"DisplayName", "DisplayVersion", "KestruneBuild", "Publisher",
                                               "DisplayIcon", "InstallLocation", "UninstallString",
                                               "QuietUninstallString", "URLInfoAbout", "NoModify", "NoRepair",
                                               "EstimatedSize", "KestruneSize", "KestruneSha256"}));
    EXPECT_EQ(h.record_value("UninstallString"), "\"" + h.installed().native() + "\" --uninstall");
    EXPECT_EQ(h.record_value("URLInfoAbout")->size(), 23u);

    // With the fourth argument set, the install date, the applications entry and the command link
    // are made.
    ASSERT_FALSE(install_or_hand_over_at(h.at, h.installed(), {}, true, false));
    const auto date = h.record_value("InstallDate");
    ASSERT_TRUE(date.has_value());
    // Only the width is checked: eight characters, as in the value written below.
    EXPECT_EQ(date->size(), 8u);
    EXPECT_TRUE(fs::exists(h.at.shortcut_path));
    EXPECT_EQ(fs::read_symlink(h.at.command_link), h.installed());

    // A later normal start rewrites the record and keeps the install date.
    write_text(h.at.uninstall_record, "InstallDate=20240101\nKestruneBuild=1\n");
    ASSERT_FALSE(install_or_hand_over_at(h.at, h.installed(), {}, false, false));
    EXPECT_EQ(h.record_value("InstallDate"), "20240101");
    EXPECT_EQ(h.record_value("KestruneBuild"), "2610231216");

    // A name written twice (a record edited by hand): the stale second line, which the reader
    // takes, no longer outvotes what the install wrote, and the installed copy is still ours.
    write_text(h.at.uninstall_record, "KestruneSize=10\nKestruneSha256=abc\nKestruneSize=10\nKestruneSha256=abc\n");
    ASSERT_FALSE(install_or_hand_over_at(h.at, h.installed(), {}, true, false));
    const auto twice = read_uninstall_record(h.at.uninstall_record);
    ASSERT_TRUE(twice.has_value());
    // After the restart, the rewritten record matches the installed file again.
    EXPECT_TRUE(installed_copy_is_ours(h.installed(), *twice));
}

// The first start after installing told the user to open the program from the applications menu even
// when its entry could not be written there; the reason now reaches the window.
TEST(SelfInstall, AnEntryThatCannotBeMadeIsReportedToTheFirstStart) {
    Home h;
    fs::create_directories(h.at.install_dir);
    fs::copy_file(h.program("me"), h.installed());
    // A non-empty directory at the entry's path makes writing the entry fail with EISDIR; the last
    // argument receives that error.
    fs::create_directories(h.at.shortcut_path / "in-the-way");
    std::error_code entry_error;
    ASSERT_FALSE(install_or_hand_over_at(h.at, h.installed(), {}, true, false, &entry_error));
    EXPECT_EQ(entry_error, std::make_error_code(std::errc::is_a_directory));

    fs::remove_all(h.at.shortcut_path);
    // The same call clears the error once the entry can be written.
    ASSERT_FALSE(install_or_hand_over_at(h.at, h.installed(), {}, true, false, &entry_error));
    EXPECT_FALSE(entry_error) << entry_error.message();
    EXPECT_TRUE(fs::is_regular_file(h.at.shortcut_path));
}

// A copy of the program cut short (here by a file-size limit, as the program meets one: the signal
// ignored) is said and leaves nothing in the install folder; the launch runs where it is. A program
// that fits is installed and started as ever.
TEST(SelfInstall, ACopyCutShortIsSaidAndLeavesNothing) {
    Home h;
    const fs::path big = h.dir / "copy-big";
    // About 10000 bytes, well over the 4096-byte limit set below.
    write_text(big, "#!/bin/sh\n# " + std::string(10000, 'x') + "\n");
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    // By default SIGXFSZ ends the process when the limit is passed; ignored, the write fails with
    // EFBIG instead.
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    small.rlim_cur = 4096;
    // Only the soft limit is lowered, so the saved limits restore it.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStderr();
    const auto cut = install_or_hand_over_at(h.at, big, {}, false, false);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Still under the limit: the small script fits, so the install succeeds.
    const auto fits = install_or_hand_over_at(h.at, h.program("new"), {}, false, false);
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &before, nullptr);

    EXPECT_FALSE(cut) << "this copy runs where it is";
    // The reason is the system's text for EFBIG.
    EXPECT_EQ(said, "Couldn\u2019t install Kestrune in " + h.at.install_dir.native() +
                        ": File too large. This copy runs where it is.\n");
    ASSERT_TRUE(fits);
    EXPECT_EQ(h.ran().at(0), "new");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(h.at.install_dir)) names.push_back(e.path().filename());
    // The cut copy left no temporary file behind.
    EXPECT_EQ(names, std::vector<std::string>{"kestrune"}) << "no part of the cut copy";
}

TEST(SelfInstall, DesktopEntryQuotesThePathAndRefusesWhatItCannotHold) {
    struct Case {
        const char* why;
        std::string path;
        std::optional<std::string> want;
    };
    // Quoting runs in two layers. Quote, dollar, backtick and backslash are escaped with a
    // backslash, then every backslash is doubled for the entry's string escaping, and '%' becomes
    // "%%". So "$" becomes "\$" and then "\\$", and one backslash ends up as four. Non-UTF-8 bytes
    // and line feeds give nullopt.
    const Case cases[] = {
        {"plain", "/opt/k/kestrune", "\"/opt/k/kestrune\""},
        {"quote, dollar, backslash and percent escaped, then backslashes doubled for the entry",
         "/m y/\"q\"$x\\%", "\"/m y/\\\\\"q\\\\\"\\\\$x\\\\\\\\%%\""},
        {"a backtick", "/a`b", "\"/a\\\\`b\""},
        {"not UTF-8", "/caf\xE9", std::nullopt},
        {"a line feed would start a new key", "/a\nExec=evil", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(desktop_exec_argument(c.path), c.want);
    }

    struct Line {
        const char* why;
        std::string program;
        std::vector<std::string> arguments;
        std::optional<std::string> want;
    };
    // A program path holding '%' is run through /usr/bin/env with "%%". env reads a first word
    // with '=' as a variable assignment, so such a path is refused, as is any argument that cannot
    // be written.
    const Line lines[] = {
        {"program, arguments, field code", "/k", {"--settings", "a b"}, "\"/k\" \"--settings\" \"a b\" %F"},
        {"a percent sign in the program goes through env", "/5%/k", {}, "/usr/bin/env \"/5%%/k\" %F"},
        {"env would read a program holding \"=\" as a variable", "/5%=/k", {}, std::nullopt},
        {"an argument that cannot be written", "/k", {"\xFF"}, std::nullopt},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.why);
        EXPECT_EQ(desktop_exec_value(l.program, l.arguments, "%F"), l.want);
    }

    // String values come back from GLib's key-file parser byte for byte; it drops the blanks
    // after "=", so a leading space was lost.
    for (const std::string value : {"/opt/k", " leading space", "  two", "a\\b \\s", "trailing "}) {
        SCOPED_TRACE(value);
        // desktop_string_value must escape leading blanks and backslashes so that GLib's key-file
        // parser hands back exactly the original bytes.
        const std::string text = "[Desktop Entry]\nPath=" + desktop_string_value(value) + "\n";
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
        gchar* read = g_key_file_get_string(file, "Desktop Entry", "Path", nullptr);
        EXPECT_EQ(read ? std::string(read) : std::string("(none)"), value);
        g_free(read);
        g_key_file_free(file);
    }

    Home h;
    // A non-UTF-8 install folder cannot go into the entry, so nothing is written and the reason
    // goes to stderr.
    h.at.install_dir = h.dir / std::string("caf\xE9");
    ::testing::internal::CaptureStderr();
    create_start_menu_shortcut(h.at);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind at position 0 tests that the message starts with the prefix.
    EXPECT_EQ(err.rfind("install: no Start menu entry: ", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(h.at.shortcut_path));

    // A file of the user's own where the command link would go stays as it is.
    Home other;
    // A regular file at the command link stays as it is, and the entry is still written.
    write_text(other.at.command_link, "mine");
    create_start_menu_shortcut(other.at);
    EXPECT_EQ(read_text(other.at.command_link), "mine");
    const std::string entry = read_text(other.at.shortcut_path);
    EXPECT_NE(entry.find("\nExec=\"" + other.installed().native() + "\" %F\n"), std::string::npos) << entry;
}

TEST(SelfInstall, DesktopEntryLoadsInGLibAndStartsTheProgramInItsFolder) {
    struct Case {
        const char* why;
        std::string folder;
    };
    const Case cases[] = {
        {"plain", "app"},
        {"a percent sign, which loaders look up before they expand it", "50% off"},
        {"quote, dollar, backtick, backslash and blanks", "a \"q\" $HOME `x` \\ b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Home h;
        h.at.install_dir = h.dir / c.folder;
        fs::create_directories(h.at.install_dir);
        fs::copy_file(h.program("installed"), h.installed());
        create_start_menu_shortcut(h.at);

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(h.at.shortcut_path.c_str());
        ASSERT_NE(info, nullptr) << read_text(h.at.shortcut_path);
        // The file's name holds "%F" to show GLib does not expand field codes inside a passed
        // path.
        GList* files = g_list_append(nullptr, g_file_new_for_path("/music/a b%F.wav"));
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), files, nullptr, &error))
            << (error ? error->message : "");
        if (error) g_error_free(error);
        g_list_free_full(files, g_object_unref);
        g_object_unref(info);
        // The working folder is the install folder, so the entry must name it as the program's
        // folder, including the percent and quote cases.
        EXPECT_EQ(h.ran(),
                  (std::vector<std::string>{"installed", h.at.install_dir.native(), "/music/a b%F.wav"}));
    }
}

// A kill during an install left "kestrune.new", "-1", … for ever; after 100 of them nothing
// installed again.
TEST(SelfInstall, LeftoverInstallCopiesAreSwept) {
    Home h;
    fs::create_directories(h.at.install_dir);
    const std::string base = h.installed().native() + ".new";
    // An hour old, so each leftover looks abandoned rather than in use by another launch.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Writes the base ".new" name and ".new-1" to ".new-99", a hundred names in all.
    for (int i = 0; i < 100; ++i) {
        const std::string name = i == 0 ? base : base + "-" + std::to_string(i);
        write_text(name, "half");
        fs::last_write_time(name, old_time);
    }
    // "-x" is not a numbered name, so it is kept even though it is just as old.
    write_text(base + "-x", "not ours");
    fs::last_write_time(base + "-x", old_time);
    ASSERT_TRUE(install_or_hand_over_at(h.at, h.program("new"), {}, false, false));
    EXPECT_EQ(h.ran(), (std::vector<std::string>{"new", h.at.install_dir.native(), "--installed"}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(h.at.install_dir)) left.push_back(e.path().filename().native());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kestrune", "kestrune.new-x"}));
}
