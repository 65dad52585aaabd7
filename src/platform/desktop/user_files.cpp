// Writing the files the user asked for: exports to Downloads and chosen paths.
#include "platform/desktop/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/atomic_write.hpp"
#include "base/file_rename.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxNumber = 999;

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {errno, std::generic_category()};
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string_view last_component(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::optional<std::string> numbered_file_name(std::string_view file_name, int n) {
    const std::string_view name = last_component(file_name);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (n == 1) return std::string(name);
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_extension ? name.substr(0, dot) : name;
    std::string out = std::string(stem) + " " + std::to_string(n);
    if (has_extension) out += name.substr(dot);
    return out;
}

std::optional<fs::path> save_to_downloads(const fs::path& folder, std::string_view file_name,
                                          std::string_view bytes, std::error_code* error) {
    const auto failed = [error](std::error_code ec) -> std::optional<fs::path> {
        if (error != nullptr) *error = ec;
        return std::nullopt;
    };
    const auto first = numbered_file_name(file_name, 1);
    if (!first) return failed(std::make_error_code(std::errc::invalid_argument));
    // Written whole under a temporary name of its own first: a save cut short (a full disk, a
    // file-size limit, a kill) never leaves a part of the export under a name that looks whole.
    auto created = create_exclusive_file(atomic_temp_path(folder / *first), 0644);
    if (!created) return failed(created.error());
    std::error_code ec = write_all(created->fd, bytes);
    if (::close(created->fd) != 0 && !ec) ec = {errno, std::generic_category()};
    for (int n = 1; n <= kMaxNumber && !ec; ++n) {
        const auto name = numbered_file_name(file_name, n);
        if (!name) break;
        const fs::path path = folder / *name;
        // Never over a file (or a link) that is there: the next number is tried.
        ec = rename_no_replace(created->path, path);
        if (!ec) return path;
        if (ec == std::errc::file_exists && n < kMaxNumber) ec.clear();
    }
    ::unlink(created->path.c_str());  // ours: made by the exclusive create above
    return failed(ec);
}

bool write_user_file(const fs::path& path, std::string_view bytes) {
    // Opened without blocking, so a FIFO without a reader cannot stall the caller; then refused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    const bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && ::ftruncate(fd, 0) == 0 &&
                    !write_all(fd, bytes);
    return ::close(fd) == 0 && ok;
}

}  // namespace kestrune::platform
