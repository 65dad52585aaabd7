// Upper-casing of display texts (badges and labels).
#include "base/text_case.hpp"

#include <glib.h>

#include "base/natural_order.hpp"

namespace kestrune {

std::string uppercase_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = next_code_point(text, i);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            continue;
        }
        // GLib applies the special casings that expand a character ("ß" to "SS"). Called one
        // character at a time and never on ASCII, its only locale tailorings (Turkish "i",
        // Lithuanian dots after "i" and "j") cannot apply.
        std::string one;
        append_utf8(one, c);
        gchar* upper = g_utf8_strup(one.data(), static_cast<gssize>(one.size()));
        out += upper;
        g_free(upper);
    }
    return out;
}

}  // namespace kestrune
