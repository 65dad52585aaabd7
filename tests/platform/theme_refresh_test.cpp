// The window takes the desktop's new look while it runs: the Settings portal's SettingChanged signal
// reaches the UI thread as the window's own SDL event, and the palette and the animations switch are
// delivered anew.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "app/handle_event.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/start/gui_start.hpp"
#include "platform/private_bus.hpp"
#include "platform/window_pump.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::testing::PrivateBus;
using kestrune::testing::pump_until;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// The desktop's two settings as the stand-in portal answers them; changed by the test at will.
struct PortalLook {
    std::mutex mutex;
    std::uint32_t color_scheme = 2;  // prefer light
    bool animations = true;
};

// A stand-in Settings portal: Read answers from `look`, as the real one does (a variant in a variant).
PrivateBus::Service settings_portal(std::shared_ptr<PortalLook> look) {
    return {"org.freedesktop.portal.Desktop", kPortalPath,
            "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>"
            "</method></interface></node>",
            [look](GDBusConnection*, GDBusMethodInvocation* call, const PrivateBus::Message& message) {
                const gchar* name_space = nullptr;
                const gchar* key = nullptr;
                g_variant_get(message.body.get(), "(&s&s)", &name_space, &key);
                const std::string setting = std::string(name_space) + " " + key;
                std::lock_guard lock(look->mutex);
                GVariant* value = nullptr;
                if (setting == "org.freedesktop.appearance color-scheme") {
                    value = g_variant_new_uint32(look->color_scheme);
                } else if (setting == "org.gnome.desktop.interface enable-animations") {
                    value = g_variant_new_boolean(look->animations);
                }
                if (value == nullptr) {
                    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound",
                                                               "Requested setting not found");
                } else {
                    g_dbus_method_invocation_return_value(call,
                                                          g_variant_new("(v)", g_variant_new_variant(value)));
                }
            }};
}

// A Settings portal that takes every Read and answers none until the test does.
struct HeldReads {
    std::mutex mutex;
    std::vector<GDBusMethodInvocation*> calls;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // Answers every held Read: the colour scheme with `scheme`, the animations switch with `animations`.
    void answer(std::uint32_t scheme, bool animations) {
        std::lock_guard lock(mutex);
        for (GDBusMethodInvocation* call : calls) {
            const gchar* key = nullptr;
            g_variant_get_child(g_dbus_method_invocation_get_parameters(call), 1, "&s", &key);
            GVariant* value = std::string(key) == "color-scheme" ? g_variant_new_uint32(scheme)
                                                                 : g_variant_new_boolean(animations);
            g_dbus_method_invocation_return_value(call, g_variant_new("(v)", g_variant_new_variant(value)));
        }
        calls.clear();
    }
    ~HeldReads() {
        for (GDBusMethodInvocation* call : calls)
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NoReply", "never");
    }
};

PrivateBus::Service silent_portal(std::shared_ptr<HeldReads> held) {
    return {"org.freedesktop.portal.Desktop", kPortalPath,
            "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>"
            "</method></interface></node>",
            [held](GDBusConnection*, GDBusMethodInvocation* call, const PrivateBus::Message&) {
                std::lock_guard lock(held->mutex);
                held->calls.push_back(call);
            }};
}

void setting_changed(PrivateBus& bus, const char* name_space, const char* key, GVariant* value) {
    ASSERT_TRUE(bus.emit_signal(kPortalPath, kSettings, "SettingChanged",
                                g_variant_new("(ssv)", name_space, key, value)));
}

}  // namespace

TEST(ThemeRefresh, ThePortalsSignalRedrawsTheWindowInTheNewLook) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    TempDir dir("kestrune-theme");
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("KESTRUNE_UPDATE_BASE", "http://127.0.0.1:9", 1);
    const fs::path data = dir / "data";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"automaticallyChecks": false, "appearance": "system"})";

    auto look = std::make_shared<PortalLook>();
    PrivateBus bus({settings_portal(look)});

    // What the window hands the controller of the look, in order.
    std::vector<app::UiEvent> looks;
    const EventHandler record = [&](app::App& app, app::UiEvent event, double now) {
        if (std::holds_alternative<app::event::PaletteChanged>(event) ||
            std::holds_alternative<app::event::AnimationsEnabled>(event))
            looks.push_back(event);
        return app::handle_event(app, std::move(event), now);
    };
    auto session = open_window(LaunchOptions{}, data, std::nullopt, record);
    ASSERT_TRUE(session) << session.error();
    ASSERT_NE(session->settings_watch, nullptr);
    Window& window = *session->window;
    app::App& app = window.state->app;
    const ui::Palette light = ui::build_palette(false), dark = ui::build_palette(true);
    ASSERT_EQ(app.palette, light);
    ASSERT_FALSE(app.animations.reduce_motion);
    // The portal's first answer comes after the first frame and is delivered like a change.
    ASSERT_TRUE(pump_until(*session, [&] { return looks.size() >= 2; }));
    EXPECT_EQ(looks, (std::vector<app::UiEvent>{app::event::PaletteChanged{light},
                                               app::event::AnimationsEnabled{false}}));
    looks.clear();

    // The desktop turns dark: the palette follows it and the next frame is cleared with it.
    {
        std::lock_guard lock(look->mutex);
        look->color_scheme = 1;
    }
    setting_changed(bus, "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1));
    ASSERT_TRUE(pump_until(*session, [&] {
        return looks.size() >= 2 && window.state->last_clear_colour == dark[ui::Slot::window_background];
    }));
    EXPECT_EQ(looks, (std::vector<app::UiEvent>{app::event::PaletteChanged{dark},
                                               app::event::AnimationsEnabled{false}}));

    // Animations switched off: read anew with the palette.
    {
        std::lock_guard lock(look->mutex);
        look->animations = false;
    }
    setting_changed(bus, "org.gnome.desktop.interface", "enable-animations", g_variant_new_boolean(FALSE));
    ASSERT_TRUE(pump_until(*session, [&] { return looks.size() >= 4; }));
    EXPECT_EQ(looks[2], app::UiEvent(app::event::PaletteChanged{dark}));
    EXPECT_EQ(looks[3], app::UiEvent(app::event::AnimationsEnabled{true}));
    EXPECT_TRUE(app.animations.reduce_motion);

    // A look the user chose outlasts the desktop's change.
    app.prefs.appearance = Appearance::light;
    setting_changed(bus, "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1));
    ASSERT_TRUE(pump_until(*session, [&] { return looks.size() >= 6; }));
    EXPECT_EQ(looks[4], app::UiEvent(app::event::PaletteChanged{light}));
    EXPECT_EQ(app.palette, light);

    destroy_window(window);
    session->settings_watch.reset();
    SDL_Quit();
}

TEST(ThemeRefresh, APortalThatDoesNotAnswerHoldsNoFrameAndItsLateAnswerIsTaken) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    TempDir dir("kestrune-theme");
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("KESTRUNE_UPDATE_BASE", "http://127.0.0.1:9", 1);
    const fs::path data = dir / "data";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"automaticallyChecks": false, "appearance": "system"})";

    auto held = std::make_shared<HeldReads>();
    PrivateBus bus({silent_portal(held)});
    const ui::Palette light = ui::build_palette(false), dark = ui::build_palette(true);
    {
        auto session = open_window(LaunchOptions{}, data, std::nullopt, app::handle_event);
        ASSERT_TRUE(session) << session.error();
        Window& window = *session->window;
        app::App& app = window.state->app;

        // The first frame is drawn in the defaults while the portal still holds both reads (a read on
        // the UI thread would have waited for it, then given up and never seen the answer).
        EXPECT_EQ(window.state->last_clear_colour, light[ui::Slot::window_background]);
        EXPECT_FALSE(app.animations.reduce_motion);
        ASSERT_TRUE(pump_until(*session, [&] { return held->count() >= 2; }));

        // The answer comes late, and the window takes it then.
        held->answer(1, false);
        ASSERT_TRUE(pump_until(*session, [&] {
            return app.palette == dark && app.animations.reduce_motion &&
                   window.state->last_clear_colour == dark[ui::Slot::window_background];
        }));

        // A change whose reads are never answered: the window closes with them still out.
        setting_changed(bus, "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
        ASSERT_TRUE(pump_until(*session, [&] { return held->count() >= 2; }));
        destroy_window(window);
        session->settings_watch.reset();
    }
    SDL_Quit();
}
