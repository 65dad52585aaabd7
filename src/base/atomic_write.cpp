#include "base/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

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

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  Durability durability) {
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return ec;
    }

    auto created = create_exclusive_file(atomic_temp_path(target), 0666);
    if (!created) return created.error();
    const int fd = created->fd;
    const std::filesystem::path& temp = created->path;
    std::error_code ec = write_all(fd, bytes);
    if (!ec && durability == Durability::durable && ::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
    if (ec) {
        ::unlink(temp.c_str());
        return ec;
    }
    // The new name must survive a crash too; the content has been written, so a failure here is
    // not the caller's to act on.
    if (durability == Durability::durable) (void)sync_folder(parent);
    return {};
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
