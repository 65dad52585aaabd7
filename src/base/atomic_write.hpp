#pragma once
// The program's own files. Writing one so that a reader sees the old content or the whole new one,
// never a half-written file: the bytes go to a temporary sibling, which is then renamed over the
// target (replacing it on purpose). Reading one whole, without ever blocking on what is not a file.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace kestrune {

enum class Durability : unsigned char {
    // No flush: a crash may lose the new content (the readings cache can always be rebuilt).
    relaxed,
    // The temporary file is flushed to stable storage before the rename, so a crash leaves either
    // the old or the new content, never an empty file (settings, the saved list).
    durable,
};

// Who may read what is written. The user's own records (settings, the saved list naming every file
// analysed, the readings cache) are private: the file is made 0600 and any folder made on the way
// 0700. Files meant for others (an export, a desktop entry) keep the usual 0666 and 0777 before the
// umask.
enum class Privacy : unsigned char { shared, owner_only };

// The temporary sibling: the extension of the file name (text after its last ".", unless that dot
// opens the name) replaced by "tmp" and the process id; a name without one gets ".tmp" and the id.
// settings.json -> settings.tmp4312, archive.tar.gz -> archive.tar.tmp4312, .hidden -> .hidden.tmp4312.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// The stem and the process id of a temporary sibling's name ("settings" and 4312 for
// "settings.tmp4312" or "settings.tmp4312-2"), or nothing for any other name.
struct TempName {
    std::string_view stem;
    long pid = 0;
};
std::optional<TempName> parse_temp_name(std::string_view name);

// Removes the temporary siblings in `folder` whose stem `ours` accepts and that a process which no
// longer runs left behind (a kill between writing and renaming). Other names, and those of a running
// process (this one's writers included), stay. The number removed.
std::size_t sweep_stale_temporaries(const std::filesystem::path& folder, bool (*ours)(std::string_view stem));

// A file this call created, open for writing.
struct ExclusiveFile {
    int fd = -1;
    std::filesystem::path path;
};

// Creates a new file at `preferred`, or, when that name is taken, at "{preferred}-1", "-2", … (up
// to 100 names), with O_EXCL | O_NOFOLLOW: it never opens an existing file and never follows a
// symbolic link, so whatever another writer or an attacker put at a name is left alone. `mode` is
// the new file's permissions (before the umask). The error of the last attempt when none succeeds.
Result<ExclusiveFile, std::error_code> create_exclusive_file(const std::filesystem::path& preferred,
                                                             unsigned mode);

// Flushes a folder's entries (a rename or a new name in it) to stable storage.
std::error_code sync_folder(const std::filesystem::path& folder);

// Creates the target's missing folders, writes the bytes to a new temporary sibling (the name of
// atomic_temp_path, or another when that is taken: create_exclusive_file) and renames it over the
// target. Returns the failing step's error, or an empty code on success. A failed write or rename
// removes the temporary file and the target keeps its content. Writers of one target at the same
// time each get their own temporary file; the last rename wins.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  Durability durability = Durability::relaxed,
                                  Privacy privacy = Privacy::shared);

// Decides, at the last moment, whether a write still lands: given the rename, it runs it and says
// true, or runs nothing and says false. The owner holds its own lock around both, so that a removal
// of the target it orders under that lock comes wholly before the rename or wholly after it.
using RenameGate = std::function<bool(const std::function<void()>& rename)>;

// The same write, renamed into place only when the gate lets it: one it turns down removes its
// temporary file and gives operation_canceled, and the target stays as it is.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes, Durability durability,
                                  Privacy privacy, const RenameGate& gate);

// Takes the next piece of a file's bytes, in order; an error ends the writing.
using PutBytes = std::function<std::error_code(std::string_view piece)>;
// Makes a file's bytes while it is written: calls `put` for each piece in order and gives back the
// first error it gave (or its own), so that a long text never has to be held whole.
using FillBytes = std::function<std::error_code(const PutBytes& put)>;

// The same write, its bytes made piece by piece by `fill` as they go to the temporary file.
std::error_code write_file_atomic_in_pieces(const std::filesystem::path& target, const FillBytes& fill,
                                            Durability durability, Privacy privacy, const RenameGate& gate);

// Creates the folder and its missing parents with the permissions `privacy` asks for (folders that
// exist keep theirs). An empty code when the folder exists afterwards.
std::error_code create_folders(const std::filesystem::path& folder, Privacy privacy);

// Keeps a copy of a file that could not be read whole beside it, as "{name}.bad-{UTC time}", before
// the program writes over it, so that what it held is not lost; of such copies only the newest
// `keep` stay. The copy is private, and takes that name only once it is whole. A file that cannot
// be read at all (another user's, mode 000, no regular file) is moved to that name instead, which
// needs no read. An empty code when there was nothing to keep or it was kept, then with the copy's
// path in `kept` when given; otherwise the file is still there and must not be written over.
std::error_code keep_damaged_copy(const std::filesystem::path& file, std::size_t keep = 3,
                                  std::filesystem::path* kept = nullptr);

// Why a file of the program's own cannot be read: the error of opening it, or of its not being a
// regular file; empty when it can be opened (or is absent: no such file).
std::error_code read_error(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes` (also when it grows while it is read);
// nothing for anything else, a read error included. A FIFO or device is never read, so it never
// blocks the caller.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace kestrune
