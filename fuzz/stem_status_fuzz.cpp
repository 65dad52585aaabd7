// Arbitrary bytes as the stem splitter's answer to "--status": only its first line counts, the
// answer is ready or missing, a reported download size is one that is worth showing, and a
// "missing N" line made from the input's own number reads back N.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "platform/companions/stem_splitter.hpp"

using namespace kestrune;
using namespace kestrune::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const StemSplitterStatus status = stem_status_from_output(output);
    if (!std::holds_alternative<StemsReady>(status) && !std::holds_alternative<StemsMissing>(status)) std::abort();
    if (const auto* missing = std::get_if<StemsMissing>(&status)) {
        if (missing->download_bytes && *missing->download_bytes <= 1'000'000) std::abort();
    }
    // What follows the first line never changes the answer.
    if (output.find('\n') != std::string_view::npos && output.find('\0') == std::string_view::npos) {
        const std::string longer = std::string(output) + "\nready\nmissing 5000000\n";
        if (!(stem_status_from_output(longer) == status)) std::abort();
    }
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < size && i < 8; ++i) hash = hash * 31 + data[i];
    const std::uint64_t bytes = 1'000'001 + hash % 1'000'000'000'000'000'000u;
    const StemSplitterStatus reported = stem_status_from_output(" missing  " + std::to_string(bytes) + " \r\nready");
    if (!(reported == StemSplitterStatus{StemsMissing{bytes}})) std::abort();
    if (!std::holds_alternative<StemsReady>(stem_status_from_output("ready\r\n" + std::string(output)))) std::abort();
    return 0;
}
