// Reading a token and telling a trash folder: what needs no file system.
#include "model/file_token.hpp"

namespace kestrune {

// ---- 3. Reading a token ----
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> parse_hex64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hex_value(c);
        if (digit < 0 || (value >> 60) != 0) return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}


}  // namespace

std::optional<FileBookmarkFields> parse_file_bookmark(std::string_view token) {
    const std::size_t first = token.find('|');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = token.find('|', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::size_t third = token.find('|', second + 1);
    const std::string_view serial = token.substr(first + 1, second - first - 1);
    const std::string_view id =
        token.substr(second + 1, third == std::string_view::npos ? token.npos : third - second - 1);

    FileBookmarkFields fields;
    fields.volume_path = std::string(token.substr(0, first));
    const auto device = parse_hex64(serial);
    if (!device || id.size() < 32) return std::nullopt;
    fields.device = *device;
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = hex_value(id[2 * i]);
        const int low = hex_value(id[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        fields.file_id[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return fields;
}

bool is_in_trash(std::string_view path) {
    std::string_view previous;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        // A name counts as a folder only when something follows it.
        if (end < path.size()) {
            if (name == ".Trash" || name.starts_with(".Trash-")) return true;
            if (previous == "Trash" && name == "files") return true;
        }
        if (!name.empty()) previous = name;
        start = end + 1;
    }
    return false;
}

std::uint64_t read_big_endian64(const std::uint8_t* bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}

}  // namespace kestrune
