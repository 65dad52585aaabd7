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

// Decodes the code point at byte `i` and moves `i` past it; an invalid sequence yields U+FFFD and
// moves one byte. `i` must be below the text's size.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// Whether the character has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without the Unicode white space at both ends; invalid bytes count as text.
std::string_view trim_white_space(std::string_view text);

// The text lower-cased the way natural order compares it: the full mapping without locale
// tailoring (U+0130 becomes "i" and U+0307, every other character takes its simple mapping), each
// invalid sequence as U+FFFD.
std::string lowercase_text(std::string_view text);

}  // namespace kestrune
