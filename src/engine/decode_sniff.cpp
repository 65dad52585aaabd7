// Container sniffing from a file's first bytes, and the accepted extension lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/decode.hpp"
#include "engine/audio_media.hpp"
#include "base/natural_order.hpp"

namespace kestrune {

namespace {

// Whole, exact and case-sensitive match, so callers must pass an extension already lowered: "WAV"
// matches neither list.
bool in_list(std::span<const std::string_view> list, std::string_view ext) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view e) {
        return e.size() == ext.size() && std::memcmp(e.data(), ext.data(), e.size()) == 0;
    });
}

// True only when all four bytes at `at` lie inside b and equal the tag's first four characters;
// the tag's closing NUL is never compared.
bool starts_with(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
    return b.size() >= at + 4 && std::memcmp(b.data() + at, tag, 4) == 0;
}

}  // namespace

bool is_audio_extension(std::string_view ext) { return in_list(AUDIO_EXTENSIONS, ext); }
bool is_video_extension(std::string_view ext) { return in_list(VIDEO_EXTENSIONS, ext); }

std::optional<std::string_view> container_from_magic(std::span<const std::uint8_t> b) {
    // Only the first 12 bytes count, so a longer span names the same container as its prefix.
    if (b.size() > 12) b = b.first(12);
    if (b.size() < 4) return std::nullopt;
    if (starts_with(b, 0, "RIFF") || starts_with(b, 0, "RF64") || starts_with(b, 0, "BW64")) return "wav";
    if (starts_with(b, 0, "FORM")) {
        // A FORM header of 4 to 11 bytes cannot show its form type at offset 8, so it is taken as
        // plain AIFF.
        if (b.size() < 12) return "aiff";
        return starts_with(b, 8, "AIFC") ? "aifc" : "aiff";
    }
    if (starts_with(b, 0, "OggS")) return "ogg";
    if (starts_with(b, 0, "caff")) return "caf";
    if (starts_with(b, 0, "fLaC")) return "flac";
    // "ftyp" at offset 4 follows the box length; any brand after it is named m4a.
    if (b.size() >= 8 && starts_with(b, 4, "ftyp")) return "m4a";
    // At least 4 bytes are known here, so indexes 0 to 2 are in range.
    if (b[0] == 'I' && b[1] == 'D' && b[2] == '3') return "mp3";
    // For example 0xFF 0xFB matches, since 0xFB & 0xE0 is 0xE0.
    if (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) return "mp3";  // an MPEG audio frame sync
    return std::nullopt;
}

std::optional<std::string_view> sniff_audio_file(const std::filesystem::path& path) {
    // Non-blocking open so that a FIFO without a writer cannot hold the caller; only a regular file
    // is read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::uint8_t buf[12];
    std::size_t got = 0;
    // read may return fewer bytes than asked, so it loops; an end of file leaves got short, and
    // under 4 bytes then name nothing.
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Recorded so that last_decode_met_read_error reports the failed read.
            media::note_read_failure_on_this_thread();
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return container_from_magic(std::span<const std::uint8_t>(buf, got));
}

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
    std::string_view s = path.native();
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    const std::size_t slash = s.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    // rfind finds the dot at 1 in "..", which would otherwise give the empty text.
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A dot at 0 is a hidden name such as ".flac", which has no extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    if (utf8_lossy(ext) != ext) return std::nullopt;
    std::string out(ext);
    for (char& c : out) {
        // Plain ASCII arithmetic, independent of locale; bytes of multibyte characters are left as
        // they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace kestrune
