// decode_file: the built-in decoder, then the registered second decoder, then classification of the
// failure from the file's first bytes and its extension.
#include "engine/decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>

#include "engine/audio_media.hpp"
#include "engine/memory_budget.hpp"

namespace kestrune {

namespace {

enum class CodecFamily { pcm, pcm_float, vorbis, mpeg_audio, mp3, aac, opus, flac, wavpack, alac, other };

struct CodecEntry {
    std::string_view name;  // the decoding library's codec name
    CodecFamily family;
    std::uint32_t width;  // sample width of a PCM form
};

// The codecs this decoder takes; a stream of any other codec counts as not audio it knows.
constexpr CodecEntry kCodecs[] = {
    {"pcm_u8", CodecFamily::pcm, 8},
    {"pcm_s8", CodecFamily::pcm, 8},
    {"pcm_s8_planar", CodecFamily::pcm, 8},
    {"pcm_s16le", CodecFamily::pcm, 16},
    {"pcm_s16be", CodecFamily::pcm, 16},
    {"pcm_u16le", CodecFamily::pcm, 16},
    {"pcm_u16be", CodecFamily::pcm, 16},
    {"pcm_s16le_planar", CodecFamily::pcm, 16},
    {"pcm_s16be_planar", CodecFamily::pcm, 16},
    {"pcm_s24le", CodecFamily::pcm, 24},
    {"pcm_s24be", CodecFamily::pcm, 24},
    {"pcm_u24le", CodecFamily::pcm, 24},
    {"pcm_u24be", CodecFamily::pcm, 24},
    {"pcm_s24le_planar", CodecFamily::pcm, 24},
    {"pcm_s32le", CodecFamily::pcm, 32},
    {"pcm_s32be", CodecFamily::pcm, 32},
    {"pcm_u32le", CodecFamily::pcm, 32},
    {"pcm_u32be", CodecFamily::pcm, 32},
    {"pcm_s32le_planar", CodecFamily::pcm, 32},
    {"pcm_f32le", CodecFamily::pcm_float, 32},
    {"pcm_f32be", CodecFamily::pcm_float, 32},
    {"pcm_f64le", CodecFamily::pcm_float, 64},
    {"pcm_f64be", CodecFamily::pcm_float, 64},
    {"vorbis", CodecFamily::vorbis, 0},
    {"mp1", CodecFamily::mpeg_audio, 0},
    {"mp2", CodecFamily::mpeg_audio, 0},
    {"mp3", CodecFamily::mp3, 0},
    {"aac", CodecFamily::aac, 0},
    {"opus", CodecFamily::opus, 0},
    {"flac", CodecFamily::flac, 0},
    {"wavpack", CodecFamily::wavpack, 0},
    {"alac", CodecFamily::alac, 0},
    {"pcm_alaw", CodecFamily::other, 0},
    {"pcm_mulaw", CodecFamily::other, 0},
    {"adpcm_ms", CodecFamily::other, 0},
    {"adpcm_ima_wav", CodecFamily::other, 0},
    {"adpcm_ima_qt", CodecFamily::other, 0},
};

const CodecEntry* known_codec(const media::StreamInfo& s) {
    if (!s.is_audio || s.encrypted) return nullptr;
    const auto* it = std::find_if(std::begin(kCodecs), std::end(kCodecs),
                                  [&](const CodecEntry& e) { return e.name == s.codec; });
    return it == std::end(kCodecs) ? nullptr : it;
}

// The container that names uncompressed audio: from the first bytes, else from the extension.
std::optional<std::string_view> naming_container(const std::filesystem::path& path,
                                                 const std::optional<std::string>& ext) {
    if (auto sniffed = sniff_audio_file(path)) return sniffed;
    if (!ext) return std::nullopt;
    if (*ext == "wav" || *ext == "wave" || *ext == "bwf" || *ext == "w64" || *ext == "rf64") return "wav";
    if (*ext == "aif" || *ext == "aiff") return "aiff";
    if (*ext == "aifc") return "aifc";
    if (*ext == "caf") return "caf";
    return std::nullopt;
}

std::optional<std::uint32_t> given_bits(const media::StreamInfo& s) {
    if (s.bits_per_raw > 0) return s.bits_per_raw;
    if (s.bits_per_coded > 0) return s.bits_per_coded;
    return std::nullopt;
}

SourceFormat source_format(const CodecEntry& codec, const media::StreamInfo& s,
                           std::optional<std::string_view> container) {
    switch (codec.family) {
        case CodecFamily::pcm:
        case CodecFamily::pcm_float: {
            std::string name = "PCM";
            if (container == "wav") name = "WAV";
            if (container == "aiff" || container == "aifc") name = "AIFF";
            if (container == "caf") name = "CAF";
            return {name, given_bits(s).value_or(codec.width), codec.family == CodecFamily::pcm_float, true};
        }
        case CodecFamily::vorbis: return {"Vorbis", std::nullopt, false, false};
        case CodecFamily::mpeg_audio: return {"MPEG audio", std::nullopt, false, false};
        case CodecFamily::mp3: return {"MP3", std::nullopt, false, false};
        case CodecFamily::aac: return {"AAC", std::nullopt, false, false};
        case CodecFamily::opus: return {"Opus", std::nullopt, false, false};
        case CodecFamily::flac: return {"FLAC", given_bits(s), false, true};
        case CodecFamily::wavpack: return {"WavPack", given_bits(s), false, true};
        case CodecFamily::alac: return {"ALAC", given_bits(s), false, true};
        case CodecFamily::other: break;
    }
    return {"Compressed", std::nullopt, false, false};
}

// What analysing the stream in one pass will hold (with `whole`, decoding it whole first: the decoded
// samples as well), from its stated length; a length the file's bytes could not carry is not
// believed, and a stream that states none is taken as lossy audio at 64 kbit/s, the low end of what
// such files use, so that its estimate errs on the large side.
std::uint64_t stated_job_memory(const media::StreamInfo& stream, std::uint64_t file_bytes, bool whole) {
    const std::uint64_t rate = stream.sample_rate_hz > 0 ? stream.sample_rate_hz : 48000;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t most = file_bytes > kMax / 16 ? kMax : file_bytes * 16 + 1;
    std::uint64_t frames = stream.frames ? *stream.frames : file_bytes / 8000 * rate;
    frames = std::min(frames, most);
    const std::uint32_t channels = stream.channel_count > 0 ? stream.channel_count : 2;
    const std::uint64_t streamed = job_memory_estimate(frames, channels, static_cast<double>(rate));
    if (!whole) return streamed;
    const std::uint64_t decoded = frames > kMax / 8 / channels ? kMax / 2 : frames * channels * 4;
    return decoded > kMax / 2 - streamed ? kMax / 2 : decoded + streamed;
}

// The built-in decoder's choice of stream in an opened file.
struct Opened {
    media::MediaFile file;
    std::size_t index = 0;
    const CodecEntry* codec = nullptr;
    SourceFormat format;
};

// Opens the file with the built-in decoder and chooses its stream, or the kind of the failure
// (`unreadable` when only the classification can tell more).
Result<Opened, FailureKind> open_builtin(const std::filesystem::path& path, const std::optional<std::string>& ext) {
    auto file = media::MediaFile::open(path, ext.value_or(""), media::Containers::core);
    if (!file) {
        switch (file.error()) {
            case media::OpenFailure::cannot_open: return Err{FailureKind::missing};
            case media::OpenFailure::not_regular: return Err{FailureKind::notAudio};
            case media::OpenFailure::unrecognised: return Err{FailureKind::unreadable};
        }
    }
    const auto& streams = file->streams();
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < streams.size() && !chosen; ++i) {
        if (known_codec(streams[i]) && streams[i].sample_rate_hz > 0) chosen = i;
    }
    for (std::size_t i = 0; i < streams.size() && !chosen; ++i) {
        if (known_codec(streams[i])) chosen = i;
    }
    if (!chosen) {
        // An encrypted audio stream is audio we may not read rather than no audio at all.
        const bool locked = std::any_of(streams.begin(), streams.end(),
                                        [](const media::StreamInfo& s) { return s.is_audio && s.encrypted; });
        return Err{locked ? FailureKind::protected_ : FailureKind::noAudioTrack};
    }
    const media::StreamInfo& stream = streams[*chosen];
    const CodecEntry& codec = *known_codec(stream);
    SourceFormat format = source_format(codec, stream, naming_container(path, ext));
    return Opened{std::move(file).value(), *chosen, &codec, std::move(format)};
}

// What the end of a decode loop says about the file; none when its samples count.
std::optional<FailureKind> loop_failure(media::LoopEnd end, bool any_usable) {
    switch (end) {
        case media::LoopEnd::encrypted: return FailureKind::protected_;
        case media::LoopEnd::runaway: return FailureKind::damaged;
        case media::LoopEnd::unsupported_error:
            if (!any_usable) return FailureKind::unsupported;
            break;
        case media::LoopEnd::end_of_file: break;
    }
    if (!any_usable) return FailureKind::damaged;
    return std::nullopt;
}

void complete_format(SourceFormat& format, const CodecEntry& codec, std::uint32_t decoder_bits) {
    const bool lossless_codec = codec.family == CodecFamily::flac || codec.family == CodecFamily::alac ||
                                codec.family == CodecFamily::wavpack;
    if (lossless_codec && !format.bitDepth && decoder_bits > 0) format.bitDepth = decoder_bits;
}

// The built-in decoder: the whole file, or the kind of its failure (`unreadable` when only the
// classification can tell more).
Result<DecodedAudio, FailureKind> decode_builtin(const std::filesystem::path& path,
                                                 const std::optional<std::string>& ext,
                                                 const BeforeDecoding& before) {
    auto opened = open_builtin(path, ext);
    if (!opened) return Err{opened.error()};
    Opened& o = opened.value();
    const media::StreamInfo& stream = o.file.streams()[o.index];

    // The whole stated length is set aside at once (the decoder caps it by what the file's bytes can
    // hold): a recording of hours then never grows by copying what was already decoded. Memory
    // that is set aside but never written costs only address space.
    const std::uint64_t reserve = stream.channel_count > 0 && stream.frames ? *stream.frames : 0;
    if (before) before(stated_job_memory(stream, o.file.file_size_bytes(), true));
    auto run = o.file.decode(o.index, reserve);
    if (!run) return Err{FailureKind::unsupported};
    if (auto failed = loop_failure(run->end, run->any_usable)) return Err{*failed};
    complete_format(o.format, *o.codec, run->decoder_bits);
    DecodedAudio out;
    out.channels = std::move(run->channels);
    out.format = o.format;
    out.sampleRate = run->sample_rate_hz;
    out.channelMask = run->channel_mask;
    return out;
}

// The built-in decoder streaming into `sink`.
Result<StreamedSource, FailureKind> stream_builtin(const std::filesystem::path& path,
                                                  const std::optional<std::string>& ext,
                                                  const BeforeDecoding& before, media::BlockSink& sink) {
    auto opened = open_builtin(path, ext);
    if (!opened) return Err{opened.error()};
    Opened& o = opened.value();
    const media::StreamInfo& stream = o.file.streams()[o.index];
    if (before) before(stated_job_memory(stream, o.file.file_size_bytes(), false));
    auto run = o.file.decode_stream(o.index, sink);
    if (!run) return Err{FailureKind::unsupported};
    if (auto failed = loop_failure(run->end, run->any_usable)) return Err{*failed};
    complete_format(o.format, *o.codec, run->decoder_bits);
    StreamedSource out;
    out.format = o.format;
    out.sampleRate = run->sample_rate_hz;
    out.frames = run->frames;
    return out;
}

FailureKind classify(FailureKind k, const std::filesystem::path& path,
                     const std::optional<std::string>& ext) {
    if (k != FailureKind::unreadable) return k;
    if (sniff_audio_file(path)) return FailureKind::damaged;
    if (!ext) return FailureKind::notAudio;
    if (*ext == "m4p") return FailureKind::protected_;
    if (is_audio_extension(*ext) || is_video_extension(*ext)) return FailureKind::unsupported;
    return FailureKind::notAudio;
}

bool ends_at_once(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == 0;
}

Result<DecodedAudio, FailureKind> non_empty(DecodedAudio audio) {
    if (audio.channels.empty() || audio.channels.front().empty()) return Err{FailureKind::empty};
    return audio;
}

Result<DecodedAudio, FailureKind> decode_chain(const std::filesystem::path& path, DecoderHook second,
                                               const BeforeDecoding& before) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Err{FailureKind::missing};
    // Folders, FIFOs, sockets and devices are never opened: reading them could block a worker.
    if (!S_ISREG(st.st_mode)) return Err{FailureKind::notAudio};
    // A file of no bytes holds no sound, whatever its name says it would hold. A size of 0 is
    // believed only when a read finds the end at once: files of the kernel's (and some network
    // folders') state a size of 0 and still have bytes, or fail to read, which the decoders report.
    if (st.st_size == 0 && ends_at_once(path)) return Err{FailureKind::empty};

    const std::optional<std::string> ext = lowercase_extension(path);
    auto first = decode_builtin(path, ext, before);
    if (first) return non_empty(std::move(first).value());
    const FailureKind k = first.error();
    if (k == FailureKind::notAudio) return Err{k};  // it stopped being a regular file meanwhile

    if (second != nullptr) {
        SecondDecode answer = second(path);
        if (auto* audio = std::get_if<DecodedAudio>(&answer)) {
            // A stream the built-in decoder found broken, in which the second one finds no sample
            // either, is still broken: "empty" would tell the user the file holds only silence.
            auto checked = non_empty(std::move(*audio));
            if (!checked && k == FailureKind::damaged) return Err{FailureKind::damaged};
            return checked;
        }
        if (auto* kind = std::get_if<FailureKind>(&answer)) {
            if (*kind == FailureKind::protected_ || *kind == FailureKind::noAudioTrack) return Err{*kind};
        }
    }
    return Err{classify(k, path, ext)};
}

// decode_chain with the built-in decoder's samples streamed into `sink`.
Result<std::variant<StreamedSource, DecodedAudio>, FailureKind> stream_chain(const std::filesystem::path& path,
                                                                             DecoderHook second,
                                                                             const BeforeDecoding& before,
                                                                             media::BlockSink& sink) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Err{FailureKind::missing};
    if (!S_ISREG(st.st_mode)) return Err{FailureKind::notAudio};
    if (st.st_size == 0 && ends_at_once(path)) return Err{FailureKind::empty};

    const std::optional<std::string> ext = lowercase_extension(path);
    auto first = stream_builtin(path, ext, before, sink);
    if (first) {
        if (first->frames == 0) return Err{FailureKind::empty};
        return std::variant<StreamedSource, DecodedAudio>(std::move(first).value());
    }
    const FailureKind k = first.error();
    if (k == FailureKind::notAudio) return Err{k};

    if (second != nullptr) {
        SecondDecode answer = second(path);
        if (auto* audio = std::get_if<DecodedAudio>(&answer)) {
            auto checked = non_empty(std::move(*audio));
            if (!checked && k == FailureKind::damaged) return Err{FailureKind::damaged};
            if (!checked) return Err{checked.error()};
            return std::variant<StreamedSource, DecodedAudio>(std::move(checked).value());
        }
        if (auto* kind = std::get_if<FailureKind>(&answer)) {
            if (*kind == FailureKind::protected_ || *kind == FailureKind::noAudioTrack) return Err{*kind};
        }
    }
    return Err{classify(k, path, ext)};
}

}  // namespace

Result<DecodedAudio, FailureKind> decode_file_using(const std::filesystem::path& path, DecoderHook second) {
    media::reset_read_failure_on_this_thread();
    try {
        return decode_chain(path, second, nullptr);
    } catch (const std::bad_alloc&) {
        // A file whose audio does not fit in memory is treated like one that breaks the decoder.
        return Err{FailureKind::damaged};
    }
}

Result<DecodedAudio, FailureKind> decode_file(const std::filesystem::path& path) {
    return decode_file_using(path, decoder_hook());
}

Result<DecodedAudio, FailureKind> decode_for_analysis(const std::filesystem::path& path,
                                                      const BeforeDecoding& before) {
    media::reset_read_failure_on_this_thread();
    return decode_chain(path, decoder_hook(), before);
}

Result<std::variant<StreamedSource, DecodedAudio>, FailureKind> stream_for_analysis(
    const std::filesystem::path& path, const BeforeDecoding& before, media::BlockSink& sink) {
    media::reset_read_failure_on_this_thread();
    return stream_chain(path, decoder_hook(), before, sink);
}

bool last_decode_met_read_error() { return media::read_failed_on_this_thread(); }

}  // namespace kestrune
