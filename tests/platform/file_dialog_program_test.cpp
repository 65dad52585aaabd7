// The program's file dialogs on a virtual X display, where the desktop gets in their way: a session
// bus that stopped answering (its daemon stopped), under which the real zenity must still come up,
// and end with the program; and a busy portal that answers the request late, whose dialog must be
// the only one and whose pick must reach the list.
// Skipped with a message where Xvfb, xdotool, dbus-daemon or zenity is missing
// (scripts/install-deps.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/private_bus.hpp"
#include "platform/program_shims.hpp"
#include "screen_grab.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

using kestrune::testing::Child;
using kestrune::testing::eventually;
using kestrune::testing::file_chooser_portal;
using kestrune::testing::on_path;
using kestrune::testing::PrivateBus;
using kestrune::testing::ProgramShims;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One run of the program with a home of its own, its PATH starting with the shims' folder, on the
// given bus.
struct DialogRig {
    TempDir dir{"kestrune-dialogs"};
    kestrune::testing::KeptOnFailure kept{dir.path()};
    fs::path log = dir / "program.log";
    std::vector<std::string> env;
    std::string window;

    DialogRig(const std::string& display, const ProgramShims& shims, const std::string& bus_address) {
        kept.screen(
            [display](const fs::path& png) { return kestrune::testing::grab_x_screen(display, png); });
        kestrune::testing::make_program_home(dir.path());
        env = kestrune::testing::program_env(dir.path(), "dummy", display);
        for (auto& e : env)
            if (e.starts_with("PATH=")) e = "PATH=" + shims.folder().string() + ":/usr/bin:/bin";
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    }
    fs::path data() const { return dir / "data" / "Kestrune"; }
    bool xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        return spawn(std::move(args), env, std::nullopt).wait(60s) == 0;
    }
    // The first visible window whose name is `name` exactly, or "".
    std::string find_window(const std::string& name) const {
        const fs::path found = dir / "found.txt";
        Child search = kestrune::testing::spawn_capturing(
            {"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, env, found);
        if (search.wait(60s) != 0) return {};
        std::string id = read_all(found);
        if (const auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
        return id;
    }
    Child start() {
        Child program = spawn({KESTRUNE_PROGRAM}, env, log);
        if (eventually([&] { return !(window = find_window("Kestrune")).empty() || !program.running(); },
                       60s))
            focus();
        return program;
    }
    bool focus() const {
        const bool focused = xdotool({"windowfocus", "--sync", window});
        std::this_thread::sleep_for(300ms);  // the window system settles the focus before keys count
        return focused;
    }
    std::size_t cached_readings() const {
        std::error_code ec;
        std::size_t count = 0;
        for (fs::recursive_directory_iterator it(data() / "Cache", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file(ec) && it->path().extension() == ".json") ++count;
        return count;
    }
};

std::size_t calls_to(PrivateBus& bus, const std::string& member) {
    std::size_t count = 0;
    for (const auto& m : bus.messages()) count += m.member == member ? 1 : 0;
    return count;
}

// Whether the process runs: it exists and is no zombie waiting for a parent that may never reap it.
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

long long ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The bus stops after the program has used it: Ctrl+O starts the real zenity within the program's
// one-second wait for the bus, and its dialog comes on screen while the bus is still stopped (GTK
// does not wait on it). How long zenity itself takes to come up is printed beside a zenity that the
// test starts without any bus. When the program ends (the close button's road, or SIGTERM) with the
// dialog still open, the dialog goes with it.
TEST(FileDialogProgram, OnAStoppedBusZenityComesWithoutWaitingForItAndEndsWithTheProgram) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon for the session bus";
    gchar* found = g_find_program_in_path("zenity");
    const std::string zenity = found != nullptr ? found : "";
    g_free(found);
    if (zenity.empty()) GTEST_SKIP() << "zenity is needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";

    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "ended by SIGTERM" : "closed with Alt+F4");
        ProgramShims shims;
        const fs::path pids = shims.folder() / "zenity.pids";
        const fs::path started = shims.folder() / "zenity.started";
        shims.add("zenity", "date +%s%N > '" + started.string() + "'\necho $$ >> '" + pids.string() +
                                "'\nexec '" + zenity + "' \"$@\"");
        PrivateBus bus({file_chooser_portal(1, {})});  // the user cancels the portal's dialog
        DialogRig run(display.name, shims, bus.address());
        Child program = run.start();
        ASSERT_FALSE(run.window.empty()) << read_all(run.log);

        // The portal is asked while the bus answers: the program's connection is in use.
        ASSERT_TRUE(run.xdotool({"key", "ctrl+o"}));
        ASSERT_TRUE(eventually([&] { return calls_to(bus, "OpenFile") >= 1; }, 30s)) << read_all(run.log);

        // The peer: zenity as it comes up where there is no bus at all, at the same load.
        Child peer = spawn({zenity, "--file-selection", "--title=Peer"},
                           {"DISPLAY=" + display.name, "HOME=" + (run.dir / "home").string(),
                            "XDG_RUNTIME_DIR=" + (run.dir / "runtime").string(),
                            "DBUS_SESSION_BUS_ADDRESS=disabled:", "PATH=/usr/bin:/bin"},
                           std::nullopt);
        const auto peer_asked = std::chrono::system_clock::now();
        ASSERT_TRUE(eventually([&] { return !run.find_window("Peer").empty(); }, 60s));
        const auto peer_took = std::chrono::system_clock::now() - peer_asked;
        peer.stop();
        ASSERT_TRUE(run.focus());
        bus.pause();
        ASSERT_TRUE(run.xdotool({"key", "ctrl+o"}));
        const auto asked = std::chrono::system_clock::now();
        std::string dialog;
        eventually([&] { return !(dialog = run.find_window("Add Files")).empty(); }, 60s);
        const auto shown = std::chrono::system_clock::now();
        if (dialog.empty()) {
            std::printf("[ figures ] stopped bus: no dialog within 60 s of Ctrl+O\n");
            FAIL() << "no dialog on screen with the bus stopped: " << read_all(run.log);
        }
        const auto zenity_started = std::chrono::system_clock::time_point(
            std::chrono::nanoseconds(std::stoll("0" + read_all(started))));
        std::printf(
            "[ figures ] stopped bus: zenity's dialog on screen %lld ms after Ctrl+O (zenity started after "
            "%lld ms); a zenity without a bus took %lld ms\n",
            ms(shown - asked), ms(zenity_started - asked), ms(peer_took));
        // The program gives the bus one second; a program that waited on the stopped bus instead
        // (D-Bus's own 25 s) would start zenity later than that second and a zenity brought up on
        // screen at the same load, with two seconds more for the key and the shell that starts it.
        const auto fall_back_within = 3s + peer_took;
        EXPECT_LT(zenity_started - asked, fall_back_within)
            << "the program was slow to fall back (a zenity without a bus took " << ms(peer_took) << " ms)";
        EXPECT_EQ(calls_to(bus, "OpenFile"), 1u);

        const std::vector<std::string> ids = [&] {
            std::vector<std::string> out;
            std::ifstream in(pids);
            for (std::string line; std::getline(in, line);) out.push_back(line);
            return out;
        }();
        ASSERT_EQ(ids.size(), 1u);
        const pid_t dialog_pid = std::stoi(ids.front());
        EXPECT_TRUE(running(dialog_pid));

        if (by_signal) {
            ::kill(program.pid, SIGTERM);
        } else {
            ASSERT_TRUE(run.focus());
            ASSERT_TRUE(run.xdotool({"key", "alt+F4"}));
        }
        EXPECT_EQ(program.wait(60s), 0) << read_all(run.log);
        EXPECT_TRUE(eventually([&] { return !running(dialog_pid); }, 60s)) << "zenity outlived the program";
        EXPECT_TRUE(eventually([&] { return run.find_window("Add Files").empty(); }, 60s))
            << "the dialog stayed on screen";
    }
}

// A busy portal answers the request's call only after six seconds: its dialog is the only one (zenity
// is never started, a second Ctrl+O meanwhile opens nothing more) and the file picked in it is
// added to the list.
TEST(FileDialogProgram, ABusyPortalAnsweringLateIsTheOnlyDialogAndItsPickIsAdded) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon for the session bus";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    ProgramShims shims;
    shims.add("zenity", "exit 1");
    TempDir songs{"kestrune-picked"};
    const fs::path song = songs / "picked song.wav";
    kestrune::testing::write_tone(song, 330.0f);
    gchar* uri = g_filename_to_uri(song.c_str(), nullptr, nullptr);
    auto closes = std::make_shared<std::atomic<int>>(0);
    PrivateBus bus({file_chooser_portal(0, {uri}, 6000, closes)});
    g_free(uri);
    DialogRig run(display.name, shims, bus.address());
    Child program = run.start();
    ASSERT_FALSE(run.window.empty()) << read_all(run.log);

    ASSERT_TRUE(run.xdotool({"key", "ctrl+o"}));
    const auto asked = Clock::now();
    ASSERT_TRUE(eventually([&] { return calls_to(bus, "OpenFile") >= 1; }, 30s)) << read_all(run.log);
    ASSERT_TRUE(run.xdotool({"key", "ctrl+o"}));  // while the portal is busy
    const bool added = eventually([&] { return run.cached_readings() >= 1; }, 60s);
    const auto analysed = Clock::now();
    std::printf(
        "[ figures ] busy portal answering after 6 s: %s, zenity started %zu times\n",
        added ? ("the pick analysed " + std::to_string(ms(analysed - asked)) + " ms after Ctrl+O").c_str()
              : "the pick never reached the list",
        shims.runs("zenity").size());
    EXPECT_TRUE(added) << "the portal's pick was dropped: " << read_all(run.log);
    EXPECT_TRUE(shims.runs("zenity").empty()) << "a second dialog besides the portal's";
    EXPECT_EQ(closes->load(), 0) << "the portal's request was closed";

    ASSERT_TRUE(run.focus());
    ASSERT_TRUE(run.xdotool({"key", "alt+F4"}));
    EXPECT_EQ(program.wait(60s), 0) << read_all(run.log);
    EXPECT_EQ(calls_to(bus, "OpenFile"), 1u) << "the second Ctrl+O opened a second dialog";
    const std::string saved = read_all(run.data() / "library.json");
    EXPECT_NE(saved.find(song.string()), std::string::npos) << saved;
}
