/*
 * Checks how the decoder names an audio container: from a file's first bytes, from a file on disk,
 * and from a path's extension. The byte table shows that fewer than four bytes name nothing and
 * that only the first twelve bytes are looked at. The file tests show that short, missing,
 * directory and FIFO paths all give no answer rather than an error. The extension tests show that
 * lowering happens before the lowercase-only audio and video lists are consulted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/decode.hpp"
#include "decode/fixtures.hpp"

namespace kestrune {
namespace {

// Views the string's bytes as unsigned bytes in place, so cases can be written as string literals.
std::optional<std::string_view> magic(std::string_view bytes) {
    return container_from_magic(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Sniff, ContainerFromFirstBytes) {
    using namespace std::string_literals;
    struct Case {
        const char* why;
        std::string bytes;
        std::optional<std::string_view> want;
    };
    // Cases with embedded zero bytes use the s suffix, because a plain literal converted to
    // std::string would stop at its first zero.
    const Case cases[] = {
        {"fewer than 4 bytes name nothing", "ID3", std::nullopt},
        {"4 bytes of an ID3 tag", "ID3\x04", "mp3"},
        {"WAV", "RIFF\0\0\0\0WAVE"s, "wav"},
        {"any RIFF form counts, an AVI too", "RIFF\0\0\0\0AVI "s, "wav"},
        {"RF64", "RF64\xff\xff\xff\xffWAVE"s, "wav"},
        {"BW64", "BW64", "wav"},
        {"AIFF-C", "FORM\0\0\0\0AIFC"s, "aifc"},
        {"AIFF", "FORM\0\0\0\0AIFF"s, "aiff"},
        {"FORM with 8 bytes only", "FORM\0\0\0\0"s, "aiff"},
        {"Ogg", "OggS\0\x02"s, "ogg"},
        {"CAF", "caff\0\x01"s, "caf"},
        {"FLAC", "fLaC\0\0\0\x22"s, "flac"},
        {"ISO media, video included",
         "\0\0\0\x20"
         "ftypisom"s,
         "m4a"},
        {"ftyp needs 8 bytes",
         "\0\0\0\x20"
         "fty"s,
         std::nullopt},
        {"MPEG audio frame sync", "\xff\xfb\x90\x00"s, "mp3"},
        {"no sync without the top three bits", "\xff\xdf\x90\x00"s, std::nullopt},
        {"text", "hello world\n", std::nullopt},
        {"only the first 12 bytes count", "\0\0\0\0\0\0\0\0\0\0\0\0OggS"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(magic(c.bytes), c.want);
    }
}

TEST(Sniff, Files) {
    testing::TempDir dir;
    // Three bytes is one short of the four that any signature needs.
    testing::write_file(dir / "short.bin", std::string("fLa"));
    testing::write_file(dir / "flac.bin", std::string("fLaC and more bytes than twelve"));
    EXPECT_EQ(sniff_audio_file(dir / "short.bin"), std::nullopt);
    EXPECT_EQ(sniff_audio_file(dir / "flac.bin"), "flac");
    EXPECT_EQ(sniff_audio_file(dir / "missing.bin"), std::nullopt);
    // A directory is not a file to read, so it gives no answer.
    EXPECT_EQ(sniff_audio_file(dir.path()), std::nullopt);
    // A FIFO without a writer is never read: the call returns at once.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    EXPECT_EQ(sniff_audio_file(dir / "pipe.wav"), std::nullopt);
}

TEST(Sniff, LowercaseExtension) {
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    // A trailing dot gives an empty extension, not none, while a leading-dot name with no further
    // dot has none. A dot in a directory name never counts, and bytes that are not UTF-8 give
    // none.
    const Case cases[] = {
        {"Song.FLAC", "flac"},
        {"/music/a.tar.Mp3", "mp3"},
        {"/music/.hidden", std::nullopt},
        {"/music/.hidden.wav", "wav"},
        {"/music/README", std::nullopt},
        {"/music/trailing.", ""},
        {"/music/..", std::nullopt},
        {"", std::nullopt},
        {"/music.d/track", std::nullopt},
        {"/music/x.\xC3\x89X", "\xC3\x89x"},  // only A to Z are lowered
        {"/music/x.w\xff", std::nullopt},     // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lowercase_extension(c.path), c.want);
    }
}

// The lists hold lower case only, so a caller must lower an extension (as lowercase_extension
// does) before asking.
TEST(Sniff, ExtensionListsTakeLowerCaseOnly) {
    EXPECT_TRUE(is_audio_extension("flac"));
    EXPECT_TRUE(is_video_extension("webm"));
    EXPECT_FALSE(is_audio_extension("FLAC"));
    EXPECT_FALSE(is_audio_extension("mp4"));
    EXPECT_FALSE(is_video_extension("mp"));
    EXPECT_FALSE(is_audio_extension(""));
}

}  // namespace
}  // namespace kestrune
