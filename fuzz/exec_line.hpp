// The Exec line of a desktop entry split as a launcher splits it, for the fuzz targets that check
// what the program writes there.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::fuzz {

// The Exec line split as a launcher splits it, "%%" read as "%" in each argument.
inline std::optional<std::vector<std::string>> exec_argv(const std::string& exec) {
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return std::nullopt;
    std::vector<std::string> out;
    for (gchar** arg = argv; *arg != nullptr; ++arg) {
        std::string expanded;
        for (const char* c = *arg; *c != '\0'; ++c) {
            if (c[0] == '%' && c[1] == '%') ++c;
            expanded += *c;
        }
        out.push_back(std::move(expanded));
    }
    g_strfreev(argv);
    return out;
}

}  // namespace kestrune::fuzz
