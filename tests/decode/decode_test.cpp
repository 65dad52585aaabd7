/*
 * Tests file decoding from start to finish. Fixtures are written into a temporary folder, some by
 * hand and some by the local ffmpeg, and then passed to decode_file_using or stream_for_analysis.
 * The first test checks each result against a Want record: codec, bit depth, float and lossless
 * flags, rate, channel count, frame count and sample error. The second decoder is a function
 * argument. FakeSecond replaces it with a static answer and a call counter, so tests can see when
 * it is asked and which of its answers survive. Rows whose fixture ffmpeg cannot make are printed
 * as skipped rather than failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <thread>
#include <variant>

#include "engine/audio_media.hpp"
#include "engine/decode.hpp"
#include "engine/test_song.hpp"
#include "decode/fixtures.hpp"
#include "platform/audio/fallback_decoder.hpp"

namespace kestrune {
using namespace kestrune::platform;
namespace {

using testing::TempDir;

// One second of audio at 48 kHz. expect_matches_source loops to kFrames, so `src` must hold that
// many interleaved stereo frames.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 48000;

// How a fixture must come out. `frame_slack` widens the frame count both ways for codecs without
// gapless data. `max_rms_error` < 0 asks for bit-exact samples, NaN skips the comparison.
struct Want {
    // When set, every other field is ignored: expect_outcome compares only the failure kind and
    // returns.
    std::optional<FailureKind> failure;
    std::string codec = {};
    std::optional<std::uint32_t> bits = {};
    bool is_float = false;
    bool lossless = false;
    double rate = kRate;
    std::size_t channels = 2;
    std::size_t frames = kFrames;
    std::size_t frame_slack = 0;
    double max_rms_error = -1.0;
};

// Aggregate initialisation sets only `failure`; every other field keeps its default.
Want fails(FailureKind k) { return Want{k}; }
// Lossless rows keep kRate, 2 channels, kFrames, no slack and max_rms_error -1. So whenever the
// length matches, samples must equal the source bit for bit.
Want pcm(std::string codec, std::uint32_t bits, bool is_float = false) {
    return Want{std::nullopt, std::move(codec), bits, is_float, true};
}
// The positional list follows Want's field order (failure, codec, bits, is_float, lossless, rate,
// channels, frames, frame_slack, max_rms_error), so adding or moving a Want field means updating
// this line.
Want lossy(std::string codec, double max_rms_error, std::size_t frame_slack = 0, double rate = kRate) {
    return Want{std::nullopt, std::move(codec), std::nullopt, false, false, rate, 2,
                kFrames,      frame_slack,      max_rms_error};
}

// Compares both channels of the first kFrames frames. `a` must hold at least 2 channels of kFrames
// samples, which expect_outcome ensures before calling.
void expect_matches_source(const DecodedAudio& a, const std::vector<std::int16_t>& src,
                           double max_rms_error) {
    if (std::isnan(max_rms_error)) return;
    double err = 0.0;
    std::size_t mismatches = 0;
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < kFrames; ++i) {
            // `src` is interleaved, with frame i's left sample at 2i and right at 2i+1. Dividing
            // by 32768 maps -32768 to exactly -1.0, the same scaling a lossless decode must
            // produce.
            const float want = src[2 * i + c] / 32768.0f;
            const float got = a.channels[c][i];
            // Exact mismatches are counted in both modes but only judged in the lossless branch.
            if (got != want) ++mismatches;
            // Squared error is summed in double so 96000 small terms do not lose precision.
            err += (double(got) - want) * (double(got) - want);
        }
    }
    if (max_rms_error < 0) {
        EXPECT_EQ(mismatches, 0u) << "lossless decode differs from the source";
    } else {
        // RMS over all 2 * kFrames samples in full-scale units. For example, 0.02 allows an
        // average error of 2% of full scale.
        EXPECT_LE(std::sqrt(err / (2.0 * kFrames)), max_rms_error);
    }
}

// ASSERT_* inside this void helper returns only from the helper. The calling loop goes on to the
// next row.
void expect_outcome(const Result<DecodedAudio, FailureKind>& got, const Want& want,
                    const std::vector<std::int16_t>& src) {
    if (want.failure) {
        ASSERT_FALSE(got.ok()) << "decoded, wanted " << failure_kind_name(*want.failure);
        EXPECT_EQ(failure_kind_name(got.error()), failure_kind_name(*want.failure));
        return;
    }
    ASSERT_TRUE(got.ok()) << "failed with " << failure_kind_name(got.error());
    const DecodedAudio& a = got.value();
    ASSERT_TRUE(a.format.has_value());
    EXPECT_EQ(a.format->codec, want.codec);
    EXPECT_EQ(a.format->bitDepth, want.bits);
    EXPECT_EQ(a.format->isFloat, want.is_float);
    EXPECT_EQ(a.format->isLossless, want.lossless);
    EXPECT_EQ(a.sampleRate, want.rate);
    ASSERT_EQ(a.channels.size(), want.channels);
    // Every channel must match the first channel's length, so front().size() is the frame count.
    for (const auto& ch : a.channels) ASSERT_EQ(ch.size(), a.channels.front().size());
    const std::size_t frames = a.channels.front().size();
    // The bound is written as frames + slack rather than want.frames - slack to avoid unsigned
    // underflow. MPEG Layer II's slack of 2304 accepts 45696 to 50304 frames.
    EXPECT_GE(frames + want.frame_slack, want.frames);
    EXPECT_LE(frames, want.frames + want.frame_slack);
    // Samples are compared only when the output lines up with the source: no slack, same rate and
    // exactly kFrames. The cut WAV (1000 frames) and slack rows are therefore checked by length
    // alone.
    if (want.frame_slack == 0 && want.rate == kRate && frames == kFrames)
        expect_matches_source(a, src, want.max_rms_error);
}

// The answer of a test's second decoder, and how often it was asked.
struct FakeSecond {
    // Shared by every caller of decode(), so each case resets `calls` and sets `answer` before
    // decoding.
    static inline int calls = 0;
    static inline SecondDecode answer = DecoderDeclined{};
    // Ignores the path and returns a copy of `answer`, counting each call.
    static SecondDecode decode(const std::filesystem::path&) {
        ++calls;
        return answer;
    }
};

TEST(Decode, ClassifiesAndDecodesEveryKindOfFile) {
    TempDir dir;
    // Every ffmpeg-made fixture is encoded from this one source, so lossy rows can be measured
    // against `src`.
    const auto src = testing::stereo_sines(kRate, kFrames);
    const auto wav = testing::wav_pcm16(kRate, src);
    const auto source = dir / "source.wav";
    testing::write_file(source, wav);
    // Each maker keeps `source` by reference and `args` by value. The makers run on threads that
    // are joined before this function returns, so `source` outlives them.
    auto encode = [&](std::vector<std::string> args) {
        return [&source, args](const std::filesystem::path& out) {
            return testing::ffmpeg_encode(source, args, out);
        };
    };
    // The bytes are copied into the maker, so each row owns its data. Hand-made fixtures always
    // report success.
    auto bytes = [](std::vector<std::uint8_t> b) {
        return [b](const std::filesystem::path& out) {
            testing::write_file(out, b);
            return true;
        };
    };
    auto text = [](std::string t) {
        return [t](const std::filesystem::path& out) {
            testing::write_file(out, t);
            return true;
        };
    };
    // RIFF magic followed by 4000 deterministic filler bytes. A WAV-looking start that holds no
    // valid chunks must be judged damaged.
    std::vector<std::uint8_t> junk_riff = {'R', 'I', 'F', 'F'};
    for (int i = 0; i < 4000; ++i) junk_riff.push_back(static_cast<std::uint8_t>(i * 7919 >> 3));
    // A 44-byte header, 1000 whole stereo 16-bit frames (4 bytes each) and 2 bytes of a partial
    // frame. The header still states the full length. The decoder must return exactly the 1000
    // whole frames.
    std::vector<std::uint8_t> cut_wav(wav.begin(), wav.begin() + 44 + 1000 * 4 + 2);

    // `make` writes the fixture at the given path and returns false when it could not be made,
    // which turns the row into a skip.
    struct Row {
        const char* why;
        std::string file;
        std::function<bool(const std::filesystem::path&)> make;
        Want want;
    };
    Want cut = pcm("WAV", 16);
    cut.frames = 1000;
    const Row rows[] = {
        {"16-bit WAV", "pcm16.wav", bytes(wav), pcm("WAV", 16)},
        {"WAV named .mp3 is named by its content", "wav.mp3", bytes(wav), pcm("WAV", 16)},
        {"float WAV", "f32.wav", encode({"-c:a", "pcm_f32le"}), pcm("WAV", 32, true)},
        {"24-bit AIFF", "s24.aiff", encode({"-c:a", "pcm_s24be"}), pcm("AIFF", 24)},
        {"float AIFF-C", "f32.aifc", encode({"-c:a", "pcm_f32be", "-f", "aiff"}), pcm("AIFF", 32, true)},
        {"Wave64 is named by its extension", "x.w64", encode({"-c:a", "pcm_s16le"}), pcm("WAV", 16)},
        {"RF64", "rf.wav", encode({"-c:a", "pcm_s24le", "-rf64", "always"}), pcm("WAV", 24)},
        {"PCM in CAF", "pcm.caf", encode({"-c:a", "pcm_s16le"}), pcm("CAF", 16)},
        {"WavPack in Matroska", "wv.mka", encode({"-c:a", "wavpack"}), pcm("WavPack", 16)},
        {"WavPack", "x.wv", encode({"-c:a", "wavpack"}), pcm("WavPack", 16)},
        {"PCM in Matroska", "pcm.mkv", encode({"-c:a", "pcm_s16le"}), pcm("PCM", 16)},
        {"FLAC", "x.flac", encode({"-c:a", "flac"}), pcm("FLAC", 16)},
        {"ALAC in MP4", "alac.m4a", encode({"-c:a", "alac"}), pcm("ALAC", 16)},
        {"ALAC in CAF", "alac.caf", encode({"-c:a", "alac"}), pcm("ALAC", 16)},
        {"FLAC in Matroska", "flac.mka", encode({"-c:a", "flac"}), pcm("FLAC", 16)},
        {"MP3 trims its encoder delay and padding", "x.mp3", encode({"-c:a", "libmp3lame", "-b:a", "192k"}),
         lossy("MP3", 0.02)},
        {"AAC in MP4 trims to its edit list", "aac.m4a", encode({"-c:a", "aac", "-b:a", "192k"}),
         lossy("AAC", 0.02)},
        {"Vorbis in Ogg ends at its last granule position", "x.ogg",
         encode({"-c:a", "libvorbis", "-q:a", "6"}), lossy("Vorbis", 0.02)},
        {"Opus in Ogg trims its pre-skip", "x.opus", encode({"-c:a", "libopus", "-b:a", "160k"}),
         lossy("Opus", 0.02)},
        {"Opus in WebM", "x.webm", encode({"-c:a", "libopus", "-b:a", "160k"}), lossy("Opus", 0.02)},
        {"MPEG Layer II", "x.mp2", encode({"-c:a", "mp2"}), lossy("MPEG audio", NAN, 2 * 1152)},
        {"WMA, by the second decoder", "x.wma", encode({"-c:a", "wmav2"}), lossy("WMA", NAN, 2048)},
        {"AC-3, by the second decoder", "x.ac3", encode({"-c:a", "ac3"}),
         lossy("Dolby Digital", NAN, 2 * 1536)},
        {"E-AC-3, by the second decoder", "x.ec3", encode({"-c:a", "eac3", "-f", "eac3"}),
         lossy("Dolby Digital", NAN, 2 * 1536)},
        {"MP3 in AVI, by the second decoder", "mp3.avi", encode({"-c:a", "libmp3lame"}),
         lossy("MP3", NAN, 4 * 1152)},
        {"AAC in MPEG-TS, by the second decoder", "aac.ts", encode({"-c:a", "aac"}),
         lossy("AAC", NAN, 3 * 1024)},
        {"video without sound", "video.mp4",
         [](const std::filesystem::path& out) {
             // An MPEG-4 video with no audio stream at all, which must be reported as
             // noAudioTrack.
             return testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc=size=32x32:rate=5:duration=0.4", "-c:v", "mpeg4",
                                          out.string()});
         },
         fails(FailureKind::noAudioTrack)},
        {"encrypted AAC in MP4", "locked.m4a",
         encode({"-c:a", "aac", "-encryption_scheme", "cenc-aes-ctr", "-encryption_key",
                 "00112233445566778899aabbccddeeff", "-encryption_kid", "00112233445566778899aabbccddeeff"}),
         fails(FailureKind::protected_)},
        {"an image", "picture.png",
         [](const std::filesystem::path& out) {
             // A single-frame PNG image, which must be classified as notAudio.
             return testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc=size=32x32", "-frames:v", "1", out.string()});
         },
         fails(FailureKind::notAudio)},
        {"zero bytes named .wav", "empty.wav", bytes({}), fails(FailureKind::empty)},
        {"zero bytes named .flac", "empty.flac", bytes({}), fails(FailureKind::empty)},
        {"zero bytes named .mp3", "empty.mp3", bytes({}), fails(FailureKind::empty)},
        {"zero bytes without extension", "empty", bytes({}), fails(FailureKind::empty)},
        {"text named .mp3", "text.mp3", text("just some words\n"), fails(FailureKind::unsupported)},
        {"text named .xyz", "text.xyz", text("just some words\n"), fails(FailureKind::notAudio)},
        {"text without extension", "README", text("just some words\n"), fails(FailureKind::notAudio)},
        {"text named .m4p", "text.m4p", text("just some words\n"), fails(FailureKind::protected_)},
        {"RIFF header cut short", "short.wav",
         bytes(std::vector<std::uint8_t>(wav.begin(), wav.begin() + 20)), fails(FailureKind::damaged)},
        {"RIFF full of junk", "junk.wav", bytes(junk_riff), fails(FailureKind::damaged)},
        {"WAV cut in its data keeps what is there", "cut.wav", bytes(cut_wav), cut},
    };
    // Encoding is most of this test's time: four makers at once.
    constexpr std::size_t kMakers = 4;
    // The rows are striped across makers: maker m makes rows m, m+4, m+8 and so on, so maker 1
    // handles rows 1, 5, 9.
    const std::size_t n = std::size(rows);
    // vector<char> rather than vector<bool>. vector<bool> packs elements into shared bits, so
    // threads writing different rows could collide.
    std::vector<char> made(n, 0);
    std::vector<std::thread> makers;
    for (std::size_t m = 0; m < kMakers; ++m) {
        makers.emplace_back([&, m] {
            for (std::size_t i = m; i < n; i += kMakers) made[i] = rows[i].make(dir / rows[i].file) ? 1 : 0;
        });
    }
    // All makers must finish before `made` is read. Decoding then runs on this thread, one row at
    // a time.
    for (auto& t : makers) t.join();
    for (std::size_t i = 0; i < n; ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.why);
        // The skip is printed in gtest's own style so it is visible in the log without failing the
        // test.
        if (!made[i]) {
            std::cout << "[ SKIPPED  ] " << row.why << ": the local ffmpeg cannot make " << row.file << "\n";
            continue;
        }
        // decode_with_fallback is the second decoder here, which the WMA, AC-3, AVI and MPEG-TS
        // rows need.
        expect_outcome(decode_file_using(dir / row.file, decode_with_fallback), row.want, src);
    }

    SCOPED_TRACE("paths that are no regular file");
    // The temporary folder itself is a path that exists but is no regular file.
    EXPECT_EQ(decode_file_using(dir.path(), decode_with_fallback).error(), FailureKind::notAudio);
    EXPECT_EQ(decode_file_using(dir / "nothing-here.wav", decode_with_fallback).error(),
              FailureKind::missing);
    // A named pipe with a .wav name. The mkfifo result is asserted so that failing to create it is
    // not mistaken for a decoder result.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    EXPECT_EQ(decode_file_using(dir / "pipe.wav", decode_with_fallback).error(), FailureKind::notAudio);
}

TEST(Decode, TestSongWavGivesItsQuantisedSamples) {
    TempDir dir;
    const auto [left, right] = render_test_song();
    const auto wav = encode_wav_pcm16(left, right);
    testing::write_file(dir / "test song.wav", wav);
    // A nullptr second decoder leaves only the built-in readers.
    auto got = decode_file_using(dir / "test song.wav", nullptr);
    ASSERT_TRUE(got.ok());
    const DecodedAudio& a = got.value();
    EXPECT_EQ(a.sampleRate, kTestSongRate);
    ASSERT_EQ(a.channels.size(), 2u);
    ASSERT_EQ(a.channels[0].size(), kTestSongFrames);
    ASSERT_EQ(a.channels[1].size(), kTestSongFrames);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < kTestSongFrames; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            // Assumes the 44-byte header encode_wav_pcm16 writes, with 4 bytes per frame and 2 per
            // channel. Frame 10's right sample starts at 44 + 40 + 2 = 86.
            const std::size_t at = 44 + 4 * i + 2 * c;
            // Builds the little-endian 16-bit value, then casts to int16 so 0x8000 and above
            // become negative.
            const auto s = static_cast<std::int16_t>(wav[at] | wav[at + 1] << 8);
            // Exact float comparison: the decoder must scale by exactly 1/32768.
            if (a.channels[c][i] != s / 32768.0f) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Integer samples scale by 2 to the power of one less than their width; unsigned ones then shift by
// -1.0; doubles round to single precision.
TEST(Decode, SampleScaling) {
    TempDir dir;
    struct Case {
        const char* why;
        // `tag` is the WAVE format tag: 1 for integer and 3 for float, as the check on isFloat
        // below assumes.
        std::uint16_t tag, bits;
        std::vector<std::uint8_t> sample;  // one mono frame, little-endian
        float want;
    };
    const Case cases[] = {
        {"8-bit is unsigned: 0 is -1", 1, 8, {0x00}, -1.0f},
        {"8-bit 255", 1, 8, {0xFF}, 127.0f / 128.0f},
        {"16-bit -32768", 1, 16, {0x00, 0x80}, -1.0f},
        {"16-bit 32767", 1, 16, {0xFF, 0x7F}, 32767.0f / 32768.0f},
        {"24-bit 8388607", 1, 24, {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608.0f},
        {"24-bit -1", 1, 24, {0xFF, 0xFF, 0xFF}, -1.0f / 8388608.0f},
        {"32-bit full scale rounds to 1.0 in single precision",
         1,
         32,
         {0xFF, 0xFF, 0xFF, 0x7F},
         static_cast<float>(2147483647.0 / 2147483648.0)},
        {"32-bit float beyond full scale stays", 3, 32, {0x00, 0x00, 0x00, 0x40}, 2.0f},
        {"64-bit float rounds", 3, 64, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}, 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::uint8_t> data;
        // The one sample is repeated four times, so the file holds four mono frames. Only the
        // first is checked.
        for (int i = 0; i < 4; ++i) data.insert(data.end(), c.sample.begin(), c.sample.end());
        const auto path = dir / "scale.wav";
        // 8000 Hz mono. The rate plays no part in the scaling being tested.
        testing::write_file(path, testing::wav_bytes(c.tag, 1, 8000, c.bits, data));
        auto got = decode_file_using(path, nullptr);
        ASSERT_TRUE(got.ok()) << failure_kind_name(got.error());
        ASSERT_EQ(got.value().channels.size(), 1u);
        ASSERT_EQ(got.value().channels[0].size(), 4u);
        // Exact comparison. For example, 24-bit 0xFFFFFF is -1 and must become -1/8388608.
        EXPECT_EQ(got.value().channels[0][0], c.want);
        EXPECT_EQ(got.value().format->bitDepth, c.bits);
        EXPECT_EQ(got.value().format->isFloat, c.tag == 3);
    }
}

// A sink that offers the decoder its own memory, as the analysis does, and keeps what came.
class RoomSink final : public media::BlockSink {
   public:
    // Sizes `got` to the channel count. The rate and the optional length are ignored.
    void start(double, std::size_t channels, std::optional<std::uint64_t>) override { got.resize(channels); }
    // The path where the decoder uses its own memory: the samples are copied out before the call
    // returns.
    void block(std::span<const float* const> ch, std::size_t frames) override {
        for (std::size_t c = 0; c < got.size(); ++c) got[c].insert(got[c].end(), ch[c], ch[c] + frames);
    }
    // Hands the decoder a fresh buffer of `frames` samples per channel. The returned pointers stay
    // valid until the next room() call replaces `spare`.
    std::span<float* const> room(std::size_t frames) override {
        spare.assign(got.size(), std::vector<float>(frames));
        pointers.clear();
        for (auto& c : spare) pointers.push_back(c.data());
        return pointers;
    }
    // Appends the first `frames` samples the decoder wrote into the buffer from the last room()
    // call. So commit must follow room, with no more frames than room was given.
    void commit(std::size_t frames) override {
        for (std::size_t c = 0; c < got.size(); ++c) got[c].insert(got[c].end(), spare[c].begin(), spare[c].begin() + frames);
    }
    // `got` holds each channel's collected samples. `spare` is the scratch space room() offers,
    // and `pointers` is what room() returns into it.
    std::vector<std::vector<float>> got, spare;
    std::vector<float*> pointers;
};

// Interleaved stereo streamed into the analysis's memory (split several frames at a time) gives
// each sample exactly as the one-sample scaling does: full scale both ways, values that round in
// single precision, and lengths that leave a few frames over.
TEST(Decode, StreamedStereoKeepsEverySamplesBits) {
    TempDir dir;
    for (const std::uint16_t bits : {16, 24, 32}) {
        for (const std::size_t frames : {1u, 7u, 8u, 37u, 4103u}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + std::to_string(frames) + " frames");
            std::vector<std::int64_t> values;
            // The largest positive value at this width, for example 32767 for 16 bits.
            const std::int64_t most = (std::int64_t{1} << (bits - 1)) - 1;
            // Both full-scale ends, the values around zero, and two values near the ends come
            // first. With one frame, only the first two (both full-scale ends) are used.
            const std::int64_t fixed[] = {-most - 1, most, -1, 0, 1, most - 63, -most + 65};
            // A fixed xorshift seed, so every run writes the same samples and a failure can be
            // repeated.
            std::uint64_t x = 88172645463325252ull;
            for (std::size_t i = 0; i < 2 * frames; ++i) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                // x % (2 * most + 2) - most - 1 spans the whole signed range. For 16 bits that is
                // 0..65535 minus 32768, giving -32768..32767.
                values.push_back(i < std::size(fixed) ? fixed[i]
                                                      : static_cast<std::int64_t>(x % (2 * most + 2)) - most - 1);
            }
            std::vector<std::uint8_t> data;
            for (const std::int64_t v : values)
                for (int b = 0; b < bits / 8; ++b) data.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * b)));
            const auto path = dir / "stereo.wav";
            testing::write_file(path, testing::wav_bytes(1, 2, 44100, bits, data));
            RoomSink sink;
            // With no second decoder, a plain WAV must come back as a StreamedSource delivered
            // through the sink, not decoded whole.
            auto got = stream_for_analysis(path, nullptr, sink);
            ASSERT_TRUE(got.ok()) << failure_kind_name(got.error());
            ASSERT_TRUE(std::holds_alternative<StreamedSource>(got.value()));
            ASSERT_EQ(sink.got.size(), 2u);
            std::size_t mismatches = 0;
            for (std::size_t c = 0; c < 2; ++c) {
                ASSERT_EQ(sink.got[c].size(), frames);
                for (std::size_t i = 0; i < frames; ++i) {
                    // The decoder widens 24-bit samples to 32 bits.
                    const std::int64_t v = values[2 * i + c] << (bits == 24 ? 8 : 0);
                    // 16-bit samples divide in float. 24- and 32-bit samples divide in double and
                    // round once to float, so values beyond float's 24-bit precision are expected
                    // as rounded.
                    const float want = bits == 16 ? static_cast<std::int16_t>(v) / 32768.0f
                                                  : static_cast<float>(static_cast<std::int32_t>(v) / 2147483648.0);
                    if (sink.got[c][i] != want) ++mismatches;
                }
            }
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

// Which failures the second decoder may turn into its own answer, and when it is not asked at all.
TEST(Decode, SecondDecoderAndClassification) {
    TempDir dir;
    testing::write_file(dir / "empty.wav", std::vector<std::uint8_t>{});
    testing::write_file(dir / "words.wav", std::string("just some words\n"));
    // The explicit length of 37 keeps the leading NUL bytes. Building the string from the literal
    // alone would stop at the first NUL.
    testing::write_file(dir / "ftyp.m4p", std::string("\0\0\0\x20"
                                                      "ftypM4P junk that no reader takes",
                                                      37));
    // A result with a single 0.5 sample, no format and a 44100 Hz rate, used as the second
    // decoder's successful answer.
    DecodedAudio one_frame{{{0.5f}}, std::nullopt, 44100.0};
    // A successful answer with no samples, which the decoder must still report as empty.
    DecodedAudio no_frames{{{}}, std::nullopt, 44100.0};
    struct Case {
        const char* why;
        std::string file;
        SecondDecode answer;
        int calls;
        std::optional<FailureKind> want;  // nullopt: the second decoder's audio
    };
    // An empty `file` means the temporary folder itself, as the path choice below shows.
    const Case cases[] = {
        {"a missing path never reaches it", "gone.wav", DecodedAudio{one_frame}, 0, FailureKind::missing},
        {"nor does a folder", "", DecodedAudio{one_frame}, 0, FailureKind::notAudio},
        {"nor a file of no bytes", "empty.wav", DecodedAudio{one_frame}, 0, FailureKind::empty},
        {"its audio wins", "words.wav", DecodedAudio{one_frame}, 1, std::nullopt},
        {"its audio without samples is empty", "words.wav", DecodedAudio{no_frames}, 1, FailureKind::empty},
        {"protected is final", "words.wav", FailureKind::protected_, 1, FailureKind::protected_},
        {"no audio track is final", "words.wav", FailureKind::noAudioTrack, 1, FailureKind::noAudioTrack},
        {"other kinds fall back to classification", "words.wav", FailureKind::damaged, 1,
         FailureKind::unsupported},
        {"a refusal too", "words.wav", DecoderDeclined{}, 1, FailureKind::unsupported},
        {"m4p with an ISO header is damaged", "ftyp.m4p", DecoderDeclined{}, 1, FailureKind::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // FakeSecond's state is static and shared, so it is reset for each case.
        FakeSecond::calls = 0;
        FakeSecond::answer = c.answer;
        const auto got = decode_file_using(c.file.empty() ? dir.path() : dir / c.file, FakeSecond::decode);
        EXPECT_EQ(FakeSecond::calls, c.calls);
        if (c.want) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(failure_kind_name(got.error()), failure_kind_name(*c.want));
        } else {
            ASSERT_TRUE(got.ok());
            // Only the channels are compared, since the fake's result carries no format.
            EXPECT_EQ(got.value().channels, one_frame.channels);
        }
    }
    // With no second decoder, text named .wav is unsupported, and a zero-byte file is still empty.
    EXPECT_EQ(decode_file_using(dir / "words.wav", nullptr).error(), FailureKind::unsupported);
    EXPECT_EQ(decode_file_using(dir / "empty.wav", nullptr).error(), FailureKind::empty);
}

TEST(Decode, RegisteredSecondDecoderIsKeptOnce) {
    TempDir dir;
    const auto src = testing::stereo_sines(kRate, 4800);
    testing::write_file(dir / "source.wav", testing::wav_pcm16(kRate, src));
    if (!testing::ffmpeg_encode(dir / "source.wav", {"-c:a", "wmav2"}, dir / "x.wma"))
        GTEST_SKIP() << "the local ffmpeg has no WMA encoder";
    // Two registrations in a row. The check on decoder_hook expects the second call to leave the
    // first decoder in place.
    set_platform_hooks({.decoder = decode_with_fallback});
    set_platform_hooks({.decoder = FakeSecond::decode});
    EXPECT_EQ(decoder_hook(), decode_with_fallback);
    // decode_file takes no decoder argument, so a WMA file decodes only through the registered
    // decode_with_fallback.
    auto got = decode_file(dir / "x.wma");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().format->codec, "WMA");
}

}  // namespace
}  // namespace kestrune
