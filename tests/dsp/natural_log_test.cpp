#include "engine/natural_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace kestrune;

namespace {

std::uint32_t bits_of(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float float_of(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// std::log of a value the compiler cannot see, so that it calls the library rather than folding a
// correctly rounded constant.
float libm_log(float x) {
    volatile float v = x;
    return std::log(v);
}

struct Path {
    const char* name;
    LogfPath path;
};
constexpr Path kPaths[] = {{"plain, SSE2", LogfPath::plain_sse2},
                           {"fused, AVX2", LogfPath::fused_avx2},
                           {"fused, AVX-512", LogfPath::fused_avx512}};

}  // namespace

#if defined(__x86_64__) && defined(__GLIBC__)
TEST(NaturalLog, FollowsThisMachinesLogf) {
    // On glibc the library's own algorithm is recognised; otherwise every value would quietly take
    // the slow path.
    const auto path = natural_logs_path();
    ASSERT_TRUE(path.has_value());
    const LogfPath widest = logf_path_runs_here(LogfPath::fused_avx512) ? LogfPath::fused_avx512
                            : logf_path_runs_here(LogfPath::fused_avx2) ? LogfPath::fused_avx2
                                                                        : LogfPath::plain_sse2;
    EXPECT_EQ(*path, widest);
}
#endif

// Every normal positive float, and +infinity: each path the processor runs (those of the build
// logf does not pick included) and the machine's own choice give std::log's bits. Under the sanitizers, where
// this would take minutes, every 11th value.
TEST(NaturalLog, EveryPositiveFloat) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::uint64_t kStride = 11;
#else
    constexpr std::uint64_t kStride = 1;
#endif
    constexpr std::uint64_t kFirst = 0x00800000u, kEnd = 0x7f800001u;  // FLT_MIN ... +inf
    constexpr std::size_t kBlock = 4096;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::atomic<std::uint64_t> next{kFirst}, checked{0};
    std::vector<std::string> faults(threads);
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::vector<float> x(kBlock), want(kBlock), got(kBlock);
                std::uint64_t seen = 0;
                for (;;) {
                    const std::uint64_t start = next.fetch_add(kBlock * kStride);
                    if (start >= kEnd || !faults[t].empty()) break;
                    std::size_t n = 0;
                    for (std::uint64_t b = start; b < std::min(kEnd, start + kBlock * kStride);
                         b += kStride) {
                        x[n] = float_of(static_cast<std::uint32_t>(b));
                        want[n] = libm_log(x[n]);
                        ++n;
                    }
                    seen += n;
                    const auto check = [&](const char* what) {
                        for (std::size_t j = 0; j < n && faults[t].empty(); ++j) {
                            if (bits_of(got[j]) != bits_of(want[j])) {
                                char text[160];
                                std::snprintf(text, sizeof text, "%s: log(%a) [%08x] gave %a, std::log %a",
                                              what, static_cast<double>(x[j]), bits_of(x[j]),
                                              static_cast<double>(got[j]), static_cast<double>(want[j]));
                                faults[t] = text;
                            }
                        }
                    };
                    natural_logs({x.data(), n}, {got.data(), n});
                    check("this machine's");
                    for (const Path& p : kPaths) {
                        if (!logf_path_runs_here(p.path)) continue;
                        natural_logs({x.data(), n}, {got.data(), n}, p.path);
                        check(p.name);
                    }
                }
                checked += seen;
            });
        }
    }
    for (const std::string& fault : faults) EXPECT_EQ(fault, "");
    if (std::all_of(faults.begin(), faults.end(), [](const std::string& f) { return f.empty(); })) {
        EXPECT_EQ(checked.load(), (kEnd - kFirst + kStride - 1) / kStride);
    }
    for (const Path& p : kPaths) {
        if (!logf_path_runs_here(p.path))
            std::printf("not checked here, the processor lacks it: %s\n", p.name);
    }
}

// What the algorithm leaves to std::log, at every lane of a vector and in the tails: spans of every
// length up to 40 from unaligned starts, each value in turn among ordinary ones, in place and apart.
TEST(NaturalLog, SpecialValuesAndTails) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {
        std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(),
        float_of(0x7fa00001u),  // a signalling NaN with a payload
        inf,
        -inf,
        0.0f,
        -0.0f,
        -1.0f,
        -FLT_MIN,
        std::numeric_limits<float>::denorm_min(),
        float_of(0x007fffffu),  // the largest subnormal
        FLT_MIN,
        FLT_MAX,
        1.0f,  // +0, which logf returns at once
        std::nextafter(1.0f, 2.0f),
        std::nextafter(1.0f, 0.0f),
        float_of(0x3f330000u),  // the table's offset: the first row
        float_of(0x3f32ffffu),  // just below it: the last row, one exponent down
        1001.0f,
    };
    // Ordinary values such as the onsets take: 1 + 1000 sqrt(power).
    std::vector<float> base(48);
    for (std::size_t k = 0; k < base.size(); ++k)
        base[k] = 1.0f + 1000.0f * std::sqrt(0.37f * static_cast<float>(k));

    std::vector<float> buffer(64), copy(64), out(64);
    for (const Path& p : kPaths) {
        if (!logf_path_runs_here(p.path)) continue;
        SCOPED_TRACE(p.name);
        for (std::size_t start = 0; start < 4; ++start) {
            for (std::size_t len = 0; len <= 40; ++len) {
                for (std::size_t at = 0; at < std::max<std::size_t>(len, 1); ++at) {
                    for (const float s : specials) {
                        std::copy(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(len),
                                  buffer.begin() + start);
                        if (len > 0) buffer[start + at] = s;
                        std::fill(out.begin(), out.end(), -7.0f);
                        const std::span<const float> x(buffer.data() + start, len);
                        natural_logs(x, {out.data() + start, len}, p.path);
                        std::copy(buffer.begin(), buffer.end(), copy.begin());
                        natural_logs({copy.data() + start, len}, {copy.data() + start, len}, p.path);
                        for (std::size_t j = 0; j < 64; ++j) {
                            const bool inside = j >= start && j < start + len;
                            // Outside the span nothing is written; inside, std::log's bits, NaNs too.
                            const std::uint32_t want = inside ? bits_of(libm_log(buffer[j])) : bits_of(-7.0f);
                            ASSERT_EQ(bits_of(out[j]), want)
                                << "start " << start << " length " << len << " value " << s << " at " << at
                                << " element " << j;
                            if (inside) {
                                ASSERT_EQ(bits_of(copy[j]), want) << "in place, element " << j;
                            }
                        }
                    }
                }
            }
        }
    }
}
