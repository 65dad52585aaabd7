#pragma once
// A PNG of a virtual X display's whole screen, for what a failed test keeps.
#include <filesystem>
#include <string>

namespace kestrune::testing {

bool grab_x_screen(const std::string& display, const std::filesystem::path& png);

}  // namespace kestrune::testing
