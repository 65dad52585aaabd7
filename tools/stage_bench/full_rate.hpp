#pragma once
#include <vector>

namespace kestrune::bench {

// Times the full-rate stages on a stereo pair made from `music` (mono, at `rate`) and prints a
// fingerprint of every reading.
void full_rate_stages(const std::vector<float>& music, double rate, int runs);

}  // namespace kestrune::bench
