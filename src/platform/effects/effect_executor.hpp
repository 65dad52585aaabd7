#pragma once
// The effects room: the executor of the controller's effects and the window as its host.
//
// The executor of the controller's effects: one dispatch over every effect kind, carried out on the
// UI thread. Results the controller waits for are delivered at once through the host; background
// tasks (cache, stem splitter) post theirs through the host's event sink from their own threads.
// The window kinds (minimise, maximise, close, destroy, popup menus, output devices, update checks)
// are handed back to the window layer.
//
// The host is what the executor needs of the window, kept small so that the executor can be driven
// without a window in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/effect.hpp"
#include "app/ui_event.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/session_bus.hpp"
#include "platform/companions/stem_splitter.hpp"
#include "platform/updates/updater.hpp"

namespace kestrune::platform {

class EffectHost {
   public:
    virtual ~EffectHost() = default;
    // The App while the window has its state; null before and after. Kinds that need the window's
    // state do nothing without it.
    virtual app::App* app() = 0;
    // Hands a result to the controller under the delivery guard; false when it was dropped.
    virtual bool deliver(app::UiEvent event) = 0;
    // A sink that background threads may call at any time.
    virtual std::function<void(app::UiEvent)> event_sink() = 0;
    // Carries out a kind that belongs to the window itself.
    virtual void run_window_effect(app::Effect effect) = 0;
    // The close button's road: the placement stored in the settings, then CloseRequested delivered
    // and the saving done; the window stays on screen until it is destroyed.
    virtual void request_close() = 0;
    // The updater, or null without one.
    virtual UpdaterHandle* updater() = 0;
    // True only when the text was read back from the clipboard.
    virtual bool set_clipboard_text(const std::string& text) = 0;
    virtual std::optional<std::string> clipboard_text() = 0;  // none: no text on the clipboard
    // Asks for the user's attention until the window is active.
    virtual void flash() = 0;
    // The window handle a portal dialog is made modal to ("x11:{hex}"), or empty.
    virtual std::string parent_window() { return {}; }
    // Called about every 30 ms while a file dialog is open, so the window can go on drawing.
    virtual void while_dialog_open() {}
    // The desktop's alert sound, where the window layer has one.
    virtual void beep() {}
    // Shows the text as the window's status notice; by default straight on the App.
    virtual void show_notice(std::string text);
};

// What the executor keeps between effects: the session-bus connection, the outbox of what is sent
// to the desktop without an answer, and the stem splitter's
// running download, which ends with it: a splitter never outlives the window.
struct EffectExecutor {
    EffectExecutor() = default;
    ~EffectExecutor();
    EffectExecutor(const EffectExecutor&) = delete;
    EffectExecutor& operator=(const EffectExecutor&) = delete;

    SessionBus bus;
    DesktopOutbox outbox;  // the launcher's progress and the notifications, sent off the UI thread
    std::shared_ptr<StemJob> stem_job = std::make_shared<StemJob>();
    std::chrono::milliseconds stem_stop_grace{2'000};
    bool dialog_open = false;  // a file dialog is open, or its portal still to show it
};

// Carries out one effect.
void execute_effect(EffectExecutor& executor, EffectHost& host, app::Effect effect);

// The notice when neither the portal nor zenity could show a file dialog.
inline constexpr const char* kNoFileDialogNotice =
    "No file dialog is available. Install xdg-desktop-portal or zenity, or drop files on the window.";

// The same for the export's save dialog: the CSV can still go to Downloads.
inline constexpr const char* kNoSaveDialogNotice =
    "No file dialog is available to choose where to save. Install xdg-desktop-portal or zenity, or "
    "save the CSV in Downloads with the CSV button (Ctrl+Shift+E).";

// The dialog texts: "Where is “{file_name}” now?".
std::string locate_dialog_title(const std::string& file_name);

}  // namespace kestrune::platform
