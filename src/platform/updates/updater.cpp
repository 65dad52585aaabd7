// The update checker and downloader, and the thread that runs them.
#include "platform/updates/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include "base/atomic_write.hpp"
#include "base/json.hpp"
#include "base/file_rename.hpp"
#include "base/natural_order.hpp"
#include "base/threads.hpp"
#include "model/update_signature.hpp"

namespace kestrune::platform {

namespace {

using Clock = std::chrono::steady_clock;
// Compared with a strict greater-than in update_check_due, so a check is due only once more than
// this has passed since the last one began.
constexpr auto kCheckInterval = std::chrono::seconds(43'200);  // 12 hours between automatic checks
// The loop sleeps this long between looks, so an automatic check starts up to 900 s after it falls
// due.
constexpr auto kTick = std::chrono::seconds(900);              // the update thread's wake-up
// 2 MiB, passed to spawn_detached for the update thread and for each one-shot check thread.
constexpr std::size_t kThreadStack = 2u << 20;

// Returns false at the first byte sequence that next_code_point turns into U+FFFD, unless those
// bytes are themselves the encoded U+FFFD, so a text that really holds the replacement character
// still passes.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (next_code_point(text, i) == U'\uFFFD' && text.substr(at, 3) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    // The static local runs sodium_init once, on first use; C++ makes that initialisation happen
    // once even when two threads hash at the same time.
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return digest;
}

// A view over the same bytes, not a copy, so the span is valid only as long as the text it was
// made from.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The partial sibling: the target's extension replaced by "partial".
std::filesystem::path partial_path(const std::filesystem::path& target) {
    std::filesystem::path partial = target;
    // Only the last extension goes: "Kestrune-1.2.3-7.bin" becomes "Kestrune-1.2.3-7.partial", and
    // the dots of the version stay.
    partial.replace_extension("partial");
    return partial;
}

}  // namespace

// ---- 1. Where updates come from ----

std::string update_base_url_from(const char* environment_value) {
    // A null pointer (variable unset), and any value that fails either test, falls back to the
    // built-in base; the prefix test is case-sensitive and also admits "https".
    if (environment_value != nullptr) {
        const std::string_view value(environment_value);
        if (value.substr(0, 4) == "http" && valid_utf8(value)) return std::string(value);
    }
    return std::string(kBuiltInUpdateBase);
}

std::string update_base_url() { return update_base_url_from(std::getenv("KESTRUNE_UPDATE_BASE")); }

UpdateSource default_update_source() {
    UpdateSource source;
    source.base_url = update_base_url();
    source.public_key = std::string(kBuiltInUpdatePublicKey);
    return source;
}

bool update_service_configured(const UpdateSource& source) {
    if (source.base_url.empty()) return false;
    // The key must decode and be exactly 32 bytes before libsodium checks it as a curve point; a
    // failed decode or any other length means no service.
    const auto key = base64_decode(source.public_key);
    if (!key || key->size() != crypto_core_ed25519_BYTES) return false;
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    // A point of small order (such as 32 zero bytes) verifies nothing: no key at all.
    return crypto_core_ed25519_is_valid_point(key->data()) == 1;
}

std::string appcast_url(std::string_view base, std::string_view channel) {
    return std::string(base) + "/appcast/linux/" + std::string(channel) + ".xml";
}

// ---- 2. Shared state and the handle ----

UpdaterHandle start_updater(const std::filesystem::path& data_folder, UpdateSink sink, std::string channel,
                            bool automatically_checks, bool automatically_downloads, UpdateSource source) {
    // The folder is only named here; the first download creates it.
    UpdaterHandle handle{data_folder / "Updates", std::make_shared<UpdaterShared>(), std::move(sink),
                         std::move(source)};
    // Without a service no thread starts. The result of spawn_detached is not kept, so if the
    // thread fails to start, only one-shot checks remain. Each capture is a copy, and the
    // shared_ptr keeps the state alive for the thread.
    if (update_service_configured(handle.source))
        spawn_detached("kestrune-updates", kThreadStack,
                   [source = handle.source, dir = handle.updates_dir, shared = handle.shared,
                    sink = handle.sink] { update_check_loop(source, dir, shared, sink); });
    // Stored after the thread starts; the loop sleeps a whole tick before its first look at the
    // options, and it reads them only under the mutex.
    set_update_options(*handle.shared, handle.sink, std::move(channel), automatically_checks,
                       automatically_downloads);
    return handle;
}

void set_update_options(UpdaterShared& shared, const UpdateSink& sink, std::string channel,
                        bool automatically_checks, bool automatically_downloads) {
    std::lock_guard lock(shared.mutex);
    // Only a stored channel that differs counts; the first call finds none and so never drops
    // anything.
    const bool changed = shared.channel.has_value() && *shared.channel != channel;
    shared.channel = std::move(channel);
    shared.automatically_checks = automatically_checks;
    shared.automatically_downloads = automatically_downloads;
    if (changed) {
        // The file in "Updates" stays; clearing this lets the next check fetch for the new channel
        // instead of returning early.
        shared.ready_update.reset();
        sink(UpdateInfo::none());
    }
}

// ---- 3. Checks ----

bool update_check_due(const UpdaterShared& shared, Clock::time_point now) {
    if (!shared.automatically_checks) return false;
    if (!shared.last_check) return true;
    // A start later than `now` counts as not due.
    if (*shared.last_check > now) return false;
    // Example: for a check begun at t, `now` at t+43,200 s gives exactly the interval and is not
    // due; the next tick, 900 s later, is due.
    return now - *shared.last_check > kCheckInterval;
}

void finish_update_check(UpdaterShared& shared) {
    std::lock_guard lock(shared.mutex);
    shared.checking = false;
}

void check_for_update(const UpdateSource& source, UpdaterShared& shared, const UpdateSink& sink,
                      const std::filesystem::path& updates_dir, bool user_initiated) {
    // Tested before the lock, so a build without a service never touches the shared state or the
    // network.
    if (!update_service_configured(source)) return;  // no service: never a request
    std::string channel;
    bool automatically_downloads = false;
    {
        std::lock_guard lock(shared.mutex);
        // One check at a time: a second one, started by the user or not, returns without any
        // message while the first runs.
        if (shared.checking) return;
        if (shared.ready_update) {
            if (user_initiated)
                sink(UpdateStatus{UpdateStatus::Kind::Downloading, shared.ready_update->item.version});
            return;
        }
        shared.checking = true;
        // Stamped when the check begins, so a failed or cut-off check also waits the full interval
        // before the next automatic one.
        shared.last_check = Clock::now();
        // Channel and download choice are copied under the lock, so the network request below runs
        // without holding the mutex.
        channel = shared.channel.value_or("beta");
        automatically_downloads = shared.automatically_downloads;
    }
    // Only a user-started check reports failure; a background failure stays silent.
    const auto failed = [&] {
        if (user_initiated) sink(UpdateStatus{UpdateStatus::Kind::CheckFailed, {}});
    };

    const auto response = send_http_request("GET", appcast_url(source.base_url, channel), {}, std::nullopt,
                                            source.appcast_limits, nullptr);
    // A failed request and any status but 200 end the check alike; `checking` is cleared before
    // the sink hears of it.
    if (!response || response->status != 200) {
        finish_update_check(shared);
        failed();
        return;
    }
    const std::string appcast = utf8_lossy(response->body);
    // Sent for every check that got a 200, background ones included, before the items are read.
    sink(UpdateStatus{UpdateStatus::Kind::AppcastFetched, {}});

    const auto item = select_newest_item(read_appcast_items(appcast), source.own_build);
    if (!item) {
        finish_update_check(shared);
        if (user_initiated) sink(UpdateStatus{UpdateStatus::Kind::UpToDate, {}});
        return;
    }
    // A background check with automatic downloads off stops at announcing the version; a user
    // check always goes on to download.
    if (!user_initiated && !automatically_downloads) {
        finish_update_check(shared);
        sink(UpdateStatus{UpdateStatus::Kind::Available, item->version});
        return;
    }

    // No fraction is known before the first chunk, so this first report carries none.
    sink(UpdateInfo::downloading(item->version, std::nullopt));
    if (user_initiated) sink(UpdateStatus{UpdateStatus::Kind::Downloading, item->version});

    // A version that cannot be part of a file name fails like a broken download.
    const auto file_name = update_file_name(*item);
    std::optional<std::filesystem::path> target;
    std::optional<std::string> bytes;
    if (file_name) {
        std::error_code ignored;
        // A failure here is ignored; it surfaces when download_to_file cannot open the partial
        // file.
        std::filesystem::create_directories(updates_dir, ignored);
        target = updates_file_path(updates_dir, *file_name);
        // last_fraction starts at -1, so the first chunk with a known length always reports: its
        // fraction minus -1 is at least 1.
        DownloadProgress progress{-1.0, sink, item->version};
        // On success the file is read back from disk with the same cap, so the signature is
        // checked over the bytes actually stored, not over what was received.
        if (download_to_file(item->url, *target, {}, progress, source.max_download_bytes,
                             source.download_limits))
            bytes = read_own_file(*target, source.max_download_bytes);
    }
    // `bytes` is empty when the name was refused, the download failed or the read-back failed, and
    // all three take the failure path below along with a bad signature.
    if (bytes && verify_update_signature(item->signature, as_bytes(*bytes), source.public_key)) {
        {
            std::lock_guard lock(shared.mutex);
            // The hash of exactly the verified bytes is kept, so read_verified_update can later
            // refuse a file that changed on disk.
            shared.ready_update = ReadyUpdate{*item, *target, sha256_of(*bytes)};
            // Cleared in the same locked step that stores the update, so no other check can start
            // between the two and fetch again.
            shared.checking = false;
        }
        sink(UpdateInfo::ready(item->version, item->notes));
        return;
    }
    // `target` is set whenever the name was accepted, so a file whose signature fails, or that
    // could not be read back, is deleted rather than kept.
    if (target) {
        std::error_code ignored;
        std::filesystem::remove(*target, ignored);
    }
    finish_update_check(shared);
    // Resets the Downloading state reported above, for background and user checks alike.
    sink(UpdateInfo::none());
    failed();
}

void check_for_updates_task(UpdateSource source, std::filesystem::path updates_dir,
                            std::shared_ptr<UpdaterShared> shared, UpdateSink sink, bool user_initiated) {
    // The thread owns its copies of source, folder and sink, and the shared_ptr keeps the state
    // alive even if the handle that started it is gone.
    check_for_update(source, *shared, sink, updates_dir, user_initiated);
}

bool spawn_update_check(const UpdaterHandle& handle, bool user_initiated) {
    // Every capture is copied into the lambda, so the caller's handle may go away while the check
    // runs.
    return spawn_detached(
        "kestrune-update-check", kThreadStack,
        [source = handle.source, dir = handle.updates_dir, shared = handle.shared, sink = handle.sink,
         user_initiated] { check_for_updates_task(source, dir, shared, sink, user_initiated); });
}

void update_check_loop(UpdateSource source, std::filesystem::path updates_dir,
                       std::shared_ptr<UpdaterShared> shared, UpdateSink sink) {
    for (;;) {
        // sleep_for waits on the steady clock and resumes after a signal, so the wait is whole.
        std::this_thread::sleep_for(kTick);
        bool due = false;
        {
            // The mutex is held only to read the due flag and is released before check_for_update,
            // which locks the same non-recursive std::mutex again.
            std::lock_guard lock(shared->mutex);
            due = update_check_due(*shared, Clock::now());
        }
        if (due) check_for_update(source, *shared, sink, updates_dir, false);
    }
}

// ---- 4. Download and verification ----

std::filesystem::path updates_file_path(const std::filesystem::path& folder, std::string_view file_name) {
    // Because update_file_name refuses "/", the name stays a single component inside the folder.
    return folder / std::filesystem::path(std::string(file_name));
}

std::optional<std::string> update_file_name(const AppcastItem& item) {
    if (item.version.empty()) return std::nullopt;
    for (unsigned char c : item.version) {
        // Tested as unsigned bytes, so NUL, every control character below 0x20 and DEL are
        // refused, while the bytes of multibyte UTF-8 (0x80 and up) pass.
        if (c == '/' || c < 0x20 || c == 0x7F) return std::nullopt;
    }
    // Example: version "2.1" and build 40 give "Kestrune-2.1-40.bin", 19 bytes.
    std::string name = "Kestrune-" + item.version + "-" + std::to_string(item.build) + ".bin";
    // The partial sibling replaces ".bin" by ".partial", four bytes more; both must fit NAME_MAX.
    if (name.size() + 4 > 255) return std::nullopt;
    return name;
}

void DownloadProgress::operator()(std::uint64_t downloaded, std::uint64_t content_length) {
    if (content_length == 0) return;
    const double fraction = static_cast<double>(downloaded) / static_cast<double>(content_length);
    // Example with a 1,000-byte body in 4-byte chunks: 4 bytes reports 0.004; 8 and 12 fall short
    // of a step; 16 (0.012) reports. The second test reports reaching the whole length even after
    // a step smaller than 1 %.
    if (fraction - last_fraction >= 0.01 || (fraction >= 1.0 && last_fraction < 1.0)) {
        last_fraction = fraction;
        sink(UpdateInfo::downloading(version, static_cast<float>(fraction)));
    }
}

Result<std::monostate, std::string> download_to_file(const std::string& url,
                                                     const std::filesystem::path& target,
                                                     const HttpHeaders& headers, DownloadProgress& progress,
                                                     std::uint64_t max_bytes, HttpLimits limits) {
    const std::filesystem::path partial = partial_path(target);
    // A leftover partial file (or anything an attacker put in its place) is removed, so the new one
    // is created by us: O_EXCL never follows a symbolic link.
    std::error_code ignored;
    // Its failure is ignored: if the name still exists, the O_EXCL open below fails and that error
    // is returned.
    std::filesystem::remove(partial, ignored);
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Err(std::string(std::strerror(errno)));

    DownloadContext context;
    // Nothing cancels an update download; only max_bytes and the time limits cut it short.
    context.cancelled = [] { return false; };
    context.fd = fd;
    context.max_bytes = max_bytes;
    // The lambda holds a reference to `progress`, which outlives it because send_http_request
    // blocks until the transfer ends.
    context.progress = [&progress](std::uint64_t done, std::uint64_t length) { progress(done, length); };
    const auto response = send_http_request("GET", url, headers, std::nullopt, limits, &context);
    // Closed before anything is judged, so every return path below has already released the
    // descriptor.
    const bool closed = ::close(fd) == 0;

    // Checked first: a body cut off by the size cap or by a failed write carries its own reason
    // ("too large" or the write error), which is returned in place of whatever the request
    // reported.
    if (context.error) {
        std::filesystem::remove(partial, ignored);
        return Err(*context.error);
    }
    if (!response) {
        std::filesystem::remove(partial, ignored);
        return Err(response.error());
    }
    if (response->status != 200) {
        std::filesystem::remove(partial, ignored);
        // A complete body with another status, such as a 404 page, is still discarded, as "the
        // server said 404".
        return Err("the server said " + std::to_string(response->status));
    }
    // A close that fails counts as a failed download, even after status 200.
    if (!closed) {
        std::filesystem::remove(partial, ignored);
        return Err(std::string("the download could not be written"));
    }
    // Our own file moved onto our own name in our own folder: replacing a leftover is intended.
    std::error_code rename_error;
    // Replaces an existing target of the same name; only a complete 200 response that was closed
    // without error reaches this rename.
    std::filesystem::rename(partial, target, rename_error);
    if (rename_error) return Err(rename_error.message());
    return std::monostate{};
}

std::optional<std::string> read_verified_update(const ReadyUpdate& ready, std::uint64_t max_bytes) {
    auto bytes = read_own_file(ready.path, max_bytes);
    // Read with the same byte cap; a missing, oversized or changed file each gives nothing.
    if (!bytes || sha256_of(*bytes) != ready.sha256) return std::nullopt;
    return bytes;
}

// ---- 5. Putting a verified build in place of the running program ----

namespace {

// Writes the bytes to a new file (never through a link, never over an existing one) with mode 0755
// and flushes it to the disk; an empty text on success, else why not.
std::string write_new_program(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) return std::strerror(errno);
    std::string failure;
    // Loops over short writes until every byte is out or the first failure is recorded; empty
    // `bytes` skips the loop and leaves an empty 0755 file.
    for (std::size_t done = 0; done < bytes.size() && failure.empty();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried and does not count as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = std::strerror(errno);
        if (n == 0) failure = "nothing written";
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // Flushed before close so the data is on disk before swap_in_update renames the file over the
    // program; fsync and close run even after a write failure, but only the first failure text is
    // kept.
    if (::fsync(fd) != 0 && failure.empty()) failure = std::strerror(errno);
    if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
    return failure;
}

}  // namespace

// The new build is written whole beside the program first; only then does the running program move
// aside and the new file take its name. So a crash or a full disk at any moment leaves either the
// old program or the complete new one under the program's name, never a part of a file.
Result<std::monostate, std::string> swap_in_update(const ReadyUpdate& ready, const std::filesystem::path& exe,
                                                   std::uint32_t own_pid, const ProgramStarter& start,
                                                   std::uint64_t max_bytes) {
    std::filesystem::path old = exe;
    // += appends to the whole file name, so ".../kestrune" becomes ".../kestrune.old" rather than
    // having an extension replaced.
    old += ".old";
    std::filesystem::path fresh = exe;
    fresh += ".new";
    std::error_code ignored;

    // Hashed again now, so only the bytes that passed the signature check can be installed.
    const auto bytes = read_verified_update(ready, max_bytes);
    if (!bytes)
        return Err(std::string(
            "couldn’t put the new build in place: the download changed or vanished after it was verified"));
    std::filesystem::remove(fresh, ignored);  // a leftover of an earlier, interrupted restart
    // The O_EXCL open needs the name to be free, which the removal above arranges.
    if (const std::string failure = write_new_program(fresh, *bytes); !failure.empty()) {
        std::filesystem::remove(fresh, ignored);
        return Err("couldn’t put the new build in place: " + failure);
    }

    // Must be gone, because rename_no_replace below refuses an existing destination.
    std::filesystem::remove(old, ignored);
    // Our own program moved aside within its own folder; "{exe}.old" was just removed.
    if (const auto moved = rename_no_replace(exe, old)) {
        std::filesystem::remove(fresh, ignored);
        return Err("couldn’t move the running copy aside: " + moved.message());
    }
    // Removes whatever now holds the program's name (the new build or nothing) and renames the old
    // program back; its own errors are ignored, since it runs only on paths that already fail.
    const auto put_back = [&] {
        std::filesystem::remove(exe, ignored);
        ::rename(old.c_str(), exe.c_str());
        (void)sync_folder(exe.parent_path());
    };
    // Only here does the program's name pass to the new file; a failure leaves the running program
    // aside under "{exe}.old", and put_back restores it.
    if (const auto placed = rename_no_replace(fresh, exe)) {
        std::filesystem::remove(fresh, ignored);
        put_back();
        return Err("couldn’t put the new build in place: " + placed.message());
    }
    (void)sync_folder(exe.parent_path());

    // If the start fails, put_back removes the new file under `exe` and the old program returns to
    // its name.
    if (!start(exe, {"--after-update", std::to_string(own_pid)})) {
        put_back();
        return Err(std::string("couldn’t start the new build: the program did not start"));
    }
    // Deleted only after the new build has started; a failure anywhere above leaves the download
    // waiting for another try.
    std::filesystem::remove(ready.path, ignored);
    return std::monostate{};
}

}  // namespace kestrune::platform
