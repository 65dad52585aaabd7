// Every test of this program sees the bundled fonts only.
#include "support/bundled_fonts.hpp"
