// Arbitrary bytes as library.json: the lenient reader never crashes, keeps every entry the strict
// reader keeps, reads only the tempo factors the list offers, and its document is written into
// text that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/saved_list.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool whole = true;
    const auto lenient = saved_library_from_json_lenient(text, whole);
    const auto strict = saved_library_from_json(text);
    if (strict && (!lenient || lenient->files.size() != strict->files.size())) std::abort();
    if (!lenient) return 0;
    for (const SavedFile& file : lenient->files) {
        if (file.tempoFactor != 0.5 && file.tempoFactor != 1.0 && file.tempoFactor != 2.0) std::abort();
    }
    const std::string written = saved_library_to_json(*lenient);
    bool again_whole = false;
    const auto again = saved_library_from_json_lenient(written, again_whole);
    if (!again || !again_whole || saved_library_to_json(*again) != written) std::abort();
    return 0;
}
