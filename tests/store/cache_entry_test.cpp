/*
 * Checks analysis cache entries. write_cache_entry serializes an Entry and stores it under a name
 * built from a FileStamp and a TempoRange. read_cache_entry answers with a CacheReading, a
 * CacheFailed or a CacheMiss. serialize_cache_entry, parse_cache_entry and answer_cache_entry are
 * also checked on their own, with any malformed or out-of-range text treated as a miss. Reading
 * refreshes the modification time of entries older than a day, and a write failure is held for
 * take_cache_write_failure to hand out once.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <thread>

#include "engine/cache.hpp"
#include "engine/readings_json.hpp"
#include "store_fixtures.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

// The tempo range is part of the entry name, so a lookup with another range misses.
constexpr TempoRange kAuto{60.0, 200.0};
// One day in ticks, the unit entry_needs_touch takes.
constexpr std::int64_t kDay = 86'400 * kTicksPerSecond;

const FileStamp kStamp{"/music/a.flac", 1234, 1'700'000'000.25};

fs::path entry_path(const fs::path& dir, const FileStamp& stamp = kStamp) {
    return dir / cache_entry_name(stamp, kAuto);
}

// Serialization must succeed for the fixtures given. On failure the test is marked and an empty
// text is returned, so later checks fail instead of crashing.
std::string written_entry(const Entry& e) {
    auto bytes = serialize_cache_entry(e);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
}

bool is_miss(const CacheLookup& l) { return std::holds_alternative<CacheMiss>(l); }

// Replaces only the first occurrence. A missing text fails the test, so a format change cannot
// leave a case silently unedited.
std::string edit(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Lowercase hex of the SHA-256 digest of key, two digits per byte, followed by ".json".
std::string sha256_name(const std::string& key) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    char hex[3];
    std::string name;
    for (unsigned char b : d) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    return name + ".json";
}

}  // namespace

TEST(CacheEntry, FullReadingRoundTrips) {
    test::TempDir dir;
    const AnalysisResult reading = test::full_reading();
    const fs::path cache = dir / "Cache";
    // The Cache folder does not exist yet.
    write_cache_entry(cache, reading_entry(reading), kStamp, kAuto);
    ASSERT_TRUE(fs::exists(entry_path(cache))) << "the missing folder is created";

    const CacheLookup got = read_cache_entry(cache, kStamp, kAuto);
    ASSERT_TRUE(std::holds_alternative<CacheReading>(got));
    AnalysisResult back = std::get<CacheReading>(got).result;
    ASSERT_EQ(back.waveform.peaks.size(), 1200u);
    ASSERT_EQ(back.waveform.rms.size(), 1200u);
    for (std::size_t i = 0; i < 1200; ++i) {
        // Waveform values come back within 1/65535 of the originals. They are then copied over so
        // that everything else can be compared exactly.
        EXPECT_NEAR(back.waveform.peaks[i], reading.waveform.peaks[i], 1.0 / 65535) << i;
        EXPECT_NEAR(back.waveform.rms[i], reading.waveform.rms[i], 1.0 / 65535) << i;
    }
    back.waveform = reading.waveform;
    EXPECT_EQ(back, reading);
    // Negative infinity survives the round trip.
    EXPECT_EQ(back.truePeak, -INFINITY);

    EXPECT_TRUE(is_miss(read_cache_entry(cache, kStamp, {70.0, 140.0}))) << "another tempo range";
    const std::string text = test::read_text(entry_path(cache));
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
    // The result's waveform arrays are written empty; the series are stored in the peaks and rms
    // texts instead.
    EXPECT_NE(text.find(R"("waveform":{"peaks":[],"rms":[]})"), std::string::npos)
        << "series live in the texts";
}

TEST(CacheEntry, FailureEntryIsFortyOneBytes) {
    test::TempDir dir;
    write_cache_entry(dir.path(), failure_entry(FailureKind::damaged), kStamp, kAuto);
    // A failure entry stores empty texts; this literal is 41 bytes.
    EXPECT_EQ(test::read_text(entry_path(dir.path())), R"({"failure":"damaged","peaks":"","rms":""})");
    EXPECT_EQ(fs::file_size(entry_path(dir.path())), 41u);
    const CacheLookup got = read_cache_entry(dir.path(), kStamp, kAuto);
    ASSERT_TRUE(std::holds_alternative<CacheFailed>(got));
    EXPECT_EQ(std::get<CacheFailed>(got).kind, FailureKind::damaged);
}

// Both a cancelled failure and a non-finite number make serialization fail, and write_cache_entry
// then writes no file at all.
TEST(CacheEntry, EntriesThatCouldNeverBeReadAreNotWritten) {
    test::TempDir dir;
    AnalysisResult spoilt = test::full_reading();
    spoilt.tuningCents = NAN;
    struct Case {
        const char* why;
        Entry entry;
    };
    const Case cases[] = {
        {"cancelled exists only in memory", failure_entry(FailureKind::cancelled)},
        {"a plain number that is not finite", reading_entry(spoilt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(serialize_cache_entry(c.entry).has_value());
        write_cache_entry(dir.path(), c.entry, kStamp, kAuto);
        EXPECT_FALSE(fs::exists(entry_path(dir.path())));
    }
}

TEST(CacheEntry, AnswersByWhatTheEntryHolds) {
    const std::string reading = written_entry(reading_entry(test::full_reading()));
    // Cuts the result object out of a full entry, from the brace after the first ":{" up to the
    // following ",\"peaks\"".
    const std::string result_json =
        reading.substr(reading.find(":{") + 1, reading.find(",\"peaks\"") - reading.find(":{") - 1);
    struct Case {
        const char* why;
        std::string bytes;
        int want; /* 0 reading, 1 failed, 2 miss */
    };
    // A failure takes precedence over a result, and an entry with neither is a miss even though it
    // parses. Tempos from 59.69 to 200.31 and first beats from 0 to 241.37 are accepted.
    const Case cases[] = {
        {"both result and failure: the failure wins",
         R"({"result":)" + result_json + R"(,"failure":"empty","peaks":"","rms":""})", 1},
        {"failure first, result null", R"({"failure":"missing","result":null})", 1},
        {"only texts", R"({"peaks":"","rms":""})", 2},
        {"empty object", "{}", 2},
        {"null failure and result", R"({"failure":null,"result":null})", 2},
        {"unknown members are ignored",
         edit(reading, R"({"result")", R"({"x":{"result":1},"y":[1,2],"result")"), 0},
        {"white space around", "\r\n\t " + reading + " \n", 0},
        {"the slowest tempo a detector reports",
         edit(reading, R"("tempo":{"bpm":128.0)", R"("tempo":{"bpm":59.69)"), 0},
        {"the fastest tempo a detector reports",
         edit(reading, R"("tempo":{"bpm":128.0)", R"("tempo":{"bpm":200.31)"), 0},
        {"first beat at the start", edit(reading, R"("firstBeat":0.372)", R"("firstBeat":0)"), 0},
        {"first beat at the very end", edit(reading, R"("firstBeat":0.372)", R"("firstBeat":241.37)"), 0},
        {"no first beat", edit(reading, R"("firstBeat":0.372)", R"("firstBeat":null)"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto entry = parse_cache_entry(c.bytes);
        ASSERT_TRUE(entry.has_value()) << c.bytes;
        const CacheLookup got = answer_cache_entry(*entry);
        // The variant's index is compared with the case's number.
        EXPECT_EQ(static_cast<int>(got.index()), c.want);
    }
}

// parse_cache_entry rejects every case, and read_cache_entry returns a miss for each once written
// to disk. The cases cover duplicate keys, a count written as 2.0, a cancelled failure, wrong
// types, a tonic above 11, a leading byte-order mark, and tempos or first beats outside the
// accepted bands, such as 59.4 or 241.38.
TEST(CacheEntry, MalformedEntriesAreMisses) {
    test::TempDir dir;
    const std::string good = written_entry(reading_entry(test::full_reading()));
    const std::string failure = written_entry(failure_entry(FailureKind::damaged));
    struct Case {
        const char* why;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"only white space", " \r\n\t"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"garbage after the object", good + "x"},
        {"two objects", failure + failure},
        {"result given twice", edit(good, R"(,"peaks")", R"(,"result":null,"peaks")")},
        {"peaks given twice", edit(failure, R"(,"rms")", R"(,"peaks":"","rms")")},
        {"count written 2.0", edit(good, R"("channelCount":2)", R"("channelCount":2.0)")},
        {"duplicate key inside the result",
         edit(good, R"("tuningCents")", R"("duration":1.0,"tuningCents")")},
        {"null array", edit(good, R"("tempoSections":[)", R"("tempoSections":null,"x":[)")},
        {"null waveform array", edit(good, R"("waveform":{"peaks":[])", R"("waveform":{"peaks":null)")},
        {"cancelled", edit(failure, "damaged", "cancelled")},
        {"unknown failure text", edit(failure, "damaged", "Damaged")},
        {"failure as a number", edit(failure, R"("damaged")", "3")},
        {"peaks as a number", edit(failure, R"("peaks":"")", R"("peaks":5)")},
        {"rms null", edit(failure, R"("rms":"")", R"("rms":null)")},
        {"result as a text", R"({"result":"x","peaks":"","rms":""})"},
        {"result as an array", R"({"result":[],"peaks":"","rms":""})"},
        {"a number", "41"},
        {"a text", R"("failure")"},
        {"an array", R"([null,"damaged","",""])"},
        {"a tonic outside 0 to 11", edit(good, R"({"tonic":9,"mode":"minor"},"confidence")",
                                         R"({"tonic":21,"mode":"minor"},"confidence")")},
        {"byte-order mark", "\xEF\xBB\xBF" + failure},
        // Finite values no tempo detector reports: the player and the views never see them.
        {"tempo of 1e-20 BPM", edit(good, R"("tempo":{"bpm":128.0)", R"("tempo":{"bpm":1e-20)")},
        {"tempo below the slowest search range",
         edit(good, R"("tempo":{"bpm":128.0)", R"("tempo":{"bpm":59.4)")},
        {"tempo above the fastest search range",
         edit(good, R"("tempo":{"bpm":128.0)", R"("tempo":{"bpm":200.6)")},
        {"negative tempo", edit(good, R"("tempo":{"bpm":128.0)", R"("tempo":{"bpm":-128)")},
        {"first beat before the start", edit(good, R"("firstBeat":0.372)", R"("firstBeat":-0.001)")},
        {"first beat far before the start", edit(good, R"("firstBeat":0.372)", R"("firstBeat":-1e300)")},
        {"first beat past the end", edit(good, R"("firstBeat":0.372)", R"("firstBeat":241.38)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The same path is overwritten for each case, so read_cache_entry sees only this case's
        // bytes.
        test::write_text(entry_path(dir.path()), c.bytes);
        EXPECT_FALSE(parse_cache_entry(c.bytes).has_value());
        EXPECT_TRUE(is_miss(read_cache_entry(dir.path(), kStamp, kAuto)));
    }
}

TEST(CacheEntry, EntriesUnderOtherNamesAreMisses) {
    test::TempDir dir;
    const std::string bytes = written_entry(failure_entry(FailureKind::damaged));
    // What an older format version would have named this file's entry.
    std::string old_key = cache_key_text(kStamp, kAuto);
    // Changing the last character gives another key, and so another file name, while the bytes
    // stay the same.
    old_key.back() = '3';
    test::write_text(dir / sha256_name(old_key), bytes);
    EXPECT_TRUE(is_miss(read_cache_entry(dir.path(), kStamp, kAuto))) << "older version";
    test::write_text(entry_path(dir.path()), bytes);
    EXPECT_FALSE(is_miss(read_cache_entry(dir.path(), kStamp, kAuto)))
        << "the same bytes under the current name";
    // A missing folder is a miss, not an error.
    EXPECT_TRUE(is_miss(read_cache_entry(dir / "nowhere", kStamp, kAuto))) << "missing folder";
}

TEST(CacheEntry, WaveformComesFromTheTexts) {
    test::TempDir dir;
    Entry entry = reading_entry(test::full_reading());
    entry.result->waveform.peaks = {0.1f, 0.2f};  // stale values in the stored result are replaced
    std::string bytes = written_entry(entry);
    bytes = edit(bytes, R"("peaks":")", R"("peaks":"\t)");  // a tab makes the peaks text undecodable
    test::write_text(entry_path(dir.path()), bytes);
    const CacheLookup got = read_cache_entry(dir.path(), kStamp, kAuto);
    ASSERT_TRUE(std::holds_alternative<CacheReading>(got));
    const Waveform& w = std::get<CacheReading>(got).result.waveform;
    // An undecodable peaks text leaves peaks empty, yet the reading is still returned, and the
    // stored 0.1 and 0.2 are discarded.
    EXPECT_TRUE(w.peaks.empty());
    EXPECT_EQ(w.rms, decode_waveform(entry.rms));
    EXPECT_EQ(w.rms.size(), 1200u);
}

// entry_needs_touch is true only when the entry is strictly older than one day: exactly kDay is
// not, one tick more is. Future times need no touch, while the minimum int64 does.
TEST(CacheEntry, TouchRule) {
    const std::int64_t now = 134'000'000'000'000'000;
    struct Case {
        const char* why;
        std::int64_t modified;
        bool touch;
    };
    const Case cases[] = {
        {"exactly one day", now - kDay, false},
        {"one day and one tick", now - kDay - 1, true},
        {"an hour", now - 3600 * kTicksPerSecond, false},
        {"now", now, false},
        {"in the future", now + kDay * 10, false},
        {"far past", std::numeric_limits<std::int64_t>::min(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(entry_needs_touch(c.modified, now), c.touch);
    }
}

// Only entries that parse are touched, even one with no answer. An unparsable or empty file, or a
// time in the future, keeps its time.
TEST(CacheEntry, ReadingTouchesEntriesOlderThanADay) {
    test::TempDir dir;
    // Converts ticks to Unix seconds, the unit set_mtime and mtime_of use.
    const std::int64_t now_s = (now_ticks() - kUnixEpochTicks) / kTicksPerSecond;
    struct Case {
        const char* why;
        std::string bytes;
        std::int64_t age_s;
        bool touched;
    };
    const Case cases[] = {
        {"a reading two days old", written_entry(failure_entry(FailureKind::notAudio)), 2 * 86'400, true},
        {"a parsable entry without answer", R"({"peaks":"","rms":""})", 2 * 86'400, true},
        {"an hour old", written_entry(failure_entry(FailureKind::notAudio)), 3600, false},
        {"an unparsable entry", "{", 2 * 86'400, false},
        {"an empty file", "", 2 * 86'400, false},
        {"from the future", "{}", -5 * 86'400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path p = entry_path(dir.path());
        test::write_text(p, c.bytes);
        ASSERT_TRUE(test::set_mtime(p, now_s - c.age_s, 0));
        (void)read_cache_entry(dir.path(), kStamp, kAuto);
        const std::int64_t after = test::mtime_of(p).tv_sec;
        if (c.touched) {
            // A touch sets the time to about now; one second of slack covers a second boundary
            // passing.
            EXPECT_GE(after, now_s - 1);
        } else {
            EXPECT_EQ(after, now_s - c.age_s);
        }
    }
}

// A FIFO at the entry's name could block a plain read, yet the lookup returns a miss; a folder
// there is a miss too.
TEST(CacheEntry, SpecialFilesAreMissesAndNeverBlock) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo(entry_path(dir.path()).c_str(), 0600), 0);
    EXPECT_TRUE(is_miss(read_cache_entry(dir.path(), kStamp, kAuto)));
    fs::remove(entry_path(dir.path()));
    fs::create_directory(entry_path(dir.path()));
    EXPECT_TRUE(is_miss(read_cache_entry(dir.path(), kStamp, kAuto)));
}

TEST(CacheEntry, WorkersAndLookupsRunSideBySide) {
    test::TempDir dir;
    const AnalysisResult reading = test::full_reading();
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    // Eight threads each write and read 25 distinct stamps in one folder, 200 in all.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const FileStamp stamp{"/music/" + std::to_string(t) + "/" + std::to_string(i) + ".wav", 1,
                                      1.0};
                write_cache_entry(dir.path(), reading_entry(reading), stamp, kAuto);
                if (std::holds_alternative<CacheReading>(read_cache_entry(dir.path(), stamp, kAuto))) ++found;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(found.load(), 200);
    // Exactly 200 files remain, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 200);
}

// A cache that cannot be written (its folder is a file, the disk is full) is said once a run, never
// dropped in silence and never said for every file.
TEST(CacheEntry, AFailedWriteIsHandedOutOnce) {
    test::TempDir dir;
    const fs::path cache = dir / "Cache";
    test::write_text(cache, "a file where the folder should be");
    const FileStamp stamp{"/music/a.wav", 1, 1.0};
    (void)take_cache_write_failure();  // nothing else in this process has failed, or it is cleared
    write_cache_entry(cache, failure_entry(FailureKind::damaged), stamp, {60.0, 200.0});
    // A second range names a second entry, so both writes fail, yet only one failure is held.
    write_cache_entry(cache, failure_entry(FailureKind::damaged), stamp, {70.0, 140.0});
    const auto failure = take_cache_write_failure();
    if (failure) {  // none when an earlier test of this process had one already
        EXPECT_EQ(failure->first, cache);
        EXPECT_EQ(failure->second, std::make_error_code(std::errc::not_a_directory));
    }
    EXPECT_FALSE(take_cache_write_failure().has_value()) << "said once";
    // The file in the folder's place is left unchanged.
    EXPECT_EQ(test::read_text(cache), "a file where the folder should be");
}
