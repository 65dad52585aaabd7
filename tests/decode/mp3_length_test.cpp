// An MP3's stated length is the length the decoder hands out wherever its Xing/Info frame and
// encoder tag give it: the tag's fields are read at the places each MPEG version puts them, never
// past the bytes there are, and the decoder's trimming of delay and padding is counted as it does it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "decode/fixtures.hpp"
#include "engine/audio_media.hpp"
#include "engine/mp3_info_tag.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::media;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;

namespace {

struct FrameSpec {
    std::uint32_t header;       // the four header bytes, big-endian
    std::size_t side_info;      // bytes between the header and the tag
    const char* kind = "Info";  // "Xing", "Info" or something else
    std::uint32_t flags = 0xF;  // frames, bytes, table of contents, quality
    std::uint32_t frames = 100;
    const char* encoder = "LAME3.100";
    std::uint32_t delay = 576, padding = 1000;
};

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> frame_bytes(const FrameSpec& s) {
    std::vector<std::uint8_t> b;
    put32(b, s.header);
    b.resize(b.size() + s.side_info, 0);
    b.insert(b.end(), s.kind, s.kind + 4);
    put32(b, s.flags);
    if (s.flags & 1) put32(b, s.frames);
    if (s.flags & 2) put32(b, 123456);
    if (s.flags & 4) b.resize(b.size() + 100, 7);
    if (s.flags & 8) put32(b, 50);
    b.insert(b.end(), s.encoder, s.encoder + 9);
    b.resize(b.size() + 12, 0);  // revision .. bit rate
    const std::uint32_t delays = s.delay << 12 | s.padding;
    b.push_back(static_cast<std::uint8_t>(delays >> 16));
    b.push_back(static_cast<std::uint8_t>(delays >> 8));
    b.push_back(static_cast<std::uint8_t>(delays));
    b.resize(b.size() + 40, 0);  // the rest of the encoder tag and the frame
    return b;
}

// Layer III headers, no CRC: version, bit rate index 9, rate index, channel mode.
constexpr std::uint32_t kMpeg1Stereo44 = 0xFFFB9000;  // MPEG-1, 44.1 kHz, stereo
constexpr std::uint32_t kMpeg1Mono48 = 0xFFFB94C0;    // MPEG-1, 48 kHz, mono
constexpr std::uint32_t kMpeg2Stereo22 = 0xFFF39000;  // MPEG-2, 22.05 kHz, stereo
constexpr std::uint32_t kMpeg25Mono8 = 0xFFE398C0;    // MPEG-2.5, 8 kHz, mono

}  // namespace

TEST(Mp3InfoTag, ReadsTheCountsWhereEachVersionPutsThem) {
    struct Case {
        const char* name;
        FrameSpec spec;
        std::optional<Mp3InfoTag> want;
    };
    const Case cases[] = {
        {"MPEG-1 stereo, Info with every field",
         {kMpeg1Stereo44, 32},
         Mp3InfoTag{100, 1152, 44100, 576, 1000}},
        {"MPEG-1 mono, Xing with frames only",
         {kMpeg1Mono48, 17, "Xing", 0x1, 4000, "Lavf59.27", 1105, 0},
         Mp3InfoTag{4000, 1152, 48000, 1105, 0}},
        {"MPEG-2 stereo, frames and quality",
         {kMpeg2Stereo22, 17, "Info", 0x9, 7, "Lavc59.37", 0, 4095},
         Mp3InfoTag{7, 576, 22050, 0, 4095}},
        {"MPEG-2.5 mono, frames and bytes",
         {kMpeg25Mono8, 9, "Xing", 0x3, 1},
         Mp3InfoTag{1, 576, 8000, 576, 1000}},
        {"tag where a mono frame has it, in a stereo frame", {kMpeg1Stereo44, 17}, std::nullopt},
        {"no Xing or Info tag", {kMpeg1Stereo44, 32, "VBRI"}, std::nullopt},
        {"frames not counted", {kMpeg1Stereo44, 32, "Info", 0xE}, std::nullopt},
        {"zero frames", {kMpeg1Stereo44, 32, "Info", 0xF, 0}, std::nullopt},
        {"an encoder tag whose delays are not known",
         {kMpeg1Stereo44, 32, "Info", 0xF, 100, "GOGO1.00 "},
         std::nullopt},
        {"Layer II header", {0xFFFD9000, 32}, std::nullopt},
        {"reserved version", {0xFFEB9000, 32}, std::nullopt},
        {"reserved rate", {0xFFFB9C00, 32}, std::nullopt},
        {"no frame sync", {0x49443303, 32}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = frame_bytes(c.spec);
        const auto got = parse_mp3_info_frame(bytes);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->frames, c.want->frames);
        EXPECT_EQ(got->samples_per_frame, c.want->samples_per_frame);
        EXPECT_EQ(got->sample_rate_hz, c.want->sample_rate_hz);
        EXPECT_EQ(got->encoder_delay, c.want->encoder_delay);
        EXPECT_EQ(got->end_padding, c.want->end_padding);
        // Cut anywhere before the delays, the frame gives nothing, and nothing past its end is read.
        const std::size_t needed = bytes.size() - 40;
        for (std::size_t n = 0; n < needed; ++n) {
            const std::vector<std::uint8_t> cut(bytes.begin(),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(parse_mp3_info_frame(cut)) << n << " bytes";
        }
        EXPECT_LE(needed, kMp3InfoFrameBytes);
    }
}

TEST(Mp3InfoTag, CountsTheDecodersTrimming) {
    struct Case {
        Mp3InfoTag tag;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {{88, 1152, 44100, 576, 800}, 88 * 1152 - 576 - 800},  // padding beyond the decoder's lag
        {{88, 1152, 44100, 576, 529}, 88 * 1152 - 576 - 529},  // padding as long as the lag
        {{88, 1152, 44100, 576, 100}, 88 * 1152 - 576 - 529},  // the lag is dropped all the same
        {{88, 1152, 44100, 0, 0}, 88 * 1152 - 529},
        {{3, 576, 8000, 576, 1105}, 3 * 576 - 576 - 1105},
        {{1, 576, 8000, 576, 0}, std::nullopt},  // less than the trimming
        {{2, 576, 8000, 576, 0}, 2 * 576 - 576 - 529},
    };
    for (const Case& c : cases) EXPECT_EQ(mp3_decoded_frames(c.tag), c.want);
}

TEST(Mp3InfoTag, FindsTheFirstFramePastTheId3v2Tags) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t want;
    };
    const std::vector<std::uint8_t> frame = {0xFF, 0xFB, 0x90, 0x00};
    auto with = [&](std::vector<std::uint8_t> head) {
        head.insert(head.end(), frame.begin(), frame.end());
        return head;
    };
    std::vector<std::uint8_t> two_tags = {'I', 'D', '3', 4, 0, 0, 0, 0, 1, 0};  // 128 bytes follow
    two_tags.resize(10 + 128, 0);
    const std::vector<std::uint8_t> footed = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 5};  // 5 bytes and a footer
    two_tags.insert(two_tags.end(), footed.begin(), footed.end());
    two_tags.resize(two_tags.size() + 5 + 10, 0);
    const Case cases[] = {
        {"no tag", with({}), 0},
        {"a tag, then a tag with a footer", with(two_tags), 10 + 128 + 10 + 5 + 10},
        {"a size byte with its high bit set is no tag", with({'I', 'D', '3', 4, 0, 0, 0, 0, 0x81, 0}), 0},
        {"a tag that claims more than the file", {'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}, 268435465},
        {"shorter than a tag header", {'I', 'D', '3'}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "t.mp3";
        kestrune::testing::write_file(path, c.bytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(mp3_offset_after_id3v2(fd, c.bytes.size()), c.want);
        ::close(fd);
    }
}

// MP3s made by FFmpeg's LAME encoder: with the Xing/Info frame and encoder tag the stated length
// is what the decoder hands out, at every MPEG version, rate, channel count and bit-rate mode.
TEST(Mp3StatedLength, IsTheDecodedLengthWhereTheTagTellsIt) {
    TempDir dir;
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::size_t frames;  // of the source
        std::vector<std::string> args;
    };
    const std::vector<std::string> lame = {"-c:a", "libmp3lame"};
    auto plus = [&](std::vector<std::string> more) {
        more.insert(more.begin(), lame.begin(), lame.end());
        return more;
    };
    const Case cases[] = {
        {"44.1 kHz stereo CBR", 44100, 100000, plus({"-b:a", "192k"})},
        {"44.1 kHz mono VBR", 44100, 44100, plus({"-ac", "1", "-q:a", "4"})},
        {"48 kHz stereo VBR", 48000, 12345, plus({"-q:a", "2"})},
        {"32 kHz mono CBR", 32000, 1000, plus({"-ac", "1", "-b:a", "96k"})},
        {"22.05 kHz stereo VBR (MPEG-2)", 22050, 50000, plus({"-q:a", "5"})},
        {"24 kHz mono CBR (MPEG-2)", 24000, 777, plus({"-ac", "1", "-b:a", "32k"})},
        {"11.025 kHz stereo CBR (MPEG-2.5)", 11025, 30000, plus({"-b:a", "32k"})},
        {"8 kHz mono VBR (MPEG-2.5)", 8000, 8001, plus({"-ac", "1", "-q:a", "6"})},
        {"one sample", 44100, 1, plus({"-b:a", "128k"})},
        {"no ID3v2 tag before it", 44100, 30000, plus({"-id3v2_version", "0"})},
        {"a large ID3v2 tag before it", 44100, 30000,
         plus({"-metadata", "comment=" + std::string(70000, 'x'), "-id3v2_version", "3"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wav = dir / "source.wav";
        kestrune::testing::write_file(
            wav, kestrune::testing::wav_pcm16(c.rate, kestrune::testing::stereo_sines(c.rate, c.frames)));
        const fs::path path = dir / "x.mp3";
        if (!kestrune::testing::ffmpeg_encode(wav, c.args, path)) {
            std::printf("[ SKIPPED  ] %s: ffmpeg could not make it\n", c.name);
            continue;
        }
        auto file = MediaFile::open(path, "mp3", Containers::core);
        ASSERT_TRUE(file.ok());
        ASSERT_EQ(file->streams().size(), 1u);
        const std::optional<std::uint64_t> stated = file->streams()[0].frames;
        auto run = file->decode(0, 0);
        ASSERT_TRUE(run.ok());
        ASSERT_TRUE(run->any_usable);
        EXPECT_EQ(run->sample_rate_hz, static_cast<double>(c.rate));
        ASSERT_TRUE(stated.has_value());
        EXPECT_EQ(*stated, run->channels.front().size());
    }
}
