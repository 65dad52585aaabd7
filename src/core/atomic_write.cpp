/*
 * Replaces a file's contents in one step. The bytes go to a temporary file beside the target,
 * named after it and the process id, and that file is then renamed over the target. A reader
 * therefore sees either the old file or the whole new one. Errors come back as errno codes.
 */
#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kestrune {

// Replaces the text after the last dot with "tmp" and the pid, so "song.json" in process 4211
// gives "song.tmp4211". A name with no dot, or only a leading one, is kept whole and gets the
// suffix added: ".cache" gives ".cache.tmp4211".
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

// Loops because write may take fewer bytes than asked. An interrupted call is retried; any other
// error ends the loop with errno's code.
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

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  Durability durability) {
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return ec;
    }

    const std::filesystem::path temp = atomic_temp_path(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();
    std::error_code ec = write_all(fd, bytes);
    if (!ec && durability == Durability::durable && ::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (ec) return ec;

    // When the rename fails, the temporary file is removed and the target stays as it was.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ec = last_error();
        ::unlink(temp.c_str());
        return ec;
    }
    return {};
}

}  // namespace kestrune
