#pragma once
// The order in which a person reads names: letter case ignored, digit runs compared as numbers.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune {

// Negative, zero or positive as `a` sorts before, equal to, or after `b` (both UTF-8). Zero only for
// identical texts: texts equal under case folding and numbers are ordered by their bytes.
int natural_compare(std::string_view a, std::string_view b);

// Is-less predicate over whole paths (folders and file name) for a stable sort. A name that is not
// valid UTF-8 compares with U+FFFD in place of each invalid sequence.
bool compare_paths_natural(const std::filesystem::path& a, const std::filesystem::path& b);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrune
