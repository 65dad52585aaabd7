// Making a given path whole and plain without changing what it names.
#include "base/path_steps.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// As the system gives up on a chain of links.
constexpr int kMostLinksFollowed = 40;

std::string joined(bool absolute, const std::vector<std::string>& steps) {
    std::string whole = absolute ? "/" : "";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) whole += '/';
        whole += steps[i];
    }
    return whole;
}

}  // namespace

fs::path whole_path(const fs::path& path, const fs::path& folder) {
    if (path.empty()) return path;
    const fs::path given = !path.is_absolute() && folder.is_absolute() ? folder / path : path;
    bool absolute = given.has_root_directory();
    std::vector<std::string> steps;
    std::deque<std::string> pending;
    for (const fs::path& step : given.relative_path()) pending.push_back(step.native());
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name.empty() || name == ".") continue;
        if (name != "..") {
            steps.push_back(std::move(name));
            continue;
        }
        if (steps.empty()) {
            if (!absolute) steps.emplace_back("..");  // above a relative path's start
            continue;                                    // never above the root
        }
        if (steps.back() == "..") {  // one kept (below), or above a relative path's start
            steps.emplace_back("..");
            continue;
        }
        const std::string here = joined(absolute, steps);
        struct stat st {};
        const bool looked = ::lstat(here.c_str(), &st) == 0;
        // Nothing there (or a file where a folder should be) is no link; any other failure (no
        // search permission, a name too long, too many links) leaves unknown where the system
        // would go, and it would go nowhere: the ".." stays, as after a link that leads nowhere.
        if (!looked && errno != ENOENT && errno != ENOTDIR) {
            steps.emplace_back("..");
            continue;
        }
        if (!looked || !S_ISLNK(st.st_mode)) {
            steps.pop_back();
            continue;
        }
        // A link: the ".." is taken from where it leads. One that leads nowhere (or round in
        // circles) is kept as it is, and so is the "..", as the system would find nothing there.
        std::error_code ec;
        const fs::path target = fs::read_symlink(here, ec);
        if (ec || target.empty() || ::stat(here.c_str(), &st) != 0 || ++links > kMostLinksFollowed) {
            steps.emplace_back("..");
            continue;
        }
        steps.pop_back();
        if (target.is_absolute()) {
            absolute = true;
            steps.clear();
        }
        pending.push_front("..");
        std::vector<std::string> target_steps;
        for (const fs::path& step : target.relative_path()) target_steps.push_back(step.native());
        pending.insert(pending.begin(), target_steps.begin(), target_steps.end());
    }
    if (!absolute && steps.empty()) steps.emplace_back(".");
    std::string whole = joined(absolute, steps);
    // A trailing separator names a folder; it is kept so that the path still does.
    const std::string& text = given.native();
    const bool folder_named = text.ends_with('/') || text.ends_with("/.") || text.ends_with("/..");
    if (folder_named && !whole.ends_with('/')) whole += '/';
    return fs::path(std::move(whole));
}

}  // namespace kestrune
