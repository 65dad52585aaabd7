#pragma once
// What the update banner shows: nothing pending, a download in progress, a verified download ready
// to install, or the restart into it under way. The updater's reports carry the first three; only
// the controller sets `UpdateInstalling`, when the user confirms the restart.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace kestrune {

struct UpdateNone {
    bool operator==(const UpdateNone&) const = default;
};
struct UpdateDownloading {
    std::string version;
    std::optional<float> progress;  // 0 to 1; none while the size is unknown
    bool operator==(const UpdateDownloading&) const = default;
};
struct UpdateReady {
    std::string version;
    std::string notes;  // the release notes; may be empty
    std::filesystem::path file;
    bool operator==(const UpdateReady&) const = default;
};
struct UpdateInstalling {
    std::string version;
    bool operator==(const UpdateInstalling&) const = default;
};

using UpdateInfo = std::variant<UpdateNone, UpdateDownloading, UpdateReady, UpdateInstalling>;

}  // namespace kestrune
