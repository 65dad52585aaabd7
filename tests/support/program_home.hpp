#pragma once
// The private home of the real program started by a test: its own home, data and runtime folders
// under one folder, settings that never reach for the network, and the environment that points
// the program there.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// Makes home/, data/Kestrune/ and a runtime folder only its owner may enter (as the session's
// is), with settings.json holding `settings`.
inline void make_program_home(const std::filesystem::path& dir,
                              std::string_view settings = R"({"automaticallyChecks": false})",
                              const std::filesystem::path& runtime = "runtime") {
    namespace fs = std::filesystem;
    for (const fs::path& sub : {fs::path("home"), fs::path("data/Kestrune"), runtime}) fs::create_directories(dir / sub);
    fs::permissions(dir / runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir / "data" / "Kestrune" / "settings.json") << settings;
}

// The environment of a program whose home is `dir`: nothing outside it is read or written, no
// install is made and the update check goes nowhere. `display` is added when there is one.
inline std::vector<std::string> program_env(const std::filesystem::path& dir, std::string_view audio_driver,
                                            const std::string& display = {},
                                            const std::filesystem::path& runtime = "runtime") {
    std::vector<std::string> e{"PATH=/usr/bin:/bin",
                               "HOME=" + (dir / "home").string(),
                               "XDG_DATA_HOME=" + (dir / "data").string(),
                               "XDG_RUNTIME_DIR=" + (dir / runtime).string(),
                               "KESTRUNE_NO_INSTALL=1",
                               "KESTRUNE_UPDATE_BASE=http://127.0.0.1:9",
                               "SDL_AUDIODRIVER=" + std::string(audio_driver)};
    if (!display.empty()) e.push_back("DISPLAY=" + display);
    return e;
}

}  // namespace kestrune::testing
