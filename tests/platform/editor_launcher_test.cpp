/*
 * Checks where the Editor program is looked for, how launch_editor_at starts it, and how the test
 * song is made and kept. Launches are watched through a shell script that appends its working
 * folder and arguments to runs.log. Because the launched program runs on its own, the log is
 * polled rather than read once. launch_editor_at answers std::nullopt when the program started and
 * a reason string otherwise. ensure_test_song is expected to keep a complete song and to replace
 * one whose size differs from a fresh encoding.
 */
#include "platform/companions/editor_launcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/test_song.hpp"
#include "platform/program_shims.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
namespace fs = std::filesystem;
using kestrune::testing::TempDir;

namespace {

// A stand-in Editor that logs its working folder and arguments, NUL-separated, one line per run.
// The line is built first and appended in one write, so two Editors running at once cannot
// interleave their lines.
fs::path stand_in_editor(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path program = folder / "kestrune-editor";
    // Each run writes its record to a file named after its own process ID ($$) and only then
    // appends it with cat, so the record reaches the log in one write. NUL ends every field, so
    // paths with spaces or quotes stay whole, and the newline lets getline split the runs.
    std::ofstream(program) << "#!/bin/sh\n{ printf '%s\\0' \"$PWD\" \"$@\"; printf '\\n'; } > \"$0.$$\"\n"
                           << "cat \"$0.$$\" >> '" << (folder / "runs.log").string()
                           << "'\nrm -f \"$0.$$\"\n";
    ::chmod(program.c_str(), 0755);
    return program;
}

std::vector<std::string> wait_for_lines(const fs::path& log, std::size_t count) {
    std::vector<std::string> lines;
    // Polls up to 500 times, 10 ms apart (about five seconds), and rereads the whole log on each
    // pass. If the count never comes, the short list is returned and the caller's comparison fails
    // instead of hanging.
    for (int i = 0; i < 500 && lines.size() < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines.clear();
        std::ifstream in(log, std::ios::binary);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(EditorLauncher, ProgramIsLookedForInTheInstallFolderWhenThereIsOne) {
    InstallLocations at;
    at.install_dir = "/home/u/.local/share/Kestrune/app";
    EXPECT_EQ(editor_program_path(at, "/data"), "/home/u/.local/share/Kestrune/app/kestrune-editor");
    EXPECT_EQ(editor_program_path(std::nullopt, "/data"), "/data/Editor/kestrune-editor");
}

TEST(EditorLauncher, StartsTheEditorInItsFolderWithTheFileAsOneArgument) {
    TempDir dir;
    const fs::path program = stand_in_editor(dir / "Editor folder");
    EXPECT_EQ(launch_editor_at(program, fs::path("/music/My Song \"live\".wav")), std::nullopt);
    EXPECT_EQ(launch_editor_at(program, std::nullopt), std::nullopt);  // a second Editor: nothing checks
    auto lines = wait_for_lines(dir / "Editor folder/runs.log", 2);
    // The two runs can land in either order. Sorting puts the run with no file first, because its
    // line is a prefix of the other.
    std::sort(lines.begin(), lines.end());
    const std::string folder = (dir / "Editor folder").string();
    EXPECT_EQ(lines, (std::vector<std::string>{folder + std::string("\0", 1),
                                               folder + std::string("\0", 1) + "/music/My Song \"live\".wav" +
                                                   std::string("\0", 1)}));
}

TEST(EditorLauncher, MissingOrUnstartableProgramGivesTheReason) {
    TempDir dir;
    fs::create_directory(dir / "a folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    std::ofstream(dir / "not executable") << "#!/bin/sh\n";
    struct Case {
        const char* why;
        fs::path program;
        std::string want;
    };
    // Only a regular file that exists yet cannot run gets the system's error text with its number.
    // A missing path, a folder and a dangling link all read as not part of this build.
    const Case cases[] = {
        {"missing", dir / "kestrune-editor", "it isn\u2019t part of this build"},
        {"a folder", dir / "a folder", "it isn\u2019t part of this build"},
        {"a link to nothing", dir / "dangling", "it isn\u2019t part of this build"},
        {"not executable", dir / "not executable", "Permission denied (error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(launch_editor_at(c.program, std::nullopt), c.want);
    }
}

TEST(TestSong, WrittenWholeOnceAndRewrittenOnlyWhenNotWhole) {
    TempDir dir;
    const fs::path song = test_song_path(dir / "data");
    EXPECT_EQ(song, dir / "data/Editor/Test song (A minor, 120 BPM).wav");
    auto made = ensure_test_song(dir / "data");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, song);
    const auto [left, right] = render_test_song();
    const auto wav = encode_wav_pcm16(left, right);
    ASSERT_EQ(fs::file_size(song), wav.size());
    // An unchanged inode is taken as the sign that the second call left the file alone rather than
    // writing it again.
    const auto inode = [&] {
        struct stat st {};
        ::stat(song.c_str(), &st);
        return st.st_ino;
    };
    const auto first = inode();
    EXPECT_TRUE(ensure_test_song(dir / "data").ok());
    EXPECT_EQ(inode(), first) << "a whole song is reused, not rewritten";

    // What an interrupted write of an older build left behind is replaced, never handed on.
    fs::resize_file(song, 1000);
    // Cut to 1000 bytes, the file no longer matches the encoded size, so it must be written whole
    // again.
    EXPECT_TRUE(ensure_test_song(dir / "data").ok());
    EXPECT_EQ(fs::file_size(song), wav.size());
    // A single entry in the folder means the rewrite leaves nothing behind besides the song.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data/Editor"), fs::directory_iterator()), 1);
}

TEST(TestSong, FailuresGiveTheUsersMessage) {
    TempDir dir;
    fs::create_directories(dir / "blocked");
    // A plain file where the Editor folder must go makes creating that folder fail, and the
    // message carries the system error number.
    std::ofstream(dir / "blocked/Editor") << "a file where the folder goes";
    const auto no_folder = ensure_test_song(dir / "blocked");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_NE(no_folder.error().find("(error "), std::string::npos) << no_folder.error();

    fs::create_directories(test_song_path(dir / "taken"));  // a folder under the song's name
    const auto no_write = ensure_test_song(dir / "taken");
    ASSERT_FALSE(no_write.ok());
    EXPECT_EQ(no_write.error().rfind("couldn\u2019t make the test song (", 0), 0u) << no_write.error();
}
