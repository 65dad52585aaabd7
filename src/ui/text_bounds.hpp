#pragma once
// How much of a wrapped text is laid out. Breaking a long run of characters into lines costs far
// more than shaping one line, and a paragraph of this many characters fills more lines than any
// dialog, notice or tooltip can show: a name of megabytes in a sentence is laid out up to here.
#include <cstddef>

namespace kestrune::ui {

inline constexpr std::size_t kMaxWrappedCharacters = 4096;

}  // namespace kestrune::ui
