/*
 * Checks the readings-cache upkeep in two layers. entries_to_prune takes made-up listings of name,
 * modified time in ticks and size, and decides on its own which entries go: those over 90 days
 * old, then all but the 5000 newest, with names the rows use exempt from both rules. prune_cache,
 * measure_cache and clear_cache then run on real folders. There, only names of a non-empty stem
 * plus lower-case ".json" count as entries, sizes are rounded up to 4096-byte blocks, and the
 * temporaries of writers that no longer run are swept.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <string>

#include "engine/cache.hpp"
#include "store_fixtures.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

// One day in ticks; kTicksPerSecond scales seconds into the same ticks that every modified time in
// these listings uses.
constexpr std::int64_t kDay = 86'400 * kTicksPerSecond;
constexpr std::int64_t kNow = 134'000'000'000'000'000;

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
std::string numbered(const char* stem, std::size_t i) {
    std::string name = stem;
    name += std::to_string(i);
    name += ".json";
    return name;
}

// Builds n entries e0.json to e(n-1).json, all with one modified time and 4096 bytes, so any order
// among them can come only from the listing.
std::vector<CacheListing> same_time_listing(std::size_t n, std::int64_t modified) {
    std::vector<CacheListing> listing;
    for (std::size_t i = 0; i < n; ++i)
        listing.push_back({numbered("e", i), modified, 4096});
    return listing;
}

// Gives the size measure_cache should report for one path: its lstat size rounded up to whole
// 4096-byte blocks, e.g. 4097 bytes gives (4097 + 4095) / 4096 * 4096 = 8192.
std::uint64_t rounded_size(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return (static_cast<std::uint64_t>(st.st_size) + 4095) / 4096 * 4096;
}

}  // namespace

TEST(CachePrune, KeepsTheNewestFiveThousandOfNinetyDays) {
    using Paths = std::vector<fs::path>;
    {
        SCOPED_TRACE("5001 young entries: the oldest goes");
        // There are 5001 entries one day old, one over the limit of 5000; making e1234 the only
        // older one shows that age, not position, picks the one to drop.
        auto listing = same_time_listing(5001, kNow - kDay);
        listing[1234].modified = kNow - 2 * kDay;
        EXPECT_EQ(entries_to_prune(listing, kNow), Paths{"e1234.json"});
    }
    {
        SCOPED_TRACE("equal times: the later in listing order goes");
        // With all 5001 times equal, the last listed entry, e5000, is the one dropped.
        EXPECT_EQ(entries_to_prune(same_time_listing(5001, kNow - kDay), kNow), Paths{"e5000.json"});
    }
    {
        SCOPED_TRACE("exactly 90 days survives, one tick more does not");
        // 7,776,000 seconds is 90 days. The three entries stay under the count limit, so only the
        // age rule acts here, and an entry 400 days ahead is not treated as old.
        const std::int64_t ninety = 7'776'000 * kTicksPerSecond;
        const std::vector<CacheListing> listing = {{"edge.json", kNow - ninety, 0},
                                                   {"older.json", kNow - ninety - 1, 0},
                                                   {"future.json", kNow + 400 * kDay, 0}};
        EXPECT_EQ(entries_to_prune(listing, kNow), Paths{"older.json"});
    }
    {
        SCOPED_TRACE("a future time counts as newest");
        auto listing = same_time_listing(5001, kNow - kDay);
        // Entry 0 moves past now and sorts as the newest, so the count rule still drops e5000 and
        // not e0.
        listing[0].modified = kNow + kDay;
        const Paths doomed = entries_to_prune(listing, kNow);
        EXPECT_EQ(doomed, Paths{"e5000.json"});
    }
    // An empty listing prunes nothing.
    EXPECT_TRUE(entries_to_prune({}, kNow).empty());
}

TEST(CachePrune, NeverDeletesAnEntryThatListedRowsUse) {
    using Paths = std::vector<fs::path>;
    // 10,000 entries of a list twice the limit: the 5000 older ones are the rows' too.
    std::vector<CacheListing> listing = same_time_listing(10'000, kNow - kDay);
    CacheNamesInUse in_use;
    for (std::size_t i = 0; i < 10'000; ++i) {
        // Entries 5000 and up are two days old and the rest one day old. Every even index is in
        // use, which leaves 5000 free entries (2500 of each age), exactly the limit.
        if (i >= 5000) listing[i].modified = kNow - 2 * kDay;
        if (i % 2 == 0) in_use.insert(numbered("e", i));
    }
    // Entries in use neither go nor take a place among the 5000 newest kept for the others.
    EXPECT_TRUE(entries_to_prune(listing, kNow, in_use).empty());
    // Both added entries are 100 days old, beyond the age limit.
    listing.push_back({"stale.json", kNow - 100 * kDay, 0});
    listing.push_back({"stale-in-use.json", kNow - 100 * kDay, 0});
    in_use.insert("stale-in-use.json");
    EXPECT_EQ(entries_to_prune(listing, kNow, in_use), Paths{"stale.json"}) << "the age rule spares it too";
    // Without the in-use set, all 10,002 entries compete: the 5000 one-day entries stay, and the
    // 5000 two-day ones plus both stale ones go.
    EXPECT_EQ(entries_to_prune(listing, kNow).size(), 5002u) << "without rows: the limit as before";
}

TEST(CachePrune, PrunesAFolderOfFiveThousandAndOne) {
    test::TempDir dir;
    // Converts the current time in ticks to Unix seconds, the unit set_mtime takes.
    const std::int64_t now_s = (now_ticks() - kUnixEpochTicks) / kTicksPerSecond;
    for (int i = 0; i < 5001; ++i) {
        const fs::path p = dir / numbered("entry", static_cast<std::size_t>(i));
        test::write_text(p, "{}");
        // Entry i was last written i minutes ago; entry 5000 is the oldest.
        ASSERT_TRUE(test::set_mtime(p, now_s - 60 * i, 0));
    }
    // foreign.txt gets the 1970 epoch as its time, far past 90 days, so only its name can keep it.
    test::write_text(dir / "foreign.txt", "x");
    ASSERT_TRUE(test::set_mtime(dir / "foreign.txt", 0, 0));
    // entry5000 is 5000 minutes old, well inside 90 days, so it goes for the count alone.
    prune_cache(dir.path());
    EXPECT_FALSE(fs::exists(dir / "entry5000.json"));
    EXPECT_TRUE(fs::exists(dir / "entry4999.json"));
    EXPECT_TRUE(fs::exists(dir / "foreign.txt")) << "only entries are pruned, however old the rest";
    EXPECT_EQ(measure_cache(dir.path()).files, 5000u);
    prune_cache(dir / "missing");  // nothing to do, nothing to fail
}

TEST(CacheMeasure, SizesAndNames) {
    test::TempDir dir;
    const std::string hex(64, 'c');
    // Sizes of 0, 1, 4096 and 4097 bytes should round to 0, 4096, 4096 and 8192.
    test::write_text(dir / "zero.json", "");
    test::write_text(dir / "one.json", "1");
    test::write_text(dir / "full.json", std::string(4096, 'x'));
    test::write_text(dir / (hex + ".json"), std::string(4097, 'x'));
    // Foreign files and leftovers are never listed.
    for (const char* foreign : {"x.JSON", "x.json.bak", ".json", "x.tmp1234", "json", "settings"}) {
        test::write_text(dir / foreign, "foreign");
    }
    // A folder named like an entry is listed and measured as one, by its own lstat size, but its
    // contents are not walked.
    fs::create_directory(dir / "folder.json");
    test::write_text(dir / "folder.json/inner.json", "kept");

    const CacheMeasure m = measure_cache(dir.path());
    EXPECT_EQ(m.files, 5u) << "four entries and the folder named like one";
    EXPECT_EQ(m.bytes, 0u + 4096 + 4096 + 8192 + rounded_size(dir / "folder.json"));

    // clear_cache returns what it could not delete, measured as measure_cache would measure it.
    const CacheMeasure left = clear_cache(dir.path());
    EXPECT_EQ(left, (CacheMeasure{1, rounded_size(dir / "folder.json")}))
        << "the folder cannot be deleted as a file";
    for (const char* foreign : {"x.JSON", "x.json.bak", ".json", "x.tmp1234", "json", "settings"}) {
        EXPECT_EQ(test::read_text(dir / foreign), "foreign") << foreign;
    }
    EXPECT_EQ(test::read_text(dir / "folder.json/inner.json"), "kept");
    EXPECT_FALSE(fs::exists(dir / "zero.json"));
}

TEST(CacheMeasure, ClearingDeletesReadOnlyEntriesAndLinksButNotTheirTargets) {
    test::TempDir dir;
    test::TempDir elsewhere;
    const fs::path cache = dir / "Cache";
    fs::create_directory(cache);
    test::write_text(cache / "ro.json", "{}");
    // Only the owner may read the entry. Clearing still removes it, because on POSIX unlinking
    // depends on the folder's permissions, not the file's.
    fs::permissions(cache / "ro.json", fs::perms::owner_read);
    test::write_text(elsewhere / "precious.json", "user data");
    // A link named like an entry that points outside the cache.
    fs::create_symlink(elsewhere / "precious.json", cache / "link.json");

    EXPECT_EQ(clear_cache(cache), CacheMeasure{});
    EXPECT_FALSE(fs::exists(cache / "ro.json"));
    // is_symlink does not follow the link, so this checks that the link itself is gone; the next
    // line checks that its target survived.
    EXPECT_FALSE(fs::is_symlink(cache / "link.json"));
    EXPECT_EQ(test::read_text(elsewhere / "precious.json"), "user data");
}

TEST(CacheMeasure, MissingFolderIsEmpty) {
    test::TempDir dir;
    EXPECT_EQ(measure_cache(dir / "missing"), CacheMeasure{});
    EXPECT_EQ(clear_cache(dir / "missing"), CacheMeasure{});
    EXPECT_TRUE(list_cache_entries(dir / "missing").empty());
}

// A kill between writing an entry's temporary and renaming it left the temporary for ever: pruning
// and clearing never listed it. They now sweep the ones of writers that no longer run.
TEST(CachePrune, SweepsTheTemporariesOfWritersThatAreGone) {
    test::TempDir dir;
    const std::string hex(64, 'a');
    // A process id that runs no longer: a child that has been waited for.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    int status = 0;
    ::waitpid(gone, &status, 0);
    const std::string dead = std::to_string(gone);
    // The parent process and this process both stand for writers that are still running.
    const std::string alive = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    // A temporary is named by the entry's hex stem, ".tmp" and the writer's process id, with an
    // optional "-N" counter; both of these belong to the reaped child.
    for (const std::string& name : {hex + ".tmp" + dead, hex + ".tmp" + dead + "-3"})
        test::write_text(dir / name, "half");
    const std::vector<std::string> kept = {
        hex + ".tmp" + alive,        // another window may be writing it right now
        hex + ".tmp" + self,         // so may this process's workers
        "x.tmp" + dead,              // not a name the cache makes
        hex + ".tmp0" + dead,        // nor this
        hex + ".json",
    };
    for (const std::string& name : kept) test::write_text(dir / name, "kept");

    prune_cache(dir.path());
    std::vector<std::string> left;
    // Only the names left in the folder are compared, sorted, against the names that must survive.
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);

    // A fresh temporary of the gone writer checks that clear_cache sweeps it as well while keeping
    // the live writer's.
    test::write_text(dir / (hex + ".tmp" + dead), "half");
    clear_cache(dir.path());
    EXPECT_FALSE(fs::exists(dir / (hex + ".tmp" + dead)));
    EXPECT_TRUE(fs::exists(dir / (hex + ".tmp" + alive)));
}
