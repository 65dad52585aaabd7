// Tag Filenames through the real program's window on a virtual X display: track numbers and other
// numbers of the user's stay in the names, a file replaced since its analysis keeps its name, and a
// link listed beside its target still points at it afterwards. A journal left in the data folder
// (another file at its names, another folder, a FIFO, a link to /dev/zero, garbage, an undo killed
// halfway) never holds the window and never moves a file the program did not rename.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/data_folder.hpp"
#include "engine/cache.hpp"
#include "engine/test_song.hpp"
#include "model/tag_run.hpp"
#include "screen_grab.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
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
    void tag_until(const std::function<bool()>& done) const {
        const auto give_up = std::chrono::steady_clock::now() + 90s;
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
    const std::vector<std::string> audio_names = {"01 - Intro.wav", "Song [320].wav", "replaced.wav", "real.wav"};
    for (const std::string& name : audio_names)
        std::ofstream(music / name, std::ios::binary).write(reinterpret_cast<const char*>(song.data()),
                                                            static_cast<std::streamsize>(song.size()));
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
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = read_all(e.path());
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

kestrune::TagRename entry(const fs::path& before, const fs::path& after, const fs::path& of) {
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
             fs::remove(r.music / "olds.wav");
             std::ofstream(r.music / "other.wav") << "someone else's";
             ASSERT_FALSE(kestrune::write_tag_journal(r.journal, kestrune::TagRenameWay::run, {{e}}));
         },
         "1 entry of its journal doesn\u2019t match the files on disk and was left alone."},
        {"an entry pointing into another folder",
         [](JournalRig& r) {
             std::ofstream(r.music / "other.wav") << "stays in its folder";
             fs::create_directories(r.dir / "elsewhere");
             const auto e = entry(r.dir / "elsewhere" / "olds.wav", r.music / "other.wav", r.music / "other.wav");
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
         "It is not a renaming journal this version of Kestrune wrote. No renames were taken from it. A copy of "
         "it is kept as "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        JournalRig rig;
        ASSERT_FALSE(rig.display.name.empty()) << "Xvfb did not start";
        KeptOnFailure kept{rig.dir.path()};
        c.make(rig);
        const Files before = files_in(rig.music);
        const Files elsewhere_before = fs::exists(rig.dir / "elsewhere") ? files_in(rig.dir / "elsewhere") : Files{};
        rig.start();
        ASSERT_TRUE(rig.window_shows()) << read_all(rig.log);
        EXPECT_TRUE(rig.logged(c.said)) << read_all(rig.log);
        rig.key("ctrl+z");
        rig.key("ctrl+shift+z");
        EXPECT_EQ(rig.close(), 0) << read_all(rig.log);
        EXPECT_EQ(files_in(rig.music), before) << "every name and its bytes as they were";
        if (fs::exists(rig.dir / "elsewhere")) {
            EXPECT_EQ(files_in(rig.dir / "elsewhere"), elsewhere_before);
        }
        struct stat st {};
        EXPECT_NE(::lstat(rig.journal.c_str(), &st), 0) << "the journal is gone from its name";
        for (const auto& [name, bytes] : before) std::printf("  %-34s %-22s %s\n", c.why, name.c_str(), bytes.c_str());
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
    std::vector<kestrune::TagRename> entries;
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
    ASSERT_TRUE(rig.logged("Tag Filenames was cut short after renaming 20000 files. Ctrl+Z undoes it."))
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
        EXPECT_TRUE(rig.logged("Undo of Tag Filenames was cut short with " + std::to_string(first_back) +
                               " of 20000 files renamed back. Ctrl+Z finishes it."))
            << read_all(rig.log);
        rig.key("ctrl+z");
        const auto finish = std::chrono::steady_clock::now() + 60s;
        while (back() < kFiles && std::chrono::steady_clock::now() < finish) std::this_thread::sleep_for(50ms);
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
        ASSERT_TRUE(done()) << ::testing::PrintToString(names_in(music)) << ::testing::PrintToString(names_in(music / "a"))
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
    const std::vector<std::string> own = {"101 - Intro.wav", "150 - Tune.wav", "2A - Side.wav", "120 - Intro.wav"};
    std::vector<fs::path> files = {music / "a" / "Tune [Am].wav", music / "b" / "Tune [8A 120] [8A 120].wav"};
    for (const std::string& name : own) files.push_back(music / name);
    for (std::size_t i = 1; i < files.size(); ++i) put(files[i]);
    const std::vector<std::string> want = {"101 - Intro [8A 120].wav", "120 - Intro [8A 120].wav",
                                           "150 - Tune [8A 120].wav", "2A - Side [8A 120].wav", "a", "b"};
    // The list is not remembered here: the program's record of the key it wrote is gone with it, and a
    // key alone may be the user's, so it stays and the tag shows beside it.
    const auto all_tagged = [&] {
        return names_in(music) == want &&
               names_in(music / "a") == std::vector<std::string>{"Tune [Am] [8A 120].wav"} &&
               names_in(music / "b") == std::vector<std::string>{"Tune [8A 120].wav"};
    };
    tag_with(R"({"camelot": true, "key": false, "bpm": true})", files, all_tagged);
}
