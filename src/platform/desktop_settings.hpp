#pragma once
// What the desktop says about the look it wants: a dark or light theme and whether animations are
// on. Both are read from the Settings portal (org.freedesktop.portal.Settings) on the session bus.
// No bus, no portal, a missing value or a value of another type gives the defaults: light, with
// animations on. Each call asks anew; it blocks for at most about a second when the portal is slow.
//
// The portal announces a change of either with its SettingChanged signal; a watch passes that on
// so the window can take the new look while it runs.
#include <functional>
#include <memory>

#include "model/settings.hpp"
#include "ui/palette.hpp"

namespace kestrune {

// True when the portal's org.freedesktop.appearance color-scheme is 1 (prefer dark).
bool system_prefers_dark();

// True when GNOME's org.gnome.desktop.interface enable-animations, read through the portal, is false.
bool animations_disabled();

// The palette for the appearance setting: light, dark, or for "system" the desktop's preference.
ui::Palette palette_for(Appearance appearance);

// Listens for the portal's SettingChanged signal and calls `changed` on a thread of its own each
// time the colour scheme or the animations switch changed; other settings are ignored. The signal's
// value is not passed on: the receiver reads the settings anew. Listening has begun when `start`
// returns; without a session bus it answers nothing. The watch stops when destroyed.
class DesktopSettingsWatch {
   public:
    static std::unique_ptr<DesktopSettingsWatch> start(std::function<void()> changed);
    ~DesktopSettingsWatch();
    DesktopSettingsWatch(const DesktopSettingsWatch&) = delete;
    DesktopSettingsWatch& operator=(const DesktopSettingsWatch&) = delete;

    struct State;

   private:
    explicit DesktopSettingsWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kestrune
