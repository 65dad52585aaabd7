#pragma once
// The updates room: the update checker and downloader, and its HTTP client.
//
// The update checker and downloader. A thread "kestrune-updates" wakes every 900 s and checks the
// channel's appcast when automatic checks are on and more than 12 hours have passed since the last
// check began; a user check can come at any time. A check picks the newest build above this one,
// announces it or downloads it into the data folder's "Updates" folder and verifies its Ed25519
// signature; only a verified file becomes the `ReadyUpdate`. Every result goes to the UI thread
// through the sink; the checker never touches UI state and no error text reaches the user.
//
//   1. Where updates come from (address, key, limits)
//   2. Shared state and the handle
//   3. Checks
//   4. Download and verification
//   5. Putting a verified build in place of the running program
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "model/appcast.hpp"
#include "model/update_events.hpp"
#include "platform/updates/http_client.hpp"

namespace kestrune::platform {

// ---- 1. Where updates come from ----

// The update server's address and the publisher's public key, fixed when the program is built
// (CMake cache variables KESTRUNE_UPDATE_BASE_URL and KESTRUNE_UPDATE_PUBLIC_KEY), both empty by
// default: such a build has no update service (update_service_configured).
extern const std::string_view kBuiltInUpdateBase;
extern const std::string_view kBuiltInUpdatePublicKey;

struct UpdateSource {
    std::string base_url;                     // update_base_url()
    std::string public_key;                   // Base64 of the 32-byte Ed25519 key
    std::uint64_t own_build = kProgramBuild;  // only builds above it count
    // A download that grows past this is abandoned before it is verified.
    std::uint64_t max_download_bytes = 512ull << 20;
    // A stall of 20 s, or a minute in all, ends an appcast request; a download may stall for a
    // minute and take half an hour (512 MiB at 300 KB/s).
    HttpLimits appcast_limits{20'000, 60'000};
    HttpLimits download_limits{60'000, 1'800'000};
};

// update_base_url(), the built-in key, this build.
UpdateSource default_update_source();

// Whether the source names a service: an address and a usable Ed25519 key (32 bytes of Base64
// that are a point of large order). A build made without them checks nothing, ever.
bool update_service_configured(const UpdateSource& source);

// KESTRUNE_UPDATE_BASE when it is set, is valid UTF-8 and begins with "http" (exact case), used
// unchanged (a trailing "/" stays); else the built-in base.
std::string update_base_url();
std::string update_base_url_from(const char* environment_value);

// "{base}/appcast/linux/{channel}.xml"; the base is used unchanged.
std::string appcast_url(std::string_view base, std::string_view channel);

// ---- 2. Shared state and the handle ----

struct ReadyUpdate {
    AppcastItem item;
    std::filesystem::path path;             // the verified file in "Updates"
    std::array<std::uint8_t, 32> sha256{};  // of the verified bytes: what may be installed
};

// One record behind one mutex, shared by the window state, the update thread and every check.
struct UpdaterShared {
    std::mutex mutex;
    std::optional<std::string> channel;  // none: a check uses "beta"
    bool automatically_checks = false;
    bool automatically_downloads = false;
    std::optional<ReadyUpdate> ready_update;
    std::optional<std::chrono::steady_clock::time_point> last_check;  // set by every check that ran
    bool checking = false;
};

struct UpdaterHandle {
    std::filesystem::path updates_dir;  // the data folder's "Updates"; made by the first download
    std::shared_ptr<UpdaterShared> shared;
    UpdateSink sink;
    UpdateSource source;
};

// Makes the shared state, starts the detached update thread (if it cannot start, only the menu and
// start-up checks remain) and stores the options. The channel is update_channel() of the
// channel file, read by the caller.
UpdaterHandle start_updater(const std::filesystem::path& data_folder, UpdateSink sink, std::string channel,
                            bool automatically_checks, bool automatically_downloads,
                            UpdateSource source = default_update_source());

// Stores the options. A channel that differs (by its bytes) from a stored one drops the waiting
// update (its file stays) and reports UpdateInfo None; the first call is never a change.
void set_update_options(UpdaterShared& shared, const UpdateSink& sink, std::string channel,
                        bool automatically_checks, bool automatically_downloads);

// ---- 3. Checks ----

// Whether the update thread's tick checks: automatic checks on and no check begun yet, or the last
// one began more than 43,200 s before `now` (exactly 43,200 s, or a start after `now`, is not due).
// The caller holds the mutex.
bool update_check_due(const UpdaterShared& shared, std::chrono::steady_clock::time_point now);

// One whole check with its download and verification; blocks, so only on a background thread. A
// check while another runs returns silently; while an update waits it fetches nothing (a user
// check hears Downloading with the waiting version).
void check_for_update(const UpdateSource& source, UpdaterShared& shared, const UpdateSink& sink,
                      const std::filesystem::path& updates_dir, bool user_initiated);

// The body of a one-shot check thread.
void check_for_updates_task(UpdateSource source, std::filesystem::path updates_dir,
                            std::shared_ptr<UpdaterShared> shared, UpdateSink sink, bool user_initiated);

// Starts check_for_updates_task on a detached thread; false when it could not start.
bool spawn_update_check(const UpdaterHandle& handle, bool user_initiated);

// The body of "kestrune-updates": waits 900 s, checks when due, forever.
[[noreturn]] void update_check_loop(UpdateSource source, std::filesystem::path updates_dir,
                                    std::shared_ptr<UpdaterShared> shared, UpdateSink sink);

// Clears `checking` under the mutex.
void finish_update_check(UpdaterShared& shared);

// ---- 4. Download and verification ----

// The folder joined with the name as one more component.
std::filesystem::path updates_file_path(const std::filesystem::path& folder, std::string_view file_name);

// "Kestrune-{version}-{build}.bin"; nothing when the version could not be one file name (empty,
// holding "/", a NUL or another control character, or making a name over 255 bytes).
std::optional<std::string> update_file_name(const AppcastItem& item);

// The progress of one update download: reports UpdateInfo Downloading at the first chunk, at each
// step of at least 1 % and once more on reaching the whole length.
struct DownloadProgress {
    double last_fraction = -1.0;
    UpdateSink sink;
    std::string version;
    void operator()(std::uint64_t downloaded, std::uint64_t content_length);
};

// Streams the body into the sibling "….partial" (created afresh, never through a symbolic link, not
// executable) and renames it onto the target only after a complete transfer with status 200.
// Anything else deletes the partial file and gives the reason.
Result<std::monostate, std::string> download_to_file(const std::string& url,
                                                     const std::filesystem::path& target,
                                                     const HttpHeaders& headers, DownloadProgress& progress,
                                                     std::uint64_t max_bytes, HttpLimits limits);

// The waiting update's bytes, only while they still hash to what was verified; what an installer
// copies into place, so a file changed after the check is never installed.
std::optional<std::string> read_verified_update(const ReadyUpdate& ready, std::uint64_t max_bytes);

// ---- 5. Putting a verified build in place of the running program ----

// Starts the program at the path with these arguments (no shell) as a process that is not waited
// for; true when it started.
using ProgramStarter =
    std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// The file steps of the restart into a waiting update: writes the verified bytes
// (read_verified_update, never the file as it may be now) whole to "{exe}.new" with mode 0755,
// deletes "{exe}.old", renames the running program `exe` to it, renames "{exe}.new" to `exe`, and
// starts it with "--after-update" and `own_pid`. `exe` is thus never a partly written file. A
// failure rolls back (the new file removed, the old program renamed back) and gives the message:
// "couldn’t move the running copy aside: {}", "couldn’t put the new build in place: {}" or
// "couldn’t start the new build: {}". On success the downloaded file is deleted; the caller then
// closes the window, and the new copy deletes "{exe}.old" once this process has ended.
Result<std::monostate, std::string> swap_in_update(const ReadyUpdate& ready, const std::filesystem::path& exe,
                                                   std::uint32_t own_pid, const ProgramStarter& start,
                                                   std::uint64_t max_bytes);

}  // namespace kestrune::platform
