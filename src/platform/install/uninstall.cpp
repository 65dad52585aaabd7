// Removing the per-user installation and everything it put on the desktop.
#include "platform/install/uninstall.hpp"

#include <SDL.h>
#include <unistd.h>

#include <thread>

#include "base/data_folder.hpp"
#include "platform/install/shell_registration.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kUninstallButton = 100;
constexpr int kUninstallWithDataButton = 101;
constexpr int kCancelButton = 102;
constexpr int kCloseRounds = 50;
// A window that stopped listening ends a moment later: it is waited for up to 20 rounds more.
constexpr int kLockRounds = 20;

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // symbolic links inside are removed, never followed
}

// The command link goes only when it is still the link to the installed program.
void remove_command_link(const InstallLocations& at) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at.command_link, ec))) return;
    const fs::path target = fs::read_symlink(at.command_link, ec);
    if (ec || target.native() != installed_program(at.install_dir).native()) return;
    ::unlink(at.command_link.c_str());
}

void close_running_window(const UninstallSetup& setup) {
    if (!setup.instance || !running_window_present(*setup.instance)) return;
    send_close_request(*setup.instance);
    for (int round = 0; round < kCloseRounds; ++round) {
        std::this_thread::sleep_for(setup.close_poll);
        if (!running_window_present(*setup.instance)) return;
    }
}

}  // namespace

std::optional<UninstallChoice> confirm_uninstall_dialog() {
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, kCancelButton, "Cancel"},
        {0, kUninstallWithDataButton, "Uninstall and Delete My Data"},
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, kUninstallButton, "Uninstall"},
    };
    const SDL_MessageBoxData box = {
        SDL_MESSAGEBOX_WARNING,
        nullptr,
        "Uninstall Kestrune",
        "Remove Kestrune from this PC?\n\nKestrune closes and its files are removed. Your audio files are "
        "never "
        "touched.\n\n\"Uninstall and Delete My Data\" also deletes your saved list and settings.",
        SDL_arraysize(buttons),
        buttons,
        nullptr,
    };
    int pressed = -1;
    if (SDL_ShowMessageBox(&box, &pressed) != 0) return std::nullopt;
    if (pressed == kUninstallButton) return UninstallChoice{false};
    if (pressed == kUninstallWithDataButton) return UninstallChoice{true};
    return std::nullopt;
}

void uninstall_with(const UninstallSetup& setup, bool quiet) {
    if (!setup.locations) return;
    const InstallLocations& at = *setup.locations;
    bool delete_data = false;
    if (!quiet) {
        const auto choice = setup.confirm ? setup.confirm() : std::nullopt;
        if (!choice) return;
        delete_data = choice->delete_data;
    }
    close_running_window(setup);
    // The lock files every window that ran left (the single-instance one and the data folder's) go
    // once no window holds them; the data folder itself stays unless the user chose otherwise.
    if (setup.instance) remove_instance_files(*setup.instance, setup.close_poll * kLockRounds);
    remove_data_folder_lock(at.data_dir, setup.close_poll * kLockRounds);
    if (setup.remove_shell_registration) setup.remove_shell_registration();
    // The icon the desktop entries showed goes with them; the user's data stays.
    ::unlink((at.data_dir / "Kestrune.png").c_str());
    ::unlink(at.uninstall_record.c_str());
    ::unlink(at.shortcut_path.c_str());
    remove_command_link(at);
    // The companion programs: the Editor's plug-in bundle, the Editor, the stem splitter.
    if (const auto home = home_folder()) remove_tree(*home / ".vst3" / "Kestrune Editor.vst3");
    remove_tree(at.data_dir / "Editor");
    remove_tree(at.data_dir.parent_path() / "Kestrune Editor" / "Stem splitter");
    if (delete_data) remove_tree(at.data_dir);
    // A running program's file can be removed on Linux, so the install folder goes at once, also
    // when the uninstaller runs from it.
    remove_tree(at.install_dir);
}

void uninstall(bool quiet) {
    UninstallSetup setup;
    setup.locations = install_locations();
    setup.confirm = confirm_uninstall_dialog;
    setup.instance = instance_endpoint();
    setup.remove_shell_registration = [] { remove_shell_registration(); };
    uninstall_with(setup, quiet);
}

}  // namespace kestrune::platform
