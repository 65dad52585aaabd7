// Arbitrary bytes as the program path and arguments of a desktop entry, and as a string value. What
// the writer gives is loaded by GLib's own key-file parser and Exec line splitter, as menus and file
// managers load it: every usable value comes back byte for byte, and the Exec line runs the same
// program with the same arguments. A text that cannot be written is refused, never written damaged.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop_entry.hpp"

#include "exec_line.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::fuzz::exec_argv;

namespace {

std::optional<std::string> load_value(const std::string& key, const std::string& value) {
    const std::string entry = "[Desktop Entry]\nType=Application\n" + key + "=" + value + "\n";
    GKeyFile* file = g_key_file_new();
    std::optional<std::string> out;
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* read = g_key_file_get_string(file, "Desktop Entry", key.c_str(), nullptr)) {
            out = read;
            g_free(read);
        }
    }
    g_key_file_free(file);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (usable_in_desktop_entry(text)) {
        const auto read = load_value("Name", desktop_string_value(text));
        if (read != std::string(text)) std::abort();
    }

    // The program, then up to four arguments, split at NUL bytes.
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start <= text.size() && pieces.size() < 5;) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::string program = pieces.front();
    const std::vector<std::string> arguments(pieces.begin() + 1, pieces.end());
    const auto exec = desktop_exec_value(program, arguments, "");
    bool usable = usable_in_desktop_entry(program);
    for (const auto& argument : arguments) usable = usable && usable_in_desktop_entry(argument);
    if (!exec) return 0;
    if (!usable) std::abort();  // written although a piece cannot stand in an entry
    const auto line = load_value("Exec", *exec);
    if (!line) std::abort();
    const auto argv = exec_argv(*line);
    std::vector<std::string> expected;
    if (program.find('%') != std::string::npos) expected.push_back("/usr/bin/env");
    expected.push_back(program);
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    if (!argv || *argv != expected) std::abort();
    return 0;
}
