#pragma once
// The program's input road: which files count as audio or video, what container a file's first
// bytes name, and decoding a whole file to 32-bit float samples or the reason it has none.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/audio_media.hpp"
#include "engine/decoded_audio.hpp"
#include "engine/platform_hooks.hpp"
#include "engine/records.hpp"
#include "base/result.hpp"

namespace kestrune {

// The accepted audio file extensions, lower case, in this order.
inline constexpr std::array<std::string_view, 29> AUDIO_EXTENSIONS = {
    "wav", "wave", "bwf",  "w64", "rf64", "aif", "aiff", "aifc", "caf",  "flac",
    "wv",  "mp3",  "mp2",  "mpa", "m4a",  "m4b", "m4p",  "aac",  "adts", "alac",
    "ogg", "oga",  "opus", "wma", "ac3",  "ec3", "amr",  "au",   "snd"};

// The further accepted (video) extensions, lower case, in the order they are tested.
inline constexpr std::array<std::string_view, 17> VIDEO_EXTENSIONS = {
    "mp4", "m4v", "mov", "mkv",  "mka",  "avi",  "wmv", "asf", "3gp",
    "3g2", "mts", "mpg", "webm", "m2ts", "mpeg", "qt",  "ts"};

bool is_audio_extension(std::string_view lowercase_ext);
bool is_video_extension(std::string_view lowercase_ext);

// The kind of container that a file's first bytes name, without a word on the codec inside:
// "wav", "aiff", "aifc", "ogg", "caf", "flac", "m4a" or "mp3" (texts with static storage), or none.
// Looks at the first 12 bytes at most; fewer than 4 bytes name nothing.
std::optional<std::string_view> container_from_magic(std::span<const std::uint8_t> first_bytes);

// container_from_magic of the file's first 12 bytes. A file that cannot be opened or read, or that
// is not a regular file (a FIFO, socket or device is never read), gives none.
std::optional<std::string_view> sniff_audio_file(const std::filesystem::path& path);

// The extension of the path's last component with A to Z lowered; other characters stay as they
// are. None for no last component, "..", a name without a dot or whose only dot leads it, and an
// extension that is not UTF-8. A name ending in a dot gives the empty text.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

// Decodes all of a file's audio at its own rate, channel order and full scale, or says why not.
// Tries the built-in decoder, then the decoder registered in the platform hooks, then classifies the
// failure from the file's first bytes and its extension. Never gives `unreadable` or `cancelled`;
// a returned DecodedAudio has at least one channel and one frame, all channels of one length. Only
// regular files are read: a folder, FIFO, socket or device is `notAudio`. Blocks until done; safe to
// call from many threads at once.
Result<DecodedAudio, FailureKind> decode_file(const std::filesystem::path& path);

// Told, before any sample is decoded, what decoding and analysing the file will hold at its peak,
// estimated from its stated length. It may wait (for memory to come free) and it may throw to
// stop the decoding; the throw passes through decode_for_analysis.
using BeforeDecoding = std::function<void(std::uint64_t bytes)>;

// decode_file for an analysis worker: `before` is called once the built-in decoder has read the
// stream's stated length (a file that only the registered second decoder reads is not announced),
// and running out of memory throws std::bad_alloc instead of counting the file as damaged, since
// the same file may well decode once other jobs have let go of theirs.
Result<DecodedAudio, FailureKind> decode_for_analysis(const std::filesystem::path& path,
                                                      const BeforeDecoding& before);

// A file the built-in decoder streamed: its format, rate and length. The samples went to the sink.
struct StreamedSource {
    SourceFormat format;
    double sampleRate = 0.0;
    std::uint64_t frames = 0;  // per channel, at least 1
};

// decode_for_analysis with the built-in decoder's samples handed to `sink` as they come instead of
// kept, so that the decoded file is never held whole. A file that only the registered second
// decoder reads comes back whole, as decode_for_analysis gives it (and is not announced to
// `before`); what the built-in decoder handed to the sink before it failed is then to be dropped.
// Whatever the sink throws passes through, like std::bad_alloc.
Result<std::variant<StreamedSource, DecodedAudio>, FailureKind> stream_for_analysis(
    const std::filesystem::path& path, const BeforeDecoding& before, media::BlockSink& sink);

// Whether the last decode_file on this thread met a failed read (EIO and the like) on the way. Its
// outcome then says more about the disk than about the file, and is worth trying again later.
bool last_decode_met_read_error();

// decode_file with `second` in place of the registered second decoder (nullptr: none).
Result<DecodedAudio, FailureKind> decode_file_using(const std::filesystem::path& path, DecoderHook second);

}  // namespace kestrune
