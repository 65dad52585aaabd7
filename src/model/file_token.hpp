#pragma once
// File-identity tokens: a file named by the file system it lies on and its identity there rather
// than by its path, so that a file renamed or moved within that file system is found again.
//
// A token is text of three fields joined by "|":
//   volume path  the mount point of the file's file system as UTF-8, ending in "/" ("/", "/mnt/a/")
//   device       the file system's device number, 16 lower-case hexadecimal digits
//   file id      32 lower-case hexadecimal digits: the inode number (16 digits), then a check value
//                (16 digits) that tells a reused inode number from the file that had it
// The check value is the file's birth time in nanoseconds since 1970 where the file system records
// one; otherwise a mix of its last-write time and its size (so there the token stops matching once
// the file's content changes). An inode number alone is never trusted.
//
// Linux cannot open a file by its inode without privileges, so resolving searches for the inode,
// breadth first, in the folder nearest the file's stored path that still exists, then in the
// folders above it, never leaving the file system, never entering folders whose names begin with
// "." nor following symbolic links, and giving up after a fixed number of folder entries.
//
// Nothing here keeps state; the functions may run on several threads at once.
#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The three fields of a token as read back.
struct FileBookmarkFields {
    std::string volume_path;
    std::uint64_t device = 0;
    std::array<std::uint8_t, 16> file_id{};  // inode big-endian, then the check value big-endian
    bool operator==(const FileBookmarkFields&) const = default;
};

// The identity of a file as a token records it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t check = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The fields of a token: the text up to the first "|", the second field as a 64-bit hexadecimal
// number (digits of either case, at most one leading "+", no empty field, no overflow) and the
// first 32 characters of the third field as 16 bytes of two hexadecimal digits each. A third "|"
// and what follows it, and characters after the 32nd of the third field, are ignored. Nothing for
// fewer than three fields or any other character.
std::optional<FileBookmarkFields> parse_file_bookmark(std::string_view token);

// Eight bytes as one big-endian number: the halves of a token's file id.
std::uint64_t read_big_endian64(const std::uint8_t* bytes);

// A token as a row of the file list keeps it. A list of 50,000 files keeps 50,000 of them, so a
// token in the form this program makes (the volume path without "|", 16 and 32 lower-case digits,
// nothing after) is held as its fields in 32 bytes and no block of its own: the device, the file id
// and the volume path, kept once for every token on that file system (never freed: a machine mounts
// a handful). Its text is made again, byte for byte, where it is saved, searched for or compared.
// Any other text (a list edited by hand, a token of another form) is kept as it came, in a block of
// its own. Compares and converts as the optional text it stands for.
class FileToken {
   public:
    FileToken() = default;
    FileToken(std::nullopt_t) {}                                                      // NOLINT
    FileToken(std::string_view text);                                                 // NOLINT
    FileToken(const std::string& text) : FileToken(std::string_view(text)) {}         // NOLINT
    FileToken(const char* text) : FileToken(std::string_view(text)) {}                // NOLINT
    FileToken(const std::optional<std::string>& text);                                // NOLINT
    FileToken(const FileToken& other);
    FileToken& operator=(const FileToken& other);
    FileToken(FileToken&& other) noexcept;
    FileToken& operator=(FileToken&& other) noexcept;
    ~FileToken() { reset(); }

    bool has_value() const { return ref_ != 0; }
    explicit operator bool() const { return has_value(); }
    void reset();
    // The token's text; empty when there is none.
    std::string text() const;
    // The same text put in `out` in place of what it held, in its storage: a save of many rows
    // makes each token's text without a block of its own.
    void text_into(std::string& out) const;
    operator std::optional<std::string>() const {  // NOLINT: stands for the optional text
        return has_value() ? std::optional(text()) : std::nullopt;
    }

    friend bool operator==(const FileToken& a, const FileToken& b);
    friend bool operator==(const FileToken& a, const std::string& b) { return a.has_value() && a.text() == b; }
    friend bool operator==(const FileToken& a, const char* b) { return a.has_value() && a.text() == b; }
    friend bool operator==(const FileToken& a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const FileToken& a, const std::optional<std::string>& b) {
        return b ? a == *b : !a.has_value();
    }
    friend std::ostream& operator<<(std::ostream& out, const FileToken& token);

   private:
    bool owns_text() const { return (ref_ & 1U) != 0; }
    const std::string& held_text() const { return *reinterpret_cast<const std::string*>(ref_ & ~std::uintptr_t{1}); }

    // 0 without a token; else the volume path, shared (low bit clear), or the whole text, owned
    // (low bit set).
    std::uintptr_t ref_ = 0;
    std::uint64_t device_ = 0;
    std::array<std::uint8_t, 16> file_id_{};
};

// Whether the path lies in a desktop trash: it has a folder named ".Trash" or beginning with
// ".Trash-", or a folder "Trash" holding "files" (the per-user trash). Names compare exactly.
bool is_in_trash(std::string_view path);

}  // namespace kestrune
