/*
 * Checks how the program reads its command line and turns the paths on it into files, all through
 * table-driven cases. `parse_launch_options` gives a mode, flags, update ids and paths.
 * `absolute_paths` and `whole_path` make paths absolute and plain, and a temporary tree of real
 * links and files checks that each plain path still opens the same file as the given one.
 * `drop_missing_paths` then splits the names that exist from those that do not, keeping their
 * order.
 */
#include "platform/start/launch_options.hpp"
#include "base/path_steps.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Copies the C strings into owned strings, since the parser takes a list of std::string; an empty
// braced list gives an empty vector, the "no arguments" case.
LaunchOptions parse(std::initializer_list<const char*> args) {
    std::vector<std::string> list(args.begin(), args.end());
    return parse_launch_options(list);
}

}  // namespace

TEST(LaunchOptions, ModeComesFromTheFirstArgumentAlone) {
    struct Case {
        const char* why;
        std::initializer_list<const char*> args;
        LaunchMode mode;
        bool quiet;
    };
    // A mode word counts only as the whole, exact first argument. Anything else is a windowed
    // start, where an option it does not know gives BadOption, as "--quiet" does when it comes
    // first.
    const Case cases[] = {
        {"no arguments", {}, LaunchMode::Gui, false},
        {"snapshot", {"--snapshot", "main"}, LaunchMode::Snapshot, false},
        {"register", {"--register"}, LaunchMode::Register, false},
        {"unregister", {"--unregister", "x"}, LaunchMode::Unregister, false},
        {"uninstall", {"--uninstall"}, LaunchMode::Uninstall, false},
        {"quiet uninstall", {"--uninstall", "--quiet"}, LaunchMode::Uninstall, true},
        // Not a mode: a windowed start, which refuses an option it does not know.
        {"other order", {"--quiet", "--uninstall"}, LaunchMode::BadOption, false},
        {"case differs", {"--Snapshot"}, LaunchMode::BadOption, false},
        {"more text", {"--snapshot=x"}, LaunchMode::BadOption, false},
        {"mode word later", {"a.wav", "--register"}, LaunchMode::BadOption, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const LaunchOptions o = parse(c.args);
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.quiet, c.quiet);
    }
    // Everything after "--snapshot" is handed on unchanged and in order, the option-like "--out"
    // included.
    EXPECT_EQ(parse({"--snapshot", "main", "--out", "a.png"}).snapshot_args,
              (std::vector<std::string>{"main", "--out", "a.png"}));
    // Even a refused windowed start puts neither option among the paths.
    EXPECT_TRUE(parse({"--quiet", "--uninstall"}).paths.empty()) << "neither is a path";
}

TEST(LaunchOptions, WindowedStartSortsOptionsFromPaths) {
    struct Case {
        const char* why;
        std::initializer_list<const char*> args;
        std::vector<std::uint32_t> pids;
        std::vector<fs::path> paths;
        bool installed, settings;
    };
    // The word after "--after-update" is always consumed. It becomes an id only when it is decimal
    // digits, with an optional "+", that fit in 32 bits: 4294967295 fits and 4294967296 does not.
    // A trailing "--after-update" with nothing after it is ignored, and repeated ids keep their
    // order.
    const Case cases[] = {
        {"pid then a path", {"--after-update", "1234", "song.wav"}, {1234}, {"song.wav"}, false, false},
        {"leading plus", {"--after-update", "+77"}, {77}, {}, false, false},
        {"negative is consumed, no id", {"--after-update", "-5"}, {}, {}, false, false},
        {"overflow is consumed, no id", {"--after-update", "4294967296"}, {}, {}, false, false},
        {"largest id", {"--after-update", "4294967295"}, {4294967295u}, {}, false, false},
        {"letters are consumed, no id", {"--after-update", "abc"}, {}, {}, false, false},
        {"a lone plus", {"--after-update", "+"}, {}, {}, false, false},
        {"the consumed value still sets settings", {"--after-update", "--settings"}, {}, {}, false, true},
        {"last argument does nothing", {"a", "--after-update"}, {}, {"a"}, false, false},
        {"two ids in order", {"--after-update", "2", "--after-update", "1"}, {2, 1}, {}, false, false},
        {"flags anywhere", {"x", "--installed", "y", "--settings"}, {}, {"x", "y"}, true, true},
        {"after a double hyphen all are paths",
         {"--", "--settings", "z"},
         {},
         {"--settings", "z"},
         false,
         false},
        {"hyphen and empty are paths", {"-", ""}, {}, {"-", ""}, false, false},
        {"bytes that are not UTF-8 stay", {"caf\xe9.wav"}, {}, {"caf\xe9.wav"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const LaunchOptions o = parse(c.args);
        // None of these is refused, so each case must stay a windowed start.
        EXPECT_EQ(o.mode, LaunchMode::Gui);
        EXPECT_EQ(o.after_update, c.pids);
        EXPECT_EQ(o.paths, c.paths);
        EXPECT_EQ(o.installed, c.installed);
        EXPECT_EQ(o.settings, c.settings);
    }
}

// "--help" and "--version" answer; an option the program does not know is refused by name. Either
// way no path becomes a row and no window opens.
TEST(LaunchOptions, HelpVersionAndUnknownOptionsEndTheWindowedStart) {
    struct Case {
        const char* why;
        std::initializer_list<const char*> args;
        LaunchMode mode;
        std::string bad;
    };
    // Only the first option the program does not know is reported, even if "--help" comes later.
    // After "--", hyphen words are paths. A word with one leading hyphen is an option, while "-"
    // alone is a path, as the previous table shows.
    const Case cases[] = {
        {"help", {"--help"}, LaunchMode::Help, ""},
        {"short help after a path", {"a.wav", "-h"}, LaunchMode::Help, ""},
        {"version", {"--version"}, LaunchMode::Version, ""},
        {"unknown option", {"a.wav", "--verbose"}, LaunchMode::BadOption, "--verbose"},
        {"the first decides", {"--bogus=1", "--help"}, LaunchMode::BadOption, "--bogus=1"},
        {"known options stay", {"--settings", "--installed", "--after-update", "5"}, LaunchMode::Gui, ""},
        {"after a double hyphen it is a path", {"--", "--help"}, LaunchMode::Gui, ""},
        {"a single hyphen word is an option", {"song.wav", "-verbose"}, LaunchMode::BadOption, "-verbose"},
        {"a short option not known", {"-v"}, LaunchMode::BadOption, "-v"},
        {"a name with a hyphen follows a double hyphen", {"--", "-v"}, LaunchMode::Gui, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const LaunchOptions o = parse(c.args);
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.bad_option, c.bad);
        // Paths are checked only for the modes that end the start; a windowed start may keep them.
        if (c.mode != LaunchMode::Gui) {
            EXPECT_TRUE(o.paths.empty());
        }
    }
    // The usage text must name each mode word, plus "--settings" and "--version", so none drops
    // out of the help unnoticed.
    const std::string help = usage_text();
    for (const char* word :
         {"--snapshot", "--register", "--unregister", "--uninstall", "--settings", "--version"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

// A relative path is made whole against the caller's folder, bytes kept and links not followed.
TEST(LaunchOptions, RelativePathsBecomeAbsoluteAgainstTheCallersFolder) {
    struct Case {
        const char* why;
        fs::path folder, path, whole;
    };
    // With the given folders, "." steps drop, ".." removes the step before it and stops at the
    // root, and a trailing slash is kept. An empty path stays empty, and an empty folder leaves a
    // relative path as it was.
    const Case cases[] = {
        {"plain", "/home/u/music4", "t1.flac", "/home/u/music4/t1.flac"},
        {"below", "/home/u", "audio/song.wav", "/home/u/audio/song.wav"},
        {"dot steps drop", "/home/u", "./a/./b.wav", "/home/u/a/b.wav"},
        {"parent steps take the step before (links are not resolved)", "/home/u/link", "../x.wav",
         "/home/u/x.wav"},
        {"down and back up is the same file", "/home/u", "sub/../a.wav", "/home/u/a.wav"},
        {"never above the root", "/", "../../a.wav", "/a.wav"},
        {"an absolute path loses its steps too", "/home/u", "/srv/./sub/../x.wav", "/srv/x.wav"},
        {"a folder reached by parent steps keeps its slash", "/home/u", "Music/..", "/home/u/"},
        {"absolute unchanged", "/home/u", "/srv/x.wav", "/srv/x.wav"},
        {"bytes kept", "/home/caf\xe9", "\xff.wav", "/home/caf\xe9/\xff.wav"},
        {"a folder keeps its slash", "/home/u", "Music/", "/home/u/Music/"},
        {"hyphen is a name", "/", "-", "/-"},
        {"empty stays empty", "/home/u", "", ""},
        {"no working folder: unchanged", "", "a.wav", "a.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case passes a one-element list and expects exactly one path back.
        EXPECT_EQ(absolute_paths({c.path}, c.folder), std::vector<fs::path>{c.whole});
    }
    // The folder used for real relative paths must itself be absolute, or the results above would
    // not be.
    EXPECT_TRUE(working_folder().is_absolute());
}

// Made plain, a path still names the file the system opens for it: a ".." after a link leads from
// where the link points, and one that cannot be followed stays. Checked against the system itself.
TEST(LaunchOptions, APlainPathNamesTheFileTheSystemOpens) {
    // real/in/song.wav and in/song.wav hold different text, so a ".." after "link" taken as text
    // would name the wrong file and the system check below would tell.
    TempDir dir("kestrune-steps");
    const fs::path d = dir.path();
    fs::create_directories(d / "real" / "in" / "sub");
    fs::create_directories(d / "in");
    std::ofstream(d / "real" / "in" / "song.wav") << "the linked folder's song";
    std::ofstream(d / "real" / "in" / "ÿ.wav") << "not UTF-8";
    std::ofstream(d / "in" / "song.wav") << "another song of the same name";
    std::ofstream(d / "c.wav") << "c";
    fs::create_directories(d / "sub");
    // Relative link targets are read from d. "chain" leads through "link", "dangling" points at
    // nothing, and loop1 and loop2 point at each other so that looking at either fails.
    fs::create_directory_symlink("real/in", d / "link");
    fs::create_directory_symlink(d / "real" / "in", d / "abslink");
    fs::create_directory_symlink("link", d / "chain");
    fs::create_directory_symlink("real/in", d / "lé");
    fs::create_directory_symlink("nowhere/in", d / "dangling");
    fs::create_directory_symlink("loop2", d / "loop1");
    fs::create_directory_symlink("loop1", d / "loop2");
    struct Case {
        const char* why;
        fs::path given, want;  // relative to the folder
    };
    const Case cases[] = {
        {"a .. after a link leads from its target", "link/../in/song.wav", "real/in/song.wav"},
        {"an absolute link", "abslink/../in/song.wav", "real/in/song.wav"},
        {"a link to a link", "chain/../in/song.wav", "real/in/song.wav"},
        {"the link itself is kept where no .. follows it", "link/sub/../song.wav", "link/song.wav"},
        {"the link's folder, as a folder", "link/..", "real/"},
        {"a plain ..", "real/in/sub/../song.wav", "real/in/song.wav"},
        {"dot steps", "./in/./song.wav", "in/song.wav"},
        {"a dot alone", "./c.wav", "c.wav"},
        {"a plain .. to the folder", "sub/../c.wav", "c.wav"},
        {"trailing and doubled slashes", "real//in///", "real/in/"},
        {"a link that leads nowhere keeps its ..", "dangling/../in/song.wav", "dangling/../in/song.wav"},
        {"and the .. after that", "dangling/../../c.wav", "dangling/../../c.wav"},
        {"links in a circle keep theirs", "loop1/../c.wav", "loop1/../c.wav"},
        {"bytes that are not UTF-8", "lé/../in/ÿ.wav", "real/in/ÿ.wav"},
        // A step the system cannot look at is no plain folder: the .. after it stays.
        {"a step behind links in a circle (ELOOP)", "loop1/in/../../c.wav", "loop1/in/../../c.wav"},
        {"a name too long to look at (ENAMETOOLONG)", "sub/" + std::string(300, 'n') + "/../../c.wav",
         "sub/" + std::string(300, 'n') + "/../../c.wav"},
    };
    // Each case is checked three ways: the expected plain path, agreement with the system on
    // whether it exists (and on which file, when it does), and that making it plain again changes
    // nothing.
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.why);
        const fs::path plain = whole_path(c.given, d);
        EXPECT_EQ(plain, d / c.want);
        // The same answer from the system: both name the same file, or both name nothing.
        std::error_code given_error, plain_error;
        // The error_code overloads keep ELOOP, ENAMETOOLONG and EACCES from throwing; a look that
        // fails counts as naming nothing.
        const bool exists = fs::exists(d / c.given, given_error);
        EXPECT_EQ(fs::exists(plain, plain_error), exists);
        if (exists) {
            EXPECT_TRUE(fs::equivalent(d / c.given, plain));
        }
        EXPECT_EQ(whole_path(plain, d), plain) << "made plain twice, it stays";
    };
    for (const Case& c : cases) check(c);
    // A folder the user may not search (EACCES). Root's reach no permission limits, so as root the
    // look is taken on a thread of its own whose file-system identity is nobody's, which leaves
    // root's overrides behind.
    fs::create_directories(d / "shut" / "in");
    // Others may search d but get no permissions on "shut", so the unprivileged identity reaches
    // "shut" yet cannot look inside it.
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(d / "shut", fs::perms::none);
    std::thread([&] {
        const bool root = ::geteuid() == 0;
        if (root) (void)::setfsuid(65534);
        check({"a folder without search permission (EACCES)", "shut/in/../../c.wav", "shut/in/../../c.wav"});
        // The fsuid is set back before the thread ends, so later steps run as root again.
        if (root) (void)::setfsuid(0);
    }).join();
    // Gives the owner back access to "shut", which anything that later walks or removes the tree
    // needs in order to enter it.
    fs::permissions(d / "shut", fs::perms::owner_all);
    // Without a folder a relative path stays relative.
    EXPECT_EQ(whole_path("a/./b/../c.wav"), "a/c.wav");
    EXPECT_EQ(whole_path("../../c.wav"), "../../c.wav");
    // An absolute path cannot climb above the root, so "/.." becomes "/".
    EXPECT_EQ(whole_path("/../c.wav"), "/c.wav");
}

// A name on the command line that names nothing is kept apart, never turned into a row; a
// folder, a file and a link to a file stay, in order.
TEST(LaunchOptions, NamesThatNameNothingAreKeptApart) {
    TempDir dir("kestrune-launch");
    std::ofstream(dir / "song.wav") << "x";
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "song.wav", dir / "link.wav");
    fs::create_symlink(dir / "gone.wav", dir / "dangling.wav");
    // "song.mp" is never created, "" names nothing, and "dangling.wav" points at a file that does
    // not exist.
    const std::vector<fs::path> given{dir / "song.mp", dir / "folder", "", dir / "song.wav",
                                      dir / "dangling.wav", dir / "link.wav"};
    std::vector<fs::path> missing;
    // The existing names are returned in their given order, and the missing ones go to the out
    // list, also in order. A link counts by its target, so the link to song.wav is kept and the
    // dangling one is not.
    EXPECT_EQ(drop_missing_paths(given, missing),
              (std::vector<fs::path>{dir / "folder", dir / "song.wav", dir / "link.wav"}));
    EXPECT_EQ(missing, (std::vector<fs::path>{dir / "song.mp", "", dir / "dangling.wav"}));
}
