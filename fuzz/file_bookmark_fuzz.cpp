// Arbitrary bytes as a file bookmark from the saved list, and as a path checked for lying in a
// desktop trash. A bookmark read back has a volume path without "|" and is read the same again;
// the trash check agrees with a plain reading of its rule, folder by folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/file_token.hpp"

using namespace kestrune;

namespace {

// Whether some folder of the path (a name followed by "/") is ".Trash" or ".Trash-…", or is
// "files" inside a folder "Trash" (empty names between slashes are skipped).
bool in_trash_by_rule(std::string_view path) {
    std::vector<std::string_view> folders;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) break;
        const std::string_view name = path.substr(start, end - start);
        if (!name.empty()) folders.push_back(name);
        start = end + 1;
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (folders[i] == ".Trash" || folders[i].starts_with(".Trash-")) return true;
        if (folders[i] == "files" && i > 0 && folders[i - 1] == "Trash") return true;
    }
    // "Trash/files" where "Trash" is the last folder before "files/..." is covered above; a
    // "Trash" folder followed by the file name "files" is not a folder holding files.
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto fields = parse_file_bookmark(text);
    if (fields) {
        if (fields->volume_path.find('|') != std::string::npos) std::abort();
        if (!text.starts_with(fields->volume_path + "|")) std::abort();
        if (parse_file_bookmark(text) != fields) std::abort();
    }
    if (is_in_trash(text) != in_trash_by_rule(text)) std::abort();
    return 0;
}
