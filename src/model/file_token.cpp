// Reading a token and telling a trash folder: what needs no file system.
#include "model/file_token.hpp"

#include <mutex>
#include <ostream>
#include <set>

namespace kestrune {

// ---- 3. Reading a token ----
namespace {

// Accepts either case and returns -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Drops one leading '+'. If the top four bits are already set, another digit would overflow, so a
// 17th significant digit fails. Extra leading zeros still pass.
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

// The volume field is taken as it stands and may be empty.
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
    // The length check comes before the loop because the loop reads id[0] through id[31].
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

// A segment counts as a folder only when a '/' follows it, so "/x/.Trash" is false and
// "/x/.Trash/a" is true. Empty segments from "//" leave `previous` as it was, so "Trash//files/a"
// is still true.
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

// `bytes` must point to at least eight readable bytes.
std::uint64_t read_big_endian64(const std::uint8_t* bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}

// ---- 4. A row's token ----
namespace {

// Lower-case digits only, so the rebuilt text is exactly the form the constructor turns back into
// fields.
constexpr char kDigits[] = "0123456789abcdef";

// Upper-case digits are refused here, so such a token is kept as owned text and is written back
// byte for byte rather than lower-cased.
int lower_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The volume path kept once for all the tokens on it; tokens are read on several threads.
const std::string* shared_volume(std::string_view volume) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> volumes;
    const std::lock_guard hold(lock);
    auto found = volumes.find(volume);
    if (found == volumes.end()) found = volumes.emplace(volume).first;
    return &*found;
}

}  // namespace

// The fields form needs exactly 50 characters after the first '|', with a '|' after the 16 device
// digits. Because `first` is the first '|', the volume holds none.
FileToken::FileToken(std::string_view text) {
    constexpr std::size_t kFieldsLength = 1 + 16 + 1 + 32;
    const std::size_t first = text.find('|');
    bool fields = first != std::string_view::npos && text.size() == first + kFieldsLength && text[first + 17] == '|';
    if (fields) {
        const char* digits = text.data() + first + 1;
        for (int i = 0; i < 16 && fields; ++i) {
            const int d = lower_hex_value(digits[i]);
            fields = d >= 0;
            device_ = (device_ << 4) | static_cast<std::uint64_t>(d < 0 ? 0 : d);
        }
        digits += 17;
        for (std::size_t i = 0; i < 16 && fields; ++i) {
            const int high = lower_hex_value(digits[2 * i]), low = lower_hex_value(digits[2 * i + 1]);
            fields = high >= 0 && low >= 0;
            file_id_[i] = static_cast<std::uint8_t>(high * 16 + low);
        }
    }
    // A digit failure stops the loops part-way, and the fallback below clears the half-filled
    // fields.
    if (fields) {
        ref_ = reinterpret_cast<std::uintptr_t>(shared_volume(text.substr(0, first)));
    } else {
        device_ = 0;
        file_id_ = {};
        // Setting the low bit marks the block as owned. This relies on a heap string's address
        // having that bit clear.
        ref_ = reinterpret_cast<std::uintptr_t>(new std::string(text)) | 1U;
    }
}

// An empty optional leaves the token without a value.
FileToken::FileToken(const std::optional<std::string>& text) {
    if (text) *this = FileToken(std::string_view(*text));
}

FileToken::FileToken(const FileToken& other) : device_(other.device_), file_id_(other.file_id_) {
    // Owned text gets a block of its own, so each copy frees only its own block. A shared volume
    // pointer is copied as it is.
    ref_ = other.owns_text() ? reinterpret_cast<std::uintptr_t>(new std::string(other.held_text())) | 1U : other.ref_;
}

FileToken& FileToken::operator=(const FileToken& other) {
    // Copying into a temporary and then moving it in means the old owned block is freed by the
    // move assignment.
    if (this != &other) *this = FileToken(other);
    return *this;
}

FileToken::FileToken(FileToken&& other) noexcept
    : ref_(other.ref_), device_(other.device_), file_id_(other.file_id_) {
    // Clearing `other` keeps its destructor from freeing the block that now belongs to this token.
    other.ref_ = 0;
}

FileToken& FileToken::operator=(FileToken&& other) noexcept {
    if (this != &other) {
        reset();
        ref_ = other.ref_;
        device_ = other.device_;
        file_id_ = other.file_id_;
        other.ref_ = 0;
    }
    return *this;
}

void FileToken::reset() {
    // Only an owned block is deleted; a shared volume is never freed.
    if (owns_text()) delete &held_text();
    ref_ = 0;
}

std::string FileToken::text() const {
    std::string out;
    text_into(out);
    return out;
}

// Clearing before filling keeps the capacity of `out`, so a loop over many tokens reuses one
// buffer. For example, device 0x1f is written as "000000000000001f".
void FileToken::text_into(std::string& out) const {
    out.clear();
    if (!has_value()) return;
    if (owns_text()) {
        out = held_text();
        return;
    }
    const std::string& volume = held_text();
    out.reserve(volume.size() + 1 + 16 + 1 + 32);
    out += volume;
    out += '|';
    for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(device_ >> shift) & 0xf];
    out += '|';
    for (const std::uint8_t byte : file_id_) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xf];
    }
}

bool operator==(const FileToken& a, const FileToken& b) {
    if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
    // Volumes are kept once each, so two field-form tokens on the same volume hold the same
    // pointer, and the pointer comparison stands in for comparing the text.
    if (!a.owns_text() && !b.owns_text())
        return a.ref_ == b.ref_ && a.device_ == b.device_ && a.file_id_ == b.file_id_;
    // In any other case the two tokens are compared by their full text.
    return a.text() == b.text();
}

std::ostream& operator<<(std::ostream& out, const FileToken& token) {
    // A token without a value prints "(no token)", which differs from an empty text.
    return token.has_value() ? out << token.text() : out << "(no token)";
}

}  // namespace kestrune
