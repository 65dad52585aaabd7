#pragma once
// An MP3's exact length from its first frame: the Xing/Info frame that counts the stream's frames,
// and the encoder tag after it (LAME's, or FFmpeg's in its form) that gives the encoder's delay and
// end padding. The reader states a length that counts both; the decoder drops them, so the real
// decoded length is only known from these counts.
#include <cstdint>
#include <optional>
#include <span>

namespace kestrune::media {

struct Mp3InfoTag {
    std::uint64_t frames = 0;             // MPEG frames after the tag's own, never 0
    std::uint32_t samples_per_frame = 0;  // 1152 (MPEG-1) or 576 (MPEG-2 and 2.5)
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t encoder_delay = 0;  // frames of silence the encoder put before the audio
    std::uint32_t end_padding = 0;    // frames it added after the audio to fill the last MPEG frame
};

// The lag of the decoder's synthesis filter bank, which its output carries at the start.
inline constexpr std::uint32_t kMp3DecoderLag = 529;

// The bytes of the tag frame needed, from its header on: the header, the widest side information,
// the Xing/Info fields with a table of contents, and the encoder tag up to its delays.
inline constexpr std::size_t kMp3InfoFrameBytes = 4 + 32 + 4 + 4 + 4 + 4 + 100 + 4 + 24;

// The Xing/Info tag of the Layer III frame that starts `frame`, with its encoder tag. None when the
// frame header is no Layer III one, there is no Xing/Info tag at the place its layout puts it, the
// tag does not count the frames, or no encoder tag of the kinds that carry the delays follows.
std::optional<Mp3InfoTag> parse_mp3_info_frame(std::span<const std::uint8_t> frame);

// Where the audio starts past the ID3v2 tags at the start of the file, read through `fd` (each
// tag's own size is believed, and a tag may follow a tag).
std::uint64_t mp3_offset_after_id3v2(int fd, std::uint64_t file_bytes);

// The frames the decoder hands out for a stream so tagged: it drops the encoder delay and its own
// lag at the start, and at the end what the padding holds beyond that lag. None when
// that leaves nothing.
std::optional<std::uint64_t> mp3_decoded_frames(const Mp3InfoTag& tag);

}  // namespace kestrune::media
