#include "base/id_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

using kestrune::IdSet;

namespace {

std::vector<std::uint64_t> listed(const IdSet& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// Every operation agrees with an ordered set over ids as rows take them: two dense blocks (the
// saved list's from 1, the rows added meanwhile from 2^32), ids at pages' edges and lone far ids.
TEST(IdSet, AgreesWithAnOrderedSetOverManyChanges) {
    constexpr std::uint64_t kHigh = std::uint64_t{1} << 32;
    std::mt19937_64 random(7);
    const auto some_id = [&random]() -> std::uint64_t {
        switch (random() % 4) {
            case 0: return 1 + random() % 20000;
            case 1: return kHigh + random() % 9000;
            case 2: return 4096 * (random() % 8) + (random() % 2 == 0 ? 0 : 4095);
            default: return random() % 1000 == 0 ? ~std::uint64_t{0} - random() % 3 : 1 + random() % 50;
        }
    };
    IdSet ids;
    std::set<std::uint64_t> want;
    for (int step = 0; step < 40000; ++step) {
        const std::uint64_t id = some_id();
        switch (random() % 5) {
            case 0:
            case 1: ASSERT_EQ(ids.insert(id), want.insert(id).second) << id; break;
            case 2: ASSERT_EQ(ids.erase(id), want.erase(id)) << id; break;
            case 3: ASSERT_EQ(ids.contains(id), want.contains(id)) << id; break;
            default:
                if (step % 997 == 0) {
                    const std::uint64_t odd = random() % 2;
                    const std::size_t taken = ids.erase_if([odd](std::uint64_t i) { return i % 2 == odd; });
                    ASSERT_EQ(taken, std::erase_if(want, [odd](std::uint64_t i) { return i % 2 == odd; }));
                }
        }
        ASSERT_EQ(ids.size(), want.size());
        if (step % 1000 == 0) {
            ASSERT_EQ(listed(ids), std::vector<std::uint64_t>(want.begin(), want.end()));
        }
    }
    EXPECT_EQ(listed(ids), std::vector<std::uint64_t>(want.begin(), want.end()));
    EXPECT_EQ(ids, IdSet(want.begin(), want.end())) << "the same ids, however they came";
}

// Sets are equal by their ids alone: a page emptied by erase or erase_if leaves nothing behind.
TEST(IdSet, EqualityIgnoresHowThePagesCameAndWent) {
    IdSet a{5, 9000, std::uint64_t{1} << 32};
    a.erase(9000);
    EXPECT_EQ(a, (IdSet{5, std::uint64_t{1} << 32}));
    a.erase_if([](std::uint64_t id) { return id > 5; });
    EXPECT_EQ(a, (IdSet{5}));
    EXPECT_NE(a, (IdSet{6}));
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a, IdSet{});
    EXPECT_EQ(a.begin(), a.end());
    EXPECT_EQ(*IdSet{42}.begin(), 42u);
}

// A set moved from, by construction or by assignment, is empty and takes ids afresh: it must not
// keep its old count beside pages it no longer holds.
TEST(IdSet, AMovedFromSetIsEmptyAndUsable) {
    struct Case {
        const char* how;
        void (*move)(IdSet& from, IdSet& into);
    };
    const Case cases[] = {
        {"construction", [](IdSet& from, IdSet& into) { into = IdSet(std::move(from)); }},
        {"assignment", [](IdSet& from, IdSet& into) { into = std::move(from); }},
        {"assignment over ids", [](IdSet& from, IdSet& into) {
             into = IdSet{7, 70000};
             into = std::move(from);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        IdSet from{3, 4, 5000};
        IdSet into;
        c.move(from, into);
        EXPECT_EQ(listed(into), (std::vector<std::uint64_t>{3, 4, 5000}));
        EXPECT_EQ(into.size(), 3u);
        EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): the state after a move is the point
        EXPECT_EQ(from.size(), 0u);
        EXPECT_EQ(from.begin(), from.end());
        EXPECT_TRUE(from.insert(4));
        EXPECT_EQ(from.size(), 1u);
        EXPECT_EQ(listed(from), (std::vector<std::uint64_t>{4}));
        EXPECT_EQ(from, IdSet{4});
    }
}
