// The program itself on a virtual X display, where the user's files are at stake: a list that
// cannot be saved is said (once) rather than dropped, a second window on the same data folder
// (another runtime folder, as with su or ssh -X) writes nothing over the first one's list, and a
// fallback runtime folder another user made first no longer stops every start without a word.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/test_song.hpp"
#include "model/saved_list.hpp"
#include "program_box.hpp"
#include "screen_grab.hpp"
#include "support/child_process.hpp"
#include "support/program_home.hpp"
#include "support/kept_on_failure.hpp"
#include "support/run_program.hpp"
#include "support/slow_share.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

using kestrune::testing::Child;
using kestrune::testing::grab_x_screen;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::eventually;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::run_program;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
using kestrune::testing::write_tone;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Sandbox : kestrune::testing::ProgramBox {
    std::string runtime = "runtime";
    Sandbox() : ProgramBox("kestrune-stored") {
        kestrune::testing::make_program_home(dir.path(), R"({"automaticallyChecks": false})", "runtime-2");
    }
    std::vector<std::string> env(const std::string& runtime_folder = "runtime") const {
        return kestrune::testing::program_env(dir.path(), "dummy", display, runtime_folder);
    }
    // The number of visible program windows.
    std::size_t windows() const {
        const fs::path out = dir / "windows.txt";
        fs::remove(out);
        Child c = spawn({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"}, env(), out);
        c.wait(20s);
        return count(read_all(out), "\n");
    }
};

bool have_display_tools() { return on_path("Xvfb") && on_path("xdotool"); }

}  // namespace

// A folder where library.json should be: the save fails. The user is told once, naming the file and
// the reason, and the window goes on (and ends normally).
TEST(StoredFilesProgram, AListThatCannotBeSavedIsSaidOnce) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    fs::create_directories(box.data() / "library.json" / "in-the-way");
    const fs::path a = box.dir / "a.wav", b = box.dir / "b.wav";
    write_tone(a, 440), write_tone(b, 550);
    const fs::path log = box.dir / "first.log";

    Child first = spawn({KESTRUNE_PROGRAM, a.string()}, box.env(), log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1; }, 60s)) << read_all(log);
    const std::string said = "Couldn\u2019t save the file list to " + (box.data() / "library.json").string() + ": ";
    ASSERT_TRUE(eventually([&] { return read_all(log).find(said) != std::string::npos; }, 60s)) << read_all(log);
    EXPECT_NE(read_all(log).find(said + "Is a directory"), std::string::npos) << read_all(log);

    // A second change: tried again, not said again.
    Child second = spawn({KESTRUNE_PROGRAM, b.string()}, box.env(), std::nullopt);
    EXPECT_EQ(second.wait(120s), 0);
    // The close cannot save either: the window stays and says so; closing again quits anyway.
    ::kill(first.pid, SIGTERM);
    ASSERT_TRUE(eventually(
        [&] { return read_all(log).find("Couldn\u2019t save the file list before closing: ") != std::string::npos; },
        60s))
        << read_all(log);
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(120s), 0) << read_all(log);
    EXPECT_EQ(count(read_all(log), said), 1u) << read_all(log);

    // Once the way is clear, the next run saves.
    fs::remove_all(box.data() / "library.json");
    Child again = spawn({KESTRUNE_PROGRAM, a.string()}, box.env(), log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1; }, 60s)) << read_all(log);
    ASSERT_TRUE(eventually([&] { return fs::is_regular_file(box.data() / "library.json"); }, 60s));
    ::kill(again.pid, SIGTERM);
    EXPECT_EQ(again.wait(120s), 0);
    EXPECT_NE(read_all(box.data() / "library.json").find(a.string()), std::string::npos);
}

// Two sessions with different runtime folders on one data folder: the second window opens but
// writes nothing, so the first one's list survives whichever closes last.
TEST(StoredFilesProgram, ASecondWindowOnTheSameDataFolderWritesNothing) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const fs::path a = box.dir / "a.wav", b = box.dir / "b.wav", c = box.dir / "c.wav";
    write_tone(a, 440), write_tone(b, 550), write_tone(c, 660);
    const fs::path library = box.data() / "library.json";
    const fs::path first_log = box.dir / "first.log", second_log = box.dir / "second.log";

    Child first = spawn({KESTRUNE_PROGRAM, a.string()}, box.env("runtime"), first_log);
    ASSERT_TRUE(eventually([&] { return read_all(library).find(a.string()) != std::string::npos; }, 60s))
        << read_all(first_log);

    Child second = spawn({KESTRUNE_PROGRAM, b.string()}, box.env("runtime-2"), second_log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 2; }, 60s)) << read_all(second_log);
    ASSERT_TRUE(eventually(
        [&] { return read_all(second_log).find("Another Kestrune window uses") != std::string::npos; }, 30s))
        << read_all(second_log);

    // The first window takes another file from a launch in its own session.
    Child hand = spawn({KESTRUNE_PROGRAM, c.string()}, box.env("runtime"), std::nullopt);
    EXPECT_EQ(hand.wait(120s), 0);
    ASSERT_TRUE(eventually([&] { return read_all(library).find(c.string()) != std::string::npos; }, 60s));

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(120s), 0) << read_all(first_log);
    ::kill(second.pid, SIGTERM);
    EXPECT_EQ(second.wait(120s), 0) << read_all(second_log);

    const std::string saved = read_all(library);
    EXPECT_NE(saved.find(a.string()), std::string::npos) << saved;
    EXPECT_NE(saved.find(c.string()), std::string::npos) << "the first window's list survives: " << saved;
    EXPECT_EQ(saved.find(b.string()), std::string::npos) << saved;
}

namespace {

// Every regular file under a folder by relative path, with its size and a hash of its bytes.
std::vector<std::string> folder_contents(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            const std::string bytes = read_all(entry.path());
            out.push_back(fs::relative(entry.path(), folder).string() + " (" + std::to_string(bytes.size()) +
                          " bytes, " + std::to_string(std::hash<std::string>{}(bytes)) + ")");
        }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The second window's start used to tidy the folder it only reads: with files not remembered it
// deleted library.json, and a one-time restore pending for the other window was taken and
// settings.json written. Nothing in the folder changes, from the start to the end.
TEST(StoredFilesProgram, AReadOnlyWindowWritesAndDeletesNothingFromItsStart) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    struct Case {
        const char* settings;
    };
    const Case cases[] = {
        {R"({"automaticallyChecks": false, "remembersFiles": false})"},
        {R"({"automaticallyChecks": false, "remembersFiles": false, "restoreListOnce": true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        Sandbox box;
        box.display = display.name;
        std::ofstream(box.data() / "settings.json") << R"({"automaticallyChecks": false, "remembersFiles": false})";
        const fs::path first_log = box.dir / "first.log", second_log = box.dir / "second.log";
        Child first = spawn({KESTRUNE_PROGRAM}, box.env("runtime"), first_log);
        ASSERT_TRUE(eventually([&] { return box.windows() == 1; }, 60s)) << read_all(first_log);
        // The first window's start writes the desktop's icon beside its files; that is over first.
        ASSERT_TRUE(eventually([&] { return fs::exists(box.data() / "Kestrune.png"); }, 60s));
        // A list and settings the first window's session stands by, as a restart to update leaves
        // them (the first window's own start has taken any before).
        const fs::path a = box.dir / "a.wav";
        write_tone(a, 440);
        std::ofstream(box.data() / "library.json")
            << R"({"version": 1, "files": [{"path": ")" << a.string() << R"(", "tempoFactor": 1, "selected": true}]})";
        std::ofstream(box.data() / "settings.json") << c.settings;
        const auto before = folder_contents(box.data());

        Child second = spawn({KESTRUNE_PROGRAM}, box.env("runtime-2"), second_log);
        ASSERT_TRUE(eventually([&] { return box.windows() == 2; }, 60s)) << read_all(second_log);
        ASSERT_TRUE(eventually(
            [&] { return read_all(second_log).find("Another Kestrune window uses") != std::string::npos; }, 30s))
            << read_all(second_log);
        ::kill(second.pid, SIGTERM);
        EXPECT_EQ(second.wait(30s), 0) << read_all(second_log);
        EXPECT_EQ(folder_contents(box.data()), before);
        first.stop();
    }
}

// No usable runtime folder, and the old fallback /tmp/kestrune-<uid> made first by another user:
// the program took itself for a second launch and ended 0 without a window, on every try. Run as a
// user id of its own (the test is root) so that the folder in the way belongs to no one else.
TEST(StoredFilesProgram, AFallbackFolderAnotherUserMadeStopsNothing) {
    if (!have_display_tools() || !on_path("setpriv"))
        GTEST_SKIP() << "Xvfb, xdotool and setpriv are needed: scripts/install-deps.sh";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
    // The folder in the way, made by root before the program's user could.
    const fs::path squatted = "/tmp/kestrune-" + std::to_string(uid);
    fs::remove_all(squatted);
    fs::create_directory(squatted);
    fs::permissions(squatted, fs::perms::owner_all, fs::perm_options::replace);
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{squatted};
    // The program's user owns its home; the folders above it let it through.
    fs::permissions(box.dir.path(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    for (const auto& entry : fs::recursive_directory_iterator(box.dir.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
    auto env = box.env();
    // The session offers no runtime folder at all.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
    const fs::path log = box.dir / "home" / "program.log";
    const std::string id = std::to_string(uid);
    Child program = spawn({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", KESTRUNE_PROGRAM},
                          env, log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1 || !program.running(); }, 60s)) << read_all(log);
    EXPECT_TRUE(program.running()) << "ended without a window: " << read_all(log);
    EXPECT_EQ(box.windows(), 1u) << read_all(log);
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(120s), 0) << read_all(log);
}

// Settings and a list the program's user may not read (mode 000; another user's, as after a run
// with sudo that kept HOME) were read as absent and overwritten with defaults and an empty list,
// without a copy or a word. They are moved aside by name, which needs no read, and said. Run as a
// user id of its own: the test is root, who reads a file of mode 000 as any other.
TEST(StoredFilesProgram, FilesThatCannotBeReadAreMovedAsideAndSaid) {
    if (!have_display_tools() || !on_path("setpriv"))
        GTEST_SKIP() << "Xvfb, xdotool and setpriv are needed: scripts/install-deps.sh";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
    const fs::path a = box.dir / "a.wav", b = box.dir / "b.wav";
    write_tone(a, 440), write_tone(b, 550);
    const std::string settings = R"({"automaticallyChecks": false, "compact": true})";
    const std::string list = R"({"version":1,"files":[{"path":")" + a.string() + R"("}]})";
    std::ofstream(box.data() / "settings.json") << settings;
    std::ofstream(box.data() / "library.json") << list;
    fs::permissions(box.dir.path(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    for (const auto& entry : fs::recursive_directory_iterator(box.dir.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
    // The user's own settings of mode 000, and a list root wrote.
    fs::permissions(box.data() / "settings.json", fs::perms::none, fs::perm_options::replace);
    ASSERT_EQ(::lchown((box.data() / "library.json").c_str(), 0, 0), 0);
    fs::permissions(box.data() / "library.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);

    const fs::path log = box.dir / "home" / "program.log";
    const std::string id = std::to_string(uid);
    Child program = spawn({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", KESTRUNE_PROGRAM,
                           b.string()},
                          box.env(), log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1 || !program.running(); }, 60s)) << read_all(log);
    for (const char* name : {"settings.json", "library.json"}) {
        const std::string said = "Couldn\u2019t read " + (box.data() / name).string() +
                                 ": Permission denied. It was moved aside to " + (box.data() / name).string() +
                                 ".bad-";
        EXPECT_TRUE(eventually([&] { return read_all(log).find(said) != std::string::npos; }, 60s))
            << said << "\n" << read_all(log);
    }
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(120s), 0) << read_all(log);
    // What they held is still there, beside what this run saved.
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(box.data()))
        if (entry.path().filename().native().find(".bad-") != std::string::npos) kept.push_back(read_all(entry.path()));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{settings, list}));
    EXPECT_NE(read_all(box.data() / "library.json").find(b.string()), std::string::npos);
}

// A close whose last save fails (a full disk) used to take the window, and the files added just
// before, with it; only standard error said so. The window stays and says so; closing again quits.
TEST(StoredFilesProgram, ACloseThatCannotSaveKeepsTheWindowOnce) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const fs::path mount = box.dir / "data";
    if (!run_program({"mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", mount.string()}))
        GTEST_SKIP() << "mounting a small tmpfs was refused";
    struct Unmount {
        fs::path at;
        ~Unmount() { run_program({"umount", "-l", at.string()}); }
    } unmount{mount};
    fs::create_directories(box.data());
    std::ofstream(box.data() / "settings.json") << R"({"automaticallyChecks": false})";
    const fs::path a = box.dir / "a.wav";
    write_tone(a, 440);
    const fs::path log = box.dir / "first.log";
    Child first = spawn({KESTRUNE_PROGRAM}, box.env(), log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1; }, 60s)) << read_all(log);
    ASSERT_TRUE(eventually([&] { return fs::exists(box.data() / "Kestrune.png"); }, 60s));
    {
        // The disk fills up.
        std::ofstream filler(mount / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    const fs::path second_log = box.dir / "second.log";
    Child second = spawn({KESTRUNE_PROGRAM, a.string()}, box.env(), second_log);
    EXPECT_EQ(second.wait(120s), 0) << read_all(second_log);
    ::kill(first.pid, SIGTERM);
    const std::string said = "Couldn\u2019t save the file list before closing: " +
                             (box.data() / "library.json").string() + ": No space left on device.";
    ASSERT_TRUE(eventually([&] { return read_all(log).find(said) != std::string::npos; }, 60s)) << read_all(log);
    EXPECT_TRUE(first.running());
    // The window leaves the screen while the close saves, and comes back once the save failed.
    EXPECT_TRUE(eventually([&] { return box.windows() == 1u; }, 60s)) << "the window stays";
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(120s), 0) << read_all(log);
    // It quit without the list, and says so; never that it saved.
    EXPECT_NE(read_all(log).find("Closed without saving the file list: " + (box.data() / "library.json").string() +
                                 ": No space left on device."),
              std::string::npos)
        << read_all(log);
    EXPECT_EQ(read_all(log).find("the close had saved"), std::string::npos) << read_all(log);
}

// Files handed over by a second launch and a close right after: the launch was answered at once,
// and a close before the window had listed them lost them. A folder of many files makes the close
// come before the list has them.
TEST(StoredFilesProgram, FilesHandedOverJustBeforeACloseAreSaved) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const fs::path crate = box.dir / "crate";
    fs::create_directories(crate);
    for (int i = 0; i < 300; ++i) std::ofstream(crate / ("track " + std::to_string(i) + ".wav")) << "x";
    const fs::path log = box.dir / "first.log";
    Child first = spawn({KESTRUNE_PROGRAM}, box.env(), log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1; }, 60s)) << read_all(log);
    Child second = spawn({KESTRUNE_PROGRAM, crate.string()}, box.env(), std::nullopt);
    EXPECT_EQ(second.wait(120s), 0);
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(120s), 0) << read_all(log);
    const std::string saved = read_all(box.data() / "library.json");
    for (int i = 0; i < 300; ++i) {
        const std::string path = (crate / ("track " + std::to_string(i) + ".wav")).string();
        ASSERT_NE(saved.find('"' + path + '"'), std::string::npos) << path << " in " << saved;
    }
}

// A launch while another process holds the single-instance lock and answers nothing used to end 0
// with no window and no word. It says so and ends 1; once the holder lets go, it opens the window.
TEST(StoredFilesProgram, ALockHolderThatDoesNotAnswerIsSaid) {
    Sandbox box;
    const fs::path lock = box.dir / "runtime" / "kestrune.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const fs::path log = box.dir / "held.log";
    Child held = spawn({KESTRUNE_PROGRAM, (box.dir / "a.wav").string()}, box.env(), log);
    EXPECT_EQ(held.wait(120s), 1) << read_all(log);
    EXPECT_NE(read_all(log).find("Kestrune is already running but doesn't answer: "), std::string::npos)
        << read_all(log);

    if (!have_display_tools()) {
        ::close(fd);
        GTEST_SKIP() << "Xvfb and xdotool are needed for the rest: scripts/install-deps.sh";
    }
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    box.display = display.name;
    const fs::path later_log = box.dir / "later.log";
    Child later = spawn({KESTRUNE_PROGRAM}, box.env(), later_log);
    std::this_thread::sleep_for(1s);  // the launch finds the lock held; then the holder lets go
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1 || !later.running(); }, 60s)) << read_all(later_log);
    EXPECT_EQ(box.windows(), 1u) << read_all(later_log);
    later.stop();
}

// A share that stops answering while the window is open: the restore of the saved list and the walk
// of a folder given to the window are stuck in calls that never return. A close still saves the list
// and ends the program at once; nothing waits for the threads stuck on the share, which go as soon
// as it answers.
TEST(StoredFilesProgram, ACloseWhileAShareHangsEndsTheProgram) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    Sandbox box;
    const fs::path store = box.dir / "store", mount = box.dir / "share";
    fs::create_directories(store / "listed");
    fs::create_directories(store / "given");
    std::vector<kestrune::SavedFile> saved;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "track " + std::to_string(i) + ".wav";
        write_tone(store / "listed" / name, 300.0f + 20.0f * static_cast<float>(i));
        saved.push_back({(mount / "listed" / name).string(), std::nullopt, 1.0, false});
        std::ofstream(store / "given" / name) << "x";
    }
    std::ofstream(box.data() / "library.json") << kestrune::saved_library_to_json({1, saved});
    kestrune::testing::SlowShare share(fs::path(KESTRUNE_SOURCE_DIR) / "tests/support/slow_share.py", store, mount,
                                       box.dir / "share-control");
    if (!share.mounted()) GTEST_SKIP() << share.why_not;
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    box.display = display.name;
    // Slow enough that the walk of the given folder is under way when the share stops answering.
    share.set_delay_ms(400);
    const fs::path log = box.dir / "first.log";
    Child first = spawn({KESTRUNE_PROGRAM, (mount / "given").string()}, box.env(), log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1; }, 60s)) << read_all(log);
    share.hold();
    // Whatever ends the test, the share answers again, so that no process stays waiting on it.
    kestrune::testing::HoldWatchdog watchdog(share, std::chrono::seconds(150));
    ASSERT_TRUE(eventually([&] { return share.held_operations() > 0; }, 60s)) << "the share is asked";
    ::kill(first.pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return kestrune::testing::first_thread_ended(first.pid); }, 60s))
        << "the program ends while the share hangs: " << read_all(log);
    EXPECT_FALSE(watchdog.gave_way()) << "it waited for the share";
    const std::string list = read_all(box.data() / "library.json");
    for (const kestrune::SavedFile& file : saved)
        EXPECT_NE(list.find('"' + file.path + '"'), std::string::npos) << file.path << " stays listed";
    share.release();
    EXPECT_EQ(first.wait(60s), 0) << read_all(log);
}

// A settings file that could not be read whole gave the defaults without a word. The window says so
// at its start, and the file is kept aside as it was.
TEST(StoredFilesProgram, BrokenSettingsAreSaidAtTheStart) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const std::string settings = R"({"automaticallyChecks": false, "compact": "yes"})";
    std::ofstream(box.data() / "settings.json") << settings;
    const fs::path log = box.dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM}, box.env(), log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1 || !program.running(); }, 60s)) << read_all(log);
    const fs::path file = box.data() / "settings.json";
    const std::string said = "Couldn\u2019t read " + file.string() +
                             ": \"compact\" holds a value this version can\u2019t read. Settings that couldn\u2019t be "
                             "read are at their defaults. A copy of it is kept as " + file.string() + ".bad-";
    EXPECT_TRUE(eventually([&] { return read_all(log).find(said) != std::string::npos; }, 60s)) << read_all(log);
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(120s), 0) << read_all(log);
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(box.data()))
        if (entry.path().filename().native().starts_with("settings.json.bad-")) kept.push_back(read_all(entry.path()));
    EXPECT_EQ(kept, std::vector<std::string>{settings});
    EXPECT_NE(read_all(file).find("\"compact\": false"), std::string::npos) << "written in full at the close";
}

// A list entry whose path is 4 MB: the window shaped the whole name on every frame and a close
// took minutes. The window shows it cut like any long name, takes a second launch's file and closes
// promptly, with nothing lost.
TEST(StoredFilesProgram, ANameOfMegabytesLeavesTheWindowLive) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const std::string name = "/gone/" + std::string(std::size_t{4} << 20, 'n') + "/end.wav";
    std::ofstream(box.data() / "library.json")
        << R"({"version":1,"files":[{"path":")" + name + R"(","selected":true},{"path":"/gone/short.wav"}]})";
    const fs::path log = box.dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM}, box.env(), log);
    ASSERT_TRUE(eventually([&] { return box.windows() == 1 || !program.running(); }, 120s)) << read_all(log);
    ASSERT_TRUE(program.running()) << read_all(log);
    // Live: a second launch's files are taken and listed while the long name is shown.
    const fs::path a = box.dir / "a.wav";
    write_tone(a, 440);
    Child second = spawn({KESTRUNE_PROGRAM, a.string()}, box.env(), std::nullopt);
    EXPECT_EQ(second.wait(120s), 0);
    const fs::path png = box.dir / "window.png";
    EXPECT_TRUE(grab_x_screen(display.name, png));
    const auto start = std::chrono::steady_clock::now();
    ::kill(program.pid, SIGTERM);
    // A failure bound only: the close takes a moment on a loaded machine, far from minutes.
    EXPECT_EQ(program.wait(120s), 0) << read_all(log);
    const auto took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "the close took %.1f s\n", std::chrono::duration<double>(took).count());
    const auto saved = kestrune::saved_library_from_json(read_all(box.data() / "library.json"));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->files.size(), 3u) << "nothing is lost";
    EXPECT_EQ(saved->files[0].path, name);
    EXPECT_EQ(saved->files[2].path, a.string());
}
