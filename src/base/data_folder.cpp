// Finding and making the per-user data folder and the readings cache inside it.
#include "base/data_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/atomic_write.hpp"

namespace kestrune {

namespace {

// True only for a non-null text starting with '/', so a relative or empty environment value counts
// as absent.
bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Consumes prefix from the front of s when s starts with it; on a mismatch s is left untouched,
// and a shorter s fails the comparison.
bool take(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/..." or ="/...", backslash escaping the next
// byte. The value's bytes are kept as they are: a folder name need not be UTF-8.
std::optional<std::filesystem::path> download_dir_of_line(std::string_view line,
                                                          const std::filesystem::path& home) {
    // Blanks are allowed around the name, around '=' and before the opening quote; any other line,
    // comments included, gives nothing.
    skip_blanks(line);
    if (!take(line, "XDG_DOWNLOAD_DIR")) return std::nullopt;
    skip_blanks(line);
    if (!take(line, "=")) return std::nullopt;
    skip_blanks(line);
    if (!take(line, "\"")) return std::nullopt;
    // "$HOME" counts only right after the opening quote; anywhere else it stays literal bytes.
    const bool under_home = take(line, "$HOME");
    // After "$HOME" the next byte must be '/' or the closing quote (the home folder itself);
    // without "$HOME" the value must start with '/'. So "$HOMEX/a" and "Downloads" are both
    // refused.
    if (line.empty() || (line.front() != '/' && !(under_home && line.front() == '"'))) return std::nullopt;
    std::string value;
    for (;;) {
        if (line.empty()) return std::nullopt;  // no closing quote
        const char c = line.front();
        line.remove_prefix(1);
        if (c == '"') break;
        // A backslash keeps the next byte whatever it is, so \" puts a quote into the name instead
        // of ending it; a lone backslash at the end means no closing quote.
        if (c == '\\') {
            if (line.empty()) return std::nullopt;
            value.push_back(line.front());
            line.remove_prefix(1);
            continue;
        }
        value.push_back(c);
    }
    // The system would cut the path at a NUL, and the export would go to another folder.
    if (value.find('\0') != std::string::npos) return std::nullopt;
    if (!under_home) return std::filesystem::path(value);
    // The leading '/' is dropped because joining an absolute path would replace home: "$HOME/Dl"
    // gives value "/Dl", rest "Dl" and home/Dl; a bare "$HOME" leaves value empty and gives home.
    const std::string_view rest = std::string_view(value).substr(value.empty() ? 0 : 1);
    return rest.empty() ? home : home / std::filesystem::path(std::string(rest));
}

// The home folder from the user database, for a process started without HOME.
std::optional<std::string> home_from_passwd() {
    // sysconf answers -1 when there is no fixed bound, and 16384 bytes are used then; a buffer
    // still too small makes getpwuid_r fail, which gives nothing here.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (!absolute(found->pw_dir)) return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

// XDG_DATA_HOME wins only when absolute: (null, "/home/u") gives /home/u/.local/share/Kestrune,
// and ("data", "/home/u") gives the same, ignoring the relative "data".
std::optional<std::filesystem::path> data_folder_from(const char* xdg_data_home, const char* home) {
    if (absolute(xdg_data_home)) return std::filesystem::path(xdg_data_home) / "Kestrune";
    if (absolute(home)) return std::filesystem::path(home) / ".local" / "share" / "Kestrune";
    return std::nullopt;
}

std::optional<std::filesystem::path> data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (auto folder = data_folder_from(xdg, home)) return folder;
    const auto passwd_home = home_from_passwd();
    if (!passwd_home) return std::nullopt;
    return data_folder_from(nullptr, passwd_home->c_str());
}

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (absolute(home)) return std::filesystem::path(home);
    const auto passwd_home = home_from_passwd();
    if (!passwd_home) return std::nullopt;
    return std::filesystem::path(*passwd_home);
}

std::filesystem::path downloads_folder_from(const std::optional<std::string>& user_dirs,
                                            const std::filesystem::path& home) {
    std::optional<std::filesystem::path> found;
    if (user_dirs) {
        std::string_view text(*user_dirs);
        while (!text.empty()) {
            // Splits on '\n'; for a last line without one, end is npos and substr takes the rest.
            const std::size_t end = text.find('\n');
            // A later usable line overwrites an earlier one, so the last XDG_DOWNLOAD_DIR line
            // wins; unusable lines leave an earlier find in place.
            if (auto dir = download_dir_of_line(text.substr(0, end), home)) found = std::move(dir);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
    }
    return found ? *found : home / "Downloads";
}

std::optional<std::filesystem::path> downloads_folder() {
    const auto home = home_folder();
    if (!home) return std::nullopt;
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path config =
        absolute(config_home) ? std::filesystem::path(config_home) : *home / ".config";
    // Read with a 64 KiB limit; when no text comes back, downloads_folder_from falls back to
    // home's "Downloads".
    auto folder = downloads_folder_from(read_own_file(config / "user-dirs.dirs", 64 * 1024), *home);
    std::error_code ec;
    // An existing folder is no error for create_directories; the is_directory check also refuses a
    // path that exists as something other than a folder.
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

DataFolderLock::~DataFolderLock() {
    // Closing the descriptor ends the flock hold; a default or moved-from lock holds -1 and closes
    // nothing.
    if (fd_ >= 0) ::close(fd_);
}

// Compares device and inode of the open file with what the path names now; lstat does not follow a
// link, so a link at the path never matches the held file.
bool lock_file_still_named(int fd, const std::filesystem::path& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

bool remove_unheld_lock_file(const std::filesystem::path& file, std::chrono::milliseconds wait,
                             const std::function<void()>& while_held) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // O_NOFOLLOW makes open fail on a symbolic link, and without O_CREAT a missing file is
        // only reported, never made.
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        // A missing file already means no lock file is left, so ENOENT is success; any other open
        // failure is not.
        if (fd < 0) return errno == ENOENT;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            return false;
        }
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            if (while_held) while_held();
            // If the path no longer names the held file, someone else already removed it, which
            // counts as removed; otherwise the result is unlink's.
            const bool removed = !lock_file_still_named(fd, file) || ::unlink(file.c_str()) == 0;
            ::close(fd);
            return removed;
        }
        const int error = errno;
        ::close(fd);
        // Only EWOULDBLOCK, meaning another holder, is waited out, in 50 ms steps until the
        // deadline; any other flock error fails at once.
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) return false;
        ::usleep(50'000);
    }
}

bool remove_data_folder_lock(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    return remove_unheld_lock_file(folder / "kestrune.lock", wait);
}

DataFolderLockAttempt lock_data_folder(const std::filesystem::path& folder, int wait_ms) {
    DataFolderLockAttempt attempt;
    const std::filesystem::path file = folder / "kestrune.lock";
    // Created with mode 0600 when absent; O_NOFOLLOW refuses a link at the path.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        attempt.error = {errno, std::generic_category()};
        return attempt;
    }
    // waited grows by 50 per round, so the default 1000 ms allows about 20 sleeps before the lock
    // is reported taken.
    for (int waited = 0, reopened = 0;; waited += 50) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // A lock won on a file unlinked while held guards nothing, so the path is opened
            // afresh, at most three times.
            if (!lock_file_still_named(fd, file) && reopened++ < 3) {
                // Removed while it was held: the file now at the path is the lock.
                ::close(fd);
                fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fd < 0) {
                    attempt.error = {errno, std::generic_category()};
                    return attempt;
                }
                continue;
            }
            // The lock object now owns fd, so the close below is skipped on this path.
            attempt.lock.emplace(fd);
            return attempt;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            attempt.error = {errno, std::generic_category()};
            break;
        }
        if (waited >= wait_ms) {
            // Timed out with another holder: taken is set and error stays empty, which lets the
            // caller tell this apart from a failure.
            attempt.taken = true;
            break;
        }
        ::usleep(50'000);
    }
    ::close(fd);
    return attempt;
}

std::filesystem::path cache_dir(const std::filesystem::path& data_folder) { return data_folder / "Cache"; }

}  // namespace kestrune
