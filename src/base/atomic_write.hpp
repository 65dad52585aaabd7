#pragma once
// The program's own files. Writing one so that a reader sees the old content or the whole new one,
// never a half-written file: the bytes go to a temporary sibling, which is then renamed over the
// target (replacing it on purpose). Reading one whole, without ever blocking on what is not a file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune {

enum class Durability : unsigned char {
    // No flush: a crash may lose the new content (the readings cache can always be rebuilt).
    relaxed,
    // The temporary file is flushed to stable storage before the rename, so a crash leaves either
    // the old or the new content, never an empty file (settings, the saved list).
    durable,
};

// The temporary sibling: the extension of the file name (text after its last ".", unless that dot
// opens the name) replaced by "tmp" and the process id; a name without one gets ".tmp" and the id.
// settings.json -> settings.tmp4312, archive.tar.gz -> archive.tar.tmp4312, .hidden -> .hidden.tmp4312.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Creates the target's missing folders, writes the bytes to the temporary sibling and renames it
// over the target. Returns the failing step's error, or an empty code on success. A failed write
// leaves the temporary file behind; a failed rename removes it and the target keeps its content.
// Two calls for the same target at the same time in one process share the temporary name: callers
// keep to one writer per target.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  Durability durability = Durability::relaxed);

// The whole content of a regular file of at most `max_bytes` (also when it grows while it is read);
// nothing for anything else, a read error included. A FIFO or device is never read, so it never
// blocks the caller.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace kestrune
