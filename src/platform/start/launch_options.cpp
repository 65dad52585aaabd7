// Reading the command line into the launch it asks for.
#include "platform/start/launch_options.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>

#include "base/path_steps.hpp"
#include "base/version.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

// Accepts "+42" and "42" but not "", "+", "-1" or " 7". The check after each digit stops at the
// first step past 32 bits, so the 64-bit sum never overflows: "4294967295" is kept, and
// "4294967296" gives nothing.
std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The mode-only words count only as the first argument, so "a.wav --register" is a windowed start
// that refuses "--register". Snapshot keeps everything after its word unread, including "--help".
LaunchOptions parse_launch_options(std::span<const std::string> args) {
    LaunchOptions options;
    const std::string_view first = args.empty() ? std::string_view{} : std::string_view(args.front());
    if (first == "--snapshot") {
        options.mode = LaunchMode::Snapshot;
        options.snapshot_args.assign(args.begin() + 1, args.end());
        return options;
    }
    if (first == "--register") {
        options.mode = LaunchMode::Register;
        return options;
    }
    if (first == "--unregister") {
        options.mode = LaunchMode::Unregister;
        return options;
    }
    if (first == "--uninstall") {
        options.mode = LaunchMode::Uninstall;
        // The scan includes "--uninstall" itself, so "--quiet" may stand anywhere after it.
        for (const std::string& arg : args) options.quiet = options.quiet || arg == "--quiet";
        return options;
    }

    bool only_paths = false;
    // For example, ["a.wav", "--after-update", "+9", "--", "-x"] gives the paths a.wav and -x and
    // after_update [9].
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_paths) {
            options.paths.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            only_paths = true;
            continue;
        }
        // These two count wherever they stand, also as the value "--after-update" consumes.
        options.installed = options.installed || arg == "--installed";
        options.settings = options.settings || arg == "--settings";
        if (arg == "--after-update") {
            // A trailing "--after-update" with nothing after it is skipped. A value that is not a
            // process id, such as "b.wav", is still consumed, so it becomes neither a path nor an
            // id.
            if (i + 1 < args.size()) {
                ++i;
                options.installed = options.installed || args[i] == "--installed";
                options.settings = options.settings || args[i] == "--settings";
                if (const auto pid = parse_process_id(args[i])) options.after_update.push_back(*pid);
            }
            continue;
        }
        const bool known = arg == "--installed" || arg == "--settings";
        // A word after one hyphen is an option too ("-v", "-x"); a lone "-" stays a name.
        const bool option = arg.starts_with("--") || (arg.size() > 1 && arg.front() == '-');
        if (option && !known) {
            // The first of these decides: an answer on standard output, or a refusal. Never a row.
            LaunchOptions answer;
            answer.mode = arg == "--help" || arg == "-h" ? LaunchMode::Help
                          : arg == "--version"           ? LaunchMode::Version
                                                         : LaunchMode::BadOption;
            if (answer.mode == LaunchMode::BadOption) answer.bad_option = arg;
            return answer;
        }
        // Only "--installed" and "--settings" get here; they are flags and never become paths.
        if (option) continue;
        options.paths.emplace_back(arg);
    }
    return options;
}

std::vector<fs::path> absolute_paths(std::vector<fs::path> paths, const fs::path& folder) {
    // A relative folder counts as no folder. Absolute paths still go through whole_path, so both
    // kinds come out in the same plain form.
    const bool have_folder = !folder.empty() && folder.is_absolute();
    for (fs::path& path : paths) {
        // An empty path stays empty and in its place, so positions still match the input.
        if (path.empty()) continue;
        if (path.is_absolute() || have_folder) path = whole_path(path, folder);
    }
    return paths;
}

std::vector<fs::path> drop_missing_paths(std::vector<fs::path> paths, std::vector<fs::path>& missing) {
    std::vector<fs::path> kept;
    kept.reserve(paths.size());
    for (fs::path& path : paths) {
        // The error_code form does not throw. A path whose existence cannot be checked, such as
        // one in an unreadable folder, counts as missing.
        std::error_code ec;
        if (!path.empty() && fs::exists(path, ec))
            kept.push_back(std::move(path));
        else
            missing.push_back(std::move(path));
    }
    return kept;
}

fs::path working_folder() {
    // The buffer starts at PATH_MAX and doubles only on ERANGE, for up to eight tries. Any other
    // failure, or eight ERANGEs, gives an empty path, which absolute_paths reads as "no folder".
    std::string buffer(PATH_MAX, '\0');
    for (int round = 0; round < 8; ++round) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            // getcwd writes a NUL-terminated string into the larger buffer, so this cuts the
            // buffer at that first NUL.
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            // Linux marks a folder that is no longer reachable from the root this way.
            if (buffer.empty() || buffer.front() != '/') return {};
            return fs::path(buffer);
        }
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

std::string usage_text() {
    // Both the help text and "--version" take the version from kProgramVersion.
    return std::string("Kestrune ") + kProgramVersion +
           " — key, tempo, loudness and true peak of audio files\n"
           "\n"
           "Usage:\n"
           "  kestrune [FILE_OR_FOLDER...]   open the window with these files and folders (a second\n"
           "                                 launch hands them to the open window and ends)\n"
           "  kestrune --settings            open the window on its settings\n"
           "  kestrune --snapshot OUT.png [SCENE [THEME [WxH [FILE...]]]]\n"
           "                                 draw the window into a PNG, no display needed\n"
           "  kestrune --register            list Kestrune under \"Open With\" for audio and video\n"
           "  kestrune --unregister          remove that entry\n"
           "  kestrune --uninstall [--quiet] remove the per-user installation\n"
           "  kestrune --help                show this help\n"
           "  kestrune --version             show the version\n"
           "\n"
           "A path that starts with \"-\" follows \"--\": kestrune -- -odd-name.wav\n"
           "KESTRUNE_NO_INSTALL=1 runs this copy in place instead of installing it.\n";
}

}  // namespace kestrune::platform
