// Tag Filenames through the real program's window on a virtual X display: track numbers and other
// numbers of the user's stay in the names, a file replaced since its analysis keeps its name, and a
// link listed beside its target still points at it afterwards.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool has_name_starting(const fs::path& folder, const std::string& start) {
    for (const std::string& name : names_in(folder))
        if (name.starts_with(start)) return true;
    return false;
}

}  // namespace

TEST(TagFilenamesProgram, KeepsTheUsersNumbersAReplacedFileAndALinksTarget) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    TempDir dir{"kestrune-tag-program"};
    KeptOnFailure kept{dir.path()};
    kept.screen([&](const fs::path& png) { return grab_x_screen(display.name, png); });
    kestrune::testing::make_program_home(dir.path());
    const auto env = kestrune::testing::program_env(dir.path(), "dummy", display.name);
    const auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return spawn(std::move(args), env, std::nullopt).wait(10s) == 0;
    };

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
    Child program = spawn(args, env, log);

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

    ASSERT_TRUE(xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    // A row whose answer the window has not taken yet is no target: the command is given again until
    // the names the run must give are there (a second run finds the renamed files tagged already).
    const auto done = [&] {
        return has_name_starting(music, "01 - Intro [") && has_name_starting(music, "Song [320] [") &&
               has_name_starting(music, "link [");
    };
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
        xdotool({"key", "Escape", "ctrl+shift+t"});
        // The plan is made off the window's thread: Enter renames once it is there.
        for (int i = 0; i < 20 && !done(); ++i) {
            std::this_thread::sleep_for(150ms);
            xdotool({"key", "Return"});
        }
    }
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

    ASSERT_TRUE(xdotool({"key", "Escape", "alt+F4"}));
    EXPECT_EQ(program.wait(30s), 0) << read_all(log);
}
