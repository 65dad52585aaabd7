#pragma once
// What the desktop says about the look it wants: a dark or light theme and whether animations are
// on. Both are read from the Settings portal (org.freedesktop.portal.Settings) on the session bus.
// No bus, no portal, a missing value or a value of another type gives the defaults: light, with
// animations on. `system_prefers_dark` and `animations_disabled` ask anew and block for at most about
// a second when the portal is slow, so the window never calls them: it takes the look a watch last
// heard (`known_desktop_look`), which is the defaults until the portal has answered.
//
// The portal announces a change of either with its SettingChanged signal; a watch passes that on
// so the window can take the new look while it runs.
#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>

#include "model/settings.hpp"
#include "ui/palette.hpp"

namespace kestrune::platform {

// True when the portal's org.freedesktop.appearance color-scheme is 1 (prefer dark).
bool system_prefers_dark();

// True when GNOME's org.gnome.desktop.interface enable-animations, read through the portal, is false.
bool animations_disabled();

// The desktop's look as a watch last read it; the defaults (light, animations on) before any answer.
struct DesktopLook {
    bool prefers_dark = false;
    bool animations_disabled = false;
    bool operator==(const DesktopLook&) const = default;
};
DesktopLook known_desktop_look();

// The palette for the appearance setting: light, dark, or for "system" the desktop's preference as
// last heard (`known_desktop_look`). Never waits for the bus.
ui::Palette palette_for(Appearance appearance);

// Reads both settings at once and again after each SettingChanged signal of the colour scheme or
// the animations switch (other settings are ignored), all asynchronously over a connection of its
// own on a thread of its own, which also makes the connection: nothing here waits for the bus. Each
// answer updates `known_desktop_look` and then calls `changed` on that thread; a read that fails or
// times out counts as the default. Until the first answer `known_desktop_look` is `until_heard`.
// Without a session bus address it is null. The watch stops when destroyed, without waiting for a
// bus that does not answer.
class DesktopSettingsWatch {
   public:
    static std::unique_ptr<DesktopSettingsWatch> start(std::function<void()> changed,
                                                       DesktopLook until_heard = {});
    ~DesktopSettingsWatch();

    // Waits until the first answer has updated `known_desktop_look` (true), or until `until` or
    // until it is known that no answer comes (no bus: false), so that a window's first frame can be
    // drawn in the desktop's look when the portal answers soon.
    bool wait_for_first_answer(std::chrono::steady_clock::time_point until);
    DesktopSettingsWatch(const DesktopSettingsWatch&) = delete;
    DesktopSettingsWatch& operator=(const DesktopSettingsWatch&) = delete;

    struct State;

   private:
    explicit DesktopSettingsWatch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Whether the desktop's theme was dark when last heard, kept in the data folder's "desktop-look"
// for the next start (a portal may answer only after the first frame); nothing when never heard.
std::optional<bool> last_desktop_dark(const std::filesystem::path& data_folder);
// Keeps it there, writing only when it changed.
void remember_desktop_dark(const std::filesystem::path& data_folder, bool dark);

}  // namespace kestrune::platform
