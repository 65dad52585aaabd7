# Turns a PNG file into a C++ source that returns its bytes: embedded_logo_png().
# Usage: cmake -DINPUT=logo.png -DOUTPUT=logo_png.cpp -P embed_png.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REPEAT "[0-9a-f]" 32 sixteen_bytes)
string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${lines}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; do not edit.
#include \"render/logo.hpp\"

namespace kestrune::render {
namespace {
constexpr std::uint8_t kLogoPng[${byte_count}] = {
${bytes}};
}  // namespace

std::span<const std::uint8_t> embedded_logo_png() { return kLogoPng; }

}  // namespace kestrune::render
")
