// The media engine over FFmpeg. Sections: library set-up; reading the file (own AVIO over a file
// descriptor, with a read budget); opening and probing; stream facts; the decode loop and sample
// conversion.
#include "engine/audio_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/mp3_info_tag.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

namespace kestrune::media {

namespace {
thread_local bool t_read_failed = false;
}  // namespace

bool read_failed_on_this_thread() { return t_read_failed; }
void reset_read_failure_on_this_thread() { t_read_failed = false; }
void note_read_failure_on_this_thread() { t_read_failed = true; }

namespace {

// ---- library set-up -----------------------------------------------------------------------------

// The library's own messages would go to standard error from every worker; the program reports
// through failure kinds instead.
void quiet_library() {
    static const bool done = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)done;
}

// The demuxers each set may recognise, looked up once.
template <std::size_t N>
std::vector<const AVInputFormat*> demuxers(const std::array<const char*, N>& names) {
    std::vector<const AVInputFormat*> out;
    for (const char* name : names) {
        if (const AVInputFormat* f = av_find_input_format(name)) out.push_back(f);
    }
    return out;
}

bool accepted_demuxer(const AVInputFormat* fmt, Containers set) {
    // Never destroyed: detached analysis workers may still be decoding while the process exits.
    static const auto& core = *new std::vector<const AVInputFormat*>(
        demuxers(std::array{"wav", "w64", "aiff", "caf", "flac", "wv", "mp3", "mov", "ogg", "matroska"}));
    static const auto& wide = *new std::vector<const AVInputFormat*>(demuxers(
        std::array{"aac", "ac3", "eac3", "amr", "amrnb", "amrwb", "au", "asf", "avi", "mpegts", "mpeg"}));
    if (fmt == nullptr) return false;
    if (std::find(core.begin(), core.end(), fmt) != core.end()) return true;
    return set == Containers::wide && std::find(wide.begin(), wide.end(), fmt) != wide.end();
}

// Raw and transport streams carry their parameters only in the stream itself.
bool reads_ahead(const AVInputFormat* fmt) {
    static const auto& raw = *new std::vector<const AVInputFormat*>(
        demuxers(std::array{"mp3", "aac", "ac3", "eac3", "amr", "amrnb", "amrwb", "mpegts", "mpeg"}));
    return std::find(raw.begin(), raw.end(), fmt) != raw.end();
}

bool is_demuxer(const AVInputFormat* fmt, const char* name) {
    return fmt != nullptr && av_find_input_format(name) == fmt;
}

// ---- reading the file ---------------------------------------------------------------------------

constexpr int kIoBufferBytes = 64 * 1024;
constexpr std::uint64_t kMinReadCost = 4096;

struct FileSource {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t pos = 0;
    // Bytes a reader may pull in all before it counts as running in circles: every demuxer reads a
    // well-formed file a few times at most, however it seeks. Each read call costs at least
    // kMinReadCost, so a reader that asks again and again at the end of the file runs out too.
    std::uint64_t budget = 0;
    std::uint64_t read_total = 0;
    bool over_budget = false;
};

int read_packet(void* opaque, std::uint8_t* buf, int n) {
    auto* src = static_cast<FileSource*>(opaque);
    if (src->read_total >= src->budget) {
        src->over_budget = true;
        return AVERROR_EOF;
    }
    for (;;) {
        const ssize_t got = ::pread(src->fd, buf, static_cast<std::size_t>(n), src->pos);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            note_read_failure_on_this_thread();
            return AVERROR(error);
        }
        src->read_total += std::max(static_cast<std::uint64_t>(got), kMinReadCost);
        if (got == 0) return AVERROR_EOF;
        src->pos += got;
        return static_cast<int>(got);
    }
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
    auto* src = static_cast<FileSource*>(opaque);
    whence &= ~AVSEEK_FORCE;
    std::int64_t target;
    switch (whence) {
        case AVSEEK_SIZE: return src->size;
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = src->pos + offset; break;
        case SEEK_END: target = src->size + offset; break;
        default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    src->pos = target;
    return target;
}

int interrupt_when_over_budget(void* opaque) { return static_cast<FileSource*>(opaque)->over_budget ? 1 : 0; }

struct FormatCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct IoCloser {
    void operator()(AVIOContext* io) const {
        if (io != nullptr) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// ASF declares DRM in its header with a content-encryption object; the library reads past it and
// would hand out scrambled packets.
bool asf_header_declares_encryption(int fd) {
    static constexpr std::uint8_t kHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    static constexpr std::uint8_t kContentEncryption[16] = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                                            0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
    static constexpr std::uint8_t kExtendedContentEncryption[16] = {
        0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C, 0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C};
    std::vector<std::uint8_t> head(256 * 1024);
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 30 || std::memcmp(head.data(), kHeader, 16) != 0) return false;
    const std::size_t end = static_cast<std::size_t>(got);
    std::size_t at = 30;  // GUID, 64-bit size, 32-bit object count, two reserved bytes
    while (at + 24 <= end) {
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = (size << 8) | head[at + 16 + static_cast<std::size_t>(i)];
        if (std::memcmp(head.data() + at, kContentEncryption, 16) == 0 ||
            std::memcmp(head.data() + at, kExtendedContentEncryption, 16) == 0)
            return true;
        if (size < 24 || size > end - at) break;
        at += static_cast<std::size_t>(size);
    }
    return false;
}

// The FLAC reader leaves rate, channels, width and length to its parser, which only runs while
// packets are read; the stream header (STREAMINFO) states them all, and knowing the length up front
// lets the decoder reserve its output once.
void fill_from_flac_streaminfo(const AVCodecParameters& par, StreamInfo& info) {
    const std::uint8_t* p = par.extradata;
    int size = par.extradata_size;
    if (p != nullptr && size >= 8 && std::memcmp(p, "fLaC", 4) == 0) {
        p += 8;  // the stream marker and the metadata block header
        size -= 8;
    }
    if (p == nullptr || size < 34) return;
    const std::uint32_t rate = static_cast<std::uint32_t>(p[10]) << 12 |
                               static_cast<std::uint32_t>(p[11]) << 4 |
                               static_cast<std::uint32_t>(p[12]) >> 4;
    const std::uint32_t channels = ((p[12] >> 1) & 7u) + 1;
    const std::uint32_t bits =
        (static_cast<std::uint32_t>(p[12] & 1u) << 4 | static_cast<std::uint32_t>(p[13]) >> 4) + 1;
    std::uint64_t total = p[13] & 0xFu;
    for (int i = 14; i < 18; ++i) total = total << 8 | p[i];
    if (rate == 0) return;  // not a usable header
    if (info.sample_rate_hz == 0) info.sample_rate_hz = rate;
    if (info.channel_count == 0) info.channel_count = channels;
    if (info.bits_per_raw == 0) info.bits_per_raw = bits;
    if (!info.frames && total > 0) info.frames = total;
}

// The MP3 reader states the length of all the MPEG frames that the Xing/Info frame counts, the
// encoder's delay and end padding included, and starts the stream at that delay plus the decoder's
// lag; the decoder drops those at the start, and at the end the padding beyond the lag. Where the
// encoder tag gives the counts the reader went by (its frame count makes the stated length, its
// delay the start), the length stated is the one the decoder will hand out, so that what is laid
// out by it (the waveform) needs no second pass; otherwise it stays the reader's.
void state_mp3_decoded_length(const AVStream& s, const FileSource& src, StreamInfo& info) {
    if (!info.frames || info.sample_rate_hz == 0 || s.start_time == AV_NOPTS_VALUE || s.start_time <= 0 ||
        s.time_base.num <= 0 || s.time_base.den <= 0)
        return;
    std::array<std::uint8_t, kMp3InfoFrameBytes> head{};
    const std::uint64_t at = mp3_offset_after_id3v2(src.fd, static_cast<std::uint64_t>(src.size));
    ssize_t got;
    do {
        got = ::pread(src.fd, head.data(), head.size(), static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return;
    const auto tag = parse_mp3_info_frame(std::span(head).first(static_cast<std::size_t>(got)));
    if (!tag || tag->sample_rate_hz != info.sample_rate_hz ||
        tag->frames * tag->samples_per_frame != *info.frames)
        return;
    const std::int64_t start =
        av_rescale_q(s.start_time, s.time_base, AVRational{1, static_cast<int>(info.sample_rate_hz)});
    if (start != static_cast<std::int64_t>(tag->encoder_delay) + kMp3DecoderLag) return;
    if (const auto decoded = mp3_decoded_frames(*tag)) info.frames = *decoded;
}

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3])) << 24;
}

// ---- the decode loop ----------------------------------------------------------------------------

enum class PacketVerdict { ok, skip, reset, unsupported, out_of_memory };

PacketVerdict judge(int err) {
    if (err >= 0) return PacketVerdict::ok;
    if (err == AVERROR(ENOMEM)) return PacketVerdict::out_of_memory;
    if (err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS)) return PacketVerdict::unsupported;
    if (err == AVERROR_INPUT_CHANGED) return PacketVerdict::reset;
    // Bad data in one packet, whatever code the decoder chose for it, costs only that packet.
    return PacketVerdict::skip;
}

// Calls visit(tag, planar, convert) with a null pointer of the frame's sample type as the tag.
// Integer formats are scaled by 2 to the power of one less than their width; unsigned ones are then
// shifted down by 1.0. False for a format no decoder of the accepted codecs produces.
template <class Visit>
bool visit_samples(const AVFrame& f, Visit&& visit) {
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            visit(static_cast<const std::uint8_t*>(nullptr), planar, [](std::uint8_t u) { return u / 128.0f - 1.0f; });
            return true;
        case AV_SAMPLE_FMT_S16:
            visit(static_cast<const std::int16_t*>(nullptr), planar, [](std::int16_t s) { return s / 32768.0f; });
            return true;
        case AV_SAMPLE_FMT_S32:
            visit(static_cast<const std::int32_t*>(nullptr), planar,
                  [](std::int32_t s) { return static_cast<float>(s / 2147483648.0); });
            return true;
        case AV_SAMPLE_FMT_S64:
            visit(static_cast<const std::int64_t*>(nullptr), planar, [](std::int64_t s) {
                return static_cast<float>(static_cast<double>(s) / 9223372036854775808.0);
            });
            return true;
        case AV_SAMPLE_FMT_FLT: visit(static_cast<const float*>(nullptr), planar, [](float v) { return v; }); return true;
        case AV_SAMPLE_FMT_DBL:
            visit(static_cast<const double*>(nullptr), planar, [](double v) { return static_cast<float>(v); });
            return true;
        default: return false;
    }
}

// Channel c's samples of the frame and the distance between two of them.
template <class T>
std::pair<const T*, std::size_t> channel_samples(const AVFrame& f, bool planar, std::size_t c, std::size_t channels) {
    if (planar) return {reinterpret_cast<const T*>(f.extended_data[c]), 1};
    return {reinterpret_cast<const T*>(f.extended_data[0]) + c, channels};
}

// The samples are converted a cache-sized piece at a time and appended from there, so the
// channel's fresh memory is written once instead of being zero-filled first.
void append_frame(const AVFrame& f, std::vector<SampleBuffer>& out) {
    visit_samples(f, [&]<class T>(const T*, bool planar, auto convert) {
        constexpr std::size_t kPiece = 1024;
        const std::size_t n = static_cast<std::size_t>(f.nb_samples);
        const std::size_t channels = out.size();
        float piece[kPiece];
        for (std::size_t c = 0; c < channels; ++c) {
            SampleBuffer& dst = out[c];
            const auto [s, stride] = channel_samples<T>(f, planar, c, channels);
            if constexpr (std::is_same_v<T, float>) {
                if (planar) {
                    dst.append(s, n);
                    continue;
                }
            }
            for (std::size_t at = 0; at < n; at += kPiece) {
                const std::size_t count = std::min(kPiece, n - at);
                const T* from = s + at * stride;
                if (planar) {
                    for (std::size_t i = 0; i < count; ++i) piece[i] = convert(from[i]);
                } else {
                    for (std::size_t i = 0; i < count; ++i) piece[i] = convert(from[i * stride]);
                }
                dst.append(piece, count);
            }
        }
    });
}

// Interleaved 16- and 32-bit stereo, what FLAC, WAV and most lossless decoders give, split into the
// two channels eight frames at a time. The same bits as the one-sample conversion: an integer of
// up to 24 significant bits is exact as a float, a wider one is rounded once either way, and the
// scale is a power of two.
template <class T, class Lanes, class Floats>
[[gnu::always_inline]] inline std::size_t split_stereo_lanes(const T* s, float* left, float* right,
                                                             std::size_t n, float scale) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Lanes a, b;  // frames i ... i + 3 and i + 4 ... i + 7
        __builtin_memcpy(&a, s + 2 * i, sizeof a);
        __builtin_memcpy(&b, s + 2 * i + 8, sizeof b);
        const Lanes l = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        const Lanes r = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
        const Floats fl = __builtin_convertvector(l, Floats) * scale;
        const Floats fr = __builtin_convertvector(r, Floats) * scale;
        __builtin_memcpy(left + i, &fl, sizeof fl);
        __builtin_memcpy(right + i, &fr, sizeof fr);
    }
    return i;
}

typedef std::int16_t I16x8 __attribute__((vector_size(16)));
typedef std::int32_t I32x8 __attribute__((vector_size(32)));
typedef float F32x8 __attribute__((vector_size(32)));

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t split_stereo_avx2(const std::int16_t* s, float* l, float* r,
                                                              std::size_t n, float scale) {
    return split_stereo_lanes<std::int16_t, I16x8, F32x8>(s, l, r, n, scale);
}
__attribute__((target("avx2"))) std::size_t split_stereo_avx2(const std::int32_t* s, float* l, float* r,
                                                              std::size_t n, float scale) {
    return split_stereo_lanes<std::int32_t, I32x8, F32x8>(s, l, r, n, scale);
}
#endif

// The frames split so far; the caller converts the rest one by one.
template <class T>
std::size_t split_stereo(const T* s, float* left, float* right, std::size_t n) {
    if constexpr (std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t>) {
        constexpr float scale = std::is_same_v<T, std::int16_t> ? 1.0f / 32768.0f : 1.0f / 2147483648.0f;
#if defined(__x86_64__)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) return split_stereo_avx2(s, left, right, n, scale);
#endif
        if constexpr (std::is_same_v<T, std::int16_t>)
            return split_stereo_lanes<T, I16x8, F32x8>(s, left, right, n, scale);
        else
            return split_stereo_lanes<T, I32x8, F32x8>(s, left, right, n, scale);
    }
    return 0;
}

// The frame's samples converted straight into `out` (room for them in every channel): no copy
// between the decoder's buffer and the sink's. False when the format is unknown.
bool write_frame(const AVFrame& f, std::span<float* const> out) {
    return visit_samples(f, [&]<class T>(const T*, bool planar, auto convert) {
        const std::size_t n = static_cast<std::size_t>(f.nb_samples);
        if (!planar && out.size() == 2) {
            // Interleaved stereo, the common case, in one pass.
            const T* s = reinterpret_cast<const T*>(f.extended_data[0]);
            float* left = out[0];
            float* right = out[1];
            for (std::size_t i = split_stereo(s, left, right, n); i < n; ++i) {
                left[i] = convert(s[2 * i]);
                right[i] = convert(s[2 * i + 1]);
            }
            return;
        }
        for (std::size_t c = 0; c < out.size(); ++c) {
            const auto [s, stride] = channel_samples<T>(f, planar, c, out.size());
            float* to = out[c];
            if (planar) {
                for (std::size_t i = 0; i < n; ++i) to[i] = convert(s[i]);
            } else {
                for (std::size_t i = 0; i < n; ++i) to[i] = convert(s[i * stride]);
            }
        }
    });
}

bool known_sample_format(int format) {
    switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL: return true;
        default: return false;
    }
}

// Both the MP4 reader and the Ogg reader know a stream's exact length (an edit list's duration, the
// last page's granule position) but do not cut the decoded audio to it: the MP4 reader hands out
// the end padding of the last packet, and for Vorbis the Ogg reader cuts one short block too many
// (its durations count audio for the first packet, which decodes to none). The stated length
// decides; only a difference the size of codec padding is mended, so a wrong header cannot cost or
// invent real audio.
constexpr std::uint64_t kMaxEndPadding = 8192;

std::optional<std::uint64_t> stated_frames(const AVStream& stream, double rate_hz) {
    if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0 || stream.time_base.num <= 0 ||
        stream.time_base.den <= 0)
        return std::nullopt;
    const auto rate = static_cast<int>(rate_hz);
    const std::int64_t want = av_rescale_q(stream.duration, stream.time_base, AVRational{1, rate});
    if (want <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(want);
}

void trim_to_stated_length(const AVStream& stream, DecodeRun& run) {
    if (!run.any_usable || run.channels.empty()) return;
    const auto want = stated_frames(stream, run.sample_rate_hz);
    const std::uint64_t have = run.channels.front().size();
    if (!want || have <= *want || have - *want > kMaxEndPadding) return;
    for (auto& ch : run.channels) ch.resize(static_cast<std::size_t>(*want));
}

}  // namespace

// ---- opening and probing ------------------------------------------------------------------------

struct MediaFile::Impl {
    FileSource src;
    std::unique_ptr<AVIOContext, IoCloser> io;
    std::unique_ptr<AVFormatContext, FormatCloser> fmt;
    std::vector<StreamInfo> streams;

    ~Impl() {
        fmt.reset();  // before the reader it uses
        io.reset();
        if (src.fd >= 0) ::close(src.fd);
    }
};

MediaFile::MediaFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaFile::MediaFile(MediaFile&&) noexcept = default;
MediaFile& MediaFile::operator=(MediaFile&&) noexcept = default;
MediaFile::~MediaFile() = default;

const std::vector<StreamInfo>& MediaFile::streams() const { return impl_->streams; }
std::uint64_t MediaFile::file_size_bytes() const { return static_cast<std::uint64_t>(impl_->src.size); }

Result<MediaFile, OpenFailure> MediaFile::open(const std::filesystem::path& path,
                                               std::string_view extension_hint, Containers containers) {
    quiet_library();
    auto impl = std::make_unique<Impl>();
    // Non-blocking so that a FIFO without a writer cannot hold the thread; only regular files go on.
    impl->src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (impl->src.fd < 0) return Err{OpenFailure::cannot_open};
    struct stat st {};
    if (::fstat(impl->src.fd, &st) != 0) return Err{OpenFailure::cannot_open};
    if (!S_ISREG(st.st_mode)) return Err{OpenFailure::not_regular};
    impl->src.size = st.st_size;
    impl->src.budget = 16 * static_cast<std::uint64_t>(st.st_size) + (1u << 20);

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) throw std::bad_alloc();
    impl->io.reset(
        avio_alloc_context(buffer, kIoBufferBytes, 0, &impl->src, read_packet, nullptr, seek_source));
    if (!impl->io) {
        av_free(buffer);
        throw std::bad_alloc();
    }

    // The name only carries the extension for the probe; the content decides.
    const std::string hint =
        extension_hint.empty() ? std::string("input") : "input." + std::string(extension_hint);
    const AVInputFormat* found = nullptr;
    if (av_probe_input_buffer2(impl->io.get(), &found, hint.c_str(), nullptr, 0, 0) < 0 ||
        !accepted_demuxer(found, containers))
        return Err{OpenFailure::unrecognised};

    AVFormatContext* ctx = avformat_alloc_context();
    if (ctx == nullptr) throw std::bad_alloc();
    ctx->pb = impl->io.get();
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->interrupt_callback.callback = interrupt_when_over_budget;
    ctx->interrupt_callback.opaque = &impl->src;
    if (avformat_open_input(&ctx, hint.c_str(), found, nullptr) < 0) return Err{OpenFailure::unrecognised};
    impl->fmt.reset(ctx);
    if (reads_ahead(found)) {
        // Without the parameters a raw stream's decoder cannot be set up (and an MPEG audio stream's
        // layer stays unknown); a failure leaves them unset.
        avformat_find_stream_info(ctx, nullptr);
    }
    if (impl->src.over_budget) return Err{OpenFailure::unrecognised};

    const bool asf_encrypted = is_demuxer(found, "asf") && asf_header_declares_encryption(impl->src.fd);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* s = ctx->streams[i];
        const AVCodecParameters* par = s->codecpar;
        StreamInfo info;
        info.is_audio = par->codec_type == AVMEDIA_TYPE_AUDIO;
        info.codec = avcodec_get_name(par->codec_id);
        info.codec_tag = par->codec_tag;
        info.sample_rate_hz = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 0;
        info.bits_per_raw =
            par->bits_per_raw_sample > 0 ? static_cast<std::uint32_t>(par->bits_per_raw_sample) : 0;
        info.bits_per_coded =
            par->bits_per_coded_sample > 0 ? static_cast<std::uint32_t>(par->bits_per_coded_sample) : 0;
        info.channel_count =
            par->ch_layout.nb_channels > 0 ? static_cast<std::uint32_t>(par->ch_layout.nb_channels) : 0;
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0 && par->sample_rate > 0 &&
            s->time_base.num > 0 && s->time_base.den > 0) {
            const std::int64_t frames =
                av_rescale_q(s->duration, s->time_base, AVRational{1, par->sample_rate});
            if (frames > 0) info.frames = static_cast<std::uint64_t>(frames);
        }
        if (par->codec_id == AV_CODEC_ID_FLAC) fill_from_flac_streaminfo(*par, info);
        if (par->codec_id == AV_CODEC_ID_MP3 && is_demuxer(found, "mp3"))
            state_mp3_decoded_length(*s, impl->src, info);
        std::size_t init_size = 0;
        info.encrypted =
            asf_encrypted ||
            av_stream_get_side_data(s, AV_PKT_DATA_ENCRYPTION_INIT_INFO, &init_size) != nullptr ||
            par->codec_tag == fourcc("drms") || par->codec_tag == fourcc("drmi") ||
            par->codec_tag == fourcc("enca");
        impl->streams.push_back(std::move(info));
    }
    return MediaFile(std::move(impl));
}

// ---- decoding -----------------------------------------------------------------------------------

namespace {

struct OpenedDecoder {
    std::unique_ptr<AVCodecContext, CodecCloser> dec;
    bool ogg_vorbis = false;
    std::uint32_t decoder_bits = 0;  // significant bits per sample the opened decoder saw, 0: none
};

Result<OpenedDecoder, DecoderFailure> open_decoder(AVFormatContext* fmt, std::size_t index) {
    AVStream* stream = fmt->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return Err{DecoderFailure::no_decoder};
    OpenedDecoder out;
    out.dec.reset(avcodec_alloc_context3(codec));
    if (!out.dec) throw std::bad_alloc();
    AVCodecContext* dec = out.dec.get();
    if (avcodec_parameters_to_context(dec, stream->codecpar) < 0) return Err{DecoderFailure::refused};
    dec->pkt_timebase = stream->time_base;
    dec->thread_count = 1;  // the analysis workers give the parallelism
    // Vorbis in Ogg: the start trimming is applied here, the end by the stream's stated length.
    out.ogg_vorbis = is_demuxer(fmt->iformat, "ogg") && stream->codecpar->codec_id == AV_CODEC_ID_VORBIS;
    if (out.ogg_vorbis) dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (avcodec_open2(dec, codec, nullptr) < 0) return Err{DecoderFailure::refused};
    // Lossless decoders learn the sample width from their set-up data when the container left it out.
    out.decoder_bits = dec->bits_per_raw_sample > 0 ? static_cast<std::uint32_t>(dec->bits_per_raw_sample) : 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (i != index) fmt->streams[i]->discard = AVDISCARD_ALL;
    }
    return out;
}

// The frames a Vorbis frame asks to drop from the front, from its side data.
std::uint64_t frames_to_skip(const AVFrame& f) {
    const AVFrameSideData* side = av_frame_get_side_data(&f, AV_FRAME_DATA_SKIP_SAMPLES);
    if (side == nullptr || side->size < 4) return 0;
    return static_cast<std::uint64_t>(side->data[0]) | static_cast<std::uint64_t>(side->data[1]) << 8 |
           static_cast<std::uint64_t>(side->data[2]) << 16 | static_cast<std::uint64_t>(side->data[3]) << 24;
}

// Reads the packets of stream `index` and hands every decoded frame to `take`, then the frames the
// decoder still holds at the end. How the loop ended; the caller applies the end trimming.
LoopEnd decode_packets(AVFormatContext* fmt, AVCodecContext* dec, std::size_t index, std::uint64_t size,
                       const bool& over_budget, const std::function<void(const AVFrame&)>& take) {
    std::unique_ptr<AVPacket, PacketCloser> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    if (!pkt || !frame) throw std::bad_alloc();
    LoopEnd end = LoopEnd::end_of_file;

    // Drains the frames that the decoder holds. False when the stream must stop with `end` set.
    // A well-formed packet yields a handful of frames; tens of thousands means a decoder in a loop.
    constexpr int kMaxFramesPerDrain = 1 << 16;
    auto drain = [&]() -> bool {
        for (int i = 0; i < kMaxFramesPerDrain; ++i) {
            const int r = avcodec_receive_frame(dec, frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            switch (judge(r)) {
                case PacketVerdict::ok:
                    take(*frame);
                    av_frame_unref(frame.get());
                    continue;
                case PacketVerdict::out_of_memory: throw std::bad_alloc();
                case PacketVerdict::unsupported: end = LoopEnd::unsupported_error; return false;
                case PacketVerdict::reset: avcodec_flush_buffers(dec); return true;
                case PacketVerdict::skip: return true;
            }
        }
        end = LoopEnd::runaway;
        return false;
    };

    // Every packet consumes bytes of the file; a reader that hands out far more packets or bytes
    // than the file holds is repeating itself.
    const std::uint64_t max_packets = size + 65536;
    const std::uint64_t max_packet_bytes = 2 * size + (1u << 20);
    constexpr int kMaxRetries = 1000;
    std::uint64_t packets = 0, packet_bytes = 0;
    int retries = 0;
    bool at_end = false;
    for (;;) {
        const int r = av_read_frame(fmt, pkt.get());
        if (r == AVERROR(EAGAIN)) {
            if (++retries > kMaxRetries) {
                end = LoopEnd::runaway;
                break;
            }
            continue;
        }
        retries = 0;
        if (r < 0) {
            if (r == AVERROR(ENOMEM)) throw std::bad_alloc();
            at_end = true;
            break;
        }
        ++packets;
        packet_bytes += static_cast<std::uint64_t>(std::max(pkt->size, 0));
        if (packets > max_packets || packet_bytes > max_packet_bytes) {
            av_packet_unref(pkt.get());
            end = LoopEnd::runaway;
            break;
        }
        if (pkt->stream_index != static_cast<int>(index)) {
            av_packet_unref(pkt.get());
            continue;
        }
        std::size_t side_size = 0;
        if (av_packet_get_side_data(pkt.get(), AV_PKT_DATA_ENCRYPTION_INFO, &side_size) != nullptr) {
            av_packet_unref(pkt.get());
            end = LoopEnd::encrypted;
            break;
        }
        int s = avcodec_send_packet(dec, pkt.get());
        if (s == AVERROR(EAGAIN)) {
            if (!drain()) break;
            s = avcodec_send_packet(dec, pkt.get());
        }
        av_packet_unref(pkt.get());
        bool stop = false;
        switch (judge(s)) {
            case PacketVerdict::ok: stop = !drain(); break;
            case PacketVerdict::out_of_memory: throw std::bad_alloc();
            case PacketVerdict::unsupported:
                end = LoopEnd::unsupported_error;
                stop = true;
                break;
            case PacketVerdict::reset: avcodec_flush_buffers(dec); break;
            case PacketVerdict::skip: break;
        }
        if (stop) break;
    }
    if (at_end) {
        if (over_budget) {
            end = LoopEnd::runaway;
        } else if (avcodec_send_packet(dec, nullptr) >= 0) {
            drain();  // the frames the decoder still holds, with the end trimming applied
        }
    }
    return end;
}

// Whether a frame may be taken, and the rate it carries.
int usable_rate(const AVCodecContext& dec, const AVFrame& f) {
    // The MPEG audio decoder stamps a frame with the rate of the frame before it and updates the
    // context after decoding; the context holds the rate of the frame just decoded.
    const int rate = dec.sample_rate > 0 ? dec.sample_rate : f.sample_rate;
    if (rate <= 0 || f.ch_layout.nb_channels <= 0 || !known_sample_format(f.format)) return 0;
    return rate;
}

}  // namespace

Result<DecodeRun, DecoderFailure> MediaFile::decode(std::size_t index, std::uint64_t reserve_frames) {
    AVFormatContext* fmt = impl_->fmt.get();
    AVStream* stream = fmt->streams[index];
    auto opened = open_decoder(fmt, index);
    if (!opened) return Err{opened.error()};
    AVCodecContext* dec = opened.value().dec.get();
    const bool ogg_vorbis = opened.value().ogg_vorbis;

    DecodeRun run;
    run.decoder_bits = opened.value().decoder_bits;
    const StreamInfo& info = impl_->streams[index];
    if (info.channel_count > 0 && reserve_frames > 0) {
        // A header may claim any length; never reserve more than the file's bytes can carry. Plain
        // PCM has a fixed size per frame; compressed audio rarely packs more than 16 frames a byte.
        const std::uint64_t size = file_size_bytes();
        const int bits = av_get_bits_per_sample(stream->codecpar->codec_id);
        const std::uint64_t cap =
            bits > 0 ? size * 8 / (static_cast<std::uint64_t>(bits) * info.channel_count) + 1 : size * 16 + 1;
        const std::uint64_t reserve = std::min(reserve_frames, cap);
        run.channels.assign(info.channel_count, {});
        for (auto& ch : run.channels) {
            // A length the system will not even set address space aside for is not believed; the
            // channels grow as the audio comes, and memory that really runs out still throws.
            if (!ch.try_reserve(static_cast<std::size_t>(reserve))) {
                for (auto& c : run.channels) c.release();
                break;
            }
        }
    }
    // Declared after `run`: it stops before the channels it touches can go away.
    std::optional<RoomToucher> toucher;
    if (!run.channels.empty() && run.channels.front().capacity() > 0) toucher.emplace(run.channels);

    int fixed_channels = 0;
    std::uint64_t pending_skip = 0;  // frames still to drop from the front, where trimming is ours
    const auto take_frame = [&](const AVFrame& f) {
        const int rate = usable_rate(*dec, f);
        if (rate == 0) return;
        const int channels = f.ch_layout.nb_channels;
        if (!run.any_usable) {
            run.any_usable = true;
            run.sample_rate_hz = rate;
            fixed_channels = channels;
            if (f.ch_layout.order == AV_CHANNEL_ORDER_NATIVE &&
                std::popcount(f.ch_layout.u.mask) == static_cast<int>(channels))
                run.channel_mask = f.ch_layout.u.mask;
            if (run.channels.size() != static_cast<std::size_t>(channels)) {
                if (toucher) toucher->stop();
                run.channels.clear();
                run.channels.resize(static_cast<std::size_t>(channels));
            }
        }
        if (ogg_vorbis) pending_skip += frames_to_skip(f);
        if (f.nb_samples <= 0 || channels != fixed_channels) return;
        const std::size_t before = run.channels.front().size();
        if (toucher && before + static_cast<std::size_t>(f.nb_samples) > run.channels.front().capacity())
            toucher->stop();  // the channels are about to grow, and may move
        append_frame(f, run.channels);
        if (pending_skip > 0) {
            const auto drop = static_cast<std::size_t>(
                std::min<std::uint64_t>(pending_skip, static_cast<std::uint64_t>(f.nb_samples)));
            for (auto& ch : run.channels) ch.erase(before, drop);
            pending_skip -= drop;
        }
        if (toucher) toucher->written(run.channels.front().size());
    };
    run.end = decode_packets(fmt, dec, index, file_size_bytes(), impl_->src.over_budget, take_frame);
    if (toucher) toucher->stop();
    if (is_demuxer(fmt->iformat, "mov") || ogg_vorbis) trim_to_stated_length(*stream, run);
    return run;
}

Result<StreamRun, DecoderFailure> MediaFile::decode_stream(std::size_t index, BlockSink& sink) {
    AVFormatContext* fmt = impl_->fmt.get();
    AVStream* stream = fmt->streams[index];
    auto opened = open_decoder(fmt, index);
    if (!opened) return Err{opened.error()};
    AVCodecContext* dec = opened.value().dec.get();
    const bool ogg_vorbis = opened.value().ogg_vorbis;

    StreamRun run;
    run.decoder_bits = opened.value().decoder_bits;
    int fixed_channels = 0;
    std::uint64_t pending_skip = 0;
    // The readers whose end padding is cut to the stated length afterwards: the last frames are
    // held back until the end tells how many of them are audio.
    const bool may_trim = is_demuxer(fmt->iformat, "mov") || ogg_vorbis;
    std::vector<SampleBuffer> piece, held;
    std::vector<const float*> pointers;
    const auto emit = [&](std::vector<SampleBuffer>& from, std::size_t frames) {
        if (frames == 0) return;
        for (std::size_t c = 0; c < from.size(); ++c) pointers[c] = from[c].data();
        sink.block(pointers, frames);
        run.frames += frames;
    };
    const auto take_frame = [&](const AVFrame& f) {
        const int rate = usable_rate(*dec, f);
        if (rate == 0) return;
        const int channels = f.ch_layout.nb_channels;
        if (!run.any_usable) {
            run.any_usable = true;
            run.sample_rate_hz = rate;
            fixed_channels = channels;
            piece.resize(static_cast<std::size_t>(channels));
            held.resize(static_cast<std::size_t>(channels));
            pointers.resize(static_cast<std::size_t>(channels));
            const StreamInfo& info = impl_->streams[index];
            std::optional<std::uint64_t> stated = info.frames;
            if (info.sample_rate_hz != static_cast<std::uint32_t>(rate)) stated.reset();
            // An Ogg Opus stream's length counts the pre-skip that the decoder drops.
            const int pre_skip = stream->codecpar->initial_padding;
            if (stated && is_demuxer(fmt->iformat, "ogg") && stream->codecpar->codec_id == AV_CODEC_ID_OPUS &&
                pre_skip > 0 && *stated > static_cast<std::uint64_t>(pre_skip))
                *stated -= static_cast<std::uint64_t>(pre_skip);
            sink.start(run.sample_rate_hz, static_cast<std::size_t>(channels), stated);
        }
        if (ogg_vorbis) pending_skip += frames_to_skip(f);
        if (f.nb_samples <= 0 || channels != fixed_channels) return;
        if (!may_trim && known_sample_format(f.format)) {
            // Straight into the sink's own memory where it offers some.
            const auto n = static_cast<std::size_t>(f.nb_samples);
            if (const std::span<float* const> room = sink.room(n); !room.empty()) {
                write_frame(f, room);
                sink.commit(n);
                run.frames += n;
                return;
            }
        }
        for (auto& ch : piece) ch.clear();
        append_frame(f, piece);
        if (pending_skip > 0) {
            const auto drop = static_cast<std::size_t>(
                std::min<std::uint64_t>(pending_skip, static_cast<std::uint64_t>(f.nb_samples)));
            for (auto& ch : piece) ch.erase(0, drop);
            pending_skip -= drop;
        }
        if (!may_trim) {
            emit(piece, piece.front().size());
            return;
        }
        for (std::size_t c = 0; c < piece.size(); ++c) held[c].append(piece[c].data(), piece[c].size());
        if (held.front().size() > 2 * kMaxEndPadding) {
            const std::size_t out = held.front().size() - kMaxEndPadding;
            emit(held, out);
            for (auto& ch : held) ch.erase(0, out);
        }
    };
    run.end = decode_packets(fmt, dec, index, file_size_bytes(), impl_->src.over_budget, take_frame);
    if (may_trim && run.any_usable) {
        std::uint64_t keep = held.front().size();
        const std::uint64_t have = run.frames + keep;
        if (const auto want = stated_frames(*stream, run.sample_rate_hz);
            want && *want < have && have - *want <= kMaxEndPadding)
            keep = *want - run.frames;
        emit(held, static_cast<std::size_t>(keep));
    }
    return run;
}

}  // namespace kestrune::media
