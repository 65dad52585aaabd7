// Arbitrary bytes as settings.json: the lenient reader never crashes, keeps whatever the strict
// reader accepts exactly (and the keys it does not know besides), and what it reads is written into
// text that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/settings.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SettingsRead read = settings_from_json_lenient(text);
    if (const auto strict = settings_from_json(text)) {
        // A file the strict reader takes whole is read alike, and counts as whole; only the lenient
        // reader keeps the keys it does not know (a newer build's), to write them back.
        Prefs known = read.prefs;
        known.otherKeys.clear();
        known.otherTagKeys.clear();
        known.otherDeliveryKeys.clear();
        known.otherWindowKeys.clear();
        if (!read.whole || !(known == *strict)) std::abort();
    }
    const std::string written = settings_to_json(read.prefs);
    if (!settings_from_json(written)) std::abort();
    const SettingsRead again = settings_from_json_lenient(written);
    if (!again.whole) std::abort();
    // Written again, the text is the same, the keys it does not know included (NaN limits make a
    // record unequal to itself).
    if (settings_to_json(again.prefs) != written) std::abort();
    return 0;
}
