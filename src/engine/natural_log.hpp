#pragma once
// Natural logarithms of floats several at a time, bit for bit what the C library's logf returns.
//
// The readings are exact to the bit, and the onset curves take the logarithm of every spectrum bin:
// a faster logarithm may not round differently from the one the program has always called. glibc's
// logf (2.28 onwards) is one table-driven algorithm evaluated in double precision, built twice and
// picked when the library loads: a fused build (multiply-adds rounded once) where the processor has
// FMA and AVX2, a plain one otherwise. Both are transcribed here lane for lane, and the one this
// processor's logf would pick is used. (Over the normal positive floats the two round every value
// to the same float, though their doubles often differ in the last bit; the tests check both.)
// Where std::log is not this algorithm (another C library), every value goes through std::log.
#include <cstddef>
#include <optional>
#include <span>

namespace kestrune {

// The two builds of glibc's logf: `plain` multiplies and adds separately, `fused` rounds some
// multiply-adds once.
enum class LogfForm { plain, fused };

// out[k] = std::log(x[k]) for every k, to the bit, NaN payloads and all. `out` must be as long as
// `x`, and either `x` itself or apart from it. Values outside the normal positive floats (zero,
// negatives, subnormals, infinities, NaN) are handed to std::log one by one.
void natural_logs(std::span<const float> x, std::span<float> out);

// The same by the given form, whether or not it is this machine's: for tests and benchmarks. The
// fused form may only be asked for where logf_form_runs_here says it runs.
void natural_logs(std::span<const float> x, std::span<float> out, LogfForm form);

// Whether this processor can run the form (the fused one needs FMA and AVX2).
bool logf_form_runs_here(LogfForm form);

// The form natural_logs takes on this machine, decided at its first call: the one glibc's own
// processor test picks, provided std::log agrees with it on values where this algorithm does not
// round correctly (so that a C library with another logf, correctly rounded or not, is noticed).
// Empty where it does not agree, and natural_logs then calls std::log.
std::optional<LogfForm> natural_logs_form();

}  // namespace kestrune
