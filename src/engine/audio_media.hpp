#pragma once
// The media demuxing and decoding engine under both decoders: opens one regular file through its own
// reader, recognises its container from the content among a fixed set, lists its streams and decodes
// one audio stream to planar 32-bit float. The callers decide which stream, how to name its codec
// and what a failure means; this layer only reports facts.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sample_buffer.hpp"

namespace kestrune::media {

// Which containers may be recognised.
enum class Containers {
    core,  // WAV (and its 64-bit kin), AIFF, CAF, FLAC, WavPack, MPEG audio, MP4 family, Ogg, Matroska/WebM
    wide,  // those plus raw AAC, AC-3/E-AC-3, AMR, AU, ASF, AVI, MPEG program and transport streams
};

// One stream of an opened file as its container describes it.
struct StreamInfo {
    bool is_audio = false;
    std::string codec;  // the decoding library's codec name ("pcm_s16le", "mp3", "wmav2"), "none" if unknown
    std::uint32_t codec_tag = 0;          // the container's four-character code, 0 if none
    std::uint32_t sample_rate_hz = 0;     // 0: not given
    std::uint32_t bits_per_raw = 0;       // significant bits per sample, 0: not given
    std::uint32_t bits_per_coded = 0;     // bits per sample as stored, 0: not given
    std::uint32_t channel_count = 0;      // 0: not given
    std::optional<std::uint64_t> frames;  // total frames per channel, when the container says
    bool encrypted = false;               // the container declares the stream's samples encrypted
};

enum class OpenFailure {
    cannot_open,   // the file could not be opened for reading
    not_regular,   // a folder, FIFO, socket or device
    unrecognised,  // no accepted container recognised, the reader refused it, or a read error
};

enum class DecoderFailure {
    no_decoder,  // no decoder serves the stream's codec
    refused,     // the decoder refused the stream's parameters
};

// How a decode loop ended.
enum class LoopEnd {
    end_of_file,        // the reader reached the end, or failed reading, which counts the same
    unsupported_error,  // the decoder met a feature it does not handle
    encrypted,          // a packet of the stream carries encryption information
    runaway,            // the reader or decoder kept going without progress past every sane bound
};

struct DecodeRun {
    std::vector<SampleBuffer> channels;        // all of one length
    double sample_rate_hz = 0.0;               // of the first usable buffer
    bool any_usable = false;                   // a buffer with a rate and channels came
    std::uint32_t decoder_bits = 0;            // significant bits per sample the opened decoder saw, 0: none
    // The speaker of each channel as the first usable buffer declared it, one bit each in the WAVE
    // order (front left 0x1, front right 0x2, front centre 0x4, LFE 0x8, back left 0x10, ...); 0
    // when it declared none, or not as one bit per channel.
    std::uint64_t channel_mask = 0;
    LoopEnd end = LoopEnd::end_of_file;
};

// What a streamed decode hands its samples to, in order.
class BlockSink {
   public:
    virtual ~BlockSink() = default;
    // Once, before the first block: the rate and channel count that the first usable buffer fixed,
    // and the length the container states at that rate, if it states one (which may be wrong).
    virtual void start(double sample_rate_hz, std::size_t channels, std::optional<std::uint64_t> stated_frames) = 0;
    // `frames` frames of every channel, one pointer per channel; valid only during the call.
    virtual void block(std::span<const float* const> channels, std::size_t frames) = 0;
    // Room for the next `frames` frames, one pointer per channel, that the decoder writes and then
    // hands over with commit(frames) in place of block(); empty (the default) where the sink has
    // none, and block() is called instead.
    virtual std::span<float* const> room(std::size_t /*frames*/) { return {}; }
    virtual void commit(std::size_t /*frames*/) {}
};

// How a streamed decode went; the samples themselves went to the sink.
struct StreamRun {
    double sample_rate_hz = 0.0;
    bool any_usable = false;
    std::uint32_t decoder_bits = 0;
    std::uint64_t frames = 0;  // per channel, handed to the sink
    LoopEnd end = LoopEnd::end_of_file;
};

// Whether a read of a media file on this thread failed since the last reset (EIO from a failing
// disk, a network share that went away): such a failure may pass, so it must not be remembered.
bool read_failed_on_this_thread();
void reset_read_failure_on_this_thread();
void note_read_failure_on_this_thread();

class MediaFile {
   public:
    // Opens and probes `path`; `extension_hint` (lower case, may be empty) only helps the probe. Raw
    // and transport streams, whose headers leave stream parameters out, are read ahead a little.
    static Result<MediaFile, OpenFailure> open(const std::filesystem::path& path,
                                               std::string_view extension_hint, Containers containers);
    MediaFile(MediaFile&&) noexcept;
    MediaFile& operator=(MediaFile&&) noexcept;
    ~MediaFile();

    const std::vector<StreamInfo>& streams() const;
    std::uint64_t file_size_bytes() const;

    // Decodes stream `index` from the current position to the end with one decoder thread, applying
    // the container's gapless trimming: encoder delay and end padding, cut to an MP4 edit list's or an
    // Ogg Vorbis stream's stated length. Buffers whose rate or channel count is 0 are skipped; the
    // first usable buffer fixes rate and channel count, later buffers of another channel count are
    // dropped. Packets that fail to decode are skipped; a feature the decoder does not handle ends
    // the loop and keeps what came. `reserve_frames` is reserved per channel up front (bounded by
    // what the file can hold). Throws std::bad_alloc when memory runs out.
    Result<DecodeRun, DecoderFailure> decode(std::size_t index, std::uint64_t reserve_frames);
    // The same samples as `decode`, handed to `sink` as they come instead of being kept: only the
    // last few thousand frames of a stream whose end padding is cut afterwards are held back.
    // Throws what the sink throws, and std::bad_alloc when memory runs out.
    Result<StreamRun, DecoderFailure> decode_stream(std::size_t index, BlockSink& sink);

   private:
    struct Impl;
    explicit MediaFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::media
