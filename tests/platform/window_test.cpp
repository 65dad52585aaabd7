// The window's start, hand-overs, drops and close, driven in this process through SDL's dummy video
// driver (a window without a display) and the real controller.
#include "platform/window.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "app/handle_event.hpp"
#include "engine/test_song.hpp"
#include "model/saved_list.hpp"
#include "platform/gui_start.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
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

// Handles SDL's events as the loop would until `done` holds or 20 s passed.
bool pump_until(GuiSession& session, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, 20) != 0) handle_sdl_event(*session.window, event, session.run);
        if (session.window->state && session.window->state->invalid) {
            session.window->state->invalid = false;
            paint_now(*session.window);
        }
    }
    return true;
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
    auto session = open_window(options, box.data, box.endpoint, ui::handle_event);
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

TEST(Window, AnIdleWindowDrawsNothingAndSleeps) {
    Sandbox box;
    LaunchOptions options;
    options.paths = {box.a};
    auto session = open_window(options, box.data, box.endpoint, ui::handle_event);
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
    auto session = open_window(LaunchOptions{}, box.data, box.endpoint, ui::handle_event);
    ASSERT_TRUE(session) << session.error();
    Window& window = *session->window;
    run_pending_effects(window, [](Window&, ui::Effect) {});  // the start's own effects

    std::vector<std::uint8_t> ran;
    const EffectRunner run = [&](Window& w, ui::Effect effect) {
        ran.push_back(ui::effect_kind(effect));
        // The first effect's result queues another one, as a delivered result may.
        if (std::holds_alternative<ui::Beep>(effect)) ui::push_effect(w.state->app, ui::Nothing{});
    };
    ui::push_effect(window.state->app, ui::Beep{});
    ui::push_effect(window.state->app, ui::MeasureCache{});
    run_pending_effects(window, run);
    EXPECT_EQ(ran, (std::vector<std::uint8_t>{ui::Beep::kKind, ui::MeasureCache::kKind, ui::Nothing::kKind}));
    EXPECT_TRUE(window.state->app.effects.empty());
    destroy_window(window);
    session->server.reset();
    SDL_Quit();
}

TEST(Window, ADeliveryNeverStartsInsideAnother) {
    Sandbox box;
    Window* window = nullptr;
    std::vector<bool> nested;
    const EventHandler handler = [&](ui::App& app, ui::UiEvent event, double now) {
        if (window != nullptr && std::holds_alternative<ui::event::Wake>(event)) {
            // Whatever reaches the window while the controller runs is dropped, not queued.
            nested.push_back(deliver_event(*window, ui::event::Wake{}));
            ui_open_paths(*window, {box.b});
            request_close(*window);
        }
        return ui::handle_event(app, std::move(event), now);
    };
    auto session = open_window(LaunchOptions{}, box.data, box.endpoint, handler);
    ASSERT_TRUE(session) << session.error();
    window = session->window.get();
    EXPECT_TRUE(deliver_event(*window, ui::event::Wake{}));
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

TEST(Window, AHandOverBeforeTheAppExistsIsHeldNotLost) {
    Window window;  // still starting: no state yet
    window.hand_overs = std::make_shared<HandOverInbox>();
    window.hand_overs->held.push_back(OpenPathsRequest{{"/music/a.wav"}});
    int effects = 0;
    take_hand_overs(window, [&](Window&, ui::Effect) { ++effects; });
    ASSERT_EQ(window.hand_overs->held.size(), 1u);
    EXPECT_EQ(std::get<OpenPathsRequest>(window.hand_overs->held[0]).paths,
              (std::vector<fs::path>{"/music/a.wav"}));
    EXPECT_EQ(effects, 0);
    EXPECT_FALSE(deliver_event(window, ui::event::Wake{})) << "nothing is delivered without a state";
}

TEST(Window, ThePointerLeavesForAMenuAndIsToldWhereItIsWhenTheMenuClosesOrItComesBack) {
    Sandbox box;
    std::vector<ui::UiEvent> pointer_events;
    const EventHandler handler = [&](ui::App& app, ui::UiEvent event, double now) {
        if (std::holds_alternative<ui::event::PointerMoved>(event) ||
            std::holds_alternative<ui::event::PointerLeft>(event))
            pointer_events.push_back(event);
        return ui::handle_event(app, std::move(event), now);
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
    deliver_event(window, ui::event::PointerMoved{100, 80});
    ASSERT_TRUE(window.state->app.pointer);

    ui::MenuItem settings;
    settings.action = ui::AppAction{ui::action::OpenSettings{}};
    settings.label = "Settings";
    pointer_events.clear();
    show_popup_menu(window, {settings}, 100, 80);
    EXPECT_EQ(pointer_events, (std::vector<ui::UiEvent>{ui::event::PointerLeft{}}))
        << "the menu took the pointer";
    EXPECT_FALSE(window.state->app.pointer);

    deliver_event(window, ui::event::PointerMoved{100, 80});  // as if the pointer rested on the menu
    pointer_events.clear();
    SDL_Event escape{};
    escape.type = SDL_KEYDOWN;
    escape.key.windowID = SDL_GetWindowID(window.sdl);
    escape.key.keysym.sym = SDLK_ESCAPE;
    handle_sdl_event(window, escape, session->run);
    ASSERT_FALSE(window.state->menu);
    EXPECT_EQ(pointer_events, (std::vector<ui::UiEvent>{ui::event::PointerLeft{}}))
        << "where it is after the menu";
    EXPECT_FALSE(window.state->app.pointer);

    // The pointer coming back into the window is read from SDL, not assumed.
    deliver_event(window, ui::event::PointerMoved{100, 80});
    pointer_events.clear();
    SDL_Event enter{};
    enter.type = SDL_WINDOWEVENT;
    enter.window.event = SDL_WINDOWEVENT_ENTER;
    enter.window.windowID = SDL_GetWindowID(window.sdl);
    handle_sdl_event(window, enter, session->run);
    EXPECT_EQ(pointer_events, (std::vector<ui::UiEvent>{ui::event::PointerLeft{}}));

    destroy_window(window);
    session->server.reset();
    SDL_Quit();
}
