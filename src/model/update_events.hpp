#pragma once
// What the update checker reports to the UI thread: the state of a found update (`UpdateInfo`,
// kept by the controller for the update banner and the release notes) and the outcome of a check
// (`UpdateStatus`, turned into a status notice).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kestrune {

struct UpdateInfo {
    enum class Kind : std::uint8_t {
        None,         // nothing pending: a download failed, or the channel changed
        Downloading,  // `version`; `progress` is the fraction of the announced length, unclamped
        Ready,        // `version` and `notes`: a verified download waits for the restart
        Installing,   // `version`: put in place of Ready by the controller, never by the checker
    };
    Kind kind = Kind::None;
    std::string version;
    std::optional<float> progress;
    std::string notes;

    static UpdateInfo none() { return {}; }
    static UpdateInfo downloading(std::string version, std::optional<float> progress) {
        return {Kind::Downloading, std::move(version), progress, {}};
    }
    static UpdateInfo ready(std::string version, std::string notes) {
        return {Kind::Ready, std::move(version), std::nullopt, std::move(notes)};
    }
    bool operator==(const UpdateInfo&) const = default;
};

struct UpdateStatus {
    enum class Kind : std::uint8_t {
        AppcastFetched = 0,  // the appcast answered 200: the UI stamps the time of the last check
        UpToDate = 1,        // user check, nothing newer
        Downloading = 2,     // `version`: a user check started (or found) a download
        Available = 3,       // `version`: automatic check with automatic downloads off
        CheckFailed = 4,     // user check whose request, download or verification failed
    };
    Kind kind = Kind::AppcastFetched;
    std::string version;  // for Downloading and Available only

    bool operator==(const UpdateStatus&) const = default;
};

using UpdateEvent = std::variant<UpdateInfo, UpdateStatus>;

// Hands one report to the UI thread; callable from any thread.
using UpdateSink = std::function<void(UpdateEvent)>;

}  // namespace kestrune
