#pragma once
// What the desktop says about the look it wants: a dark or light theme and whether animations are
// on. Both are read from the Settings portal (org.freedesktop.portal.Settings) on the session bus.
// No bus, no portal, a missing value or a value of another type gives the defaults: light, with
// animations on. Each call asks anew; it blocks for at most about a second when the portal is slow.
namespace kestrune {

// True when the portal's org.freedesktop.appearance color-scheme is 1 (prefer dark).
bool system_prefers_dark();

// True when GNOME's org.gnome.desktop.interface enable-animations, read through the portal, is false.
bool animations_disabled();

}  // namespace kestrune
