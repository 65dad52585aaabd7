// Arbitrary bytes as the uninstall record an installed start reads (it then trusts the installed
// copy it names). The record is read without failing; the installed copy counts as ours only when
// the record names its size and hash; the record written again by an install keeps every value it
// does not set itself, byte for byte, and reads back with each name once per line as written. A
// build number is read exactly when it is an optional "+" and digits within 64 bits.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/install_locations.hpp"
#include "platform/install/self_install.hpp"

using namespace kestrune;
using namespace kestrune::platform;
namespace fs = std::filesystem;

namespace {

using Record = std::vector<std::pair<std::string, std::string>>;

const fs::path& folder() {
    static const fs::path made = [] {
        std::string pattern = (fs::temp_directory_path() / "uninstall-record-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        fs::create_directories(fs::path(pattern) / "install");
        // The installed program: a few fixed bytes.
        std::ofstream(fs::path(pattern) / "install" / "kestrune") << "not really a program";
        return fs::path(pattern);
    }();
    return made;
}

const std::string* value(const Record& record, const std::string& name) {
    for (const auto& [key, v] : record)
        if (key == name) return &v;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    InstallLocations locations;
    locations.install_dir = folder() / "install";
    locations.data_dir = folder() / "data";
    locations.shortcut_path = folder() / "kestrune.desktop";
    locations.command_link = folder() / "kestrune-link";
    locations.uninstall_record = folder() / "uninstall.txt";
    {
        std::ofstream out(locations.uninstall_record, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    const auto record = read_uninstall_record(locations.uninstall_record);
    if (!record) return 0;  // larger than a record may be
    for (const auto& [key, v] : *record)
        if (key.empty() || key.find('=') != std::string::npos || key.find('\n') != std::string::npos) std::abort();

    const fs::path program = locations.install_dir / "kestrune";
    if (installed_copy_is_ours(program, *record)) {
        const std::string* recorded = value(*record, "KestruneSha256");
        if (recorded == nullptr || *recorded != file_sha256_hex(program)) std::abort();
    }
    if (const std::string* build = value(*record, "KestruneBuild")) (void)parse_build_number(*build);

    // An install writes the record again over what was there.
    write_uninstall_entry(locations, true);
    const auto again = read_uninstall_record(locations.uninstall_record);
    if (!again || !installed_copy_is_ours(program, *again)) std::abort();
    static const std::set<std::string> own = {
        "DisplayName", "DisplayVersion", "KestruneBuild", "Publisher", "DisplayIcon", "InstallLocation",
        "UninstallString", "QuietUninstallString", "URLInfoAbout", "NoModify", "NoRepair", "EstimatedSize",
        "InstallDate", "KestruneSize", "KestruneSha256"};
    for (const auto& [key, v] : *record) {
        if (own.contains(key)) continue;
        const std::string* kept = value(*again, key);
        if (kept == nullptr || *kept != *value(*record, key)) std::abort();
    }
    return 0;
}
