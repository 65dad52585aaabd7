// The per-user installation: handing over to the installed copy or copying the program in.
#include "platform/install/self_install.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <system_error>

#include "base/atomic_write.hpp"
#include "base/file_rename.hpp"
#include "base/version.hpp"

extern char** environ;

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHomePage = "https://getkestrune.com";
constexpr const char* kDescription = "Key, tempo, loudness and true peak of any audio file";
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr int kStartTimedOut = -1;

fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

fs::path resolved_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    return ec ? path : resolved;
}

// Copies the program into a new file of its own beside `preferred` (that name, or another when it
// is taken: a launch installing at the same time keeps its own copy), executable and flushed.
// The new file's path, or the error of the step that failed (then nothing is left behind).
Result<fs::path, std::error_code> copy_program(const fs::path& from, const fs::path& preferred) {
    const auto last_error = [] { return std::error_code(errno, std::generic_category()); };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Err(last_error());
    auto created = create_exclusive_file(preferred, 0755);
    if (!created) {
        ::close(in);
        return Err(created.error());
    }
    const int out = created->fd;
    std::error_code ec;
    char buffer[1 << 16];
    while (!ec) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ec = last_error();
        if (n <= 0) break;
        for (ssize_t done = 0; done < n && !ec;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) ec = last_error();
            if (w == 0) ec = std::make_error_code(std::errc::io_error);
            if (w > 0) done += w;
        }
    }
    if (!ec && ::fsync(out) != 0) ec = last_error();
    if (::close(out) != 0 && !ec) ec = last_error();
    ::close(in);
    if (ec) {
        ::unlink(created->path.c_str());
        return Err(ec);
    }
    return std::move(created->path);
}

std::string escape_record_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string unescape_record_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        const char next = value[++i];
        out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
    }
    return out;
}

// A command line as the record shows it: the program quoted, then its options.
std::string quoted_command(const fs::path& program, const char* options) {
    std::string out = "\"";
    for (const char c : program.native()) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
        out.push_back(c);
    }
    out += "\"";
    out += options;
    return out;
}

std::string local_date_digits() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char digits[40];
    std::snprintf(digits, sizeof digits, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return digits;
}

// The link is made only where the name is free; an existing file of the user's is never replaced.
void make_command_link(const InstallLocations& locations) {
    std::error_code ec;
    fs::create_directories(locations.command_link.parent_path(), ec);
    ::symlink(installed_program(locations.install_dir).c_str(), locations.command_link.c_str());
}

}  // namespace

std::optional<fs::path> running_program_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

bool is_running_installed_copy(const fs::path& install_dir, const std::optional<fs::path>& running_program) {
    if (!running_program) return false;
    return resolved_or_same(*running_program).native() ==
           resolved_or_same(installed_program(install_dir)).native();
}

namespace {

constexpr const char* kStartReportName = "KESTRUNE_START_REPORT";
int g_start_report = -1;  // the started copy's end of the report pipe

// What the started copy said: its exit code, 1 when it ended without a word, 0 when the wait ran out.
int read_start_report(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return kStartTimedOut;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return kStartTimedOut;
        unsigned char code = 0;
        const ssize_t n = ::read(fd, &code, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 ? code : 1;
    }
}

}  // namespace

void take_start_report() {
    const char* value = std::getenv(kStartReportName);
    if (value == nullptr) return;
    int fd = -1;
    const std::string_view text(value);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    ::unsetenv(kStartReportName);
    if (ec != std::errc() || end != text.data() + text.size() || fd < 3) return;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;  // not open: nobody waits
    g_start_report = fd;
}

void report_start(int exit_code) {
    if (g_start_report < 0) return;
    const unsigned char code = static_cast<unsigned char>(exit_code);
    ssize_t n;
    do {
        n = ::write(g_start_report, &code, 1);
    } while (n < 0 && errno == EINTR);
    ::close(g_start_report);
    g_start_report = -1;
}

std::optional<int> spawn_installed_exe(const fs::path& install_dir, const std::vector<std::string>& args,
                                       std::chrono::milliseconds report_wait) {
    const std::string program = installed_program(install_dir).native();
    const std::string folder = install_dir.native();
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The started copy says how its start ended through this pipe: its window opened, or not.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> env_owned;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with(std::string(kStartReportName) + "=")) continue;
        env_owned.emplace_back(*e);
    }
    env_owned.push_back(std::string(kStartReportName) + "=" + std::to_string(started[1]));
    std::vector<char*> envp;
    for (auto& e : env_owned) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto close_started = [&started] {
        ::close(started[0]);
        if (started[1] >= 0) ::close(started[1]);
    };

    // Where the descriptors to close end, should close_range not be there (before Linux 5.11).
    rlimit files{};
    const int open_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20)
                               ? static_cast<int>(files.rlim_cur)
                               : (1 << 20);
    // The grandchild reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        close_started();
        return std::nullopt;
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(report[0]);
        ::close(report[1]);
        close_started();
        return std::nullopt;
    }
    if (middle == 0) {
        // Only async-signal-safe calls until exec: the parent may have threads. The middle process
        // ends at once, so the program is nobody's child here and is reaped by the system.
        const pid_t program_pid = ::fork();
        if (program_pid != 0) ::_exit(program_pid < 0 ? 1 : 0);
        ::setsid();
        // Only the standard streams and the start's outcome pipe reach the program (and the
        // report pipe, until the exec closes it), whatever a library of ours left open without
        // close-on-exec.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < open_limit; ++fd) {
                if (fd != report[1] && fd != started[1]) ::close(fd);
            }
        }
        // What the program ignores is not the started program's to inherit (an ignored disposition
        // survives the exec).
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGXFSZ, &default_action, nullptr);
        int error = 0;
        if (::fcntl(started[1], F_SETFD, 0) != 0 || ::chdir(folder.c_str()) != 0) {
            error = errno;
        } else {
            ::execve(argv[0], argv.data(), envp.data());
            error = errno;
        }
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(started[1]);
    started[1] = -1;
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // End of file without a report: the program was executed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n != 0) {
        close_started();
        return std::nullopt;
    }
    const int outcome = read_start_report(started[0], report_wait);
    close_started();
    return outcome == kStartTimedOut ? 0 : outcome;
}

std::optional<std::uint64_t> parse_build_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_uninstall_record(
    const fs::path& record) {
    const auto bytes = read_own_file(record, kMaxRecordBytes);
    if (!bytes) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> values;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        values.emplace_back(std::string(line.substr(0, equals)),
                            unescape_record_value(line.substr(equals + 1)));
    }
    return values;
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

namespace {

std::optional<std::string> record_value(const std::vector<std::pair<std::string, std::string>>& values,
                                        std::string_view key) {
    std::optional<std::string> found;
    for (const auto& [k, v] : values) {
        if (k == key) found = v;
    }
    return found;
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

bool installed_copy_is_ours(const fs::path& program,
                            const std::vector<std::pair<std::string, std::string>>& record) {
    const auto size = regular_file_size(program);
    const auto recorded_size = record_value(record, "KestruneSize");
    const auto recorded_hash = record_value(record, "KestruneSha256");
    if (!size || !recorded_size || !recorded_hash || *recorded_size != std::to_string(*size)) return false;
    const auto hash = file_sha256_hex(program);
    return hash && *hash == *recorded_hash;
}

void write_uninstall_entry(const InstallLocations& locations, bool installed) {
    auto values = read_uninstall_record(locations.uninstall_record)
                      .value_or(std::vector<std::pair<std::string, std::string>>{});
    // A name set here is left once: the reader takes a name's last line, so a second line of it
    // (a record edited by hand) would otherwise outvote what the install wrote.
    const auto set = [&values](const std::string& name, std::string value) {
        const auto first = std::find_if(values.begin(), values.end(), [&](const auto& e) { return e.first == name; });
        if (first == values.end()) {
            values.emplace_back(name, std::move(value));
            return;
        }
        first->second = std::move(value);
        values.erase(std::remove_if(first + 1, values.end(), [&](const auto& e) { return e.first == name; }),
                     values.end());
    };
    const fs::path program = installed_program(locations.install_dir);
    set("DisplayName", "Kestrune");
    set("DisplayVersion", kProgramVersion);
    set("KestruneBuild", kProgramBuildText);
    set("Publisher", "Kestrune");
    set("DisplayIcon", (locations.data_dir / "Kestrune.png").native());
    set("InstallLocation", locations.install_dir.native());
    set("UninstallString", quoted_command(program, " --uninstall"));
    set("QuietUninstallString", quoted_command(program, " --uninstall --quiet"));
    set("URLInfoAbout", kHomePage);
    set("NoModify", "1");
    set("NoRepair", "1");
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0) set("EstimatedSize", std::to_string(st.st_size / 1024));
    if (installed) set("InstallDate", local_date_digits());
    // What a later launch checks before it hands over to the installed copy: only a program this
    // one put there is run. Hashed again only when the size changed or nothing was recorded.
    if (const auto size = regular_file_size(program)) {
        const auto recorded_size = record_value(values, "KestruneSize");
        const auto recorded_hash = record_value(values, "KestruneSha256");
        if (installed || !recorded_hash || recorded_size != std::to_string(*size)) {
            if (const auto hash = file_sha256_hex(program)) {
                set("KestruneSize", std::to_string(*size));
                set("KestruneSha256", *hash);
            }
        }
    }
    std::string text;
    for (const auto& [key, value] : values) text += key + "=" + escape_record_value(value) + "\n";
    if (const auto ec = write_file_atomic(locations.uninstall_record, text, Durability::durable))
        std::fprintf(stderr, "Couldn\u2019t write %s: %s. The next start tries again.\n",
                     locations.uninstall_record.c_str(), ec.message().c_str());
    ::unlink(with_suffix(program, ".old").c_str());
}

std::error_code create_start_menu_shortcut(const InstallLocations& locations) {
    make_command_link(locations);
    const fs::path program = installed_program(locations.install_dir);
    const fs::path icon = locations.data_dir / "Kestrune.png";
    const auto exec = desktop_exec_value(program.native(), {}, "%F");
    std::error_code ec;
    if (!exec || !usable_in_desktop_entry(locations.install_dir.native()) ||
        !usable_in_desktop_entry(icon.native())) {
        ec = std::make_error_code(std::errc::illegal_byte_sequence);
    } else {
        const std::string entry = std::string("[Desktop Entry]\n") +
                                  "Type=Application\n"
                                  "Name=Kestrune\n"
                                  "Comment=" +
                                  kDescription + "\nExec=" + *exec +
                                  "\nPath=" + desktop_string_value(locations.install_dir.native()) +
                                  "\nIcon=" + desktop_string_value(icon.native()) +
                                  "\nTerminal=false\n"
                                  "StartupWMClass=" +
                                  kWindowClass +
                                  "\n"
                                  "Categories=AudioVideo;Audio;\n";
        ec = write_file_atomic(locations.shortcut_path, entry, Durability::durable);
    }
    if (ec) std::fprintf(stderr, "install: no Start menu entry: %s\n", ec.message().c_str());
    return ec;
}

void sweep_stale_install_copies(const fs::path& install_dir, const fs::path& program) {
    const std::string base = program.filename().native() + ".new";
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(install_dir, ec)) {
        const std::string name = entry.path().filename().native();
        if (name.compare(0, base.size(), base) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(base.size());
        const bool numbered = rest.size() > 1 && rest[0] == '-' &&
                              rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
        if (!rest.empty() && !numbered) continue;
        std::error_code item_ec;
        if (entry.is_symlink(item_ec) || !entry.is_regular_file(item_ec)) continue;
        // A launch installing right now owns its copy for the few seconds that takes.
        const auto written = entry.last_write_time(item_ec);
        if (item_ec || now - written < std::chrono::minutes(10)) continue;
        ::unlink(entry.path().c_str());
    }
}

std::optional<int> install_or_hand_over_at(const std::optional<InstallLocations>& locations,
                                           const std::optional<fs::path>& running_program,
                                           const std::vector<fs::path>& paths, bool installed,
                                           bool settings, std::error_code* entry_error) {
    if (!locations) return std::nullopt;
    const fs::path& install_dir = locations->install_dir;
    if (is_running_installed_copy(install_dir, running_program)) {
        // Copies an install or an update killed halfway left; a start that installs sweeps too.
        sweep_stale_install_copies(install_dir, installed_program(install_dir));
        write_uninstall_entry(*locations, installed);
        if (installed) {
            const std::error_code ec = create_start_menu_shortcut(*locations);
            if (entry_error != nullptr) *entry_error = ec;
        }
        return std::nullopt;
    }
    std::vector<std::string> args;
    for (const auto& p : paths) args.push_back(p.native());
    if (settings) args.emplace_back("--settings");

    const fs::path program = installed_program(install_dir);
    std::error_code ec;
    const bool program_there = fs::exists(program, ec);
    if (program_there) {
        std::optional<std::uint64_t> build;
        const auto record = read_uninstall_record(locations->uninstall_record);
        if (record) {
            for (const auto& [key, value] : *record) {
                if (key == "KestruneBuild") build = parse_build_number(value);
            }
        }
        // Whatever else stands at the program's name (a file put there by someone else) is
        // replaced by a fresh install, never run.
        if (build && *build >= kProgramBuild && installed_copy_is_ours(program, *record))
            return spawn_installed_exe(install_dir, args);
    }

    args.insert(args.begin(), "--installed");
    if (!running_program) return std::nullopt;
    fs::create_directories(install_dir, ec);
    if (ec) return std::nullopt;
    sweep_stale_install_copies(install_dir, program);
    const auto fresh = copy_program(*running_program, with_suffix(program, ".new"));
    if (!fresh) {
        // This copy runs from where it is, as it would without an install; a copy cut short (a
        // full disk, a file-size limit) is said, since the next launch meets the same.
        std::fprintf(stderr, "Couldn\u2019t install Kestrune in %s: %s. This copy runs where it is.\n",
                     install_dir.c_str(), fresh.error().message().c_str());
        return std::nullopt;
    }
    if (fs::exists(fs::symlink_status(program, ec))) {
        const fs::path old = with_suffix(program, ".old");
        ::unlink(old.c_str());
        if (rename_no_replace(program, old)) {
            ::unlink(fresh->c_str());
            return std::nullopt;
        }
    }
    // Nothing is rolled back when this fails: the previous program stays as "kestrune.old" and the
    // next launch installs again. A launch that installed at the same moment may have taken the
    // name first; its copy is as whole as ours, so this launch starts that one.
    if (const std::error_code placed = rename_no_replace(*fresh, program)) {
        ::unlink(fresh->c_str());
        if (placed != std::errc::file_exists) return std::nullopt;
    }
    (void)sync_folder(install_dir);
    return spawn_installed_exe(install_dir, args);
}

std::optional<int> install_or_hand_over(const std::vector<fs::path>& paths, bool installed, bool settings,
                                        std::error_code* entry_error) {
    return install_or_hand_over_at(install_locations(), running_program_path(), paths, installed, settings,
                                   entry_error);
}

}  // namespace kestrune::platform
