/*
 * Checks how a file's identity becomes a cache entry name. file_stamp reads a path's size and
 * last-write time, following links but keeping the link's own path, and refuses anything but a
 * regular file dated 1970 or later. stamp_seconds_from_ticks turns 100-ns ticks into those
 * seconds. cache_key_text joins the stamp and a tempo range into NUL-separated fields, and
 * cache_entry_name turns that text into 64 lower-case hex digits plus ".json", so a change to any
 * field gives another name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <string>

#include "engine/cache.hpp"
#include "store_fixtures.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {
// The tempo range every key here uses unless a case changes it.
constexpr TempoRange kAuto{60.0, 200.0};

// 64 lower-case hex digits and ".json".
bool entry_name_shape(const std::string& name) {
    // 69 is 64 hex digits plus the five characters of ".json".
    if (name.size() != 69 || name.substr(64) != ".json") return false;
    for (char c : name.substr(0, 64)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
}  // namespace

TEST(FileStamp, RegularFileWithSizeAndTime) {
    test::TempDir dir;
    const fs::path file = dir / "a.flac";
    test::write_text(file, std::string(1234, 'x'));
    // 123,456,789 ns holds 1,234,567 whole ticks, hence the 123,456,700 ns expected below.
    ASSERT_TRUE(test::set_mtime(file, 1'700'000'000, 123'456'789));
    const auto stamp = file_stamp(file);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->path, file.native());
    EXPECT_EQ(stamp->size, 1234u);
    // Nanoseconds are cut to 100-ns ticks, and seconds and fraction are added in that order.
    EXPECT_EQ(stamp->modified, 1'700'000'000.0 + 123'456'700.0 / 1e9);
}

TEST(FileStamp, OnlyRegularFilesSince1970) {
    test::TempDir dir;
    test::write_text(dir / "empty.wav", "");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink(dir / "nowhere", dir / "dangling.wav");
    test::write_text(dir / "target.wav", "12345");
    fs::create_symlink(dir / "target.wav", dir / "link.wav");

    EXPECT_FALSE(file_stamp(dir / "missing.wav")) << "missing";
    EXPECT_FALSE(file_stamp(dir / "folder")) << "folder";
    EXPECT_FALSE(file_stamp(dir / "pipe.wav")) << "FIFO";
    EXPECT_FALSE(file_stamp(dir / "dangling.wav")) << "dangling link";

    const auto empty = file_stamp(dir / "empty.wav");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0u);
    // An empty file's size field is the text "0" between two NULs. The literal is split so that
    // "\0" and "0" are not read as one octal escape.
    EXPECT_NE(cache_key_text(*empty, kAuto)
                  .find(std::string("\0"
                                    "0\0",
                                    3)),
              std::string::npos);

    const auto link = file_stamp(dir / "link.wav");
    ASSERT_TRUE(link) << "a link is followed";
    EXPECT_EQ(link->size, 5u);
    EXPECT_EQ(link->path, (dir / "link.wav").native()) << "but keeps its own path";
    // Same bytes but a different path, so the link and its target get different entries.
    EXPECT_NE(cache_entry_name(*link, kAuto), cache_entry_name(*file_stamp(dir / "target.wav"), kAuto));

    // The epoch itself is stamped 0.0; one tick earlier has no stamp.
    test::write_text(dir / "old.wav", "x");
    ASSERT_TRUE(test::set_mtime(dir / "old.wav", 0, 0));
    const auto epoch = file_stamp(dir / "old.wav");
    ASSERT_TRUE(epoch);
    // Comparing bits rather than values tells 0.0 from -0.0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(epoch->modified), 0u);
    // -1 s plus 999,999,900 ns is one 100-ns tick before the epoch. The test is skipped where the
    // file system refuses that time or stores another.
    if (!test::set_mtime(dir / "old.wav", -1, 999'999'900) || test::mtime_of(dir / "old.wav").tv_sec != -1) {
        GTEST_SKIP() << "this file system cannot hold times before 1970";
    }
    EXPECT_FALSE(file_stamp(dir / "old.wav"));
}

TEST(FileStamp, SecondsFromTicks) {
    struct Case {
        const char* why;
        std::int64_t ticks;
        std::optional<double> want;
    };
    // Tick 0 is the case labelled 1601. Since 15,000,000 ticks past the epoch give 1.5 s, a second
    // is ten million ticks.
    const Case cases[] = {
        {"the epoch", kUnixEpochTicks, 0.0},
        {"one tick before", kUnixEpochTicks - 1, std::nullopt},
        {"one tick after", kUnixEpochTicks + 1, 100.0 / 1e9},
        {"1.5 s", kUnixEpochTicks + 15'000'000, 1.5},
        {"1601", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(stamp_seconds_from_ticks(c.ticks), c.want);
    }
}

TEST(CacheKey, LayoutAndKnownName) {
    const FileStamp stamp{"C:\\Music\\a.flac", 1234, 1.5};
    // The fields are the path, the size, the 64 bits of the modified double written as a decimal
    // integer, both tempo bounds with one decimal, and a last field of 4.
    const std::string want = std::string("C:\\Music\\a.flac") + '\0' + "1234" + '\0' + "4609434218613702656" +
                             '\0' + "60.0" + '\0' + "200.0" + '\0' + "4";
    EXPECT_EQ(cache_key_text(stamp, kAuto), want);
    // SHA-256 of that key text, computed independently.
    EXPECT_EQ(cache_entry_name(stamp, kAuto),
              "032143eb7e8a7be3f4f5bc15d82a638063fe6cd9f6c1a71649f11418902e4ca1.json");
}

TEST(CacheKey, EveryPartOfTheStampNamesAnotherEntry) {
    const FileStamp base{"/music/Song.wav", 1000, 1'700'000'000.5};
    const std::string name = cache_entry_name(base, kAuto);
    EXPECT_TRUE(entry_name_shape(name)) << name;
    EXPECT_EQ(name, cache_entry_name(base, kAuto));

    struct Case {
        const char* why;
        FileStamp stamp;
        TempoRange range;
    };
    // Each case changes one thing from base; its name must still have the entry shape and differ
    // from base's name.
    const Case cases[] = {
        {"letter case of the path", {"/music/song.wav", 1000, 1'700'000'000.5}, kAuto},
        {"size", {"/music/Song.wav", 1001, 1'700'000'000.5}, kAuto},
        {"modified time", {"/music/Song.wav", 1000, 1'700'000'000.75}, kAuto},
        {"tempo range", base, {70.0, 140.0}},
        {"high bound only", base, {60.0, 180.0}},
        {"path bytes that are not UTF-8", {"/music/Song\xe9.wav", 1000, 1'700'000'000.5}, kAuto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string other = cache_entry_name(c.stamp, c.range);
        EXPECT_TRUE(entry_name_shape(other)) << other;
        EXPECT_NE(other, name);
    }
    // Paths are hashed byte for byte, so two different invalid bytes give two different names.
    EXPECT_NE(cache_entry_name({"/m/caf\xe9.wav", 1, 0.0}, kAuto),
              cache_entry_name({"/m/caf\xe8.wav", 1, 0.0}, kAuto))
        << "names that differ only in invalid bytes are two files";
}
