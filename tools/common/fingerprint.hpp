// 64-bit FNV-1a over raw bytes, which the benchmarks print beside their times: two builds whose
// fingerprints agree gave the same readings to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::bench {

struct Fingerprint {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    }
    void f64(double v) { bytes(&v, sizeof v); }
    // A missing value hashes as an unlikely number, so "none" and 0 differ.
    void opt(const std::optional<double>& v) { f64(v.value_or(-12345.0)); }
    void text(std::string_view s) { bytes(s.data(), s.size()); }
};

}  // namespace kestrune::bench
