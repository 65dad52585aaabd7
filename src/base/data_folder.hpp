#pragma once
// The program's per-user data folder and the readings cache inside it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kestrune {

// $XDG_DATA_HOME/Kestrune when that variable holds an absolute path, else
// $HOME/.local/share/Kestrune (the home folder from the user database when HOME is unset or not
// absolute). Nothing when no home folder can be found: the program never falls back to a
// temporary folder. The folder is not created here.
std::optional<std::filesystem::path> data_folder();

// The same rule over given values (either may be null), for callers that already hold them.
std::optional<std::filesystem::path> data_folder_from(const char* xdg_data_home, const char* home);

// The user's home folder: $HOME when it is absolute, else the user database's; nothing without one.
std::optional<std::filesystem::path> home_folder();

// The user's Downloads folder, created when it does not exist: XDG_DOWNLOAD_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs) when it is "$HOME/..." or an
// absolute path, else ~/Downloads. Nothing without a home folder, or when the folder cannot be made.
std::optional<std::filesystem::path> downloads_folder();

// The Downloads folder named by the text of a user-dirs.dirs file (nothing or unusable: home's
// "Downloads"); the last usable XDG_DOWNLOAD_DIR line counts. Creates nothing.
std::filesystem::path downloads_folder_from(const std::optional<std::string>& user_dirs,
                                            const std::filesystem::path& home);

// A hold on the data folder, so that two windows never write its settings and saved list blind
// (two sessions whose runtime folders differ find no common single-instance lock). Released when
// the process ends or this is dropped.
class DataFolderLock {
   public:
    DataFolderLock() = default;
    explicit DataFolderLock(int fd) : fd_(fd) {}
    DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DataFolderLock& operator=(DataFolderLock&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;
    ~DataFolderLock();

   private:
    int fd_ = -1;
};

struct DataFolderLockAttempt {
    std::optional<DataFolderLock> lock;  // held by this process
    bool taken = false;                  // another process holds it
    std::error_code error;               // neither: the lock file could not be opened or locked
};

// Takes the exclusive lock on "{folder}/kestrune.lock" (created 0600, never through a link),
// waiting up to `wait_ms` for a process that is ending to let go of it.
DataFolderLockAttempt lock_data_folder(const std::filesystem::path& folder, int wait_ms = 1000);

// Whether `path` still names the file open at `fd`. A lock file is removed while its lock is
// held (an uninstall's tidying): a lock then taken on the removed file would be no one else's, and
// the taker opens the path afresh.
bool lock_file_still_named(int fd, const std::filesystem::path& path);

// Removes the lock file `file` once no process holds its lock: asked again every 50 ms up to `wait`
// while one does (a window that was asked to close ends a moment later). `while_held` runs with the
// lock held, before the file goes. Only a regular file of this user's is removed, never through a
// link. True when no lock file is left.
bool remove_unheld_lock_file(const std::filesystem::path& file, std::chrono::milliseconds wait,
                             const std::function<void()>& while_held = {});

// The same for the data folder's own lock, "{folder}/kestrune.lock".
bool remove_data_folder_lock(const std::filesystem::path& folder, std::chrono::milliseconds wait);

// The readings cache: the data folder's "Cache".
std::filesystem::path cache_dir(const std::filesystem::path& data_folder);

}  // namespace kestrune
