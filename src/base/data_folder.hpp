#pragma once
// The program's per-user data folder and the readings cache inside it.
#include <filesystem>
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

// The readings cache: the data folder's "Cache".
std::filesystem::path cache_dir(const std::filesystem::path& data_folder);

}  // namespace kestrune
