// The window's start, hand-overs, drops and close, driven in this process through SDL's dummy video
// driver (a window without a display) and the real controller.
#include "platform/window/window.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/handle_event.hpp"
#include "engine/test_song.hpp"
#include "model/saved_list.hpp"
#include "platform/start/gui_start.hpp"
#include "platform/window_pump.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::testing::pump_until;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_tone(const fs::path& path, float hz) {
    std::vector<float> left(48000), right(48000);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = right[i] = 0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / 48000.0f);
    const auto bytes = encode_wav_pcm16(left, right);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<fs::path> list_paths(const Window& window) {
    std::vector<fs::path> paths;
    if (window.state)
        for (const auto& row : window.state->app.library.rows) paths.push_back(row.path);
    return paths;
}

void push_drop(SDL_Window* window, const std::vector<fs::path>& files) {
    const Uint32 id = SDL_GetWindowID(window);
    SDL_Event e{};
    e.drop.windowID = id;
    e.type = SDL_DROPBEGIN;
    SDL_PushEvent(&e);
    for (const auto& file : files) {
        e.type = SDL_DROPFILE;
        e.drop.file = SDL_strdup(file.c_str());  // the window frees it, as it frees SDL's own
        SDL_PushEvent(&e);
    }
    e.type = SDL_DROPCOMPLETE;
    e.drop.file = nullptr;
    SDL_PushEvent(&e);
}

struct Sandbox {
    TempDir dir{"kestrune-window"};
    fs::path data = dir / "data";
    fs::path a = dir / "a.wav", b = dir / "b.wav", c = dir / "c.wav";
    InstanceEndpoint endpoint = *instance_endpoint_in(dir.path());
    Sandbox() {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        ::setenv("KESTRUNE_UPDATE_BASE", "http://127.0.0.1:9", 1);
        fs::create_directories(data);
        // No update check at the start: nothing here may reach the network.
        std::ofstream(data / "settings.json") << R"({"automaticallyChecks": false})";
        write_tone(a, 440), write_tone(b, 660), write_tone(c, 880);
    }
};

}  // namespace

TEST(Window, OpensWithTheCommandLinePathsTakesDropsAndHandOversAndClosesSaving) {
    Sandbox box;
    LaunchOptions options;
    options.paths = {box.a};
    auto session = open_window(options, box.data, box.endpoint, app::handle_event);
    ASSERT_TRUE(session) << session.error();
    Window& window = *session->window;
    ASSERT_NE(window.state, nullptr);
    EXPECT_TRUE(SDL_GetWindowFlags(window.sdl) & SDL_WINDOW_SHOWN);
    ASSERT_TRUE(pump_until(*session, [&] { return list_paths(window).size() == 1; })) << "the start-up path";

    push_drop(window.sdl, {box.b});
    ASSERT_TRUE(pump_until(*session, [&] { return list_paths(window).size() == 2; })) << "the dropped file";

    std::thread second([&] { EXPECT_TRUE(forward_to_running_instance(box.endpoint, {box.c})); });
    const bool handed = pump_until(*session, [&] { return list_paths(window).size() == 3; });
    second.join();
    ASSERT_TRUE(handed) << "the file a second launch handed over";
    EXPECT_EQ(list_paths(window), (std::vector<fs::path>{box.a, box.b, box.c}));

    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    close.window.windowID = SDL_GetWindowID(window.sdl);
    SDL_PushEvent(&close);
    ASSERT_TRUE(pump_until(*session, [&] { return window.quit; })) << "the close button ends the window";
    EXPECT_EQ(window.state, nullptr);

    std::ifstream saved(library_path(box.data));
    const std::string json((std::istreambuf_iterator<char>(saved)), {});
    for (const auto& p : {box.a, box.b, box.c}) EXPECT_NE(json.find(p.string()), std::string::npos) << p;
    session->server.reset();
    SDL_Quit();
}

// The window leaves the screen before the close saves (a durable write may wait long on a busy
// disk), and is destroyed only once the list is written; a close whose save fails brings it back,
// saying why, and the window stays. The start hears that the close has saved (and from then on lets
// nothing hold the process) once the list is written, and never for a close turned down.
TEST(Window, AClosingWindowIsHiddenBeforeItSavesAndComesBackWhenTheSaveFails) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the save fails" : "the save succeeds");
        Sandbox box;
        Window* window = nullptr;
        std::optional<bool> hidden_while_saving;
        const EventHandler handler = [&](app::App& app, app::UiEvent event, double now) {
            if (window != nullptr && std::holds_alternative<app::event::HiddenForClose>(event))
                hidden_while_saving = (SDL_GetWindowFlags(window->sdl) & SDL_WINDOW_HIDDEN) != 0;
            return app::handle_event(app, std::move(event), now);
        };
        LaunchOptions options;
        options.paths = {box.a};
        auto session = open_window(options, box.data, box.endpoint, handler);
        ASSERT_TRUE(session) << session.error();
        window = session->window.get();
        int told = 0;
        std::string saved_when_told;
        std::optional<CloseSaved> last_saved;
        window->on_close_saved = [&](CloseSaved what) {
            last_saved = what;
            ++told;
            if (!fs::is_regular_file(library_path(box.data))) return;  // the save's way was blocked
            std::ifstream saved(library_path(box.data));
            saved_when_told.assign(std::istreambuf_iterator<char>(saved), {});
        };
        ASSERT_TRUE(pump_until(*session, [&] { return list_paths(*window).size() == 1; }));
        if (fails) fs::create_directories(library_path(box.data) / "in-the-way");
        request_close(*window);
        EXPECT_EQ(hidden_while_saving, std::optional<bool>(true));
        if (fails) {
            run_pending_effects(*window, session->run);
            EXPECT_EQ(told, 0) << "a close that did not save let the process end";
            EXPECT_FALSE(window->quit);
            ASSERT_NE(window->state, nullptr);
            EXPECT_FALSE(SDL_GetWindowFlags(window->sdl) & SDL_WINDOW_HIDDEN) << "the window came back";
            ASSERT_TRUE(window->state->app.notice);
            EXPECT_NE(window->state->app.notice->find("before closing"), std::string::npos);
            // Closed again, it quits without the list, and the start hears that it was not saved.
            request_close(*window);
            ASSERT_TRUE(pump_until(*session, [&] { return window->quit; })) << "the second close ends it";
            EXPECT_EQ(told, 1);
            EXPECT_EQ(last_saved, std::optional(CloseSaved::not_the_list));
        } else {
            ASSERT_TRUE(pump_until(*session, [&] { return window->quit; })) << "the window ends";
            EXPECT_EQ(told, 1);
            EXPECT_EQ(last_saved, std::optional(CloseSaved::everything));
            EXPECT_NE(saved_when_told.find(box.a.string()), std::string::npos) << "told before the save";
            std::ifstream saved(library_path(box.data));
            const std::string json((std::istreambuf_iterator<char>(saved)), {});
            EXPECT_NE(json.find(box.a.string()), std::string::npos) << json;
        }
        session->server.reset();
        SDL_Quit();
    }
}

// A drop that comes while a delivery runs (as while a file dialog keeps the window going) is held and
// handed over once that delivery has ended, never lost.
TEST(Window, ADropDuringADeliveryIsQueuedNotLost) {
    Sandbox box;
    Window* shown = nullptr;
    bool nested = false;
    // The controller, which on the first drop pumps the window's queue from inside its delivery.
    EventHandler handler = [&](app::App& app, app::UiEvent event, double t) {
        if (shown != nullptr && !nested && std::holds_alternative<app::event::FilesDropped>(event)) {
            nested = true;
            push_drop(shown->sdl, {box.c});
            SDL_Event e;
            while (SDL_PollEvent(&e) != 0) handle_sdl_event(*shown, e, {});
        }
        return app::handle_event(app, std::move(event), t);
    };
    auto session = open_window(LaunchOptions{}, box.data, box.endpoint, handler);
    ASSERT_TRUE(session) << session.error();
    Window& window = *session->window;
    shown = &window;
    push_drop(window.sdl, {box.b});
    ASSERT_TRUE(pump_until(*session, [&] { return list_paths(window).size() == 2; }))
        << "both drops, the one that came during the other's delivery too";
    EXPECT_TRUE(nested);
    // Each drop is scanned on its own thread, so the two may join the list in either order.
    std::vector<fs::path> listed = list_paths(window);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<fs::path>{box.b, box.c}));
    shown = nullptr;
    session->server.reset();
    destroy_window(window);
    SDL_Quit();
}

// The welcome tour opens by itself on the first start (no settings written yet), and once it was
// closed the next start leaves it shut; a start with settings but the tour not taken stays shut too.
TEST(Window, TheFirstStartOpensTheTourOnce) {
    Sandbox box;
    fs::remove(box.data / "settings.json");
    const auto tour_open = [](const Window& window) {
        return window.state && window.state->app.dialog &&
               std::holds_alternative<app::TourDialog>(*window.state->app.dialog);
    };
    {
        auto session = open_window(LaunchOptions{}, box.data, box.endpoint, app::handle_event);
        ASSERT_TRUE(session) << session.error();
        Window& window = *session->window;
        ASSERT_TRUE(pump_until(*session, [&] { return tour_open(window); })) << "the first start shows the tour";
        // Closed as its Skip button or Escape does: back out of the welcome page.
        app::handle_event(window.state->app, app::event::KeyDown{false, false, false, app::KeyClass::of(app::KeyClass::Kind::Escape)}, 1.0);
        ASSERT_FALSE(tour_open(window));
        ASSERT_TRUE(window.state->app.prefs.toured);
        session->server.reset();
        destroy_window(window);
        SDL_Quit();
    }
    for (const char* why : {"after the tour was closed", "settings written, tour never taken"}) {
        SCOPED_TRACE(why);
        if (std::string_view(why).starts_with("settings"))
            std::ofstream(box.data / "settings.json") << R"({"automaticallyChecks": false})";
        auto session = open_window(LaunchOptions{}, box.data, box.endpoint, app::handle_event);
        ASSERT_TRUE(session) << session.error();
        Window& window = *session->window;
        const auto settle = std::chrono::steady_clock::now() + 1s;
        pump_until(*session, [&] { return std::chrono::steady_clock::now() > settle; });
        EXPECT_FALSE(tour_open(window));
        session->server.reset();
        destroy_window(window);
        SDL_Quit();
    }
}

TEST(Window, AnIdleWindowDrawsNothingAndSleeps) {
    Sandbox box;
    LaunchOptions options;
    options.paths = {box.a};
    auto session = open_window(options, box.data, box.endpoint, app::handle_event);
    ASSERT_TRUE(session) << session.error();
    Window& window = *session->window;
    const auto analysed = [&] {
        const auto& rows = window.state->app.library.rows;
        return rows.size() == 1 && rows[0].state.reading() != nullptr;
    };
    ASSERT_TRUE(pump_until(*session, analysed));
    // Let what the reading started (fades, the notice) run out.
    const auto settle = std::chrono::steady_clock::now() + 6s;
    pump_until(*session, [&] { return std::chrono::steady_clock::now() > settle; });
    ASSERT_GT(window.state->frames_drawn, 0u);

    const std::uint64_t before = window.state->frames_drawn;
    const auto idle = std::chrono::steady_clock::now() + 1s;
    pump_until(*session, [&] { return std::chrono::steady_clock::now() > idle; });
    EXPECT_EQ(window.state->frames_drawn, before) << "nothing changed, so nothing is drawn";
    EXPECT_FALSE(window.state->invalid);
    if (window.state->frame_timer) {
        EXPECT_GT(*window.state->frame_timer, std::chrono::steady_clock::now()) << "no timer already due";
    }
    destroy_window(window);
    session->server.reset();
    SDL_Quit();
}

TEST(Window, EffectsQueuedByAnEffectRunInTheSameDrainAfterItsPass) {
    Sandbox box;
    auto session = open_window(LaunchOptions{}, box.data, box.endpoint, app::handle_event);
    ASSERT_TRUE(session) << session.error();
    Window& window = *session->window;
    run_pending_effects(window, [](Window&, app::Effect) {});  // the start's own effects

    std::vector<std::uint8_t> ran;
    const EffectRunner run = [&](Window& w, app::Effect effect) {
        ran.push_back(app::effect_kind(effect));
        // The first effect's result queues another one, as a delivered result may.
        if (std::holds_alternative<app::Beep>(effect)) app::push_effect(w.state->app, app::Nothing{});
    };
    app::push_effect(window.state->app, app::Beep{});
    app::push_effect(window.state->app, app::MeasureCache{});
    run_pending_effects(window, run);
    EXPECT_EQ(ran, (std::vector<std::uint8_t>{app::Beep::kKind, app::MeasureCache::kKind, app::Nothing::kKind}));
    EXPECT_TRUE(window.state->app.effects.empty());
    destroy_window(window);
    session->server.reset();
    SDL_Quit();
}

TEST(Window, ADeliveryNeverStartsInsideAnother) {
    Sandbox box;
    Window* window = nullptr;
    std::vector<bool> nested;
    const EventHandler handler = [&](app::App& app, app::UiEvent event, double now) {
        if (window != nullptr && std::holds_alternative<app::event::Wake>(event)) {
            // Whatever reaches the window while the controller runs is dropped, not queued.
            nested.push_back(deliver_event(*window, app::event::Wake{}));
            ui_open_paths(*window, {box.b});
            request_close(*window);
        }
        return app::handle_event(app, std::move(event), now);
    };
    auto session = open_window(LaunchOptions{}, box.data, box.endpoint, handler);
    ASSERT_TRUE(session) << session.error();
    window = session->window.get();
    EXPECT_TRUE(deliver_event(*window, app::event::Wake{}));
    EXPECT_EQ(nested, std::vector<bool>{false});
    run_pending_effects(*window, session->run);
    const auto later = std::chrono::steady_clock::now() + 500ms;
    pump_until(*session, [&] { return std::chrono::steady_clock::now() > later; });
    EXPECT_FALSE(window->quit) << "the close asked for inside the delivery was ignored";
    EXPECT_TRUE(list_paths(*window).empty()) << "the paths handed in inside the delivery were dropped";
    destroy_window(*window);
    session->server.reset();
    SDL_Quit();
}

// Alt+letter is a shortcut, never text, while AltGr (the right Alt) types as the layout says. The
// modifiers are those of the key that typed the text: Ctrl+1 let go before its text is read (a key
// tapped for a few milliseconds) still types nothing.
TEST(Window, TextTypedWithTheLeftAltHeldIsNoText) {
    Sandbox box;
    LaunchOptions options;
    options.paths = {box.a};  // typing starts a search only when the list has rows
    auto session = open_window(options, box.data, box.endpoint, app::handle_event);
    ASSERT_TRUE(session) << session.error();
    Window& window = *session->window;
    ASSERT_TRUE(pump_until(*session, [&] { return list_paths(window).size() == 1; }));
    const auto type = [&](SDL_Keymod held, const char* text, SDL_Keycode key = SDLK_UNKNOWN) {
        // The key goes down with the modifiers held; by the time its text is read they are up.
        SDL_Event down{};
        down.type = SDL_KEYDOWN;
        down.key.windowID = SDL_GetWindowID(window.sdl);
        down.key.keysym.sym = key;
        down.key.keysym.mod = static_cast<Uint16>(held);
        handle_sdl_event(window, down, session->run);
        SDL_SetModState(KMOD_NONE);
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = SDL_GetWindowID(window.sdl);
        std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
        handle_sdl_event(window, e, session->run);
    };
    type(KMOD_LALT, "t");
    type(KMOD_LCTRL, "1", SDLK_1);
    EXPECT_EQ(app::search_text(window.state->app), "");
    type(KMOD_RALT, "@");
    type(KMOD_NONE, "x");
    type(static_cast<SDL_Keymod>(KMOD_LALT | KMOD_RALT), "€");
    EXPECT_EQ(app::search_text(window.state->app), "@x€");
    destroy_window(window);
    session->server.reset();
    SDL_Quit();
}

TEST(Window, AHandOverBeforeTheAppExistsIsHeldNotLost) {
    Window window;  // still starting: no state yet
    window.hand_overs = std::make_shared<HandOverInbox>();
    window.hand_overs->held.push_back(OpenPathsRequest{{"/music/a.wav"}});
    int effects = 0;
    take_hand_overs(window, [&](Window&, app::Effect) { ++effects; });
    ASSERT_EQ(window.hand_overs->held.size(), 1u);
    EXPECT_EQ(std::get<OpenPathsRequest>(window.hand_overs->held[0]).paths,
              (std::vector<fs::path>{"/music/a.wav"}));
    EXPECT_EQ(effects, 0);
    EXPECT_FALSE(deliver_event(window, app::event::Wake{})) << "nothing is delivered without a state";
}

TEST(Window, ThePointerLeavesForAMenuAndIsToldWhereItIsWhenTheMenuClosesOrItComesBack) {
    Sandbox box;
    std::vector<app::UiEvent> pointer_events;
    const EventHandler handler = [&](app::App& app, app::UiEvent event, double now) {
        if (std::holds_alternative<app::event::PointerMoved>(event) ||
            std::holds_alternative<app::event::PointerLeft>(event))
            pointer_events.push_back(event);
        return app::handle_event(app, std::move(event), now);
    };
    auto session = open_window(LaunchOptions{}, box.data, box.endpoint, handler);
    ASSERT_TRUE(session) << session.error();
    Window& window = *session->window;
    const auto settle = [&] {
        const auto until = std::chrono::steady_clock::now() + 200ms;
        pump_until(*session, [&] { return std::chrono::steady_clock::now() > until; });
    };
    settle();
    // Without a display SDL gives no window the pointer, so where it is after the menu reads as
    // outside: the window must still be told, not left with the spot from before the menu.
    ASSERT_EQ(SDL_GetMouseFocus(), nullptr);
    deliver_event(window, app::event::PointerMoved{100, 80});
    ASSERT_TRUE(window.state->app.pointer);

    app::MenuItem settings;
    settings.action = app::AppAction{app::action::OpenSettings{}};
    settings.label = "Settings";
    pointer_events.clear();
    show_popup_menu(window, {settings}, 100, 80);
    EXPECT_EQ(pointer_events, (std::vector<app::UiEvent>{app::event::PointerLeft{}}))
        << "the menu took the pointer";
    EXPECT_FALSE(window.state->app.pointer);

    deliver_event(window, app::event::PointerMoved{100, 80});  // as if the pointer rested on the menu
    pointer_events.clear();
    SDL_Event escape{};
    escape.type = SDL_KEYDOWN;
    escape.key.windowID = SDL_GetWindowID(window.sdl);
    escape.key.keysym.sym = SDLK_ESCAPE;
    handle_sdl_event(window, escape, session->run);
    ASSERT_FALSE(window.state->menu);
    EXPECT_EQ(pointer_events, (std::vector<app::UiEvent>{app::event::PointerLeft{}}))
        << "where it is after the menu";
    EXPECT_FALSE(window.state->app.pointer);

    // The pointer coming back into the window is read from SDL, not assumed.
    deliver_event(window, app::event::PointerMoved{100, 80});
    pointer_events.clear();
    SDL_Event enter{};
    enter.type = SDL_WINDOWEVENT;
    enter.window.event = SDL_WINDOWEVENT_ENTER;
    enter.window.windowID = SDL_GetWindowID(window.sdl);
    handle_sdl_event(window, enter, session->run);
    EXPECT_EQ(pointer_events, (std::vector<app::UiEvent>{app::event::PointerLeft{}}));

    destroy_window(window);
    session->server.reset();
    SDL_Quit();
}

namespace {

// A point (window units) on the title bar's drag area, inside the resize bands, from `from_x` on.
std::optional<SDL_Point> drag_point(const Window& window, float from_x = 0) {
    const app::App& app = window.state->app;
    for (const ui::CaptionRegion& region : app.caption_regions) {
        if (region.kind != ui::CaptionKind::DragArea) continue;
        for (float y = region.rect.y + 12; y < region.rect.y + region.rect.h; y += 4)
            for (float x = std::max(region.rect.x + 12, from_x); x < region.rect.x + region.rect.w - 12;
                 x += 4)
                if (classify_caption_point(app.caption_regions, app.hit_regions, x, y) == CaptionHit::Drag)
                    return SDL_Point{static_cast<int>(x), static_cast<int>(y)};
    }
    return std::nullopt;
}

SDL_Event button(Window& window, Uint32 type, Uint8 which, int x, int y) {
    SDL_Event e{};
    e.type = type;
    e.button.windowID = SDL_GetWindowID(window.sdl);
    e.button.button = which;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    return e;
}

// Records what reaches the controller of the pointer's buttons and of menus.
struct Heard {
    std::vector<app::UiEvent> events;
    EventHandler handler() {
        return [this](app::App& app, app::UiEvent event, double now) {
            if (std::holds_alternative<app::event::ButtonDown>(event) ||
                std::holds_alternative<app::event::ButtonUp>(event) ||
                std::holds_alternative<app::event::MenuChosen>(event))
                events.push_back(event);
            return app::handle_event(app, std::move(event), now);
        };
    }
};

}  // namespace

TEST(Window, ARightClickOnTheTitleBarOrAltSpaceOpensTheCaptionMenuWhichTheWindowCarriesOut) {
    Sandbox box;
    Heard heard;
    auto session = open_window(LaunchOptions{}, box.data, box.endpoint, heard.handler());
    ASSERT_TRUE(session) << session.error();
    Window& window = *session->window;
    std::vector<WindowCommand> ran;
    window.run_command = [&](Window&, WindowCommand command) { ran.push_back(command); };
    const auto point = drag_point(window);
    ASSERT_TRUE(point) << "the first frame records the title bar";

    handle_sdl_event(window, button(window, SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, point->x, point->y),
                     session->run);
    EXPECT_FALSE(window.state->menu) << "it opens when the button is let go";
    handle_sdl_event(window, button(window, SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, point->x, point->y),
                     session->run);
    ASSERT_TRUE(window.state->menu);
    const MenuLevel& level = window.state->menu->levels.at(0);
    std::vector<std::string> labels;
    std::vector<bool> enabled;
    for (const app::MenuItem& item : level.items)
        labels.push_back(item.label), enabled.push_back(item.enabled);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Restore", "Move", "Size", "Minimise", "Maximise", "", "Close"}));
    // Not maximised; and SDL without a display has no window manager to move or size it.
    EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, true, true, true, true}));
    EXPECT_EQ(level.panel.x, static_cast<float>(point->x));
    EXPECT_EQ(level.panel.y, static_cast<float>(point->y));
    EXPECT_EQ(window_hit_test(window.sdl, &*point, &window), SDL_HITTEST_NORMAL)
        << "over the title bar the open menu has the pointer, not the window manager";

    const ui::RectF row = level.rows[3];
    const int x = static_cast<int>(row.x + row.w / 2), y = static_cast<int>(row.y + row.h / 2);
    handle_sdl_event(window, button(window, SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, x, y), session->run);
    handle_sdl_event(window, button(window, SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, x, y), session->run);
    EXPECT_FALSE(window.state->menu);
    EXPECT_EQ(ran, std::vector<WindowCommand>{WindowCommand::Minimise});
    EXPECT_TRUE(heard.events.empty()) << "no button and no menu answer reach the controller";

    // Alt+Space: at the top-left corner; Escape closes it with nothing carried out.
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.windowID = SDL_GetWindowID(window.sdl);
    key.key.keysym.sym = SDLK_SPACE;
    key.key.keysym.mod = KMOD_LALT;
    handle_sdl_event(window, key, session->run);
    ASSERT_TRUE(window.state->menu);
    EXPECT_EQ(window.state->menu->levels[0].panel.x, 0.0f);
    EXPECT_EQ(window.state->menu->levels[0].panel.y, 0.0f);
    key.key.keysym.sym = SDLK_ESCAPE;
    key.key.keysym.mod = KMOD_NONE;
    handle_sdl_event(window, key, session->run);
    EXPECT_FALSE(window.state->menu);
    EXPECT_EQ(ran.size(), 1u);

    // A right click in the client area is the controller's, as before.
    handle_sdl_event(window, button(window, SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 500, 400), session->run);
    handle_sdl_event(window, button(window, SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 500, 400), session->run);
    EXPECT_EQ(heard.events.size(), 2u);

    destroy_window(window);
    session->server.reset();
    SDL_Quit();
}

TEST(Window, ADoubleClickOnTheTitleBarMaximisesInsteadOfStartingASecondMove) {
    Sandbox box;
    Heard heard;
    auto session = open_window(LaunchOptions{}, box.data, box.endpoint, heard.handler());
    ASSERT_TRUE(session) << session.error();
    Window& window = *session->window;
    std::vector<WindowCommand> ran;
    window.run_command = [&](Window&, WindowCommand command) { ran.push_back(command); };
    const auto point = drag_point(window);
    ASSERT_TRUE(point);
    SDL_Event taken{};  // what SDL reports when the hit test gave a press to the window manager
    taken.type = SDL_WINDOWEVENT;
    taken.window.event = SDL_WINDOWEVENT_HIT_TEST;
    taken.window.windowID = SDL_GetWindowID(window.sdl);
    // A press as SDL on X11 delivers it: the hit test first, then the press goes to the window
    // manager (a hit-test event) or, when the hit test says so, to the window.
    const auto press = [&](SDL_Point p) {
        const SDL_HitTestResult answer = window_hit_test(window.sdl, &p, &window);
        if (answer == SDL_HITTEST_NORMAL) {
            handle_sdl_event(window, button(window, SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, p.x, p.y),
                             session->run);
            handle_sdl_event(window, button(window, SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, p.x, p.y),
                             session->run);
        } else {
            handle_sdl_event(window, taken, session->run);
        }
        return answer;
    };

    EXPECT_EQ(press(*point), SDL_HITTEST_DRAGGABLE) << "the first press moves the window";
    EXPECT_EQ(press(*point), SDL_HITTEST_NORMAL) << "the second is the window's";
    EXPECT_EQ(ran, std::vector<WindowCommand>{WindowCommand::Maximise});
    EXPECT_TRUE(heard.events.empty()) << "the controller hears of neither press";
    EXPECT_EQ(press(*point), SDL_HITTEST_DRAGGABLE) << "a third press starts a move again";

    // A press on a resize edge in between is no first click.
    ran.clear();
    const SDL_Point edge{point->x, 0};
    EXPECT_NE(press(edge), SDL_HITTEST_NORMAL);
    EXPECT_EQ(press(*point), SDL_HITTEST_DRAGGABLE);
    // Too far from the first press (SDL's double-click distance is 32 units).
    const auto far = drag_point(window, static_cast<float>(point->x + 40));
    ASSERT_TRUE(far);
    EXPECT_EQ(press(*far), SDL_HITTEST_DRAGGABLE);
    // Too late (SDL's double-click time is 500 ms).
    SDL_Delay(550);
    EXPECT_EQ(press(*far), SDL_HITTEST_DRAGGABLE);
    EXPECT_TRUE(ran.empty());

    destroy_window(window);
    session->server.reset();
    SDL_Quit();
}
