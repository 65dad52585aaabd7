// Registering the program on the desktop as a handler of audio and video files, and undoing it.
#include "platform/install/shell_registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/data_folder.hpp"
#include "base/file_rename.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/install/self_install.hpp"
#include "render/logo.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIconName = "Kestrune.png";
constexpr std::string_view kMimeCacheGroup = "[MIME Cache]";
// The system's own index of every installed program is a few hundred kilobytes.
constexpr std::size_t kMimeCacheLimit = std::size_t{16} << 20;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

struct CacheLine {
    std::string_view text;  // without its line feed
    bool ended = true;      // followed by a line feed (only the last line may not be)
};

std::vector<CacheLine> cache_lines(std::string_view text) {
    std::vector<CacheLine> lines;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        if (feed == std::string_view::npos) {
            lines.push_back({text, false});
            break;
        }
        lines.push_back({text.substr(0, feed), true});
        text.remove_prefix(feed + 1);
    }
    return lines;
}

bool is_group_header(std::string_view line) {
    line = trim(line);
    return !line.empty() && line.front() == '[';
}

// A "type=handler;handler;" line of the index's group: the type and its handlers (blanks dropped).
struct Listing {
    std::string_view type;
    std::vector<std::string_view> handlers;
};

std::optional<Listing> parse_listing(std::string_view line) {
    if (trim(line).empty() || trim(line).front() == '#') return std::nullopt;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    Listing listing{trim(line.substr(0, equals)), {}};
    std::string_view rest = line.substr(equals + 1);
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        const std::string_view handler = trim(rest.substr(0, semicolon));
        if (!handler.empty()) listing.handlers.push_back(handler);
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    return listing;
}

std::string listing_line(std::string_view type, const std::vector<std::string_view>& handlers) {
    std::string line(type);
    line += '=';
    for (const auto handler : handlers) {
        line += handler;
        line += ';';
    }
    return line;
}

void append_line(std::string& out, std::string_view line, bool ended = true) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += line;
    if (ended) out += '\n';
}

// The registration runs beside the window, which goes on without it: a file it could not write is
// said on the error stream (and the next start tries again).
void say_unwritten(const fs::path& file, std::error_code ec, bool tried_again = true) {
    std::fprintf(stderr, "Couldn\u2019t write %s: %s.%s\n", file.c_str(), ec.message().c_str(),
                 tried_again ? " The next start tries again." : "");
}

// The index's text: empty when there is none yet, nothing when there is one that cannot be read
// (a file the user cannot read, a folder in its place) and must not be written over.
std::optional<std::string> read_mime_cache(const fs::path& cache) {
    struct stat st {};
    if (::lstat(cache.c_str(), &st) != 0)
        return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    return read_own_file(cache, kMimeCacheLimit);
}

void list_in_mime_cache(const fs::path& applications) {
    const fs::path cache = applications / kMimeCacheName;
    const auto text = read_mime_cache(cache);
    if (!text) return;
    const std::string listed = mime_cache_with(*text, kAssociationEntryName, accepted_media_types());
    if (listed == *text) return;
    if (const auto ec = write_file_atomic(cache, listed, Durability::durable)) say_unwritten(cache, ec);
}

void unlist_from_mime_cache(const fs::path& applications) {
    const fs::path cache = applications / kMimeCacheName;
    const auto text = read_mime_cache(cache);
    if (!text || text->empty()) return;
    const std::string unlisted = mime_cache_without(*text, kAssociationEntryName);
    if (unlisted == *text) return;
    // An index that lists nothing any more is as good as none, and the folder is left as it was.
    if (mime_cache_lists_anything(unlisted)) {
        if (const auto ec = write_file_atomic(cache, unlisted, Durability::durable))
            say_unwritten(cache, ec, false);
    } else
        ::unlink(cache.c_str());
}

bool is_registration_temporary(std::string_view stem) {
    return fs::path(kAssociationEntryName).stem().native() == stem ||
           fs::path(kMimeCacheName).stem().native() == stem;
}

// The icon goes to a temporary sibling first and is then linked in under its name, which fails
// when a file is there already: an existing icon is never replaced, a partial one never seen. The
// error of the step that failed (an icon already there is no failure).
std::error_code write_icon_once(const fs::path& icon) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(icon, ec))) return {};
    ec.clear();  // an icon that is not there yet is the usual case, not an error
    if (auto made = create_folders(icon.parent_path(), Privacy::owner_only)) return made;
    const auto png = render::embedded_logo_png();
    const fs::path temporary = atomic_temp_path(icon);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return {errno, std::generic_category()};
    std::size_t done = 0;
    while (done < png.size() && !ec) {
        const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ec = {errno, std::generic_category()};
        if (n == 0) ec = std::make_error_code(std::errc::io_error);
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
    if (!ec) {
        ec = rename_no_replace(temporary, icon);
        // Another start linked its own in first: as good as ours.
        if (ec == std::errc::file_exists) ec.clear();
    }
    ::unlink(temporary.c_str());
    return ec;
}

}  // namespace

std::span<const std::string_view> accepted_media_types() {
    // A constant table, never destroyed: the registration thread may still read it while the process exits.
    static constexpr std::array<std::string_view, 25> types = {
        "audio/x-wav",        "audio/wav",        "audio/vnd.wave",   "audio/x-aiff",     "audio/aiff",
        "audio/x-aifc",       "audio/x-caf",      "audio/flac",       "audio/x-flac",     "audio/mpeg",
        "audio/mp4",          "audio/x-m4a",      "audio/aac",        "audio/x-aac",      "audio/ogg",
        "audio/x-vorbis+ogg", "audio/x-opus+ogg", "audio/x-flac+ogg", "audio/x-ms-wma",   "audio/webm",
        "audio/x-wavpack",    "video/mp4",        "video/quicktime",  "video/x-matroska", "video/webm",
    };
    return types;
}

std::string mime_cache_with(std::string_view cache, std::string_view entry,
                            std::span<const std::string_view> types) {
    std::string out;
    std::vector<bool> listed(types.size(), false);
    bool in_group = false, group_seen = false;
    const auto list_the_rest = [&] {
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (listed[i]) continue;
            listed[i] = true;
            append_line(out, listing_line(types[i], {entry}));
        }
    };
    for (const auto& line : cache_lines(cache)) {
        if (is_group_header(line.text)) {
            if (in_group) list_the_rest();
            in_group = trim(line.text) == kMimeCacheGroup;
            group_seen = group_seen || in_group;
        } else if (in_group) {
            if (auto listing = parse_listing(line.text)) {
                const auto at = std::find(types.begin(), types.end(), listing->type);
                const auto i = static_cast<std::size_t>(at - types.begin());
                if (at != types.end() && !listed[i]) {
                    listed[i] = true;
                    auto& handlers = listing->handlers;
                    if (std::find(handlers.begin(), handlers.end(), entry) == handlers.end()) {
                        handlers.push_back(entry);
                        append_line(out, listing_line(listing->type, handlers));
                        continue;
                    }
                }
            }
        }
        append_line(out, line.text, line.ended);
    }
    if (!group_seen) append_line(out, kMimeCacheGroup);
    list_the_rest();
    return out;
}

std::string mime_cache_without(std::string_view cache, std::string_view entry) {
    std::string out;
    bool in_group = false;
    for (const auto& line : cache_lines(cache)) {
        if (is_group_header(line.text)) {
            in_group = trim(line.text) == kMimeCacheGroup;
        } else if (in_group) {
            if (auto listing = parse_listing(line.text)) {
                auto& handlers = listing->handlers;
                const auto kept = std::remove(handlers.begin(), handlers.end(), entry);
                if (kept != handlers.end()) {
                    handlers.erase(kept, handlers.end());
                    if (!handlers.empty())
                        append_line(out, listing_line(listing->type, handlers), line.ended);
                    continue;
                }
            }
        }
        append_line(out, line.text, line.ended);
    }
    return out;
}

bool mime_cache_lists_anything(std::string_view cache) {
    bool in_group = false;
    for (const auto& line : cache_lines(cache)) {
        if (is_group_header(line.text)) {
            in_group = trim(line.text) == kMimeCacheGroup;
        } else if (in_group) {
            const auto listing = parse_listing(line.text);
            if (listing && !listing->handlers.empty()) return true;
        }
    }
    return false;
}

std::optional<fs::path> applications_folder() {
    const auto data = data_folder();
    if (!data) return std::nullopt;
    return data->parent_path() / "applications";
}

std::optional<std::string> association_entry(const fs::path& program, const fs::path& icon) {
    const auto exec = desktop_exec_value(program.native(), {}, "%F");
    if (!exec || !usable_in_desktop_entry(icon.native())) return std::nullopt;
    std::string types;
    for (const auto type : accepted_media_types()) {
        types += type;
        types += ';';
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrune\n"
           "Comment=Key, tempo, loudness and true peak of any audio file\n"
           "Exec=" +
           *exec + "\nIcon=" + desktop_string_value(icon.native()) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "StartupWMClass=" +
           std::string(kWindowClass) +
           "\n"
           "Categories=AudioVideo;Audio;\n"
           "MimeType=" +
           types +
           "\n"
           "Actions=Analyse;\n"
           "\n"
           "[Desktop Action Analyse]\n"
           "Name=Analyse with Kestrune\n"
           "Exec=" +
           *exec + "\n";
}

void register_shell_integration_at(const fs::path& applications, const fs::path& data_folder,
                                   const fs::path& program) {
    // A start killed while it wrote the entry left its temporary file behind.
    (void)sweep_stale_temporaries(applications, is_registration_temporary);
    const fs::path icon = data_folder / kIconName;
    // Without its icon the program is still registered: the desktop shows a stock one meanwhile.
    if (const auto ec = write_icon_once(icon)) say_unwritten(icon, ec);
    const auto entry = association_entry(program, icon);
    if (!entry) return;
    // The index names the entry only once the entry is there.
    const fs::path entry_file = applications / kAssociationEntryName;
    if (const auto ec = write_file_atomic(entry_file, *entry, Durability::durable)) {
        say_unwritten(entry_file, ec);
        return;
    }
    list_in_mime_cache(applications);
}

void register_shell_integration(const fs::path& data_folder) {
    const auto program = running_program_path();
    const auto applications = applications_folder();
    if (!program || !applications) return;
    register_shell_integration_at(*applications, data_folder, *program);
}

void register_shell_integration_task(fs::path data_folder) { register_shell_integration(data_folder); }

void remove_registration_temporaries(const fs::path& data_folder) {
    if (const auto applications = applications_folder()) {
        ::unlink(atomic_temp_path(*applications / kAssociationEntryName).c_str());
        ::unlink(atomic_temp_path(*applications / kMimeCacheName).c_str());
    }
    ::unlink(atomic_temp_path(data_folder / kIconName).c_str());
}

void remove_shell_registration_at(const fs::path& applications) {
    unlist_from_mime_cache(applications);
    ::unlink((applications / kAssociationEntryName).c_str());
}

void remove_shell_registration() {
    if (const auto applications = applications_folder()) remove_shell_registration_at(*applications);
}

}  // namespace kestrune::platform
