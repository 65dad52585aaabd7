// Tag Filenames through the real program's window on a virtual X display: track numbers and other
// numbers of the user's stay in the names, a file replaced since its analysis keeps its name, and a
// link listed beside its target still points at it afterwards. A journal left in the data folder
// (another file at its names, another folder, a FIFO, a link to /dev/zero, garbage, an undo killed
// halfway, one whose file is on a share that stopped answering) never holds the window or its end and
// never moves a file the program did not rename; renames on a folder that is away are kept until it is
// back; a run killed halfway and never undone has its tag replaced by the next run.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/data_folder.hpp"
#include "engine/analyze_file.hpp"
#include "engine/cache.hpp"
#include "engine/test_song.hpp"
#include "model/saved_list.hpp"
#include "model/tag_journal_check.hpp"
#include "model/tag_run.hpp"
#include "platform/start/file_token_search.hpp"
#include "screen_grab.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/slow_share.hpp"
#include "support/temp_dir.hpp"

using kestrune::testing::Child;
using kestrune::testing::grab_x_screen;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;  // a folder not there yet has no names
    for (const auto& e : fs::directory_iterator(folder, error)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool has_name_starting(const fs::path& folder, const std::string& start) {
    for (const std::string& name : names_in(folder))
        if (name.starts_with(start)) return true;
    return false;
}

// A private home for the program and a virtual display to show its window on.
struct Rig {
    VirtualDisplay display;
    TempDir dir;
    KeptOnFailure kept{dir.path()};
    std::vector<std::string> env;

    explicit Rig(const char* name) : dir{name} {
        kept.screen([this](const fs::path& png) { return grab_x_screen(display.name, png); });
        kestrune::testing::make_program_home(dir.path());
        env = kestrune::testing::program_env(dir.path(), "dummy", display.name);
    }

    bool xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        return spawn(std::move(args), env, std::nullopt).wait(10s) == 0;
    }

    // A row whose answer the window has not taken yet is no target: the command is given again until
    // `done` holds (a second run finds the renamed files tagged already). The plan is made off the
    // window's thread: Enter renames once it is there.
    // `limit`: a file that must be analysed again first (its reading was not yet kept under its
    // new name when the program was killed) waits for a worker, which a busy machine serves last.
    void tag_until(const std::function<bool()>& done, std::chrono::seconds limit = 90s) const {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            xdotool({"key", "Escape", "ctrl+shift+t"});
            for (int i = 0; i < 20 && !done(); ++i) {
                std::this_thread::sleep_for(150ms);
                xdotool({"key", "Return"});
            }
        }
    }
};

}  // namespace

TEST(TagFilenamesProgram, KeepsTheUsersNumbersAReplacedFileAndALinksTarget) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    Rig rig{"kestrune-tag-program"};
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    const TempDir& dir = rig.dir;

    const fs::path music = dir / "music";
    fs::create_directories(music);
    const auto [left, right] = kestrune::render_test_song();
    const auto song = kestrune::encode_wav_pcm16(left, right);
    const std::vector<std::string> audio_names = {"01 - Intro.wav", "Song [320].wav", "replaced.wav",
                                                  "real.wav"};
    for (const std::string& name : audio_names)
        std::ofstream(music / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
    fs::create_symlink("real.wav", music / "link.wav");
    std::vector<std::string> args = {KESTRUNE_PROGRAM};
    for (const char* name : {"01 - Intro.wav", "Song [320].wav", "replaced.wav", "real.wav", "link.wav"})
        args.push_back((music / name).string());
    const fs::path log = dir / "program.log";
    Child program = spawn(args, rig.env, log);

    // Every file's readings are cached once it is analysed; the replaced file is replaced after.
    const fs::path cache = kestrune::cache_dir(dir / "data" / "Kestrune");
    const auto cached = [&](const char* name) {
        const auto stamp = kestrune::file_stamp(music / name);
        return stamp && fs::exists(cache / kestrune::cache_entry_name(*stamp, {60.0, 200.0}));
    };
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (const char* name : {"01 - Intro.wav", "Song [320].wav", "replaced.wav", "real.wav", "link.wav"}) {
        while (!cached(name) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(cached(name)) << name << " was not analysed: " << read_all(log);
    }
    fs::remove(music / "replaced.wav");
    std::ofstream(music / "replaced.wav") << "a text file\n";

    ASSERT_TRUE(rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    const auto done = [&] {
        return has_name_starting(music, "01 - Intro [") && has_name_starting(music, "Song [320] [") &&
               has_name_starting(music, "link [");
    };
    rig.tag_until(done);
    ASSERT_TRUE(done()) << ::testing::PrintToString(names_in(music)) << read_all(log);

    const std::vector<std::string> names = names_in(music);
    EXPECT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
    EXPECT_TRUE(fs::exists(music / "replaced.wav")) << "a file replaced since its analysis keeps its name";
    EXPECT_EQ(read_all(music / "replaced.wav"), "a text file\n");
    EXPECT_TRUE(fs::exists(music / "real.wav")) << "a listed link's target keeps its name";
    for (const std::string& name : names) {
        if (!name.starts_with("link [")) continue;
        EXPECT_TRUE(fs::is_symlink(music / name));
        EXPECT_TRUE(fs::exists(music / name)) << "the link points at its file still";
    }

    ASSERT_TRUE(rig.xdotool({"key", "Escape", "alt+F4"}));
    EXPECT_EQ(program.wait(30s), 0) << read_all(log);
}

namespace {

using Files = std::map<std::string, std::string>;  // name: bytes

Files files_in(const fs::path& folder) {
    Files out;
    for (const auto& e : fs::directory_iterator(folder))
        out[e.path().filename().string()] = read_all(e.path());
    return out;
}

// The program on a virtual display with its own home; the journal is made before it starts.
struct JournalRig {
    VirtualDisplay display;
    TempDir dir{"kestrune-tag-journal"};
    fs::path music = dir / "music";
    fs::path data = dir / "data" / "Kestrune";
    fs::path journal = data / kestrune::kTagJournalName;
    fs::path log = dir / "program.log";
    std::vector<std::string> env;
    std::optional<Child> program;

    JournalRig() {
        kestrune::testing::make_program_home(dir.path());
        env = kestrune::testing::program_env(dir.path(), "dummy", display.name);
        fs::create_directories(music);
        fs::create_directories(data);
    }
    bool xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return spawn(std::move(args), env, std::nullopt).wait(10s) == 0;
    }
    void start() { program.emplace(spawn({KESTRUNE_PROGRAM}, env, log)); }
    // Whether the window shows within the time a slow start may take.
    bool window_shows() {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            if (xdotool({"search", "--onlyvisible", "--name", "^Kestrune$"})) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    void key(const char* k) {
        xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"});
        xdotool({"key", k});
    }
    bool logged(const std::string& text) { return read_all(log).find(text) != std::string::npos; }
    // The journals are looked at once the window is up: what was found is said when the look ends.
    bool logged_soon(const std::string& text) {
        return kestrune::testing::eventually([&] { return logged(text); }, 60s);
    }
    std::optional<int> close() {
        key("alt+F4");
        return program->wait(30s);
    }
};

// The name of the batch's file i, with what follows it.
std::string batch_name(int i, const char* rest) {
    std::string name = "t";
    name += std::to_string(i);
    name += rest;
    return name;
}

kestrune::RenameEntry entry(const fs::path& before, const fs::path& after, const fs::path& of) {
    return {before, after, *kestrune::renamed_file_id(of)};
}

}  // namespace

// Each journal is read as outside input: the window shows at once, what the journal cannot be is
// said, and Ctrl+Z then moves nothing that the program did not rename.
TEST(TagFilenamesProgram, AJournalNeverHoldsTheWindowNorMovesAnotherFile) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    struct Case {
        const char* why;
        void (*make)(JournalRig& rig);
        const char* said;
    };
    const Case cases[] = {
        {"an unrelated file at the new name",
         [](JournalRig& r) {
             std::ofstream(r.music / "olds.wav") << "the run's";
             const auto e = entry(r.music / "olds.wav", r.music / "other.wav", r.music / "olds.wav");
             std::ofstream(r.music / "other.wav") << "someone else's";  // beside it: another inode
             fs::remove(r.music / "olds.wav");
             ASSERT_FALSE(kestrune::write_tag_journal(r.journal, kestrune::TagRenameWay::run, {{e}}));
         },
         "1 entry of its journal doesn\u2019t match the files on disk and was left alone."},
        {"an entry pointing into another folder",
         [](JournalRig& r) {
             std::ofstream(r.music / "other.wav") << "stays in its folder";
             fs::create_directories(r.dir / "elsewhere");
             const auto e =
                 entry(r.dir / "elsewhere" / "olds.wav", r.music / "other.wav", r.music / "other.wav");
             ASSERT_FALSE(kestrune::write_tag_journal(r.journal, kestrune::TagRenameWay::run, {{e}}));
         },
         "1 entry of its journal doesn\u2019t match the files on disk and was left alone."},
        {"a FIFO",
         [](JournalRig& r) {
             std::ofstream(r.music / "other.wav") << "x";
             ASSERT_EQ(::mkfifo(r.journal.c_str(), 0600), 0);
         },
         "It is not a regular file. No renames were taken from it. It was moved aside to "},
        {"a link to /dev/zero",
         [](JournalRig& r) {
             std::ofstream(r.music / "other.wav") << "x";
             fs::create_symlink("/dev/zero", r.journal);
         },
         "It is a link. No renames were taken from it. It was moved aside to "},
        {"garbage",
         [](JournalRig& r) {
             std::ofstream(r.music / "other.wav") << "x";
             std::ofstream(r.journal) << "kestrune tag renames 1\nolds.wav\n";
         },
         "It is not a renaming journal this version of Kestrune wrote. No renames were taken from it. It was "
         "moved aside to "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        JournalRig rig;
        ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
        KeptOnFailure kept{rig.dir.path()};
        c.make(rig);
        const Files before = files_in(rig.music);
        const Files elsewhere_before =
            fs::exists(rig.dir / "elsewhere") ? files_in(rig.dir / "elsewhere") : Files{};
        rig.start();
        ASSERT_TRUE(rig.window_shows()) << read_all(rig.log);
        EXPECT_TRUE(rig.logged_soon(c.said)) << read_all(rig.log);
        rig.key("ctrl+z");
        rig.key("ctrl+shift+z");
        EXPECT_EQ(rig.close(), 0) << read_all(rig.log);
        EXPECT_EQ(files_in(rig.music), before) << "every name and its bytes as they were";
        if (fs::exists(rig.dir / "elsewhere")) {
            EXPECT_EQ(files_in(rig.dir / "elsewhere"), elsewhere_before);
        }
        struct stat st {};
        EXPECT_NE(::lstat(rig.journal.c_str(), &st), 0) << "the journal is gone from its name";
        for (const auto& [name, bytes] : before)
            std::printf("  %-34s %-22s %s\n", c.why, name.c_str(), bytes.c_str());
    }
}

// Ctrl+Z of a big batch killed halfway: the next start says how far it got, Ctrl+Z finishes it,
// and every file is back under its name with its bytes.
TEST(TagFilenamesProgram, AnUndoKilledHalfwayIsFinishedAtTheNextStart) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    JournalRig rig;
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    KeptOnFailure kept{rig.dir.path()};
    // Many files, so that the undo is still under way when the kill comes.
    constexpr int kFiles = 20000;
    Files original;
    std::vector<kestrune::RenameEntry> entries;
    for (int i = 0; i < kFiles; ++i) {
        std::string bytes = "RIFF ";
        bytes += std::to_string(i * 7919);
        original[batch_name(i, ".wav")] = bytes;
        std::ofstream(rig.music / batch_name(i, " [8A].wav")) << bytes;
        entries.push_back(entry(rig.music / batch_name(i, ".wav"), rig.music / batch_name(i, " [8A].wav"),
                                rig.music / batch_name(i, " [8A].wav")));
    }
    // The program's own run of them, cut short after its last rename.
    ASSERT_FALSE(kestrune::write_tag_journal(rig.journal, kestrune::TagRenameWay::run, entries));
    rig.start();
    ASSERT_TRUE(rig.window_shows()) << read_all(rig.log);
    ASSERT_TRUE(
        rig.logged_soon("Tag Filenames renamed 20000 files before Kestrune stopped. Ctrl+Z undoes it."))
        << read_all(rig.log);
    const auto back = [&] {
        int n = 0;
        for (int i = 0; i < kFiles; i += 1) n += fs::exists(rig.music / batch_name(i, ".wav")) ? 1 : 0;
        return n;
    };
    rig.key("ctrl+z");
    // The undo goes last entry first: the kill comes once the last file is back.
    const fs::path last = rig.music / batch_name(kFiles - 1, ".wav");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(last) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ::kill(rig.program->pid, SIGKILL);
    (void)rig.program->wait(10s);
    const int first_back = back();
    ASSERT_GT(first_back, 0);
    std::printf("  killed with %d of %d files renamed back\n", first_back, kFiles);

    if (first_back < kFiles) {
        ASSERT_TRUE(fs::exists(rig.data / kestrune::kTagUndoJournalName)) << "the undo kept its journal";
        fs::remove(rig.log);
        rig.start();
        ASSERT_TRUE(rig.window_shows()) << read_all(rig.log);
        EXPECT_TRUE(rig.logged_soon("Undo of Tag Filenames was cut short with " + std::to_string(first_back) +
                                    " of 20000 files renamed back. Ctrl+Z finishes it."))
            << read_all(rig.log);
        rig.key("ctrl+z");
        const auto finish = std::chrono::steady_clock::now() + 60s;
        while (back() < kFiles && std::chrono::steady_clock::now() < finish)
            std::this_thread::sleep_for(50ms);
    } else {
        std::printf("  the undo ended before the kill: its journal is what is left to check\n");
    }
    EXPECT_EQ(back(), kFiles);
    EXPECT_EQ(files_in(rig.music), original) << "every file back under its name, its bytes untouched";
    if (rig.program && rig.program->running()) {
        EXPECT_EQ(rig.close(), 0) << read_all(rig.log);
    }
}

// The user's own numbers and codes stay through the dialog on disk, and a whole old tag written twice
// is replaced by one. The song reads A minor (8A), 120 BPM.
TEST(TagFilenamesProgram, KeepsTheUsersOwnNumbersAndWritesItsTagOnce) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    Rig rig{"kestrune-tag-own"};
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    const TempDir& dir = rig.dir;
    const fs::path music = dir / "music";
    const auto [left, right] = kestrune::render_test_song();
    const auto song = kestrune::encode_wav_pcm16(left, right);
    const auto put = [&](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
    };
    const fs::path settings = dir / "data" / "Kestrune" / "settings.json";

    // Starts the program on `files` with the tag settings given, renames through Tag Filenames until
    // `done` holds, and closes it.
    const auto tag_with = [&](const std::string& tag_settings, const std::vector<fs::path>& files,
                              const std::function<bool()>& done) {
        std::ofstream(settings) << R"({"automaticallyChecks": false, "remembersFiles": false, "tag": )"
                                << tag_settings << "}";
        std::vector<std::string> args = {KESTRUNE_PROGRAM};
        for (const fs::path& file : files) args.push_back(file.string());
        const fs::path log = dir / "program.log";
        Child program = spawn(args, rig.env, log);
        const auto shown_by = std::chrono::steady_clock::now() + 60s;
        while (!rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}) &&
               std::chrono::steady_clock::now() < shown_by)
            std::this_thread::sleep_for(200ms);
        rig.tag_until(done);
        ASSERT_TRUE(done()) << ::testing::PrintToString(names_in(music))
                            << ::testing::PrintToString(names_in(music / "a"))
                            << ::testing::PrintToString(names_in(music / "b")) << read_all(log);
        ASSERT_TRUE(rig.xdotool({"key", "Escape", "alt+F4"}));
        EXPECT_EQ(program.wait(30s), 0) << read_all(log);
    };

    // First the key alone.
    put(music / "a" / "Tune.wav");
    tag_with(R"({"camelot": false, "key": true, "bpm": false})", {music / "a" / "Tune.wav"},
             [&] { return fs::exists(music / "a" / "Tune [Am].wav"); });
    if (HasFatalFailure()) return;
    ASSERT_EQ(names_in(music / "a"), std::vector<std::string>{"Tune [Am].wav"});

    // Then the default, Camelot and BPM after the name.
    const std::vector<std::string> own = {"101 - Intro.wav", "150 - Tune.wav", "2A - Side.wav",
                                          "120 - Intro.wav"};
    std::vector<fs::path> files = {music / "a" / "Tune [Am].wav", music / "b" / "Tune [8A 120] [8A 120].wav"};
    for (const std::string& name : own) files.push_back(music / name);
    for (std::size_t i = 1; i < files.size(); ++i) put(files[i]);
    const std::vector<std::string> want = {"101 - Intro [8A 120].wav",
                                           "120 - Intro [8A 120].wav",
                                           "150 - Tune [8A 120].wav",
                                           "2A - Side [8A 120].wav",
                                           "a",
                                           "b"};
    // The list is not remembered here: the program's record of the key it wrote is gone with it, and a
    // key alone may be the user's, so it stays and the tag shows beside it.
    const auto all_tagged = [&] {
        return names_in(music) == want &&
               names_in(music / "a") == std::vector<std::string>{"Tune [Am] [8A 120].wav"} &&
               names_in(music / "b") == std::vector<std::string>{"Tune [8A 120].wav"};
    };
    tag_with(R"({"camelot": true, "key": false, "bpm": true})", files, all_tagged);
}

namespace {

void put_song(const fs::path& path) {
    static const std::vector<std::uint8_t> song = [] {
        const auto [left, right] = kestrune::render_test_song();
        return kestrune::encode_wav_pcm16(left, right);
    }();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
}

// Runs a tool to its end; its output (and errors) in `out`.
bool run_tool(std::vector<std::string> args, const fs::path& out) {
    return spawn(std::move(args), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, out).wait(60s) == 0;
}

// An ext4 image on a loop device, mounted; mounted again from another loop device it has another
// device number, as a USB stick plugged in again or a network share at each mount. Needs root and
// loop devices: `why_not` says what is missing.
struct LoopDrive {
    fs::path image, mount, out;
    std::string device;
    std::string why_not;

    LoopDrive(const fs::path& dir) : image(dir / "drive.img"), mount(dir / "drive"), out(dir / "drive.log") {
        fs::create_directories(mount);
        if (::geteuid() != 0) {
            why_not = "loop mounts need root";
            return;
        }
        std::ofstream(image).close();
        fs::resize_file(image, std::uintmax_t{64} << 20);
        if (!run_tool({"mkfs.ext4", "-q", "-F", image.string()}, out)) {
            why_not = "mkfs.ext4 failed (e2fsprogs): " + read_all(out);
            return;
        }
        if (!attach_and_mount()) why_not = "the image could not be loop-mounted here: " + read_all(out);
    }
    ~LoopDrive() {
        if (device.empty()) return;
        if (!unmount()) run_tool({"umount", "-l", mount.string()}, out);
        run_tool({"losetup", "-d", device}, out);
    }

    bool attach_and_mount() {
        const fs::path name = out.string() + ".device";
        if (kestrune::testing::spawn_capturing({"losetup", "-f", "--show", image.string()},
                                               {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, name)
                .wait(60s) != 0)
            return false;
        device = read_all(name);
        while (!device.empty() && device.back() == '\n') device.pop_back();
        if (device.empty()) return false;
        if (run_tool({"mount", device, mount.string()}, out)) return true;
        run_tool({"losetup", "-d", device}, out);
        device.clear();
        return false;
    }
    // Retried while something still holds a file there.
    bool unmount() {
        return kestrune::testing::eventually([&] { return run_tool({"umount", mount.string()}, out); }, 30s);
    }
    // Unmounted, and mounted again from another loop device (the first is still attached meanwhile,
    // so the next free one is another).
    bool mount_again() {
        if (!unmount()) return false;
        const std::string first = device;
        if (!attach_and_mount()) return false;
        run_tool({"losetup", "-d", first}, out);
        return device != first;
    }
};

dev_t device_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Writes the songs into the folder, starts the program on them (its output in `log`), waits for
// their readings and tags them through the window: every song then has a tagged name.
void start_and_tag(Rig& rig, const fs::path& folder, const std::vector<std::string>& stems, const fs::path& log,
                   Child& program) {
    std::vector<std::string> args = {KESTRUNE_PROGRAM};
    for (const std::string& stem : stems) {
        put_song(folder / (stem + ".wav"));
        args.push_back((folder / (stem + ".wav")).string());
    }
    program = spawn(args, rig.env, log);
    const fs::path cache = kestrune::cache_dir(rig.dir / "data" / "Kestrune");
    for (const std::string& stem : stems) {
        const auto cached = [&] {
            const auto stamp = kestrune::file_stamp(folder / (stem + ".wav"));
            return stamp && fs::exists(cache / kestrune::cache_entry_name(*stamp, {60.0, 200.0}));
        };
        ASSERT_TRUE(kestrune::testing::eventually(cached, 120s))
            << stem << " was not analysed: " << read_all(log);
    }
    ASSERT_TRUE(rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    const auto tagged = [&] {
        for (const std::string& stem : stems)
            if (!has_name_starting(folder, stem + " [")) return false;
        return true;
    };
    rig.tag_until(tagged);
    ASSERT_TRUE(tagged()) << ::testing::PrintToString(names_in(folder)) << read_all(log);
    ASSERT_TRUE(rig.xdotool({"key", "Escape"}));
}

// Tags the songs through the window, lets `meanwhile` change them, then Ctrl+Z: every song must be
// back under its own name with its bytes as `meanwhile` left them.
void tag_then_undo(Rig& rig, const fs::path& folder, const std::vector<std::string>& stems,
                   const std::function<void()>& meanwhile) {
    const fs::path log = rig.dir / "program.log";
    Child program;
    start_and_tag(rig, folder, stems, log, program);
    if (::testing::Test::HasFatalFailure()) return;

    meanwhile();
    if (::testing::Test::HasFatalFailure()) return;
    Files changed;
    for (const std::string& name : names_in(folder))
        if (name.find(" [") != std::string::npos)
            changed[name.substr(0, name.find(" ["))] = read_all(folder / name);

    const auto back = [&] {
        for (const std::string& stem : stems)
            if (!fs::exists(folder / (stem + ".wav"))) return false;
        return true;
    };
    ASSERT_TRUE(rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    ASSERT_TRUE(rig.xdotool({"key", "ctrl+z"}));
    EXPECT_TRUE(kestrune::testing::eventually(back, 60s)) << ::testing::PrintToString(names_in(folder));
    for (const std::string& stem : stems)
        EXPECT_EQ(read_all(folder / (stem + ".wav")), changed[stem])
            << stem << ": its bytes as they were left";
    ASSERT_TRUE(rig.xdotool({"key", "Escape", "alt+F4"}));
    EXPECT_EQ(program.wait(30s), 0) << read_all(log);
}

}  // namespace

// A journal whose file is on a share that stopped answering (a hard network mount whose server is
// gone): the window shows at once, and SIGTERM ends it; the journal is kept for a later start.
TEST(TagFilenamesProgram, AJournalOnAHungShareHoldsNeitherTheWindowNorTheEnd) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    JournalRig rig;
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    KeptOnFailure kept{rig.dir.path()};
    const fs::path store = rig.dir / "store", mount = rig.dir / "share";
    fs::create_directories(store);
    std::ofstream(store / "a [8A].wav") << "a";
    kestrune::testing::SlowShare share(fs::path(KESTRUNE_SOURCE_DIR) / "tests/support/slow_share.py", store,
                                       mount, rig.dir / "share-control");
    if (!share.mounted()) GTEST_SKIP() << share.why_not;
    const auto e = entry(mount / "a.wav", mount / "a [8A].wav", mount / "a [8A].wav");
    ASSERT_FALSE(kestrune::write_tag_journal(rig.journal, kestrune::TagRenameWay::run, {{e}}));
    share.hold();
    // Whatever ends the test, the share answers again, so that no process stays waiting on it.
    kestrune::testing::HoldWatchdog watchdog(share, std::chrono::seconds(150));

    const auto started = std::chrono::steady_clock::now();
    rig.start();
    const bool shown = kestrune::testing::eventually(
        [&] {
            return rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$"});
        },
        10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(shown) << "no window within 10 s: " << read_all(rig.log);
    std::printf("  the window shows after %.2f s\n", seconds);
    EXPECT_TRUE(kestrune::testing::eventually([&] { return share.held_operations() > 0; }, 30s))
        << "the journal's file is being looked at";

    ::kill(rig.program->pid, SIGTERM);
    EXPECT_TRUE(kestrune::testing::eventually([&] { return kestrune::testing::first_thread_ended(rig.program->pid); }, 30s))
        << "SIGTERM ends the program while the share hangs: " << read_all(rig.log);
    EXPECT_FALSE(watchdog.gave_way()) << "it waited for the share";
    EXPECT_TRUE(fs::exists(rig.data / kestrune::kTagHeldJournalName) || fs::exists(rig.journal))
        << "the journal is kept for a start that can look at its files";
    share.release();
    EXPECT_EQ(rig.program->wait(60s), 0) << read_all(rig.log);
}

// A run cut short on a folder that is not there at the next start (a stick not plugged in): the start
// says so and keeps the journal; once the folder is back, Ctrl+Z puts every name back.
TEST(TagFilenamesProgram, ARunOnAFolderThatIsAwayIsOfferedOnceItIsBack) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    JournalRig rig;
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    KeptOnFailure kept{rig.dir.path()};
    const fs::path stick = rig.dir / "stick", folder = stick / "music", unplugged = rig.dir / "unplugged";
    fs::create_directories(folder);
    Files original;
    std::vector<kestrune::RenameEntry> entries;
    for (int i = 0; i < 3; ++i) {
        const std::string bytes = "RIFF " + std::to_string(i * 7919);
        original[batch_name(i, ".wav")] = bytes;
        std::ofstream(folder / batch_name(i, " [8A].wav")) << bytes;
        entries.push_back(entry(folder / batch_name(i, ".wav"), folder / batch_name(i, " [8A].wav"),
                                folder / batch_name(i, " [8A].wav")));
    }
    ASSERT_FALSE(kestrune::write_tag_journal(rig.journal, kestrune::TagRenameWay::run, entries));
    fs::rename(stick, unplugged);

    rig.start();
    ASSERT_TRUE(rig.window_shows()) << read_all(rig.log);
    ASSERT_TRUE(rig.logged_soon(
        "Tag Filenames was cut short. Its 3 renames are on a folder that isn\u2019t there now; "
        "its journal is kept, and Ctrl+Z is offered once the folder is back."))
        << read_all(rig.log);
    EXPECT_FALSE(rig.logged("match the files on disk"));
    EXPECT_TRUE(fs::exists(rig.data / kestrune::kTagHeldJournalName));

    fs::rename(unplugged, stick);
    ASSERT_TRUE(
        rig.logged_soon("A folder of renames cut short is back. Tag Filenames was cut short after renaming 3 "
                        "files. Ctrl+Z undoes it."))
        << read_all(rig.log);
    rig.key("ctrl+z");
    EXPECT_TRUE(kestrune::testing::eventually([&] { return files_in(folder) == original; }, 60s))
        << "every file back under its name, its bytes untouched";
    EXPECT_EQ(rig.close(), 0) << read_all(rig.log);
    EXPECT_FALSE(fs::exists(rig.data / kestrune::kTagHeldJournalName)) << "all settled: the journal goes";
}

// A file written into in place after the run (a DJ program's cue points: the same inode, another
// size and time) is still the file the run renamed: Ctrl+Z puts it back with the others.
TEST(TagFilenamesProgram, UndoPutsBackAFileEditedInPlace) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    Rig rig{"kestrune-tag-edited"};
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    const fs::path music = rig.dir / "music";
    tag_then_undo(rig, music, {"one", "two", "three"}, [&] {
        for (const std::string& name : names_in(music)) {
            if (!name.starts_with("two [")) continue;
            std::ofstream(music / name, std::ios::binary | std::ios::app) << "cue points";
            fs::last_write_time(music / name, fs::last_write_time(music / name) + 5s);
        }
    });
}

// A drive unmounted and mounted again under another device number holds the same files: Ctrl+Z puts
// them back. Skipped with a message where loop mounts are not allowed (most CI containers).
TEST(TagFilenamesProgram, UndoPutsBackFilesOnADriveMountedAgain) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    Rig rig{"kestrune-tag-remount"};
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    LoopDrive drive(rig.dir.path());
    if (!drive.why_not.empty()) GTEST_SKIP() << drive.why_not;
    tag_then_undo(rig, drive.mount, {"one", "two", "three"}, [&] {
        const dev_t before = device_of(drive.mount);
        ASSERT_TRUE(drive.mount_again()) << read_all(drive.out);
        ASSERT_NE(device_of(drive.mount), before) << "mounted again under another device number";
        std::printf("  device %lu, then %lu (%s)\n", static_cast<unsigned long>(before),
                    static_cast<unsigned long>(device_of(drive.mount)), drive.device.c_str());
    });
}

// Ctrl+Z pressed while a run renames files on a slow share, with an earlier run to undo: it waits for
// the run and takes back that run, whole; the next Ctrl+Z takes back the earlier one.
TEST(TagFilenamesProgram, UndoDuringARunWaitsAndTakesBackThatRun) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    Rig rig{"kestrune-tag-undo-run"};
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    const fs::path store = rig.dir / "store", mount = rig.dir / "share",
                   downloads = rig.dir / "home" / "Downloads";
    const fs::path data = rig.dir / "data" / "Kestrune", log = rig.dir / "program.log";
    fs::create_directories(store);
    fs::create_directories(downloads);
    constexpr int kFiles = 12;
    const auto name = [](int i, const char* rest) { return batch_name(i, rest); };
    for (int i = 0; i < kFiles; ++i) put_song(store / name(i, " [Am].wav"));
    kestrune::testing::SlowShare share(fs::path(KESTRUNE_SOURCE_DIR) / "tests/support/slow_share.py", store,
                                       mount, rig.dir / "share-control", true);
    if (!share.mounted()) GTEST_SKIP() << share.why_not;

    // The earlier run, its key only, left by a start that was cut short: the window's first step.
    std::vector<kestrune::RenameEntry> earlier;
    std::vector<std::string> args = {KESTRUNE_PROGRAM};
    for (int i = 0; i < kFiles; ++i) {
        earlier.push_back(
            entry(mount / name(i, ".wav"), mount / name(i, " [Am].wav"), mount / name(i, " [Am].wav")));
        args.push_back((mount / name(i, " [Am].wav")).string());
    }
    ASSERT_FALSE(
        kestrune::write_tag_journal(data / kestrune::kTagJournalName, kestrune::TagRenameWay::run, earlier));
    Child program = spawn(args, rig.env, log);
    const fs::path cache = kestrune::cache_dir(data);
    for (int i = 0; i < kFiles; ++i) {
        const auto cached = [&] {
            const auto stamp = kestrune::file_stamp(mount / name(i, " [Am].wav"));
            return stamp && fs::exists(cache / kestrune::cache_entry_name(*stamp, {60.0, 200.0}));
        };
        ASSERT_TRUE(kestrune::testing::eventually(cached, 180s))
            << i << " was not analysed: " << read_all(log);
    }
    ASSERT_TRUE(read_all(log).find("Tag Filenames renamed 12 files before Kestrune stopped.") !=
                std::string::npos)
        << read_all(log);

    // Every look at the share now takes a while: the run takes seconds. Once its journal holds its
    // renames it is under way, and the share is held so that it stays so while the keys come.
    share.set_delay_ms(40);
    ASSERT_TRUE(rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    const fs::path run_journal = data / kestrune::kTagJournalName;
    const auto under_way = [&] {
        const kestrune::TagJournalRead read = kestrune::read_tag_journal(run_journal);
        return std::any_of(
            read.journal.renames.begin(), read.journal.renames.end(),
            [](const kestrune::RenameEntry& r) { return r.after.native().ends_with(" [8A 120].wav"); });
    };
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!under_way() && std::chrono::steady_clock::now() < give_up) {
        rig.xdotool({"key", "Escape", "ctrl+shift+t"});
        for (int k = 0; k < 40 && !under_way(); ++k) {
            rig.xdotool({"key", "Return"});
            (void)kestrune::testing::eventually(under_way, 1s);
        }
    }
    share.hold();
    ASSERT_TRUE(under_way()) << ::testing::PrintToString(names_in(store)) << read_all(log);
    // The dialog closed, Ctrl+Z; then an export, whose file says the keys before it were taken.
    ASSERT_TRUE(rig.xdotool({"key", "Escape", "ctrl+z", "ctrl+shift+e"}));
    const bool taken =
        kestrune::testing::eventually([&] { return fs::exists(downloads / "Kestrune Analysis.csv"); }, 60s);
    // The journal stays after the run: the run is under way while it has files left to rename.
    bool renamed_all = true;
    for (int i = 0; i < kFiles; ++i)
        renamed_all = renamed_all && fs::exists(store / name(i, " [Am] [8A 120].wav"));
    const bool still_running = !renamed_all;
    share.release();
    ASSERT_TRUE(taken) << read_all(log);
    ASSERT_TRUE(still_running) << "the run ended before the keys were taken";

    // The run renamed all twelve, then the waiting Undo took it back: each file has its key again.
    const auto all = [&](const char* rest) {
        for (int i = 0; i < kFiles; ++i)
            if (!fs::exists(store / name(i, rest))) return false;
        return true;
    };
    EXPECT_TRUE(kestrune::testing::eventually(
        [&] {
            return all(" [Am].wav") && names_in(store).size() == static_cast<std::size_t>(kFiles) &&
                   !fs::exists(run_journal);
        },
        120s))
        << ::testing::PrintToString(names_in(store));
    EXPECT_EQ(names_in(store).size(), static_cast<std::size_t>(kFiles))
        << ::testing::PrintToString(names_in(store));

    // Redo shows the run renamed them all; Undo takes it back again, and the next one the earlier run.
    // The earlier run came from a journal, which keeps no record of the tag it wrote, and a lone key
    // may be the user's: it stays, and the run's tag goes beside it.
    share.set_delay_ms(0);
    const auto press = [&](const char* key, const char* rest) {
        rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"});
        rig.xdotool({"key", key});
        return kestrune::testing::eventually(
            [&] { return all(rest) && names_in(store).size() == static_cast<std::size_t>(kFiles); }, 120s);
    };
    EXPECT_TRUE(press("ctrl+shift+z", " [Am] [8A 120].wav")) << ::testing::PrintToString(names_in(store));
    EXPECT_TRUE(press("ctrl+z", " [Am].wav")) << ::testing::PrintToString(names_in(store));
    EXPECT_TRUE(press("ctrl+z", ".wav")) << ::testing::PrintToString(names_in(store));
    ASSERT_TRUE(rig.xdotool({"key", "alt+F4"}));
    EXPECT_EQ(program.wait(60s), 0) << read_all(log);
}

namespace {

// Starts the program with these tag settings and the list remembered, hands it `files` besides the
// remembered ones, renames through Tag Filenames until the folder holds exactly `want`, and closes
// it, which saves the list with what each rename wrote. Every file's analysis is waited for first,
// so that a slow one does not count against the renaming. With a remembered list the run waits too
// until the list saved meanwhile names each of `listed`: nothing is saved before the remembered
// list is read, so its rows are in the window (at the paths their files are found at now) and the
// run works on them, not on the new file alone.
void tag_session(Rig& rig, const fs::path& folder, const std::string& tag_settings,
                 const std::vector<fs::path>& files, const std::vector<std::string>& want,
                 const std::vector<std::string>& listed = {}) {
    const fs::path data = rig.dir / "data" / "Kestrune";
    std::ofstream(data / "settings.json")
        << R"({"automaticallyChecks": false, "remembersFiles": true, "tag": )" << tag_settings << "}";
    std::vector<std::string> args = {KESTRUNE_PROGRAM};
    for (const fs::path& file : files) args.push_back(file.string());
    const fs::path log = rig.dir / "program.log";
    Child program = spawn(args, rig.env, log);
    const fs::path cache = kestrune::cache_dir(data);
    const auto all_cached = [&] {
        for (const auto& e : fs::directory_iterator(folder)) {
            const auto stamp = kestrune::file_stamp(e.path());
            if (!stamp || !fs::exists(cache / kestrune::cache_entry_name(*stamp, {60.0, 200.0})))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(kestrune::testing::eventually(all_cached, 180s))
        << "not every file was analysed: " << read_all(log);
    const auto all_listed = [&] {
        const std::string list = read_all(data / "library.json");
        return std::all_of(listed.begin(), listed.end(), [&](const std::string& name) {
            return list.find("/" + name) != std::string::npos;
        });
    };
    ASSERT_TRUE(kestrune::testing::eventually(all_listed, 60s))
        << "the list was not saved with the new file: " << read_all(data / "library.json") << read_all(log);
    const bool shown = kestrune::testing::eventually(
        [&] {
            return rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"});
        },
        60s);
    ASSERT_TRUE(shown) << "the window did not show: " << read_all(log);
    const auto done = [&] { return names_in(folder) == want; };
    rig.tag_until(done);
    EXPECT_TRUE(done()) << ::testing::PrintToString(names_in(folder)) << read_all(data / "library.json")
                        << read_all(log);
    ASSERT_TRUE(rig.xdotool({"key", "Escape", "alt+F4"}));
    EXPECT_EQ(program.wait(30s), 0) << read_all(log);
}

}  // namespace

// What a run wrote it takes away exactly at the next run, under other settings too, and the user's
// groups (a number equal to the tempo or twice or half of it, a side letter, the song's key alone)
// stay. Each setting is run twice: the second run renames nothing but the file added for it, which
// takes the selection alone however its scan and the remembered list meet, so that the run still
// works on the whole list. A tag of the program's that the user wrote a group after stays where it
// is, and none is added. No run changes a byte of any file. The song reads A minor (8A), 120 BPM.
TEST(TagFilenamesProgram, ARunTakesAwayExactlyWhatTheLastOneWrote) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    Rig rig{"kestrune-tag-record"};
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    const fs::path music = rig.dir / "music";
    fs::create_directories(music);
    const auto [left, right] = kestrune::render_test_song();
    const auto song = kestrune::encode_wav_pcm16(left, right);
    const std::string bytes(song.begin(), song.end());
    const auto put = [&](const std::string& name) {
        std::ofstream(music / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return music / name;
    };
    const auto bytes_kept = [&] {
        for (const auto& e : fs::directory_iterator(music))
            if (read_all(e.path()) != bytes) return e.path().filename().string() + " changed";
        return std::string();
    };
    // name, then as the tempo alone before the name, then as the defaults
    const std::vector<std::vector<std::string>> names = {
        {"01 - Intro.wav", "120 - 01 - Intro.wav", "01 - Intro [8A 120].wav"},
        {"Loop Pack [240].wav", "120 - Loop Pack [240].wav", "Loop Pack [240] [8A 120].wav"},
        {"Song [120].wav", "120 - Song [120].wav", "Song [120] [8A 120].wav"},
        {"Mix [60].wav", "120 - Mix [60].wav", "Mix [60] [8A 120].wav"},
        {"A - Side.wav", "120 - A - Side.wav", "A - Side [8A 120].wav"},
        {"Side [A].wav", "120 - Side [A].wav", "Side [A] [8A 120].wav"},
        {"Tune [Am].wav", "120 - Tune [Am].wav", "Tune [Am] [8A 120].wav"},
        {"Am - Song.wav", "120 - Am - Song.wav", "Am - Song [8A 120].wav"},
    };
    const auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    std::vector<fs::path> files;
    std::vector<std::string> tempo_first, defaults;
    for (const auto& n : names) {
        files.push_back(put(n[0]));
        tempo_first.push_back(n[1]);
        defaults.push_back(n[2]);
    }
    const std::string tempo_before = R"({"camelot": false, "key": false, "bpm": true, "prefix": true})";
    const std::string camelot_bpm_after = R"({"camelot": true, "key": false, "bpm": true, "prefix": false})";

    tag_session(rig, music, tempo_before, files, sorted(tempo_first));
    if (HasFatalFailure()) return;
    EXPECT_EQ(bytes_kept(), "");
    // The second run: only the file added for it gets a name.
    tempo_first.push_back("120 - Again.wav");
    tag_session(rig, music, tempo_before, {put("Again.wav")}, sorted(tempo_first), {"Again.wav"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(bytes_kept(), "");

    // The settings changed: the tempo written before the name goes, the user's numbers stay.
    defaults.push_back("Again [8A 120].wav");
    tag_session(rig, music, camelot_bpm_after, {}, sorted(defaults));
    if (HasFatalFailure()) return;
    EXPECT_EQ(bytes_kept(), "");
    defaults.push_back("Once more [8A 120].wav");
    tag_session(rig, music, camelot_bpm_after, {put("Once more.wav")}, sorted(defaults), {"Once more.wav"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(bytes_kept(), "");

    // The user writes a group after the program's tag, or a word before it: the remembered list
    // finds the files again, and the tag the program wrote stays where it is, once.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"01 - Intro [8A 120].wav", "01 - Intro [8A 120] [FLAC].wav"},
             {"Again [8A 120].wav", "Again [8A 120] (Original Mix).wav"},
             {"Tune [Am] [8A 120].wav", "Live - Tune [Am] [8A 120].wav"}}) {
        fs::rename(music / from, music / to);
        std::replace(defaults.begin(), defaults.end(), from, to);
    }
    defaults.push_back("Last [8A 120].wav");
    tag_session(rig, music, camelot_bpm_after, {put("Last.wav")}, sorted(defaults),
                {"Last.wav", "01 - Intro [8A 120] [FLAC].wav", "Again [8A 120] (Original Mix).wav",
                 "Live - Tune [Am] [8A 120].wav"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(bytes_kept(), "");
}

// Text a run finds already standing where it writes is the user's, and the list remembers no tag of
// it: a track number equal to the tempo stays through a run that writes the tempo before the name,
// and through the defaults after it. The song reads A minor (8A), 120 BPM.
TEST(TagFilenamesProgram, TheUsersTextWhereARunWritesIsKeptThroughLaterRuns) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    Rig rig{"kestrune-tag-users-text"};
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    const fs::path music = rig.dir / "music";
    fs::create_directories(music);
    const auto [left, right] = kestrune::render_test_song();
    const auto song = kestrune::encode_wav_pcm16(left, right);
    std::vector<fs::path> files;
    for (const char* name : {"120 - Intro.wav", "Plain.wav"}) {
        std::ofstream(music / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
        files.push_back(music / name);
    }
    const std::string defaults = R"({"camelot": true, "key": false, "bpm": true, "prefix": false})";
    const std::string tempo_before = R"({"camelot": false, "key": false, "bpm": true, "prefix": true})";

    tag_session(rig, music, defaults, files, {"120 - Intro [8A 120].wav", "Plain [8A 120].wav"});
    if (HasFatalFailure()) return;
    tag_session(rig, music, tempo_before, {}, {"120 - Intro.wav", "120 - Plain.wav"});
    if (HasFatalFailure()) return;
    tag_session(rig, music, defaults, {}, {"120 - Intro [8A 120].wav", "Plain [8A 120].wav"});
}

namespace {

// What the file system says of a file's birth: a birth time, or an inode generation number where it
// tells no birth time; empty when it tells neither.
std::string birth_told(const fs::path& file) {
    struct statx sx {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0)
        return "a birth time";
    return kestrune::renamed_file_id(file).value_or(kestrune::RenamedFileId{}).generation
               ? "an inode generation"
               : "";
}

}  // namespace

// A tagged file deleted and another song written under its tagged name, which on ext4 gets the
// deleted file's inode number at once: the number alone is not the file. Ctrl+Z leaves that song
// under its name with its bytes, says so, and puts the other files back.
TEST(TagFilenamesProgram, UndoLeavesANewFileThatReusesTheInodeNumber) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    Rig rig{"kestrune-tag-reused"};
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    const fs::path music = rig.dir / "music";
    const std::vector<std::string> stems = {"one", "two", "three", "four", "five"};
    const fs::path log = rig.dir / "program.log";
    Child program;
    start_and_tag(rig, music, stems, log, program);
    if (HasFatalFailure()) return;

    std::map<std::string, std::string> tagged_names;  // stem: its tagged name
    for (const std::string& name : names_in(music))
        for (const std::string& stem : stems)
            if (name.starts_with(stem + " [")) tagged_names[stem] = name;
    const std::string told = birth_told(music / tagged_names["one"]);
    struct statfs fs_info {};
    ASSERT_EQ(::statfs(music.c_str(), &fs_info), 0);
    std::printf("  file system type 0x%lx tells %s\n", static_cast<unsigned long>(fs_info.f_type),
                told.empty() ? "no birth" : told.c_str());
    if (told.empty())
        GTEST_SKIP() << "the file system at " << music << " tells neither a birth time nor an inode "
                     << "generation: a new file under a reused number cannot be told from the old one";
    // A tagged song deleted and another written under its name. A file system gives the lowest free
    // number: a file that got a lower one is kept aside, holding it, and the next one made, until
    // the deleted song's number comes; a higher one means a file made elsewhere took it first, and
    // the next song is tried. Each song replaced is another file: Ctrl+Z leaves all of them; the
    // rest go back.
    const fs::path aside = rig.dir / "aside";
    fs::create_directories(aside);
    const std::string another = "another song, written later";
    std::vector<std::string> replaced;
    std::string reused;
    for (const std::string& stem : stems) {
        const fs::path file = music / tagged_names[stem];
        const auto before = kestrune::renamed_file_id(file);
        ASSERT_TRUE(before.has_value()) << file;
        fs::remove(file);
        replaced.push_back(stem);
        ino_t got = 0;
        for (int kept = 0; kept < 50000; ++kept) {
            std::ofstream(file, std::ios::binary) << another;
            got = kestrune::renamed_file_id(file)->inode;
            if (got >= before->inode) break;
            fs::rename(file, aside / std::to_string(kept));
        }
        if (!fs::exists(file)) std::ofstream(file, std::ios::binary) << another;
        if (got != before->inode) {
            std::printf("  %s got the inode number %lu, not %lu\n", tagged_names[stem].c_str(),
                        static_cast<unsigned long>(got), static_cast<unsigned long>(before->inode));
            continue;
        }
        reused = stem;
        std::printf("  the new file under %s has the deleted file's inode number %lu\n",
                    tagged_names[stem].c_str(), static_cast<unsigned long>(got));
        break;
    }
    if (reused.empty())
        GTEST_SKIP() << "the file system gave each new file another inode number than the deleted "
                     << "one's: this run shows nothing of a reused number";

    ASSERT_TRUE(rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    ASSERT_TRUE(rig.xdotool({"key", "ctrl+z"}));
    const std::size_t left = replaced.size();
    const std::string said = left == 1
                                 ? "Skipped 1 file: it was moved, changed or replaced since it was renamed."
                                 : "Skipped " + std::to_string(left) +
                                       " files: they were moved, changed or replaced since they were renamed.";
    EXPECT_TRUE(kestrune::testing::eventually([&] { return read_all(log).find(said) != std::string::npos; }, 60s))
        << said << "\n" << read_all(log);
    for (const std::string& stem : stems) {
        SCOPED_TRACE(stem);
        if (std::find(replaced.begin(), replaced.end(), stem) == replaced.end()) {
            EXPECT_TRUE(fs::exists(music / (stem + ".wav"))) << "put back";
            continue;
        }
        EXPECT_FALSE(fs::exists(music / (stem + ".wav"))) << "a new song is not taken for the renamed one";
        EXPECT_EQ(read_all(music / tagged_names[stem]), another) << "it keeps its name and its bytes";
    }
    ASSERT_TRUE(rig.xdotool({"key", "Escape", "alt+F4"}));
    EXPECT_EQ(program.wait(30s), 0) << read_all(log);
}

namespace {

// The test song's readings as the readings cache keeps them.
std::optional<kestrune::Entry> song_readings(const fs::path& dir) {
    put_song(dir / "song.wav");
    const auto read = kestrune::analyze_file(dir / "song.wav", 60.0, 200.0, nullptr, nullptr);
    if (!read.ok()) return std::nullopt;
    return kestrune::reading_entry(read.value());
}

// The folder's files read as the song: its readings cached under each one's name, as the program
// caches what it read. The files hold a few bytes each, so that thousands of them are listed at once
// and a run over them lasts long enough to be killed halfway.
void cache_as_song(const fs::path& data, const kestrune::Entry& readings, const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        const auto stamp = kestrune::file_stamp(e.path());
        ASSERT_TRUE(stamp.has_value()) << e.path();
        kestrune::write_cache_entry(kestrune::cache_dir(data), readings, *stamp, {60.0, 200.0});
    }
}

// The saved list's entries, or none while it cannot be read.
std::vector<kestrune::SavedFile> saved_entries(const fs::path& data) {
    const auto saved = kestrune::saved_library_from_json(read_all(kestrune::library_path(data)));
    return saved ? saved->files : std::vector<kestrune::SavedFile>{};
}

// A program whose runs are killed: the files of its music folder, a few bytes each, read as the
// song and listed with their identity tokens, by which the start after a kill finds the renamed
// ones (one scan would add 500 at most); a listed file on the share, held, holds a start's restore.
struct KilledRunRig {
    Rig rig;
    fs::path music = rig.dir / "music", data = rig.dir / "data" / "Kestrune", log = rig.dir / "program.log";
    kestrune::testing::SlowShare share;
    std::optional<kestrune::Entry> readings;
    std::vector<kestrune::SavedFile> listed;

    explicit KilledRunRig(const char* name)
        : rig{name},
          share(fs::path(KESTRUNE_SOURCE_DIR) / "tests/support/slow_share.py", make_folder(rig.dir / "store"),
                rig.dir / "share", rig.dir / "share-control") {
        fs::create_directories(music);
    }
    // The name of the music folder's track i, with what follows it before the extension.
    fs::path track(int i, const char* tag) const {
        return music / ("Track " + std::to_string(i) + tag + ".wav");
    }
    static fs::path make_folder(const fs::path& folder) {
        fs::create_directories(folder);
        return folder;
    }
    void settings(const char* tag) const {
        std::ofstream(data / "settings.json")
            << R"({"automaticallyChecks": false, "remembersFiles": true, "tag": )" << tag << "}";
    }
    // The files made, read as the song and listed.
    void list(const std::vector<fs::path>& files) {
        for (std::size_t i = 0; i < files.size(); ++i)
            std::ofstream(files[i], std::ios::binary) << "RIFF " << i;
        readings = song_readings(rig.dir.path());
        ASSERT_TRUE(readings.has_value()) << "the song was not read";
        cache_as_song(data, *readings, music);
        for (const fs::path& file : files)
            listed.push_back({file.string(), kestrune::platform::make_file_bookmark(file)});
        ASSERT_TRUE(listed.back().bookmark.has_value());
        std::ofstream(kestrune::library_path(data)) << kestrune::saved_library_to_json({1, listed});
    }
    // Started, until the restore has found every file, with its readings: it then records the
    // cache entries used.
    Child start_restored() {
        Child program = spawn({KESTRUNE_PROGRAM}, rig.env, log);
        const auto restored = [&] {
            return kestrune::listed_entries_from_text(
                       read_all(kestrune::listed_entries_path(kestrune::cache_dir(data))))
                       .size() == listed.size();
        };
        EXPECT_TRUE(kestrune::testing::eventually(restored, 120s))
            << "the list was not restored: " << read_all(log);
        return program;
    }
    // The list saved again with a file on the share first, and the share held: the next start's
    // restore waits for that file before it comes to the rest.
    void hold_the_restore() {
        listed.insert(listed.begin(), {(rig.dir / "share" / "away.wav").string(), std::nullopt});
        std::ofstream(kestrune::library_path(data)) << kestrune::saved_library_to_json({1, listed});
        share.hold();
    }
    // How many files the list saves under a name the killed run gave, with the tag it wrote: the
    // Camelot code alone.
    int recorded() const {
        const auto tag = kestrune::WrittenTag::of("8A", kestrune::TagPlace::after).with_extension_after(true);
        int n = 0;
        for (const kestrune::SavedFile& e : saved_entries(data))
            n += e.path.ends_with(" [8A].wav") && e.tag == tag;
        return n;
    }
    // The names that hold the killed run's tag beside the next run's (the key added), but `own`.
    std::vector<std::string> doubled(const std::string& own = {}) const {
        std::vector<std::string> out;
        for (const std::string& name : names_in(music))
            if (name.find("[8A] [8A Am]") != std::string::npos && name != own) out.push_back(name);
        return out;
    }
    // Tag Filenames asked for through the window, and the program killed the moment `kill_when`
    // holds. Whether it was.
    bool tag_until_killed(Child& program, const std::function<bool()>& kill_when) const {
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            const auto give_up = std::chrono::steady_clock::now() + 120s;
            while (std::chrono::steady_clock::now() < give_up) {
                if (kill_when()) {
                    ::kill(program.pid, SIGKILL);
                    killed = true;
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (!killed && std::chrono::steady_clock::now() < give_up) {
            rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"});
            rig.xdotool({"key", "Escape", "ctrl+shift+t"});
            for (int i = 0; i < 20 && !killed; ++i) {
                std::this_thread::sleep_for(150ms);
                if (!killed) rig.xdotool({"key", "Return"});
            }
        }
        killer.join();
        (void)program.wait(30s);
        return killed;
    }
};

}  // namespace

// Tag Filenames killed halfway (the list remembered, its rows saved under their former names), the
// program started again, and Tag Filenames run with other settings, the killed run not undone: each
// file the killed run renamed has its tag replaced, none keeps it beside the new one, and the user's
// own "[8A]" stays. At the start after the kill the restore finds the renamed files only after the
// journal has answered: it waits for a listed file on a share that stopped answering. The song reads
// A minor (8A).
TEST(TagFilenamesProgram, ARunKilledHalfwayHasItsTagReplacedByTheNextRun) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    KilledRunRig k{"kestrune-tag-killed-run"};
    Rig& rig = k.rig;
    ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
    const fs::path &music = k.music, &data = k.data, &log = k.log;
    kestrune::testing::SlowShare& share = k.share;
    if (!share.mounted()) GTEST_SKIP() << share.why_not;
    // Many files, so that the run is still under way when the kill comes; fewer than the readings
    // cache keeps of files not listed.
    constexpr int kTracks = 3000;
    const auto track = [&](int i, const char* tag) { return k.track(i, tag).filename().string(); };
    std::vector<fs::path> files = {music / "Song [8A].wav"};
    for (int i = 0; i < kTracks; ++i) files.push_back(k.track(i, ""));
    k.list(files);
    if (HasFatalFailure()) return;
    const std::optional<kestrune::Entry>& readings = k.readings;
    std::vector<kestrune::SavedFile>& listed = k.listed;
    const auto settings = [&](const char* tag) { k.settings(tag); };
    const auto renamed_by_the_killed_run = [&] {
        int n = 0;
        for (const std::string& name : names_in(music))
            n += name.ends_with("[8A].wav") && name != "Song [8A].wav";
        return n;
    };

    settings(R"({"camelot": true, "key": false, "bpm": false})");
    Child program = k.start_restored();
    if (HasFailure()) return;
    // Killed at the first rename seen.
    ASSERT_TRUE(k.tag_until_killed(program, [&] { return renamed_by_the_killed_run() > 0; }))
        << "no file was renamed: " << read_all(log);
    const int renamed = renamed_by_the_killed_run();
    std::printf("  killed with %d of %d files renamed\n", renamed, kTracks);
    ASSERT_TRUE(fs::exists(data / kestrune::kTagJournalName)) << "the run ended before the kill";
    // A file renamed right before the kill may not have had its readings moved to its new name: the
    // song would have been read again, these few bytes cannot be.
    cache_as_song(data, *readings, music);
    if (HasFatalFailure()) return;

    // Started again with the key besides the Camelot code, a file on the share listed first.
    settings(R"({"camelot": true, "key": true, "bpm": false})");
    listed = saved_entries(data);
    ASSERT_EQ(listed.size(), files.size());
    k.hold_the_restore();
    kestrune::testing::HoldWatchdog watchdog(share, 150s);
    fs::remove(log);
    program = spawn({KESTRUNE_PROGRAM}, rig.env, log);
    const std::string said = "Tag Filenames was cut short after renaming " + std::to_string(renamed) +
                             (renamed == 1 ? " file." : " files.");
    ASSERT_TRUE(
        kestrune::testing::eventually([&] { return read_all(log).find(said) != std::string::npos; }, 60s))
        << said << "\n"
        << read_all(log);
    ASSERT_TRUE(kestrune::testing::eventually([&] { return share.held_operations() > 0; }, 60s))
        << "the restore did not come to the share";
    share.release();
    // The restore finds the renamed files under their new names, and the list saves them there with
    // the tag the killed run wrote.
    EXPECT_TRUE(kestrune::testing::eventually([&] { return k.recorded() == renamed; }, 60s))
        << "the killed run's renames are not recorded";
    const auto all_tagged = [&] {
        const std::vector<std::string> names = names_in(music);
        return names.size() == files.size() &&
               std::all_of(names.begin(), names.end(),
                           [](const std::string& n) { return n.ends_with(" [8A Am].wav"); });
    };
    rig.tag_until(all_tagged);
    ASSERT_TRUE(all_tagged()) << read_all(log);
    const std::vector<std::string> doubled = k.doubled("Song [8A] [8A Am].wav");
    EXPECT_TRUE(doubled.empty()) << doubled.size() << " of the " << renamed
                                 << " files the killed run renamed hold its tag beside the new one: "
                                 << doubled.front();
    int named = 0;
    for (int i = 0; i < kTracks; ++i) named += fs::exists(music / track(i, " [8A Am]")) ? 1 : 0;
    EXPECT_EQ(named, kTracks);
    EXPECT_TRUE(fs::exists(music / "Song [8A] [8A Am].wav")) << "the user's own [8A] stays";
    ASSERT_TRUE(rig.xdotool({"key", "Escape", "alt+F4"}));
    EXPECT_EQ(program.wait(30s), 0) << read_all(log);
}

// Tag Filenames killed right after its last rename, before the list that records the new names is
// saved (it is saved about a second later): the next start gives every renamed file the run's
// record, so that a run at other settings replaces its tag, and Ctrl+Z takes the run back. Also
// where that start is closed while its restore, held by a listed file on a share that stopped
// answering, has not moved the rows to their new names yet: the start after it still does. The
// song reads A minor (8A).
TEST(TagFilenamesProgram, ARunKilledAfterItsLastRenameIsRecordedAndUndoneAtTheNextStart) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    struct Case {
        const char* why;
        bool close_during_restore;
    };
    for (const Case c : {Case{"the next start", false},
                         Case{"a close during the next start's restore, then another start", true}}) {
        SCOPED_TRACE(c.why);
        constexpr int kTracks = 200;
        std::optional<KilledRunRig> made;
        Child program;
        std::vector<std::string> saved_paths, former;
        // The kill must come in the second between the last rename and the list's save; a machine
        // so busy that the killer runs only after the save shows nothing, and the run is tried again
        // in a new folder.
        for (int attempt = 1;; ++attempt) {
            made.reset();
            made.emplace("kestrune-tag-killed-ended-run");
            KilledRunRig& k = *made;
            if (!k.share.mounted()) GTEST_SKIP() << k.share.why_not;
            ASSERT_FALSE(k.rig.display.name.empty()) << "Xvfb did not start";
            std::vector<fs::path> files;
            for (int i = 0; i < kTracks; ++i) files.push_back(k.track(i, ""));
            k.list(files);
            if (HasFatalFailure()) return;
            k.settings(R"({"camelot": true, "key": false, "bpm": false})");
            program = k.start_restored();
            if (HasFailure()) return;
            // Killed as soon as the last file has its new name.
            ASSERT_TRUE(k.tag_until_killed(program,
                                           [&] {
                                               for (int i = 0; i < kTracks; ++i)
                                                   if (!fs::exists(k.track(i, " [8A]"))) return false;
                                               return true;
                                           }))
                << "the files were not renamed: " << read_all(k.log);
            saved_paths.clear();
            for (const kestrune::SavedFile& e : saved_entries(k.data)) saved_paths.push_back(e.path);
            former.clear();
            for (const fs::path& file : files) former.push_back(file.string());
            if (saved_paths == former || attempt == 5) break;
        }
        ASSERT_EQ(saved_paths, former) << "the list was saved before the kill, in every attempt";
        KilledRunRig& k = *made;
        Rig& rig = k.rig;
        const fs::path& log = k.log;
        const auto all_named = [&](const char* tag) {
            int n = 0;
            for (int i = 0; i < kTracks; ++i) n += fs::exists(k.track(i, tag)) ? 1 : 0;
            return n == kTracks;
        };

        // Started again with the key besides the Camelot code.
        k.settings(R"({"camelot": true, "key": true, "bpm": false})");
        const std::string said = "Tag Filenames renamed 200 files before Kestrune stopped. Ctrl+Z undoes it.";
        const auto says = [&] {
            return kestrune::testing::eventually(
                [&] { return read_all(log).find(said) != std::string::npos; }, 60s);
        };
        if (c.close_during_restore) {
            k.hold_the_restore();
            kestrune::testing::HoldWatchdog watchdog(k.share, 150s);
            fs::remove(log);
            program = spawn({KESTRUNE_PROGRAM}, rig.env, log);
            EXPECT_TRUE(says()) << said << "\n" << read_all(log);
            ASSERT_TRUE(kestrune::testing::eventually([&] { return k.share.held_operations() > 0; }, 60s))
                << "the restore did not come to the share";
            rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"});
            ASSERT_TRUE(rig.xdotool({"key", "Escape", "alt+F4"}));
            // The window goes at once; the process ends once the share answers the call it took.
            ASSERT_TRUE(kestrune::testing::eventually(
                [&] {
                    return !rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$"});
                },
                60s))
                << read_all(log);
            k.share.release();
            EXPECT_EQ(program.wait(60s), 0) << read_all(log);
            EXPECT_FALSE(watchdog.gave_way());
        }
        fs::remove(log);
        program = spawn({KESTRUNE_PROGRAM}, rig.env, log);
        EXPECT_TRUE(says()) << said << "\n" << read_all(log);
        // Every renamed file is saved under its new name with the tag the killed run wrote.
        EXPECT_TRUE(kestrune::testing::eventually([&] { return k.recorded() == kTracks; }, 60s))
            << "the killed run's renames are not recorded";
        rig.tag_until([&] { return all_named(" [8A Am]"); }, 300s);
        const std::vector<std::string> doubled = k.doubled();
        EXPECT_TRUE(doubled.empty()) << doubled.size()
                                     << " files hold the killed run's tag beside the new one: "
                                     << doubled.front();
        ASSERT_TRUE(all_named(" [8A Am]")) << ::testing::PrintToString(names_in(k.music)) << read_all(log);
        // Ctrl+Z takes back the new run, then the killed one.
        for (const char* back_to : {" [8A]", ""}) {
            rig.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"});
            rig.xdotool({"key", "Escape", "ctrl+z"});
            EXPECT_TRUE(kestrune::testing::eventually([&] { return all_named(back_to); }, 60s))
                << "not back to \"" << back_to << "\": " << ::testing::PrintToString(names_in(k.music))
                << read_all(log);
        }
        ASSERT_TRUE(rig.xdotool({"key", "Escape", "alt+F4"}));
        EXPECT_EQ(program.wait(30s), 0) << read_all(log);
    }
}
