#include "platform/launch_options.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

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
    const Case cases[] = {
        {"no arguments", {}, LaunchMode::Gui, false},
        {"snapshot", {"--snapshot", "main"}, LaunchMode::Snapshot, false},
        {"register", {"--register"}, LaunchMode::Register, false},
        {"unregister", {"--unregister", "x"}, LaunchMode::Unregister, false},
        {"uninstall", {"--uninstall"}, LaunchMode::Uninstall, false},
        {"quiet uninstall", {"--uninstall", "--quiet"}, LaunchMode::Uninstall, true},
        {"other order is a windowed start", {"--quiet", "--uninstall"}, LaunchMode::Gui, false},
        {"case differs", {"--Snapshot"}, LaunchMode::Gui, false},
        {"more text", {"--snapshot=x"}, LaunchMode::Gui, false},
        {"mode word later", {"a.wav", "--register"}, LaunchMode::Gui, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const LaunchOptions o = parse(c.args);
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.quiet, c.quiet);
    }
    EXPECT_EQ(parse({"--snapshot", "main", "--out", "a.png"}).snapshot_args,
              (std::vector<std::string>{"main", "--out", "a.png"}));
    EXPECT_TRUE(parse({"--quiet", "--uninstall"}).paths.empty()) << "both are ignored options";
}

TEST(LaunchOptions, WindowedStartSortsOptionsFromPaths) {
    struct Case {
        const char* why;
        std::initializer_list<const char*> args;
        std::vector<std::uint32_t> pids;
        std::vector<fs::path> paths;
        bool installed, settings;
    };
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
        {"unknown options ignored", {"--verbose", "--", "z"}, {}, {"z"}, false, false},
        {"hyphen and empty are paths", {"-", ""}, {}, {"-", ""}, false, false},
        {"bytes that are not UTF-8 stay", {"caf\xe9.wav"}, {}, {"caf\xe9.wav"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const LaunchOptions o = parse(c.args);
        EXPECT_EQ(o.mode, LaunchMode::Gui);
        EXPECT_EQ(o.after_update, c.pids);
        EXPECT_EQ(o.paths, c.paths);
        EXPECT_EQ(o.installed, c.installed);
        EXPECT_EQ(o.settings, c.settings);
    }
}
