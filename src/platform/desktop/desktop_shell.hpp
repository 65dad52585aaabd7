#pragma once
// The desktop room: the session bus, portals, file dialogs, clipboard, shell and desktop entry.
//
// The desktop's own facilities that the program hands work to: the web browser for an address, the
// file manager with files selected, notifications, and the progress shown on the program's launcher
// icon. Each is best effort: a desktop without the facility gets nothing; only showing files in
// their folder says whether it worked, as the user asked for it and would otherwise see nothing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/session_bus.hpp"

namespace kestrune::platform {

// The desktop entry the window belongs to, as launchers and notification servers name it.
inline constexpr std::string_view kDesktopEntryId = "GetKestrune.Kestrune";

// Whether the address starts exactly (bytes, case and all) with "https://" or "http://".
bool is_web_address(std::string_view url);

// Opens a web address with `xdg-open`; any other address is ignored. True when xdg-open started.
bool open_web_address(std::string_view url);

// Opens a folder in the file manager with `xdg-open`. True when xdg-open started.
bool open_folder(const std::filesystem::path& folder);

// Opens a folder with `xdg-open` and waits up to `limit` for its answer: false when xdg-open is
// missing or ends with a failure (nothing handles folders); true when it succeeded or still runs.
// `meanwhile` runs about every 30 ms while it waits.
bool open_folder_checked(const std::filesystem::path& folder, std::chrono::milliseconds limit,
                         const std::function<void()>& meanwhile = {});

// Shows the files selected in the file manager: one org.freedesktop.FileManager1.ShowItems call for
// each parent folder, folders in path order, files in the given order. A path that is not absolute
// or has no parent is skipped. A folder whose call fails is opened with `open_folder_checked`
// instead, as is each folder when the bus does not answer within a second: the call is then never
// sent. A file manager that has not answered the call in time is not followed by the folder opened,
// since it may still show it. False when some folder could be neither shown nor opened. Nothing waits
// on the bus or on xdg-open without `meanwhile` running about every 30 ms.
bool show_in_folder(SessionBus& bus, const std::vector<std::filesystem::path>& paths,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                    const std::function<void()>& meanwhile = {});

// The notice when Show in Folder found nothing to show the folder with.
inline constexpr const char* kNoFileManagerNotice =
    "No file manager could show the folder. Install one (such as Nautilus or Thunar) to use Show in Folder.";

// "&", "<" and ">" as entities, in that order; quotes stay.
std::string escape_xml_text(std::string_view text);

// A notification through org.freedesktop.Notifications: the title as the plain-text summary, the
// body escaped for the servers that read markup in it, the icon file when given and present.
void show_notification(SessionBus& bus, std::string_view title, std::string_view body,
                       const std::optional<std::filesystem::path>& icon);

// The fraction the launcher shows: clamped to 0 to 1 and cut to thousandths; NaN gives 0.
double launcher_fraction(double progress);

// The com.canonical.Unity.LauncherEntry Update signal for the program's entry: the progress bar
// with `launcher_fraction`, or no bar for nothing. Waits for the bus to take it (and, while the
// connection is being made, for that): never on the UI thread, which goes through `DesktopOutbox`.
void set_launcher_progress(SessionBus& bus, std::optional<double> progress);

// The launcher's progress and the notifications, sent from a thread of its own with a session-bus
// connection of its own, in the order given: the UI thread only hands them over and never waits for
// a bus that is slow, stopped or still being connected to. Progress that the thread has not sent yet
// is replaced by the newer one right after it; notifications wait in line, the oldest dropped
// beyond a few. Ending the outbox never waits for the thread either: a thread held by a bus that
// stopped answering is left to end with the process.
class DesktopOutbox {
   public:
    DesktopOutbox();
    ~DesktopOutbox();
    DesktopOutbox(const DesktopOutbox&) = delete;
    DesktopOutbox& operator=(const DesktopOutbox&) = delete;

    void set_launcher_progress(std::optional<double> progress);
    void show_notification(std::string title, std::string body, std::optional<std::filesystem::path> icon);

    struct State;

   private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrune::platform
