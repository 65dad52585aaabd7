// Starting the Kestrune Editor, with a file or the built-in test song.
#include "platform/companions/editor_launcher.hpp"

#include <sys/stat.h>

#include "base/atomic_write.hpp"
#include "base/data_folder.hpp"
#include "engine/test_song.hpp"
#include "platform/companions/child_process.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEditorProgram = "kestrune-editor";
constexpr std::uintmax_t kWavHeaderBytes = 44;
constexpr std::uintmax_t kTestSongBytes = kWavHeaderBytes + kTestSongFrames * 2 * sizeof(std::int16_t);

// stat follows symbolic links, so a link counts only when it ends at a regular file; a folder, a
// device or a missing target all give false.
bool names_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // through links; a dangling one fails
}

}  // namespace

fs::path editor_program_path(const std::optional<InstallLocations>& locations, const fs::path& data_folder) {
    // When install locations are known, the data folder is not used, so an empty path passed in
    // for it does no harm.
    if (locations) return locations->install_dir / kEditorProgram;
    return data_folder / "Editor" / kEditorProgram;
}

std::optional<std::string> launch_editor_at(const fs::path& program, const std::optional<fs::path>& file) {
    // A folder or a dangling link at the program path gets the same reason as a missing file.
    if (!names_regular_file(program)) return "it isn\u2019t part of this build";
    SpawnOptions options;
    options.working_folder = program.parent_path();
    options.new_session = true;
    std::vector<std::string> args;
    // The file, when given, becomes the Editor's only argument (argv[1]); without one the Editor
    // gets no arguments.
    if (file) args.push_back(file->native());
    auto child = spawn_child(program, args, options);
    if (!child) return os_error_text(child.error());
    // The launcher never waits for the Editor, so only the background reaper keeps it from
    // lingering as a zombie after it exits.
    reap_in_background(child->pid);
    return std::nullopt;
}

std::optional<std::string> launch_editor(const std::optional<fs::path>& file) {
    const auto data = data_folder();
    const auto locations = install_locations();
    // With only the data folder known, `locations` is empty and editor_program_path picks the data
    // folder's Editor folder.
    if (!data && !locations) return "it isn\u2019t part of this build";
    return launch_editor_at(editor_program_path(locations, data.value_or(fs::path())), file);
}

fs::path test_song_path(const fs::path& data_folder) {
    return data_folder / "Editor" / "Test song (A minor, 120 BPM).wav";
}

Result<fs::path, std::string> ensure_test_song(const fs::path& data_folder) {
    const fs::path path = test_song_path(data_folder);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the song's name is never reused and is
    // replaced. Only the size is compared: 44 header bytes plus 4 bytes per frame (two channels of
    // 16-bit samples).
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) == kTestSongBytes)
        return path;
    std::error_code ec;
    // An Editor folder that already exists is not an error here; ec is set only when creating a
    // missing level fails.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(os_error_text(ec.value()));
    const auto [left, right] = render_test_song();
    const auto wav = encode_wav_pcm16(left, right);
    ec = write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                           Durability::durable);
    if (ec) return Err("couldn\u2019t make the test song (" + os_error_text(ec.value()) + ")");
    return path;
}

}  // namespace kestrune::platform
