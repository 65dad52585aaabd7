// Arbitrary bytes as the program's and the icon's paths (split at the first NUL) of the whole desktop
// entry registering the program for media files, and as an X resource database read for Xft.dpi.
// An entry written loads in GLib's key-file parser as menus load it: both groups, the icon's path
// byte for byte, both Exec lines running the program with the files, every media type once. A DPI
// read is a number above 0 and at most 960.
#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install/shell_registration.hpp"
#include "platform/window/desktop_dpi.hpp"

#include "exec_line.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::fuzz::exec_argv;

namespace {

std::optional<std::string> string_of(GKeyFile* file, const char* group, const char* key) {
    gchar* read = g_key_file_get_string(file, group, key, nullptr);
    if (read == nullptr) return std::nullopt;
    std::string out = read;
    g_free(read);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto dpi = parse_xft_dpi(text); dpi && !(std::isfinite(*dpi) && *dpi > 0 && *dpi <= 960)) std::abort();

    const std::size_t nul = text.find('\0');
    const std::string program(text.substr(0, nul));
    const std::string icon = nul == std::string_view::npos ? "/icons/Kestrune.png" : std::string(text.substr(nul + 1));
    const auto entry = association_entry(program, icon);
    if (!entry) return 0;
    GKeyFile* file = g_key_file_new();
    if (!g_key_file_load_from_data(file, entry->data(), entry->size(), G_KEY_FILE_NONE, nullptr)) std::abort();
    if (string_of(file, "Desktop Entry", "Icon") != icon) std::abort();
    std::vector<std::string> expected;
    if (program.find('%') != std::string::npos) expected.push_back("/usr/bin/env");
    expected.push_back(program);
    expected.push_back("%F");
    for (const char* group : {"Desktop Entry", "Desktop Action Analyse"}) {
        const auto exec = string_of(file, group, "Exec");
        if (!exec || exec_argv(*exec) != expected) std::abort();
    }
    gsize count = 0;
    gchar** types = g_key_file_get_string_list(file, "Desktop Entry", "MimeType", &count, nullptr);
    if (types == nullptr || count != accepted_media_types().size()) std::abort();
    for (gsize i = 0; i < count; ++i)
        if (accepted_media_types()[i] != types[i]) std::abort();
    g_strfreev(types);
    g_key_file_free(file);
    return 0;
}
