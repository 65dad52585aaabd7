#pragma once
// Keys that sort many texts in the order a person reads names (see `natural_compare`) by their
// bytes alone.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// A text whose bytes, compared as unsigned bytes (std::string's own order), order as
// `natural_compare` orders the texts: made once per row, a sort of many names compares plain bytes
// instead of decoding and lower-casing both names at every comparison.
std::string natural_sort_key(std::string_view text);

// The same key appended to `key`.
void append_natural_sort_key(std::string& key, std::string_view text);

// The same key of a text of ASCII alone, written at `out`, which must have room for
// `ascii_natural_sort_key_room(text)` bytes: a sort of many names writes every key into one block
// without a text or a length check per byte. Returns the end of the key.
std::size_t ascii_natural_sort_key_room(std::string_view text);
char* write_ascii_natural_sort_key(char* out, std::string_view text);

}  // namespace kestrune
