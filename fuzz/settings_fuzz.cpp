// Arbitrary bytes as settings.json: the lenient reader never crashes, keeps whatever the strict
// reader accepts exactly, and what it reads is written into text that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/settings.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SettingsRead read = settings_from_json_lenient(text);
    if (const auto strict = settings_from_json(text)) {
        // A file the strict reader takes whole is read alike, and counts as whole.
        if (!read.whole || !(read.prefs == *strict)) std::abort();
    }
    const std::string written = settings_to_json(read.prefs);
    const auto again = settings_from_json(written);
    if (!again) std::abort();
    // Written again, the text is the same (NaN limits make a record unequal to itself).
    if (settings_to_json(*again) != written) std::abort();
    return 0;
}
