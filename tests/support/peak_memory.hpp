#pragma once
// The most memory this process has held at once, in kilobytes: a test compares it before and after
// a step to catch a block sized by something other than what the step holds.
#include <sys/resource.h>

namespace kestrune::testing {

inline long peak_kilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace kestrune::testing
