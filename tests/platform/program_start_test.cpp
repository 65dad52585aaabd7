// The program's start loads only what its window needs: the decoder's and the update check's
// libraries wait for their first use, and then work as if they had been linked.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "screen_grab.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

using kestrune::testing::Child;
using kestrune::testing::grab_x_screen;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::eventually;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
using kestrune::testing::write_tone;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The shared libraries a running process has mapped whose file names hold `part`.
std::vector<std::string> mapped_libraries(pid_t pid, const std::string& part) {
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string name = line.substr(slash + 1);
        if (name.find(part) != std::string::npos && std::find(found.begin(), found.end(), name) == found.end())
            found.push_back(name);
    }
    return found;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + " ";
    return text;
}

}  // namespace

TEST(ProgramStart, TheDecoderAndTheUpdateCheckLoadTheirLibrariesOnlyWhenUsed) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    TempDir dir{"kestrune-start"};
    KeptOnFailure kept(dir.path());
    kept.screen([&](const fs::path& png) { return grab_x_screen(display.name, png); });
    kestrune::testing::make_program_home(dir.path());
    const std::vector<std::string> env = kestrune::testing::program_env(dir.path(), "dummy", display.name);
    const auto window_visible = [&] {
        Child c = spawn({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"}, env, std::nullopt);
        return c.wait(10s) == 0;
    };
    const fs::path log = dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM}, env, log);
    ASSERT_TRUE(eventually(window_visible, 60s)) << read_all(log);

    // The window is up with an empty list and no update check: none of them is loaded.
#if defined(KESTRUNE_TEST_ON_DEMAND)
    for (const char* library : {"libavformat", "libavcodec", "libavutil", "libcurl", "libcrypto"})
        EXPECT_TRUE(mapped_libraries(program.pid, library).empty())
            << library << " loaded at the start: " << joined(mapped_libraries(program.pid, library));
#else
    std::printf("Built with the libraries linked as usual: their loading at the start is not checked\n");
#endif

    // A file handed over is decoded and analysed: FFmpeg comes in then, and its reading is cached.
    const fs::path song = dir / "tone.wav";
    write_tone(song, 440);
    Child second = spawn({KESTRUNE_PROGRAM, song.string()}, env, std::nullopt);
    EXPECT_EQ(second.wait(30s), 0) << "the second launch hands its file over and ends";
    const fs::path cache = dir / "data" / "Kestrune" / "Cache";
    const auto reading_cached = [&] {
        std::error_code error;
        return fs::directory_iterator(cache, error) != fs::directory_iterator();
    };
    EXPECT_TRUE(eventually(reading_cached, 60s)) << read_all(log);
    EXPECT_FALSE(mapped_libraries(program.pid, "libavformat").empty());
    EXPECT_TRUE(program.running()) << read_all(log);
    program.stop();
}
