#include "platform/window.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/actions.hpp"
#include "app/frame.hpp"
#include "platform/desktop_dpi.hpp"
#include "platform/desktop_settings.hpp"
#include "platform/drag_over.hpp"
#include "platform/sdl_audio.hpp"
#include "platform/window_activation.hpp"
#include "platform/window_manager.hpp"
#include "render/presenter.hpp"

namespace kestrune {

namespace {

// True exactly while the controller runs on this thread: an event, an action, a frame or the hit
// test. Every way in checks it first.
thread_local bool t_in_delivery = false;

class DeliveryGuard {
   public:
    DeliveryGuard() { t_in_delivery = true; }
    ~DeliveryGuard() { t_in_delivery = false; }
    DeliveryGuard(const DeliveryGuard&) = delete;
    DeliveryGuard& operator=(const DeliveryGuard&) = delete;
};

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

SDL_HitTestResult to_sdl(FrameHit hit) {
    switch (hit) {
        case FrameHit::Client: return SDL_HITTEST_NORMAL;
        case FrameHit::Caption: return SDL_HITTEST_DRAGGABLE;
        case FrameHit::ResizeTopLeft: return SDL_HITTEST_RESIZE_TOPLEFT;
        case FrameHit::ResizeTop: return SDL_HITTEST_RESIZE_TOP;
        case FrameHit::ResizeTopRight: return SDL_HITTEST_RESIZE_TOPRIGHT;
        case FrameHit::ResizeRight: return SDL_HITTEST_RESIZE_RIGHT;
        case FrameHit::ResizeBottomRight: return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
        case FrameHit::ResizeBottom: return SDL_HITTEST_RESIZE_BOTTOM;
        case FrameHit::ResizeBottomLeft: return SDL_HITTEST_RESIZE_BOTTOMLEFT;
        case FrameHit::ResizeLeft: return SDL_HITTEST_RESIZE_LEFT;
    }
    return SDL_HITTEST_NORMAL;
}

// What is under a point of the window (window units): the caption's drag area moves the window,
// the edges resize it, everything else is the program's own.
FrameHit frame_hit_at(Window& window, int x, int y) {
    CaptionHit caption = CaptionHit::NoAnswer;
    const float f = dip_factor(window);
    if (can_deliver(window)) {
        DeliveryGuard guard;
        const ui::App& app = window.state->app;
        caption = classify_caption_point(app.caption_regions, app.hit_regions, static_cast<float>(x) * f,
                                         static_cast<float>(y) * f);
    }
    if (caption == CaptionHit::NoAnswer) caption = CaptionHit::Client;
    int w = 0, h = 0;
    SDL_GetWindowSize(window.sdl, &w, &h);
    const FrameSize frame = frame_bands(w, h, 96.0f / f, sdl_maximised(window.sdl));
    return frame_hit_test(frame, x, y, caption);
}

SDL_Cursor* cursor_for(Window& window, ui::CursorShape shape) {
    static constexpr SDL_SystemCursor kSystem[] = {SDL_SYSTEM_CURSOR_ARROW, SDL_SYSTEM_CURSOR_HAND,
                                                   SDL_SYSTEM_CURSOR_IBEAM, SDL_SYSTEM_CURSOR_SIZEWE};
    auto index = static_cast<std::size_t>(shape);
    if (index >= window.cursors.size()) index = 0;  // an unknown shape shows the arrow
    if (window.cursors[index] == nullptr) window.cursors[index] = SDL_CreateSystemCursor(kSystem[index]);
    return window.cursors[index];
}

// The earliest time something on screen changes by itself: a pending save of the list, the end of
// the notice's fade, a tooltip's delay, or a time the frame asked for.
std::optional<double> next_deadline(const ui::App& app) {
    std::optional<double> tooltip;
    if (app.pointer) {
        for (auto it = app.hit_regions.rbegin(); it != app.hit_regions.rend(); ++it) {
            if (!it->rect.contains(app.pointer->x, app.pointer->y)) continue;
            if (it->tooltip) tooltip = app.hover_since + 0.6 + 0.01;
            break;
        }
    }
    const std::optional<double> notice =
        app.notice ? std::optional(app.notice_until + 0.6 + 0.05) : std::optional<double>();
    const std::optional<double> deadlines[] = {app.library_save_at, notice, tooltip, app.wake_at};
    return earliest_deadline(deadlines);
}

// Text input runs while typing reaches something. SDL 2 starts it by itself on X11 but not on
// Wayland, so it is started here whenever the state is unknown; stopped, no key types and an input
// method stays closed. The caret (DIPs) goes to the input method in window units.
void sync_text_input(WindowState& s, const std::optional<ui::RectF>& caret, float units_per_dip) {
    if (!caret) {
        if (s.text_input_on != false) SDL_StopTextInput();
        s.text_input_on = false;
        s.text_input_rect.reset();
        return;
    }
    if (s.text_input_on != true) {
        SDL_StartTextInput();
        s.text_input_on = true;
        s.text_input_rect.reset();
    }
    SDL_Rect r{static_cast<int>(std::lround(caret->x * units_per_dip)),
               static_cast<int>(std::lround(caret->y * units_per_dip)),
               std::max(1, static_cast<int>(std::lround(caret->w * units_per_dip))),
               std::max(1, static_cast<int>(std::lround(caret->h * units_per_dip)))};
    if (!s.text_input_rect || s.text_input_rect->x != r.x || s.text_input_rect->y != r.y ||
        s.text_input_rect->w != r.w || s.text_input_rect->h != r.h) {
        SDL_SetTextInputRect(&r);
        s.text_input_rect = r;
    }
}

// One frame, inside the guard.
void paint_frame(Window& window) {
    WindowState& s = *window.state;
    const auto started = std::chrono::steady_clock::now();
    int pw = 1, ph = 1, ww = 1, wh = 1;
    SDL_GetWindowSizeInPixels(window.sdl, &pw, &ph);
    SDL_GetWindowSize(window.sdl, &ww, &wh);
    const render::PixelSize pixels{static_cast<std::uint32_t>(std::max(pw, 1)),
                                   static_cast<std::uint32_t>(std::max(ph, 1))};
    s.dpi = window_dpi(pw, ww, window.desktop_dpi);

    if (!s.renderer) {
        if (auto made = render::create_renderer(s.dpi)) {
            s.renderer = std::move(made).value();
            if (!render::attach_to_window(*s.renderer, window.sdl, pixels)) s.renderer.reset();
        }
    }

    const float scale = s.dpi / 96.0f;
    const ui::WindowMetrics metrics{static_cast<float>(pixels.width) / scale,
                                    static_cast<float>(pixels.height) / scale, s.maximised, true};
    const double now = ui_time(s);
    ui::FrameOutput frame = ui::run_frame(s.app, metrics, now);
    if (s.menu) draw_popup_menu(*s.menu, s.app.palette, frame.draw_list);
    const ui::Rgba clear = s.app.palette[ui::Slot::window_background];
    // Without a renderer nothing is drawn and no timer armed: the next event that asks for a frame
    // tries again.
    if (!s.renderer) return;

    if (render::needs_resize(*s.renderer, pixels, s.dpi)) {
        if (!render::resize_renderer(*s.renderer, pixels, s.dpi)) {
            s.renderer.reset();
            return;
        }
    }
    const bool unchanged = !frame.animating && s.last_clear_colour == clear && s.renderer->last_commands &&
                           ui::draw_lists_equal(*s.renderer->last_commands, frame.draw_list);
    if (!unchanged) {
        s.last_clear_colour = clear;
        if (render::draw_and_present(*s.renderer, std::move(frame.draw_list), clear)) {
            ++s.frames_drawn;
        } else {
            s.renderer.reset();
        }
    }

    sync_text_input(s, frame.text_input, scale * static_cast<float>(ww) / static_cast<float>(std::max(pw, 1)));

    if (frame.cursor != s.cursor_shape) {
        s.cursor_shape = frame.cursor;
        if (SDL_Cursor* cursor = cursor_for(window, frame.cursor)) SDL_SetCursor(cursor);
    }
    if (const auto deadline = next_deadline(s.app)) {
        s.frame_timer = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(frame_timer_delay_ms(*deadline, now));
    } else {
        s.frame_timer.reset();
    }
    if (frame.animating) {
        // A present that waits for vertical sync paces the next frame; one that does not (the
        // window's surface) has the next frame wait for the display's next refresh.
        const auto interval = s.renderer ? render::pacing_interval(*s.renderer) : std::chrono::microseconds{0};
        if (interval.count() == 0) {
            s.invalid = true;
        } else if (const auto next = started + interval; !s.frame_timer || next < *s.frame_timer) {
            s.frame_timer = next;
        }
    }
}

void guarded_paint(Window& window) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    paint_frame(window);
}

void deliver_worker_events(Window& window) {
    // While a delivery runs the events stay queued for the next message.
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    WindowState& s = *window.state;
    for (ui::UiEvent& event : s.worker_events->take_all()) {
        if (window.handle(s.app, std::move(event), ui_time(s))) s.invalid = true;
    }
}

// Tells the controller where the pointer is now, read from SDL rather than from an event: after a
// menu had the pointer, or when it comes back into the window. Outside the window it has left.
void deliver_pointer_position(Window& window) {
    if (SDL_GetMouseFocus() != window.sdl) {
        deliver_event(window, ui::event::PointerLeft{});
        return;
    }
    int x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    const float f = dip_factor(window);
    deliver_event(window, ui::event::PointerMoved{static_cast<float>(x) * f, static_cast<float>(y) * f});
}

// A button on the title bar's drag area: a right click there opens the caption menu at the
// pointer (on the release, as a desktop's title bar does); the second press of a double click (let
// through by the hit test) maximises or restores. The controller never hears of either. True when
// the event was the caption's.
bool caption_button(Window& window, const SDL_MouseButtonEvent& e) {
    if (!window.state) return false;
    CaptionInput& c = window.state->caption;
    const bool down = e.type == SDL_MOUSEBUTTONDOWN;
    if (e.button == SDL_BUTTON_RIGHT) {
        if (down) {
            c.right_pressed = frame_hit_at(window, e.x, e.y) == FrameHit::Caption;
            return c.right_pressed;
        }
        if (!std::exchange(c.right_pressed, false)) return false;
        if (frame_hit_at(window, e.x, e.y) == FrameHit::Caption) {
            const float f = dip_factor(window);
            show_caption_menu(window, static_cast<float>(e.x) * f, static_cast<float>(e.y) * f);
        }
        return true;  // a press on the caption is not the controller's, wherever it is let go
    }
    if (e.button != SDL_BUTTON_LEFT) return false;
    if (!down) return std::exchange(c.left_taken, false);
    const bool second = std::exchange(c.double_click, false);
    if (!second || frame_hit_at(window, e.x, e.y) != FrameHit::Caption) return false;
    c.clicks.forget();  // a third press starts a move again
    c.left_taken = true;
    window.run_command(window, sdl_maximised(window.sdl) ? WindowCommand::Restore : WindowCommand::Maximise);
    return true;
}

// SDL reports that the hit test gave a press to the window manager. If the last answer was the
// drag area, that press may be the first of a double click; a resize press is not.
void caption_press_taken(Window& window) {
    if (!window.state) return;
    CaptionInput& c = window.state->caption;
    if (c.drag_answer) {
        c.clicks.pressed(*c.drag_answer);
    } else {
        c.clicks.forget();
    }
    c.drag_answer.reset();
}

void window_event(Window& window, const SDL_WindowEvent& e) {
    switch (e.event) {
        case SDL_WINDOWEVENT_CLOSE: request_close(window); break;
        case SDL_WINDOWEVENT_MOVED: record_normal_rect(window); break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_RESTORED: {
            record_normal_rect(window);
            if (!can_deliver(window)) break;
            // Every change of size draws at once, also while the user drags an edge.
            DeliveryGuard guard;
            WindowState& s = *window.state;
            const bool maximised = sdl_maximised(window.sdl);
            if (maximised != s.maximised) {
                s.maximised = maximised;
                if (window.handle(s.app, ui::event::MaximisedChanged{maximised}, ui_time(s)))
                    s.invalid = true;
            }
            paint_frame(window);
            break;
        }
        case SDL_WINDOWEVENT_DISPLAY_CHANGED: refresh_dpi(window); break;
        case SDL_WINDOWEVENT_EXPOSED:
            // The window system may have lost the pixels: the next frame is drawn even if unchanged.
            if (window.state) {
                if (window.state->renderer) window.state->renderer->last_commands.reset();
                window.state->invalid = true;
            }
            break;
        case SDL_WINDOWEVENT_LEAVE: deliver_event(window, ui::event::PointerLeft{}); break;
        case SDL_WINDOWEVENT_ENTER: deliver_pointer_position(window); break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            if (window.state) window.state->text_input_on.reset();
            deliver_event(window, ui::event::WindowActivated{true});
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST: deliver_event(window, ui::event::WindowActivated{false}); break;
        case SDL_WINDOWEVENT_HIT_TEST: caption_press_taken(window); break;
        default: break;
    }
}

struct Modifiers {
    bool ctrl, shift, alt;
};
Modifiers modifiers_of(Uint16 m) {
    return {(m & KMOD_CTRL) != 0, (m & KMOD_SHIFT) != 0, (m & KMOD_ALT) != 0};
}
Modifiers modifiers() { return modifiers_of(static_cast<Uint16>(SDL_GetModState())); }

bool is_caption_menu(const PopupMenu& menu) {
    return !menu.levels.empty() && !menu.levels[0].commands.empty();
}

void close_menu(Window& window, MenuStep step) {
    if (!step.closed || !window.state) return;
    const bool caption = window.state->menu && is_caption_menu(*window.state->menu);
    window.state->menu.reset();
    window.state->invalid = true;
    if (!caption) {
        deliver_event(window, ui::event::MenuChosen{std::move(step.chosen)});
    } else if (step.command) {
        // The controller never asked for the caption menu: the window carries its choice out.
        window.run_command(window, *step.command);
    }
    // The menu kept the pointer's moves to itself: hover, tooltips and the next click must not act
    // on where the pointer was before it opened.
    if (window.state) deliver_pointer_position(window);
}

// While a menu is open, the pointer, the wheel and the keys work the menu and nothing else; true
// when the event was the menu's.
bool menu_input(Window& window, const SDL_Event& e) {
    if (!window.state || !window.state->menu) return false;
    WindowState& s = *window.state;
    PopupMenu& menu = *s.menu;
    const float w = s.app.viewport_size.w, h = s.app.viewport_size.h;
    ui::TextMeasure& measure = *s.app.measure;
    const float f = dip_factor(window);
    switch (e.type) {
        case SDL_MOUSEMOTION:
            menu_pointer_moved(menu, static_cast<float>(e.motion.x) * f, static_cast<float>(e.motion.y) * f,
                               w, h, measure);
            s.invalid = true;
            return true;
        case SDL_MOUSEBUTTONDOWN:
            close_menu(window, menu_button_down(menu, static_cast<float>(e.button.x) * f,
                                                static_cast<float>(e.button.y) * f));
            return true;
        case SDL_MOUSEBUTTONUP: {
            const MenuStep step = menu_button_up(menu, static_cast<float>(e.button.x) * f,
                                                 static_cast<float>(e.button.y) * f, w, h, measure);
            s.invalid = true;
            close_menu(window, step);
            return true;
        }
        case SDL_KEYDOWN:
            if (const auto key = key_class_for(e.key.keysym.sym, false)) {
                const MenuStep step = menu_key(menu, *key, w, h, measure);
                s.invalid = true;
                close_menu(window, step);
            }
            return true;
        case SDL_MOUSEWHEEL:
        case SDL_TEXTINPUT: return true;
        case SDL_WINDOWEVENT:
            // Like a system menu, it closes when the window loses the focus.
            if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
                close_menu(window, MenuStep{true, std::nullopt, std::nullopt});
            return false;
        default: return false;
    }
}

}  // namespace

// ---- 1. The window's state and the guarded delivery ----

double ui_time(const WindowState& state) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - state.start).count();
}

bool deliver_event(Window& window, ui::UiEvent event) {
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
    deliver_event(window, ui::event::OpenPaths{std::move(paths)});
}

void ui_first_run_after_install(Window& window, std::string entry_error) {
    deliver_event(window, ui::event::Installed{std::move(entry_error)});
}

void ui_show_settings(Window& window, bool repaint) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    ui::perform_action(window.state->app, ui::AppAction{ui::action::OpenSettings{}});
    if (repaint) window.state->invalid = true;
}

void ui_show_notice(Window& window, std::string text) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    WindowState& s = *window.state;
    s.app.now = ui_time(s);
    ui::show_notice(s.app, std::move(text));
    s.invalid = true;
}

void set_data_read_only(Window& window, std::string reason) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    WindowState& s = *window.state;
    s.app.now = ui_time(s);
    s.app.read_only_reason = reason;
    ui::show_notice(s.app, std::move(reason));
    s.invalid = true;
}

void refresh_theme(Window& window) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    WindowState& s = *window.state;
    // The look the desktop settings watch has just heard; nothing here waits for the bus.
    const DesktopLook look = known_desktop_look();
    bool repaint =
        window.handle(s.app, ui::event::PaletteChanged{palette_for(s.app.prefs.appearance)}, ui_time(s));
    repaint = window.handle(s.app, ui::event::AnimationsEnabled{look.animations_disabled}, ui_time(s)) ||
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

// ---- 2. Frame painting ----

void paint_now(Window& window) { guarded_paint(window); }

WindowPlacement current_window_placement(const Window& window) {
    IntRect r = window.state ? window.state->normal_rect : IntRect{};
    if (r.w <= 0 || r.h <= 0) {
        SDL_GetWindowPosition(window.sdl, &r.x, &r.y);
        SDL_GetWindowSize(window.sdl, &r.w, &r.h);
    }
    return WindowPlacement{r.x, r.y, r.w, r.h, sdl_maximised(window.sdl)};
}

// ---- 3. The effect drain ----

void run_pending_effects(Window& window, const EffectRunner& run) {
    for (;;) {
        if (!can_deliver(window)) return;
        std::vector<ui::Effect> effects = std::exchange(window.state->app.effects, {});
        if (effects.empty()) return;
        for (ui::Effect& effect : effects) {
            if (!window.state) return;  // the window went with an effect
            run(window, std::move(effect));
        }
    }
}

void run_window_effect(Window& window, ui::Effect effect) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ui::Minimize>) {
                SDL_MinimizeWindow(window.sdl);
            } else if constexpr (std::is_same_v<E, ui::ToggleMaximize>) {
                if (sdl_maximised(window.sdl))
                    SDL_RestoreWindow(window.sdl);
                else
                    SDL_MaximizeWindow(window.sdl);
            } else if constexpr (std::is_same_v<E, ui::Close>) {
                request_close(window);
            } else if constexpr (std::is_same_v<E, ui::DestroyWindow>) {
                // Like the close button's message, the window goes when the loop reaches it.
                push_app_message(window.messages.destroy);
            } else if constexpr (std::is_same_v<E, ui::ShowContextMenu>) {
                show_popup_menu(window, std::move(e.items), e.x, e.y);
            } else if constexpr (std::is_same_v<E, ui::ListOutputDevices>) {
                deliver_event(window, ui::event::OutputDevices{list_output_devices(), e.menu_under});
            } else if constexpr (std::is_same_v<E, ui::CheckForUpdates>) {
                if (window.state) spawn_update_check(window.state->updater, e.user_initiated);
            }
            // The desktop's effects (dialogs, clipboard, shell, notifications, companion programs)
            // belong to the effect executor; without it they are dropped.
        },
        effect);
}

namespace {

void open_menu(Window& window, std::vector<ui::MenuItem> items,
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
    deliver_event(window, ui::event::PointerLeft{});
}

}  // namespace

void show_popup_menu(Window& window, std::vector<ui::MenuItem> items, float x, float y) {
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

void request_close(Window& window) {
    if (!can_deliver(window)) return;  // a close that comes during a delivery is ignored
    DeliveryGuard guard;
    WindowState& s = *window.state;
    s.app.prefs.window = current_window_placement(window);
    if (window.handle(s.app, ui::event::CloseRequested{}, ui_time(s))) s.invalid = true;
}

// ---- 4. What SDL reports ----

void drag_over(Window& window, const DragOverMessage& drag) {
    if (!window.state) return;
    WindowState& s = *window.state;
    switch (drag.kind) {
        case DragOverMessage::Kind::enter:
        case DragOverMessage::Kind::position: {
            // Screen to client DIPs; an XdndEnter carries no position, so the pointer's own is taken.
            int rx = drag.root_x, ry = drag.root_y;
            if (drag.kind == DragOverMessage::Kind::enter) SDL_GetGlobalMouseState(&rx, &ry);
            int wx = 0, wy = 0;
            SDL_GetWindowPosition(window.sdl, &wx, &wy);
            const float f = dip_factor(window);
            const float x = static_cast<float>(rx - wx) * f, y = static_cast<float>(ry - wy) * f;
            if (!s.dragging_over) {
                s.dragging_over = deliver_event(window, ui::event::DragEntered{true, x, y});
            } else if (drag.kind == DragOverMessage::Kind::position) {
                deliver_event(window, ui::event::DragMoved{x, y});
            }
            break;
        }
        case DragOverMessage::Kind::leave:
            if (s.dragging_over) deliver_event(window, ui::event::DragLeft{});
            s.dragging_over = false;
            break;
        case DragOverMessage::Kind::drop:
            // SDL's drop events follow and end the drag (files dropped, or a drag that left).
            s.dragging_over = false;
            break;
        case DragOverMessage::Kind::none: break;
    }
}

void deliver_held_drops(Window& window) {
    while (can_deliver(window) && !window.state->held_drops.empty()) {
        ui::UiEvent drop = std::move(window.state->held_drops.front());
        window.state->held_drops.erase(window.state->held_drops.begin());
        deliver_event(window, std::move(drop));
    }
}

void handle_sdl_event(Window& window, const SDL_Event& e, const EffectRunner& run) {
    const AppMessages& m = window.messages;
    if (menu_input(window, e)) {
        run_pending_effects(window, run);
        return;
    }
    switch (e.type) {
        case SDL_QUIT:
            // Only a signal (SIGINT, SIGTERM) asks this: close as the close button would, saving first.
            request_close(window);
            break;
        case SDL_WINDOWEVENT:
            if (e.window.windowID == SDL_GetWindowID(window.sdl)) window_event(window, e.window);
            break;
        case SDL_DISPLAYEVENT:  // a display came, went or turned: the window's may be another now
            refresh_dpi(window);
            break;
        case SDL_SYSWMEVENT: {  // the desktop's resources changing, or a drag over the window
            const DragOverMessage drag = drag_over_message(e);
            if (drag.kind == DragOverMessage::Kind::none) {
                refresh_dpi(window);
            } else {
                drag_over(window, drag);
            }
            break;
        }
        case SDL_MOUSEMOTION: {
            const float f = dip_factor(window);
            deliver_event(window, ui::event::PointerMoved{static_cast<float>(e.motion.x) * f,
                                                          static_cast<float>(e.motion.y) * f});
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            if (e.button.button != SDL_BUTTON_LEFT && e.button.button != SDL_BUTTON_RIGHT) break;
            if (caption_button(window, e.button)) break;
            const bool left = e.button.button == SDL_BUTTON_LEFT;
            const Modifiers mods = modifiers();
            const float f = dip_factor(window);
            const float x = static_cast<float>(e.button.x) * f, y = static_cast<float>(e.button.y) * f;
            const ui::PointerButton button = left ? ui::PointerButton::Left : ui::PointerButton::Right;
            if (e.type == SDL_MOUSEBUTTONDOWN) {
                // The left button keeps the pointer while it is held, so a drag may leave the window.
                if (left) SDL_CaptureMouse(SDL_TRUE);
                deliver_event(window, ui::event::ButtonDown{button, mods.ctrl, mods.shift, mods.alt, x, y,
                                                            left ? click_count(e.button.clicks) : 1u});
            } else {
                if (left) SDL_CaptureMouse(SDL_FALSE);
                deliver_event(window, ui::event::ButtonUp{button, mods.ctrl, mods.shift, mods.alt, x, y});
            }
            break;
        }
        case SDL_MOUSEWHEEL: {
            const float f = dip_factor(window);
            deliver_event(
                window,
                wheel_event(e.wheel.preciseX, e.wheel.preciseY, e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED,
                            static_cast<float>(e.wheel.mouseX) * f, static_cast<float>(e.wheel.mouseY) * f));
            break;
        }
        case SDL_KEYDOWN: {
            const Modifiers mods = modifiers_of(e.key.keysym.mod);  // as they were when the key went down
            window.typing_mods = e.key.keysym.mod;
            if (const auto key = key_class_for(e.key.keysym.sym, mods.alt)) {
                deliver_event(window, ui::event::KeyDown{mods.ctrl, mods.shift, mods.alt, *key});
            } else if (mods.alt && e.key.keysym.sym == SDLK_F4) {
                // Alt+F4 closes, also on a desktop whose window manager does not take it.
                request_close(window);
            } else if (mods.alt && e.key.keysym.sym == SDLK_SPACE) {
                // Alt+Space opens the caption menu at the top-left corner, where a window manager
                // that does not take the key itself would show its own.
                show_caption_menu(window, 0, 0);
            }
            break;
        }
        case SDL_TEXTINPUT: {
            // Ctrl and Alt shortcuts arrive as keys, never as text: Alt+letter types nothing. Only
            // the left Alt counts, since the right one is AltGr on the layouts that type with it.
            // The modifiers are those of the key that typed the text, not those held now: Ctrl+1
            // tapped quickly is up again before its text is read, and typed the digit.
            const Uint16 m = window.typing_mods;
            const bool shortcut =
                (m & KMOD_CTRL) != 0 || ((m & KMOD_LALT) != 0 && (m & (KMOD_RALT | KMOD_MODE)) == 0);
            for (std::string& text : typed_characters(e.text.text, shortcut))
                deliver_event(window, ui::event::TextInput{std::move(text)});
            break;
        }
        case SDL_DROPBEGIN:
            if (window.state) window.state->drop.begin();
            break;
        case SDL_DROPFILE:
            if (window.state) window.state->drop.add(e.drop.file);
            SDL_free(e.drop.file);
            break;
        case SDL_DROPTEXT: SDL_free(e.drop.file); break;  // only files are taken
        case SDL_DROPCOMPLETE:
            if (window.state) {
                // A drop that arrives while a delivery runs (a file dialog pumping the queue) is held
                // and handed over as soon as the delivery has ended; a wake-up makes sure one comes.
                window.state->held_drops.push_back(window.state->drop.complete());
                if (!can_deliver(window)) {
                    SDL_Event wake{};
                    wake.type = m.wake;
                    SDL_PushEvent(&wake);
                }
            }
            break;
        default:
            if (e.type == m.wake) {
                // Cleared before the delivery, so a wake-up made while the controller polls is
                // posted anew; cleared even when the delivery does not happen.
                window.wake_pending->store(false);
                deliver_event(window, ui::event::Wake{});
            } else if (e.type == m.worker_events) {
                deliver_worker_events(window);
            } else if (e.type == m.destroy) {
                destroy_window(window);
                return;
            } else if (e.type == m.hand_over) {
                take_hand_overs(window, run);
            } else if (e.type == m.theme_changed) {
                refresh_theme(window);
            }
            break;
    }
    deliver_held_drops(window);
    run_pending_effects(window, run);
}

SDL_HitTestResult window_hit_test(SDL_Window*, const SDL_Point* point, void* data) {
    Window& window = *static_cast<Window*>(data);
    // An open menu has the pointer, also where it lies over the title bar: a press there works the
    // menu (or dismisses it) instead of moving the window.
    if (window.state && window.state->menu) return SDL_HITTEST_NORMAL;
    const FrameHit hit = frame_hit_at(window, point->x, point->y);
    if (window.state) {
        CaptionInput& c = window.state->caption;
        c.drag_answer.reset();
        if (hit == FrameHit::Caption) {
            // On the screen: a quick press after dragging the window is no double click, even where
            // the pointer is back on the same spot of the moved window.
            int wx = 0, wy = 0;
            SDL_GetWindowPosition(window.sdl, &wx, &wy);
            const CaptionPress press{SDL_GetTicks(), wx + point->x, wy + point->y};
            if (c.clicks.is_second(press)) {
                c.double_click = true;
                return SDL_HITTEST_NORMAL;  // the press reaches the window, which maximises or restores
            }
            c.drag_answer = press;
        }
    }
    return to_sdl(hit);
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
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, timeout_ms) != 0) {
            handle_sdl_event(window, event, run);
            while (!window.quit && SDL_PollEvent(&event) != 0) handle_sdl_event(window, event, run);
        }
        if (window.quit || !window.state) continue;
        WindowState& s = *window.state;
        if (s.frame_timer && Clock::now() >= *s.frame_timer) {
            s.frame_timer.reset();
            s.invalid = true;
        }
        if (s.invalid) {
            s.invalid = false;
            guarded_paint(window);
        }
    }
}

void destroy_window(Window& window) {
    if (t_in_delivery) {
        push_app_message(window.messages.destroy);  // not from inside the controller: try again
        return;
    }
    SDL_SetWindowHitTest(window.sdl, nullptr, nullptr);
    window.state.reset();  // the App with its channels, the updater's handle, the renderer
    for (SDL_Cursor*& cursor : window.cursors) {
        if (cursor != nullptr) SDL_FreeCursor(cursor);
        cursor = nullptr;
    }
    SDL_DestroyWindow(window.sdl);
    window.sdl = nullptr;
    window.quit = true;
}

}  // namespace kestrune
