// Arbitrary bytes as a command line (arguments split at NUL bytes) and as the values of the
// environment variables the launch modes read: the launch options, the snapshot's own arguments,
// the update base, the snapshot's scale, hover point and frame count. Every reading is the same
// twice; a windowed start's paths are arguments as given, made absolute against a folder; a
// process id or a frame count is read exactly when the text is an optional "+" and digits within
// range; the update base is the value exactly when it begins with "http" and is UTF-8.
#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/snapshot/snapshot.hpp"
#include "platform/start/launch_options.hpp"
#include "platform/updates/updater.hpp"

namespace kestrune::platform {
// The program links its built-in update service from a file of its own; this fuzzer names one.
const std::string_view kBuiltInUpdateBase = "https://updates.example.org/kestrune";
const std::string_view kBuiltInUpdatePublicKey = "";
}  // namespace kestrune::platform

using namespace kestrune;
using namespace kestrune::platform;
using namespace kestrune::platform::snapshot;

namespace {

// An optional "+" then one or more decimal digits; the value when it is at most `max`.
std::optional<std::uint64_t> plain_number(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (std::size_t start = 0; start <= text.size() && args.size() < 16;) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (text.empty()) args.clear();

    const LaunchOptions options = parse_launch_options(args);
    if (!(parse_launch_options(args) == options)) std::abort();
    for (const auto& path : options.paths) {
        bool given = false;
        for (const auto& arg : args) given = given || path.native() == arg;
        if (!given) std::abort();
    }
    const auto absolute = absolute_paths(options.paths, "/caller/folder");
    if (absolute.size() != options.paths.size()) std::abort();
    for (std::size_t i = 0; i < absolute.size(); ++i)
        if (!options.paths[i].empty() && !absolute[i].is_absolute()) std::abort();
    if (options.mode == LaunchMode::Snapshot) {
        if (args.empty() || args.front() != "--snapshot") std::abort();
        (void)parse_snapshot_args(options.snapshot_args);
    }

    const std::string builtin = update_base_url_from(nullptr);
    for (const std::string& arg : args) {
        const auto pid = parse_process_id(arg);
        if (pid != plain_number(arg, UINT32_MAX)) std::abort();
        const auto frames = parse_bench_count(arg.c_str());
        if (frames != plain_number(arg, UINT64_MAX)) std::abort();

        const std::string base = update_base_url_from(arg.c_str());
        const bool usable = arg.starts_with("http") && g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr);
        if (base != (usable ? arg : builtin)) std::abort();

        const float dpi = snapshot_dpi(arg.c_str());
        if (!(dpi >= 48.0f && dpi <= 384.0f)) std::abort();
        (void)parse_hover(arg.c_str());
    }
    return 0;
}
