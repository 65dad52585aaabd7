/*
 * Renders the built-in test song twice to check that it is deterministic, stereo and unclipped,
 * then checks the 16-bit PCM WAV encoder. It reads back every header field, two samples and the
 * conversion of edge-case floats to 16-bit values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/test_song.hpp"

using namespace kestrune;

namespace {
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Little-endian; the top byte is widened to uint32 first, since shifting an int-promoted byte
    // of 128 or more by 24 would overflow int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::int16_t s16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Casting the assembled 16 bits to int16 makes values from 0x8000 up come out negative.
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}
}  // namespace

TEST(TestSong, RendersDeterministicallyAndEncodesToTheFixedImage) {
    const auto [l1, r1] = render_test_song();
    const auto [l2, r2] = render_test_song();
    ASSERT_EQ(l1.size(), 1'536'000u);
    ASSERT_EQ(r1.size(), 1'536'000u);
    EXPECT_TRUE(l1 == l2 && r1 == r2);
    EXPECT_NE(l1, r1);  // voices are panned, so the channels differ

    float peak = 0;
    for (float s : l1) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.2f);
    EXPECT_LT(peak, 1.0f);  // never clips, so the WAV holds it unchanged

    const auto wav = encode_wav_pcm16(l1, r1);
    // A 44-byte header plus 1,536,000 frames × 2 channels × 2 bytes.
    ASSERT_EQ(wav.size(), 6'144'044u);
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    // The RIFF size counts everything after its first 8 bytes: 6,144,044 − 8.
    EXPECT_EQ(u32_at(wav, 4), 6'144'036u);
    EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u) << "PCM";
    EXPECT_EQ(u16_at(wav, 22), 2u) << "channels";
    EXPECT_EQ(u32_at(wav, 24), 48000u);
    // The byte rate is 48000 frames × 4 bytes per frame.
    EXPECT_EQ(u32_at(wav, 28), 192000u);
    EXPECT_EQ(u16_at(wav, 32), 4u) << "bytes per frame";
    EXPECT_EQ(u16_at(wav, 34), 16u) << "bits per sample";
    EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32_at(wav, 40), 6'144'000u);
    // The kick's first full swing, a few milliseconds in, lands in both channels.
    const std::size_t frame = 200;
    // Frame 200's left sample sits at 44 + 200 × 4 = 844, with the right one 2 bytes later.
    EXPECT_EQ(s16_at(wav, 44 + frame * 4), static_cast<std::int16_t>(l1[frame] * 32767.0));
    EXPECT_EQ(s16_at(wav, 46 + frame * 4), static_cast<std::int16_t>(r1[frame] * 32767.0));
}

TEST(TestSong, SampleEncoding) {
    struct Case { float in; std::int16_t want; };
    const Case cases[] = {
        {1.0f, 32767}, {-1.0f, -32767}, {2.0f, 32767}, {-3.0f, -32767}, {0.99999f, 32766},
        {-0.99999f, -32766}, {0.0f, 0}, {std::nanf(""), 0}, {INFINITY, 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const float l[1] = {c.in}, r[1] = {0.0f};
        const auto wav = encode_wav_pcm16(l, r);
        // The 44-byte header plus one 4-byte frame.
        ASSERT_EQ(wav.size(), 48u);
        EXPECT_EQ(s16_at(wav, 44), c.want);
        EXPECT_EQ(s16_at(wav, 46), 0);
    }
}

TEST(TestSong, ShorterRightChannelShortensTheImage) {
    const std::vector<float> l(10, 0.5f), r(4, -0.5f);
    const auto wav = encode_wav_pcm16(l, r);
    // The frame count follows the shorter channel: 4 frames × 4 bytes.
    EXPECT_EQ(wav.size(), 44u + 16u);
    EXPECT_EQ(u32_at(wav, 40), 16u);
}
