// Writing the program's own files whole or not at all: a temporary sibling renamed into place.
#include "base/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>
#include <string>

#include "base/file_rename.hpp"

namespace kestrune {

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
    std::string name = target.filename().native();
    const std::string suffix = "tmp" + std::to_string(static_cast<long long>(::getpid()));
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        name.resize(dot + 1);
        name += suffix;
    } else {
        name += '.';
        name += suffix;
    }
    return target.parent_path() / name;
}

std::optional<TempName> parse_temp_name(std::string_view name) {
    // An optional "-N" of create_exclusive_file after the id.
    const std::size_t dash = name.rfind('-');
    if (dash != std::string_view::npos && dash + 1 < name.size() &&
        name.find_first_not_of("0123456789", dash + 1) == std::string_view::npos)
        name = name.substr(0, dash);
    const std::size_t mark = name.rfind(".tmp");
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    const std::string_view digits = name.substr(mark + 4);
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return TempName{name.substr(0, mark), std::stol(std::string(digits))};
}

std::size_t sweep_stale_temporaries(const std::filesystem::path& folder, bool (*ours)(std::string_view stem)) {
    std::size_t removed = 0;
    std::error_code ec;
    const long self = static_cast<long>(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().native();
        const auto temp = parse_temp_name(name);
        if (!temp || temp->pid == self || !ours(temp->stem)) continue;
        // A process that runs may be writing it right now (another window's save).
        if (::kill(static_cast<pid_t>(temp->pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code type_ec;
        if (entry.is_symlink(type_ec) || !entry.is_regular_file(type_ec)) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<ExclusiveFile, std::error_code> create_exclusive_file(const std::filesystem::path& preferred,
                                                             unsigned mode) {
    constexpr int kNames = 100;
    std::error_code ec;
    for (int i = 0; i < kNames; ++i) {
        std::filesystem::path path = preferred;
        if (i > 0) {
            path += "-";
            path += std::to_string(i);
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(mode));
        if (fd >= 0) return ExclusiveFile{fd, std::move(path)};
        ec = last_error();
        // Only a taken name is worth another try; anything else fails the same way for every name.
        if (errno != EEXIST) break;
    }
    return Err(ec);
}

std::error_code sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = last_error();
    ::close(fd);
    return ec;
}

std::error_code create_folders(const std::filesystem::path& folder, Privacy privacy) {
    if (folder.empty()) return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
    }
    if (errno != ENOENT) return last_error();
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (auto ec = create_folders(parent, privacy)) return ec;
    }
    if (::mkdir(folder.c_str(), privacy == Privacy::owner_only ? 0700 : 0777) != 0 && errno != EEXIST)
        return last_error();
    if (::stat(folder.c_str(), &st) != 0) return last_error();
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
}

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  Durability durability, Privacy privacy) {
    return write_file_atomic(target, bytes, durability, privacy, nullptr);
}

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  Durability durability, Privacy privacy, const RenameGate& gate) {
    return write_file_atomic_in_pieces(
        target, [bytes](const PutBytes& put) { return put(bytes); }, durability, privacy, gate);
}

std::error_code write_file_atomic_in_pieces(const std::filesystem::path& target, const FillBytes& fill,
                                            Durability durability, Privacy privacy, const RenameGate& gate) {
    const std::filesystem::path parent = target.parent_path();
    if (auto ec = create_folders(parent, privacy)) return ec;

    auto created = create_exclusive_file(atomic_temp_path(target), privacy == Privacy::owner_only ? 0600 : 0666);
    if (!created) return created.error();
    const int fd = created->fd;
    const std::filesystem::path& temp = created->path;
    std::error_code ec = fill([fd](std::string_view piece) { return write_all(fd, piece); });
    if (!ec && durability == Durability::durable && ::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec) {
        // The rename's own errno, kept before the gate's unlocking can touch it.
        std::error_code renamed;
        const auto rename = [&] {
            if (::rename(temp.c_str(), target.c_str()) != 0) renamed = last_error();
        };
        if (!gate) {
            rename();
            ec = renamed;
        } else {
            ec = gate(rename) ? renamed : std::make_error_code(std::errc::operation_canceled);
        }
    }
    if (ec) {
        ::unlink(temp.c_str());
        return ec;
    }
    // The new name must survive a crash too; the content has been written, so a failure here is
    // not the caller's to act on.
    if (durability == Durability::durable) (void)sync_folder(parent);
    return {};
}

std::error_code keep_damaged_copy(const std::filesystem::path& file, std::size_t keep,
                                  std::filesystem::path* kept) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string prefix = file.filename().native() + ".bad-";
    std::filesystem::path copy = file;
    copy += ".bad-";
    copy += stamp;
    // Under the first of "{copy}", "{copy}-1", … that is free; never over another file.
    const auto move_to_free_name = [&copy](const std::filesystem::path& from) {
        std::error_code ec;
        for (int n = 0; n < 100; ++n) {
            std::filesystem::path name = copy;
            if (n > 0) {
                name += '-';
                name += std::to_string(n);
            }
            ec = rename_no_replace(from, name);
            if (ec != std::errc::file_exists) {
                if (!ec) copy = std::move(name);
                break;
            }
        }
        return ec;
    };
    const auto bytes = read_own_file(file, std::size_t{256} << 20);
    if (!bytes) {
        struct stat st {};
        // Nothing there to keep; a folder in the way is no damaged file, and the write says so.
        if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
        // A file this user may not read (another user's, mode 000) or that is no file at all is
        // moved aside by its name, which needs no read; when even that fails it must stay as it is.
        if (auto ec = move_to_free_name(file)) return ec;
    } else {
        // Written whole under a temporary name first (the file's own, which the start's sweep
        // knows), so that a copy cut short (a full disk, a file-size limit, a kill) never stands
        // under a name that looks like the kept file.
        auto created = create_exclusive_file(atomic_temp_path(file), 0600);
        if (!created) return created.error();
        std::error_code ec = write_all(created->fd, *bytes);
        if (!ec && ::fsync(created->fd) != 0) ec = last_error();
        if (::close(created->fd) != 0 && !ec) ec = last_error();
        if (!ec) ec = move_to_free_name(created->path);
        if (ec) {
            ::unlink(created->path.c_str());
            return ec;
        }
    }
    if (kept != nullptr) *kept = copy;
    // Only the newest few: a file that keeps coming back damaged must not fill the folder. The
    // names sort by time, since the stamp is fixed-width.
    std::vector<std::string> copies;
    std::error_code list_ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path().empty() ? "." : file.parent_path(), list_ec)) {
        const std::string name = entry.path().filename().native();
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) copies.push_back(name);
    }
    std::sort(copies.begin(), copies.end());
    for (std::size_t i = 0; i + keep < copies.size(); ++i) ::unlink((file.parent_path() / copies[i]).c_str());
    return {};
}

std::error_code read_error(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return last_error();
    struct stat st {};
    std::error_code ec;
    if (::fstat(fd, &st) != 0) {
        ec = last_error();
    } else if (S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::is_a_directory);
    } else if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
    }
    ::close(fd);
    return ec;
}

std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> result;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
        // One byte more than the size, so that a file that grew since fstat is noticed.
        std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
        std::size_t have = 0;
        bool failed = false;
        for (;;) {
            if (have == bytes.size()) {
                if (have > max_bytes) {
                    failed = true;
                    break;
                }
                bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
            }
            const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        if (!failed) {
            bytes.resize(have);
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}

}  // namespace kestrune
