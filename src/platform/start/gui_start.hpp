#pragma once
// The start room: the program's entry, its launch modes, the windowed start and the hooks.
//
// The windowed start, from the parsed command line to the end of the window's loop, and the
// update hand-over a new build finishes at its start.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/start/launch_options.hpp"
#include "platform/window/single_instance.hpp"
#include "platform/window/window.hpp"

namespace kestrune::platform {

// The windowed start: 0 after handing the launch to the installed copy or to the running window,
// or when the window was closed; 1 after a start-up failure, reported on the standard error stream
// as "Kestrune couldn't start: {}".
int run_gui(const LaunchOptions& options);

// The open window, ready for its loop, and the listening end of the hand-over.
struct GuiSession {
    std::unique_ptr<Window> window;
    std::unique_ptr<InstanceServer> server;
    std::unique_ptr<DesktopSettingsWatch> settings_watch;  // the desktop's theme changes, while it runs
    EffectRunner run;  // the effect executor, with this window as its host
};

// The windowed start after the launch checks, up to the loop: SDL, the watch of the desktop's look,
// the settings and the placement, the window, the hand-over's listening end, playback, text
// measuring, the App, the update checker, the start-up requests, the first frame while hidden, the
// window asked to show (its loop takes a late map) and the first effects. The error is the text of
// "Kestrune couldn't start: {}".
// With `read_only_reason` (another window holds the data folder) the App writes and deletes nothing
// there from its start on. `install_entry_error` is why the applications menu entry of a first start
// after installing could not be made (empty: it was).
Result<GuiSession, std::string> open_window(const LaunchOptions& options, const std::filesystem::path& data,
                                            const std::optional<InstanceEndpoint>& endpoint,
                                            EventHandler handle,
                                            std::optional<std::string> read_only_reason = std::nullopt,
                                            std::string install_entry_error = {});

// Waits up to 15 s for the process that started this one (the build this one replaced) to end,
// then deletes "{program}.old" beside the running program: up to 20 tries 250 ms apart while it is
// still there. Never fails.
void complete_update_handover(std::uint32_t pid);
// The same for a given program path, with a given wait for the process and between the tries.
void complete_update_handover_at(std::uint32_t pid, const std::filesystem::path& program, int wait_ms,
                                 int retry_ms);

}  // namespace kestrune::platform
