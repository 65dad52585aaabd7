/*
 * Checks the text form of waveform series in the readings JSON. encode_waveform clamps each value
 * into 0..1, with NaN as 0, scales it to a 16-bit unsigned sample stored little-endian, and
 * base64-encodes the bytes with padding. decode_waveform reverses this. Like base64_decode, it
 * skips CR, LF and spaces, stops at the first "=", and fails on any other foreign character,
 * giving an empty series.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/readings_json.hpp"

using namespace kestrune;

namespace {
// Copies a string's characters into bytes so they can be compared with decoded output.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base64, EncodesWithPadding) {
    struct Case {
        const char* in;
        const char* want;
    };
    // RFC 4648 test vectors.
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(base64_encode(bytes_of(c.in)), c.want);
        auto back = base64_decode(c.want);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, bytes_of(c.in));
    }
    const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
    // These bytes split into the six-bit values 62, 63, 62 and 63, the two alphabet positions that
    // are neither letters nor digits.
    EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Base64, DecodesLeniently) {
    struct Case {
        const char* why;
        const char* in;
        std::optional<std::string> want;
    };
    // "Zm9vY" has five characters, or 30 bits: three whole bytes, and the six bits left over are
    // dropped rather than refused.
    const Case cases[] = {
        {"CR, LF and space anywhere", "Zm9v\r\nYm\n F y", "foobar"},
        {"missing padding", "Zm9vYg", "foob"},
        {"length not a multiple of 4, leftover bits dropped", "Zm9vY", "foo"},
        {"everything after the first = is ignored", "Zm8=!!!*\t", "fo"},
        {"a lone = gives nothing", "=", ""},
        {"tab is not white space here", "Zm9v\tYmFy", std::nullopt},
        {"asterisk", "Zm*v", std::nullopt},
        {"URL-safe alphabet is not taken", "Zm9v-_", std::nullopt},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto got = base64_decode(c.in);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, bytes_of(*c.want));
        }
    }
}

TEST(WaveformText, SixteenBitLittleEndianSamples) {
    // 0.0, 0.5 and 1.0 are the bytes 00 00, 00 80, FF FF.
    const std::vector<float> series = {0.0f, 0.5f, 1.0f};
    const std::vector<std::uint8_t> want = {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF};
    EXPECT_EQ(encode_waveform(series), base64_encode(want));
    EXPECT_EQ(encode_waveform({}), "");
}

TEST(WaveformText, ValuesComeBackClampedAndQuantised) {
    struct Case {
        const char* why;
        float in;
        float want;
    };
    // 0.5 scales to 32,767.5, which rounds to 32,768; decoding then divides by 65,535.
    const Case cases[] = {
        {"zero", 0.0f, 0.0f},         {"half rounds up to 32768", 0.5f, 32768.0f / 65535.0f},
        {"one", 1.0f, 1.0f},          {"below zero", -0.25f, 0.0f},
        {"above one", 3.0f, 1.0f},    {"NaN", NAN, 0.0f},
        {"infinity", INFINITY, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto back = decode_waveform(encode_waveform(std::vector<float>{c.in}));
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], c.want);
    }
}

TEST(WaveformText, LongSeriesWithinOneStep) {
    std::vector<float> series;
    for (int i = 0; i < 1200; ++i) series.push_back(static_cast<float>(std::fabs(std::sin(i * 0.37))));
    const std::string text = encode_waveform(series);
    // 1200 samples are 2400 bytes, which makes 800 base64 groups of four characters.
    EXPECT_EQ(text.size(), 3200u) << "4 * ceil(2400 / 3) characters";
    const auto back = decode_waveform(text);
    ASSERT_EQ(back.size(), series.size());
    // Quantising moves a value by at most half a step, so one step of 1/65535 bounds the error.
    for (std::size_t i = 0; i < series.size(); ++i) EXPECT_NEAR(back[i], series[i], 1.0 / 65535) << i;
}

TEST(WaveformText, DamagedTexts) {
    const std::vector<float> series = {0.25f, 0.75f, 1.0f};
    const std::string clean = encode_waveform(series);
    std::string broken = clean;
    broken.insert(4, "\r\n");
    EXPECT_EQ(decode_waveform(broken), decode_waveform(clean)) << "line breaks inside";
    std::string unpadded = clean;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(decode_waveform(unpadded), decode_waveform(clean)) << "without padding";
    // Two values are four bytes, which leaves a last group of one byte, written with "==" padding.
    const std::string padded = encode_waveform(std::vector<float>{0.25f, 0.75f});
    ASSERT_EQ(padded.back(), '=');
    EXPECT_EQ(decode_waveform(padded + "\t*"), decode_waveform(padded)) << "after the padding nothing counts";
    // A tab is not skipped, so the whole text fails and the series comes back empty.
    EXPECT_TRUE(decode_waveform("AAAA\tAAAA").empty());
    // Three bytes hold one whole sample, 0xFFFF, which decodes to 1.0.
    EXPECT_EQ(decode_waveform(base64_encode(std::vector<std::uint8_t>{0xFF, 0xFF, 0x01})).size(), 1u)
        << "an odd last byte is ignored";
}
