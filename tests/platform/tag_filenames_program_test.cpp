// Tag Filenames through the real program's window on a virtual X display: track numbers and other
// numbers of the user's stay in the names, a file replaced since its analysis keeps its name, and a
// link listed beside its target still points at it afterwards.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/data_folder.hpp"
#include "engine/cache.hpp"
#include "engine/test_song.hpp"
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

// The user's own numbers and codes stay through the dialog on disk, and the program's own old tags
// (a key-only tag, a tag written twice) are replaced by one. The song reads A minor (8A), 120 BPM.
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
    const auto all_tagged = [&] {
        return names_in(music) == want && names_in(music / "a") == std::vector<std::string>{"Tune [8A 120].wav"} &&
               names_in(music / "b") == std::vector<std::string>{"Tune [8A 120].wav"};
    };
    tag_with(R"({"camelot": true, "key": false, "bpm": true})", files, all_tagged);
}
