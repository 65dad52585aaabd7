// The window's state and its guarded delivery, the start-up requests, theme and DPI changes, the
// hand-overs from a second launch and the event loop.
#include "platform/window/window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/actions.hpp"
#include "platform/window/bounded_show.hpp"
#include "platform/window/desktop_dpi.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/window/window_activation.hpp"
#include "platform/window/window_parts.hpp"

namespace kestrune::platform {

namespace {

// True exactly while the controller runs on this thread: an event, an action, a frame or the hit
// test. Every way in checks it first.
thread_local bool t_in_delivery = false;

}  // namespace

DeliveryGuard::DeliveryGuard() { t_in_delivery = true; }
DeliveryGuard::~DeliveryGuard() { t_in_delivery = false; }

bool can_deliver(const Window& window) { return window.state != nullptr && !t_in_delivery; }

// Window units to DIPs. With the DPI taken from the drawable's ratio the two are the same; the
// factor stays for a DPI that comes from elsewhere.
float dip_factor(const Window& window) {
    int pw = 0, ph = 0, ww = 0, wh = 0;
    SDL_GetWindowSizeInPixels(window.sdl, &pw, &ph);
    SDL_GetWindowSize(window.sdl, &ww, &wh);
    const float ratio = ww > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(ww) : 1.0f;
    const float dpi = window.state ? window.state->dpi : 96.0f;
    return ratio * 96.0f / dpi;
}

bool sdl_maximised(SDL_Window* window) { return (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) != 0; }

void record_normal_rect(Window& window) {
    if (!window.state) return;
    if ((SDL_GetWindowFlags(window.sdl) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_MINIMIZED)) != 0) return;
    IntRect r;
    SDL_GetWindowPosition(window.sdl, &r.x, &r.y);
    SDL_GetWindowSize(window.sdl, &r.w, &r.h);
    window.state->normal_rect = r;
}

void raise_window(Window& window) {
    if ((SDL_GetWindowFlags(window.sdl) & SDL_WINDOW_MINIMIZED) != 0) SDL_RestoreWindow(window.sdl);
    SDL_RaiseWindow(window.sdl);
    // The launch the user just made may give the focus where a raise of our own would be refused.
    if (window.activation) activate_with_token(window.sdl, *window.activation);
    window.activation.reset();
}

// ---- 1. The window's state and the guarded delivery ----

double ui_time(const WindowState& state) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - state.start).count();
}

bool deliver_event(Window& window, app::UiEvent event) {
    if (!can_deliver(window)) return false;
    DeliveryGuard guard;
    WindowState& s = *window.state;
    if (window.handle(s.app, std::move(event), ui_time(s))) s.invalid = true;
    return true;
}

void attach_state(Window& window, std::unique_ptr<WindowState> state) {
    window.state = std::move(state);
    record_normal_rect(window);
    SDL_SetWindowHitTest(window.sdl, window_hit_test, &window);
}

void ui_open_paths(Window& window, std::vector<std::filesystem::path> paths) {
    deliver_event(window, app::event::OpenPaths{std::move(paths)});
}

void ui_first_run_after_install(Window& window, std::string entry_error) {
    deliver_event(window, app::event::Installed{std::move(entry_error)});
}

void ui_show_settings(Window& window, bool repaint) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    app::perform_action(window.state->app, app::AppAction{app::action::OpenSettings{}});
    if (repaint) window.state->invalid = true;
}

void ui_show_notice(Window& window, std::string text) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    WindowState& s = *window.state;
    s.app.now = ui_time(s);
    app::show_notice(s.app, std::move(text));
    s.invalid = true;
}

void set_data_read_only(Window& window, std::string reason) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    WindowState& s = *window.state;
    s.app.now = ui_time(s);
    s.app.read_only_reason = reason;
    app::show_notice(s.app, std::move(reason));
    s.invalid = true;
}

void refresh_theme(Window& window) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    WindowState& s = *window.state;
    // The look the desktop settings watch has just heard; nothing here waits for the bus.
    const DesktopLook look = known_desktop_look();
    bool repaint =
        window.handle(s.app, app::event::PaletteChanged{palette_for(s.app.prefs.appearance)}, ui_time(s));
    repaint = window.handle(s.app, app::event::AnimationsEnabled{look.animations_disabled}, ui_time(s)) ||
              repaint;
    if (repaint) s.invalid = true;
}

float current_dpi(const Window& window) {
    int pw = 0, ph = 0, ww = 0, wh = 0;
    SDL_GetWindowSizeInPixels(window.sdl, &pw, &ph);
    SDL_GetWindowSize(window.sdl, &ww, &wh);
    return window_dpi(pw, ww, window.desktop_dpi);
}

void apply_minimum_size(SDL_Window* window, float dpi) {
    int pw = 0, ph = 0, ww = 0, wh = 0;
    SDL_GetWindowSizeInPixels(window, &pw, &ph);
    SDL_GetWindowSize(window, &ww, &wh);
    const float ratio = ww > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(ww) : 1.0f;
    const IntRect dips = min_window_size(dpi);
    std::optional<IntRect> usable;
    SDL_Rect area{};
    const int display = SDL_GetWindowDisplayIndex(window);
    if (display >= 0 && SDL_GetDisplayUsableBounds(display, &area) == 0) usable = IntRect{area.x, area.y, area.w, area.h};
    const IntRect least = clamp_least_size(IntRect{0, 0, static_cast<int>(static_cast<float>(dips.w) / ratio),
                                                   static_cast<int>(static_cast<float>(dips.h) / ratio)},
                                           usable);
    SDL_SetWindowMinimumSize(window, least.w, least.h);
}

void refresh_dpi(Window& window) {
    if (window.sdl == nullptr) return;
    window.desktop_dpi = read_desktop_dpi(window.sdl);
    const float dpi = current_dpi(window);
    // Nothing else when the DPI stayed: on X11 setting the least size also raises the window.
    if (window.state && std::fabs(window.state->dpi - dpi) < 0.01f) return;
    // The least size is in DIPs; the window keeps its size in pixels and its layout follows.
    apply_minimum_size(window.sdl, dpi);
    if (window.state) {
        window.state->dpi = dpi;  // pointer positions count in the new DIPs until the frame is drawn
        window.state->invalid = true;
    }
    guarded_paint(window);
}

// ---- The window's showing ----

namespace {

// How often the loop looks whether a window not yet shown is mapped now (one round trip to the X
// server), and how soon, then how seldom at most, it asks the window manager again.
constexpr std::chrono::milliseconds kShownLookEvery{250};
constexpr std::chrono::milliseconds kFirstAskAgain{2000};
constexpr std::chrono::milliseconds kLongestAskAgain{60'000};

void mark_on_screen(Window& window, bool on_screen) {
    if (!window.hand_overs) return;
    std::lock_guard held(window.hand_overs->mutex);
    window.hand_overs->on_screen = on_screen;
}

void finish_showing(Window& window, const PendingShow& show) {
    window.unshown.reset();
    // Some window systems place a window anew when it is first shown; the placement is ours.
    if (show.placed) SDL_SetWindowPosition(window.sdl, show.placed->x, show.placed->y);
    // On X11 that move writes the window manager's size hints afresh, without the least size.
    apply_minimum_size(window.sdl, current_dpi(window));
    if (show.maximise) SDL_MaximizeWindow(window.sdl);
    mark_on_screen(window, true);
}

}  // namespace

bool show_window(Window& window, std::optional<IntRect> placed, bool maximise) {
    if (window.sdl == nullptr) return false;
    PendingShow show{placed, maximise, {}, {}, kFirstAskAgain};
    if (show_window_within(window.sdl, kWindowMapWait)) {
        finish_showing(window, show);
        return true;
    }
    // SDL counts the window as shown from here; the loop waits for the window manager instead.
    const auto now = std::chrono::steady_clock::now();
    show.next_look = now + kShownLookEvery;
    show.next_ask = now + show.ask_every;
    window.unshown = show;
    mark_on_screen(window, false);
    std::fprintf(stderr,
                 "Kestrune: the window manager hasn't shown the window yet; Kestrune keeps asking it, and takes "
                 "files meanwhile.\n");
    return false;
}

std::optional<std::chrono::steady_clock::time_point> show_check_due(const Window& window) {
    if (!window.unshown) return std::nullopt;
    return window.unshown->next_look;
}

void check_shown(Window& window) {
    if (!window.unshown || window.sdl == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    PendingShow& show = *window.unshown;
    if (now < show.next_look) return;
    if (window_mapped(window.sdl)) {
        finish_showing(window, PendingShow(show));
        // Said after `show_window` said it wasn't shown yet.
        std::fprintf(stderr, "Kestrune: the window is on screen now.\n");
        return;
    }
    show.next_look = now + kShownLookEvery;
    if (now < show.next_ask) return;
    ask_to_map_again(window.sdl);
    show.ask_every = std::min(show.ask_every * 2, kLongestAskAgain);
    show.next_ask = now + show.ask_every;
}

// ---- 5. Hand-overs ----

void take_hand_overs(Window& window, const EffectRunner& run) {
    // Without a state (still starting) or during a delivery the requests stay held for later.
    if (!can_deliver(window) || !window.hand_overs) return;
    std::vector<HandOverRequest> requests;
    {
        std::lock_guard lock(window.hand_overs->mutex);
        requests.swap(window.hand_overs->held);
    }
    for (HandOverRequest& request : requests) {
        if (!window.state) return;
        if (auto* activate = std::get_if<ActivateRequest>(&request)) {
            window.activation = std::move(activate->token);  // for the raise of the request after it
        } else if (auto* open = std::get_if<OpenPathsRequest>(&request)) {
            ui_open_paths(window, std::move(open->paths));
            raise_window(window);
        } else if (std::holds_alternative<ShowSettingsRequest>(request)) {
            ui_show_settings(window, true);
            run_pending_effects(window, run);
            raise_window(window);
        } else {
            request_close(window);
        }
        run_pending_effects(window, run);
    }
}

// ---- 6. The loop ----

void run_event_loop(Window& window, const EffectRunner& run) {
    using Clock = std::chrono::steady_clock;
    while (!window.quit) {
        int timeout_ms = 60'000;  // an idle window wakes at most once a minute
        if (window.state && window.state->invalid) {
            timeout_ms = 0;
        } else if (window.state && window.state->frame_timer) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*window.state->frame_timer - Clock::now());
            timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        if (const auto due = show_check_due(window)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
            timeout_ms = std::min(timeout_ms, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
        }
        if (const auto due = drag_check_due(window)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
            const auto wait = std::clamp<std::int64_t>(left.count(), 0, 60'000);
            timeout_ms = std::min(timeout_ms, static_cast<int>(wait));
        }
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, timeout_ms) != 0) {
            handle_sdl_event(window, event, run);
            while (!window.quit && SDL_PollEvent(&event) != 0) handle_sdl_event(window, event, run);
        }
        if (window.close_held) close_from_outside(window);
        if (window.quit || !window.state) continue;
        check_shown(window);
        check_drag_source(window);
        if (window.quit || !window.state) continue;
        WindowState& s = *window.state;
        if (s.frame_timer && Clock::now() >= *s.frame_timer) {
            s.frame_timer.reset();
            s.invalid = true;
        }
        if (s.invalid) {
            s.invalid = false;
            if (!window.destroyed_elsewhere) guarded_paint(window);
            // What a frame queued by itself (a look at the renaming journals that fell due) is
            // carried out now, not at the next event, which may be long in coming.
            if (!window.quit && window.state) run_pending_effects(window, run);
        }
    }
}

void close_has_saved(Window& window) {
    if (std::exchange(window.close_saved_told, true)) return;
    if (!window.on_close_saved) return;
    // A close turned down once because it could not save quits the second time whether it saved
    // or not: what it left unsaved is said if the end is late, never that it saved.
    bool list = true, settings = true;
    if (window.state) {
        list = !window.state->app.library_file.error;
        settings = !window.state->app.settings_file.error;
    }
    window.on_close_saved(list && settings ? CloseSaved::everything
                          : settings       ? CloseSaved::not_the_list
                          : list           ? CloseSaved::not_the_settings
                                           : CloseSaved::neither);
}

void destroy_window(Window& window) {
    if (window.sdl == nullptr) return;  // destroyed already (a close and the window's end both ask)
    close_has_saved(window);
    if (t_in_delivery) {
        push_app_message(window.messages.destroy);  // not from inside the controller: try again
        return;
    }
    SDL_SetWindowHitTest(window.sdl, nullptr, nullptr);
    window.unshown.reset();
    window.state.reset();  // the App with its channels, the updater's handle, the renderer
    for (SDL_Cursor*& cursor : window.cursors) {
        if (cursor != nullptr) SDL_FreeCursor(cursor);
        cursor = nullptr;
    }
    // SDL hides a window before destroying it, and on X11 waits for the server to say it was
    // unmapped. Of a window that is gone the server says nothing, and the wait never ends: SDL's
    // record of it is left to the process's end, which follows at once. So is the window of a
    // close the start ends the process after (it listens for the saved close): the close took it
    // off the screen already, the process's end takes it from the window system, and asking the
    // window system first waits on its answer, which a busy compositor may give only seconds
    // later, long past the bound that then ends the process.
    if (!window.destroyed_elsewhere && !window.on_close_saved) SDL_DestroyWindow(window.sdl);
    window.sdl = nullptr;
    window.quit = true;
}

}  // namespace kestrune::platform
