// Escaping values for freedesktop desktop entries.
#include "platform/desktop/desktop_entry.hpp"

#include <glib.h>

namespace kestrune::platform {

bool usable_in_desktop_entry(std::string_view text) {
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return false;
    for (const char c : text) {
        // The cast keeps UTF-8 bytes of 0x80 and above, negative as a signed char, from counting
        // as control characters; tab is rejected like any byte below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string desktop_string_value(std::string_view text) {
    std::string out;
    // Loaders drop the blanks after "=": a value's own leading space is written as "\s".
    if (!text.empty() && text.front() == ' ') {
        out += "\\s";
        text.remove_prefix(1);
    }
    for (const char c : text) {
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> desktop_exec_argument(std::string_view argument) {
    if (!usable_in_desktop_entry(argument)) return std::nullopt;
    std::string quoted = "\"";
    // For example a"b%c becomes "a\"b%%c" here, and desktop_string_value then doubles the
    // backslash, giving "a\\"b%%c".
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // The quoted text always begins with a quote mark, so no "\s" is added here; only the
    // backslash doubling applies.
    return desktop_string_value(quoted);
}

std::optional<std::string> desktop_exec_value(std::string_view program,
                                              const std::vector<std::string>& arguments,
                                              std::string_view field_code) {
    const auto quoted_program = desktop_exec_argument(program);
    if (!quoted_program) return std::nullopt;
    std::string value;
    if (program.find('%') != std::string_view::npos) {
        if (program.find('=') != std::string_view::npos) return std::nullopt;
        value = "/usr/bin/env ";
    }
    value += *quoted_program;
    // One argument that cannot be written drops the whole value rather than being skipped.
    for (const auto& argument : arguments) {
        const auto quoted = desktop_exec_argument(argument);
        if (!quoted) return std::nullopt;
        value += ' ';
        value += *quoted;
    }
    // The field code is appended unescaped, so its single "%" is still expanded by the loader.
    if (!field_code.empty()) {
        value += ' ';
        value += field_code;
    }
    return value;
}

}  // namespace kestrune::platform
