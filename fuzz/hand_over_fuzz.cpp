// Arbitrary bytes as the payload of a hand-over message from a second launch. The list of paths
// holds every non-empty NUL-separated piece in order, none empty or holding a NUL, and written again
// it reads back the same; the activation token is read exactly when the payload has one NUL, and
// written again gives the payload back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/single_instance.hpp"

using namespace kestrune;
using namespace kestrune::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);

    const std::vector<std::filesystem::path> paths = paths_from_payload(payload);
    std::string pieces;  // the payload with its empty pieces dropped
    for (std::size_t start = 0; start <= payload.size();) {
        std::size_t end = payload.find('\0', start);
        if (end == std::string_view::npos) end = payload.size();
        if (end > start) {
            if (!pieces.empty()) pieces.push_back('\0');
            pieces.append(payload.substr(start, end - start));
        }
        start = end + 1;
    }
    for (const auto& path : paths) {
        if (path.empty() || path.native().find('\0') != std::string::npos) std::abort();
    }
    const std::string written = open_paths_payload(paths);
    if (written != pieces) std::abort();
    if (paths_from_payload(written) != paths) std::abort();

    std::size_t nuls = 0;
    for (char c : payload) nuls += c == '\0';
    const auto token = activation_from_payload(payload);
    if (token.has_value() != (nuls == 1)) std::abort();
    if (token && activation_payload(*token) != payload) std::abort();
    return 0;
}
