#pragma once
// Upper-casing for display (badges and labels); the lower-casing that comparisons use lives with
// natural order.
#include <string>
#include <string_view>

namespace kestrune {

// The text upper-cased by the full Unicode mapping without locale tailoring ("ß" becomes "SS",
// "i" always "I"); each invalid UTF-8 sequence becomes U+FFFD.
std::string uppercase_text(std::string_view text);

}  // namespace kestrune
