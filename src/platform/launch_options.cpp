/*
 * Turns the program's arguments, without the program's own name, into LaunchOptions. The first
 * argument alone picks one of the special modes: snapshot, register, unregister or uninstall.
 * Otherwise every argument is scanned for flags, the process ids given after "--after-update", and
 * the paths to open. parse_process_id reads those ids.
 */
#include "platform/launch_options.hpp"

#include <optional>
#include <string_view>

namespace kestrune {

// Accepts decimal digits with one optional leading plus. Empty text, "+" alone, any other
// character, or a value above UINT32_MAX gives nothing.
std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the running value far below the 64-bit limit.
        // "4294967296" fails on its last digit.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

LaunchOptions parse_launch_options(std::span<const std::string> args) {
    LaunchOptions options;
    const std::string_view first = args.empty() ? std::string_view{} : std::string_view(args.front());
    // Only the first argument selects a mode. "--snapshot" further on is skipped by the scan below
    // as an unknown option.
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
        // The scan starts at "--uninstall" itself, so "--quiet" counts wherever it stands after
        // it.
        for (const std::string& arg : args) options.quiet = options.quiet || arg == "--quiet";
        return options;
    }

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // These two count wherever they stand, also as the value "--after-update" consumes.
        options.installed = options.installed || arg == "--installed";
        options.settings = options.settings || arg == "--settings";
        // "--after-update 1234" adds 1234. A value that is not a number is still consumed and adds
        // no id. A trailing "--after-update" with no value does nothing.
        if (arg == "--after-update") {
            if (i + 1 < args.size()) {
                ++i;
                options.installed = options.installed || args[i] == "--installed";
                options.settings = options.settings || args[i] == "--settings";
                if (const auto pid = parse_process_id(args[i])) options.after_update.push_back(*pid);
            }
            continue;
        }
        // "--" alone counts as an option. "-x" does not start with two dashes, so it becomes a
        // path.
        if (arg.size() >= 2 && arg.starts_with("--")) continue;  // an option; unknown ones are ignored
        options.paths.emplace_back(arg);
    }
    return options;
}

}  // namespace kestrune
