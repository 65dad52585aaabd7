#pragma once
// One file, one path: the paths the user hands the program (command line, a second launch, a drop,
// the open dialog) are made whole and plain the same way before they become rows.
#include <filesystem>

namespace kestrune {

// `path` made absolute against `folder` (when it is relative and `folder` is absolute), with its
// "." steps and empty steps dropped and each ".." taking away the step before it, as the shell's cd
// does (never above the root). The bytes of the other steps are kept and links are not resolved,
// but for one case: a ".." that follows a symbolic link leads from where the link points, as the
// system's own lookup does, so the link is followed there (its target's steps replace it). A ".."
// after a link that leads nowhere, after a step the system cannot look at (no search permission, a
// name too long, too many links), or after a ".." kept so, stays: the path then names what the
// system finds there, which is nothing. A path that ends in a separator, "." or ".." ends in a
// separator, so that it still names a folder. Looks at the disk only for the step before a "..".
std::filesystem::path whole_path(const std::filesystem::path& path, const std::filesystem::path& folder = {});

}  // namespace kestrune
