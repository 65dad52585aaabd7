// A file-size limit (ulimit -f) on the program itself: a write that hits it fails with "File too
// large" and is said, the program goes on (it is not killed by SIGXFSZ), and no part of a file
// stays under a name that looks whole. The programs it starts get SIGXFSZ back at its default, as
// they would from a shell. The limit is set in the started program alone, before its exec, with
// SIGXFSZ at its default there: only the program's own handling stands between it and the signal.
// The window's cases are skipped with a message where Xvfb or xdotool is missing
// (scripts/install-deps.sh brings them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/install_locations.hpp"
#include "platform/companions/child_process.hpp"
#include "platform/install/self_install.hpp"
#include "render/logo.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"

using kestrune::testing::Child;
using kestrune::testing::eventually;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr rlim_t kLimit = 4096;  // ulimit -f 4

// Starts the program with its output and error output appended to `log`; with `limit`, under that
// file-size limit. SIGXFSZ is at its default in it whatever this test process does.
Child start_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const fs::path& log, std::optional<rlim_t> limit) {
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0), ::dup2(out, 1), ::dup2(out, 2);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGXFSZ, &dfl, nullptr);
        if (limit) {
            const rlimit small{*limit, *limit};
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    kestrune::testing::track_child(pid);
    return Child(pid);
}

// How the program ended: "exit N", "signal N", or "running" when it did not end in time (then it is
// killed).
std::string ending(Child& c, std::chrono::seconds limit) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::waitpid(c.pid, &status, WNOHANG) != c.pid) {
        if (std::chrono::steady_clock::now() > until) return "running";
        std::this_thread::sleep_for(20ms);
    }
    kestrune::testing::forget_child(c.pid);
    c.pid = -1;
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// Whether SIGXFSZ is ignored in the `SigIgn:` line of a /proc/…/status text.
std::optional<bool> ignores_size_signal(const std::string& status) {
    const auto at = status.find("SigIgn:");
    if (at == std::string::npos) return std::nullopt;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return ((mask >> (SIGXFSZ - 1)) & 1u) != 0;
}

// Every file under `folder` whose name holds `part`, by name.
std::vector<std::string> names_with(const fs::path& folder, const std::string& part) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.path().filename().native().find(part) != std::string::npos) out.push_back(e.path().string());
    return out;
}

std::string logo_bytes() {
    const auto png = kestrune::render::embedded_logo_png();
    return std::string(reinterpret_cast<const char*>(png.data()), png.size());
}

struct Sandbox {
    TempDir dir{"kestrune-limit"};
    kestrune::testing::KeptOnFailure kept{dir.path()};
    std::string display;
    fs::path log = dir / "program.log";
    explicit Sandbox(const std::string& settings = R"({"automaticallyChecks": false})") {
        kestrune::testing::make_program_home(dir.path(), settings);
    }
    fs::path data() const { return dir / "data" / "Kestrune"; }
    std::vector<std::string> env(const fs::path& shims = {}) const {
        auto e = kestrune::testing::program_env(dir.path(), "dummy", display);
        if (!shims.empty()) e.front() = "PATH=" + shims.string() + ":/usr/bin:/bin";
        return e;
    }
    bool window_shown() const {
        Child c = spawn({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"}, env(), std::nullopt);
        return c.wait(20s) == 0;
    }
    bool xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        return spawn(std::move(args), env(), std::nullopt).wait(20s) == 0;
    }
    // Opens the window, waits for `said` in the log (when given), and closes it; how it ended.
    std::string run_window(std::optional<rlim_t> limit, const std::string& said = {}) {
        Child program = start_program({KESTRUNE_PROGRAM}, env(), log, limit);
        if (!eventually([&] { return window_shown(); }, 60s)) return "no window";
        // The icon is written beside the window once it shows; a limit never stops the window.
        if (!said.empty() && !eventually([&] { return read_all(log).find(said) != std::string::npos; }, 60s))
            return "not said";
        // The desktop's entry is written last, after the icon.
        if (!eventually([&] { return !names_with(dir / "data" / "applications", ".desktop").empty(); }, 60s))
            return "no desktop entry";
        ::kill(program.pid, SIGTERM);
        return ending(program, 60s);
    }
};

bool have_display_tools() { return on_path("Xvfb") && on_path("xdotool"); }

}  // namespace

// A settings file of 6,074 bytes that does not parse is kept aside before anything is written over
// it. Under a limit of 4 KB the copy cannot be written: the program was killed by SIGXFSZ (exit
// 153 in a shell) and left 4,096 bytes under the copy's name. Now it says why, leaves the file as
// it is, opens its window and ends normally; without a limit the copy is whole.
TEST(SizeLimitProgram, ABrokenSettingsFileThatCannotBeCopiedIsSaidAndLeftWhole) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    std::string broken = "{\"automaticallyChecks\": false, \"pad\": \"";
    broken.resize(6074, 'x');
    ASSERT_EQ(broken.size(), 6074u);
    for (const bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "under ulimit -f 4" : "without a limit");
        Sandbox box(broken);
        box.display = display.name;
        const fs::path settings = box.data() / "settings.json";
        const std::string said = "Couldn\u2019t read " + settings.string() + ": ";
        EXPECT_EQ(box.run_window(limited ? std::optional(kLimit) : std::nullopt, limited ? said : ""), "exit 0")
            << read_all(box.log);
        const auto copies = names_with(box.data(), "settings.json.bad-");
        if (limited) {
            EXPECT_NE(read_all(box.log).find(said), std::string::npos) << read_all(box.log);
            EXPECT_NE(read_all(box.log).find("(keeping a copy of it failed: File too large)."), std::string::npos)
                << read_all(box.log);
            EXPECT_TRUE(copies.empty()) << "a part of the copy: " << copies.front();
            EXPECT_EQ(read_all(settings), broken) << "left as it was, nothing saved over it";
        } else {
            ASSERT_EQ(copies.size(), 1u) << read_all(box.log);
            EXPECT_EQ(read_all(copies.front()), broken);
            EXPECT_EQ(read_all(box.log).find("File too large"), std::string::npos) << read_all(box.log);
        }
        EXPECT_TRUE(names_with(box.data(), ".tmp").empty()) << names_with(box.data(), ".tmp").front();
    }
}

// The first start writes the desktop's icon (34 KB) into the data folder. Under a limit of 4 KB
// even a clean first start was killed writing it. Now the window opens and ends normally, the icon
// that could not be written is said and nothing stands under its name; the smaller files (the
// desktop entry) are written whole. Without a limit the icon is whole.
TEST(SizeLimitProgram, AFirstStartWhoseIconCannotBeWrittenStartsAndSaysSo) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    for (const bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "under ulimit -f 4" : "without a limit");
        Sandbox box;
        box.display = display.name;
        const fs::path icon = box.data() / "Kestrune.png";
        const std::string said = "Couldn\u2019t write " + icon.string() + ": File too large. The next start tries again.";
        EXPECT_EQ(box.run_window(limited ? std::optional(kLimit) : std::nullopt, limited ? said : ""), "exit 0")
            << read_all(box.log);
        if (limited) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(icon))) << fs::file_size(icon) << " bytes of the icon";
        } else {
            EXPECT_TRUE(read_all(icon) == logo_bytes()) << read_all(icon).size() << " bytes\n" << read_all(box.log);
            EXPECT_EQ(read_all(box.log).find("Couldn\u2019t write"), std::string::npos) << read_all(box.log);
        }
        const auto entries = names_with(box.dir / "data" / "applications", ".desktop");
        ASSERT_EQ(entries.size(), 1u) << read_all(box.log);
        EXPECT_NE(read_all(entries.front()).find("[Desktop Action Analyse]"), std::string::npos);
        EXPECT_TRUE(names_with(box.dir / "data", ".tmp").empty()) << names_with(box.dir / "data", ".tmp").front();
    }
}

// The same icon from a registration without a window (kestrune --register).
TEST(SizeLimitProgram, ARegistrationWhoseIconCannotBeWrittenSaysSo) {
    for (const bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "under ulimit -f 4" : "without a limit");
        Sandbox box;
        const fs::path icon = box.data() / "Kestrune.png";
        Child program = start_program({KESTRUNE_PROGRAM, "--register"}, box.env(), box.log,
                                      limited ? std::optional(kLimit) : std::nullopt);
        EXPECT_EQ(ending(program, 60s), "exit 0") << read_all(box.log);
        if (limited) {
            EXPECT_NE(read_all(box.log).find("Couldn\u2019t write " + icon.string() + ": File too large."),
                      std::string::npos)
                << read_all(box.log);
            EXPECT_FALSE(fs::exists(fs::symlink_status(icon))) << fs::file_size(icon) << " bytes of the icon";
        } else {
            EXPECT_TRUE(read_all(icon) == logo_bytes()) << read_all(icon).size() << " bytes\n" << read_all(box.log);
        }
        EXPECT_TRUE(names_with(box.dir / "data", ".tmp").empty()) << names_with(box.dir / "data", ".tmp").front();
    }
}

// A snapshot (kestrune --snapshot OUT.png, some 60 KB) that cannot be written whole says so and
// ends 1 with nothing at OUT.png; without a limit the PNG is whole, up to its last chunk.
TEST(SizeLimitProgram, ASnapshotThatCannotBeWrittenSaysSo) {
    for (const bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "under ulimit -f 16" : "without a limit");
        Sandbox box;
        const fs::path out = box.dir / "shot.png";
        Child program = start_program({KESTRUNE_PROGRAM, "--snapshot", out.string()}, box.env(), box.log,
                                      limited ? std::optional<rlim_t>(16384) : std::nullopt);
        EXPECT_EQ(ending(program, 120s), limited ? "exit 1" : "exit 0") << read_all(box.log);
        const std::string png = read_all(out);
        if (limited) {
            EXPECT_NE(read_all(box.log).find("snapshot failed: can't write \"" + out.string() + "\": File too large"),
                      std::string::npos)
                << read_all(box.log);
            EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << png.size() << " bytes of the snapshot";
        } else {
            EXPECT_EQ(png.substr(0, 4), "\x89PNG");
            EXPECT_TRUE(png.size() > 12 && png.substr(png.size() - 8, 4) == "IEND") << png.size() << " bytes";
        }
        EXPECT_TRUE(names_with(box.dir.path(), ".tmp").empty()) << names_with(box.dir.path(), ".tmp").front();
    }
}

// The program ignores SIGXFSZ; what it starts must not: a file dialog (zenity, here a stand-in that
// records its own signal dispositions) gets the signal at its default.
TEST(SizeLimitProgram, AProgramItStartsGetsTheSignalAtItsDefault) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const fs::path shims = box.dir / "bin", seen = box.dir / "zenity-status.txt";
    fs::create_directories(shims);
    std::ofstream(shims / "zenity") << "#!/bin/sh\ncat /proc/self/status > '" << seen.string() << ".part'\nmv '"
                                    << seen.string() << ".part' '" << seen.string() << "'\nexit 1\n";
    fs::permissions(shims / "zenity", fs::perms::owner_all);
    Child program = start_program({KESTRUNE_PROGRAM}, box.env(shims), box.log, std::nullopt);
    ASSERT_TRUE(eventually([&] { return box.window_shown(); }, 60s)) << read_all(box.log);
    EXPECT_EQ(ignores_size_signal(read_all("/proc/" + std::to_string(program.pid) + "/status")), true)
        << "the program itself ignores it";
    ASSERT_TRUE(eventually(
        [&] {
            box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"});
            std::this_thread::sleep_for(300ms);  // the window system settles the focus before keys count
            box.xdotool({"key", "ctrl+o"});
            return eventually([&] { return fs::exists(seen); }, 10s);
        },
        60s))
        << read_all(box.log);
    EXPECT_EQ(ignores_size_signal(read_all(seen)), false) << read_all(seen);
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(ending(program, 60s), "exit 0") << read_all(box.log);
}

// Both ways the program starts others (spawn_child for the desktop's programs, the editor, the
// splitter and the update's restart; the installed copy's start) give SIGXFSZ back its default
// while this process ignores it.
TEST(SizeLimitChildren, EveryWayOfStartingAProgramResetsTheSignal) {
    TempDir dir{"kestrune-limit-children"};
    const fs::path seen = dir / "status.txt";
    const std::string script = "cat /proc/self/status > '" + seen.string() + ".part'; mv '" + seen.string() +
                               ".part' '" + seen.string() + "'";
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);

    auto child = kestrune::platform::spawn_child("/bin/sh", {"-c", script}, {});
    ASSERT_TRUE(child.ok());
    EXPECT_TRUE(kestrune::platform::wait_for_child(child->pid));
    EXPECT_EQ(ignores_size_signal(read_all(seen)), false) << "spawn_child: " << read_all(seen);

    fs::remove(seen);
    const fs::path install = dir / "app";
    fs::create_directories(install);
    const fs::path installed = kestrune::installed_program(install);
    std::ofstream(installed) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(installed, fs::perms::owner_all);
    EXPECT_TRUE(kestrune::platform::spawn_installed_exe(install, {}, 2s));
    EXPECT_TRUE(eventually([&] { return fs::exists(seen); }, 20s));
    EXPECT_EQ(ignores_size_signal(read_all(seen)), false) << "the installed copy: " << read_all(seen);

    ::sigaction(SIGXFSZ, &before, nullptr);
}
