// Comparing names as a person reads them: case ignored, digit runs as numbers.
#include "base/natural_order.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/natural_sort_key.hpp"

namespace kestrune {

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t left = s.size() - i;
    if (p[0] < 0x80) {
        ++i;
        return p[0];
    }
    const gunichar c = g_utf8_get_char_validated(reinterpret_cast<const char*>(p), static_cast<gssize>(left));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(g_utf8_next_char(reinterpret_cast<const char*>(p)) -
                                  reinterpret_cast<const char*>(p));
    return c;
}

namespace {

// The full lower-case mapping of one character, without locale tailoring. Only U+0130 maps to more
// than one code point unconditionally; every other mapping is the simple one.
struct Lower {
    std::array<char32_t, 3> cp{};
    int n = 0;
};
Lower full_lower(char32_t c) {
    Lower l;
    if (c < 0x80) {
        l.cp[0] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        l.n = 1;
    } else if (c == 0x0130) {
        l.cp[0] = U'i';
        l.cp[1] = 0x0307;
        l.n = 2;
    } else {
        l.cp[0] = g_unichar_tolower(c);
        l.n = 1;
    }
    return l;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    char buf[6];
    const gint n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
    out.append(buf, static_cast<std::size_t>(n));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        if (!is_white_space(next_code_point(text, i))) end = i;
    }
    return text.substr(begin, end - begin);
}

std::string lowercase_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Lower l = full_lower(next_code_point(text, i));
        for (int k = 0; k < l.n; ++k) {
            if (l.cp[k] < 0x80) {
                out += static_cast<char>(l.cp[k]);
            } else {
                append_utf8(out, l.cp[k]);
            }
        }
    }
    return out;
}

int natural_compare(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (true) {
        if (j >= b.size()) {
            if (i >= a.size()) break;
            return 1;
        }
        if (i >= a.size()) return -1;
        std::size_t ni = i, nj = j;
        const char32_t ca = next_code_point(a, ni);
        const char32_t cb = next_code_point(b, nj);
        if (is_digit(ca) && is_digit(cb)) {
            std::size_t ea = i, eb = j;
            while (ea < a.size() && is_digit(static_cast<unsigned char>(a[ea]))) ++ea;
            while (eb < b.size() && is_digit(static_cast<unsigned char>(b[eb]))) ++eb;
            std::size_t sa = i, sb = j;
            while (sa < ea && a[sa] == '0') ++sa;
            while (sb < eb && b[sb] == '0') ++sb;
            const std::size_t la = ea - sa, lb = eb - sb;
            if (la != lb) return la < lb ? -1 : 1;
            const int c = a.substr(sa, la).compare(b.substr(sb, lb));
            if (c != 0) return sign(c);
            i = ea;
            j = eb;
            continue;
        }
        const Lower la = full_lower(ca), lb = full_lower(cb);
        const int n = la.n < lb.n ? la.n : lb.n;
        for (int k = 0; k < n; ++k) {
            if (la.cp[k] != lb.cp[k]) return la.cp[k] < lb.cp[k] ? -1 : 1;
        }
        if (la.n != lb.n) return la.n < lb.n ? -1 : 1;
        i = ni;
        j = nj;
    }
    // Equal under case folding and numbers: the bytes decide, so only identical texts are equal.
    return sign(a.compare(b));
}

namespace {

// A digit run's mark: one byte from '0' to '8' for a number of at most 8 digits (its length), else
// a '9' and the length in four bytes, big-endian; the byte orders the runs by their lengths as the
// four would. Every run of r digits takes at most 2r bytes with its digits.
char* write_run_length(char* out, std::uint32_t length) {
    if (length <= 8) {
        *out++ = static_cast<char>('0' + length);
        return out;
    }
    *out++ = '9';
    for (int shift = 24; shift >= 0; shift -= 8) *out++ = static_cast<char>((length >> shift) & 0xFF);
    return out;
}

}  // namespace

std::size_t ascii_natural_sort_key_room(std::string_view text) { return text.size() * 3 + 1; }

char* write_ascii_natural_sort_key(char* out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            const char* run_end = p;
            while (run_end != end && *run_end >= '0' && *run_end <= '9') ++run_end;
            while (p != run_end && *p == '0') ++p;
            out = write_run_length(out, static_cast<std::uint32_t>(run_end - p));
            while (p != run_end) *out++ = *p++;
            continue;
        }
        *out++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        ++p;
    }
    *out++ = '\0';
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Each character as the UTF-8 of its lower-case form, whose bytes order as the code points do. A
// lower-case form of two code points (U+0130) sorts after every form of one that begins alike, as
// `natural_compare` has it: its second one follows a 0xFF, a byte no UTF-8 character begins with. A
// digit run is a mark of the length of the number without its leading zeros (`write_run_length`:
// a byte from '0' to '9', so every character but a digit sorts below or above it as it does below
// or above any digit) and its digits: runs compare by their numbers, and a short number's key
// leaves the first bytes of a key to the name's own characters. A 0 byte ends the text, below
// anything that can follow, and the text's own bytes decide between texts equal so far.
void append_natural_sort_key(std::string& key, std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ASCII, nearly every name: written straight from the text's bytes.
        const std::size_t at = key.size();
        key.resize(at + ascii_natural_sort_key_room(text));
        key.resize(
            static_cast<std::size_t>(write_ascii_natural_sort_key(key.data() + at, text) - key.data()));
        return;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_digit(static_cast<unsigned char>(text[i]))) {
            std::size_t end = i;
            while (end < text.size() && is_digit(static_cast<unsigned char>(text[end]))) ++end;
            std::size_t start = i;
            while (start < end && text[start] == '0') ++start;
            char mark[5];
            key.append(mark, write_run_length(mark, static_cast<std::uint32_t>(end - start)));
            key.append(text.substr(start, end - start));
            i = end;
            continue;
        }
        const Lower l = full_lower(next_code_point(text, i));
        append_utf8(key, l.cp[0]);
        for (int k = 1; k < l.n; ++k) {
            key += '\xFF';
            append_utf8(key, l.cp[k]);
        }
    }
    key += '\0';
    key.append(text);
}

std::string natural_sort_key(std::string_view text) {
    std::string key;
    key.reserve(text.size() * 2 + 1);
    append_natural_sort_key(key, text);
    return key;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(bytes, i);
        if (c == 0xFFFD && !(i - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

bool compare_paths_natural(const std::filesystem::path& a, const std::filesystem::path& b) {
    return natural_compare(utf8_lossy(a.native()), utf8_lossy(b.native())) < 0;
}

}  // namespace kestrune
