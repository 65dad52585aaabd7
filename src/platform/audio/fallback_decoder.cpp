// The second decoder, tried after the built-in one failed.
#include "platform/audio/fallback_decoder.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>

#include "engine/decode.hpp"
#include "engine/audio_media.hpp"

namespace kestrune::platform {

namespace {

// Exact, case-sensitive match of the codec name against each listed name in turn.
bool one_of(std::string_view codec, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), codec) != names.end();
}

// The stream's own sample width when known: as stored, else the significant bits, else what the
// opened decoder learnt from its set-up data.
std::optional<std::uint32_t> bit_count(const media::StreamInfo& s, std::uint32_t decoder_bits) {
    // Widths are tried in this order, and a zero counts as unknown. For example, a coded width of
    // 0 with a raw width of 24 gives 24.
    if (s.bits_per_coded > 0) return s.bits_per_coded;
    if (s.bits_per_raw > 0) return s.bits_per_raw;
    if (decoder_bits > 0) return decoder_bits;
    return std::nullopt;
}

// Maps the stream's codec name to a SourceFormat. "none" gives no format at all, and any name not
// listed falls through to "Compressed". Lossy codecs carry no width, while PCM and lossless codecs
// carry whatever bit_count found, which may be empty.
std::optional<SourceFormat> name_source(const media::StreamInfo& s, std::uint32_t decoder_bits) {
    const std::string_view c = s.codec;
    if (c == "none") return std::nullopt;
    const auto bits = bit_count(s, decoder_bits);
    // Float PCM without any known width is given 32 bits, so "pcm_f64le" with no stated width also
    // reads as 32.
    if (one_of(c, {"pcm_f32le", "pcm_f32be", "pcm_f64le", "pcm_f64be", "pcm_f24le", "pcm_f16le"}))
        return SourceFormat{"PCM", bits.value_or(32), true, true};
    if (one_of(c, {"pcm_u8",    "pcm_s8",    "pcm_s8_planar",    "pcm_s16le",        "pcm_s16be",
                   "pcm_u16le", "pcm_u16be", "pcm_s16le_planar", "pcm_s16be_planar", "pcm_s24le",
                   "pcm_s24be", "pcm_u24le", "pcm_u24be",        "pcm_s24le_planar", "pcm_s32le",
                   "pcm_s32be", "pcm_u32le", "pcm_u32be",        "pcm_s32le_planar", "pcm_s64le",
                   "pcm_s64be"}))
        return SourceFormat{"PCM", bits, false, true};
    if (one_of(c, {"mp1", "mp2", "mp3"})) return SourceFormat{"MP3", std::nullopt, false, false};
    if (one_of(c, {"aac", "aac_latm"})) return SourceFormat{"AAC", std::nullopt, false, false};
    if (c == "alac") return SourceFormat{"ALAC", bits, false, true};
    if (c == "opus") return SourceFormat{"Opus", std::nullopt, false, false};
    if (c == "flac") return SourceFormat{"FLAC", bits, false, true};
    if (one_of(c, {"wmav2", "wmapro"})) return SourceFormat{"WMA", std::nullopt, false, false};
    if (c == "wmalossless") return SourceFormat{"WMA Lossless", bits, false, true};
    if (one_of(c, {"ac3", "eac3"})) return SourceFormat{"Dolby Digital", std::nullopt, false, false};
    return SourceFormat{"Compressed", std::nullopt, false, false};
}

// The lowercased extension (empty when there is none) is passed to the open as a hint, with the
// wide set of containers. The first stream marked as audio is the one decoded, and any later audio
// streams are ignored.
SecondDecode decode(const std::filesystem::path& path) {
    auto file = media::MediaFile::open(path, lowercase_extension(path).value_or(""), media::Containers::wide);
    if (!file) return FailureKind::unreadable;
    const auto& streams = file->streams();
    const auto audio = std::find_if(streams.begin(), streams.end(), [](const auto& s) { return s.is_audio; });
    if (audio == streams.end()) return FailureKind::noAudioTrack;
    if (audio->encrypted) return FailureKind::protected_;
    // Both values are needed later, because a stream that yields no samples is rebuilt from
    // exactly this channel count and rate.
    if (audio->channel_count == 0 || audio->sample_rate_hz == 0) return FailureKind::unsupported;

    // The decoder caps a stated length by what the file's size can hold; room set aside and never
    // written costs no memory.
    const std::uint64_t reserve = audio->frames.value_or(0);
    // The stream's index is its distance from the start of the stream list.
    auto run = file->decode(static_cast<std::size_t>(audio - streams.begin()), reserve);
    if (!run) return FailureKind::unsupported;
    // Encryption found mid-stream still reports protected_. A codec error after some usable output
    // keeps what decoded, but without any usable output it counts as damaged.
    switch (run->end) {
        case media::LoopEnd::encrypted: return FailureKind::protected_;
        case media::LoopEnd::runaway: return FailureKind::damaged;
        case media::LoopEnd::unsupported_error:
            if (!run->any_usable) return FailureKind::damaged;
            break;
        case media::LoopEnd::end_of_file: break;
    }
    DecodedAudio out;
    // The decoder's own width is passed so that lossless formats can still report bits when the
    // container states none.
    out.format = name_source(*audio, run->decoder_bits);
    if (run->any_usable) {
        out.channels = std::move(run->channels);
        out.sampleRate = run->sample_rate_hz;
    } else {
        // The stream ended before its first sample: channels without samples.
        out.channels.assign(audio->channel_count, {});
        out.sampleRate = audio->sample_rate_hz;
    }
    return out;
}

}  // namespace

// Running out of memory while decoding is reported as damaged. Any other exception reaches the
// caller unchanged.
SecondDecode decode_with_fallback(const std::filesystem::path& path) {
    try {
        return decode(path);
    } catch (const std::bad_alloc&) {
        return FailureKind::damaged;
    }
}

}  // namespace kestrune::platform
