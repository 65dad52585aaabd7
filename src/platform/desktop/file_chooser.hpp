#pragma once
// The desktop's own file dialogs: the FileChooser portal (org.freedesktop.portal.FileChooser) on the
// session bus, and zenity where no portal answers. A dialog blocks its caller until the user
// answers; a callback given to it runs about every 30 ms meanwhile, so the window can go on drawing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/session_bus.hpp"

namespace kestrune::platform {

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // shell patterns such as "*.wav"; "*" for every file
    bool operator==(const FileFilter&) const = default;
};

enum class ChooserMode : unsigned char {
    open_files,    // one or more existing files
    open_folders,  // one or more folders
    open_file,     // exactly one existing file
    save_file,     // one file name to write; the dialog asks before an existing file is replaced
};

struct ChooserRequest {
    ChooserMode mode = ChooserMode::open_files;
    std::string title;
    std::string accept_label;              // the portal's OK button (zenity has no such option)
    std::vector<FileFilter> filters;       // the first is selected
    std::string current_name;              // the proposed name (save); a name to start on (open, zenity only)
    std::filesystem::path current_folder;  // empty: the dialog's own choice
    // Save only: added as ".{ext}" when the chosen name has no extension and the name with it is
    // free. A taken name is kept as the user typed it, since only that one was confirmed.
    std::string default_extension;
    std::string parent_window;  // the portal's parent window handle, "x11:{hex id}" or empty
};

// The chosen paths, in the dialog's order; empty when the user cancelled. None when no dialog could
// be shown at all (no portal answered and zenity could not be started or failed), which the caller
// tells the user about, unlike a cancel. Answers that are not local files are left out.
//
// The portal is asked only when the bus answers within a second (`SessionBus::answering_connection`).
// A request it was sent is waited for as long as it takes, its call's reply included: a busy portal
// may still show its dialog, and the user may take minutes to pick. zenity asks instead only when
// the portal cannot show a dialog at all (the call fails, it answers that it could not, or the bus
// closes before it replied), so there is never more than one dialog and an answer is never dropped.
// zenity is started without the session bus when the bus did not answer, as GTK would otherwise
// wait on it too before showing anything.
std::optional<std::vector<std::filesystem::path>> choose_files(SessionBus& bus, const ChooserRequest& request,
                                                               const std::function<void()>& while_open = {});

// Ends every file dialog that is open now, for the program's way out: zenity is sent SIGTERM and a
// portal's request is closed, and `choose_files` returns as for a cancel. A dialog started later
// is not affected. Async-signal-safe.
void end_open_dialogs();

}  // namespace kestrune::platform
