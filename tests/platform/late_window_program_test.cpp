// The real program under a window manager that is stopped (SIGSTOP) before the start and goes on
// (SIGCONT) later, as a loaded desktop's may: the start does not give up on its late window. It
// takes what a second launch hands it while the window is not shown, saves it as any change, and
// the launch says where its files went; once the window manager answers, the window shows.
// Skipped with a message where Xvfb, xdotool or openbox is missing (scripts/install-deps.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "program_box.hpp"
#include "support/child_process.hpp"
#include "support/tone_file.hpp"

using kestrune::testing::Child;
using kestrune::testing::eventually;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::VirtualDisplay;
using kestrune::testing::WindowManager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNotShownYet = "Kestrune is still starting and its window isn't on screen yet";

struct LateDesktop {
    VirtualDisplay display;
    kestrune::testing::ProgramBox box{"kestrune-late-window"};
    std::optional<WindowManager> wm;
    bool stopped = false;
    LateDesktop() {
        box.display = display.name;
        if (!display.name.empty()) wm.emplace(display.name, box.dir / "wm");
    }
    ~LateDesktop() { resume(); }
    bool ready() const { return wm && !wm->name.empty(); }
    void stop() { stopped = ::kill(wm->server.pid, SIGSTOP) == 0; }
    void resume() {
        if (stopped) ::kill(wm->server.pid, SIGCONT);
        stopped = false;
    }
    fs::path song(const std::string& name) const {
        const fs::path path = box.dir / (name + ".wav");
        if (!fs::exists(path)) kestrune::testing::write_tone(path, 440);
        return path;
    }
    std::string saved_list() const { return read_all(box.data() / "library.json"); }
    bool saved(std::initializer_list<fs::path> songs) const {
        const std::string list = saved_list();
        for (const fs::path& song : songs)
            if (list.find('"' + song.string() + '"') == std::string::npos) return false;
        return true;
    }
    // The running window's listening end: from then on a launch hands its work over.
    bool listening() const { return fs::exists(box.dir / "runtime" / "kestrune.sock"); }
};

}  // namespace

// Stopped before the start: the file of the command line and one handed over meanwhile are saved
// while no window is shown (the old start gave up after 15 s and lost both); the launch that handed
// its file over says the window is not on screen yet. Resumed: the window shows, a launch after that
// says nothing of the kind, and SIGTERM ends it with all three files saved.
TEST(LateWindow, AWindowManagerStoppedBeforeTheStartLosesNothingAndTheWindowShowsOnceItGoesOn) {
    if (!on_path("Xvfb") || !on_path("xdotool") || !on_path("openbox") || !on_path("xprop"))
        GTEST_SKIP() << "Xvfb, xdotool, openbox and xprop are needed: scripts/install-deps.sh";
    LateDesktop desk;
    ASSERT_TRUE(desk.ready()) << "Xvfb or openbox did not start";
    const fs::path first_song = desk.song("first"), during = desk.song("during"), after = desk.song("after");
    desk.stop();
    ASSERT_TRUE(desk.stopped);

    Child program = spawn({KESTRUNE_PROGRAM, first_song.string()}, desk.box.env(), desk.box.log);
    ASSERT_TRUE(eventually([&] { return desk.listening() || !program.running(); }, 60s)) << read_all(desk.box.log);
    const fs::path during_log = desk.box.dir / "during.log";
    Child second = spawn({KESTRUNE_PROGRAM, during.string()}, desk.box.env(), during_log);
    EXPECT_EQ(second.wait(60s), 0) << read_all(during_log);
    EXPECT_NE(read_all(during_log).find(kNotShownYet), std::string::npos) << read_all(during_log);

    // Saved as any change is, the window manager still stopped.
    EXPECT_TRUE(eventually([&] { return desk.saved({first_song, during}) || !program.running(); }, 90s))
        << desk.saved_list();
    ASSERT_TRUE(program.running()) << "the start gave up on its window: " << read_all(desk.box.log);
    EXPECT_FALSE(desk.box.window_visible()) << "shown with the window manager stopped";

    desk.resume();
    ASSERT_TRUE(eventually([&] { return desk.box.window_visible() || !program.running(); }, 60s))
        << read_all(desk.box.log);
    ASSERT_TRUE(eventually(
        [&] { return read_all(desk.box.log).find("the window is on screen now") != std::string::npos; }, 30s))
        << read_all(desk.box.log);
    const fs::path after_log = desk.box.dir / "after.log";
    Child third = spawn({KESTRUNE_PROGRAM, after.string()}, desk.box.env(), after_log);
    EXPECT_EQ(third.wait(60s), 0) << read_all(after_log);
    EXPECT_EQ(read_all(after_log).find(kNotShownYet), std::string::npos) << read_all(after_log);

    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(60s), 0) << read_all(desk.box.log);
    EXPECT_TRUE(desk.saved({first_song, during, after})) << desk.saved_list();
}
