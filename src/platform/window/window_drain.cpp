// Draining the effects the controller queued, the window's own effects, its popup and caption
// menus and the close button's road.
#include <algorithm>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/audio/sdl_audio.hpp"
#include "platform/window/window.hpp"
#include "platform/window/window_manager.hpp"
#include "platform/window/window_parts.hpp"

namespace kestrune::platform {

// ---- 3. The effect drain ----

void run_pending_effects(Window& window, const EffectRunner& run) {
    for (;;) {
        if (!can_deliver(window)) return;
        std::vector<app::Effect> effects = std::exchange(window.state->app.effects, {});
        if (effects.empty()) return;
        for (app::Effect& effect : effects) {
            if (!window.state) return;  // the window went with an effect
            run(window, std::move(effect));
        }
    }
}

void run_window_effect(Window& window, app::Effect effect) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, app::Minimize>) {
                SDL_MinimizeWindow(window.sdl);
            } else if constexpr (std::is_same_v<E, app::ToggleMaximize>) {
                if (sdl_maximised(window.sdl))
                    SDL_RestoreWindow(window.sdl);
                else
                    SDL_MaximizeWindow(window.sdl);
            } else if constexpr (std::is_same_v<E, app::Close>) {
                request_close(window);
            } else if constexpr (std::is_same_v<E, app::HideForClose>) {
                // The close's own road takes this at once; one met here still gets its saving.
                deliver_event(window, app::event::HiddenForClose{});
            } else if constexpr (std::is_same_v<E, app::DestroyWindow>) {
                // The close has saved: nothing the loop meets before it reaches the window's end
                // may hold the process. Like the close button's message, the window goes when the
                // loop reaches it.
                close_has_saved(window);
                push_app_message(window.messages.destroy);
            } else if constexpr (std::is_same_v<E, app::ShowContextMenu>) {
                show_popup_menu(window, std::move(e.items), e.x, e.y);
            } else if constexpr (std::is_same_v<E, app::ListOutputDevices>) {
                deliver_event(window, app::event::OutputDevices{list_output_devices(), e.menu_under});
            } else if constexpr (std::is_same_v<E, app::CheckForUpdates>) {
                if (window.state) spawn_update_check(window.state->updater, e.user_initiated);
            }
            // The desktop's effects (dialogs, clipboard, shell, notifications, companion programs)
            // belong to the effect executor; without it they are dropped.
        },
        effect);
}

namespace {

void open_menu(Window& window, std::vector<app::MenuItem> items,
               std::vector<std::optional<WindowCommand>> commands, float x, float y) {
    if (!window.state || !window.state->app.measure) return;
    if (window.state->menu) close_menu(window, MenuStep{true, std::nullopt, std::nullopt});
    if (!window.state) return;
    WindowState& s = *window.state;
    s.menu = open_popup_menu(std::move(items), x, y, s.app.viewport_size.w, s.app.viewport_size.h,
                             *s.app.measure, std::move(commands));
    s.invalid = true;
    // From now on the menu has the pointer: for the window beneath it the pointer is gone, so no
    // hover or tooltip stays under it while the menu is worked.
    deliver_event(window, app::event::PointerLeft{});
}

}  // namespace

void show_popup_menu(Window& window, std::vector<app::MenuItem> items, float x, float y) {
    open_menu(window, std::move(items), {}, x, y);
}

void show_caption_menu(Window& window, float x, float y) {
    if (!window.state) return;
    CaptionMenu menu = caption_menu(sdl_maximised(window.sdl), keyboard_move_size_available(window.sdl));
    open_menu(window, std::move(menu.items), std::move(menu.commands), x, y);
}

void carry_out_window_command(Window& window, WindowCommand command) {
    switch (command) {
        case WindowCommand::Restore: SDL_RestoreWindow(window.sdl); break;
        case WindowCommand::Move: begin_keyboard_move_size(window.sdl, false); break;
        case WindowCommand::Size: begin_keyboard_move_size(window.sdl, true); break;
        case WindowCommand::Minimise: SDL_MinimizeWindow(window.sdl); break;
        case WindowCommand::Maximise: SDL_MaximizeWindow(window.sdl); break;
        case WindowCommand::Close: request_close(window); break;
    }
}

void request_close(Window& window, CloseHiding hiding) {
    if (!can_deliver(window)) return;  // a close that comes during a delivery is ignored
    bool hidden = false;
    // Paths a second launch handed over that the window has not taken yet are taken now, so that
    // the close saves them; while it closes, a hand-over is refused and its launch learns so.
    std::vector<HandOverRequest> held;
    if (window.hand_overs) {
        std::lock_guard lock(window.hand_overs->mutex);
        window.hand_overs->closing = true;
        held.swap(window.hand_overs->held);
    }
    for (HandOverRequest& request : held) {
        if (auto* open = std::get_if<OpenPathsRequest>(&request))
            ui_open_paths(window, std::move(open->paths));
    }
    if (!can_deliver(window)) return;
    bool closing = false;
    bool hide_seen = false;
    {
        DeliveryGuard guard;
        WindowState& s = *window.state;
        s.app.prefs.window = current_window_placement(window);
        if (window.handle(s.app, app::event::CloseRequested{}, ui_time(s))) s.invalid = true;
        // The window leaves the screen before the controller saves (a durable write may wait long
        // on a busy disk); the saving is over before this returns, so the window is destroyed, and
        // the program ends, only once everything is written. An update's restart keeps the window
        // on screen until its build is in place.
        auto& effects = s.app.effects;
        const auto hide = std::find_if(effects.begin(), effects.end(), [](const app::Effect& effect) {
            return std::holds_alternative<app::HideForClose>(effect);
        });
        if (hide != effects.end()) {
            effects.erase(hide);
            hide_seen = true;
            if (window.on_closing) window.on_closing(true);
            if (hiding == CloseHiding::first) {
                SDL_HideWindow(window.sdl);
                window.unshown.reset();  // not asked to map again while it closes
                hidden = true;
            }
            if (window.handle(s.app, app::event::HiddenForClose{}, ui_time(s))) s.invalid = true;
        }
        closing = std::any_of(effects.begin(), effects.end(), [](const app::Effect& effect) {
            return std::holds_alternative<app::DestroyWindow>(effect);
        });
    }
    // A close the controller turned down (its save failed) shows the window again, saying why.
    if (!closing && hidden && window.sdl != nullptr) {
        // Not waiting for the map without end: a window manager that is stopped would hold the UI
        // thread for good.
        show_window(window);
        SDL_RaiseWindow(window.sdl);
    }
    if (!closing && hide_seen && window.on_closing) window.on_closing(false);
    // A close the controller turned down leaves the window taking hand-overs again.
    if (!closing && window.hand_overs) {
        std::lock_guard lock(window.hand_overs->mutex);
        window.hand_overs->closing = false;
    }
}

void close_from_outside(Window& window) {
    if (!window.state) return;
    if (!can_deliver(window)) {
        window.close_held = true;
        return;
    }
    window.close_held = false;
    // Hiding a window that is gone would wait for the X server to say it was unmapped, which it
    // never says.
    request_close(window, window.destroyed_elsewhere ? CloseHiding::never : CloseHiding::first);
    if (window.destroyed_elsewhere) push_app_message(window.messages.destroy);
}

}  // namespace kestrune::platform
