// An MP3 whose Xing/Info frame and encoder tag tell its decoded length is analysed in one pass, its
// waveform included; one whose tag counts wrong, or that has none, still reads as decoding it whole
// does, through the waveform's second pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "decode/fixtures.hpp"
#include "engine/analyze_file.hpp"
#include "engine/analyzer.hpp"
#include "engine/decode.hpp"
#include "engine/test_song.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

AnalysisResult timeless(AnalysisResult r) {
    r.analysisTime = 0.0;
    return r;
}

// Where the Xing/Info tag's frame count is, in a file FFmpeg's muxer wrote (the tag counts frames).
std::size_t frame_count_at(const Bytes& b) {
    for (const char* kind : {"Xing", "Info"}) {
        const auto it = std::search(b.begin(), b.end(), kind, kind + 4);
        if (it != b.end()) return static_cast<std::size_t>(it - b.begin()) + 8;
    }
    return 0;
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Five seconds of the test song as 16-bit WAV, the source every MP3 here is encoded from.
fs::path write_song_wav(const fs::path& dir) {
    const auto [l, r] = render_test_song();
    const std::size_t n = 5 * kTestSongRate;
    const fs::path wav = dir / "song.wav";
    kestrune::testing::write_file(wav, encode_wav_pcm16(std::span(l).first(n), std::span(r).first(n)));
    return wav;
}

}  // namespace

TEST(Mp3Analysis, TaggedFilesTakeOnePassAndMistaggedOnesReadAsDecodingThemWhole) {
    TempDir dir;
    const fs::path wav = write_song_wav(dir.path());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(Bytes&)> edit;  // of the encoded file's bytes, none for the file as made
        bool second_pass;
    };
    const std::vector<std::string> vbr = {"-c:a", "libmp3lame", "-q:a", "2"};
    const auto frames_plus = [](std::int64_t k) {
        return [k](Bytes& b) {
            const std::size_t at = frame_count_at(b);
            ASSERT_GT(at, 0u);
            set32(b, at, static_cast<std::uint32_t>(static_cast<std::int64_t>(get32(b, at)) + k));
        };
    };
    const Case cases[] = {
        {"48 kHz stereo VBR", vbr, nullptr, false},
        {"44.1 kHz stereo CBR", {"-ar", "44100", "-c:a", "libmp3lame", "-b:a", "192k"}, nullptr, false},
        {"22.05 kHz mono CBR (MPEG-2)",
         {"-ar", "22050", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "48k"},
         nullptr,
         false},
        {"8 kHz VBR (MPEG-2.5)", {"-ar", "8000", "-c:a", "libmp3lame", "-q:a", "6"}, nullptr, false},
        // The decoder trims by the tag it reads; a frame count that misses the stream's end shows as a
        // decoded length other than the stated one.
        {"a frame more than the stream has", vbr, frames_plus(1), true},
        {"a frame fewer than the stream has", vbr, frames_plus(-1), true},
        {"twice the frames", vbr,
         [](Bytes& b) { set32(b, frame_count_at(b), 2 * get32(b, frame_count_at(b))); }, true},
        {"cut short after the tag was written", vbr, [](Bytes& b) { b.resize(b.size() - 2000); }, true},
        // Without an encoder tag that gives the delays the decoder trims nothing, and the reader's
        // own length stays: here the tag's whole count of frames, which is what is decoded.
        {"an encoder tag of an unknown kind", vbr,
         [](Bytes& b) {
             const auto it = std::search(b.begin(), b.end(), "Lavc", "Lavc" + 4);
             ASSERT_NE(it, b.end());
             std::memcpy(&*it, "Xxxx", 4);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path made = dir / "made.mp3";
        if (!kestrune::testing::ffmpeg_encode(wav, c.args, made)) {
            std::printf("[ SKIPPED  ] %s: ffmpeg could not make it\n", c.name);
            continue;
        }
        auto bytes = kestrune::testing::read_file(made);
        if (c.edit) c.edit(bytes);
        const fs::path path = dir / "x.mp3";
        kestrune::testing::write_file(path, bytes);

        FileAnalysisNotes notes;
        auto got = analyze_file(path, 60.0, 200.0, nullptr, nullptr, &notes);
        ASSERT_TRUE(got.ok()) << static_cast<int>(got.error());
        EXPECT_TRUE(notes.streamed);
        EXPECT_EQ(notes.waveform_second_pass, c.second_pass);
        const long long decoded = std::llround(got->duration * got->sampleRate);
        if (!c.second_pass) {
            EXPECT_EQ(static_cast<long long>(notes.stated_frames), decoded);
        }
        auto whole = decode_file(path);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(timeless(got.value()), timeless(analyze(whole.value(), 60.0, 200.0)));
        std::printf("[   INFO   ] %s: stated %llu frames, decoded %lld\n", c.name,
                    static_cast<unsigned long long>(notes.stated_frames), decoded);
    }
}

// Without a Xing/Info frame the reader estimates the length from the bit rate: the stated length
// stays that estimate, and the readings are the whole file's.
TEST(Mp3Analysis, AFileWithoutTheTagReadsAsDecodingItWhole) {
    TempDir dir;
    const fs::path wav = write_song_wav(dir.path());
    const fs::path path = dir / "untagged.mp3";
    if (!kestrune::testing::ffmpeg_encode(wav, {"-c:a", "libmp3lame", "-b:a", "160k", "-write_xing", "0"},
                                          path)) {
        GTEST_SKIP() << "ffmpeg could not make it";
    }
    FileAnalysisNotes notes;
    auto got = analyze_file(path, 60.0, 200.0, nullptr, nullptr, &notes);
    ASSERT_TRUE(got.ok());
    auto whole = decode_file(path);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(timeless(got.value()), timeless(analyze(whole.value(), 60.0, 200.0)));
    std::printf("[   INFO   ] stated %llu frames, decoded %.0f, second pass: %s\n",
                static_cast<unsigned long long>(notes.stated_frames), got->duration * got->sampleRate,
                notes.waveform_second_pass ? "yes" : "no");
}
