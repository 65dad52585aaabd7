// Registering the program on the desktop as a handler of audio and video files, and undoing it.
#include "platform/install/shell_registration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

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

// The icon goes to a temporary sibling first and is then linked in under its name, which fails
// when a file is there already: an existing icon is never replaced, a partial one never seen.
void write_icon_once(const fs::path& icon) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(icon, ec))) return;
    fs::create_directories(icon.parent_path(), ec);
    const auto png = render::embedded_logo_png();
    const fs::path temporary = atomic_temp_path(icon);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < png.size()) {
        const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (done == png.size() && closed) rename_no_replace(temporary, icon);
    ::unlink(temporary.c_str());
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
    (void)sweep_stale_temporaries(applications, [](std::string_view stem) {
        return fs::path(kAssociationEntryName).stem().native() == stem;
    });
    const fs::path icon = data_folder / kIconName;
    write_icon_once(icon);
    const auto entry = association_entry(program, icon);
    if (!entry) return;
    write_file_atomic(applications / kAssociationEntryName, *entry, Durability::durable);
}

void register_shell_integration(const fs::path& data_folder) {
    const auto program = running_program_path();
    const auto applications = applications_folder();
    if (!program || !applications) return;
    register_shell_integration_at(*applications, data_folder, *program);
}

void register_shell_integration_task(fs::path data_folder) { register_shell_integration(data_folder); }

void remove_registration_temporaries(const fs::path& data_folder) {
    if (const auto applications = applications_folder())
        ::unlink(atomic_temp_path(*applications / kAssociationEntryName).c_str());
    ::unlink(atomic_temp_path(data_folder / kIconName).c_str());
}

void remove_shell_registration_at(const fs::path& applications) {
    ::unlink((applications / kAssociationEntryName).c_str());
}

void remove_shell_registration() {
    if (const auto applications = applications_folder()) remove_shell_registration_at(*applications);
}

}  // namespace kestrune::platform
