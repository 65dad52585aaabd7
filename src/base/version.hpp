#pragma once
// The program's version and build number, as the UI, the install record and updates show them.
#include <cstdint>

namespace kestrune {

inline constexpr const char* kProgramVersion = "3.6.0";
inline constexpr const char* kProgramBuildText = "2610231216";
inline constexpr std::uint64_t kProgramBuild = 2610231216;

}  // namespace kestrune
