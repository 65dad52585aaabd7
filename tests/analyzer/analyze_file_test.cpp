// The one-pass analysis of a file gives the readings of decoding it whole and analysing that, for
// every container the tests can make and for a recording longer than the ring the decoder fills;
// a file whose header misstates its length reads the same as an honest one; a cancel mid-stream
// ends the job and frees what it held.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

#if !defined(__SANITIZE_ADDRESS__)
// Bytes the allocator has handed out, large blocks (mapped on their own) included.
std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
#endif

// The first `seconds` of the test song as a 16-bit WAV.
fs::path write_song(const fs::path& dir, std::size_t seconds) {
    const auto [l, r] = render_test_song();
    const fs::path path = dir / "song.wav";
    kestrune::testing::write_file(path, encode_wav_pcm16(std::span(l).first(seconds * kTestSongRate),
                                               std::span(r).first(seconds * kTestSongRate)));
    return path;
}

// The readings without the time they took.
AnalysisResult timeless(AnalysisResult r) {
    r.analysisTime = 0.0;
    return r;
}

AnalysisResult whole_readings(const fs::path& path) {
    auto decoded = decode_file(path);
    EXPECT_TRUE(decoded.ok());
    return timeless(analyze(decoded.value(), 60.0, 200.0));
}

}  // namespace

TEST(AnalyzeFile, GivesTheReadingsOfTheWholeDecodedFileForEveryContainer) {
    TempDir dir;
    const fs::path wav = write_song(dir.path(), 5);
    // Longer than the ring of blocks the decoder hands the stage threads (about 11 s at 48 kHz), so
    // that every slot is refilled and the threads sleep and wake in batches; the decoder writes into
    // the ring in whole frames of its codec, which for MP3 do not divide a slot.
    fs::create_directories(dir.path() / "long");
    const fs::path long_wav = write_song(dir.path() / "long", 30);
    struct Case {
        const char* name;
        std::vector<std::string> args;  // ffmpeg's, none for the WAV itself
        // The container's stated length is not the decoded one, so the waveform takes a second pass.
        bool second_pass;
        bool longer_than_the_ring = false;
    };
    const Case cases[] = {
        {"song.wav", {}, false},
        {"song.flac", {"-c:a", "flac"}, false},
        {"song.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, false},
        {"song.m4a", {"-c:a", "aac", "-b:a", "160k"}, false},
        {"song.ogg", {"-c:a", "libvorbis", "-q:a", "5"}, false},
        {"song.opus", {"-c:a", "libopus", "-b:a", "128k"}, false},
        {"song.aiff", {"-c:a", "pcm_s16be"}, false},
        {"song.wv", {"-c:a", "wavpack"}, false},
        {"long.flac", {"-c:a", "flac"}, false, true},
        {"long.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        if (!c.args.empty() &&
            !kestrune::testing::ffmpeg_encode(c.longer_than_the_ring ? long_wav : wav, c.args, path)) {
            std::printf("[ SKIPPED  ] %s: ffmpeg could not make it\n", c.name);
            continue;
        }
        FileAnalysisNotes notes;
        auto got = analyze_file(path, 60.0, 200.0, nullptr, nullptr, &notes);
        ASSERT_TRUE(got.ok()) << static_cast<int>(got.error());
        EXPECT_TRUE(notes.streamed);
        EXPECT_EQ(timeless(got.value()), whole_readings(path));
        EXPECT_EQ(notes.waveform_second_pass, c.second_pass);
        std::printf("[   INFO   ] %s: stated %llu frames, second pass for the waveform: %s\n", c.name,
                    static_cast<unsigned long long>(notes.stated_frames), notes.waveform_second_pass ? "yes" : "no");
    }
}

// Tempo and key are measured from the analysis signal as the decimation makes it, its last samples
// only at the end: signals too short for a tempo or key frame, silence, and rates that keep the
// signal undecimated or decimate it more still read as the whole file does.
TEST(AnalyzeFile, ShortSilentAndOddRateFilesGiveTheWholeFilesReadings) {
    TempDir dir;
    const auto [l, r] = render_test_song();
    struct Case {
        const char* name;
        std::uint32_t rate;  // what the file says: the song's samples play faster or slower
        std::size_t frames;
        bool silent;
    };
    const Case cases[] = {
        {"under one onset frame", 44100, 1500, false},
        {"under one key frame", 44100, 12000, false},
        {"under one decimation factor", 44100, 1, false},
        {"silence", 44100, 5 * 44100, true},
        {"undecimated (16 kHz)", 16000, 10 * 16000, false},
        {"decimated by 4 (96 kHz)", 96000, 10 * 96000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int16_t> interleaved(2 * c.frames, 0);
        if (!c.silent) {
            for (std::size_t i = 0; i < c.frames; ++i) {
                interleaved[2 * i] = static_cast<std::int16_t>(std::lround(std::clamp(l[i], -1.0f, 1.0f) * 32767.0f));
                interleaved[2 * i + 1] = static_cast<std::int16_t>(std::lround(std::clamp(r[i], -1.0f, 1.0f) * 32767.0f));
            }
        }
        const fs::path path = dir.path() / "odd.wav";
        kestrune::testing::write_file(path, kestrune::testing::wav_pcm16(c.rate, interleaved));
        FileAnalysisNotes notes;
        auto got = analyze_file(path, 60.0, 200.0, nullptr, nullptr, &notes);
        ASSERT_TRUE(got.ok()) << static_cast<int>(got.error());
        EXPECT_TRUE(notes.streamed);
        EXPECT_EQ(timeless(got.value()), whole_readings(path));
    }
}

// The key's band spectra are given room by the stated length; where that is short or missing they
// grow, and move, as the pass goes on.
TEST(AnalyzeFile, AFileWhoseHeaderMisstatesItsLengthReadsLikeAnHonestOne) {
    TempDir dir;
    struct Case {
        const char* why;
        std::size_t seconds;  // of the song
        std::uint64_t stated;
    };
    const Case cases[] = {
        {"stated shorter", 6, 3 * kTestSongRate},
        {"stated longer", 6, 9 * kTestSongRate},
        {"stated as unknown (0)", 6, 0},
        {"longer than the stages' ring, stated as a tenth", 30, 3 * kTestSongRate},
        {"longer than the stages' ring, stated as unknown (0)", 30, 0},
    };
    std::map<std::size_t, AnalysisResult> honest_readings;  // by the song's seconds
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path folder = dir.path() / std::to_string(c.seconds);
        const fs::path honest = folder / "honest.flac";
        if (!honest_readings.contains(c.seconds)) {
            fs::create_directories(folder);
            ASSERT_TRUE(kestrune::testing::ffmpeg_encode(write_song(folder, c.seconds), {"-c:a", "flac"}, honest));
            FileAnalysisNotes honest_notes;
            auto want = analyze_file(honest, 60.0, 200.0, nullptr, nullptr, &honest_notes);
            ASSERT_TRUE(want.ok());
            EXPECT_FALSE(honest_notes.waveform_second_pass);
            EXPECT_EQ(honest_notes.stated_frames, c.seconds * kTestSongRate);
            honest_readings.emplace(c.seconds, timeless(want.value()));
        }
        // STREAMINFO's total sample count: 36 bits from the low nibble of byte 21 of the file.
        auto lying = kestrune::testing::read_file(honest);
        ASSERT_GE(lying.size(), 26u);
        lying[21] = static_cast<std::uint8_t>((lying[21] & 0xF0) | ((c.stated >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i) lying[22 + i] = static_cast<std::uint8_t>(c.stated >> (24 - 8 * i));
        const fs::path path = folder / "lying.flac";
        kestrune::testing::write_file(path, lying);
        FileAnalysisNotes notes;
        auto got = analyze_file(path, 60.0, 200.0, nullptr, nullptr, &notes);
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(notes.waveform_second_pass);
        EXPECT_EQ(timeless(got.value()), honest_readings.at(c.seconds));
    }
}

TEST(AnalyzeFile, ACancelMidStreamEndsTheJobAndFreesWhatItHeld) {
    TempDir dir;
    const fs::path path = write_song(dir.path(), 30);
    std::atomic<bool> cancel = false;
    std::uint64_t seen = 0;
    std::size_t held_mid_stream = 0;
#if !defined(__SANITIZE_ADDRESS__)
    const std::size_t before = heap_in_use();
#endif
    auto got = analyze_file(path, 60.0, 200.0, nullptr, &cancel, nullptr, [&](std::uint64_t frames) {
        seen = frames;
        if (frames >= 10 * kTestSongRate && !cancel) {
#if !defined(__SANITIZE_ADDRESS__)
            held_mid_stream = heap_in_use();
#endif
            cancel = true;
        }
    });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), FailureKind::cancelled);
    EXPECT_LT(seen, 12u * kTestSongRate);  // stopped soon after, not at the end
#if !defined(__SANITIZE_ADDRESS__)
    // Mid-stream the job held the key's band spectra so far and the stages' blocks; all of it is back.
    const std::size_t after = heap_in_use();
    EXPECT_GT(held_mid_stream, before + 1'000'000);
    EXPECT_LT(after, before + 256 * 1024);
#else
    (void)held_mid_stream;
#endif
}
