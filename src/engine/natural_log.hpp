#pragma once
// Natural logarithms of floats several at a time, bit for bit what the C library's logf returns.
//
// The readings are exact to the bit, and the onset curves take the logarithm of every spectrum bin:
// a faster logarithm may not round differently from the one the program has always called. glibc's
// logf (2.28 onwards) is one table-driven algorithm evaluated in double precision, built twice and
// picked when the library loads: a fused build (multiply-adds rounded once) where the processor has
// FMA and AVX2, a plain one otherwise. Both are transcribed here lane for lane, and the one this
// processor's logf picks is used. (Over the normal positive floats the two round every value to
// the same float, though their doubles often differ in the last bit; the tests check both.)
// Where std::log is not this algorithm (another C library), every value goes through std::log.
#include <cstddef>
#include <optional>
#include <span>

namespace kestrune {

// The ways through: glibc's plain build four lanes at a time (SSE2, every x86-64 processor), its
// fused build eight (FMA and AVX2) or sixteen (AVX-512) at a time.
enum class LogfPath { plain_sse2, fused_avx2, fused_avx512 };

// out[k] = std::log(x[k]) for every k, to the bit, NaN payloads and all. `out` must be as long as
// `x`, and either `x` itself or apart from it. Values outside the normal positive floats (zero,
// negatives, subnormals, infinities, NaN) are handed to std::log one by one.
void natural_logs(std::span<const float> x, std::span<float> out);

// The same by the given path, whether or not it is this machine's: for tests and benchmarks. Only
// a path that logf_path_runs_here allows may be asked for.
void natural_logs(std::span<const float> x, std::span<float> out, LogfPath path);

// Whether this processor can run the path.
bool logf_path_runs_here(LogfPath path);

// The path natural_logs takes on this machine, decided at its first call: the widest the processor
// runs of the build glibc's own processor test picks, provided std::log agrees with it on values
// where this algorithm does not round correctly (so that a C library with another logf, correctly
// rounded or not, is noticed). Empty where it does not agree, and natural_logs then calls std::log.
std::optional<LogfPath> natural_logs_path();

}  // namespace kestrune
