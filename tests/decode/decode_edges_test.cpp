// Streams that change shape part-way, headers that lie, locked files and concurrent decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "decode/fixtures.hpp"
#include "engine/decode.hpp"
#include "platform/audio/fallback_decoder.hpp"

namespace kestrune {
using namespace kestrune::platform;
namespace {

using testing::TempDir;

bool lavfi_mp3(const std::filesystem::path& out, int rate, int channels) {
    // No gapless header: each part keeps its own frames, so the parts can be counted.
    return testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=0.5",
                                 "-ac", std::to_string(channels), "-c:a", "libmp3lame", "-write_xing", "0",
                                 out.string()});
}

std::size_t frames_of(const std::filesystem::path& p) {
    auto got = decode_file_using(p, nullptr);
    return got.ok() ? got.value().channels.front().size() : 0;
}

TEST(DecodeEdges, FirstBufferFixesRateAndChannels) {
    TempDir dir;
    if (!lavfi_mp3(dir / "stereo48.mp3", 48000, 2) || !lavfi_mp3(dir / "mono48.mp3", 48000, 1) ||
        !lavfi_mp3(dir / "stereo44.mp3", 44100, 2))
        GTEST_SKIP() << "the local ffmpeg has no MP3 encoder";
    auto joined = [&](const char* a, const char* b, const char* out) {
        auto bytes = testing::read_file(dir / a);
        const auto tail = testing::read_file(dir / b);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        testing::write_file(dir / out, bytes);
        return dir / out;
    };
    const std::size_t first = frames_of(dir / "stereo48.mp3");
    const std::size_t second = frames_of(dir / "stereo44.mp3");
    ASSERT_GT(first, 0u);

    SCOPED_TRACE("stereo, then mono: the mono buffers are dropped");
    auto mixed = decode_file_using(joined("stereo48.mp3", "mono48.mp3", "then-mono.mp3"), nullptr);
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(mixed.value().channels.size(), 2u);
    EXPECT_EQ(mixed.value().channels[0].size(), first);

    SCOPED_TRACE("48 kHz, then 44.1 kHz: every sample kept, at the first rate");
    auto rates = decode_file_using(joined("stereo48.mp3", "stereo44.mp3", "then-44k.mp3"), nullptr);
    ASSERT_TRUE(rates.ok());
    EXPECT_EQ(rates.value().sampleRate, 48000.0);
    // The bit reservoir costs a frame or two where the parts meet.
    constexpr std::size_t kMp3Frame = 1152;
    EXPECT_GE(rates.value().channels[0].size() + 2 * kMp3Frame, first + second);
    EXPECT_LE(rates.value().channels[0].size(), first + second);
    EXPECT_EQ(rates.value().channels[1].size(), rates.value().channels[0].size());
}

// A header may claim any length; what is reserved must stay within what the file can hold.
TEST(DecodeEdges, ClaimedLengthDoesNotReserveMemory) {
    TempDir dir;
    std::vector<std::uint8_t> data(10 * 8 * 2, 0x11);
    auto wav = testing::wav_bytes(1, 8, 48000, 16, data);
    for (std::size_t i = 40; i < 44; ++i) wav[i] = 0xF0;  // data chunk of almost 4 GiB
    testing::write_file(dir / "liar.wav", wav);
    auto got = decode_file_using(dir / "liar.wav", nullptr);
    ASSERT_TRUE(got.ok()) << failure_kind_name(got.error());
    ASSERT_EQ(got.value().channels.size(), 8u);
    EXPECT_EQ(got.value().channels[0].size(), 10u);
    EXPECT_LT(got.value().channels[0].capacity(), 1000u);
}

// A header that states too short a length costs nothing: the channels grow past the room set
// aside for the stated length and hold every sample, as when the header is right.
TEST(DecodeEdges, AFileLongerThanItsHeaderSaysIsDecodedWhole) {
    TempDir dir;
    const auto right = dir / "right.flac";
    if (!testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100:duration=12", "-ac", "2", "-c:a", "flac",
                               right.string()}))
        GTEST_SKIP() << "the local ffmpeg cannot write FLAC";
    // STREAMINFO: the 36-bit total sample count ends the 8 bytes from offset 18.
    std::vector<std::uint8_t> bytes = testing::read_file(right);
    ASSERT_GT(bytes.size(), 26u);
    ASSERT_EQ(std::memcmp(bytes.data(), "fLaC", 4), 0);
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = word << 8 | bytes[18 + i];
    ASSERT_EQ(word & ((std::uint64_t{1} << 36) - 1), 12u * 44100u);
    word = (word & ~((std::uint64_t{1} << 36) - 1)) | 44100u;  // says one second
    for (int i = 7; i >= 0; --i, word >>= 8) bytes[18 + i] = static_cast<std::uint8_t>(word & 0xFF);
    testing::write_file(dir / "short.flac", bytes);

    auto want = decode_file_using(right, nullptr);
    auto got = decode_file_using(dir / "short.flac", nullptr);
    ASSERT_TRUE(want.ok() && got.ok());
    ASSERT_EQ(got.value().channels.size(), 2u);
    EXPECT_EQ(got.value().channels[0].size(), 12u * 44100u);
    EXPECT_TRUE(got.value().channels[0] == want.value().channels[0]);
    EXPECT_TRUE(got.value().channels[1] == want.value().channels[1]);
}

// A FLAC whose header is intact but whose frames are junk is broken, not empty, whichever decoder
// has the last word.
TEST(DecodeEdges, JunkFramesBehindAGoodHeaderAreDamaged) {
    TempDir dir;
    testing::write_file(dir / "src.wav", testing::wav_pcm16(44100, testing::stereo_sines(44100, 44100)));
    ASSERT_TRUE(testing::ffmpeg_encode(dir / "src.wav", {"-c:a", "flac"}, dir / "good.flac"));
    auto bytes = testing::read_file(dir / "good.flac");
    // Metadata blocks follow "fLaC": a byte of last-flag and type, then 24 bits of length.
    std::size_t pos = 4;
    bool last = false;
    while (!last && pos + 4 <= bytes.size()) {
        last = (bytes[pos] & 0x80) != 0;
        pos +=
            4 + ((std::size_t{bytes[pos + 1]} << 16) | (std::size_t{bytes[pos + 2]} << 8) | bytes[pos + 3]);
    }
    ASSERT_LT(pos, bytes.size());
    for (std::size_t i = pos; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    testing::write_file(dir / "junk.flac", bytes);
    for (DecoderHook second : {DecoderHook{nullptr}, DecoderHook{decode_with_fallback}}) {
        auto got = decode_file_using(dir / "junk.flac", second);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), FailureKind::damaged) << failure_kind_name(got.error());
    }
}

// Encrypted MP4 and ASF are `protected`, not noise and not `damaged`.
TEST(DecodeEdges, LockedFilesAreProtected) {
    TempDir dir;
    testing::write_file(dir / "src.wav", testing::wav_pcm16(48000, testing::stereo_sines(48000, 9600)));
    struct Case {
        const char* why;
        const char* file;
        std::vector<std::string> codec;
        std::function<void(std::vector<std::uint8_t>&)> lock;
    };
    const Case cases[] = {
        {"MP4 whose sample entry names a DRM scheme",
         "drm.m4p",
         {"-c:a", "aac", "-f", "mp4"},
         [](std::vector<std::uint8_t>& b) {
             const char* entry = "mp4a";
             auto it = std::search(b.begin(), b.end(), entry, entry + 4);
             ASSERT_NE(it, b.end());
             std::memcpy(&*it, "drms", 4);
         }},
        {"ASF whose header declares content encryption",
         "drm.wma",
         {"-c:a", "wmav2"},
         [](std::vector<std::uint8_t>& b) {
             // Insert a content-encryption object (protection type "DRM") after the header's
             // fixed part and count it in the header object's size and object count.
             const std::uint8_t guid[16] = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                            0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
             std::vector<std::uint8_t> obj(guid, guid + 16);
             const std::uint8_t rest[] = {44, 0, 0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 4, 0,
                                          0,  0, 'D', 'R', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0};
             obj.insert(obj.end(), rest, rest + sizeof rest);
             b.insert(b.begin() + 30, obj.begin(), obj.end());
             std::uint64_t size = 0;
             for (int i = 7; i >= 0; --i) size = size << 8 | b[16 + i];
             size += obj.size();
             for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<std::uint8_t>(size >> (8 * i));
             b[24] = static_cast<std::uint8_t>(b[24] + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto path = dir / c.file;
        if (!testing::ffmpeg_encode(dir / "src.wav", c.codec, path)) {
            std::cout << "[ SKIPPED  ] " << c.why << ": the local ffmpeg cannot encode it\n";
            continue;
        }
        ASSERT_TRUE(decode_file_using(path, decode_with_fallback).ok()) << "the unlocked file must decode";
        auto bytes = testing::read_file(path);
        c.lock(bytes);
        testing::write_file(path, bytes);
        auto got = decode_file_using(path, decode_with_fallback);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(failure_kind_name(got.error()), "protected");
    }
}

// Workers decode on up to eight threads at once; each must get what a lone decode gets.
TEST(DecodeEdges, ConcurrentDecodesAgree) {
    TempDir dir;
    testing::write_file(dir / "src.wav", testing::wav_pcm16(48000, testing::stereo_sines(48000, 48000)));
    std::vector<std::filesystem::path> files = {dir / "src.wav"};
    for (auto [name, codec] :
         {std::pair{"x.flac", "flac"}, std::pair{"x.mp3", "libmp3lame"}, std::pair{"x.wma", "wmav2"}}) {
        if (testing::ffmpeg_encode(dir / "src.wav", {"-c:a", codec}, dir / name)) files.push_back(dir / name);
    }
    std::vector<DecodedAudio> alone;
    for (const auto& f : files) {
        auto got = decode_file_using(f, decode_with_fallback);
        ASSERT_TRUE(got.ok()) << f;
        alone.push_back(std::move(got).value());
    }
    constexpr int kThreads = 8;
    std::vector<int> differing(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round) {
                for (std::size_t i = 0; i < files.size(); ++i) {
                    const std::size_t k = (i + static_cast<std::size_t>(t)) % files.size();
                    auto got = decode_file_using(files[k], decode_with_fallback);
                    if (!got.ok() || got.value().channels != alone[k].channels) ++differing[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(differing[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kestrune
