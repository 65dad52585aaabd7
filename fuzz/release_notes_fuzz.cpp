// Arbitrary bytes as the release notes' HTML of an update: the display lines are never empty, hold
// no line break, and the conversion is the same each time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "views/dialogs.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view notes(reinterpret_cast<const char*>(data), size);
    const auto lines = views::release_notes_to_text(notes);
    for (const auto& line : lines)
        if (line.text.empty() || line.text.find('\n') != std::string::npos) std::abort();
    if (views::release_notes_to_text(notes) != lines) std::abort();
    return 0;
}
