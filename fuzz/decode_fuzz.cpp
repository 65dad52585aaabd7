// Arbitrary bytes, written to a temporary file under each accepted extension in turn, through the
// whole decoding road (built-in decoder, second decoder, classification). A result must keep the
// promises decode_file makes; anything else traps.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/decode.hpp"
#include "platform/audio/fallback_decoder.hpp"

namespace {

// Creates a private directory under the system temp directory on first call only, because mkdtemp
// fills in the XXXXXX in place; if it fails the run aborts, since no input file could be written.
// An exit handler then removes the directory and everything in it.
const std::filesystem::path& work_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestrune-decode-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(work_dir(), ec);
        });
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// A failed decode passes unless it reports unreadable or cancelled. A success needs at least one
// channel, a non-empty first channel and a sample rate above zero (a NaN rate fails too, through
// the negated test). Every channel must match the first one's length.
void check(const kestrune::Result<kestrune::DecodedAudio, kestrune::FailureKind>& got) {
    using kestrune::FailureKind;
    if (!got.ok()) {
        if (got.error() == FailureKind::unreadable || got.error() == FailureKind::cancelled) __builtin_trap();
        return;
    }
    const auto& a = got.value();
    if (a.channels.empty() || a.channels.front().empty() || !(a.sampleRate > 0.0)) __builtin_trap();
    for (const auto& ch : a.channels) {
        if (ch.size() != a.channels.front().size()) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The second decoder is installed as a platform hook for every input, so decode_file can fall
    // back to it.
    kestrune::set_platform_hooks({.decoder = kestrune::platform::decode_with_fallback});
    std::vector<std::string_view> extensions(kestrune::AUDIO_EXTENSIONS.begin(),
                                             kestrune::AUDIO_EXTENSIONS.end());
    extensions.insert(extensions.end(), kestrune::VIDEO_EXTENSIONS.begin(), kestrune::VIDEO_EXTENSIONS.end());

    // One file, renamed from extension to extension.
    std::filesystem::path current = work_dir() / ("input." + std::string(extensions.front()));
    if (FILE* f = std::fopen(current.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        std::abort();
    }
    // The first pass keeps the file's name, since next equals current; each later pass renames the
    // same bytes instead of writing them again.
    for (std::string_view ext : extensions) {
        const std::filesystem::path next = work_dir() / ("input." + std::string(ext));
        if (next != current) {
            std::filesystem::rename(current, next);
            current = next;
        }
        check(kestrune::decode_file(current));
    }
    // Removing the file means the next input starts with an empty directory.
    std::filesystem::remove(current);
    return 0;
}
