// Arbitrary bytes as the user's user-dirs.dirs file: the Downloads folder read from it is always an
// absolute path without a NUL, the same each time, and home's "Downloads" when the file names none.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/data_folder.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path home = "/home/user";
    const std::filesystem::path folder = downloads_folder_from(text, home);
    if (!folder.is_absolute() || folder.native().find('\0') != std::string::npos) std::abort();
    if (downloads_folder_from(text, home) != folder) std::abort();
    if (text.find("XDG_DOWNLOAD_DIR") == std::string::npos && folder != home / "Downloads") std::abort();
    if (downloads_folder_from(std::nullopt, home) != home / "Downloads") std::abort();
    return 0;
}
