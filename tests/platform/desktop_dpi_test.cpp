// The X11 desktop's scale: Xft.dpi read from the resource database's text, and the window's DPI it
// gives where SDL's drawable does not scale.
#include "platform/window/desktop_dpi.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/window/window_geometry.hpp"

using namespace kestrune;
using namespace kestrune::platform;

TEST(DesktopDpi, XftDpiFromTheResourceDatabase) {
    struct Case {
        const char* why;
        const char* resources;
        std::optional<float> want;
        float window;  // the window's DPI with an unscaled drawable
    };
    const Case cases[] = {
        {"as xrdb writes it", "Xft.dpi:\t144\n", 144.0f, 144.0f},
        {"among other resources", "Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n",
         192.0f, 192.0f},
        {"no line feed at the end, blanks around", "  Xft.dpi :  144  ", 144.0f, 144.0f},
        {"fractional", "Xft.dpi:\t120.5\n", 120.5f, 120.5f},
        {"below 96 counts as 96", "Xft.dpi:\t72\n", 72.0f, 96.0f},
        {"the last entry wins", "Xft.dpi:\t120\nXft.dpi:\t168\n", 168.0f, 168.0f},
        {"a later junk entry replaces a number", "Xft.dpi:\t144\nXft.dpi:\tlarge\n", std::nullopt, 96.0f},
        {"missing", "Xft.antialias:\t1\nXcursor.size:\t24\n", std::nullopt, 96.0f},
        {"empty database", "", std::nullopt, 96.0f},
        {"commented out", "! Xft.dpi:\t144\n", std::nullopt, 96.0f},
        {"another program's dpi", "Xterm.dpi:\t144\nXft.dpix:\t144\n", std::nullopt, 96.0f},
        {"junk after the number", "Xft.dpi:\t144dpi\n", std::nullopt, 96.0f},
        {"no value", "Xft.dpi:\n", std::nullopt, 96.0f},
        {"zero", "Xft.dpi:\t0\n", std::nullopt, 96.0f},
        {"negative", "Xft.dpi:\t-144\n", std::nullopt, 96.0f},
        {"not a number", "Xft.dpi:\tnan\n", std::nullopt, 96.0f},
        {"beyond any screen", "Xft.dpi:\t96000\n", std::nullopt, 96.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::optional<float> dpi = parse_xft_dpi(c.resources);
        EXPECT_EQ(dpi, c.want);
        EXPECT_EQ(window_dpi(1650, 1650, dpi), c.window);
    }
}

TEST(DesktopDpi, ADrawableThatScalesKeepsItsOwnRatio) {
    // Wayland: the drawable carries the desktop's scale and Xft.dpi (there for X programs) is not used.
    EXPECT_EQ(window_dpi(2200, 1100, 144.0f), 192.0f);
    EXPECT_EQ(window_dpi(1650, 1100, std::nullopt), 144.0f);
    EXPECT_EQ(window_dpi(0, 1100, 144.0f), 144.0f) << "no drawable yet: the desktop's DPI";
}
