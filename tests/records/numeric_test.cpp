/*
 * Checks the numeric helpers' rounding, clamping of doubles into unsigned integers and
 * NaN-skipping maximum, then pins the integer value and name of each FailureKind and the two ways
 * a Result is built. Each test only states expected outputs for chosen inputs, including NaN,
 * infinity, negatives and values past the target type's range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/numeric.hpp"
#include "engine/records.hpp"
#include "base/result.hpp"

using namespace kestrune;

TEST(Numeric, RoundingAndSaturation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(round_half_away(2.5), 3.0);
    EXPECT_EQ(round_half_away(-2.5), -3.0);
    EXPECT_EQ(round_hundredths(0.125), 0.13);  // 12.5 hundredths exactly: away from zero
    EXPECT_EQ(saturating_u64(nan), 0u);
    EXPECT_EQ(saturating_u64(-5.0), 0u);
    // A fraction is cut toward zero here, not rounded: 7.9 becomes 7.
    EXPECT_EQ(saturating_u64(7.9), 7u);
    EXPECT_EQ(saturating_u64(inf), std::numeric_limits<std::uint64_t>::max());
    // A finite value past the range clamps to the maximum, the same as infinity.
    EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_u32(5e9), std::numeric_limits<std::uint32_t>::max());
}

TEST(Numeric, MaxSkipsNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(max_skip_nan(nan, 1.0), 1.0);
    EXPECT_EQ(max_skip_nan(1.0, nan), 1.0);
    const std::vector<double> v = {nan, -3.0, nan, -1.0};
    // NaNs anywhere in the range are passed over; the second argument is the result only when no
    // element is a number, as the all-NaN case shows.
    EXPECT_EQ(max_skip_nan<double>(v, -99.0), -1.0);
    const std::vector<double> all_nan = {nan, nan};
    EXPECT_EQ(max_skip_nan<double>(all_nan, -99.0), -99.0);
}

TEST(Records, FailureKindsKeepTheirStoredOrder) {
    struct Case { FailureKind k; int value; const char* name; };
    const Case cases[] = {
        {FailureKind::unreadable, 0, "unreadable"}, {FailureKind::notAudio, 1, "notAudio"},
        {FailureKind::unsupported, 2, "unsupported"}, {FailureKind::damaged, 3, "damaged"},
        {FailureKind::protected_, 4, "protected"}, {FailureKind::noAudioTrack, 5, "noAudioTrack"},
        {FailureKind::empty, 6, "empty"}, {FailureKind::missing, 7, "missing"},
        {FailureKind::cancelled, 8, "cancelled"},
    };
    for (const auto& c : cases) {
        // Each enumerator's integer value is pinned, so inserting or reordering enumerators fails
        // here; the name of protected_ drops the trailing underscore.
        EXPECT_EQ(static_cast<int>(c.k), c.value);
        EXPECT_EQ(failure_kind_name(c.k), c.name);
    }
}

TEST(Records, ResultHoldsValueOrError) {
    // A Result is built implicitly from a value, or from an Err wrapping the error.
    Result<int, FailureKind> good = 5;
    Result<int, FailureKind> bad = Err{FailureKind::missing};
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), FailureKind::missing);
}
