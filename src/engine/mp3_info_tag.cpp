// Reading an MP3's Xing/Info frame and its encoder tag.
#include "engine/mp3_info_tag.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kestrune::media {

namespace {

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

bool has_text(std::span<const std::uint8_t> b, std::size_t at, const char (&text)[5]) {
    return b.size() >= at + 4 && std::memcmp(b.data() + at, text, 4) == 0;
}

constexpr std::uint32_t kXingFrames = 0x1, kXingBytes = 0x2, kXingToc = 0x4, kXingQuality = 0x8;

bool read_all(int fd, std::uint8_t* to, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, to, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

std::optional<Mp3InfoTag> parse_mp3_info_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4) return std::nullopt;
    const std::uint32_t header = be32(frame, 0);
    const std::uint32_t version = header >> 19 & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
    const std::uint32_t layer = header >> 17 & 3;    // 1: Layer III
    const std::uint32_t bitrate = header >> 12 & 0xF;
    const std::uint32_t rate_index = header >> 10 & 3;
    if ((header & 0xFFE00000u) != 0xFFE00000u || version == 1 || layer != 1 || bitrate == 0xF ||
        rate_index == 3)
        return std::nullopt;
    constexpr std::array<std::uint32_t, 3> kRates = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const bool mono = (header >> 6 & 3) == 3;

    Mp3InfoTag tag;
    tag.samples_per_frame = mpeg1 ? 1152 : 576;
    tag.sample_rate_hz = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    // The tag follows the frame's side information, whose size the version and channels give.
    std::size_t at = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (!has_text(frame, at, "Xing") && !has_text(frame, at, "Info")) return std::nullopt;
    at += 4;
    if (frame.size() < at + 4) return std::nullopt;
    const std::uint32_t flags = be32(frame, at);
    at += 4;
    if ((flags & kXingFrames) == 0) return std::nullopt;
    if (frame.size() < at + 4) return std::nullopt;
    tag.frames = be32(frame, at);
    if (tag.frames == 0) return std::nullopt;
    at += 4;
    if (flags & kXingBytes) at += 4;
    if (flags & kXingToc) at += 100;
    if (flags & kXingQuality) at += 4;
    // The encoder tag: a version text of 9 bytes, then revision, low-pass, peak (4), two gains (2
    // each), flags, bit rate, and the delays as two 12-bit counts.
    if (frame.size() < at + 24) return std::nullopt;
    if (!has_text(frame, at, "LAME") && !has_text(frame, at, "Lavf") && !has_text(frame, at, "Lavc"))
        return std::nullopt;
    at += 21;
    const std::uint32_t delays = static_cast<std::uint32_t>(frame[at]) << 16 |
                                 static_cast<std::uint32_t>(frame[at + 1]) << 8 | frame[at + 2];
    tag.encoder_delay = delays >> 12;
    tag.end_padding = delays & 0xFFF;
    return tag;
}

std::uint64_t mp3_offset_after_id3v2(int fd, std::uint64_t file_bytes) {
    // The reader skips every tag; a file of nothing but tag headers is not worth a read each.
    constexpr int kMostTags = 64;
    std::uint64_t at = 0;
    std::uint8_t h[10];
    for (int i = 0; i < kMostTags && at + sizeof h <= file_bytes && read_all(fd, h, sizeof h, at); ++i) {
        // "ID3", a version other than 0xFF.0xFF, and a size of four 7-bit bytes.
        if (std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF ||
            ((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0)
            break;
        const std::uint64_t size = static_cast<std::uint64_t>(h[6]) << 21 |
                                   static_cast<std::uint64_t>(h[7]) << 14 |
                                   static_cast<std::uint64_t>(h[8]) << 7 | h[9];
        at += 10 + size + ((h[5] & 0x10) != 0 ? 10 : 0);  // a footer repeats the header
    }
    return at;
}

std::optional<std::uint64_t> mp3_decoded_frames(const Mp3InfoTag& tag) {
    const std::uint64_t total = tag.frames * tag.samples_per_frame;
    const std::uint64_t dropped = static_cast<std::uint64_t>(tag.encoder_delay) + kMp3DecoderLag +
                                  (tag.end_padding > kMp3DecoderLag ? tag.end_padding - kMp3DecoderLag : 0);
    if (total <= dropped) return std::nullopt;
    return total - dropped;
}

}  // namespace kestrune::media
