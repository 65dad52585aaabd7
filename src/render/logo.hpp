#pragma once
// The program's logo: a 512 x 512 8-bit RGBA PNG compiled into the program. Image draw commands
// draw it, and the same bytes are written unchanged wherever the desktop needs the icon as a file.
#include <cstdint>
#include <span>

namespace kestrune::render {

std::span<const std::uint8_t> embedded_logo_png();

}  // namespace kestrune::render
