// Natural logarithms of float spans, the same bits as logf.
//
//   1. The table and the polynomial
//   2. Four lanes, plain (SSE2, every x86-64)
//   3. Eight lanes, fused (FMA and AVX2)
//   4. Sixteen lanes, fused (AVX-512)
//   5. Spans, and which path this machine takes
#include "engine/natural_log.hpp"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrune {
namespace {

// ---- 1. The table and the polynomial ------------------------------------------------------------

// log(x) = log(c) + k ln 2 + log1p(z / c - 1) for x = 2^k z, z in [OFF, 2 OFF) near 1: x's bits less
// OFF's give k, and z's four leading mantissa bits pick one of 16 subintervals, whose invc ~ 1 / c
// (c near its centre) and logc ~ log(c) are in the table. The values are logf's own, to the bit.
constexpr std::uint32_t kOffset = 0x3f330000u;
constexpr int kTableBits = 4;
struct TableEntry {
    double invc, logc;
};
alignas(16) constexpr TableEntry kTable[1 << kTableBits] = {
    {0x1.661ec79f8f3bep+0, -0x1.57bf7808caadep-2}, {0x1.571ed4aaf883dp+0, -0x1.2bef0a7c06ddbp-2},
    {0x1.49539f0f010bp+0, -0x1.01eae7f513a67p-2},  {0x1.3c995b0b80385p+0, -0x1.b31d8a68224e9p-3},
    {0x1.30d190c8864a5p+0, -0x1.6574f0ac07758p-3}, {0x1.25e227b0b8eap+0, -0x1.1aa2bc79c81p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.a4e76ce8c0e5ep-4}, {0x1.12358f08ae5bap+0, -0x1.1973c5a611cccp-4},
    {0x1.0953f419900a7p+0, -0x1.252f438e10c1ep-5}, {0x1p+0, 0x0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.aa5aa5df25984p-5},  {0x1.ca4b31f026aap-1, 0x1.c5e53aa362eb4p-4},
    {0x1.b2036576afce6p-1, 0x1.526e57720db08p-3},  {0x1.9c2d163a1aa2dp-1, 0x1.bc2860d22477p-3},
    {0x1.886e6037841edp-1, 0x1.1058bc8a07ee1p-2},  {0x1.767dcf5534862p-1, 0x1.4043057b6ee09p-2},
};
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
// log1p(r) ~ r + A2 r^2 + A1 r^3 + A0 r^4, evaluated as (A0 r^2 + (A1 r + A2)) r^2 + r.
constexpr double kA0 = -0x1.00ea348b88334p-2;
constexpr double kA1 = 0x1.5575b0be00b6ap-2;
constexpr double kA2 = -0x1.ffffef20a4123p-2;

// The algorithm's own range: the normal positive floats. What lies outside (zero, negatives,
// subnormals, infinities, NaN) logf handles apart, with its errors; those lanes go to std::log.
// logf answers 1 at once with +0; the sum gives +0 too (1 falls on the table's row with invc = 1
// and logc = 0, so r = 0 and y0 = 0).
#if defined(__x86_64__)

// The integer half, the same for every path: x = 2^k z with z in [OFF, 2 OFF), the table row i
// from z's leading mantissa bits.
struct Split4 {
    __m128 z;    // as floats; exact in double
    __m128i k;   // the exponent
    int row[4];  // the table rows
};

inline Split4 split4(__m128 x) {
    const __m128i ix = _mm_castps_si128(x);
    const __m128i tmp = _mm_sub_epi32(ix, _mm_set1_epi32(static_cast<int>(kOffset)));
    const __m128i row =
        _mm_and_si128(_mm_srli_epi32(tmp, 23 - kTableBits), _mm_set1_epi32((1 << kTableBits) - 1));
    Split4 s;
    s.k = _mm_srai_epi32(tmp, 23);
    s.z = _mm_castsi128_ps(
        _mm_sub_epi32(ix, _mm_and_si128(tmp, _mm_set1_epi32(static_cast<int>(0xff800000u)))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.row), row);
    return s;
}

// Lanes inside the algorithm's range, one bit per lane.
inline int in_range4(__m128 x) {
    return _mm_movemask_ps(
        _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(FLT_MIN)), _mm_cmple_ps(x, _mm_set1_ps(FLT_MAX))));
}

// ---- 2. Four lanes, plain -----------------------------------------------------------------------

// Two lanes of the sum, each operation rounded on its own, in logf's order:
// r = z invc - 1; y = A1 r + A2; y = A0 r^2 + y; y0 = logc + k ln2; y r^2 + (y0 + r).
inline __m128d plain_pair(__m128d z, __m128d k, const TableEntry& a, const TableEntry& b) {
    const __m128d ea = _mm_load_pd(&a.invc), eb = _mm_load_pd(&b.invc);
    const __m128d invc = _mm_unpacklo_pd(ea, eb), logc = _mm_unpackhi_pd(ea, eb);
    const __m128d r = _mm_sub_pd(_mm_mul_pd(z, invc), _mm_set1_pd(1.0));
    const __m128d r2 = _mm_mul_pd(r, r);
    __m128d y = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(kA1), r), _mm_set1_pd(kA2));
    y = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(kA0), r2), y);
    const __m128d y0 = _mm_add_pd(logc, _mm_mul_pd(k, _mm_set1_pd(kLn2)));
    return _mm_add_pd(_mm_mul_pd(y, r2), _mm_add_pd(y0, r));
}

inline __m128 plain4(__m128 x) {
    const Split4 s = split4(x);
    const __m128d lo =
        plain_pair(_mm_cvtps_pd(s.z), _mm_cvtepi32_pd(s.k), kTable[s.row[0]], kTable[s.row[1]]);
    const __m128d hi =
        plain_pair(_mm_cvtps_pd(_mm_movehl_ps(s.z, s.z)), _mm_cvtepi32_pd(_mm_shuffle_epi32(s.k, 0xee)),
                   kTable[s.row[2]], kTable[s.row[3]]);
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

void plain_sse2_span(const float* x, float* out, std::size_t n) {
    std::size_t at = 0;
    for (; at + 4 <= n; at += 4) {
        const __m128 v = _mm_loadu_ps(x + at);
        const int ok = in_range4(v);
        if (ok == 0xf) {
            _mm_storeu_ps(out + at, plain4(v));
        } else {
            // Kept apart first: `out` may be `x`.
            float in[4], res[4];
            _mm_storeu_ps(in, v);
            _mm_storeu_ps(res, plain4(v));
            for (int j = 0; j < 4; ++j) out[at + j] = ok >> j & 1 ? res[j] : std::log(in[j]);
        }
    }
    if (at < n) {
        // The last few, through the same lanes: the rest of the vector holds 2, inside the range.
        float in[4] = {2.0f, 2.0f, 2.0f, 2.0f}, res[4];
        std::memcpy(in, x + at, (n - at) * sizeof(float));
        const __m128 v = _mm_loadu_ps(in);
        const int ok = in_range4(v);
        _mm_storeu_ps(res, plain4(v));
        for (std::size_t j = 0; at + j < n; ++j) out[at + j] = ok >> j & 1 ? res[j] : std::log(in[j]);
    }
}

// ---- 3. Eight lanes, fused ----------------------------------------------------------------------

// Four lanes of the sum with logf's fused multiply-adds, each rounded once:
// y0 = fma(k, ln2, logc); r = fma(z, invc, -1); y = fma(r, A1, A2); y = fma(r^2, A0, y);
// fma(r^2, y, r + y0).
__attribute__((target("avx2,fma"))) inline __m256d fused_quad(__m256d z, __m256d k, const TableEntry& a,
                                                              const TableEntry& b, const TableEntry& c,
                                                              const TableEntry& d) {
    const __m256d ac = _mm256_set_m128d(_mm_load_pd(&c.invc), _mm_load_pd(&a.invc));
    const __m256d bd = _mm256_set_m128d(_mm_load_pd(&d.invc), _mm_load_pd(&b.invc));
    const __m256d invc = _mm256_unpacklo_pd(ac, bd), logc = _mm256_unpackhi_pd(ac, bd);
    const __m256d y0 = _mm256_fmadd_pd(k, _mm256_set1_pd(kLn2), logc);
    const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
    __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(kA1), _mm256_set1_pd(kA2));
    const __m256d r2 = _mm256_mul_pd(r, r);
    y = _mm256_fmadd_pd(r2, _mm256_set1_pd(kA0), y);
    return _mm256_fmadd_pd(r2, y, _mm256_add_pd(r, y0));
}

struct Split8 {
    __m256 z;
    __m256i k;
    int row[8];
};

__attribute__((target("avx2,fma"))) inline Split8 split8(__m256 x) {
    const __m256i ix = _mm256_castps_si256(x);
    const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(static_cast<int>(kOffset)));
    const __m256i row =
        _mm256_and_si256(_mm256_srli_epi32(tmp, 23 - kTableBits), _mm256_set1_epi32((1 << kTableBits) - 1));
    Split8 s;
    s.k = _mm256_srai_epi32(tmp, 23);
    s.z = _mm256_castsi256_ps(
        _mm256_sub_epi32(ix, _mm256_and_si256(tmp, _mm256_set1_epi32(static_cast<int>(0xff800000u)))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.row), row);
    return s;
}

__attribute__((target("avx2,fma"))) inline int in_range8(__m256 x) {
    return _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(FLT_MIN), _CMP_GE_OQ),
                                            _mm256_cmp_ps(x, _mm256_set1_ps(FLT_MAX), _CMP_LE_OQ)));
}

__attribute__((target("avx2,fma"))) inline __m256 fused8(__m256 x) {
    const Split8 s = split8(x);
    const __m256d lo = fused_quad(_mm256_cvtps_pd(_mm256_castps256_ps128(s.z)),
                                  _mm256_cvtepi32_pd(_mm256_castsi256_si128(s.k)), kTable[s.row[0]],
                                  kTable[s.row[1]], kTable[s.row[2]], kTable[s.row[3]]);
    const __m256d hi = fused_quad(_mm256_cvtps_pd(_mm256_extractf128_ps(s.z, 1)),
                                  _mm256_cvtepi32_pd(_mm256_extracti128_si256(s.k, 1)), kTable[s.row[4]],
                                  kTable[s.row[5]], kTable[s.row[6]], kTable[s.row[7]]);
    return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

__attribute__((target("avx2,fma"))) void fused_avx2_span(const float* x, float* out, std::size_t n) {
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) {
        const __m256 v = _mm256_loadu_ps(x + at);
        const int ok = in_range8(v);
        if (ok == 0xff) {
            _mm256_storeu_ps(out + at, fused8(v));
        } else {
            // Kept apart first: `out` may be `x`.
            float in[8], res[8];
            _mm256_storeu_ps(in, v);
            _mm256_storeu_ps(res, fused8(v));
            for (int j = 0; j < 8; ++j) out[at + j] = ok >> j & 1 ? res[j] : std::log(in[j]);
        }
    }
    if (at < n) {
        float in[8] = {2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f}, res[8];
        std::memcpy(in, x + at, (n - at) * sizeof(float));
        const __m256 v = _mm256_loadu_ps(in);
        const int ok = in_range8(v);
        _mm256_storeu_ps(res, fused8(v));
        for (std::size_t j = 0; at + j < n; ++j) out[at + j] = ok >> j & 1 ? res[j] : std::log(in[j]);
    }
}

// ---- 4. Sixteen lanes, fused (AVX-512) ----------------------------------------------------------

// The same operations as the eight lanes', lane for lane; the table's 16 rows fit two registers of
// each column, so a row is one permute rather than two loads.

// GCC 12's AVX-512 conversions start from a deliberately undefined register, which its own
// warning then reports as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct Columns {
    alignas(64) double invc[1 << kTableBits];
    alignas(64) double logc[1 << kTableBits];
};
constexpr Columns kColumns = [] {
    Columns c{};
    for (int i = 0; i < 1 << kTableBits; ++i) {
        c.invc[i] = kTable[i].invc;
        c.logc[i] = kTable[i].logc;
    }
    return c;
}();

struct Columns512 {
    __m512d invc_lo, invc_hi, logc_lo, logc_hi;
};

// Eight lanes of the sum; `row` holds the table rows as 64-bit integers.
__attribute__((target("avx512f,avx2,fma"))) inline __m512d fused_octet(__m512d z, __m512d k, __m512i row,
                                                                       const Columns512& t) {
    const __m512d invc = _mm512_permutex2var_pd(t.invc_lo, row, t.invc_hi);
    const __m512d logc = _mm512_permutex2var_pd(t.logc_lo, row, t.logc_hi);
    const __m512d y0 = _mm512_fmadd_pd(k, _mm512_set1_pd(kLn2), logc);
    const __m512d r = _mm512_fmadd_pd(z, invc, _mm512_set1_pd(-1.0));
    __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(kA1), _mm512_set1_pd(kA2));
    const __m512d r2 = _mm512_mul_pd(r, r);
    y = _mm512_fmadd_pd(r2, _mm512_set1_pd(kA0), y);
    return _mm512_fmadd_pd(r2, y, _mm512_add_pd(r, y0));
}

__attribute__((target("avx512f,avx2,fma"))) inline __m512 fused16(__m512 x, const Columns512& t) {
    const __m512i ix = _mm512_castps_si512(x);
    const __m512i tmp = _mm512_sub_epi32(ix, _mm512_set1_epi32(static_cast<int>(kOffset)));
    const __m512i row =
        _mm512_and_si512(_mm512_srli_epi32(tmp, 23 - kTableBits), _mm512_set1_epi32((1 << kTableBits) - 1));
    const __m512i k = _mm512_srai_epi32(tmp, 23);
    const __m512 z = _mm512_castsi512_ps(
        _mm512_sub_epi32(ix, _mm512_and_si512(tmp, _mm512_set1_epi32(static_cast<int>(0xff800000u)))));
    const __m256 z_hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(z), 1));
    const __m512d lo =
        fused_octet(_mm512_cvtps_pd(_mm512_castps512_ps256(z)), _mm512_cvtepi32_pd(_mm512_castsi512_si256(k)),
                    _mm512_cvtepu32_epi64(_mm512_castsi512_si256(row)), t);
    const __m512d hi = fused_octet(_mm512_cvtps_pd(z_hi), _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(k, 1)),
                                   _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(row, 1)), t);
    const __m256 out_lo = _mm512_cvtpd_ps(lo), out_hi = _mm512_cvtpd_ps(hi);
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(out_lo)), _mm256_castps_pd(out_hi), 1));
}

__attribute__((target("avx512f,avx2,fma"))) void fused_avx512_span(const float* x, float* out,
                                                                   std::size_t n) {
    const Columns512 t{_mm512_load_pd(kColumns.invc), _mm512_load_pd(kColumns.invc + 8),
                       _mm512_load_pd(kColumns.logc), _mm512_load_pd(kColumns.logc + 8)};
    const __m512 least = _mm512_set1_ps(FLT_MIN), most = _mm512_set1_ps(FLT_MAX);
    for (std::size_t at = 0; at < n; at += 16) {
        // The last few by masked loads and stores; the lanes past the end hold 2, inside the range.
        const __mmask16 live = n - at >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - at)) - 1);
        const __m512 v = _mm512_mask_loadu_ps(_mm512_set1_ps(2.0f), live, x + at);
        const __mmask16 ok =
            _mm512_cmp_ps_mask(v, least, _CMP_GE_OQ) & _mm512_cmp_ps_mask(v, most, _CMP_LE_OQ);
        if (ok == 0xffff) {
            _mm512_mask_storeu_ps(out + at, live, fused16(v, t));
        } else {
            // Kept apart first: `out` may be `x`.
            float in[16], res[16];
            _mm512_storeu_ps(in, v);
            _mm512_storeu_ps(res, fused16(v, t));
            for (std::size_t j = 0; j < 16 && at + j < n; ++j)
                out[at + j] = ok >> j & 1 ? res[j] : std::log(in[j]);
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // __x86_64__

void libm_span(const float* x, float* out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) out[k] = std::log(x[k]);
}

// ---- 5. Spans, and which path this machine takes --------------------------------------------

// Inputs where this algorithm's float is not the correctly rounded logarithm (one in about 5,000
// normal floats is such), spread over the range: another C library's logf, correctly rounded or
// of another algorithm, is unlikely to give all of them.
constexpr std::uint32_t kProbeBits[] = {
    0x008178acu, 0x23911400u, 0x33842ce8u, 0x3a13b7acu, 0x3d0a466au, 0x3e5a6dcbu, 0x3f032a23u,
    0x3f3bf4beu, 0x3f61d0b0u, 0x3f723405u, 0x3f7a40e2u, 0x3f7bdab0u, 0x3f7d3fb5u, 0x3f81c655u,
    0x3f8346a0u, 0x3f8983c0u, 0x3f920806u, 0x3fabe265u, 0x3ffd585bu, 0x40947460u, 0x41f332e8u,
    0x44dbc6c4u, 0x4b854c6bu, 0x5ba28cc5u, 0x7f694b5fu,
};

#if defined(__x86_64__)
bool path_matches_libm(LogfPath path) {
    constexpr std::size_t n = std::size(kProbeBits);
    float x[n], want[n], got[n];
    for (std::size_t k = 0; k < n; ++k) {
        // Read through a volatile so that the compiler cannot fold std::log of a constant (it would
        // round correctly, not as the library does).
        volatile std::uint32_t bits = kProbeBits[k];
        const std::uint32_t b = bits;
        std::memcpy(&x[k], &b, sizeof b);
        want[k] = std::log(x[k]);
    }
    natural_logs(x, got, path);
    return std::memcmp(want, got, sizeof want) == 0;
}
#endif

std::optional<LogfPath> find_path() {
#if defined(__x86_64__)
    const LogfPath path = logf_path_runs_here(LogfPath::fused_avx512) ? LogfPath::fused_avx512
                          : logf_path_runs_here(LogfPath::fused_avx2) ? LogfPath::fused_avx2
                                                                      : LogfPath::plain_sse2;
    if (path_matches_libm(path)) return path;
#endif
    return std::nullopt;
}

}  // namespace

bool logf_path_runs_here(LogfPath path) {
#if defined(__x86_64__)
    // The processor test glibc makes for its fused build.
    static const bool fused = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
    static const bool wide = fused && __builtin_cpu_supports("avx512f");
    switch (path) {
        case LogfPath::plain_sse2: return true;
        case LogfPath::fused_avx2: return fused;
        case LogfPath::fused_avx512: return wide;
    }
#endif
    (void)path;
    return false;
}

std::optional<LogfPath> natural_logs_path() {
    static const std::optional<LogfPath> path = find_path();
    return path;
}

void natural_logs(std::span<const float> x, std::span<float> out, LogfPath path) {
    assert(out.size() == x.size() && "natural_logs: one output per input");
    assert(logf_path_runs_here(path) && "natural_logs: a path this processor cannot run");
#if defined(__x86_64__)
    switch (path) {
        case LogfPath::plain_sse2: return plain_sse2_span(x.data(), out.data(), x.size());
        case LogfPath::fused_avx2: return fused_avx2_span(x.data(), out.data(), x.size());
        case LogfPath::fused_avx512: return fused_avx512_span(x.data(), out.data(), x.size());
    }
#endif
    (void)path;
    libm_span(x.data(), out.data(), x.size());
}

void natural_logs(std::span<const float> x, std::span<float> out) {
    assert(out.size() == x.size() && "natural_logs: one output per input");
    if (const auto path = natural_logs_path()) {
        natural_logs(x, out, *path);
    } else {
        libm_span(x.data(), out.data(), x.size());
    }
}

}  // namespace kestrune
