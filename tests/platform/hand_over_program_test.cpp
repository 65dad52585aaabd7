// A second launch of the real program beside a window that closes as the launch hands its files
// over, and beside one that holds the lock and never answers: a launch that ends 0 has its files
// listed, and one that cannot know says so.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

using kestrune::testing::Child;
using kestrune::testing::eventually;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Box {
    TempDir dir{"kestrune-handover"};
    KeptOnFailure kept{dir.path()};
    std::string display;
    Box() { kestrune::testing::make_program_home(dir.path()); }
    std::vector<std::string> env() const { return kestrune::testing::program_env(dir.path(), "dummy", display); }
    fs::path saved_list() const { return dir / "data" / "Kestrune" / "library.json"; }
    // The process that shows a Kestrune window, as the window says (_NET_WM_PID).
    std::optional<pid_t> window_process() const {
        const fs::path out = dir / "window-pid.txt";
        fs::remove(out);
        Child c = spawn({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$", "getwindowpid"}, env(), out);
        if (c.wait(10s) != 0) return std::nullopt;
        std::ifstream in(out);
        long pid = 0;
        if (!(in >> pid) || pid <= 0) return std::nullopt;
        return static_cast<pid_t>(pid);
    }
};

// The exit code of a child reaped here, or -1 when it did not exit on its own.
std::optional<int> reaped(Child& child) {
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) != child.pid) return std::nullopt;
    kestrune::testing::forget_child(child.pid);
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The window closes (SIGTERM, as a desktop's logout sends) from 0 to 300 ms after a second launch
// with 300 files starts. Whichever way each round goes (the window takes the files and saves them,
// or refuses and the launch opens its own window once the lock is free), a launch that ends 0 has
// all its files in the saved list.
TEST(HandOverProgram, AWindowClosingDuringAHandOverLosesNoFile) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    const std::vector<int> delays_ms = {0, 3, 6, 10, 15, 20, 25, 30, 60, 120, 200, 300};
    int lost = 0, opened_own = 0;
    for (std::size_t round = 0; round < delays_ms.size(); ++round) {
        SCOPED_TRACE("SIGTERM " + std::to_string(delays_ms[round]) + " ms after the second launch");
        Box box;
        box.display = display.name;
        const fs::path folder = box.dir / "in";
        fs::create_directories(folder);
        kestrune::testing::write_tone(box.dir / "tone.wav", 440);
        std::vector<std::string> second_args{KESTRUNE_PROGRAM};
        for (int i = 0; i < 300; ++i) {
            const fs::path file = folder / ("song " + std::to_string(i) + ".wav");
            fs::copy_file(box.dir / "tone.wav", file);
            second_args.push_back(file.string());
        }
        const fs::path first_log = box.dir / "first.log", second_log = box.dir / "second.log";
        Child first = spawn({KESTRUNE_PROGRAM}, box.env(), first_log);
        ASSERT_TRUE(eventually([&] { return box.window_process() == first.pid; }, 60s)) << read_all(first_log);

        Child second = spawn(second_args, box.env(), second_log);
        std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[round]));
        ::kill(first.pid, SIGTERM);
        EXPECT_EQ(first.wait(60s), 0) << read_all(first_log);

        // The second launch ends, or shows a window of its own, which is then closed the same way.
        std::optional<int> code;
        bool own_window = false;
        ASSERT_TRUE(eventually(
            [&] {
                if ((code = reaped(second))) return true;
                return own_window = box.window_process() == second.pid;
            },
            90s))
            << read_all(second_log);
        if (own_window) {
            ++opened_own;
            ::kill(second.pid, SIGTERM);
            code = second.wait(60s);
        }
        EXPECT_EQ(code, 0) << read_all(second_log);

        const std::string saved = read_all(box.saved_list());
        int listed = 0;
        for (std::size_t i = 1; i < second_args.size(); ++i)
            listed += saved.find('"' + second_args[i] + '"') != std::string::npos;
        if (code == 0 && listed != 300) ++lost;
        EXPECT_EQ(listed, 300) << "the launch ended " << code.value_or(-1) << "; " << read_all(second_log);
    }
    std::printf("%d of %zu rounds lost the files; in %d the launch opened its own window\n", lost,
                delays_ms.size(), opened_own);
}

// A process that holds the lock and takes a connection's bytes but never answers (a window
// stopped with SIGSTOP): the launch gives up after its ten seconds in all, ends 1 and says only
// what it knows.
TEST(HandOverProgram, AHolderThatNeverAnswersIsWaitedForTenSecondsAndSaidSo) {
    Box box;
    const fs::path runtime = box.dir / "runtime";
    const int lock = ::open((runtime / "kestrune.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (runtime / "kestrune.sock").c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);

    const fs::path song = box.dir / "song.wav", log = box.dir / "launch.log";
    kestrune::testing::write_tone(song, 440);
    const auto started = std::chrono::steady_clock::now();
    Child launch = spawn({KESTRUNE_PROGRAM, song.string()}, box.env(), log);
    const std::optional<int> code = launch.wait(60s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("the launch ended after %.1f s\n", took);
    EXPECT_EQ(code, 1) << read_all(log);
    EXPECT_LT(took, 16.0) << "each message waited its own 5 s on top of the 10 s";
    const std::string said = read_all(log);
    EXPECT_NE(said.find("didn't answer; the files may still be added"), std::string::npos) << said;
    EXPECT_EQ(said.find("took nothing"), std::string::npos) << "the window may take them later: " << said;
    ::close(listener);
    ::close(lock);
}
